#pragma once

#include <filesystem>
#include <sys/types.h>
#include <vector>

namespace corvantis::test {

// The programs' tree of a build folder (bin/Corvantis, libexec/corvantis/..., share/corvantis/...) in a
// fresh folder that root owns and only root may write, as the supervisor's tree check asks of every folder above
// the extension it runs: in the build folder when the folders above it are root's alone, else under /tmp. The
// build folder itself may lie anywhere (a user's clone), so the tests that run the supervisor run it from here.
// Made by root only: another account's folder would fail the check.
//
// Destruction ends, by pid, every process still running one of the tree's programs (the extension a supervisor
// left behind, say: no child of the test, so nothing else would end it), then removes the folder.
class ProgramTree final {
public:
    // Places `files` (paths relative to the tree) from the tree of `buildFolder`, as links where root owns them with
    // the mode they need and as copies otherwise; executables get mode 0755, the rest 0644, every folder 0755.
    // Throws std::runtime_error naming the path when a copy fails.
    ProgramTree(const std::filesystem::path& buildFolder, const std::vector<std::filesystem::path>& files);
    ~ProgramTree();
    ProgramTree(const ProgramTree&) = delete;
    ProgramTree& operator=(const ProgramTree&) = delete;

    // The whole tree: the application, the supervisor, the extension and its manifest.
    static std::vector<std::filesystem::path> allPrograms();

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path program() const { return m_root / "bin/Corvantis"; }
    std::filesystem::path supervisor() const { return m_root / "libexec/corvantis/corvantis-supervisor"; }
    std::filesystem::path extension() const { return m_root / "libexec/corvantis/CorvantisExtension"; }

    // Ends every process still running a program of the tree (SIGKILL, by pid) and waits for each to go; the
    // pids it ended.
    std::vector<pid_t> stopLeftovers() const;

private:
    std::filesystem::path m_root;
    std::vector<std::filesystem::path> m_files;
};

} // namespace corvantis::test
