/*
 * Checks ProcessIdentityCache against reads by a cache that has never seen the process: a live
 * child is read through the cache under test and again through a throwaway cache, and every owner
 * field must agree. A remembered answer must therefore equal what a fresh look at the process
 * gives now. The helpers turn identify() errors into test failures, decode the audit token and
 * compare owner fields. SteppedChild keeps a python3 child paused on its standard input, so a test
 * can read it, let it exec, rename itself or change user, and read it again. Further tests cover
 * ended processes, eviction at capacity, and ReadProcessMarks.
 */
#include "os/netext/ProcessIdentityCache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/netext/AuditToken.h"
#include "platform/ProcessInfo.h"
#include "platform/UniqueFd.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"
#include "tests/support/WaitingChild.h"

namespace corvantis {
namespace {

constexpr uint64_t kInode = 4242;
constexpr uid_t kNobody = 65534;

std::optional<FlowMetaData> Identify(ProcessIdentityCache& cache, pid_t pid, uid_t socketUid = ::getuid())
{
    // An error is recorded as a test failure and then returned as nullopt, so callers see the same
    // value as for a process taken for ended.
    Result<std::optional<FlowMetaData>> metaData = cache.identify(pid, socketUid, kInode);
    EXPECT_TRUE(metaData) << metaData.status().message();
    return metaData ? metaData.value() : std::nullopt;
}

// What a cache that never saw the process reads of it.
std::optional<FlowMetaData> ReadAfresh(pid_t pid, uid_t socketUid = ::getuid())
{
    // A new cache on every call, so nothing remembered from earlier reads can shape the answer.
    ProcessIdentityCache fresh;
    return Identify(fresh, pid, socketUid);
}

AuditToken TokenOf(const FlowMetaData& metaData)
{
    // A missing or unparsable token becomes a default AuditToken instead of stopping the test, so
    // the field comparisons made on it fail visibly.
    return AuditToken::FromBytes(metaData.sourceAppAuditToken.value_or(std::vector<uint8_t> {}))
        .value_or(AuditToken {});
}

void ExpectSameOwner(const std::optional<FlowMetaData>& actual, const std::optional<FlowMetaData>& expected)
{
    // An ASSERT in a void helper returns only from this helper; the calling test goes on.
    ASSERT_TRUE(actual);
    ASSERT_TRUE(expected);
    EXPECT_EQ(actual->sourceAppSigningIdentifier, expected->sourceAppSigningIdentifier);
    EXPECT_EQ(actual->sourceAppCodePath, expected->sourceAppCodePath);
    EXPECT_EQ(actual->sourceAppProcessName, expected->sourceAppProcessName);
    EXPECT_EQ(actual->sourceAppAuditToken, expected->sourceAppAuditToken);
    // A process whose owner was found carries no lookup error.
    EXPECT_EQ(actual->ownerLookupError, std::nullopt);
}

// A python3 program that runs `script` once it reads a line on its standard input, and then waits for the end
// of it.
class SteppedChild final {
public:
    explicit SteppedChild(const std::string& script)
    {
        int fds[2];
        // With O_CLOEXEC the write end does not pass into the exec'd child, so closing m_input is
        // what ends the child's final sys.stdin.read().
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        // Held only until the constructor returns; after the spawn the child's standard input is
        // the only open read end left.
        const UniqueFd readEnd(fds[0]);
        m_input.reset(fds[1]);
        test::SpawnOptions options;
        // The first readline blocks until step() writes a newline, and the trailing read waits for
        // end of file, so the child outlives its script until m_input is closed.
        options.argv
            = { "/usr/bin/python3", "-c", "import sys\nsys.stdin.readline()\n" + script + "\nsys.stdin.read()\n" };
        options.in = readEnd.get();
        m_child = test::ScopedChild(test::spawnChild(options));
        // rfind at position 0 is a prefix test: the test waits until the process's name begins
        // with python3, so its first read does not catch the spawning program before exec.
        test::waitUntil([&] {
            Result<std::string> name = readProcessName(pid());
            return name && name->rfind("python3", 0) == 0;
        });
    }

    pid_t pid() const { return m_child.pid(); }
    // One newline releases the readline; a later one would only be swallowed by sys.stdin.read().
    void step() { ASSERT_EQ(::write(m_input.get(), "\n", 1), 1); }

private:
    UniqueFd m_input;
    test::ScopedChild m_child;
};

TEST(ProcessIdentityCache, NamesARememberedProcessAsAFreshReadNamesIt)
{
    test::WaitingChild child("/bin/cat", { "cat" });
    ASSERT_GT(child.pid(), 0);
    ProcessIdentityCache cache;
    // remembered() only consults what the cache holds, and before any identify() it holds nothing.
    EXPECT_FALSE(cache.remembered(child.pid(), ::getuid(), kInode)) << "never read";
    const std::optional<FlowMetaData> first = Identify(cache, child.pid());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->sourceAppSigningIdentifier, "cat");
    EXPECT_EQ(first->sourceAppProcessName, "cat");
    EXPECT_TRUE(cache.holds(child.pid()));

