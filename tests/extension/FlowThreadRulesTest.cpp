// The flow code's thread rules are checked where they apply: a step confined to a queue or a thread that is
// called from elsewhere stops the program, naming the step and the queue, instead of racing on its state.

#include "tests/extension/FlowTestSupport.h"

#include "extension/flows/UdpFlowProcessor.h"
#include "extension/flows/UdpFlowsManager.h"

#include "tests/peers/EchoServer.h"

#include <fcntl.h>

namespace corvantis {

// Reaches the steps the rules confine, which the flow code keeps private.
struct ThreadRulesProbe {
    static void applicationEnded(TcpFlowProcessor& processor) { processor.applicationEnded(); }
    static void processDownstream(TcpFlowProcessor& processor) { processor.processDownstream(); }
    static void finishClose(TcpFlowProcessor& processor) { processor.finishClose(std::nullopt); }
    static const DispatchQueuePtr& upstreamQueue(TcpFlowProcessor& processor) { return processor.upstreamQueue(); }
    static void processDownstream(UdpFlowProcessor& processor) { processor.processDownstream(); }
};

namespace test {
namespace {

class FlowThreadRulesDeathTest : public FlowTest {
protected:
    void SetUp() override
    {
        // The pool's, the event loop's and the pumps' threads run while the tests die.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        FlowTest::SetUp();
    }

    // A TCP flow's processor, not registered, for "curl" to port 9 of loopback.
    std::shared_ptr<TcpFlowProcessor> MakeTcpProcessor()
    {
        auto pair = LoopbackTcpPair();
        EXPECT_TRUE(pair);
        m_application = std::move(pair->first);
        auto flow = NEAppProxyTCPFlow::create(
            std::move(pair->second), NWEndpoint::Host("127.0.0.1", "9"), std::nullopt, { "curl" });
        return TcpFlowProcessor::create(flow, manager, queues, {});
    }

private:
    UniqueFd m_application;
};

TEST_F(FlowThreadRulesDeathTest, ATcpFlowsStepOffItsQueueStopsTheProgramNamingStepAndQueue)
{
    const auto processor = MakeTcpProcessor();
    // The upstream state from the downstream queue, the downstream state from the upstream queue, the flow
    // object's close off the API queue.
    EXPECT_DEATH(queues.main->sync([&] { ThreadRulesProbe::applicationEnded(*processor); }),
        "applicationEnded: Assertion failed.*runs on the queue \"Corvantis Handle curl [0-9]+ upstream\" only");
    EXPECT_DEATH(
        ThreadRulesProbe::upstreamQueue(*processor)->sync([&] { ThreadRulesProbe::processDownstream(*processor); }),
        "processDownstream: Assertion failed.*runs on the queue \"Corvantis tcp main queue\" only");
    EXPECT_DEATH(ThreadRulesProbe::finishClose(*processor),
        "finishClose: Assertion failed.*runs on the queue \"Corvantis API processing queue\" only");
}

TEST_F(FlowThreadRulesDeathTest, AUdpFlowsStepOffTheUdpQueueStopsTheProgram)
{
    UdpFlowQueues udpQueues { queues.socketEvents, DispatchQueue::create("Corvantis udp processing queue"),
        queues.api };
    const auto udpManager = std::make_shared<UdpFlowsManager>(UdpFlowProcessor::factory());
    const auto flow = NEAppProxyUDPFlow::create(std::nullopt, { "dig" }, [](const FlowDatagram&) {});
    const auto processor
        = UdpFlowProcessor::create(flow, NWEndpoint::Host("127.0.0.1", "53"), udpManager, udpQueues, "10.0.0.1", {});
    EXPECT_DEATH(queues.api->sync([&] { ThreadRulesProbe::processDownstream(*processor); }),
        "processDownstream: Assertion failed.*runs on the queue \"Corvantis udp processing queue\" only");
}

// A UDP flow's processor that does nothing but call `onClose` when closed.
class ClosingHandler final : public UdpFlowHandler {
public:
    explicit ClosingHandler(std::function<void()> onClose)
        : m_onClose(std::move(onClose))
    {
    }
    bool prepare(bool, const NWEndpoint&, const std::optional<std::string>&) override { return true; }
    void start() override { }
    void close(std::optional<FlowError>) override { m_onClose(); }
    void setFlowId(uint64_t) override { }

private:
    const std::function<void()> m_onClose;
};

TEST_F(FlowThreadRulesDeathTest, ARegistryCalledFromABlockOfItsOwnQueueStopsTheProgram)
{
    // A match that asks the registry, and a processor whose close removes itself at once instead of scheduling
    // it: both would run inline amid the registry's walk over its processors.
    EXPECT_DEATH(
        {
            const auto processor = MakeTcpProcessor();
            manager->addFlow(processor);
            (void)manager->countFlows([&](const TcpFlowProcessor&) { return manager->flowCount() > 0; });
        },
        "flowCount: Assertion failed.*never runs within a block of the registry's own queue");
    EXPECT_DEATH(
        {
            const auto udpManager = std::make_shared<UdpFlowsManager>(UdpFlowProcessor::factory());
            uint64_t id = 0;
            id = udpManager->addFlow(std::make_shared<ClosingHandler>([&] { udpManager->removeFlow(id); }));
            udpManager->closeAllFlows();
        },
        "removeFlow: Assertion failed.*never runs within a block of the registry's own queue");
}

TEST_F(FlowThreadRulesDeathTest, TheSplicePumpCalledUnderItsOwnLockStopsTheProgram)
{
    // The pump asks for a pipe under its lock; a call back into the pump from there would wait for that lock,
    // held by its own caller. Pipes are refused, so that the pump asks again and again.
    EXPECT_DEATH(
        {
            std::atomic<TcpSplicePump*> self { nullptr };
            auto pump = TcpSplicePump::open([&](int[2]) {
                if (self.load())
                    (void)self.load()->count();
                errno = EMFILE;
                return -1;
            });
            ASSERT_TRUE(pump.ok());
            self = pump->get();
            queues.splice = *pump;
            EchoServer echo;
            UseProfile({}, { RuleWith("Direct", kActionDirect) });
            auto offered = Offer(echo.port());
            ASSERT_TRUE(offered.taken);
            // More than the pump copies before it splices.
            ASSERT_TRUE(sendAll(offered.application.get(), Pattern(TcpSplicePump::kCopyUpTo + 4096, 1)));
            (void)waitUntil([] { return false; });
        },
        "TcpSplicePump::count is called under the splice pump's own lock");
}

} // namespace
} // namespace test
} // namespace corvantis
