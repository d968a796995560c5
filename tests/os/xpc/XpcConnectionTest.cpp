/*
 * Tests XpcConnection and XpcListener over Unix stream sockets in the test's runtime directory,
 * mostly one call at a time. Most tests start an XpcEchoServer, talk to it through XpcEchoClient,
 * and then check replies, the server's counters and the lines caught by XpcLogCapture. RawPeer,
 * frameOf and call bypass the client to write hand-built or malformed frames. ConnectFlood and
 * WithoutModeOverride set up refused callers and callers without permission. Together the tests
 * pin down socket file modes and path lengths, invalidation versus interruption, at-most-once
 * replies, per-peer bounds, endpoint ownership, and what is done with files already at a service
 * path.
 */
#include "os/xpc/XpcConnection.h"
#include "os/xpc/XpcListener.h"
#include "os/xpc/XpcSocketAddress.h"
#include "tests/os/xpc/XpcTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <numeric>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace corvantis {
namespace {

using test::Latch;
using test::waitUntil;
using test::XpcEchoClient;
using test::XpcEchoServer;

class XpcConnectionTest : public ::testing::Test {
protected:
    test::RuntimeDir m_runtime;
    test::XpcLogCapture m_log;
};

// Joins the runtime directory and the service name the way the tests expect a service's socket
// path to look. The result is compared with stat results and with log text.
std::string servicePath(const std::string& name)
{
    return XpcSocketAddress::runtimeDir() + "/" + name;
}

// A peer that speaks raw bytes: connects to a service socket, writes, and waits for the other side to close.
class RawPeer final {
public:
    // Failures here are recorded with EXPECT so that the test goes on, and a failed connect
    // reports errno.
    explicit RawPeer(const std::string& path)
    {
        m_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto address = XpcSocketAddress::forPath(path);
        EXPECT_TRUE(address.ok());
        EXPECT_EQ(::connect(m_fd.get(), address->get(), address->length()), 0) << errno;
    }
    void write(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(tryWrite(bytes)) << errno; }
    // False when the other side ended the link first.
    bool tryWrite(const std::vector<uint8_t>& bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed link into a failed send instead of a SIGPIPE that
        // would end the test run. A short write also counts as failure.
        return ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True when the other side closed the link within the limit (data before the end is skipped).
    bool closedByPeer()
    {
        // Polls in 100 ms steps for up to 20 s. Any recv result of zero or less counts as the peer
        // having closed, and readable data is read and thrown away.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p { m_fd.get(), POLLIN, 0 };
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
        return false;
    }

private:
    UniqueFd m_fd;
};

// On an encoding error the test is marked failed and an empty frame is returned, so callers need
// no check of their own.
std::vector<uint8_t> frameOf(const XpcDict& message, const XpcLimits& limits = {})
{
    auto frame = XpcFrameCodec::encode(message, limits);
    EXPECT_TRUE(frame.ok());
    return frame.ok() ? frame.value() : std::vector<uint8_t> {};
}

// Builds a call message field by field, so that a RawPeer can send any selector or arguments,
// including ones XpcConnection itself would not send.
XpcDict call(int64_t id, const std::string& selector, XpcArray arguments)
{
    return { { "kind", XpcObject(1) }, { "id", XpcObject(static_cast<long long>(id)) },
        { "selector", XpcObject(selector) }, { "arguments", XpcObject(std::move(arguments)) } };
}

TEST_F(XpcConnectionTest, CallsAndRepliesCrossAServiceSocket)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    struct stat st { };
    ASSERT_EQ(::stat(servicePath("echo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may read and write the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    XpcEchoClient client(XpcConnection::createForService("echo"));
    EXPECT_EQ(client.echo("hello"), "hello");
    // The empty string must come back as an empty string too.
    EXPECT_EQ(client.echo(""), "");

    // The last reply value is declared optional and arrives absent, not as an empty text.
    Latch<XpcArray> values;
    client.connection->sendMessage("values:reply:", {}, [&](XpcArray v) { values.set(std::move(v)); });
    auto got = values.wait();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], XpcObject("text"));
    EXPECT_EQ((*got)[1], XpcObject(PlistData { 1, 2 }));
    EXPECT_TRUE((*got)[2].isAbsent());

    // The server is this same process, so the peer's pid is our own.
    const auto peer = client.connection->peerCredentials();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(*client.interruptions, 0);
}

TEST_F(XpcConnectionTest, SocketPathOneByteTooLongIsRefusedNotCut)
{
    // room is what is left for the name once the runtime directory and its slash are counted. With
    // it, the path for fits is exactly kMaxPath bytes, which the check below pins at 107, and
    // tooLong is one byte past that.
    const size_t room = XpcSocketAddress::kMaxPath - (m_runtime.path().size() + 1);
    const std::string fits(room, 'f');
    const std::string tooLong(room + 1, 'l');

    XpcEchoServer server;
    server.start(XpcListener::createForService(fits, test::ownUidOnly()));
    EXPECT_EQ(servicePath(fits).size(), 107u);
    XpcEchoClient client(XpcConnection::createForService(fits));
    EXPECT_EQ(client.echo("fits"), "fits");

    auto refused = XpcListener::createForService(tooLong, test::ownUidOnly());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().errnum(), ENAMETOOLONG);
    // The error must quote the full over-long path, not a shortened one.
    EXPECT_NE(refused.status().message().find(servicePath(tooLong)), std::string::npos) << refused.status().message();
    // Nothing was made under a shortened name.
    EXPECT_FALSE(std::filesystem::exists(servicePath(tooLong).substr(0, 107)));

