/*
 * Drives CClientProcessor against an EngineTestApp built from small profiles, each with one local
 * SOCKS5 proxy (id 1) and a chain "Office" (id 50) of it. Each test asks a processor to classify a
 * connection request as refused, left to the system or taken, then checks the returned code, the
 * connection record, the application's list, statistics and throttle, and the exact screen log
 * lines. Several tests go on to connect for real, through an echo server and a microsocks proxy,
 * or fail a connect to a free loopback port. The screen log is drained in SetUp, in TearDown and
 * between steps, so each check sees only the lines of its own step. The connection limit is
 * static, so TearDown puts it back to its default.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/FakeAddressRange.h"
#include "core/foundation/Log.h"
#include "core/foundation/LogContext.h"
#include "core/foundation/SafeSocket.h"
#include "core/profile/Chain.h"
#include "core/profile/ConnRecord.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/HostLists.h"
#include "core/profile/ProfileData.h"
#include "core/profile/Proxy.h"
#include "core/profile/Rule.h"
#include "extension/engine/ClientProcessor.h"
#include "extension/engine/DnsStorage.h"
#include "tests/engine/ClientProcessorTestSupport.h"
#include "tests/peers/EchoServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/support/FakeSteadyClock.h"
#include "tests/support/LogLines.h"
#include "tests/support/ProxiedConnections.h"

namespace corvantis::test {
namespace {

CLogContext Curl()
{
    CLogContext identity;
    identity.bsdName = "curl";
    identity.fullPath = "/usr/bin/curl";
    identity.pid = 4242;
    return identity;
}

// id is the proxy or chain id the rule points at; block and direct rules keep the default -1
// because they refer to neither.
CRule RuleWith(const std::string& name, int action, int64_t id = -1)
{
    CRule rule(name);
    rule.m_Action = action;
    rule.m_ProxyId = id;
    return rule;
}

// A proxy on 127.0.0.1:port (id 1), a chain "Office" (id 50) of it, and `rules`.
CProfileData Profile(std::vector<CRule> rules, uint16_t proxyPort = 1080, bool handleDirect = false)
{
    CProfileData profile;
    // Proxy rules with id 1 and the chain entry below both reach this proxy, so a proxyPort with
    // no listener makes every connect through either of them fail.
    profile.m_Proxies = { CProxy("127.0.0.1", proxyPort, kProxySocks5, 1) };
    CChain chain("Office", 50);
    // The single entry names proxy id 1, so the chain and a plain proxy rule end at the same
    // server.
    chain.m_Entries = { { 1, true } };
    profile.m_Chains = { chain };
    profile.m_Rules = std::move(rules);
    // With false, a direct rule leaves an ordinary TCP request to the system (kNotProcessed); with
    // true the engine takes it, as the first test's cases show.
    profile.m_HandleDirectConnections = handleDirect;
    return profile;
}

// Returns the screen lines gathered so far and empties the capture; calling it and discarding the
// result is how a step drops the lines of earlier steps.
std::vector<std::string> Lines()
{
    return test::TakeScreenLines();
}

// The match is on the whole line, so an expected line must hold the program prefix and every
// trailing word.
bool HasLine(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts the lines that contain part anywhere, so a check can require a message once or never.
size_t CountContaining(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

class ClientProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Selects the placeholder range before any application exists, so the DNS storage of each
        // app hands out addresses from it.
        UseTestPlaceholderRange();
        // Verbose screen output is needed because the tests compare decision, open and close
        // lines; TearDown lowers it back to errors.
        GetLog().SetScreenLevel(kLogVerbose);
        // Drops lines a previous test left behind.
        Lines();
    }
    void TearDown() override
    {
        // SetConnectionLimit sets a static shared by every processor, so a lowered limit would
        // otherwise carry over into later tests.
        CClientProcessor::SetConnectionLimit(CClientProcessor::kDefaultConnectionLimit);
        GetLog().SetScreenLevel(kLogError);
        // Discards whatever this test left, so it cannot show up in the next test's checks.
        Lines();
    }

    // A fresh application object with `profile` active.
    std::unique_ptr<EngineTestApp> App(const CProfileData& profile)
    {
        // Each call makes an independent application with its own DNS storage, list, statistics
        // and throttle, so per-case counts such as ListSize start from zero.
        auto app = std::make_unique<EngineTestApp>();
        app->SetProfile(profile, false);
        return app;
    }
};

// Which connections are refused, left to the system or taken, and what the log and the record say about it.
TEST_F(ClientProcessorTest, RuleDecidesRefusedLeftToSystemOrTaken)
{
    struct Case {
        const char* name;
        CRule rule;
        bool handleDirect;
        bool udp;
        bool toPlaceholder; // else to 10.1.2.3
        int expected;
        std::string matchTail; // after "<endpoint> matching <rule> rule : "; empty: no match line
        std::string openString;
        // force is the force-processing flag expected on the record; expected is one of kRefused,
        // kNotProcessed or kTaken.
        bool force;
    };
    // UDP is never taken: through a proxy, handled directly or blocked it is refused, and only a
    // direct rule without handleDirect leaves it to the system with force processing. A direct
    // request to a placeholder is taken even without handleDirect.
    const Case cases[] = {
        { "block", RuleWith("Stop", kActionBlock), false, false, false, CClientProcessor::kRefused,
            "connection blocked", "", false },
        { "direct left to the system", RuleWith("Plain", kActionDirect), false, false, false,
            CClientProcessor::kNotProcessed, "direct connection", " directly (force processing)", true },
        { "direct handled by the engine", RuleWith("Plain", kActionDirect), true, false, false,
            CClientProcessor::kTaken, "direct connection", " directly", false },
        { "direct to a placeholder is forced", RuleWith("Plain", kActionDirect), false, false, true,
            CClientProcessor::kTaken, "direct connection", " directly (force processing)", true },
        { "proxy", RuleWith("Socks", kActionProxy, 1), false, false, false, CClientProcessor::kTaken,
            " using proxy 127.0.0.1:1080 SOCKS5", " through proxy 127.0.0.1:1080 SOCKS5", false },
        { "chain", RuleWith("Chained", kActionChain, 50), false, false, false, CClientProcessor::kTaken,
            " using Office proxy chain", " through Office proxy chain", false },
        { "UDP through a proxy is refused", RuleWith("Socks", kActionProxy, 1), false, true, false,
            CClientProcessor::kRefused, "connection blocked", "", false },
        { "UDP handled directly is refused", RuleWith("Plain", kActionDirect), true, true, false,
            CClientProcessor::kRefused, "connection blocked", "", false },
        { "UDP blocked is refused", RuleWith("Stop", kActionBlock), false, true, false, CClientProcessor::kRefused,
            "connection blocked", "", false },
        { "UDP direct is left to the system", RuleWith("Plain", kActionDirect), false, true, false,
            CClientProcessor::kNotProcessed, "direct connection", " directly (force processing)", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = App(Profile({ c.rule }, 1080, c.handleDirect));
        // ttl is an out argument the call requires; its value is not checked.
        uint64_t ttl = 0;
        // Registers the name and gets its placeholder IPv4 address in network byte order, the form
        // inet_ntop expects, so the text below can be passed as the endpoint.
        const uint32_t placeholder
            = app->GetDnsStorage().AddressForNameIPv4("site.test.", true, nullptr, 0, nullptr, ttl);
        char placeholderText[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &placeholder, placeholderText, sizeof placeholderText);
        const std::string address = c.toPlaceholder ? placeholderText : "10.1.2.3";

        // A fresh processor per case; it keeps the record, rule and open string it decided on,
        // read back through GetConnection, GetRule and GetOpenString.
        CClientProcessor processor(*app);
        EXPECT_EQ(processor.ProcessConnectionRequest(Curl(), nullptr, address.c_str(), "443", c.udp), c.expected);
        auto record = processor.GetConnection();
        // A record exists after every decision here, refused and left-alone ones included, unlike
        // the requests of the next test that cannot be processed at all.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->GetRuleName(), c.rule.m_Name);
        EXPECT_EQ(processor.GetOpenString(), c.openString);
        EXPECT_EQ(record->GetForceProcessing(), c.force);
        const bool taken = c.expected == CClientProcessor::kTaken;
        // Only a taken connection is registered in the application's list and counted in the
        // statistics; refused and left-alone ones leave both at zero.
        EXPECT_EQ(record->IsRegistered(), taken);
        EXPECT_EQ(app->ListSize(), taken ? 1u : 0u);
        EXPECT_EQ(app->GetStatistics().GetTotalConnections(), taken ? 1u : 0u);
        // A refused UDP request is recorded with the block action even when its rule said proxy or
        // direct.
        if (c.udp && c.expected == CClientProcessor::kRefused) {
            EXPECT_EQ(record->GetAction(), static_cast<uint32_t>(kActionBlock));
        }

        const std::string endpoint = c.toPlaceholder ? "site.test(" + address + "):443" : address + ":443";
        const std::string udpTail = c.udp ? " (UDP)" : "";
        const auto lines = Lines();
        EXPECT_TRUE(
            HasLine(lines, "curl - " + endpoint + udpTail + " matching " + c.rule.m_Name + " rule : " + c.matchTail))
            << ::testing::PrintToString(lines);
    }
}

TEST_F(ClientProcessorTest, RequestsThatCannotBeProcessed)
{
    auto app = App(Profile({ RuleWith("Socks", kActionProxy, 1) }));
    struct Case {
        const char* name;
        const char* endpoint;
        const char* port;
        std::string line;
    };
    const Case cases[] = {
        { "no endpoint", nullptr, "443", "curl - connection cannot be processed - host is NULL" },
        { "no port", "10.1.2.3", nullptr, "curl - connection cannot be processed - port is NULL" },
        { "placeholder whose name is gone", "198.18.0.99", "443",
            "curl - 198.18.0.99:443 error: Cannot connect to placeholder (fake) IP address. It's recomended to restart "
            "the application." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CClientProcessor processor(*app);
        // The system name "ignored.test" does not change the outcome: each case stops at the
        // missing endpoint, the missing port or the unknown placeholder.
        EXPECT_EQ(processor.ProcessConnectionRequest(Curl(), "ignored.test", c.endpoint, c.port, false),
            CClientProcessor::kNotProcessed);
        EXPECT_EQ(processor.GetConnection(), nullptr);
        const auto lines = Lines();
        EXPECT_TRUE(HasLine(lines, c.line)) << ::testing::PrintToString(lines);
        EXPECT_EQ(CountContaining(lines, " matching "), 0u);
    }
    EXPECT_EQ(app->ListSize(), 0u);

    // A profile without rules (only a broken one lacks "Default") leaves the connection to the system.
    auto empty = App(Profile({}));
    CClientProcessor processor(*empty);
    EXPECT_EQ(
        processor.ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "443", false), CClientProcessor::kNotProcessed);
    // With no matching rule, GetRule stays null and nothing is listed.
    EXPECT_EQ(processor.GetRule(), nullptr);
    EXPECT_EQ(empty->ListSize(), 0u);
}

// The target's name: the system's for a real address, the address table's for a placeholder or when the system
// gave none, for an IPv4 address in IPv6 form too.
TEST_F(ClientProcessorTest, TargetNameComesFromTheSystemOrTheAddressTable)
{
    auto app = App(Profile({ RuleWith("Socks", kActionProxy, 1) }));
    uint64_t ttl = 0;
    const uint32_t placeholder
        = app->GetDnsStorage().AddressForNameIPv4("hidden.test.", true, nullptr, 0, nullptr, ttl);
    char placeholderText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &placeholder, placeholderText, sizeof placeholderText);
    ASSERT_TRUE(app->GetDnsStorage().AddRealIPv4(inet_addr("10.9.8.7"), "seen.test.", 300, false));

    struct Case {
        const char* name;
        const char* hostName;
        std::string endpoint;
        std::string expectedName;
    };
    const Case cases[] = {
        { "system name for a real address", "given.test", "10.1.2.3", "given.test" },
        { "no name, none known", nullptr, "10.1.2.3", "10.1.2.3" },
        { "real address seen in DNS", nullptr, "10.9.8.7", "seen.test" },
        { "IPv4-mapped form of it", nullptr, "::ffff:10.9.8.7", "seen.test" },
        { "placeholder ignores the system name", "other.test", placeholderText, "hidden.test" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CClientProcessor processor(*app);
        // Only the record creation step is called here; its target host name is what the cases
        // compare.
        ASSERT_TRUE(processor.CreateConnection(Curl(), c.hostName, c.endpoint.c_str(), "443", false));
        EXPECT_EQ(processor.GetConnection()->GetTarget().GetHostName(), c.expectedName);
    }
}

TEST_F(ClientProcessorTest, DirectAndProxyRulesConnectAndCloseOnce)
{
    // The echo server and microsocks live for the whole loop, while each case builds its own app
    // pointing at microsocks's port.
    EchoServer echo;
    auto microsocks = startMicrosocks();
    const std::string port = std::to_string(echo.port());
    const std::string target = "127.0.0.1:" + port;
    const std::string micro = "127.0.0.1:" + std::to_string(microsocks->port());

    struct Case {
        const char* name;
        CRule rule;
        std::string openLine;
    };
    const Case cases[] = {
        { "direct", RuleWith("Plain", kActionDirect), "curl - " + target + " open directly" },
        { "proxy", RuleWith("Socks", kActionProxy, 1),
            "curl - " + target + " open through proxy " + micro + " SOCKS5" },
        { "chain", RuleWith("Chained", kActionChain, 50), "curl - " + target + " open through Office proxy chain" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // handleDirect is true so the direct case is taken by the engine instead of being left to
        // the system.
        auto app = App(Profile({ c.rule }, microsocks->port(), true));
        CClientProcessor processor(*app);
        ASSERT_EQ(processor.ProcessConnectionRequest(Curl(), nullptr, "127.0.0.1", port.c_str(), false),
            CClientProcessor::kTaken);
        // A literal IP target needs no name resolution, so preparation reports kConnectNow and the
        // connect can follow at once.
        const auto prepared = processor.ConnectionTargetHostPrepare();
        EXPECT_EQ(prepared.kind, CTunnel::kConnectNow);
        ASSERT_TRUE(processor.ConnectTargetHost());
        auto record = processor.GetConnection();
        EXPECT_TRUE(record->IsOpened());
        EXPECT_FALSE(record->IsClosed());
        auto socket = record->GetRemoteSocket();
        ASSERT_NE(socket, nullptr);
        // Sends 1024 * 1024 bytes over the remote socket and expects them back unchanged, through
        // the proxy or chain when the rule uses one.
        ExpectEchoedUnchanged(*socket, 1024 * 1024);
        EXPECT_EQ(app->GetStatistics().GetFailedConnections(), 0u);

        // The second close must do nothing: the count below requires exactly one close line.
        processor.CloseConnection();
        processor.CloseConnection();
        EXPECT_TRUE(record->IsClosed());
        const auto lines = Lines();
        EXPECT_TRUE(HasLine(lines, c.openLine)) << ::testing::PrintToString(lines);
        EXPECT_EQ(CountContaining(lines, " close, "), 1u);
        // The lifetime is what the machine took to echo the data: a loaded one takes seconds.
        EXPECT_EQ(CountContaining(lines, "curl - " + target + " close, 0 bytes sent, 0 bytes received, lifetime "), 1u)
            << ::testing::PrintToString(lines);
    }
}

// A profile change never reaches a connection under way; connections made under one profile share it.
TEST_F(ClientProcessorTest, ConnectionKeepsTheProfileItStartedWith)
{
    EchoServer echo;
    auto microsocks = startMicrosocks();
    const std::string port = std::to_string(echo.port());
    // Both processors below decide under this profile, so they share its rule object.
    auto app = App(Profile({ RuleWith("Socks", kActionProxy, 1) }, microsocks->port()));
    CClientProcessor first(*app);
    CClientProcessor sibling(*app);
    ASSERT_EQ(
        first.ProcessConnectionRequest(Curl(), nullptr, "127.0.0.1", port.c_str(), false), CClientProcessor::kTaken);
    ASSERT_EQ(
        sibling.ProcessConnectionRequest(Curl(), nullptr, "127.0.0.1", port.c_str(), false), CClientProcessor::kTaken);
    EXPECT_EQ(first.GetRule(), sibling.GetRule()) << "one profile, one rule object";

    // The proxy moves to a port where nothing listens, under a rule of another name.
    app->SetProfile(Profile({ RuleWith("Moved", kActionProxy, 1) }, freeLoopbackPort()), false);
    // Preparation and connect run after the profile change, yet they use the rule and proxy fixed
    // when the request was taken, so the connect still reaches microsocks.
    EXPECT_EQ(first.ConnectionTargetHostPrepare().kind, CTunnel::kConnectNow);
    ASSERT_TRUE(first.ConnectTargetHost()) << "still through the proxy of the profile it started with";
    EXPECT_EQ(first.GetRule()->m_Name, "Socks");
    ExpectEchoedUnchanged(*first.GetConnection()->GetRemoteSocket(), 4096);

    // A processor that decides after the change sees the new profile's rule and records its name.
    CClientProcessor later(*app);
    ASSERT_EQ(
        later.ProcessConnectionRequest(Curl(), nullptr, "127.0.0.1", port.c_str(), false), CClientProcessor::kTaken);
    EXPECT_EQ(later.GetRule()->m_Name, "Moved");
    EXPECT_EQ(later.GetConnection()->GetRuleName(), "Moved");
    EXPECT_EQ(first.GetConnection()->GetRuleName(), "Socks");

    // Each processor closes its own record, the sibling's included, although it never connected.
    first.CloseConnection();
    sibling.CloseConnection();
    later.CloseConnection();
}

// A failed connect closes the record, counts as failed and is reported to the throttle once.
TEST_F(ClientProcessorTest, FailedConnectIsLoggedCountedAndThrottledOnce)
{
    // Both the proxy and the failing connects use this port; per the comment in the previous test,
    // nothing listens there, so a connect is refused with ECONNREFUSED.
    const uint16_t closed = freeLoopbackPort();
    const std::string closedText = "127.0.0.1:" + std::to_string(closed);
    CProfileData profile = Profile({ RuleWith("Socks", kActionProxy, 1) }, closed);
    // Chain "Broken" (id 60) lists proxy 1 and proxy 77, and the profile has no proxy 77, which
    // gives the chain error case.
    profile.m_Chains.push_back(CChain("Broken", 60));
    profile.m_Chains.back().m_Entries = { { 1, true }, { 77, true } };

    struct Case {
        const char* name;
        CRule rule;
        std::string error;
    };
    // Error texts are compared whole; the proxy case embeds the platform's numeric ECONNREFUSED
    // value.
    const Case cases[] = {
        { "unreachable proxy", RuleWith("Socks", kActionProxy, 1),
            "Could not connect to proxy " + closedText + " - connection attempt to " + closedText
                + " failed with error " + std::to_string(ECONNREFUSED) },
        { "chain with a missing proxy", RuleWith("Chained", kActionChain, 60),
            "Chain \"Broken\": incorrect proxy server ID found." },
        { "rule with a missing proxy", RuleWith("Lost", kActionProxy, 9),
            "Rule \"Lost\" refers to nonexistent proxy (id = 9)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the rules change between cases, so every app sees the same proxies and chains,
        // "Broken" included.
        profile.m_Rules = { c.rule };
        auto app = App(profile);
        CClientProcessor processor(*app);
        ASSERT_EQ(
            processor.ProcessConnectionRequest(Curl(), "far.test", "10.1.2.3", "443", false), CClientProcessor::kTaken);
        // The preparation result is not checked, but the call still comes before the connect, in
        // the order the other tests use.
        processor.ConnectionTargetHostPrepare();
        EXPECT_FALSE(processor.ConnectTargetHost());
        auto record = processor.GetConnection();
        EXPECT_TRUE(record->IsClosed());
        EXPECT_FALSE(record->IsOpened());
        EXPECT_EQ(record->GetRemoteSocket(), nullptr);
        EXPECT_EQ(app->GetStatistics().GetFailedConnections(), 1u);
        // The failure is counted once against far.test, the name the system passed, and the record
        // is closed with no remote socket.
        EXPECT_EQ(app->GetConnectThrottle().GetHostCount("far.test"), 1u);
        const auto lines = Lines();
        // The error line names the target as far.test:443, the system name, not 10.1.2.3.
        EXPECT_TRUE(HasLine(lines, "curl - far.test:443 error : " + c.error)) << ::testing::PrintToString(lines);
        EXPECT_EQ(CountContaining(lines, " open"), 0u);
    }
}

// A first hop that cannot be connected is reported to the throttle, so connections through one dead proxy slow
// down whatever their targets are. The target is reported once per failed connection, also when it is that hop.
TEST_F(ClientProcessorTest, DeadFirstHopIsThrottledAndTheTargetOnce)
{
    const uint16_t closed = freeLoopbackPort();
    struct Case {
        const char* name;
        CRule rule;
        const char* endpoint;
        uint32_t hopReports; // of the dead hop 127.0.0.1 (the proxy, or the target's address when it is the hop)
    };
    const Case cases[] = {
        { "direct to a closed port", RuleWith("Plain", kActionDirect), "127.0.0.1", 0 },
        { "through a dead proxy", RuleWith("Socks", kActionProxy, 1), "10.1.2.3", 3 },
        { "through a chain whose first proxy is dead", RuleWith("Chained", kActionChain, 50), "10.1.2.3", 3 },
    };
    // Three different target names, so each name's count stays at 1 while the dead hop's count
    // grows with every failed connection.
    const char* const names[] = { "a.test", "b.test", "c.test" };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // closed serves as the proxy's port and as the target port; handleDirect true lets the
        // direct case be taken and connect itself.
        auto app = App(Profile({ c.rule }, closed, true));
        for (const char* name : names) {
            CClientProcessor processor(*app);
            ASSERT_EQ(
                processor.ProcessConnectionRequest(Curl(), name, c.endpoint, std::to_string(closed).c_str(), false),
                CClientProcessor::kTaken);
            ASSERT_EQ(processor.ConnectionTargetHostPrepare().kind, CTunnel::kConnectNow);
            EXPECT_FALSE(processor.ConnectTargetHost());
            processor.CloseConnection();
        }
        const CConnectThrottle& throttle = app->GetConnectThrottle();
        EXPECT_EQ(throttle.GetHostCount("127.0.0.1"), c.hopReports);
        for (const char* name : names)
            EXPECT_EQ(throttle.GetHostCount(name), 1u) << name;
        // One report per target plus one per hop report: 3 for the direct case, 6 for proxy and
        // chain.
        EXPECT_EQ(throttle.GetGlobalCount(), 3 + c.hopReports);
        // Drops this case's lines before the next case.
        Lines();
    }
}

TEST_F(ClientProcessorTest, FailConnectionAfterAFailedResolution)
{
    auto app = App(Profile({ RuleWith("Plain", kActionDirect) }));
    uint64_t ttl = 0;
    // This name has no trailing dot; the record's target name is expected back unchanged as
    // nowhere.test.
    const uint32_t placeholder
        = app->GetDnsStorage().AddressForNameIPv4("nowhere.test", true, nullptr, 0, nullptr, ttl);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &placeholder, text, sizeof text);

    CClientProcessor processor(*app);
    ASSERT_EQ(processor.ProcessConnectionRequest(Curl(), nullptr, text, "80", false), CClientProcessor::kTaken);
    // A placeholder target must be resolved by name first, so preparation reports kResolveFirst
    // and hands back the host to resolve, while the record is marked as resolving.
    const auto prepared = processor.ConnectionTargetHostPrepare();
    ASSERT_EQ(prepared.kind, CTunnel::kResolveFirst);
    ASSERT_TRUE(prepared.host.has_value());
    EXPECT_EQ(prepared.host->GetHostName(), "nowhere.test");
    auto record = processor.GetConnection();
    EXPECT_TRUE(record->IsResolving());

    // Used in place of a connect when resolution fails: it closes the record and logs the given
    // reason as the error line checked below.
    processor.FailConnection("nowhere.test cannot be resolved");
    EXPECT_TRUE(record->IsClosed());
    // After this single failure, ThrottleConnect for the same target is expected to return 4 *
    // kThrottleUnit.
    EXPECT_EQ(app->ThrottleConnect(record->GetTarget()), 4 * kThrottleUnit);
    // Closing after FailConnection must not log a second close line, which the count below checks.
    processor.CloseConnection();
    const auto lines = Lines();
    EXPECT_TRUE(HasLine(lines, "curl - nowhere.test:80 error : nowhere.test cannot be resolved"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(CountContaining(lines, " close, "), 1u);
}

TEST_F(ClientProcessorTest, ConnectionLimitStopsOnlyTakenConnections)
{
    // Port 9 matches Stop, port 7 matches Plain, and 443 falls through to Socks.
    CRule stop = RuleWith("Stop", kActionBlock);
    stop.m_Ports = { { 9, 9 } };
    CRule plain = RuleWith("Plain", kActionDirect);
    plain.m_Ports = { { 7, 7 } };
    auto app = App(Profile({ stop, plain, RuleWith("Socks", kActionProxy, 1) }));
    // Refusal starts once the live count exceeds the limit: with 2, the third request sees 2 open
    // and is taken, and the fourth sees 3 and is refused.
    CClientProcessor::SetConnectionLimit(2);

    std::vector<std::unique_ptr<CClientProcessor>> processors;
    for (int i = 0; i < 3; ++i) {
        processors.push_back(std::make_unique<CClientProcessor>(*app));
        EXPECT_EQ(processors.back()->ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "443", false),
            CClientProcessor::kTaken);
    }
    Lines();
    // Refused, not left to the system, which would carry it past the proxy rule.
    CClientProcessor over(*app);
    EXPECT_EQ(over.ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "443", false), CClientProcessor::kRefused);
    EXPECT_TRUE(HasLine(Lines(), "curl - 10.1.2.3:443 : more than 2 connections total. Block new connection."));
    EXPECT_EQ(app->ListSize(), 3u);

    CClientProcessor blocked(*app);
    // The block and left-to-system decisions are not checked against the limit, so neither logs a
    // limit line.
    EXPECT_EQ(blocked.ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "9", false), CClientProcessor::kRefused);
    CClientProcessor leftAlone(*app);
    EXPECT_EQ(
        leftAlone.ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "7", false), CClientProcessor::kNotProcessed);
    EXPECT_EQ(CountContaining(Lines(), "more than"), 0u);
}

// Closed records still waiting for the clean-up do not count against the limit: only open ones do.
TEST_F(ClientProcessorTest, ConnectionLimitCountsOpenConnectionsOnly)
{
    auto app = App(Profile({ RuleWith("Socks", kActionProxy, 1) }));
    CClientProcessor::SetConnectionLimit(2);
    std::vector<std::unique_ptr<CClientProcessor>> processors;
    for (int i = 0; i < 3; ++i) {
        processors.push_back(std::make_unique<CClientProcessor>(*app));
        ASSERT_EQ(processors.back()->ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "443", false),
            CClientProcessor::kTaken);
    }
    // Two closes leave one live record of three listed, so with limit 2 the next request is taken.
    processors[0]->CloseConnection();
    processors[1]->CloseConnection();
    ASSERT_EQ(app->ListSize(), 3u); // closed, but listed until the clean-up

    CClientProcessor next(*app);
    EXPECT_EQ(next.ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "443", false), CClientProcessor::kTaken);
    EXPECT_EQ(CountContaining(Lines(), "more than"), 0u);
}

// The live count follows every close, also over repeated counts, and stays right once the clean-up took the
// closed records out of the list.
TEST_F(ClientProcessorTest, LiveCountFollowsClosesAndTheCleanUp)
{
    auto app = App(Profile({ RuleWith("Socks", kActionProxy, 1) }));
    // Each record's time source is fixed ten seconds in the past.
    const auto longAgo = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    auto make = [&] {
        return std::make_shared<CConnRecord>(Curl(), CHost("10.9.9.9", 80, false), [longAgo] { return longAgo; });
    };
    std::vector<std::shared_ptr<CConnRecord>> records;
    for (int i = 0; i < 4; ++i) {
        records.push_back(make());
        // Records are added straight to the application, without a processor, to drive the live
        // count alone.
        app->AddConnection(records.back(), false);
    }
    EXPECT_EQ(app->CountLiveConnections(), 4u);
    records[1]->MarkClosed();
    EXPECT_EQ(app->CountLiveConnections(), 3u);
    // Reading the count twice gives the same answer, so reading does not change it.
    EXPECT_EQ(app->CountLiveConnections(), 3u);
    records[0]->MarkClosed();
    records[3]->MarkClosed();
    // Removes records 0, 1 and 3, which are closed, leaving record 2 as the only listed and live
    // one.
    app->RemoveClosedConnections();
    EXPECT_EQ(app->ListSize(), 1u);
    EXPECT_EQ(app->CountLiveConnections(), 1u);
    records.push_back(make());
    app->AddConnection(records.back(), false);
    EXPECT_EQ(app->CountLiveConnections(), 2u);
    records[2]->MarkClosed();
    // Closing record 2, which stayed listed through the clean-up, lowers the count from 2 to 1.
    EXPECT_EQ(app->CountLiveConnections(), 1u);
}

// Old closed records are removed when a connection is taken in a new 8-second slot, never by a refused one.
TEST_F(ClientProcessorTest, TakenConnectionRemovesOldClosedRecords)
{
    auto app = App(Profile({ RuleWith("Stop", kActionBlock), RuleWith("Socks", kActionProxy, 1) }));
    // Has no proxy rule, so every request under it is refused.
    CProfileData blocking = Profile({ RuleWith("Stop", kActionBlock) });
    const auto longAgo = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    // Closed, with a time ten seconds old, so it is due for removal at the next clean-up.
    auto old = std::make_shared<CConnRecord>(Curl(), CHost("10.9.9.9", 80, false), [longAgo] { return longAgo; });
    old->MarkClosed();
    app->AddConnection(old, false);
    ASSERT_EQ(app->ListSize(), 1u);

    // Resets the static slot marker, so the next taken connection falls in a new slot whatever
    // earlier tests did.
    CClientProcessor::ResetCleanupSlot();
    app->SetProfile(blocking, false);
    CClientProcessor refused(*app);
    // A refused request runs no clean-up: the old record stays listed.
    EXPECT_EQ(refused.ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "443", false), CClientProcessor::kRefused);
    EXPECT_EQ(app->ListSize(), 1u);

    app->SetProfile(Profile({ RuleWith("Socks", kActionProxy, 1) }), false);
    CClientProcessor taken(*app);
    // The taken connection runs the clean-up: the old record is removed and unregistered, and only
    // the new one is listed.
    EXPECT_EQ(taken.ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "443", false), CClientProcessor::kTaken);
    EXPECT_EQ(app->ListSize(), 1u);
    EXPECT_FALSE(old->IsRegistered());
    EXPECT_TRUE(taken.GetConnection()->IsRegistered());
}

// A burst of one program's connections to one target, none answered yet (a pool opened at start-up, a client
// whose server waits for it to speak), is what the loop count looks for. The count reports it, with its line and
// the user's prompt, but refuses nothing: only a program sent back into its own proxy is a loop for certain.
TEST_F(ClientProcessorTest, ABurstOfUnansweredConnectionsIsReportedButNotRefused)
{
    auto app = App(Profile({ RuleWith("Socks", kActionProxy, 1) }));
    std::vector<std::unique_ptr<CClientProcessor>> processors;
    size_t taken = 0;
    // 200 requests from one program to one target, none of them connected, and every one is still
    // taken.
    for (int i = 1; i <= 200; ++i) {
        processors.push_back(std::make_unique<CClientProcessor>(*app));
        taken += processors.back()->ProcessConnectionRequest(Curl(), nullptr, "10.1.2.3", "443", false)
            == CClientProcessor::kTaken;
    }
    EXPECT_EQ(taken, 200u);
    // The burst queues curl for the user's prompt, and PopLoopApp hands the name out.
    EXPECT_EQ(app->PopLoopApp(), std::optional<std::string>("curl"));
    EXPECT_FALSE(app->GetLoopDetectFlag());
    const auto lines = Lines();
    EXPECT_TRUE(HasLine(lines, "curl - Infinite loop connection detected"));
    EXPECT_EQ(CountContaining(lines, "prevent infinite loop"), 0u);
    // curl is not put under a loop block, so its later connections are still decided normally.
    EXPECT_FALSE(app->IsLoopBlocked(Curl()));
}

// The server of the profile's proxy (127.0.0.1:1080), as the lookup of its listener's owner names it.
CLogContext Danted(int32_t pid = 900)
{
    CLogContext identity;
    identity.bsdName = "danted";
    identity.revDns = "danted";
    identity.fullPath = "/usr/sbin/danted";
    identity.pid = pid;
    return identity;
}

// A proxy server on this machine whose own connections are sent back through it: each of them comes back to it
// and brings the next. The first such connection is refused, with the loop's line and the user's prompt; whether
// it is is decided by who holds the proxy's listening socket, whatever the count says.
TEST_F(ClientProcessorTest, AProxyServersConnectionThroughItsOwnProxyIsALoopAtOnce)
{
    struct Case {
        const char* name;
        CRule rule;
        CLogContext connecting;
        bool loopDetection;
        bool loop;
    };
    CLogContext other = Curl();
    const Case cases[] = {
        { "through its proxy", RuleWith("Socks", kActionProxy, 1), Danted(), true, true },
        { "through a chain with its proxy", RuleWith("Office", kActionChain, 50), Danted(), true, true },
        { "another process of the same server", RuleWith("Socks", kActionProxy, 1), Danted(901), true, true },
        { "another program", RuleWith("Socks", kActionProxy, 1), other, true, false },
        { "loop detection off", RuleWith("Socks", kActionProxy, 1), Danted(), false, false },
        { "sent directly", RuleWith("Direct", kActionDirect), Danted(), true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Proxy on port 1080, the one the owner lookup below names danted for; handleDirect true
        // so the direct case is taken.
        CProfileData profile = Profile({ c.rule }, 1080, true);
        profile.m_ConnectionLoopDetection = c.loopDetection;
        auto app = App(profile);
        // Collects the host and port of every owner lookup the processor makes.
        std::vector<std::pair<std::string, uint16_t>> asked;
        app->SetProxyOwnerLookup([&](const std::string& host, uint16_t port) -> std::optional<CLogContext> {
            asked.emplace_back(host, port);
            if (host == "127.0.0.1" && port == 1080)
                return Danted();
            return std::nullopt;
        });
        CClientProcessor processor(*app);
        // Danted(901) differs from the owner the lookup returns only in pid and is still a loop,
        // while curl through the same proxy is not.
        const int decision = processor.ProcessConnectionRequest(c.connecting, nullptr, "10.1.2.3", "443", false);
        EXPECT_EQ(decision, c.loop ? CClientProcessor::kRefused : CClientProcessor::kTaken);
        const auto lines = Lines();
        const std::string name = c.connecting.bsdName;
        EXPECT_EQ(HasLine(lines, name + " - Infinite loop connection detected"), c.loop);
        EXPECT_EQ(HasLine(lines, name + " - 10.1.2.3:443 : connection blocked automatically (prevent infinite loop)"),
            c.loop);
        // The prompt is queued only for a loop; PopLoopApp is empty in the other cases.
        EXPECT_EQ(app->PopLoopApp(), c.loop ? std::optional<std::string>(name) : std::nullopt);
        // A refused loop connection is not listed; every other case is taken and listed.
        EXPECT_EQ(app->ListSize(), c.loop ? 0u : 1u);
    }
}

// Once the loop is found, the server's new connections are refused until the user answers or the bound passes,
// without a line or a prompt each; other programs' pass. After the bound its next connection back into its own
// proxy is found again.
TEST_F(ClientProcessorTest, ALoopingProxyServerIsBlockedUntilTheAnswerOrTheBound)
{
    struct Case {
        const char* name;
        bool answered; // else the bound passes
    };
    const Case cases[] = { { "the user answers", true }, { "the bound passes", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake clock, so the 60-second loop block can be reached exactly.
        FakeSteadyClock clock(std::chrono::steady_clock::now().time_since_epoch());
        CCorvantisAppProxy::Timing timing = EngineTestTiming();
        timing.clock = clock.AsFunction();
        timing.loopBlockLimit = std::chrono::seconds(60);
        auto app = std::make_unique<EngineTestApp>(std::move(timing));
        CProfileData profile
            = Profile({ RuleWith("Danted direct", kActionDirect), RuleWith("Socks", kActionProxy, 1) });
        std::string message;
        // Binds the first rule to the program danted; that rule stays only in the answered copy,
        // the profile the user's answer installs.
        ASSERT_TRUE(ParseAppList(profile.m_Rules[0], "danted", message)) << message;
        const CProfileData answered = profile;
        // Without the danted rule, danted's connections go through Socks and so back into its own
        // proxy.
        profile.m_Rules.erase(profile.m_Rules.begin());
        app->SetProfile(profile, false);
        // Every lookup names danted as the owner, so any danted connection through the proxy is a
        // loop.
        app->SetProxyOwnerLookup([](const std::string&, uint16_t) { return std::optional<CLogContext>(Danted()); });
        const auto connect = [&](const CLogContext& identity) {
            CClientProcessor processor(*app);
            return processor.ProcessConnectionRequest(identity, nullptr, "10.1.2.3", "443", false);
        };

        // First detection: refused, with the detection line and the queued prompt.
        EXPECT_EQ(connect(Danted()), CClientProcessor::kRefused);
        EXPECT_EQ(app->PopLoopApp(), std::optional<std::string>("danted"));
        Lines();
        // Another danted process is refused during the block, with no new detection line, while
        // curl passes.
        EXPECT_EQ(connect(Danted(902)), CClientProcessor::kRefused);
        EXPECT_EQ(connect(Curl()), CClientProcessor::kTaken);
        // 59 seconds is still inside the 60-second bound.
        clock.Advance(std::chrono::seconds(59));
        EXPECT_EQ(connect(Danted()), CClientProcessor::kRefused);
        const auto lines = Lines();
        EXPECT_EQ(CountContaining(lines, "Infinite loop connection detected"), 0u);
        // Both refusals during the block log the blocked line: pid 902's and the one after 59
        // seconds.
        EXPECT_EQ(CountContaining(lines, "danted - 10.1.2.3:443 : connection blocked automatically"), 2u);
        EXPECT_EQ(app->PopLoopApp(), std::nullopt);

        if (c.answered) {
            // The answer's profile routes danted by its direct rule and EndLoopBlocks lifts the
            // block; without handleDirect the direct decision leaves danted to the system.
            app->SetProfile(answered, false);
            app->EndLoopBlocks();
            EXPECT_EQ(connect(Danted()), CClientProcessor::kNotProcessed);
        } else {
            // At 60 seconds the bound has passed, so the next danted connection is detected afresh
            // and refused with a new detection line.
            clock.Advance(std::chrono::seconds(1));
            EXPECT_EQ(connect(Danted()), CClientProcessor::kRefused);
            EXPECT_TRUE(HasLine(Lines(), "danted - Infinite loop connection detected"));
        }
    }
}

} // namespace
} // namespace corvantis::test
