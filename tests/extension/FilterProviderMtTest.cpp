#include "core/profile/HostLists.h"
#include "extension/daemon/FilterDataProvider.h"
#include "os/netext/FilterTapFlows.h"
#include "os/netext/NflogReader.h"
#include "tests/engine/DnsWire.h"
#include "tests/extension/FlowTestSupport.h"
#include "tests/profile/ProfileTestSupport.h"
#include "tests/support/FakeSteadyClock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace corvantis::test {
namespace {

using FilterTest = WrapperTest;

TEST_F(FilterTest, SettingsAndVerdicts)
{
    // The flow's own lines are debug lines.
    const SystemLogLevelScope flowLines(SystemLogLevel::Debug);
    SystemLogLines logs;
    FilterDataProvider filter;
    std::optional<FlowError> started = FlowError {};
    filter.startFilter([&](std::optional<FlowError> error) { started = error; });
    EXPECT_FALSE(started);
    ASSERT_TRUE(filter.appliedSettings());
    EXPECT_EQ(filter.appliedSettings()->rules.size(), 147u);
    EXPECT_EQ(filter.appliedSettings()->rules[0].action, NEFilterRule::Action::FilterData);
    EXPECT_EQ(filter.appliedSettings()->rules[146].action, NEFilterRule::Action::Allow);

    auto dns = std::make_shared<NEFilterSocketFlow>(
        NWEndpoint::Host("10.0.0.2", "40000"), NWEndpoint::Host("10.0.0.1", "53"));
    EXPECT_EQ(filter.handleNewFlow(dns),
        NEFilterNewFlowVerdict::filterDataVerdict(true, kFilterPeekUnlimited, true, kFilterPeekUnlimited));
    auto mdns
        = std::make_shared<NEFilterSocketFlow>(NWEndpoint::Host("::1", "5353"), NWEndpoint::Host("ff02::fb", "5353"));
    EXPECT_EQ(filter.handleNewFlow(mdns), NEFilterNewFlowVerdict::allowVerdict());
    EXPECT_EQ(logs.startingWith("Corvantis filter flow from [::1]:5353 to [ff02::fb]:5353 allowed").size(), 1u);
    auto other = std::make_shared<NEFilterFlow>();
    const size_t linesBefore = logs.startingWith("Corvantis filter flow from").size();
    EXPECT_EQ(filter.handleNewFlow(other), NEFilterNewFlowVerdict::allowVerdict());
    EXPECT_EQ(logs.startingWith("Corvantis filter flow from").size(), linesBefore);
    EXPECT_EQ(filter.handleInboundData(other, 0, { 1, 2 }), NEFilterDataVerdict::allowVerdict());

    EXPECT_EQ(filter.handleInboundData(dns, 0, {}), NEFilterDataVerdict::dataVerdict(0, kFilterPeekUnlimited));
    EXPECT_EQ(
        filter.handleOutboundData(dns, 0, { 1, 2, 3 }), NEFilterDataVerdict::dataVerdict(3, kFilterPeekUnlimited));
    EXPECT_EQ(filter.handleInboundDataComplete(dns), NEFilterDataVerdict::dataVerdict(0, kFilterPeekUnlimited));
    EXPECT_EQ(filter.handleOutboundDataComplete(dns), NEFilterDataVerdict::dataVerdict(0, kFilterPeekUnlimited));
    EXPECT_NE(dns->identifier(), mdns->identifier());
    EXPECT_EQ(dns->identifier().size(), 36u);

    bool stopped = false;
    filter.stopFilter(2, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(logs.startingWith("Corvantis filter stop - pid ").size(), 1u);
}

TEST_F(FilterTest, OnlyAnswersToQueriesSeenOnTheFlowTeachTheEngine)
{
    FilterDataProvider filter;
    auto flow = [] {
        return std::make_shared<NEFilterSocketFlow>(
            NWEndpoint::Host("10.0.0.2", "40000"), NWEndpoint::Host("10.0.0.1", "53"));
    };
    const uint32_t learnt = IPv4("127.0.0.3");

    // No query seen on the flow: nothing learnt.
    auto unasked = flow();
    filter.handleInboundData(unasked, 0, DnsAnswerA(DnsQueryA(7, { "unasked", "test" }), IPv4("127.0.0.4")));
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("127.0.0.4")), "");

    // Another id than the query's: nothing learnt.
    auto other = flow();
    filter.handleOutboundData(other, 0, DnsQueryA(8, { "other", "test" }));
    filter.handleInboundData(other, 0, DnsAnswerA(DnsQueryA(9, { "other", "test" }), IPv4("127.0.0.5")));
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("127.0.0.5")), "");

    // The answer to the query seen: learnt, and a replay of it is not shown again.
    auto asked = flow();
    const auto query = DnsQueryA(10, { "real", "test" });
    filter.handleOutboundData(asked, 0, query);
    filter.handleInboundData(asked, 0, DnsAnswerA(query, learnt));
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("127.0.0.3")), "real.test");

    // The engine now routes a flow to that address by the name: a host rule for real.test matches it.
    CRule rule = RuleWith("Real", kActionBlock);
    std::string message;
    ASSERT_TRUE(ParseHostList(rule, "real.test", message));
    UseProfile({}, { rule, RuleWith("Direct", kActionDirect) });
    auto wrapper = ClientProcessorWrapper::create();
    const AppNameWrapper curl = Curl();
    EXPECT_EQ(wrapper->createNewConnection(&curl, nullptr, "127.0.0.3", "80", false), ClientProcessorWrapper::kRefused);
}

