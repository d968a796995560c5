/*
 * Tests the command helpers: ExtractExitCode and StrReplaceAll on fixed texts, RunCommand on real
 * child processes, and the owner and mode helpers on real files. RunCommand feeds one callback
 * with a kind per call (output, status or idle). RunCollecting sorts those calls into a Collected,
 * so each case can compare them separately. An answer of 1 from the callback ends the run early.
 * RunCommandTest first fills the descriptor table past 1,100, so every run works with high
 * descriptor numbers. FileModeTest needs root, since it hands files to other owners and back.
 */
#include "app/CommandHelpers.h"

#include "platform/UniqueFd.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvantis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one RunCommand delivered, kept apart by kind.
struct Collected {
    // Output-kind chunks, appended in arrival order.
    std::string output;
    // Status-kind text such as "RunCommand: child exit with error\n", kept apart so a case can
    // tell the child's text from the helper's own.
    std::string status;
    int idleTicks = 0;
    // Output first, then status: the whole text that ExtractExitCode is given to scan.
    std::string all() const { return output + status; }
};

// Runs `arguments`, collecting everything; the idle callback answers `idleAnswer`.
int RunCollecting(
    const std::vector<std::string>& arguments, Collected& collected, int idleAnswer = 0, RunCommandTimings timings = {})
{
    // timings defaults to a value-initialized RunCommandTimings, so only the idle and exit tests
    // pick their own waits.
    return RunCommand(
        arguments,
        [&](int kind, const char* data, size_t size) {
            // Each kind is matched exactly; any other kind falls through to the 0 answer below.
            if (kind == kRunCommandOutput)
                collected.output.append(data, size);
            else if (kind == kRunCommandStatus)
                collected.status.append(data, size);
            else if (kind == kRunCommandIdle) {
                ++collected.idleTicks;
                // The only answer a test varies: 1 makes RunCommand kill the child, 0 lets it wait
                // on.
                return idleAnswer;
            }
            // Output and status are always answered with 0, so collecting alone never stops a
            // command.
            return 0;
        },
        timings);
}

// ---- Texts ----

TEST(ExtractExitCode, TakesTheCodeOutAndTidiesTheLines)
{
    // Each case gives a trace name, the input, the code expected back (-1 when no code line is
    // found) and the text left behind.
    const struct {
        const char* name;
        std::string text;
        int code;
        std::string rest;
    } cases[] = {
        { "one line, an empty one and the code", "installed\n\nExit_Code: 0\n", 0, "installed" },
        { "a missing command", "RunCommand: could not execute command (No such file or directory)\nExit_Code: 2\n", 2,
            "RunCommand: could not execute command (No such file or directory)" },
        { "no code", "\n\nsome\n\noutput\n\n", -1, "some\noutput" },
        { "only the first code", "Exit_Code: 1\nExit_Code: 2\n", 1, "Exit_Code: 2" },
        { "code at the very end", "done\nExit_Code: 7", 7, "done" },
        { "no number", "Exit_Code: none\nrest", -1, "rest" },
        { "negative", "Exit_Code: -3\n", -3, "" },
        { "twenty digits", "Exit_Code: 99999999999999999999\n", 2147483647, "" },
        { "three line feeds keep one pair", "a\n\n\nb", -1, "a\n\nb" },
        { "empty", "", -1, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, since ExtractExitCode edits its argument in place.
        std::string text = c.text;
        // Worked case: "installed\n\nExit_Code: 0\n" returns 0, and the code line goes, the
        // doubled line feed collapses and the trailing one is trimmed, leaving "installed". Twenty
        // digits are expected to clamp at 2147483647, the largest int.
        EXPECT_EQ(ExtractExitCode(text), c.code);
        // "a\n\n\nb" keeps "a\n\nb": collapsing runs one pass, as StrReplaceAll shows below for
        // four line feeds.
        EXPECT_EQ(text, c.rest);
    }
}

// The scan resumes after the inserted text, so "aaa" with "a" to "aa" ends at six letters instead
// of matching its own output forever.
TEST(StrReplaceAll, ScansOnAfterEachReplacement)
{
    const struct {
        std::string text, search, replacement, result;
    } cases[] = {
        { "a-b-c", "-", "+", "a+b+c" },
        { "aaa", "a", "aa", "aaaaaa" },
        { "\n\n\n\n", "\n\n", "\n", "\n\n" },
        { "abc", "", "x", "abc" },
        { "abc", "abcd", "x", "abc" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.search);
        std::string text = c.text;
        // "\n\n\n\n" matches at 0 and 2 of the original and gives "\n\n"; an empty search, or one
        // longer than the text, leaves the text as it is.
        StrReplaceAll(text, c.search, c.replacement);
        EXPECT_EQ(text, c.result);
    }
}

// ---- Running commands, with the descriptor numbers of a busy program ----

// Opens descriptors until 1,100 are in use, so every descriptor the helper makes is above what select could
// watch.
class RunCommandTest : public ::testing::Test {
protected:
    // Skips rather than fails when the hard limit is below 1200, since an unprivileged process
    // cannot raise its hard limit.
    void SetUp() override
    {
        rlimit limits {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
        // Saved before any change, so TearDown can put the limit back.
        m_oldLimits = limits;
        if (limits.rlim_cur < 1200) {
            if (limits.rlim_max < 1200)
                GTEST_SKIP() << "needs an open-file limit of at least 1200";
            // 1200 leaves room above 1,100 for the descriptors RunCommand opens itself.
            limits.rlim_cur = 1200;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limits), 0);
        }
        for (;;) {
            // open returns the lowest free number, so the filler fills every gap on its way up;
            // O_CLOEXEC keeps these out of the children.
            UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd.valid());
            const int number = fd.get();
            m_filler.push_back(std::move(fd));
            // Stops once a descriptor numbered 1,100 or more is held, above the 1,024 that
            // FD_SETSIZE sets on common Linux builds.
            if (number >= 1100)
                break;
        }
    }

    void TearDown() override
    {
        // Closes the filler first, so no descriptor stays open above the limit restored next.
        m_filler.clear();
        // Also runs after a skip; m_oldLimits then equals the unchanged limit.
        setrlimit(RLIMIT_NOFILE, &m_oldLimits);
    }

    std::vector<UniqueFd> m_filler;
    rlimit m_oldLimits {};
};