    ExpectSameOwner(Identify(cache, child.pid()), ReadAfresh(child.pid()));
    ExpectSameOwner(cache.remembered(child.pid(), ::getuid(), kInode), ReadAfresh(child.pid()));
    // The token names the flow's own socket, whatever the flow the process was read for.
    const std::optional<FlowMetaData> other = cache.remembered(child.pid(), ::getuid(), kInode + 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(TokenOf(*other).socketInode, kInode + 1);
    EXPECT_EQ(TokenOf(*other).pid, child.pid());
    // The token's start time is the process's own, which ties it to this process rather than to
    // any later holder of the pid.
    EXPECT_EQ(TokenOf(*other).startTime, ProcessStartTime(child.pid()));
}

// A process keeps its pid and its start time through exec() and through a change of its name or its user, yet
// is another program, or goes by another name or user, afterwards: it must be named as it is now.
TEST(ProcessIdentityCache, AProcessThatChangesIsNamedAsItIsNow)
{
    struct Case {
        const char* name;
        const char* script;
        bool needsRoot;
        uid_t socketUidAfter; // the user its next socket is made by
    };
    const uid_t self = ::getuid();
    const Case cases[] = {
        { "runs another program", "import os\nos.execv('/bin/sleep', ['sleep', '1000'])", false, self },
        { "renames itself", "import ctypes\nctypes.CDLL(None).prctl(15, b'renamed', 0, 0, 0)", false, self },
        { "becomes another user", "import os\nos.setresgid(65534, 65534, 65534)\nos.setresuid(65534, 65534, 65534)",
            true, kNobody },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::getuid() != 0)
            continue;
        SteppedChild child(c.script);
        ASSERT_GT(child.pid(), 0);
        ProcessIdentityCache cache;
        // The cache under test keeps its own read from before the step; beforeFresh, from a
        // discarded cache, is the baseline the wait compares against.
        const std::optional<FlowMetaData> before = Identify(cache, child.pid());
        ASSERT_TRUE(before);
        const std::optional<FlowMetaData> beforeFresh = ReadAfresh(child.pid());
        child.step();
        // The script acts only after step() returns, so fresh reads are polled until the token,
        // name or code path differs; only then is the cache asked again.
        ASSERT_TRUE(test::waitUntil([&] {
            // In the user case the next socket is made by nobody (65534), the user the child now
            // runs as.
            const std::optional<FlowMetaData> now = ReadAfresh(child.pid(), c.socketUidAfter);
            return now
                && (now->sourceAppAuditToken != beforeFresh->sourceAppAuditToken
                    || now->sourceAppProcessName != beforeFresh->sourceAppProcessName
                    || now->sourceAppCodePath != beforeFresh->sourceAppCodePath);
        }));
        const std::optional<FlowMetaData> after = Identify(cache, child.pid(), c.socketUidAfter);
        ExpectSameOwner(after, ReadAfresh(child.pid(), c.socketUidAfter));
        // An unchanged start time shows the same process was read, not a new one under a reused
        // pid.
        EXPECT_EQ(TokenOf(*after).startTime, TokenOf(*before).startTime) << "the same process";
    }
}

TEST(ProcessIdentityCache, ForgetsAnEndedProcess)
{
    struct Case {
        const char* name;
        bool lookedUpAgain; // else another process is read, and the cache looks for ended ones meanwhile
    };
    const Case cases[] = { { "when looked up again", true }, { "in a sweep", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The zero duration is what lets the sweep case find the ended process dropped right after
        // the next read of another process.
        ProcessIdentityCache cache(ProcessIdentityCache::kDefaultCapacity, std::chrono::milliseconds(0));
        pid_t ended = -1;
        {
            test::WaitingChild child("/bin/cat", { "cat" });
            ended = child.pid();
            ASSERT_TRUE(Identify(cache, ended));
            ASSERT_TRUE(cache.holds(ended));
        }
        if (c.lookedUpAgain) {
            // An ended process is not an error: identify() succeeds with no metadata.
            EXPECT_EQ(Identify(cache, ended), std::nullopt);
        } else {
            test::WaitingChild next("/bin/sleep", { "sleep", "1000" });
            ASSERT_TRUE(Identify(cache, next.pid()));
            EXPECT_TRUE(cache.holds(next.pid()));
        }
        EXPECT_FALSE(cache.holds(ended));
    }
}

TEST(ProcessIdentityCache, KeepsTheProcessesUsedLatestWithinItsCapacity)
{
    test::WaitingChild a("/bin/cat", { "cat" });
    test::WaitingChild b("/bin/cat", { "cat" });
    test::WaitingChild c("/bin/sleep", { "sleep", "1000" });
    // Capacity 2: a and b are read, a is touched again, so reading c evicts b, the one used least
    // recently.
    ProcessIdentityCache cache(2);
    ASSERT_TRUE(Identify(cache, a.pid()));
    ASSERT_TRUE(Identify(cache, b.pid()));
    ASSERT_TRUE(cache.remembered(a.pid(), ::getuid(), kInode)); // a is now the latest used
    ASSERT_TRUE(Identify(cache, c.pid()));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.holds(a.pid()));
    EXPECT_FALSE(cache.holds(b.pid()));
    EXPECT_TRUE(cache.holds(c.pid()));
    // An evicted process is read again in full and matches a fresh read.
    ExpectSameOwner(Identify(cache, b.pid()), ReadAfresh(b.pid()));
}

TEST(ProcessIdentityCache, ReadsTheMarksOfAProcess)
{
    test::WaitingChild child("/bin/cat", { "cat" });
    Result<ProcessMarks> marks = ReadProcessMarks(child.pid());
    ASSERT_TRUE(marks) << marks.status().message();
    EXPECT_EQ(marks->startTime, ProcessStartTime(child.pid()));
    EXPECT_EQ(marks->command, "cat");
    Result<std::string> executable = readProcessExePath(child.pid());
    ASSERT_TRUE(executable);
    EXPECT_EQ(marks->executable, executable.value());
    // A layout equal to its default value would mean it was not read.
    EXPECT_NE(marks->layout, decltype(marks->layout) {}) << "the process's own child is ours to see";
    Result<ProcessMarks> again = ReadProcessMarks(child.pid());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *marks);
    // Pid 0 is refused with EINVAL instead of being read.
    EXPECT_EQ(ReadProcessMarks(0).status().errnum(), EINVAL);
}

} // namespace
} // namespace corvantis