// A name that would read differently as text than what was asked (a dot, a zero byte or a line break inside
// a label) is not learnt from an answer, even to a query seen on the flow: the rules would judge one name and a
// proxy be asked for another.
TEST_F(FilterTest, AnswersForNamesThatAreNoHostNamesTeachNothing)
{
    FilterDataProvider filter;
    const struct {
        const char* name;
        std::string label;
        uint32_t address;
    } cases[] = {
        { "a dot", "a.b", IPv4("127.0.0.8") },
        { "a zero byte", std::string("a\0b", 3), IPv4("127.0.0.9") },
        { "a line break", "a\r\nb", IPv4("127.0.0.10") },
    };
    uint16_t id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto flow = std::make_shared<NEFilterSocketFlow>(
            NWEndpoint::Host("10.0.0.2", "40000"), NWEndpoint::Host("10.0.0.1", "53"));
        const auto query = DnsQueryA(id++, { c.label, "test" });
        filter.handleOutboundData(flow, 0, query);
        filter.handleInboundData(flow, 0, DnsAnswerA(query, c.address));
        EXPECT_EQ(app.GetDnsStorage().NameForIPv4(c.address), "");
    }
}

// A flow with more unanswered queries than the filter keeps forgets those asked longest ago, never the one just
// asked: its answer is still learnt.
TEST_F(FilterTest, AfterManyUnansweredQueriesTheOneJustAskedIsStillLearnt)
{
    FilterDataProvider filter;
    auto flow = std::make_shared<NEFilterSocketFlow>(
        NWEndpoint::Host("10.0.0.2", "40000"), NWEndpoint::Host("10.0.0.1", "53"));
    for (uint16_t id = 0x100; id < 0x100 + 400; ++id)
        filter.handleOutboundData(flow, 0, DnsQueryA(id, { "unanswered", "test" }));
    const auto query = DnsQueryA(0x0001, { "asked", "test" });
    filter.handleOutboundData(flow, 0, query);
    filter.handleOutboundData(flow, 0, DnsQueryA(0x7000, { "after", "test" }));
    filter.handleInboundData(flow, 0, DnsAnswerA(query, IPv4("127.0.0.11")));
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("127.0.0.11")), "asked.test");
}

std::shared_ptr<NEFilterSocketFlow> DnsFlow(uint16_t localPort)
{
    return std::make_shared<NEFilterSocketFlow>(
        NWEndpoint::Host("10.0.0.2", std::to_string(localPort)), NWEndpoint::Host("10.0.0.1", "53"));
}

// Every lookup is a flow of its own: what the filter keeps for one must go when the lookup is answered, when the
// flow ends and when the filter stops, and it never keeps more than its bound.
TEST_F(FilterTest, QueriesOfEndedFlowsAreLetGo)
{
    constexpr std::size_t kBound = 64;
    constexpr uint16_t kLookups = 2000;
    auto filter = std::make_shared<FilterDataProvider>(kBound);

    std::vector<std::shared_ptr<NEFilterSocketFlow>> flows;
    for (uint16_t i = 0; i < kLookups; ++i) {
        flows.push_back(DnsFlow(static_cast<uint16_t>(20000 + i)));
        const auto query = DnsQueryA(i, { "answered", "test" });
        filter->handleOutboundData(flows.back(), 0, query);
        filter->handleInboundData(flows.back(), 0, DnsAnswerA(query, IPv4("127.0.0.6")));
    }
    EXPECT_EQ(filter->flowsTracked(), 0u) << "answered lookups";

    for (uint16_t i = 0; i < kLookups; ++i)
        filter->handleOutboundData(flows[i], 0, DnsQueryA(i, { "unanswered", "test" }));
    EXPECT_EQ(filter->flowsTracked(), kBound) << "unanswered lookups";
    // The newest flows are the ones kept: an answer that comes now is still shown to the engine.
    const uint16_t newest = kLookups - 1;
    filter->handleInboundData(
        flows[newest], 0, DnsAnswerA(DnsQueryA(newest, { "unanswered", "test" }), IPv4("127.0.0.7")));
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("127.0.0.7")), "unanswered.test");

    filter->handleInboundDataComplete(flows[newest - 1]);
    EXPECT_EQ(filter->flowsTracked(), kBound - 2);
    filter->stopFilter(0, {});
    EXPECT_EQ(filter->flowsTracked(), 0u) << "stopped";
}

// The taps forget flows that went silent or that a newer flow needs the place of; the filter hears of their end.
TEST_F(FilterTest, FlowsTheTapsForgetEndForTheFilter)
{
    auto filter = std::make_shared<FilterDataProvider>();
    FakeSteadyClock clock;
    FilterTapFlows::Options options;
    options.maxFlows = 32;
    options.idleLimit = std::chrono::seconds(60);
    options.clock = clock.AsFunction();
    FilterTapFlows taps([filter] { return filter; }, options);
    const auto lookup = [&](uint16_t port) {
        NflogPacket packet;
        packet.family = AF_INET;
        packet.protocol = IPPROTO_UDP;
        packet.sourceAddress = "10.0.0.2";
        packet.sourcePort = port;
        packet.destinationAddress = "10.0.0.1";
        packet.destinationPort = 53;
        packet.payload = DnsQueryA(port, { "silent", "test" });
        taps.packet(packet);
    };

    for (uint16_t port = 20000; port < 22000; ++port)
        lookup(port);
    EXPECT_EQ(taps.size(), 32u);
    EXPECT_EQ(filter->flowsTracked(), 32u) << "over the taps' bound";

    clock.Advance(std::chrono::seconds(61));
    for (uint16_t port = 30000; port < 30002; ++port)
        lookup(port);
    EXPECT_EQ(taps.size(), 2u);
    EXPECT_EQ(filter->flowsTracked(), 2u) << "silent flows";

    taps.clear();
    EXPECT_EQ(taps.size(), 0u);
}

} // namespace
} // namespace corvantis::test
