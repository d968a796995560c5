#include "tests/support/ProgramTree.h"

#include "supervisor/TreeCheck.h"

#include "tests/support/FileText.h"
#include "tests/support/Wait.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace corvantis::test {

namespace fs = std::filesystem;

namespace {

void setMode(const fs::path& path, mode_t mode)
{
    if (::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod " + path.string() + " failed");
}

// A second name for a program root already owns with the mode it needs costs no disk: the sanitizer builds'
// programs are hundreds of megabytes, and several tests make a tree at once. Anything else is copied, and the copy
// given the mode (a link's mode would be the build folder's file's too).
void place(const fs::path& source, const fs::path& target, mode_t mode)
{
    struct stat st { };
    if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_gid == 0
        && (st.st_mode & 07777) == mode && ::link(source.c_str(), target.c_str()) == 0)
        return;
    fs::copy_file(source, target);
    setMode(target, mode);
}

} // namespace

ProgramTree::ProgramTree(const fs::path& buildFolder, const std::vector<fs::path>& files)
{
    // Beside the build's programs where the supervisor's own check passes the build folder: on their own disk the
    // programs are linked, whatever disk /tmp is on. Else /tmp, not TMPDIR, which may be any account's folder:
    // /tmp is root's, and its sticky bit keeps root's entries.
    const fs::path parent = TreeCheck::check(buildFolder, 0).ok() ? fs::canonical(buildFolder) : fs::path("/tmp");
    std::string pattern = (parent / "corvantis-tree-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp " + pattern + " failed");
    m_root = pattern;
    try {
        setMode(m_root, 0755);
        for (const fs::path& relative : files) {
            const fs::path target = m_root / relative;
            fs::create_directories(target.parent_path());
            for (fs::path folder = target.parent_path(); folder != m_root; folder = folder.parent_path())
                setMode(folder, 0755);
            const bool executable
                = relative.parent_path().filename() == "bin" || relative.parent_path().filename() == "corvantis";
            place(buildFolder / relative, target, executable ? 0755 : 0644);
            m_files.push_back(target);
        }
    } catch (const std::exception&) {
        std::error_code ec;
        fs::remove_all(m_root, ec);
        throw;
    }
}

ProgramTree::~ProgramTree()
{
    stopLeftovers();
    std::error_code ec;
    fs::remove_all(m_root, ec);
}

std::vector<fs::path> ProgramTree::allPrograms()
{
    return { "bin/Corvantis", "libexec/corvantis/corvantis-supervisor", "libexec/corvantis/CorvantisExtension",
        "share/corvantis/SystemExtensions/CorvantisExtension/Info.plist" };
}

std::vector<pid_t> ProgramTree::stopLeftovers() const
{
    std::vector<pid_t> ended;
    for (const fs::path& file : m_files)
        for (pid_t pid : ProcessesOf(file)) {
            ::kill(pid, SIGKILL);
            ended.push_back(pid);
        }
    // A child of the test stays a zombie until it is reaped; its /proc entry then has no arguments any more.
    for (pid_t pid : ended)
        waitUntil([&] { return ReadFile("/proc/" + std::to_string(pid) + "/cmdline").empty(); });
    return ended;
}

} // namespace corvantis::test