TEST_F(RunCommandTest, TheResultFollowsTheChildsExit)
{
    // Result 1 means the child exited 0; a nonzero exit and a kill both give 0, each with its own
    // status line.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int result;
        std::string output;
        std::string status;
    } cases[] = {
        { "true", { "/bin/true" }, 1, "", "" },
        { "false", { "/bin/false" }, 0, "", "RunCommand: child exit with error\n" },
        { "output of all three streams", { "sh", "-c", "echo out; echo err >&2; [ -S /dev/stdin ] && echo in" }, 1,
            "out\nerr\nin\n", "" },
        { "killed", { "sh", "-c", "kill -9 $$" }, 0, "", "RunCommand: child exit abnormal\n" },
        { "more than one piece", { "sh", "-c", "head -c 5000 /dev/zero | tr '\\0' x" }, 1, std::string(5000, 'x'), "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Collected collected;
        EXPECT_EQ(RunCollecting(c.arguments, collected), c.result);
        // The shell case expects stdout, stderr and the "-S /dev/stdin" check all in output, so
        // the child's stdin is a socket; the 5,000 x's must arrive whole and in order.
        EXPECT_EQ(collected.output, c.output);
        EXPECT_EQ(collected.status, c.status);
    }
}

// Each argument reaches the command as one argument, byte for byte: quotes, blanks, line feeds and what a shell
// would expand or run are only text, and a program path with a blank in it is run as it is named.
TEST_F(RunCommandTest, ArgumentsReachTheCommandAsTheyAre)
{
    test::TempDir folder;
    // The link's name holds a blank, so splitting the command on blanks would not find the
    // program.
    const std::filesystem::path tool = folder / "my tool";
    std::filesystem::create_symlink("/usr/bin/printf", tool);
    const std::string marker = (folder / "ran").string();
    // The $(...) and backquote forms would create the marker file if any shell expanded them.
    const std::vector<std::string> given = { "a b", "\"double\" 'single'", "line\nbreak", "$(touch " + marker + ")",
        "`touch " + marker + "`; touch " + marker + " | & > < *", "", "caf\xe9" };
    // printf reuses "[%s]\n" for every further argument, so each prints bracketed on its own line,
    // an empty one as "[]".
    std::vector<std::string> arguments = { tool.string(), "[%s]\n" };
    arguments.insert(arguments.end(), given.begin(), given.end());
    std::string expected;
    for (const std::string& argument : given)
        expected += "[" + argument + "]\n";

    Collected collected;
    // The status text is streamed into the failure message.
    EXPECT_EQ(RunCollecting(arguments, collected), 1) << collected.status;
    EXPECT_EQ(collected.output, expected);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell ran part of an argument";
}

TEST_F(RunCommandTest, AMissingCommandLeavesExitCode2InTheText)
{
    Collected collected;
    // A command that cannot be found still counts as a failed run: 0.
    EXPECT_EQ(RunCollecting({ "corvantis-no-such-command", "arg" }, collected), 0);
    // Combined text, so ExtractExitCode finds the "Exit_Code: 2" line whichever kind carried it.
    std::string text = collected.all();
    EXPECT_NE(text.find("corvantis-no-such-command: could not execute command ("), std::string::npos) << text;
    EXPECT_EQ(ExtractExitCode(text), 2);
    EXPECT_NE(collected.status.find("child exit with error"), std::string::npos);
}

