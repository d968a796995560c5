#include "platform/ProcessInfo.h"

#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/WaitingChild.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

TEST(ProcessInfo, OwnProcess)
{
    const pid_t self = getpid();
    const Result<std::string> exe = readProcessExePath(self);
    ASSERT_TRUE(exe) << exe.status().message();
    EXPECT_TRUE(std::filesystem::path(exe.value()).is_absolute());
    EXPECT_TRUE(std::filesystem::equivalent(exe.value(), "/proc/self/exe"));

    // The kernel's short name is the executable's file name cut to 15 bytes, without its line break.
    const Result<std::string> name = readProcessName(self);
    ASSERT_TRUE(name) << name.status().message();
    EXPECT_EQ(name.value(), std::filesystem::path(exe.value()).filename().string().substr(0, 15));

    const Result<std::vector<std::string>> args = readProcessCmdline(self);
    ASSERT_TRUE(args) << args.status().message();
    ASSERT_FALSE(args.value().empty());
    EXPECT_EQ(std::filesystem::path(args.value().front()).filename(), std::filesystem::path(exe.value()).filename());
}

// A stat text splits into the command name, which only the last ')' ends, and the fields after it, at any run of
// blanks, tabs or line breaks.
TEST(ProcessInfo, StatTextSplitsIntoFields)
{
    struct Case {
        const char* text;
        std::optional<std::string> command; // nothing: no command name, so no parse
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        { "123 (cat) S 1 2 3\n", "cat", { "S", "1", "2", "3" } },
        { "7 (a) b (c)) R 5\n", "a) b (c)", { "R", "5" } },
        { "7 (x)\tR  9\t\t10 \n\n", "x", { "R", "9", "10" } },
        { "7 () S 4", "", { "S", "4" } },
        { "7 (x)", "x", {} },
        { "7 (x)   \n", "x", {} },
        { "7 x S 4", std::nullopt, {} },
        { "7 )x( S 4", std::nullopt, {} },
        { "", std::nullopt, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ProcessStat> parsed = ParseProcessStat(c.text);
        ASSERT_EQ(parsed.has_value(), c.command.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->command, *c.command);
        EXPECT_EQ(std::vector<std::string>(parsed->fieldsAfterName.begin(), parsed->fieldsAfterName.end()), c.fields);
    }

    // Fields are numbered from 1, the pid and the name being the first two; only whole numbers read as numbers.
    const std::optional<ProcessStat> parsed = ParseProcessStat("9 (sh) S 1 -2 3x 18446744073709551615\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->field(2), std::nullopt);
    EXPECT_EQ(parsed->field(3), std::nullopt);
    EXPECT_EQ(parsed->field(4), 1u);
    EXPECT_EQ(parsed->field(5), std::nullopt);
    EXPECT_EQ(parsed->field(6), std::nullopt);
    EXPECT_EQ(parsed->field(7), 18446744073709551615u);
    EXPECT_EQ(parsed->field(8), std::nullopt);

    // This process's own file: every field of today's kernels, the start time among them.
    const Result<std::string> own = readProcessFile(procPath(getpid(), "stat"));
    ASSERT_TRUE(own) << own.status().message();
    const std::optional<ProcessStat> self = ParseProcessStat(own.value());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->field(1), std::nullopt);
    EXPECT_EQ(self->field(22), ProcessStartTime(getpid()));
    EXPECT_GE(self->fieldsAfterName.size(), 20u);
}

// Files are read whole whatever their size, a piece of exactly the read's size included; a missing one fails.
TEST(ProcessInfo, FilesAreReadWhole)
{
    test::TempDir dir;
    for (const std::size_t size : { 0, 1, 4095, 4096, 4097, 8192, 3 * 4096 + 5 }) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + i % 26);
        const std::filesystem::path path = dir.path() / ("file-" + std::to_string(size));
        {
            std::FILE* file = std::fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            ASSERT_EQ(std::fwrite(content.data(), 1, size, file), size);
            std::fclose(file);
        }
        const Result<std::string> read = readProcessFile(path.string());
        ASSERT_TRUE(read) << read.status().message();
        EXPECT_EQ(read.value(), content);
    }
    const Result<std::string> status = readProcessFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status.value().rfind("Name:\t", 0), 0u);
    EXPECT_NE(status.value().find("\nPid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
    EXPECT_FALSE(readProcessFile((dir.path() / "missing").string()));
}

TEST(ProcessInfo, NameSetByTheProcessItself)
{
    // The main thread's name is the process's name; a name may hold blanks and slashes.
    char saved[16] = {};
    ASSERT_EQ(prctl(PR_GET_NAME, saved), 0);
    ASSERT_EQ(prctl(PR_SET_NAME, "a b/c"), 0);
    const Result<std::string> name = readProcessName(getpid());
    prctl(PR_SET_NAME, saved);
    ASSERT_TRUE(name);
    EXPECT_EQ(name.value(), "a b/c");
}

TEST(ProcessInfo, ChildStartedThroughALink)
{
    test::TempDir dir;
    const std::filesystem::path link = dir / "a-reader-with-a-long-name";
    std::filesystem::create_symlink("/bin/cat", link);
    const std::vector<std::string> argv { link.string(), "-", "", "two words" };
    test::WaitingChild child(link.string(), argv);
    ASSERT_GT(child.pid(), 0);
    const Result<std::string> exe = readProcessExePath(child.pid());
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe.value(), std::filesystem::canonical("/bin/cat").string());
    const Result<std::string> name = readProcessName(child.pid());
    ASSERT_TRUE(name);
    EXPECT_EQ(name.value(), "a-reader-with-a");
    const Result<std::vector<std::string>> args = readProcessCmdline(child.pid());
    ASSERT_TRUE(args);
    EXPECT_EQ(args.value(), argv);
}

TEST(ProcessInfo, EndedAndMissingProcesses)
{
    // A child that ends at once and is left unreaped.
    const pid_t child = test::spawnChild({ .argv = { "true" } });
    // Ended but not reaped: the name stays, the arguments are gone.
    ASSERT_TRUE(waitUntil([&] { return test::hasExited(child); }));
    Result<std::vector<std::string>> args = readProcessCmdline(child);
    ASSERT_TRUE(args);
    EXPECT_TRUE(args->empty());
    EXPECT_TRUE(readProcessName(child));

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    struct Case {
        pid_t pid;
        int err;
    };
    const Case cases[] = { { child, ESRCH }, { 0, EINVAL }, { -1, EINVAL } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        // The reaped pid could in principle be reused at once; the other pids never name a process.
        const Result<std::string> name = readProcessName(c.pid);
        if (c.pid == child && name)
            continue;
        ASSERT_FALSE(name);
        EXPECT_EQ(name.status().errnum(), c.err);
        const Result<std::string> exe = readProcessExePath(c.pid);
        ASSERT_FALSE(exe);
        EXPECT_EQ(exe.status().errnum(), c.err);
        const Result<std::vector<std::string>> args = readProcessCmdline(c.pid);
        ASSERT_FALSE(args);
        EXPECT_EQ(args.status().errnum(), c.err);
    }
}

} // namespace
} // namespace corvantis