    // A client given the same name cannot connect: it gets no reply, is invalidated, and the log
    // names the full path.
    XpcEchoClient tooFar(XpcConnection::createForService(tooLong));
    EXPECT_EQ(tooFar.echo("x", std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_TRUE(tooFar.invalidation->wait());
    EXPECT_TRUE(m_log.contains(servicePath(tooLong))) << m_log.joined();
}

TEST_F(XpcConnectionTest, FailedConnectInvalidatesAsynchronously)
{
    // No listener exists for this name, so the connect must fail.
    XpcEchoClient client(XpcConnection::createForService("nobody-listens"));
    EXPECT_EQ(client.echo("x", std::chrono::milliseconds(200)), std::nullopt);
    auto handlerThread = client.invalidation->wait();
    ASSERT_TRUE(handlerThread);
    // The invalidation handler runs on some other thread, not on the caller's.
    EXPECT_NE(*handlerThread, std::this_thread::get_id());
    EXPECT_FALSE(client.connection->isValid());
    EXPECT_EQ(*client.interruptions, 0);
    EXPECT_TRUE(m_log.contains("Cannot connect to service \"nobody-listens\"")) << m_log.joined();
    // Once invalid, always invalid: a later send is dropped, and the handler ran once.
    EXPECT_EQ(client.echo("y", std::chrono::milliseconds(100)), std::nullopt);
    EXPECT_EQ(client.invalidation->count(), 1);
}

TEST_F(XpcConnectionTest, InvalidateRunsTheHandlerLaterAndDropsTheOutstandingReply)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    Latch<std::string> answer;
    client.connection->sendMessage(
        "hold:reply:", { XpcObject("late") }, [&](XpcArray v) { answer.set(*v[0].string()); });
    ASSERT_TRUE(waitUntil([&] { return server.object().heldCount() == 1; }));

    // Invalidating with a call still held must also call the handler on another thread.
    client.connection->invalidate();
    auto handlerThread = client.invalidation->wait();
    ASSERT_TRUE(handlerThread);
    EXPECT_NE(*handlerThread, std::this_thread::get_id());

    // The server's late reply finds the link gone; the client's block is never called.
    for (auto& reply : server.object().takeHeld())
        reply({ XpcObject("late") });
    // The server has seen its link close before the 100 ms wait below, so that wait really tests
    // that the client's block is never called.
    ASSERT_TRUE(waitUntil([&] { return server.invalidated() == 1; }));
    EXPECT_FALSE(answer.wait(std::chrono::milliseconds(100)));
    EXPECT_EQ(*client.interruptions, 0);
}

TEST_F(XpcConnectionTest, BrokenLinkInterruptsAndTheNextSendConnectsAgain)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    EXPECT_EQ(client.echo("first"), "first");

    Latch<std::string> held;
    client.connection->sendMessage("hold:reply:", { XpcObject("x") }, [&](XpcArray v) { held.set(*v[0].string()); });
    ASSERT_TRUE(waitUntil([&] { return server.object().heldCount() == 1; }));
    auto replies = server.object().takeHeld();

    // Dropping the server side of the link interrupts the client once but leaves it valid, with no
    // invalidation.
    server.dropLinks();
    ASSERT_TRUE(waitUntil([&] { return *client.interruptions == 1; }));
    EXPECT_TRUE(client.connection->isValid());
    EXPECT_EQ(client.invalidation->count(), 0);

