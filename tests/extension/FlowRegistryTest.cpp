#include "extension/engine/CorvantisCoreWrapper.h"
#include "extension/flows/FlowProcessor.h"
#include "extension/flows/UdpFlowsManager.h"
#include "tests/extension/FlowTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitingChild.h"

#include "os/netext/AuditToken.h"

#include <filesystem>
#include <functional>
#include <new>
#include <unistd.h>

namespace corvantis::test {
namespace {

// A processor that records what it is asked and closes nothing.
struct CountingProcessor {
    int closes = 0;
    void close(std::optional<FlowError>) { ++closes; }
};

TEST(FlowsManagerTest, IdsAreHandedOutOnceAndRemovedOnce)
{
    FlowsManager<CountingProcessor> registry("CountingProcessor");
    auto first = std::make_shared<CountingProcessor>();
    EXPECT_EQ(registry.addFlow(first), 1u);
    EXPECT_EQ(registry.addFlow(std::make_shared<CountingProcessor>()), 2u);
    EXPECT_TRUE(registry.removeFlow(1));
    EXPECT_FALSE(registry.removeFlow(1)) << "the second removal finds nothing";
    EXPECT_FALSE(registry.removeFlow(7));
    EXPECT_EQ(registry.addFlow(first), 3u) << "ids are not reused";
    registry.closeAllFlows();
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(registry.flowCount(), 2u) << "closing only asks; removal is the processors' own";
    registry.setDnsFakeIp("10.0.0.1");
    EXPECT_EQ(registry.dnsFakeIp(), "10.0.0.1");
}

// A UDP processor of the test's: agrees as told and records how it was driven.
class RecordingUdpProcessor final : public UdpFlowHandler {
public:
    explicit RecordingUdpProcessor(bool agree)
        : m_agree(agree)
    {
    }
    bool prepare(bool fromDnsProxy, const NWEndpoint& endpoint, const std::optional<std::string>& hostname) override
    {
        preparedFromDnsProxy = fromDnsProxy;
        preparedEndpoint = endpoint;
        preparedHostname = hostname;
        return m_agree;
    }
    void start() override { ++starts; }
    void close(std::optional<FlowError>) override { ++closes; }
    void setFlowId(uint64_t id) override { flowId = id; }