TEST_F(RunCommandTest, AnIdleAnswerOf1KillsTheChild)
{
    RunCommandTimings timings;
    // One 50 ms idle wait; answering 1 to the first idle call kills the sleep, so exactly one
    // tick.
    timings.idleWait = 50ms;
    Collected collected;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunCollecting({ "sleep", "30" }, collected, 1, timings), 0);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(collected.idleTicks, 1);
    // The timeout line with "Exit_Code: 1", then the abnormal end that a kill gives.
    EXPECT_EQ(
        collected.status, "RunCommand: timeout while wait child.\nExit_Code: 1\nRunCommand: child exit abnormal\n");
    EXPECT_GE(spent, 50ms);
    // Far below the 30 s the child would sleep.
    EXPECT_LT(spent, 20s);
    std::string text = collected.all();
    EXPECT_EQ(ExtractExitCode(text), 1);
}

TEST_F(RunCommandTest, IdleTicksGoOnWhileTheCallbackWaits)
{
    RunCommandTimings timings;
    timings.idleWait = 20ms;
    Collected collected;
    // 20 ms idle waits against a 200 ms sleep: answering 0 keeps waiting, and the late line still
    // arrives with result 1.
    EXPECT_EQ(RunCollecting({ "sh", "-c", "sleep 0.2; echo late" }, collected, 0, timings), 1);
    EXPECT_GE(collected.idleTicks, 1);
    EXPECT_EQ(collected.output, "late\n");
}

TEST_F(RunCommandTest, AChildReapedWhileItsOutputIsStillOpenKeepsItsStatus)
{
    // The shell exits at once with 3 while its background sleep holds the output open, so the child is reaped
    // inside the reading loop, long before the output ends. The remaining checks must neither lose its status
    // nor signal the pid again.
    RunCommandTimings timings;
    timings.idleWait = 10ms;
    timings.exitChecks = 3;
    Collected collected;
    EXPECT_EQ(RunCollecting({ "sh", "-c", "sleep 0.3 & exit 3" }, collected, 0, timings), 0);
    // Two or more 10 ms ticks show the output outlived the shell, so the early reap did happen.
    EXPECT_GE(collected.idleTicks, 2) << "the output stayed open after the exit";
    EXPECT_EQ(collected.status, "RunCommand: child exit with error\n");

    Collected passing;
    // Exit 0 in the same race gives 1 and no status, so the early-reaped status decides the result
    // both ways.
    EXPECT_EQ(RunCollecting({ "sh", "-c", "sleep 0.3 & exit 0" }, passing, 0, timings), 1);
    EXPECT_EQ(passing.status, "");
}

TEST_F(RunCommandTest, AChildThatOutlivesItsOutputIsKilledAfterTheChecks)
{
    RunCommandTimings timings;
    timings.exitChecks = 3;
    // Three checks 1 ms apart, then the child is killed.
    timings.exitCheckInterval = 1ms;
    Collected collected;
    // The shell points all three streams at /dev/null, so the output ends at once while sleep 30
    // keeps the child alive.
    EXPECT_EQ(RunCollecting({ "sh", "-c", "exec >/dev/null 2>&1 </dev/null; sleep 30" }, collected, 0, timings), 0);
    // The timeout text has no line feed, so the abnormal-exit line follows it directly.
    EXPECT_EQ(
        collected.status, "RunCommand: timeout while wait child process to exitRunCommand: child exit abnormal\n");
}