    // The answer to the call of the broken link never arrives, not even once the link is made again.
    EXPECT_EQ(client.echo("second"), "second");
    // The second echo had to make a new link, hence a second accepted connection.
    EXPECT_EQ(server.accepted(), 2);
    for (auto& reply : replies)
        reply({ XpcObject("stale") });
    // The stale replies were sent before this echo came back, so peek would find one if it had
    // been delivered.
    EXPECT_EQ(client.echo("third"), "third");
    EXPECT_FALSE(held.peek());
}

TEST_F(XpcConnectionTest, AcceptedConnectionLivesWithoutAnyoneHoldingIt)
{
    // The delegate keeps no reference; only the open link keeps the accepted connection.
    auto object = std::make_shared<test::XpcEchoObject>();
    auto listener = XpcListener::createForService("echo", test::ownUidOnly());
    ASSERT_TRUE(listener.ok());
    (*listener)->setDelegate([object](const XpcConnectionPtr& connection) {
        connection->setExportedInterface(test::echoInterface());
        connection->setExportedObject(object);
        connection->resume();
        // Returning true admits the connection, whose pointer the delegate then lets go.
        return true;
    });
    ASSERT_TRUE((*listener)->resume().ok());
    XpcEchoClient client(XpcConnection::createForService("echo"));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(client.echo(std::to_string(i)), std::to_string(i));
}

TEST_F(XpcConnectionTest, RepliesGoOutAtMostOnce)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    Latch<std::string> answer;
    client.connection->sendMessage("hold:reply:", { XpcObject("x") }, [&](XpcArray v) { answer.set(*v[0].string()); });
    ASSERT_TRUE(waitUntil([&] { return server.object().heldCount() == 1; }));
    auto replies = server.object().takeHeld();
    // The same reply block is called twice, and only the first answer may go out.
    replies[0]({ XpcObject("one") });
    replies[0]({ XpcObject("two") });
    EXPECT_EQ(answer.wait(), "one");
    // A second reply would have been a reply to no outstanding call, which ends the link: it is still up.
    EXPECT_EQ(client.echo("still up"), "still up");
    EXPECT_EQ(answer.count(), 1);
    EXPECT_EQ(*client.interruptions, 0);
}

TEST_F(XpcConnectionTest, SendsBeforeResumeWaitForIt)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    auto connection = XpcConnection::createForService("echo");
    connection->setRemoteObjectInterface(test::echoInterface());
    Latch<std::string> answer;
    connection->sendMessage("echo:reply:", { XpcObject("queued") }, [&](XpcArray v) { answer.set(*v[0].string()); });
    // Before resume the call waits: nothing arrives within 50 ms and the server has not even
    // accepted a connection.
    EXPECT_FALSE(answer.wait(std::chrono::milliseconds(50)));
    EXPECT_EQ(server.accepted(), 0);
    connection->resume();
    EXPECT_EQ(answer.wait(), "queued");
    connection->invalidate();
}

TEST_F(XpcConnectionTest, ListenerAdmitsOnlyItsUids)
{
    XpcEchoServer server;
    XpcListener::Options options;
    options.allowedUids = { 4242 }; // not us
    server.start(XpcListener::createForService("echo", options));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    // The listener refuses our uid, so the call gets no answer and the client sees its link break
    // at least once.
    EXPECT_EQ(client.echo("x", std::chrono::milliseconds(300)), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return *client.interruptions >= 1; }));
    EXPECT_EQ(server.accepted(), 0);
    // The log line names both the service path and the refused effective uid.
    EXPECT_TRUE(
        m_log.contains("Refused a connection to " + servicePath("echo") + " from uid " + std::to_string(::geteuid())))
        << m_log.joined();
}

// Connects to the service socket at `path` and closes at once, on and on, from two threads, until the object
// goes: a local account knocking on a listener that refuses it.
class ConnectFlood final {
public:
    // Each loop opens a socket, connects it without blocking, and closes it when the UniqueFd goes
    // out of scope. Failed connects, such as those to a full backlog, are simply tried again.
    explicit ConnectFlood(const std::string& path)
    {
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this, path] {
                auto address = XpcSocketAddress::forPath(path);
                while (!m_stop.load()) {
                    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                    if (::connect(fd.get(), address->get(), address->length()) == 0)
                        ++m_connects;
                }
            });
    }
    ~ConnectFlood() { stop(); }
    // stop can run twice, from the test and then from the destructor. The second call joins
    // nothing, because the list was cleared.
    void stop()
    {
        m_stop = true;
        for (auto& t : m_threads)
            t.join();
        m_threads.clear();
    }
    int connects() const { return m_connects.load(); }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connects { 0 };
    std::vector<std::thread> m_threads;
};

