#include "core/profile/HostLists.h"
#include "extension/daemon/FilterDataProvider.h"
#include "os/netext/FilterTapFlows.h"
#include "os/netext/NflogReader.h"
#include "tests/engine/DnsWire.h"
#include "tests/extension/FlowTestSupport.h"
#include "tests/profile/ProfileTestSupport.h"
#include "tests/support/FakeSteadyClock.h"

#include <arpa/inet.h>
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

// A batch of lookups, each on a flow of its own from port `firstPort` + i, asking for `label`.test with id i; the
// answer to lookup i carries 127.`batch`.x.y (x.y being i), so that the engine's address table tells which
// answers reached it.
struct Lookups {
    uint8_t batch;
    std::string label;
    uint16_t firstPort;
    std::vector<std::shared_ptr<NEFilterSocketFlow>> flows;

    Lookups(uint8_t batch, std::string label, uint16_t count, uint16_t firstPort = 20000)
        : batch(batch)
        , label(std::move(label))
        , firstPort(firstPort)
    {
        for (uint16_t i = 0; i < count; ++i)
            flows.push_back(std::make_shared<NEFilterSocketFlow>(
                NWEndpoint::Host("10.0.0.2", std::to_string(port(i))), NWEndpoint::Host("10.0.0.1", "53")));
    }
    uint16_t size() const { return static_cast<uint16_t>(flows.size()); }
    uint16_t port(uint16_t i) const { return static_cast<uint16_t>(firstPort + i); }
    std::vector<uint8_t> query(uint16_t i) const { return DnsQueryA(i, { label, "test" }); }
    std::vector<uint8_t> answer(uint16_t i) const { return DnsAnswerA(query(i), address(i)); }
    uint32_t address(uint16_t i) const { return htonl((127u << 24) | (uint32_t { batch } << 16) | i); }
    void ask(FilterDataProvider& filter, uint16_t i) const { filter.handleOutboundData(flows[i], 0, query(i)); }
    void reply(FilterDataProvider& filter, uint16_t i) const { filter.handleInboundData(flows[i], 0, answer(i)); }
    // Whether the engine learnt the answer to lookup i.
    bool learnt(CCorvantisAppProxy& app, uint16_t i) const
    {
        return app.GetDnsStorage().NameForIPv4(address(i)) == label + ".test";
    }
    // The lookups whose answers the engine learnt.
    std::vector<uint16_t> allLearnt(CCorvantisAppProxy& app) const
    {
        std::vector<uint16_t> found;
        for (uint16_t i = 0; i < size(); ++i)
            if (learnt(app, i))
                found.push_back(i);
        return found;
    }
};

std::vector<uint16_t> Range(uint16_t from, uint16_t to)
{
    std::vector<uint16_t> out;
    for (uint16_t i = from; i < to; ++i)
        out.push_back(i);
    return out;
}

// Every lookup is a flow of its own: what the filter keeps for one goes when the lookup is answered, when the
// flow's inbound data is complete and when the filter stops, and it never keeps more than its bound, the flows
// that asked last. Only a query the filter still keeps lets its answer reach the engine.
TEST_F(FilterTest, QueriesOfEndedFlowsAreLetGo)
{
    constexpr uint16_t kBound = 64;
    FilterDataProvider filter(kBound);

    // Answered lookups give their places back: many of them push none of the unanswered ones out.
    const Lookups waiting(1, "waiting", kBound - 1);
    for (uint16_t i = 0; i < waiting.size(); ++i)
        waiting.ask(filter, i);
    const Lookups answered(2, "answered", 2000, 30000);
    for (uint16_t i = 0; i < answered.size(); ++i) {
        answered.ask(filter, i);
        answered.reply(filter, i);
    }
    EXPECT_EQ(answered.allLearnt(app), Range(0, answered.size()));
    for (uint16_t i = 0; i < waiting.size(); ++i)
        waiting.reply(filter, i);
    EXPECT_EQ(waiting.allLearnt(app), Range(0, waiting.size())) << "answered lookups kept their places";

    // Of many unanswered lookups, the bound keeps those that asked last.
    const Lookups unanswered(3, "unanswered", 2000);
    for (uint16_t i = 0; i < unanswered.size(); ++i)
        unanswered.ask(filter, i);
    for (uint16_t i = 0; i < unanswered.size(); ++i)
        unanswered.reply(filter, i);
    EXPECT_EQ(unanswered.allLearnt(app), Range(unanswered.size() - kBound, unanswered.size()));

    // A flow whose inbound data is complete is let go; the others stay.
    const Lookups ended(4, "ended", 3);
    for (uint16_t i = 0; i < ended.size(); ++i)
        ended.ask(filter, i);
    filter.handleInboundDataComplete(ended.flows[1]);
    for (uint16_t i = 0; i < ended.size(); ++i)
        ended.reply(filter, i);
    EXPECT_EQ(ended.allLearnt(app), (std::vector<uint16_t> { 0, 2 }));

    // The filter's stop lets every flow go.
    const Lookups stopped(5, "stopped", 3);
    for (uint16_t i = 0; i < stopped.size(); ++i)
        stopped.ask(filter, i);
    filter.stopFilter(0, {});
    for (uint16_t i = 0; i < stopped.size(); ++i)
        stopped.reply(filter, i);
    EXPECT_EQ(stopped.allLearnt(app), std::vector<uint16_t> {}) << "stopped";
}