    std::optional<bool> preparedFromDnsProxy;
    NWEndpoint preparedEndpoint;
    std::optional<std::string> preparedHostname;
    int starts = 0;
    int closes = 0;
    uint64_t flowId = 0;

private:
    const bool m_agree;
};

// A UDP processor of the test's whose `failing` step throws, as an allocation does when memory runs out.
class FailingUdpProcessor final : public UdpFlowHandler {
public:
    enum class Step { Prepare, Start };
    explicit FailingUdpProcessor(Step failing)
        : m_failing(failing)
    {
    }
    bool prepare(bool, const NWEndpoint&, const std::optional<std::string>&) override
    {
        if (m_failing == Step::Prepare)
            throw std::bad_alloc();
        return true;
    }
    void start() override
    {
        if (m_failing == Step::Start)
            throw std::bad_alloc();
    }
    void close(std::optional<FlowError>) override { }
    void setFlowId(uint64_t) override { }

private:
    const Step m_failing;
};

TEST(UdpFlowsManagerTest, EndpointCheckPortFilterAndHandOff)
{
    // The flow's own lines are debug lines.
    const SystemLogLevelScope flowLines(SystemLogLevel::Debug);
    SystemLogLines logs;
    std::vector<std::shared_ptr<RecordingUdpProcessor>> made;
    bool agree = true;
    std::string fakeIpSeen;
    auto registry = std::make_shared<UdpFlowsManager>(
        [&](const NEAppProxyUDPFlowPtr&, const NWEndpoint&, const std::shared_ptr<UdpFlowsManager>&,
            const UdpFlowQueues&, const std::string& dnsFakeIp) {
            fakeIpSeen = dnsFakeIp;
            made.push_back(std::make_shared<RecordingUdpProcessor>(agree));
            return made.back();
        });
    registry->setDnsFakeIp("10.0.0.1");
    const UdpFlowQueues queues;
    auto flow = [] { return NEAppProxyUDPFlow::create(std::string("dns.example"), { "dig", std::nullopt }, nullptr); };

    EXPECT_FALSE(registry->handleNewFlow(flow(), NWEndpoint::Other(), queues, false));
    EXPECT_EQ(logs.startingWith("Corvantis flow - UDP dig nil host endpoint").size(), 1u);

    struct Case {
        const char* port;
        bool fromDnsProxy;
        bool processorMade;
    };
    const Case cases[] = {
        { "5353", false, false },
        { "5353", true, true },
        { "53", false, true },
        { "443", false, true },
        { "4433", false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.port) + (c.fromDnsProxy ? " from the DNS proxy" : " from the transparent proxy"));
        made.clear();
        const bool taken
            = registry->handleNewFlow(flow(), NWEndpoint::Host("192.0.2.1", c.port), queues, c.fromDnsProxy);
        EXPECT_EQ(taken, c.processorMade);
        ASSERT_EQ(made.size(), c.processorMade ? 1u : 0u);
        if (c.processorMade) {
            EXPECT_EQ(made[0]->preparedFromDnsProxy, c.fromDnsProxy);
            EXPECT_EQ(made[0]->preparedEndpoint.port, c.port);
            EXPECT_EQ(made[0]->preparedHostname, "dns.example");
            EXPECT_EQ(made[0]->starts, 1);
            EXPECT_NE(made[0]->flowId, 0u);
            EXPECT_EQ(fakeIpSeen, "10.0.0.1");
        }
    }
    EXPECT_EQ(logs.startingWith("Corvantis flow - UDP dig 192.0.2.1:5353").size(), 2u);
    // An IPv6 endpoint is written in brackets, so its port stands apart from its last group.
    made.clear();
    EXPECT_FALSE(registry->handleNewFlow(flow(), NWEndpoint::Host("2001:db8::35", "5353"), queues, false));
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(logs.startingWith("Corvantis flow - UDP dig [2001:db8::35]:5353").size(), 1u);

    const size_t registered = registry->flowCount();
    agree = false;
    made.clear();
    EXPECT_FALSE(registry->handleNewFlow(flow(), NWEndpoint::Host("192.0.2.1", "53"), queues, false));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->starts, 0);
    EXPECT_EQ(registry->flowCount(), registered) << "a declined flow is not registered";
}

