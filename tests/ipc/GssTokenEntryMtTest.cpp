/*
 * Calls GssHelperClient::getTokenForProxyHost from several threads at once against StubGssService
 * listeners whose endpoint each test publishes through GssEndpointSlot before calling. The first
 * test checks that concurrent calls never get each other's replies. The second checks that
 * swapping the slot while calls run still yields an answer from one of the two stubs. The third
 * checks that a call racing its own time-out returns one consistent outcome, and that its buffers
 * are not written after it has returned.
 */
#include "core/foundation/CoreHooks.h"
#include "ipc/GssEndpointSlot.h"
#include "ipc/GssHelperClient.h"
#include "tests/ipc/GssTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

class GssTokenEntryMtTest : public ::testing::Test {
protected:
    // Emptying the slot keeps the next test from reaching a stub that this test has already
    // destroyed.
    void TearDown() override { GssEndpointSlot::store(nullptr); }
    test::XpcLogCapture m_log;
};

TEST_F(GssTokenEntryMtTest, ConcurrentCallsEachGetTheirOwnReply)
{
    test::StubGssService stub;
    // With echoHost the reply text is the host the stub was asked for, so a reply handed to the
    // wrong caller shows as a text mismatch; ok is false and no token is set.
    stub.answer(false, "", {}, /*echoHost=*/true);
    GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(stub.endpoint()));
    constexpr int kThreads = 8;
    constexpr int kCalls = 10;
    std::atomic<int> right { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Each host is unique per thread and call: thread 3, call 7 asks for
                // "proxy-3-7.test".
                const std::string host = "proxy-" + std::to_string(t) + "-" + std::to_string(i) + ".test";
                std::vector<char> text(kGssBufferCapacity);
                std::vector<unsigned char> token(kGssBufferCapacity);
                // The lengths go in as the buffer capacities and come back as the number of bytes
                // written.
                size_t textLength = text.size();
                size_t tokenLength = token.size();
                GssHelperClient::getTokenForProxyHost(
                    host.c_str(), &textLength, text.data(), &tokenLength, token.data(), std::chrono::seconds(20));
                // The boolean result is ignored because the stub always answers ok=false; a call
                // counts only if it got exactly its own host and no token bytes.
                if (std::string(text.data(), textLength) == host && tokenLength == 0)
                    ++right;
            }
        });
    for (auto& thread : threads)
        thread.join();
    // 8 threads times 10 calls gives 80, so every call must pass.
    EXPECT_EQ(right.load(), kThreads * kCalls);
}

TEST_F(GssTokenEntryMtTest, SlotReplacedWhileCallsRun)
{
    test::StubGssService first;
    test::StubGssService second;
    // Distinct one-byte tokens show which stub a reply came from.
    first.answer(true, "", PlistData { 1 });
    second.answer(true, "", PlistData { 2 });
    GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(first.endpoint()));
    ASSERT_TRUE(GssEndpointSlot::load());
    std::atomic<bool> stop { false };
    std::thread writer([&] {
        // Even i stores the second stub and odd i the first, as fast as the loop runs until stop
        // is set.
        for (int i = 0; !stop; ++i)
            GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(i % 2 ? first.endpoint() : second.endpoint()));
    });
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        std::vector<char> text(64);
        std::vector<unsigned char> token(64);
        size_t textLength = text.size();
        size_t tokenLength = token.size();
        if (GssHelperClient::getTokenForProxyHost(
                "p", &textLength, text.data(), &tokenLength, token.data(), std::chrono::seconds(20))) {
            ++answered;
            EXPECT_EQ(tokenLength, 1u);
            // Either token is accepted, since the slot may change between the lookup and the
            // reply.
            EXPECT_TRUE(token[0] == 1 || token[0] == 2);
        } else {
            ADD_FAILURE() << std::string(text.data(), textLength) << "\n" << m_log.joined();
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(answered, 40);
}

// Answers that race the time-out: each call ends either with the answer or with "internal timeout", never with a
// mix of the two, and once a call has returned nothing writes into its buffers any more.
TEST_F(GssTokenEntryMtTest, AnswersRacingTheTimeOutDecideOnce)
{
    // Hold keeps every reply block, so the answerer thread alone decides when replies go out.
    test::StubGssService stub(test::StubGssService::Mode::Hold);
    GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(stub.endpoint()));
    std::atomic<bool> stop { false };
    std::thread answerer([&] {
        while (!stop) {
            // Releasing every 3 ms lets some replies arrive inside a call's limit and others after
            // it.
            stub.releaseHeld(true, "answer", PlistData { 7, 7 });
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    struct Returned {
        bool ok = false;
        // Marker bytes make any byte the entry writes visible.
        std::vector<char> text = std::vector<char>(64, '#');
        std::vector<unsigned char> token = std::vector<unsigned char>(64, 0xEE);
        size_t textLength = 64;
        size_t tokenLength = 64;
        // Snapshots taken right at return, compared at the end with the buffers after the late
        // replies.
        std::vector<char> textAtReturn;
        std::vector<unsigned char> tokenAtReturn;
    };
    constexpr int kThreads = 4;
    constexpr int kCalls = 15;
    std::vector<std::vector<Returned>> results(kThreads, std::vector<Returned>(kCalls));
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Returned& r = results[t][i];
                // Limits cycle through 1, 7, 13, 19 and 25 ms (i=3 gives 1+3*6=19), on both sides
                // of the 3 ms release rhythm.
                r.ok = GssHelperClient::getTokenForProxyHost("p", &r.textLength, r.text.data(), &r.tokenLength,
                    r.token.data(), std::chrono::milliseconds(1 + (i % 5) * 6));
                r.textAtReturn = r.text;
                r.tokenAtReturn = r.token;
            }
        });
    for (auto& caller : callers)
        caller.join();
    stop = true;
    answerer.join();
    // Whatever is still held is answered now, after every call has given up on it.
    stub.releaseHeld(true, "late", PlistData { 9, 9, 9 });
    // A final answered call gives the late replies sent just before it time to reach the client
    // before the buffers are checked.
    stub.setMode(test::StubGssService::Mode::Answer);
    stub.answer(true, "", {});
    std::vector<char> text(8);
    std::vector<unsigned char> token(8);
    size_t textLength = text.size();
    size_t tokenLength = token.size();
    EXPECT_TRUE(GssHelperClient::getTokenForProxyHost(
        "flush", &textLength, text.data(), &tokenLength, token.data(), std::chrono::seconds(20)));

    for (const auto& row : results)
        for (const Returned& r : row) {
            const std::string text(r.text.data(), r.textLength);
            // A true result must carry the whole answer; a false one must be the time-out text
            // with no token.
            if (r.ok) {
                EXPECT_EQ(text, "answer");
                EXPECT_EQ(PlistData(r.token.begin(), r.token.begin() + static_cast<long>(r.tokenLength)),
                    (PlistData { 7, 7 }));
            } else {
                EXPECT_EQ(text, "internal timeout");
                EXPECT_EQ(r.tokenLength, 0u);
            }
            // Equal to the snapshot means nothing wrote into the buffers after the call returned.
            EXPECT_EQ(r.text, r.textAtReturn);
            EXPECT_EQ(r.token, r.tokenAtReturn);
        }
}

} // namespace
} // namespace corvantis