TEST_F(XpcConnectionTest, RefusedCallerInALoopCostsTheLogAFewLinesAndCannotHoldTheListener)
{
    XpcEchoServer server;
    XpcListener::Options options;
    options.allowedUids = { 4242 }; // not us
    server.start(XpcListener::createForService("echo", options));
    const std::string refused = "Refused a connection to " + servicePath("echo");
    auto refusedLines = [&] { return m_log.linesWith(refused); };

    {
        ConnectFlood flood(servicePath("echo"));
        // At least 500 connects and one logged refusal mean the listener is under load when it is
        // stopped.
        ASSERT_TRUE(waitUntil([&] { return flood.connects() >= 500 && refusedLines() >= 1; })) << m_log.joined();
        // Stopping the listener does not wait for the callers to give up.
        auto stopped = std::make_shared<Latch<bool>>();
        // invalidate runs on its own thread, so that if it blocked until the flood ended, the test
        // would see a 20 s timeout instead of hanging.
        std::thread stopper([&server, stopped] {
            server.listener->invalidate();
            stopped->set(true);
        });
        const bool stoppedInTime = stopped->wait(std::chrono::seconds(20)).has_value();
        flood.stop(); // lets a stopper that waits on the listener go
        stopper.join();
        EXPECT_TRUE(stoppedInTime) << "the listener's stop waited for the flood to end";
    }
    // Far more than 500 refusals may have happened, yet at most 20 lines may mention them.
    EXPECT_LE(refusedLines(), 20u) << "one line per refused connection";
}

TEST_F(XpcConnectionTest, PeerBreakingTheRulesLosesItsLink)
{
    // Wraps an integer in 70 nested arrays. frameOf is given limits of kDefaultMaxFrameBytes and
    // 100 so that encoding succeeds, and the server must still refuse the message as too deep.
    auto deep = XpcObject(1);
    for (int i = 0; i < 70; ++i)
        deep = XpcObject(XpcArray { deep });
    std::vector<uint8_t> oversizeHeader { 0x01, 0x00, 0x00, 0x01 }; // 16 MiB + 1
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* logged;
    };
    // Each case breaks a different rule, from the frame header and value encoding through the
    // message's kind and selector to argument types and reply ids. The logged text shows which
    // rule caught it.
    const Case cases[] = {
        { "oversize frame", oversizeHeader, "exceeds the limit" },
        { "unknown tag", { 0, 0, 0, 6, 0x08, 0, 0, 0, 0, 0x7F }, "follow the message" },
        { "bad tag inside", { 0, 0, 0, 11, 0x08, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0x66 }, "unknown type tag" },
        { "deep nesting",
            frameOf({ { "kind", XpcObject(1) }, { "deep", deep } }, { XpcLimits::kDefaultMaxFrameBytes, 100 }),
            "deeper than" },
        { "no kind", frameOf({ { "id", XpcObject(1) } }), "without a valid kind" },
        { "unknown kind", frameOf({ { "kind", XpcObject(9) }, { "id", XpcObject(1) } }), "unknown kind" },
        { "unknown selector", frameOf(call(1, "nothing:", {})), "which is not exported" },
        { "wrong argument type", frameOf(call(1, "echo:reply:", { XpcObject(5) })), "is integer, not string" },
        { "missing argument", frameOf(call(1, "echo:reply:", {})), "0 values where 1 are declared" },
        { "endpoint in a property list",
            frameOf(call(1, "settings:reply:", { XpcObject(XpcDict { { "e", XpcObject(XpcEndpoint { "x", {} }) } }) })),
            "not a property list" },
        { "reply nobody asked for",
            frameOf({ { "kind", XpcObject(2) }, { "id", XpcObject(77) }, { "values", XpcObject(XpcArray {}) } }),
            "not outstanding" },
    };
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    int expectedInvalidations = 0;
    // Each case uses a fresh raw link that the server must close, invalidating exactly one more
    // connection.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(servicePath("echo"));
        peer.write(c.bytes);
        EXPECT_TRUE(peer.closedByPeer());
        ++expectedInvalidations;
        // The count must rise by exactly one per case, so no case may end more than its own link.
        EXPECT_TRUE(waitUntil([&] { return server.invalidated() == expectedInvalidations; }));
        EXPECT_TRUE(m_log.contains(c.logged)) << m_log.joined();
    }
    // The listener and other clients carry on.
    XpcEchoClient client(XpcConnection::createForService("echo"));
    EXPECT_EQ(client.echo("fine"), "fine");
    // Only the good client's call reached the exported object, so no malformed case was
    // dispatched.
    EXPECT_TRUE(server.object().calls().size() == 1);
}

