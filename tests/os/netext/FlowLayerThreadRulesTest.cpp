// The flow layer's thread rules are checked where they apply: a step confined to a flow's queue, or a relay's
// stop on the relay's own thread, stops the program with the step's name instead of racing or waiting for itself.

#include "os/netext/FlowInjector.h"
#include "os/netext/NEAppProxyTCPFlow.h"
#include "os/netext/NEAppProxyUDPFlow.h"
#include "os/netext/SpliceRelay.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

namespace corvantis {

// Reaches the steps the rules confine, which the flows keep private.
struct ThreadRulesProbe {
    static void tryRead(NEAppProxyTCPFlow& flow) { flow.tryRead(); }
    static void completeRead(NEAppProxyUDPFlow& flow) { flow.completeRead(); }
};

namespace {

class FlowLayerThreadRulesDeathTest : public ::testing::Test {
protected:
    // The pool's and the relay's threads run while the tests die.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FlowLayerThreadRulesDeathTest, AFlowsStepOffItsQueueStopsTheProgramNamingStepAndQueue)
{
    auto pair = LoopbackTcpPair();
    ASSERT_TRUE(pair);
    const auto tcp
        = NEAppProxyTCPFlow::create(std::move(pair->second), NWEndpoint::Host("127.0.0.1", "9"), std::nullopt, {});
    EXPECT_DEATH(ThreadRulesProbe::tryRead(*tcp), "tryRead: Assertion failed.*runs on the queue \"flow [0-9]+\" only");

    const auto udp = NEAppProxyUDPFlow::create(std::nullopt, {}, [](const FlowDatagram&) {});
    const auto other = DispatchQueue::create("another queue");
    EXPECT_DEATH(other->sync([&] { ThreadRulesProbe::completeRead(*udp); }),
        "completeRead: Assertion failed.*runs on the queue \"udp flow [0-9]+\" only");
}

TEST_F(FlowLayerThreadRulesDeathTest, ARelayStoppedFromItsOwnThreadStopsTheProgram)
{
    // The socket maker runs on the relay's thread: a stop from there would wait for its own thread's end.
    EXPECT_DEATH(
        {
            std::atomic<SpliceRelay*> self { nullptr };
            auto relay = SpliceRelay::open(0, [&](int domain, int type) {
                if (SpliceRelay* const relay = self.load())
                    relay->stop();
                return ::socket(domain, type, 0);
            });
            ASSERT_TRUE(relay.ok());
            self = relay->get();
            auto pair = LoopbackTcpPair();
            ASSERT_TRUE(pair);
            sockaddr_storage destination {};
            auto& ipv4 = reinterpret_cast<sockaddr_in&>(destination);
            ipv4.sin_family = AF_INET;
            ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ipv4.sin_port = htons(9);
            (*relay)->add(std::move(pair->second), destination);
            (void)test::waitUntil([] { return false; });
        },
        "stop: Assertion failed: \\(!m_loop.isLoopThread\\(\\)\\): never runs on the relay's thread");
}

} // namespace
} // namespace corvantis
