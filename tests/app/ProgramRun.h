#pragma once

#include "platform/DefaultsStore.h"
#include "platform/UniqueFd.h"
#include "tests/support/FileText.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#ifdef CORVANTIS_APP_PROGRAM

namespace corvantis::test {

inline constexpr const char* kNoSystemBus = "unix:path=/nonexistent/corvantis-test-bus";

// How long a whole run of the program may take before a test gives up on it: built with the sanitizers it starts
// Qt, reads and writes its files and ends with the leak check, which on a loaded machine takes far longer than
// anything that should happen at once. Each wait still ends as soon as the program has done its part.
inline constexpr std::chrono::seconds kProgramPatience { 180 };

// The built program on the offscreen platform, with a home, a runtime folder and a system bus of the test's
// own (or none), so that it finds no extension and touches nothing of the machine's.
class ProgramRun {
public:
    ProgramRun() = default;
    // A copy that shares `other`'s runtime folder (where the single-instance lock lies), with a home of its own.
    ProgramRun(const ProgramRun& other, bool shareHome)
        : m_sharedRuntime(other.runtime())
    {
        if (shareHome)
            m_sharedHome = other.home();
    }
    // Starts it with `arguments`; `systemBus` is the address of the system bus it is to use. With `display` (an X
    // display name such as ":5") it shows its windows there instead of on the offscreen platform.
    void start(const std::string& systemBus = kNoSystemBus, const std::vector<std::string>& arguments = {},
        const std::optional<std::string>& display = std::nullopt)
    {
        EXPECT_EQ(::chmod(runtime().c_str(), 0700), 0);
        SpawnOptions options;
        options.argv = { CORVANTIS_APP_PROGRAM };
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        m_errors = UniqueFd(::open(errorFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        options.err = m_errors.get();
        options.env = { { "HOME", home().string() }, { "CORVANTIS_HOME", appHome().string() },
            { "XDG_RUNTIME_DIR", runtime().string() }, { "CORVANTIS_RUNTIME_DIR", (runtime() / "corvantis").string() },
            { "QT_QPA_PLATFORM", display ? "xcb" : "offscreen" }, { "DISPLAY", display.value_or("") },
            { "DBUS_SYSTEM_BUS_ADDRESS", systemBus },
            // The exit code is what these tests read: the allocations Qt keeps until the end are no leaks.
            { "LSAN_OPTIONS", "suppressions=" CORVANTIS_SOURCE_DIR "/tests/support/qt/lsan.supp" } };
        options.ownGroup = true;
        m_pid = spawnChild(options);
    }
    ~ProgramRun()
    {
        if (m_pid > 0)
            stopChild(m_pid, true);
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    std::filesystem::path home() const { return m_sharedHome.value_or(m_home.path()); }
    std::filesystem::path runtime() const { return m_sharedRuntime.value_or(m_runtime.path()); }
    std::filesystem::path appHome() const { return home() / "app"; }
    std::filesystem::path defaultsFile() const { return appHome() / "Preferences" / "Corvantis.plist"; }
    pid_t pid() const { return m_pid; }
    // What the program wrote to its standard error so far.
    std::string errorOutput() const { return ReadFile(errorFile()); }

    // Writes the program's defaults before it reads them (the file is made at its start otherwise).
    static void writeDefault(const std::filesystem::path& file, const std::string& key, PlistValue value)
    {
        std::filesystem::create_directories(file.parent_path());
        DefaultsStore store(file);
        ASSERT_TRUE(store.setObject(key, std::move(value)));
        ASSERT_TRUE(store.synchronize().ok());
    }

    // Until the launch has passed the single-instance check (its socket exists) and the observers are in place.
    bool waitForLaunch()
    {
        return waitUntil([&] { return hasExited(m_pid) || std::filesystem::exists(runtime() / "Corvantis.instance"); },
                   deadlineIn(kProgramPatience))
            && !hasExited(m_pid);
    }

    // Waits for the end and returns the exit code; nothing when the program still runs at `deadline`.
    std::optional<int> waitForExit(Deadline deadline = deadlineIn(kProgramPatience))
    {
        if (!waitUntil([&] { return hasExited(m_pid); }, deadline))
            return std::nullopt;
        const int code = stopChild(std::exchange(m_pid, -1), true);
        return code;
    }

    std::optional<PlistValue> stored(const std::string& key) const
    {
        DefaultsStore store(defaultsFile());
        return store.object(key);
    }

private:
    std::filesystem::path errorFile() const { return m_home / "stderr.txt"; }

    TempDir m_home;
    TempDir m_runtime;
    std::optional<std::filesystem::path> m_sharedRuntime;
    std::optional<std::filesystem::path> m_sharedHome;
    UniqueFd m_errors;
    pid_t m_pid = -1;
};

} // namespace corvantis::test

#endif // CORVANTIS_APP_PROGRAM