TEST_F(XpcConnectionTest, ASelectorThePeerMadeUpIsLoggedOnOneLineWithItsControlCharactersEscaped)
{
    struct Case {
        const char* name;
        std::string selector;
        const char* logged;
    };
    // Each selector carries a control character, or a backslash, that could break or forge a log
    // line. The expected text shows such bytes as \xNN, a literal backslash doubled, and plain
    // UTF-8 such as é left as it is. A trailing quote marks where the logged selector ends.
    const Case cases[] = {
        { "line feed", "nothing:\n2020-01-01 00:00:00.000 [1] Allowed uid 1000", "nothing:\\x0A2020-01-01" },
        { "carriage return", "nothing:\rforged", "nothing:\\x0Dforged" },
        { "terminal escape", "nothing:\x1B[2Kforged", "nothing:\\x1B[2Kforged" },
        { "C1 control",
            "nothing:\xC2\x9B"
            "2Kforged",
            "nothing:\\xC2\\x9B2Kforged" },
        { "delete", "nothing:\x7F", "nothing:\\x7F\"" },
        { "backslash", "nothing:\\x0A", "nothing:\\\\x0A" },
        { "plain text", "nothing: caf\xC3\xA9", "nothing: caf\xC3\xA9\"" },
    };
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(servicePath("echo"));
        peer.write(frameOf(call(1, c.selector, {})));
        EXPECT_TRUE(peer.closedByPeer());
        // The log line may be written a little after the link closes, hence the wait.
        EXPECT_TRUE(waitUntil([&] { return m_log.contains(c.logged); })) << m_log.joined();
    }
    // Afterwards every captured line is checked, not only the matched ones: no byte may be below
    // 0x20 or equal to 0x7F. Bytes from 0x80 up, as in UTF-8 text, are allowed.
    for (const std::string& line : m_log.lines())
        for (const char ch : line)
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) << line;
}

TEST_F(XpcConnectionTest, PeerThatNeverReadsItsRepliesLosesItsLinkAndOthersAreServed)
{
    XpcListener::Options options = test::ownUidOnly();
    // With 8 KiB frames, each call below fits in one frame, and each echoed reply is just as
    // large.
    options.limits.maxFrameBytes = 8 * 1024;
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", options));
    RawPeer deaf(servicePath("echo"));
    // Far more calls than the socket's buffers and the server's bound on unsent bytes hold replies for, sent
    // faster than they are answered.
    const std::string text(4000, 'r');
    std::vector<uint8_t> calls;
    // 400 calls of 4000 bytes of text each, about 1.6 MB of requests, are built into one buffer
    // and written at once.
    for (int id = 1; id <= 400; ++id) {
        const auto frame = frameOf(call(id, "echo:reply:", { XpcObject(text) }), options.limits);
        calls.insert(calls.end(), frame.begin(), frame.end());
    }
    (void)deaf.tryWrite(calls);
    // The write may stop short once the server closes the link, which is why its result was
    // ignored. Exactly this one link must be invalidated.
    EXPECT_TRUE(waitUntil([&] { return server.invalidated() == 1; }));
    EXPECT_TRUE(deaf.closedByPeer());
    // Once condemned, the link answers nothing more: no more replies piling up, no line for each.
    EXPECT_EQ(m_log.linesWith("is dropped: the peer does not read"), 1u) << m_log.joined();
    XpcEchoClient client(XpcConnection::createForService("echo"));
    EXPECT_EQ(client.echo("served"), "served");
}

