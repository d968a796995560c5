#include "os/netext/FlowSource.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test::deadlineIn;
using test::waitUntil;

// Handlers of both kinds that run `decide` for every offer.
FlowSource::Handlers Deciding(std::function<bool()> decide)
{
    return { [decide](const NEAppProxyTCPFlowPtr&) { return decide(); },
        [decide](const NEAppProxyUDPFlowPtr&, const NWEndpoint&) { return decide(); } };
}

struct OfferKind {
    const char* name;
    std::function<bool(ConcurrentFlowSource&)> offer;
};

const OfferKind kKinds[] = {
    { "tcp", [](ConcurrentFlowSource& source) { return source.offerTcp(nullptr); } },
    { "udp",
        [](ConcurrentFlowSource& source) { return source.offerUdp(nullptr, NWEndpoint::Host("10.0.0.1", "53")); } },
};

TEST(ConcurrentFlowSourceMtTest, TwoOffersAreDecidedAtTheSameTime)
{
    for (const OfferKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        ConcurrentFlowSource source;
        // Each decision waits until the other one is under way too: with one decision at a time the first waits
        // in vain (until the generous deadline), and the second starts only after it.
        std::atomic<int> inside { 0 };
        source.start(Deciding([&] {
            ++inside;
            return waitUntil([&] { return inside.load() == 2; }, deadlineIn(20s));
        }));
        std::atomic<bool> firstTaken { false };
        std::thread first([&] { firstTaken = kind.offer(source); });
        const bool secondTaken = kind.offer(source);
        first.join();
        EXPECT_TRUE(firstTaken.load());
        EXPECT_TRUE(secondTaken);
        source.stop();
    }
}

TEST(ConcurrentFlowSourceMtTest, StopWaitsForTheDecisionsUnderWayAndNoneRunsAfterIt)
{
    for (const OfferKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        ConcurrentFlowSource source;
        std::atomic<bool> decisionEntered { false };
        std::atomic<bool> stopBegun { false };
        std::atomic<bool> stopReturned { false };
        std::atomic<bool> stopReturnedBeforeTheDecisionEnded { false };
        std::atomic<int> decisionsAfterStop { 0 };
        source.start(Deciding([&] {
            if (stopReturned)
                ++decisionsAfterStop;
            if (decisionEntered.exchange(true))
                return true;
            // The first decision lasts until the stop has begun, and a little longer, so that a stop which does
            // not wait for it would return meanwhile.
            EXPECT_TRUE(waitUntil([&] { return stopBegun.load(); }));
            std::this_thread::sleep_for(50ms);
            stopReturnedBeforeTheDecisionEnded = stopReturned.load();
            return true;
        }));
        std::atomic<bool> firstTaken { false };
        std::thread first([&] { firstTaken = kind.offer(source); });
        ASSERT_TRUE(waitUntil([&] { return decisionEntered.load(); }));
        // More offers race the stop all along.
        std::atomic<bool> racing { true };
        std::vector<std::thread> racers;
        for (int i = 0; i < 3; ++i)
            racers.emplace_back([&] {
                while (racing)
                    (void)kind.offer(source);
            });
        stopBegun = true;
        source.stop();
        stopReturned = true;
        first.join();
        EXPECT_FALSE(stopReturnedBeforeTheDecisionEnded.load()) << "stop() waits for the decision under way";
        EXPECT_TRUE(firstTaken.load());
        EXPECT_FALSE(kind.offer(source)) << "a stopped source takes no flow";
        racing = false;
        for (auto& racer : racers)
            racer.join();
        EXPECT_EQ(decisionsAfterStop.load(), 0) << "no decision starts after stop() returned";

        // Started again, the source offers to the new handlers.
        source.start(Deciding([] { return true; }));
        EXPECT_TRUE(kind.offer(source));
        source.stop();
    }
}

} // namespace
} // namespace corvantis