TEST_F(RunCommandTest, StoppingOnOutputEndsTheCommand)
{
    int calls = 0;
    const auto start = std::chrono::steady_clock::now();
    const int result = RunCommand({ "sh", "-c", "echo first; sleep 30" }, [&](int kind, const char*, size_t) {
        ++calls;
        // Answering 1 to the first output ends the command; calls == 1 shows that no status or
        // idle callback followed.
        return kind == kRunCommandOutput ? 1 : 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(RunCommandTest, NoCommandIsAnError)
{
    Collected collected;
    // An empty argument list gives 0, and the text carries "Exit_Code: 1".
    EXPECT_EQ(RunCollecting({}, collected), 0);
    std::string text = collected.all();
    EXPECT_EQ(ExtractExitCode(text), 1);
}

// ---- Owner and mode, as root ----

class FileModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Giving files to other owners, or to root, needs privilege.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (changes owners)";
    }

    // chown comes before chmod, since on Linux chown clears set-user-ID bits a chmod set earlier.
    // The ofstream temporary closes at the end of its statement, so the file exists before chown.
    // Owner and group default to root.
    fs::path MakeFile(const fs::path& path, mode_t mode, uid_t uid = 0, gid_t gid = 0)
    {
        std::ofstream(path) << "#!/bin/sh\n";
        EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    static struct stat Stat(const fs::path& path)
    {
        struct stat st { };
        // lstat, so a link is reported as itself and never through its target.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    test::TempDir m_folder;
};

TEST_F(FileModeTest, FlagsTellOwnerGroupAndModeBits)
{
    const struct {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        int32_t flags;
    } cases[] = {
        { "root set-user-ID", 04755, 0, 0, 1 | 2 | 4 | 8 | 16 | 32 },
        { "root plain", 0755, 0, 0, 1 | 2 | 4 | 16 },
        { "someone else's, set-user-ID without group bits", 04700, 4321, 4321, 16 | 32 },
        { "not executable", 0644, 4321, 0, 4 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = MakeFile(m_folder / c.name, c.mode, c.uid, c.gid);
        // Only the set-user-ID cases expect 32, and only the group-0 cases expect 4. The plain
        // root 0755 file expects 1|2|4|16 = 23, and root set-user-ID expects all six, 63.
        EXPECT_EQ(GetFileSecurityFlags(file.c_str()), c.flags);
    }
    // A path that does not exist gives -1.
    EXPECT_EQ(GetFileSecurityFlags((m_folder / "missing").c_str()), -1);
}

TEST_F(FileModeTest, MakeRootSetuidChangesTheFileAndRefusesALink)
{
    // 0700 and owned by 4321, so MakeRootSetuid must change both owner and mode.
    const fs::path file = MakeFile(m_folder / "tool", 0700, 4321, 4321);
    ASSERT_EQ(MakeRootSetuid(file.c_str()), 0);
    EXPECT_EQ(GetFileSecurityFlags(file.c_str()), 1 | 2 | 4 | 8 | 16 | 32);
    EXPECT_EQ(Stat(file).st_mode & 07777, 04755u);

    const fs::path target = MakeFile(m_folder / "target", 0600, 4321, 4321);
    fs::create_symlink(target, m_folder / "link");
    const int refused = MakeRootSetuid((m_folder / "link").c_str());
    // errno is read at once, before the EXPECT macros run code that could change it.
    const int err = errno;
    EXPECT_EQ(refused, -1);
    // Refused with ELOOP, and the target keeps its owner and mode.
    EXPECT_EQ(err, ELOOP);
    EXPECT_EQ(Stat(target).st_uid, 4321u);
    EXPECT_EQ(Stat(target).st_mode & 07777, 0600u);

    fs::create_directory(m_folder / "folder");
    // A directory is refused as well.
    EXPECT_EQ(MakeRootSetuid((m_folder / "folder").c_str()), -1);
    EXPECT_EQ(MakeExecutable(file.c_str()), 0);
    // MakeExecutable on the set-user-ID file gives 0755, so the set-user-ID bit is dropped.
    EXPECT_EQ(Stat(file).st_mode & 07777, 0755u);
}

TEST_F(FileModeTest, FixingATreeLeavesTheTargetOfALinkAlone)
{
    // A file outside the tree, reachable only through a link inside it.
    const fs::path outside = MakeFile(m_folder / "outside", 0600, 4321, 4321);
    const fs::path tree = m_folder / "tree";
    fs::create_directories(tree / "sub");
    ASSERT_EQ(::chown((tree / "sub").c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chmod((tree / "sub").c_str(), 0700), 0);
    const fs::path inside = MakeFile(tree / "sub/file", 0600, 4321, 4321);
    fs::create_symlink(outside, tree / "sub/link");
    // The link itself gets owner 4321, so its later owner check shows the walk changed it.
    ASSERT_EQ(::lchown((tree / "sub/link").c_str(), 4321, 4321), 0);

    // 0755 lands on directories and files alike, as the checks below expect.
    EXPECT_EQ(FixTreeOwnerAndMode(tree.c_str(), 0755), 0);
    for (const fs::path& path : { tree, tree / "sub", inside }) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(Stat(path).st_uid, 0u);
        EXPECT_EQ(Stat(path).st_gid, 0u);
        EXPECT_EQ(Stat(path).st_mode & 07777, 0755u);
    }
    EXPECT_EQ(Stat(tree / "sub/link").st_uid, 0u) << "the link itself changes owner";
    EXPECT_EQ(Stat(outside).st_uid, 4321u);
    EXPECT_EQ(Stat(outside).st_gid, 4321u);
    EXPECT_EQ(Stat(outside).st_mode & 07777, 0600u);

    // A root that does not exist returns 0.
    EXPECT_EQ(FixTreeOwnerAndMode((m_folder / "missing").c_str(), 0755), 0) << "nothing to walk";
}

} // namespace
} // namespace corvantis