TEST_F(XpcConnectionTest, PeerBoundsDropSilentPeersAndThoseBeyondTheSharedBudget)
{
    // The bounds set frames of at most 4096 bytes, 1.5 s without a whole message, one 6000-byte
    // budget for partial frames, and a log limit built with 3 and ten minutes.
    constexpr auto kIdle = std::chrono::milliseconds(1500);
    const auto budget = std::make_shared<XpcReceiveBudget>(6000);
    XpcPeerBounds bounds;
    bounds.limits.maxFrameBytes = 4096;
    bounds.idleTimeout = kIdle;
    bounds.budget = budget;
    bounds.logLimit = std::make_shared<XpcLogRateLimit>(3, std::chrono::minutes(10));
    XpcEchoServer server;
    server.setPeerBounds(bounds);
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    // Writes a 32-bit length with its most significant byte first. For example, 5000 gives 0x00
    // 0x00 0x13 0x88.
    const auto header = [](uint32_t length) {
        return std::vector<uint8_t> { static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length) };
    };

    // Silence, and an incomplete frame, end the link after the idle time-out and not before.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // The header announces 100 bytes but only 50 follow, so the frame never completes.
    std::vector<uint8_t> partial = header(100);
    partial.resize(4 + 50, 0x08);
    for (const Case& c : { Case { "silent", {} }, Case { "incomplete frame", partial } }) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        RawPeer peer(servicePath("echo"));
        if (!c.bytes.empty())
            peer.write(c.bytes);
        EXPECT_TRUE(peer.closedByPeer());
        // The link must last at least the idle timeout, measured from before the connect.
        EXPECT_GE(std::chrono::steady_clock::now() - start, kIdle);
    }
    EXPECT_TRUE(m_log.contains("no whole message for 1500 ms")) << m_log.joined();

    // A peer that keeps talking stays.
    XpcEchoClient client(XpcConnection::createForService("echo"));
    // An echo every 150 ms for 3 s, twice the timeout, keeps the link busy, and it must never be
    // interrupted.
    const auto until = std::chrono::steady_clock::now() + 2 * kIdle;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(client.echo("still here"), "still here");
        std::this_thread::sleep_for(kIdle / 10);
    }
    EXPECT_EQ(*client.interruptions, 0);

    // The frame limit is the bounds', and the incomplete frames of all such peers share one budget.
    {
        RawPeer big(servicePath("echo"));
        // A header announcing 5000 bytes already exceeds the 4096 limit, so the link ends without
        // any payload.
        big.write(header(5000));
        EXPECT_TRUE(big.closedByPeer());
        EXPECT_TRUE(m_log.contains("a frame of 5000 bytes exceeds the limit of 4096")) << m_log.joined();
    }
    // most is a 4-byte header plus 3500 payload bytes, 3504 in all. One such partial frame fits
    // the 6000 budget, but two, 7008 bytes, do not.
    std::vector<uint8_t> most = header(4000);
    most.resize(4 + 3500, 0x08);
    RawPeer first(servicePath("echo"));
    first.write(most);
    // The budget counts the header bytes too, so it must reach exactly 3504.
    EXPECT_TRUE(waitUntil([&] { return budget->used() == most.size(); })) << budget->used();
    {
        RawPeer second(servicePath("echo"));
        second.write(most);
        // The second peer would push shared use to 7008, so its link is dropped.
        EXPECT_TRUE(second.closedByPeer());
    }
    // None of the dropped peer's bytes stay charged to the budget.
    EXPECT_EQ(budget->used(), most.size());
    // The log's lines about this uid stopped at three: the budget's drop is left out.
    EXPECT_FALSE(m_log.contains("used up")) << m_log.joined();
    // What the first peer holds goes back when its link goes.
    EXPECT_TRUE(first.closedByPeer());
    // The first link closes after the idle timeout, since its frame never completes, and its 3504
    // bytes are then given back.
    EXPECT_TRUE(waitUntil([&] { return budget->used() == 0; })) << budget->used();
}

TEST_F(XpcConnectionTest, AnonymousEndpointsAndTheirOwners)
{
    XpcEchoServer server;
    server.start(XpcListener::createAnonymous(test::ownUidOnly()));
    const auto endpoint = server.listener->endpoint();
    ASSERT_TRUE(endpoint);
    // The name starts with a fixed 14-character prefix followed by 32 more characters, and two
    // listeners get different names.
    EXPECT_EQ(endpoint->name.rfind("corvantis-xpc-", 0), 0u);
    EXPECT_EQ(endpoint->name.size(), 14u + 32u);
    EXPECT_EQ(endpoint->owner, ::geteuid());
    auto other = XpcListener::createAnonymous(test::ownUidOnly());
    ASSERT_TRUE(other.ok());
    EXPECT_NE((*other)->endpoint()->name, endpoint->name);

    XpcEchoClient client(XpcConnection::createWithEndpoint(*endpoint));
    EXPECT_EQ(client.echo("anonymous"), "anonymous");

    // An endpoint that crosses a connection belongs to the process that sent it, whatever it claimed.
    Latch<int64_t> owner;
    // The endpoint claims owner 9999, but the reply must show our own effective uid as its owner.
    client.connection->sendMessage("endpoint:reply:", { XpcObject(XpcEndpoint { "some-name", 9999 }) },
        [&](XpcArray v) { owner.set(*v[0].integer()); });
    EXPECT_EQ(owner.wait(), static_cast<int64_t>(::geteuid()));

    // A listener owned by someone else than the one who handed the endpoint over is refused.
    XpcEndpoint foreign = *endpoint;
    // Claiming a uid one above ours makes the endpoint foreign, so connecting must fail and the
    // log must name the claimed owner.
    foreign.owner = ::geteuid() + 1;
    XpcEchoClient refused(XpcConnection::createWithEndpoint(foreign));
    EXPECT_EQ(refused.echo("x", std::chrono::milliseconds(200)), std::nullopt);
    EXPECT_TRUE(refused.invalidation->wait());
    EXPECT_TRUE(m_log.contains("not to uid " + std::to_string(foreign.owner.value()) + ", who handed it over"))
        << m_log.joined();
}

