/*
 * Exercises XpcConnection from several threads at once against an XpcEchoServer whose listener is
 * built with test::ownUidOnly() options. Each test joins all its threads before it checks counters
 * or the server object's record. Concurrent callers on one connection must each get their own
 * reply, and one sender's notes must keep their order. Many endpoint clients must each be accepted
 * once. A reply racing invalidate must arrive at most once and never after the invalidation
 * handler. Sends while links keep dropping must not hang. The fixture holds a RuntimeDir and an
 * XpcLogCapture for the length of each test.
 */
#include "os/xpc/XpcConnection.h"
#include "os/xpc/XpcListener.h"
#include "tests/os/xpc/XpcTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

using test::Latch;
using test::waitUntil;
using test::XpcEchoClient;
using test::XpcEchoServer;

class XpcConnectionMtTest : public ::testing::Test {
protected:
    test::RuntimeDir m_runtime;
    test::XpcLogCapture m_log;
};

TEST_F(XpcConnectionMtTest, ConcurrentCallersEachGetTheirOwnReply)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    // With slow calls set on the server object, the window in which two threads' calls could
    // overlap at the server grows, and overlapped() reports whether any did.
    server.object().setSlowCalls(true);
    XpcEchoClient client(XpcConnection::createForService("echo"));

    constexpr int kThreads = 8;
    constexpr int kCalls = 40;
    std::atomic<int> wrong { 0 };
    std::vector<std::thread> threads;
    // All 8 threads share one client and so one connection, which is why exactly one accepted
    // connection is expected.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Each text is unique to its thread and call, e.g. thread 3's fifth call sends
                // "3/4". A reply handed to the wrong caller therefore fails the comparison.
                const std::string text = std::to_string(t) + "/" + std::to_string(i);
                if (client.echo(text) != text)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // One connection's calls reach the exported object one at a time.
    EXPECT_FALSE(server.object().overlapped());
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(XpcConnectionMtTest, EachSendersCallsArriveInItsOrder)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    constexpr int kThreads = 4;
    constexpr int kNotes = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each note packs sender and sequence as t * 100000 + i, and i stays below 200, so the
            // parts never mix. For example, thread 2's call 7 sends 200007, which splits back into
            // sender 2 and sequence 7.
            for (int i = 0; i < kNotes; ++i)
                client.connection->sendMessage("note:", { XpcObject(t * 100000 + i) }, nullptr);
        });
    for (auto& thread : threads)
        thread.join();
    // A call with a reply sent after all the notes, on the same connection, means every note has
    // reached the server once this echo returns.
    EXPECT_EQ(client.echo("sync"), "sync");
    std::map<int64_t, int64_t> last;
    const auto notes = server.object().notes();
    ASSERT_EQ(notes.size(), size_t { kThreads * kNotes });
    for (int64_t note : notes) {
        const int64_t sender = note / 100000;
        const int64_t sequence = note % 100000;
        // Only order within one sender is checked, since different threads' notes may interleave
        // freely. A sender's first note has nothing before it to compare with.
        if (last.count(sender)) {
            EXPECT_EQ(sequence, last[sender] + 1);
        }
        last[sender] = sequence;
    }
}

TEST_F(XpcConnectionMtTest, ManyClientsAtOnce)
{
    XpcEchoServer server;
    server.start(XpcListener::createAnonymous(test::ownUidOnly()));
    // The anonymous endpoint is read once, before the threads start, and every client connects to
    // that same endpoint.
    const XpcEndpoint endpoint = *server.listener->endpoint();
    constexpr int kClients = 16;
    std::atomic<int> good { 0 };
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            XpcEchoClient client(XpcConnection::createWithEndpoint(endpoint));
            for (int i = 0; i < 10; ++i)
                if (client.echo(std::to_string(c * 10 + i)) == std::to_string(c * 10 + i))
                    ++good;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), kClients * 10);
    // Each thread builds its own client and connection, so the server accepts 16 of them.
    EXPECT_EQ(server.accepted(), kClients);
}

TEST_F(XpcConnectionMtTest, LateRepliesRaceInvalidationAndArriveAtMostOnce)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    // Thirty rounds repeat the race, because which side wins depends on timing.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        // The flags are held by shared_ptr so that a reply block running late on another thread
        // never touches a finished round's stack.
        auto replies = std::make_shared<std::atomic<int>>(0);
        auto afterInvalidation = std::make_shared<std::atomic<bool>>(false);
        auto invalidated = std::make_shared<std::atomic<bool>>(false);
        auto connection = XpcConnection::createForService("echo");
        connection->setRemoteObjectInterface(test::echoInterface());
        connection->setInvalidationHandler([invalidated] { *invalidated = true; });
        connection->resume();
        // The block counts every arrival and records any that ran after the invalidation handler
        // had set its flag.
        connection->sendMessage("hold:reply:", { XpcObject("x") }, [replies, invalidated, afterInvalidation](XpcArray) {
            ++*replies;
            if (*invalidated)
                *afterInvalidation = true;
        });
        ASSERT_TRUE(waitUntil([&] { return server.object().heldCount() == 1; }));
        auto held = server.object().takeHeld();
        // The replier answers the one held call twice while the closer invalidates the connection
        // at the same moment. At most one reply may arrive, and none after invalidation.
        std::thread replier([&held] {
            held[0]({ XpcObject("a") });
            held[0]({ XpcObject("b") });
        });
        std::thread closer([&connection] { connection->invalidate(); });
        replier.join();
        closer.join();
        ASSERT_TRUE(waitUntil([&] { return invalidated->load(); }));
        EXPECT_LE(replies->load(), 1);
        EXPECT_FALSE(afterInvalidation->load());
    }
}

TEST_F(XpcConnectionMtTest, SendsWhileTheServerDropsLinksNeverHang)
{
    XpcEchoServer server;
    server.start(XpcListener::createForService("echo", test::ownUidOnly()));
    XpcEchoClient client(XpcConnection::createForService("echo"));
    std::atomic<bool> stop { false };
    // The dropper breaks the server side of the link about every millisecond while the main thread
    // keeps calling.
    std::thread dropper([&] {
        while (!stop) {
            server.dropLinks();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int answered = 0;
    for (int i = 0; i < 60; ++i) {
        // Each call is answered once or, when its link broke first, never; a short wait tells them apart.
        auto answer = std::make_shared<Latch<std::string>>();
        client.connection->sendMessage(
            "echo:reply:", { XpcObject(std::to_string(i)) }, [answer](XpcArray v) { answer->set(*v[0].string()); });
        // A 200 ms timeout counts as a call lost to a broken link and is allowed. Only a wrong
        // answer or a second answer to one call fails.
        if (auto got = answer->wait(std::chrono::milliseconds(200))) {
            EXPECT_EQ(*got, std::to_string(i));
            ++answered;
        }
        EXPECT_LE(answer->count(), 1);
    }
    stop = true;
    dropper.join();
    // At least one of the 60 calls must get through between drops. After the dropping stops, the
    // same connection must answer and still be valid, because broken links interrupt it and do not
    // invalidate it.
    EXPECT_GT(answered, 0);
    EXPECT_EQ(client.echo("calm"), "calm");
    EXPECT_TRUE(client.connection->isValid());
}

} // namespace
} // namespace corvantis
