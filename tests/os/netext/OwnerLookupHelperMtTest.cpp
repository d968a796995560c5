// The owner lookup asked of another process: the engine's finder over a helper's channel names flows as the
// in-process finder does, and a helper that ends fails the lookups closed.

#include "os/netext/OwnerLookupCodec.h"
#include "os/netext/OwnerLookupHelper.h"
#include "os/netext/SocketOwner.h"

#include "os/netext/AuditToken.h"
#include "platform/UniqueFd.h"
#include "tests/driver/ServedOwnerLookups.h"
#include "tests/support/Loopback.h"
#include "tests/support/SocketOwnerProbes.h"
#include "tests/support/Wait.h"
#include "tests/support/WaitingChild.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace corvantis {
namespace {

using test::LoopbackListener;

// A user id no process on a test machine runs as.
constexpr uid_t kUnusedUid = 4000000000u;

sockaddr_storage Address(const std::string& host, uint16_t port)
{
    std::optional<sockaddr_storage> address = test::socketAddress(host, port);
    EXPECT_TRUE(address) << host;
    return address.value_or(sockaddr_storage {});
}

// Another process that opens `count` connections to a listener of the holder's own and holds them until it is
// ended; the local ends as the listener saw them, and the listener's address.
class Holder final {
public:
    explicit Holder(int count)
        : m_remote(Address("127.0.0.1", m_listener.port()))
        , m_child("/usr/bin/python3",
              { "python3", "-c",
                  "import socket, sys\n"
                  "s = [socket.create_connection(('127.0.0.1', "
                      + std::to_string(m_listener.port()) + ")) for i in range(" + std::to_string(count)
                      + ")]\n"
                        "sys.stdin.read()\n" })
    {
        for (int i = 0; i < count && m_child.pid() > 0; ++i) {
            UniqueFd accepted = m_listener.accept();
            sockaddr_storage peer {};
            socklen_t length = sizeof peer;
            if (accepted && ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
                m_locals.push_back(peer);
            m_accepted.push_back(std::move(accepted));
        }
    }
    pid_t pid() const { return m_child.pid(); }
    const std::vector<sockaddr_storage>& locals() const { return m_locals; }
    const sockaddr_storage& remote() const { return m_remote; }

private:
    LoopbackListener m_listener;
    const sockaddr_storage m_remote;
    test::WaitingChild m_child;
    std::vector<UniqueFd> m_accepted;
    std::vector<sockaddr_storage> m_locals;
};

void ExpectSameOwner(const FlowMetaData& remote, const FlowMetaData& local)
{
    EXPECT_EQ(remote.ownerLookupError, local.ownerLookupError);
    EXPECT_EQ(remote.sourceAppSigningIdentifier, local.sourceAppSigningIdentifier);
    EXPECT_EQ(remote.sourceAppCodePath, local.sourceAppCodePath);
    EXPECT_EQ(remote.sourceAppProcessName, local.sourceAppProcessName);
    const auto token = [](const FlowMetaData& metaData) {
        return AuditToken::FromBytes(metaData.sourceAppAuditToken.value_or(std::vector<uint8_t> {}));
    };
    ASSERT_TRUE(token(remote));
    ASSERT_TRUE(token(local));
    EXPECT_EQ(token(remote)->pid, token(local)->pid);
    EXPECT_EQ(token(remote)->startTime, token(local)->startTime);
    EXPECT_EQ(token(remote)->uid, token(local)->uid);
    EXPECT_EQ(token(remote)->socketInode, token(local)->socketInode);
}

TEST(OwnerLookupHelper, NamesFlowsAsTheInProcessLookupDoes)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 to hold sockets in another process";
    Holder holder(3);
    ASSERT_EQ(holder.locals().size(), 3u);
    const sockaddr_storage& remote = holder.remote();
    test::ServedOwnerLookups helper(2);
    SocketProcessFinder remoteFinder(helper.client());
    SocketProcessFinder localFinder;