TEST_F(XpcConnectionTest, PrivilegedClientNeedsARootServer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    // The test runs only as root, so the server, being this same process, is root's too.
    XpcEchoClient client(XpcConnection::createForService("echo", XpcConnection::kPrivileged));
    EXPECT_EQ(client.echo("root"), "root");
}

TEST_F(XpcConnectionTest, StaleSocketFileIsReplacedLiveOneIsNot)
{
    {
        XpcEchoServer first;
        first.start(XpcListener::createForService("echo", test::ownUidOnly()));
        // While the first listener lives, a second one on the same name is refused with
        // EADDRINUSE.
        auto second = XpcListener::createForService("echo", test::ownUidOnly());
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.status().errnum(), EADDRINUSE);
    }
    // The listener removed its file when it went.
    EXPECT_FALSE(std::filesystem::exists(servicePath("echo")));

    // A file left by a listener that died without cleaning up is taken over.
    {
        // bind creates the socket file. Closing the socket at the end of the block leaves the file
        // with nobody listening, as a listener that died would.
        UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        auto address = XpcSocketAddress::forService("echo");
        ASSERT_EQ(::bind(stale.get(), address->get(), address->length()), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(servicePath("echo")));
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    EXPECT_EQ(client.echo("taken over"), "taken over");
}

