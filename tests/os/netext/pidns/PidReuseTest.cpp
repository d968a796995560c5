#include "os/netext/ProcessIdentityCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os/netext/AuditToken.h"
#include "tests/support/WaitingChild.h"

namespace corvantis {
namespace {

constexpr uint64_t kInode = 4242;

// Makes `pid` the next pid this namespace hands out: nothing else starts processes here.
bool NextPidWillBe(pid_t pid)
{
    std::ofstream file("/proc/sys/kernel/ns_last_pid");
    file << pid - 1;
    file.close();
    return static_cast<bool>(file);
}

std::optional<FlowMetaData> Identify(ProcessIdentityCache& cache, pid_t pid)
{
    Result<std::optional<FlowMetaData>> metaData = cache.identify(pid, ::getuid(), kInode);
    EXPECT_TRUE(metaData) << metaData.status().message();
    return metaData ? metaData.value() : std::nullopt;
}

// A pid handed on to a new process never names it as the process that had it before: not when it runs another
// program, and not when it runs the same one (then its start time, which the token carries, is its own).
TEST(ProcessIdentityCachePidReuse, APidHandedOnNamesTheNewProcess)
{
    if (!std::getenv("CORVANTIS_IN_PIDNS"))
        GTEST_SKIP() << "needs a pid namespace of its own (root)";
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        { "another program", "/bin/sleep", { "sleep", "1000" } },
        { "the same program started anew", "/bin/cat", { "cat" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessIdentityCache cache;
        pid_t reused = -1;
        std::optional<FlowMetaData> before;
        {
            test::WaitingChild first("/bin/cat", { "cat" });
            reused = first.pid();
            ASSERT_GT(reused, 1);
            before = Identify(cache, reused);
            ASSERT_TRUE(before);
            ASSERT_TRUE(cache.holds(reused));
        }
        // The start time counts clock ticks (a hundredth of a second, mostly): the next process starts in a
        // later one.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_TRUE(NextPidWillBe(reused));
        test::WaitingChild second(c.path, c.argv);
        ASSERT_EQ(second.pid(), reused);

        const std::optional<FlowMetaData> after = Identify(cache, reused);
        ProcessIdentityCache fresh;
        const std::optional<FlowMetaData> expected = Identify(fresh, reused);
        ASSERT_TRUE(after);
        ASSERT_TRUE(expected);
        EXPECT_EQ(after->sourceAppSigningIdentifier, expected->sourceAppSigningIdentifier);
        EXPECT_EQ(after->sourceAppCodePath, expected->sourceAppCodePath);
        EXPECT_EQ(after->sourceAppProcessName, expected->sourceAppProcessName);
        EXPECT_EQ(after->sourceAppAuditToken, expected->sourceAppAuditToken);
        const std::optional<AuditToken> token = AuditToken::FromBytes(after->sourceAppAuditToken.value());
        ASSERT_TRUE(token);
        EXPECT_TRUE(token->StillRuns()) << "the token is the new process's";
        EXPECT_NE(after->sourceAppAuditToken, before->sourceAppAuditToken);
    }
}

} // namespace
} // namespace corvantis