// The ends of the tapped lookups: a client asking a server at port 53.
struct TapEnds {
    const char* name;
    int family;
    const char* client;
    const char* server;
};
constexpr TapEnds kIpv4Ends { "IPv4", AF_INET, "10.0.0.2", "10.0.0.1" };

NflogAddress AddressBytes(int family, const char* text)
{
    NflogAddress address {};
    EXPECT_EQ(inet_pton(family, text, address.data()), 1) << text;
    return address;
}

// The taps see lookup i's query going out, or its answer coming back.
void TapLookup(FilterTapFlows& taps, const TapEnds& ends, const Lookups& lookups, uint16_t i, bool answer)
{
    NflogPacket packet;
    packet.family = ends.family;
    packet.protocol = IPPROTO_UDP;
    packet.sourceAddress = AddressBytes(ends.family, answer ? ends.server : ends.client);
    packet.sourcePort = answer ? 53 : lookups.port(i);
    packet.destinationAddress = AddressBytes(ends.family, answer ? ends.client : ends.server);
    packet.destinationPort = answer ? lookups.port(i) : 53;
    packet.payload = answer ? lookups.answer(i) : lookups.query(i);
    taps.packet(packet);
}

// A tapped answer belongs to the flow of its query, in either family: it reaches the engine.
TEST_F(FilterTest, TappedAnswersToTappedQueriesTeachTheEngine)
{
    auto filter = std::make_shared<FilterDataProvider>();
    FilterTapFlows taps([filter] { return filter; });
    const TapEnds cases[] = { kIpv4Ends, { "IPv6", AF_INET6, "fd00::2", "fd00::1" } };
    uint8_t batch = 10;
    for (const TapEnds& c : cases) {
        SCOPED_TRACE(c.name);
        const Lookups lookups(batch++, "tapped", 3);
        for (uint16_t i = 0; i < lookups.size(); ++i)
            TapLookup(taps, c, lookups, i, false);
        for (uint16_t i = 0; i < lookups.size(); ++i)
            TapLookup(taps, c, lookups, i, true);
        EXPECT_EQ(lookups.allLearnt(app), Range(0, lookups.size()));
    }
    EXPECT_EQ(taps.size(), 6u) << "one flow each";
}

// The taps forget flows that went silent or that a newer flow needs the place of; the filter hears of their end,
// and an answer that comes later on such a flow reaches the engine no more.
TEST_F(FilterTest, FlowsTheTapsForgetEndForTheFilter)
{
    auto filter = std::make_shared<FilterDataProvider>();
    FakeSteadyClock clock;
    FilterTapFlows::Options options;
    options.maxFlows = 32;
    options.idleLimit = std::chrono::seconds(60);
    options.clock = clock.AsFunction();
    FilterTapFlows taps([filter] { return filter; }, options);
    const auto tap
        = [&](const Lookups& lookups, uint16_t i, bool answer) { TapLookup(taps, kIpv4Ends, lookups, i, answer); };

    const Lookups many(6, "many", 2000);
    for (uint16_t i = 0; i < many.size(); ++i)
        tap(many, i, false);
    EXPECT_EQ(taps.size(), 32u);
    // The newest first: an answer on a forgotten flow opens a flow of its own, which would push a kept one out.
    for (uint16_t i = many.size(); i-- > 0;)
        tap(many, i, true);
    EXPECT_EQ(many.allLearnt(app), Range(many.size() - 32, many.size())) << "over the taps' bound";

    const Lookups silent(7, "silent", 32, 25000);
    for (uint16_t i = 0; i < silent.size(); ++i)
        tap(silent, i, false);
    clock.Advance(std::chrono::seconds(61));
    const Lookups fresh(8, "fresh", 2, 30000);
    for (uint16_t i = 0; i < fresh.size(); ++i)
        tap(fresh, i, false);
    EXPECT_EQ(taps.size(), 2u);
    for (uint16_t i = 0; i < fresh.size(); ++i)
        tap(fresh, i, true);
    for (uint16_t i = 0; i < silent.size(); ++i)
        tap(silent, i, true);
    EXPECT_EQ(fresh.allLearnt(app), Range(0, fresh.size()));
    EXPECT_EQ(silent.allLearnt(app), std::vector<uint16_t> {}) << "silent flows";

    taps.clear();
    EXPECT_EQ(taps.size(), 0u);
}

} // namespace
} // namespace corvantis::test