TEST_F(XpcConnectionTest, WhatIsNotASocketFileAtTheServicePathIsLeftAlone)
{
    const std::string path = servicePath("echo");
    const std::string elsewhere = m_runtime.path() + "/elsewhere";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // A regular file, a symbolic link to nothing, and a symbolic link to a stale socket: none of
    // them may be removed or replaced.
    const Case cases[] = {
        { "regular file", [&] { std::ofstream(path) << "kept"; } },
        { "symbolic link to nothing", [&] { std::filesystem::create_symlink(elsewhere, path); } },
        { "symbolic link to a stale socket",
            [&] {
                UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
                auto address = XpcSocketAddress::forPath(elsewhere);
                ASSERT_EQ(::bind(stale.get(), address->get(), address->length()), 0);
                std::filesystem::create_symlink(elsewhere, path);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        struct stat before { };
        // lstat looks at the entry itself rather than a link's target, so an unchanged inode and
        // mode afterwards show the entry was kept.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        auto listener = XpcListener::createForService("echo", test::ownUidOnly());
        EXPECT_FALSE(listener.ok());
        // A client finds no server there, and says so.
        XpcEchoClient client(XpcConnection::createForService("echo"));
        EXPECT_EQ(client.echo("anyone?", std::chrono::milliseconds(300)), std::nullopt);
        EXPECT_TRUE(client.invalidation->wait().has_value());
        struct stat after { };
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        // Removing both paths lets the next case start from an empty service path. Removing a path
        // that does not exist only returns false.
        std::filesystem::remove(path);
        std::filesystem::remove(elsewhere);
    }
}

TEST_F(XpcConnectionTest, LiveListenerThatDoesNotAcceptIsInUseNotWaitedFor)
{
    // A listener that is alive but stuck: its backlog is full and it never accepts.
    UniqueFd stuck(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto address = XpcSocketAddress::forService("echo");
    ASSERT_EQ(::bind(stuck.get(), address->get(), address->length()), 0);
    // Nothing ever accepts on this socket, so its queue fills.
    ASSERT_EQ(::listen(stuck.get(), 0), 0);
    std::vector<UniqueFd> waiting;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Non-blocking connects fill the backlog until one fails with EAGAIN, which a Unix stream
        // socket reports when its queue is full. The waiting sockets are kept open so the queue
        // stays full.
        if (::connect(fd.get(), address->get(), address->length()) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        waiting.push_back(std::move(fd));
    }

    auto created = std::make_shared<Latch<Status>>();
    // The start runs on its own thread, so a start that blocked on the stuck socket shows as a 20
    // s timeout instead of a hung test.
    std::thread starter([created] {
        auto listener = XpcListener::createForService("echo", test::ownUidOnly());
        created->set(listener.ok() ? Status {} : listener.status());
    });
    const auto outcome = created->wait(std::chrono::seconds(20));
    stuck.reset(); // lets a starter that waits on the stuck listener go
    starter.join();
    ASSERT_TRUE(outcome.has_value()) << "the start waited for the stuck listener";
    // A live socket counts as in use even when it never accepts.
    EXPECT_EQ(outcome->errnum(), EADDRINUSE) << outcome->message();
}

// Runs `body` on a thread of its own that cannot override file modes (capabilities are a thread's own): as the
// engine runs, which may not open the socket file of the user it served.
void WithoutModeOverride(const std::function<void()>& body)
{
    std::thread thread([&] {
        // Version 3 of the capability interface spans two 32-bit words, hence the array of two.
        // CAP_TO_INDEX and CAP_TO_MASK pick the word and the bit.
        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct data[2] {};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        // Only the effective set of this one thread loses the override. The permitted set and the
        // other threads keep theirs.
        data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        body();
    });
    thread.join();
}

// A socket file of the user a run served (0600, that user's), which the next run may not open: one that nobody
// listens on any more is taken over, a live one is in use.
TEST_F(XpcConnectionTest, AnotherUsersSocketFileThatCannotBeOpenedIsTakenOverOnlyWhenDead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the file to another user";
    // The served uid is not ours, so the file belongs to another user.
    constexpr uid_t kServed = 4242;
    auto address = XpcSocketAddress::forService("echo");
    ASSERT_TRUE(address.ok());
    const std::string path = servicePath("echo");
    struct Case {
        const char* name;
        bool alive;
    };
    for (const Case& c : { Case { "dead", false }, Case { "alive", true } }) {
        SCOPED_TRACE(c.name);
        UniqueFd left(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(left.get(), address->get(), address->length()), 0);
        // The file gets mode 0600 and the served user as owner. listen then makes it live, and the
        // dead case closes it again.
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(::lchown(path.c_str(), kServed, kServed), 0);
        ASSERT_EQ(::listen(left.get(), 0), 0);
        if (!c.alive)
            left.reset();

        std::optional<Result<XpcListenerPtr>> created;
        // Connecting to a Unix socket needs write permission on its file, which this thread now
        // lacks. Creation must therefore decide between dead and alive without being able to open
        // it.
        WithoutModeOverride([&] { created = XpcListener::createForService("echo", test::ownUidOnly()); });
        ASSERT_TRUE(created.has_value());
        if (c.alive) {
            ASSERT_FALSE(created->ok());
            EXPECT_EQ(created->status().errnum(), EADDRINUSE) << created->status().message();
            struct stat st { };
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            // The live listener's file must keep its owner, so it was not replaced.
            EXPECT_EQ(st.st_uid, kServed) << "the live listener's file was replaced";
            // Closing and removing the socket file lets the next case bind afresh.
            left.reset();
            std::filesystem::remove(path);
            continue;
        }
        // The dead file must be taken over, and the new listener must then answer.
        ASSERT_TRUE(created->ok()) << created->status().message();
        XpcEchoServer server;
        server.start(std::move(*created));
        XpcEchoClient client(XpcConnection::createForService("echo"));
        EXPECT_EQ(client.echo("taken over"), "taken over");
    }
}

TEST_F(XpcConnectionTest, LargeMessagesCrossAndOversizeOnesBreakTheLink)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    // Far more than a socket buffer: both ends go through their wait-for-writable paths.
    const std::string big(6 * 1024 * 1024, 'b');
    EXPECT_EQ(client.echo(big), big);

    // A string as long as the whole default frame limit cannot fit in one frame once the rest of
    // the message is added. The call gets no answer, and the client sees one interruption.
    const std::string tooBig(XpcLimits::kDefaultMaxFrameBytes, 't');
    EXPECT_EQ(client.echo(tooBig, std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return *client.interruptions == 1; }));
    EXPECT_TRUE(m_log.contains("exceeds the frame limit")) << m_log.joined();
    // The same client connects again and is served.
    EXPECT_EQ(client.echo("after"), "after");
}

TEST_F(XpcConnectionTest, CallsOutsideTheRemoteInterfaceAreNotSent)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    // Neither send may reach the server. The unknown selector and the integer given for a string
    // argument are caught and logged on the client's side.
    client.connection->sendMessage("unknown:", {}, nullptr);
    client.connection->sendMessage("echo:reply:", { XpcObject(1) }, nullptr);
    EXPECT_TRUE(m_log.contains("\"unknown:\"")) << m_log.joined();
    EXPECT_TRUE(m_log.contains("is integer, not string")) << m_log.joined();
    EXPECT_EQ(client.echo("ok"), "ok");
    // Only the final echo shows up in the server's record.
    EXPECT_EQ(server.object().calls(), std::vector<std::string> { "echo:reply:" });
}

TEST_F(XpcConnectionTest, CallsWithoutReplyBlocksArriveInOrder)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    // A hundred calls without reply blocks, one after another on one thread.
    for (int i = 0; i < 100; ++i)
        client.connection->sendMessage("note:", { XpcObject(i) }, nullptr);
    // The echo comes back only after every earlier note has reached the server, and the notes must
    // then read 0 to 99 in order.
    EXPECT_EQ(client.echo("sync"), "sync");
    std::vector<int64_t> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(server.object().notes(), expected);
}

} // namespace
} // namespace corvantis
