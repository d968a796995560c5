#include "os/netext/SocketOwner.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "os/netext/AuditToken.h"
#include "platform/UniqueFd.h"
#include "tests/support/Loopback.h"
#include "tests/support/WaitingChild.h"

namespace corvantis {
namespace {

// Flows identified from several threads at once share one finder whose cache is too small for one scan, so
// the threads keep clearing, refilling and checking it under each other's feet; every answer must still be
// right.
TEST(SocketOwnerMt, ThreadsSharingOneFinderEachGetTheirOwnFlowsOwner)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 3;
    test::LoopbackListener listener;
    SocketProcessFinder finder(2);
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                UniqueFd client = test::connectLoopback(listener.port());
                UniqueFd accepted = listener.accept();
                sockaddr_storage local {};
                sockaddr_storage remote {};
                socklen_t localLength = sizeof local;
                socklen_t remoteLength = sizeof remote;
                struct stat status { };
                if (!client || ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &localLength) != 0
                    || ::getpeername(client.get(), reinterpret_cast<sockaddr*>(&remote), &remoteLength) != 0
                    || ::fstat(client.get(), &status) != 0) {
                    ++wrong;
                    continue;
                }
                FlowMetaData metaData = IdentifyFlowOwner(finder, IPPROTO_TCP, local, remote);
                std::optional<AuditToken> token
                    = AuditToken::FromBytes(metaData.sourceAppAuditToken.value_or(std::vector<uint8_t> {}));
                if (!token || token->pid != ::getpid() || token->socketInode != status.st_ino)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Threads name several processes at once through one cache too small for them, which looks for ended ones at
// every read: entries come, are used, replaced and dropped under each other's feet, and every answer must still
// name the process asked about.
TEST(ProcessIdentityCacheMt, ThreadsSharingOneCacheEachNameTheirOwnProcess)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<std::unique_ptr<test::WaitingChild>> children;
    for (int i = 0; i < kThreads; ++i) {
        children.push_back(i % 2 == 0
                ? std::make_unique<test::WaitingChild>("/bin/cat", std::vector<std::string> { "cat" })
                : std::make_unique<test::WaitingChild>("/bin/sleep", std::vector<std::string> { "sleep", "1000" }));
        ASSERT_GT(children.back()->pid(), 0);
    }
    ProcessIdentityCache cache(2, std::chrono::milliseconds(0));
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            const pid_t pid = children[static_cast<std::size_t>(thread)]->pid();
            const std::string name = thread % 2 == 0 ? "cat" : "sleep";
            for (int round = 0; round < kRounds; ++round) {
                Result<std::optional<FlowMetaData>> metaData = cache.identify(pid, ::getuid(), 1);
                const std::optional<AuditToken> token = metaData && metaData.value()
                    ? AuditToken::FromBytes(metaData.value()->sourceAppAuditToken.value_or(std::vector<uint8_t> {}))
                    : std::nullopt;
                if (!token || token->pid != pid || metaData.value()->sourceAppSigningIdentifier != name)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.size(), 2u);
}

} // namespace
} // namespace corvantis