// A UDP flow that cannot be taken up (its processor cannot be made or started) is refused and closed, with a
// line that says so: handed back to the system it would go out directly, past a rule that blocks its application
// or sends it through a proxy. Nothing of it stays registered.
TEST_F(FlowTest, AUdpFlowThatCannotBeTakenUpIsRefused)
{
    struct Case {
        const char* name;
        std::function<std::shared_ptr<UdpFlowHandler>()> make;
    };
    const Case cases[] = {
        { "the processor cannot be made", []() -> std::shared_ptr<UdpFlowHandler> { throw std::bad_alloc(); } },
        { "its preparation fails",
            [] { return std::make_shared<FailingUdpProcessor>(FailingUdpProcessor::Step::Prepare); } },
        { "its start fails", [] { return std::make_shared<FailingUdpProcessor>(FailingUdpProcessor::Step::Start); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = std::make_shared<UdpFlowsManager>(
            [&](const NEAppProxyUDPFlowPtr&, const NWEndpoint&, const std::shared_ptr<UdpFlowsManager>&,
                const UdpFlowQueues&, const std::string&) { return c.make(); });
        const auto flow = NEAppProxyUDPFlow::create(std::nullopt, { "dig", std::nullopt }, nullptr);
        TakeScreenLines();
        EXPECT_TRUE(registry->handleNewFlow(flow, NWEndpoint::Host("192.0.2.1", "53"), {}, false));
        EXPECT_TRUE(flow->closeState().readClosed);
        EXPECT_TRUE(flow->closeState().writeClosed);
        EXPECT_EQ(registry->flowCount(), 0u);
        const std::vector<std::string> lines = TakeScreenLines();
        EXPECT_TRUE(HasLineWith(lines, "192.0.2.1:53 - connection refused - ")) << ::testing::PrintToString(lines);
        EXPECT_TRUE(HasLineWith(lines, "std::bad_alloc")) << ::testing::PrintToString(lines);
    }
}

TEST_F(FlowTest, AFlowWithoutAHostEndpointIsStillAskedAbout)
{
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    // Nothing to connect to: the engine leaves it to the system, and nothing is registered.
    auto offered = injector.offerTcpOverLoopback(NWEndpoint::Other(), std::nullopt, { "curl", std::nullopt });
    EXPECT_FALSE(offered.taken);
    EXPECT_EQ(manager->flowCount(), 0u);
}

// A processor of the test's, to read the identity the base class finds.
class IdentityProbe final : public FlowProcessor {
public:
    explicit IdentityProbe(const FlowMetaData& metaData)
        : FlowProcessor(metaData)
    {
    }
};

TEST(FlowProcessorTest, IdentityWithoutAUsableToken)
{
    for (std::optional<std::vector<uint8_t>> token : { std::optional<std::vector<uint8_t>>(),
             std::optional(std::vector<uint8_t>(31, 1)), std::optional(std::vector<uint8_t>(33, 1)) }) {
        SCOPED_TRACE(token ? std::to_string(token->size()) + " bytes" : "no token");
        const IdentityProbe probe({ "curl", token });
        EXPECT_EQ(probe.appIdentifier(), "curl");
        EXPECT_EQ(probe.pid(), -1);
        EXPECT_EQ(probe.uid(), 4294967295u);
        EXPECT_EQ(probe.bsdName(), "");
        EXPECT_EQ(probe.codePath(), "");
        ASSERT_TRUE(probe.appNameWrapper());
        EXPECT_EQ(probe.appNameWrapper()->revDns(), "curl");
        EXPECT_EQ(probe.appNameWrapper()->pid(), -1);
        EXPECT_EQ(probe.appNameWrapper()->fullPath(), "");
    }
    EXPECT_EQ(IdentityProbe({ "", std::nullopt }).appIdentifier(), "");
}

// A program that opens many connections has one name record for all of them, not a copy for each connection it
// holds; a flow of another program, or of the same pid running another program, has one of its own.
TEST(FlowProcessorTest, FlowsOfOneProgramShareItsNameRecord)
{
    const auto own = AuditToken::ForProcess(::getpid(), 0);
    const auto parent = AuditToken::ForProcess(::getppid(), 0);
    ASSERT_TRUE(own && parent);
    FlowMetaData viewer { "Viewer.app", own->Bytes(), "/opt/tools/Viewer.app" };
    viewer.sourceAppProcessName = "Viewer.app";
    const IdentityProbe first(viewer);
    const IdentityProbe second(viewer);
    EXPECT_EQ(first.appNameWrapper(), second.appNameWrapper());

    struct Case {
        const char* what;
        std::function<void(FlowMetaData&)> change;
    };
    const Case cases[] = {
        { "another path", [](FlowMetaData& m) { m.sourceAppCodePath = "/opt/other/Viewer.app"; } },
        { "another process name", [](FlowMetaData& m) { m.sourceAppProcessName = "Editor"; } },
        { "another identifier", [](FlowMetaData& m) { m.sourceAppSigningIdentifier = "Editor.app"; } },
        { "another pid", [&](FlowMetaData& m) { m.sourceAppAuditToken = parent->Bytes(); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made right after one of the program's own flows, which it must not borrow from.
        const IdentityProbe before(viewer);
        FlowMetaData changed = viewer;
        c.change(changed);
        const IdentityProbe other(changed);
        EXPECT_NE(other.appNameWrapper(), before.appNameWrapper());
        EXPECT_EQ(other.appIdentifier(), changed.sourceAppSigningIdentifier);
        EXPECT_EQ(other.bsdName(), *changed.sourceAppProcessName);
        EXPECT_EQ(other.codePath(), changed.sourceAppCodePath);
        EXPECT_EQ(other.appNameWrapper()->pid(), AuditToken::FromBytes(*changed.sourceAppAuditToken)->pid);
        EXPECT_EQ(before.codePath(), "/opt/tools/Viewer.app");
        EXPECT_EQ(before.bsdName(), "Viewer.app");
    }
}

TEST(FlowProcessorTest, IdentityOfALiveAndAnExitedProcess)
{
    TempDir dir;
    const std::filesystem::path program = dir / "Viewer.app";
    std::filesystem::copy_file("/bin/sleep", program);
    std::optional<std::vector<uint8_t>> token;
    {
        WaitingChild child(program.string(), { "Viewer.app", "30" });
        ASSERT_GT(child.pid(), 0);
        const auto made = AuditToken::ForProcess(child.pid(), 0);
        ASSERT_TRUE(made);
        token = made->Bytes();
        const IdentityProbe probe({ "Viewer.app", token });
        EXPECT_EQ(probe.pid(), child.pid());
        EXPECT_EQ(probe.bsdName(), "Viewer.app");
        EXPECT_EQ(probe.codePath(), std::filesystem::canonical(program).string());
        EXPECT_EQ(probe.bundleName(), "Viewer.app");
        EXPECT_EQ(probe.bundleShortName(), "Viewer");
        EXPECT_EQ(probe.appNameWrapper()->packetShortName(), "Viewer");
        EXPECT_EQ(probe.appNameWrapper()->pid(), child.pid());
    }
    // The process has exited: its pid and user stay, its code is not looked for.
    const IdentityProbe gone({ "Viewer.app", token });
    EXPECT_NE(gone.pid(), -1);
    EXPECT_EQ(gone.codePath(), "");
    EXPECT_EQ(gone.bundleName(), "");
    EXPECT_EQ(gone.bundleShortName(), "");
    // A path the source read while the process ran is still its code's.
    const IdentityProbe identified({ "Viewer.app", token, "/opt/tools/Viewer.app" });
    EXPECT_EQ(identified.codePath(), "/opt/tools/Viewer.app");
    EXPECT_EQ(identified.bundleName(), "Viewer.app");
    EXPECT_EQ(identified.bundleShortName(), "Viewer");
    EXPECT_EQ(identified.appNameWrapper()->fullPath(), "/opt/tools/Viewer.app");
    // So is the name the source read then, which /proc can no longer give.
    FlowMetaData named { "Viewer.app", token, "/opt/tools/Viewer.app" };
    named.sourceAppProcessName = "Viewer.app";
    EXPECT_EQ(IdentityProbe(named).bsdName(), "Viewer.app");
    EXPECT_EQ(IdentityProbe(named).appNameWrapper()->bsdName(), "Viewer.app");
}

// Without a name in the metadata, a pid that no longer belongs to the token's process gives none, whoever holds
// it now: here this very process, under a token whose start time is not its own.
TEST(FlowProcessorTest, ANameReadByPidCountsOnlyForTheTokensProcess)
{
    const auto own = AuditToken::ForProcess(::getpid(), 0);
    ASSERT_TRUE(own);
    AuditToken other = *own;
    other.startTime += 1;
    EXPECT_EQ(
        IdentityProbe({ "self", own->Bytes() }).bsdName(), CorvantisCoreWrapper::getProcessNameForPid(::getpid()));
    EXPECT_NE(IdentityProbe({ "self", own->Bytes() }).bsdName(), "");
    EXPECT_EQ(IdentityProbe({ "self", other.Bytes() }).bsdName(), "");
    EXPECT_EQ(IdentityProbe({ "self", other.Bytes() }).pid(), ::getpid());
}

} // namespace
} // namespace corvantis::test