    // The first flow: a scan, then the identity read and remembered; the next ones: among the latest holders.
    for (std::size_t i = 0; i < holder.locals().size(); ++i) {
        SCOPED_TRACE(i);
        const FlowMetaData local = IdentifyFlowOwner(localFinder, IPPROTO_TCP, holder.locals()[i], remote);
        const FlowMetaData named = i == 0
            ? IdentifyFlowOwner(remoteFinder, IPPROTO_TCP, holder.locals()[i], remote)
            : IdentifyKnownFlowOwner(remoteFinder, IPPROTO_TCP, holder.locals()[i], remote).value_or(FlowMetaData {});
        EXPECT_EQ(local.sourceAppProcessName, "python3");
        ExpectSameOwner(named, local);
    }
    EXPECT_TRUE(remoteFinder.identities().holds(holder.pid()));
    EXPECT_FALSE(remoteFinder.remembers(0));

    // A socket nobody holds any more: nobody to name, on both sides.
    const sockaddr_storage gone = Address("127.0.0.1", 1);
    EXPECT_FALSE(IdentifyFlowOwner(remoteFinder, IPPROTO_TCP, gone, remote).sourceAppAuditToken);
    EXPECT_FALSE(IdentifyFlowOwner(remoteFinder, IPPROTO_TCP, gone, remote).ownerLookupError);
}

// Several identity threads ask at once over fewer channels: each waits for a free one, and every answer is its
// own question's.
TEST(OwnerLookupHelper, ManyThreadsShareTheChannels)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 to hold sockets in another process";
    Holder holder(8);
    ASSERT_EQ(holder.locals().size(), 8u);
    const sockaddr_storage& remote = holder.remote();
    test::ServedOwnerLookups helper(2);
    SocketProcessFinder finder(helper.client());
    std::atomic<int> named { 0 };
    std::vector<std::thread> threads;
    for (const sockaddr_storage& local : holder.locals())
        threads.emplace_back([&, local] {
            for (int round = 0; round < 10; ++round) {
                const std::optional<SocketIdentity> socket = test::FindSocket(IPPROTO_TCP, local, remote);
                const Result<std::optional<pid_t>> pid
                    = socket ? helper.client()->lookUp(socket->uid, socket->inode) : Status::error(ENOENT, "gone");
                if (pid && pid.value() == holder.pid())
                    named.fetch_add(1);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(named.load(), 80);
}

// The listener's thread asks only the questions that never read every process; they go on channels of their own, so
// it never waits behind a walk of /proc: here the walk's channel is not answered at all.
TEST(OwnerLookupHelper, QuickQuestionsNeverWaitBehindAWalk)
{
    // Channel 0 is the quick one, and the only one served.
    test::ServedOwnerLookups helper(2, 1, 1);
    const std::shared_ptr<OwnerLookupClient>& client = helper.client();
    std::atomic<bool> walkAnswered { false };
    std::thread walk([&] {
        (void)client->lookUp(kUnusedUid, 12345, true);
        walkAnswered = true;
    });
    // The walk's question is on its way (its channel is taken) and unanswered; the quick ones are answered.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(client->knownHolder(kUnusedUid, 12345, 4));
        Result<ProcessMarks> marks = client->marks(::getpid());
        ASSERT_TRUE(marks) << marks.status().message();
        EXPECT_EQ(marks->startTime, ReadProcessMarks(::getpid())->startTime);
    }
    EXPECT_FALSE(walkAnswered.load());
    helper.end();
    walk.join();
    EXPECT_TRUE(walkAnswered.load());
}

// A flow of a process the engine knows already is named with one question to the helper: the holder's answer
// carries the marks that tell whether the process is still the one remembered. Asked without waiting (by the loop
// that serves other sockets meanwhile), the answer is read once it has come, and names the process alike.
TEST(OwnerLookupHelper, AKnownOwnerCostsOneQuestion)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 to hold sockets in another process";
    struct Way {
        const char* name;
        std::function<std::optional<FlowMetaData>(
            SocketProcessFinder&, const sockaddr_storage& local, const sockaddr_storage& remote)>
            named;
    };
    const Way ways[] = {
        { "waiting for the answer",
            [](SocketProcessFinder& finder, const sockaddr_storage& local, const sockaddr_storage& remote) {
                return IdentifyKnownFlowOwner(finder, IPPROTO_TCP, local, remote);
            } },
        { "without waiting",
            [](SocketProcessFinder& finder, const sockaddr_storage& local,
                const sockaddr_storage& remote) -> std::optional<FlowMetaData> {
                KnownFlowOwnerQuestion asked = AskKnownFlowOwner(finder, IPPROTO_TCP, local, remote);
                EXPECT_FALSE(asked.owner);
                if (!asked.question)
                    return std::nullopt;
                EXPECT_TRUE(test::waitUntil([&] { return finder.holders()->answerCame(*asked.question); }));
                return KnownFlowOwnerAnswer(finder, asked);
            } },
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Holder holder(3);
        ASSERT_EQ(holder.locals().size(), 3u);
        const sockaddr_storage& remote = holder.remote();
        test::ServedOwnerLookups helper(1);
        SocketProcessFinder finder(helper.client());
        const auto questions = [&] { return helper.takeQuestions(); };

        ASSERT_TRUE(IdentifyFlowOwner(finder, IPPROTO_TCP, holder.locals()[0], remote).sourceAppAuditToken);
        EXPECT_FALSE(questions().empty());
        for (std::size_t i = 1; i < holder.locals().size(); ++i) {
            SCOPED_TRACE(i);
            const std::optional<FlowMetaData> named = way.named(finder, holder.locals()[i], remote);
            ASSERT_TRUE(named);
            const auto token = AuditToken::FromBytes(named->sourceAppAuditToken.value_or(std::vector<uint8_t> {}));
            ASSERT_TRUE(token);
            EXPECT_EQ(token->pid, holder.pid());
            EXPECT_EQ(questions(), std::vector { owner_lookup::Kind::KnownHolderOf });
        }
    }
}

TEST(OwnerLookupHelper, AHelperThatHasEndedFailsEveryLookupClosed)
{
    LoopbackListener listener;
    const sockaddr_storage remote = Address("127.0.0.1", listener.port());
    UniqueFd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof(sockaddr_in)), 0);
    UniqueFd accepted = listener.accept();
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);

    test::ServedOwnerLookups helper(1);
    std::atomic<int> ended { 0 };
    helper.client()->setOnEnded([&] { ended.fetch_add(1); });
    SocketProcessFinder finder(helper.client());
    ASSERT_TRUE(IdentifyFlowOwner(finder, IPPROTO_TCP, local, remote).sourceAppAuditToken);
    helper.end();

    // Not `<unknown>` (nobody to name): an error that names the cause, so the flow is refused.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const FlowMetaData metaData = IdentifyFlowOwner(finder, IPPROTO_TCP, local, remote);
        EXPECT_FALSE(metaData.sourceAppAuditToken);
        EXPECT_EQ(metaData.ownerLookupError.value_or(""), "the owner lookup helper has ended (ECONNRESET)");
    }
    EXPECT_FALSE(IdentifyKnownFlowOwner(finder, IPPROTO_TCP, local, remote));
    EXPECT_EQ(ended.load(), 1);
}

// A question that does not decode ends that channel: the helper answers nothing it cannot read.
TEST(OwnerLookupHelper, AQuestionThatDoesNotDecodeEndsItsChannel)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd engine(pair[0]);
    UniqueFd helperEnd(pair[1]);
    SocketProcessFinder finder;
    std::thread server([&] { ServeOwnerLookups(helperEnd.get(), finder); });
    const uint8_t garbage[owner_lookup::kRequestSize] = { 1, 9 };
    ASSERT_EQ(::send(engine.get(), garbage, sizeof garbage, 0), static_cast<ssize_t>(sizeof garbage));
    server.join();
    uint8_t answer[16];
    helperEnd.reset();
    EXPECT_EQ(::recv(engine.get(), answer, sizeof answer, 0), 0);
}

} // namespace
} // namespace corvantis
