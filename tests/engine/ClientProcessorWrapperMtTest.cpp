#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/profile/ConnRecord.h"
#include "core/profile/ProfileFile.h"
#include "core/profile/Proxy.h"
#include "core/profile/Rule.h"
#include "extension/engine/AppNameWrapper.h"
#include "extension/engine/ClientProcessor.h"
#include "extension/engine/ClientProcessorWrapper.h"
#include "extension/engine/CorvantisAppProxy.h"
#include "extension/engine/CorvantisCoreWrapper.h"
#include "extension/engine/DnsCodec.h"
#include "platform/ConnectLoop.h"
#include "platform/PlistValue.h"
#include "platform/UniqueFd.h"
#include "tests/driver/EngineDriver.h"
#include "tests/engine/DnsWire.h"
#include "tests/engine/WrapperTestSupport.h"
#include "tests/peers/Dnsmasq.h"
#include "tests/peers/EchoServer.h"
#include "tests/peers/HttpProxyPeers.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/support/LogLines.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"

namespace corvantis::test {
namespace {

// An application that the profile below sends through microsocks; every other one goes directly.
AppNameWrapper Proxied(int pid)
{
    return AppNameWrapper("", "proxied", "", "", "/usr/bin/proxied", pid);
}

AppNameWrapper Plain(int pid)
{
    return AppNameWrapper("", "plain", "", "", "/usr/bin/plain", pid);
}

// Reads the engine's polled texts, the list snapshot and the traffic samples over and over, as the application's
// polling and the connections window do, until told to stop.
class Poller {
public:
    explicit Poller(CCorvantisAppProxy& app)
        : m_thread([this, &app] {
            while (!m_stop.load()) {
                const std::string list = CorvantisCoreWrapper::getConnections();
                const std::string stats = CorvantisCoreWrapper::getStatText();
                std::vector<uint8_t> up;
                std::vector<uint8_t> down;
                CorvantisCoreWrapper::getTrafficDataUp(up, down);
                for (const auto& record : app.GetConnectionsSnapshot())
                    (void)record->GetText();
                if (!list.empty() && stats.find("Total") != std::string::npos)
                    ++rounds;
            }
        })
    {
    }
    ~Poller() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::atomic<uint64_t> rounds { 0 };

private:
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// A loopback server that, for each connection, sends `size` bytes at once and then closes its side completely,
// whatever the client is still sending.
class SendAndCloseServer {
public:
    explicit SendAndCloseServer(size_t size)
        : m_data(Pattern(size, 5))
    {
        m_thread = std::thread([this] {
            for (;;) {
                UniqueFd connection = m_listener.accept();
                if (!connection)
                    return;
                sendAll(connection.get(), m_data);
            }
        });
    }
    ~SendAndCloseServer()
    {
        m_listener.shutdown();
        m_thread.join();
    }
    uint16_t port() const { return m_listener.port(); }

private:
    std::vector<uint8_t> m_data;
    LoopbackListener m_listener { "127.0.0.1", 128 };
    std::thread m_thread;
};

class WrapperMtTest : public WrapperTest {
protected:
    void SetUp() override
    {
        WrapperTest::SetUp();
        // Per-connection lines would flood the screen queue; the test reads none of them.
        GetLog().SetScreenLevel(kLogError);
    }
    void TearDown() override
    {
        CClientProcessor::SetConnectionLimit(CClientProcessor::kDefaultConnectionLimit);
        WrapperTest::TearDown();
    }
    // Direct for everything but the application "proxied", which goes through `proxy`.
    void UseSplitProfile(const CProxy& proxy)
    {
        CRule viaProxy = RuleWith("Proxied application", kActionProxy, proxy.m_Id);
        viaProxy.m_Apps = { "proxied" };
        viaProxy.m_AppsLower = { "proxied" };
        viaProxy.m_AppsText = "proxied";
        UseProfile({ proxy }, { viaProxy, RuleWith("Default", kActionDirect) });
    }
};

// Many flows at once on three roads (directly, through microsocks, and to a placeholder address whose name the
// resolver answers before the connect), each carrying its own data both ways, while the engine's texts are
// polled, name requests are answered and the profile is applied again. Every flow gets back exactly its bytes.
TEST_F(WrapperMtTest, ManyFlowsAtOnceCarryTheirOwnBytes)
{
    EchoServer echo;
    auto microsocks = startMicrosocks();
    const CProxy socks5("127.0.0.1", microsocks->port(), kProxySocks5, 1);
    UseSplitProfile(socks5);
    ASSERT_TRUE(app.GetDnsStorage().AddRealIPv4(htonl(INADDR_LOOPBACK), "echo.test", 600, true));
    const std::string placeholder = Text(Placeholder("echo.test"));

    enum Road { kDirect, kProxy, kResolved };
    constexpr int kFlowsPerRoad = 20;
    constexpr size_t kSize = 96 * 1024;
    EngineDriver driver(app);
    Poller poller(app);

    std::atomic<bool> stopSide { false };
    std::atomic<int> answered { 0 };
    std::thread sideWork([&] {
        // Name requests from another application's queue, and the application sending its profile again.
        // A new name each time: repeating one would rightly be taken for a DNS loop.
        const AppNameWrapper asking = Proxied(4242);
        CProfileData profile;
        app.GetProfile(profile, false);
        std::string profileText;
        EXPECT_TRUE(ProfileToXmlString(profile, profileText));
        // The application's settings keep the placeholder subnet the flows use.
        PlistDict settings;
        settings["InternalSubnetNumber"] = PlistValue(int64_t { 10 });
        settings["MaxConnCount"] = PlistValue(int64_t { 3000 });
        for (int n = 0; !stopSide.load(); ++n) {
            if (n % 4 == 0) {
                const std::string error = CorvantisCoreWrapper::settingsUpdateNotification(
                    n == 0 ? std::optional<PlistDict>(settings) : std::nullopt, profileText);
                EXPECT_EQ(error, "");
                CorvantisCoreWrapper::putLog(false, false, "side work " + std::to_string(n));
                (void)CorvantisCoreWrapper::getLogMessages();
            }
            DnsWire wire;
            wire.header(0x4242, 0x0100, 1, 0, 0, 0).name({ "side" + std::to_string(n), "example", "org" });
            wire.u16(kDnsTypeA).u16(1);
            auto wrapper = ClientProcessorWrapper::create(app);
            answered += wrapper->processDnsRequest(wire.bytes, asking, "192.0.2.53", 53, false, driver.EventManager(),
                [](const std::string&, std::optional<std::vector<uint8_t>>) {});
            app.SetProfile(profile, false);
        }
    });

    struct Outcome {
        int decision = -1;
        std::optional<bool> connected;
        size_t received = 0;
        bool same = false;
        bool closed = false;
        std::string ruleName;
    };
    std::vector<Outcome> outcomes(3 * kFlowsPerRoad);
    std::vector<std::thread> flows;
    for (int i = 0; i < 3 * kFlowsPerRoad; ++i) {
        flows.emplace_back([&, i] {
            const Road road = static_cast<Road>(i % 3);
            const AppNameWrapper who = road == kProxy ? Proxied(1000 + i) : Plain(1000 + i);
            auto flow = driver.Open(who, road == kResolved ? placeholder : "127.0.0.1", echo.port());
            Outcome& outcome = outcomes[static_cast<size_t>(i)];
            outcome.decision = flow->Decision();
            outcome.connected = flow->WaitConnected();
            if (outcome.connected != std::optional<bool>(true))
                return;
            const auto data = Pattern(kSize, static_cast<uint32_t>(i + 1));
            const auto back = Exchange(flow->AppSocket(), data, data.size());
            outcome.received = back.size();
            outcome.same = back == data;
            outcome.closed = flow->WaitClosed();
            outcome.ruleName = flow->Wrapper()->GetConnection()->GetRuleName();
        });
    }
    for (auto& thread : flows)
        thread.join();
    stopSide = true;
    sideWork.join();
    poller.Stop();

    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE("flow " + std::to_string(i));
        const Outcome& outcome = outcomes[i];
        EXPECT_EQ(outcome.decision, ClientProcessorWrapper::kTaken);
        ASSERT_EQ(outcome.connected, std::optional<bool>(true));
        EXPECT_EQ(outcome.received, kSize);
        EXPECT_TRUE(outcome.same);
        EXPECT_TRUE(outcome.closed);
        EXPECT_EQ(outcome.ruleName, i % 3 == kProxy ? "Proxied application" : "Default");
    }
    EXPECT_GT(poller.rounds.load(), 0u);
    EXPECT_GT(answered.load(), 0);
    EXPECT_FALSE(HasLineWith(Lines(), "Infinite loop"));
}

// Ends racing each other: the application closes its socket right after writing while the remote sends and
// closes; the remote closes while the application still writes; the user cancels the connection while data
// flows both ways. Every flow ends, its record is closed, and nothing is left waiting.
TEST_F(WrapperMtTest, ClosesFromBothSidesRaceWithoutLosingAFlow)
{
    EchoServer echo;
    SendAndCloseServer closing(64 * 1024);
    auto microsocks = startMicrosocks();
    UseSplitProfile(CProxy("127.0.0.1", microsocks->port(), kProxySocks5, 1));

    enum Race { kAppClosesWhileRemoteCloses, kRemoteClosesWhileAppWrites, kUserCancels };
    constexpr int kFlows = 48;
    EngineDriver driver(app);
    Poller poller(app);

    struct Ends {
        std::optional<bool> connected;
        bool closed = false;
        bool recordClosed = false;
    };
    std::vector<Ends> ends(kFlows); // one element per thread
    std::vector<std::thread> threads;
    for (int i = 0; i < kFlows; ++i) {
        threads.emplace_back([&, i] {
            const Race race = static_cast<Race>(i % 3);
            const AppNameWrapper who = (i / 3) % 2 ? Proxied(2000 + i) : Plain(2000 + i);
            const uint16_t port = race == kUserCancels ? echo.port() : closing.port();
            auto flow = driver.Open(who, "127.0.0.1", port);
            ends[static_cast<size_t>(i)].connected = flow->WaitConnected();
            if (ends[static_cast<size_t>(i)].connected != std::optional<bool>(true))
                return;
            const auto data = Pattern(256 * 1024, static_cast<uint32_t>(i));
            const int socket = flow->AppSocket();
            std::thread writer([&] { sendAll(socket, data); });
            switch (race) {
            case kAppClosesWhileRemoteCloses:
                writer.join();
                flow->CloseApp();
                break;
            case kRemoteClosesWhileAppWrites: {
                std::vector<uint8_t> buffer(65536);
                for (;;) {
                    pollfd p { socket, POLLIN, 0 };
                    if (::poll(&p, 1, 60000) <= 0 || ::recv(socket, buffer.data(), buffer.size(), 0) <= 0)
                        break;
                }
                ::shutdown(socket, SHUT_RDWR);
                writer.join();
                break;
            }
            case kUserCancels:
                // The engine alone must end the flow; the application's socket is only shut afterwards so a
                // failing test does not hang in the writer.
                flow->Record()->Close();
                ends[static_cast<size_t>(i)].closed = flow->WaitClosed();
                ::shutdown(socket, SHUT_RDWR);
                writer.join();
                break;
            }
            if (race != kUserCancels)
                ends[static_cast<size_t>(i)].closed = flow->WaitClosed();
            ends[static_cast<size_t>(i)].recordClosed = flow->Record()->IsClosed();
        });
    }
    for (auto& thread : threads)
        thread.join();
    poller.Stop();

    for (int i = 0; i < kFlows; ++i) {
        SCOPED_TRACE("flow " + std::to_string(i));
        ASSERT_EQ(ends[static_cast<size_t>(i)].connected, std::optional<bool>(true));
        EXPECT_TRUE(ends[static_cast<size_t>(i)].closed);
        EXPECT_TRUE(ends[static_cast<size_t>(i)].recordClosed);
    }
}

// Everything else a connection can go through, at once: plain HTTP through tinyproxy, placeholders whose names
// do not resolve (failed on the connect queue), a proxy nobody listens on, the user canceling connects under way,
// and the placeholder server answering name requests from dnsmasq. Each flow reports exactly one outcome.
TEST_F(WrapperMtTest, HttpFailuresCancelsAndResolvedAnswersAtOnce)
{
    Dnsmasq dnsmasq({ "--host-record=web.test,192.0.2.80" });
    ASSERT_TRUE(dnsmasq.ready());
    HttpOrigin origin("hello from the origin");
    EchoServer echo;
    auto tinyproxy = startTinyproxy();
    auto microsocks = startMicrosocks();
    const uint16_t dead = freeLoopbackPort();

    CProxy http("127.0.0.1", tinyproxy->port(), kProxyHttp, 1);
    CProxy socks("127.0.0.1", microsocks->port(), kProxySocks5, 2);
    CProxy nobody("127.0.0.1", dead, kProxySocks5, 3);
    auto ruleFor = [](const char* app, int action, int64_t id) {
        CRule rule = RuleWith(std::string("For ") + app, action, id);
        rule.m_Apps = { app };
        rule.m_AppsLower = { app };
        rule.m_AppsText = app;
        return rule;
    };
    UseProfile({ http, socks, nobody },
        { ruleFor("web", kActionProxy, 1), ruleFor("socks", kActionProxy, 2), ruleFor("dead", kActionProxy, 3),
            RuleWith("Default", kActionDirect) });
    const std::string unresolvable = Text(Placeholder("nosuch.test"));

    EngineDriver::Options options;
    options.resolver.systemServers = "127.0.0.1:" + std::to_string(dnsmasq.port());
    options.resolver.systemFamilies = { AF_INET, AF_INET6 };
    EngineDriver driver(app, options);
    Poller poller(app);

    enum Kind { kHttp, kUnresolvable, kDeadProxy, kCanceled, kKinds };
    constexpr int kFlows = 48;
    struct Outcome {
        std::optional<bool> connected;
        bool closed = false;
        std::string reply;
    };
    std::vector<Outcome> outcomes(kFlows);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFlows; ++i) {
        threads.emplace_back([&, i] {
            Outcome& outcome = outcomes[static_cast<size_t>(i)];
            const auto kind = static_cast<Kind>(i % kKinds);
            const char* name
                = kind == kHttp ? "web" : (kind == kDeadProxy ? "dead" : (kind == kCanceled ? "socks" : "plain"));
            const AppNameWrapper who("", name, "", "", std::string("/usr/bin/") + name, 3000 + i);
            std::shared_ptr<EngineFlow> flow;
            switch (kind) {
            case kHttp:
                flow = driver.Open(who, "127.0.0.1", origin.port());
                break;
            case kUnresolvable:
                flow = driver.Open(who, unresolvable, 80);
                break;
            case kDeadProxy:
            case kCanceled:
                flow = driver.Open(who, "127.0.0.1", echo.port());
                break;
            default:
                break;
            }
            if (kind == kCanceled)
                flow->Record()->Close();
            outcome.connected = flow->WaitConnected();
            if (kind == kHttp && outcome.connected == std::optional<bool>(true))
                outcome.reply = HttpExchange(flow->AppSocket(),
                    { "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n\r\n" });
            if (kind == kCanceled && outcome.connected == std::optional<bool>(true))
                (void)Exchange(flow->AppSocket(), Pattern(1000, 1)); // ends at once: the remote is shut down
            outcome.closed = flow->WaitClosed();
        });
    }

    // Meanwhile, name requests to the placeholder server.
    std::atomic<int> answers { 0 };
    std::atomic<int> failures { 0 };
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&, t] {
            const AppNameWrapper asking("", "plain", "", "", "/usr/bin/plain", 5000 + t);
            for (int n = 0; n < 25; ++n) {
                DnsWire wire;
                wire.header(static_cast<uint16_t>(n), 0x0100, 1, 0, 0, 0);
                wire.name({ n % 5 == 0 ? "nosuch" : "web", "test" }).u16(kDnsTypeA).u16(1);
                std::promise<bool> done;
                auto wrapper = ClientProcessorWrapper::create(app, options.resolver);
                if (!wrapper->processDnsRequest(wire.bytes, asking, "10.0.0.1", 53, true, driver.EventManager(),
                        [&](const std::string&, std::optional<std::vector<uint8_t>> answer) {
                            done.set_value(answer.has_value());
                        })) {
                    ++failures;
                    continue;
                }
                auto future = done.get_future();
                if (future.wait_for(30s) != std::future_status::ready)
                    ++failures;
                else if (future.get())
                    ++answers;
            }
        });
    }
    for (auto& thread : askers)
        thread.join();
    for (auto& thread : threads)
        thread.join();
    poller.Stop();

    for (int i = 0; i < kFlows; ++i) {
        SCOPED_TRACE("flow " + std::to_string(i));
        const Outcome& outcome = outcomes[static_cast<size_t>(i)];
        ASSERT_TRUE(outcome.connected.has_value());
        EXPECT_TRUE(outcome.closed);
        switch (static_cast<Kind>(i % kKinds)) {
        case kHttp:
            EXPECT_EQ(outcome.connected, std::optional<bool>(true));
            EXPECT_NE(outcome.reply.find("\r\n\r\nhello from the origin"), std::string::npos) << outcome.reply;
            break;
        case kUnresolvable:
        case kDeadProxy:
            EXPECT_EQ(outcome.connected, std::optional<bool>(false));
            break;
        default:
            break; // a cancel may come before or after the connect
        }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(answers.load(), 4 * 20);
}

// Many fresh flows of one application offered at once, beyond the connection limit, with loop detection on: the
// loop handling fires on them and the limit turns the rest away, yet nothing is held. Every taken flow carries
// its bytes and ends, every other one has ended at once, and no record stays open.
TEST_F(WrapperMtTest, FlowsOfOneApplicationBeyondTheLimitAllEnd)
{
    constexpr uint64_t kLimit = 2 * CCorvantisAppProxy::kConnLoopCount + 10;
    constexpr int kFlows = static_cast<int>(kLimit) + 20;
    EchoServer echo;
    UseProfile({}, { RuleWith("Default", kActionDirect) });
    // So many flows of one application to one target, all open when the loop check looks, are a loop to it, and
    // a loop's flows are refused long before the limit: the limit is what this test is about.
    CProfileData profile;
    app.GetProfile(profile, false);
    profile.m_ConnectionLoopDetection = false;
    app.SetProfile(profile, false);
    ASSERT_FALSE(app.GetProfileLoopOption());
    CClientProcessor::SetConnectionLimit(kLimit);
    EngineDriver driver(app);

    struct Outcome {
        int decision = -1;
        std::optional<bool> connected;
        bool same = false;
        bool ended = false;
    };
    std::vector<Outcome> outcomes(kFlows);
    // All flows are listed and still open when the loop check looks, as with an application opening them at once.
    std::latch opened(kFlows);
    std::vector<std::thread> threads;
    for (int i = 0; i < kFlows; ++i) {
        threads.emplace_back([&, i] {
            Outcome& outcome = outcomes[static_cast<size_t>(i)];
            auto flow = driver.Open(Plain(6000 + i), "127.0.0.1", echo.port());
            outcome.decision = flow->Decision();
            opened.arrive_and_wait();
            if (flow->Started()) {
                outcome.connected = flow->WaitConnected();
                if (outcome.connected == std::optional<bool>(true)) {
                    const auto data = Pattern(4096, static_cast<uint32_t>(i));
                    outcome.same = Exchange(flow->AppSocket(), data) == data;
                }
            }
            outcome.ended = flow->WaitClosed();
        });
    }
    for (auto& thread : threads)
        thread.join();

    int taken = 0;
    for (int i = 0; i < kFlows; ++i) {
        SCOPED_TRACE("flow " + std::to_string(i));
        const Outcome& outcome = outcomes[static_cast<size_t>(i)];
        EXPECT_TRUE(outcome.ended);
        if (outcome.decision != ClientProcessorWrapper::kTaken)
            continue;
        ++taken;
        EXPECT_EQ(outcome.connected, std::optional<bool>(true));
        EXPECT_TRUE(outcome.same);
    }
    // The limit counts open connections: the one that finds it reached is the last taken (a few may pass it
    // together when they ask at the same moment).
    EXPECT_GT(taken, static_cast<int>(2 * CCorvantisAppProxy::kConnLoopCount));
    EXPECT_LT(taken, kFlows);
    const auto lines = Lines();
    EXPECT_TRUE(HasLineWith(lines, " connections total. Block new connection."));
    EXPECT_EQ(app.CountLiveConnections(), 0u);
}

// Sets the connect threads' idle time for a test's length.
class ConnectThreadIdleTimeScope final {
public:
    explicit ConnectThreadIdleTimeScope(std::chrono::milliseconds idle)
    {
        ClientProcessorWrapper::SetConnectThreadIdleTime(idle);
    }
    ~ConnectThreadIdleTimeScope()
    {
        ClientProcessorWrapper::SetConnectThreadIdleTime(ClientProcessorWrapper::kConnectThreadIdleTime);
    }
    ConnectThreadIdleTimeScope(const ConnectThreadIdleTimeScope&) = delete;
    ConnectThreadIdleTimeScope& operator=(const ConnectThreadIdleTimeScope&) = delete;
};

class ConnectLimitTest : public WrapperMtTest, public testing::WithParamInterface<int> { };

// The limit of connects in progress holds at its full size: with 300 connects waiting on a proxy that never
// answers, the 301st waits for a unit until one of them ends, and a connect that the user cancels ends at once,
// whether it waits on a thread of its own (SOCKS4) or on the connect loop (SOCKS5). Once all have ended, the
// connect threads beyond the few kept end after their idle time, and not before it.
TEST_P(ConnectLimitTest, ConnectBeyondTheLimitWaitsAndIdleConnectThreadsEnd)
{
    const bool onThreads = GetParam() == kProxySocks4;
    constexpr auto kIdle = 2s;
    const ConnectThreadIdleTimeScope idleTime(kIdle);
    constexpr long kLimit = ClientProcessorWrapper::kMaxConnectsInProgress;
    // Takes every connection into its accept queue and never answers: each connect waits in its handshake.
    LoopbackListener silent("127.0.0.1", 1024);
    UseProfile({ CProxy("127.0.0.1", silent.port(), GetParam(), 1) }, { RuleWith("Silent", kActionProxy, 1) });
    CClientProcessor::SetConnectionLimit(1000);

    // Opening the 300 may take longer than a handshake's usual time-out on a loaded machine: the first would end
    // by themselves, hand their units on and leave their threads to the next, before the limit is even reached.
    // Here only the test ends a connect.
    EngineDriver::Options options;
    options.connectTimeout = std::chrono::minutes(10);
    EngineDriver driver(app, options);
    std::vector<std::shared_ptr<EngineFlow>> flows;
    // Whatever happens, no flow is left waiting on the silent proxy.
    struct CancelAll {
        std::vector<std::shared_ptr<EngineFlow>>& flows;
        ~CancelAll()
        {
            for (const auto& flow : flows)
                if (const auto record = flow->Record())
                    record->Close();
        }
    } cancelAll { flows };
    // One application each: the engine's limit of connections per application stays out of the way.
    const auto application = [](long i) {
        const std::string name = "app" + std::to_string(i);
        return AppNameWrapper("", name, "", "", "/usr/bin/" + name, 20000 + static_cast<int>(i));
    };
    for (long i = 0; i < kLimit; ++i) {
        flows.push_back(driver.Open(application(i), "127.0.0.1", 9));
        ASSERT_TRUE(flows.back()->Started()) << i;
    }
    if (onThreads) {
        EXPECT_GE(ClientProcessorWrapper::ConnectThreadCount(), static_cast<std::size_t>(kLimit));
    } else {
        EXPECT_TRUE(waitUntil([] { return ConnectLoop::instance().count() == static_cast<std::size_t>(kLimit); }))
            << ConnectLoop::instance().count() << " connects on the loop";
    }

    std::atomic<bool> returned { false };
    std::shared_ptr<EngineFlow> beyond;
    std::thread opener([&] {
        beyond = driver.Open(application(kLimit), "127.0.0.1", 9);
        returned = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(returned.load()) << "the connect beyond the limit started without a unit";

    // One connect ends (the user cancels it): its unit goes to the one that waited.
    const auto released = std::chrono::steady_clock::now();
    flows.front()->Record()->Close();
    EXPECT_EQ(flows.front()->WaitConnected(), std::optional<bool>(false));
    opener.join();
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->Started());
    flows.push_back(beyond);

    for (const auto& flow : flows)
        flow->Record()->Close();
    for (const auto& flow : flows)
        EXPECT_EQ(flow->WaitConnected(), std::optional<bool>(false));
    if (!onThreads) {
        EXPECT_TRUE(waitUntil([] { return ConnectLoop::instance().count() == 0; }));
        return;
    }
    // No thread that ran one of these connects has waited its idle time yet while this holds.
    const std::size_t afterRelease = ClientProcessorWrapper::ConnectThreadCount();
    if (std::chrono::steady_clock::now() - released < kIdle) {
        EXPECT_GE(afterRelease, static_cast<std::size_t>(kLimit));
    }

    const auto deadline = std::chrono::steady_clock::now() + kIdle + 30s;
    while (ClientProcessorWrapper::ConnectThreadCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - released, kIdle);
    // None is kept, however long nothing comes.
    std::this_thread::sleep_for(kIdle + 500ms);
    EXPECT_EQ(ClientProcessorWrapper::ConnectThreadCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ConnectLimitTest, testing::Values(kProxySocks4, kProxySocks5),
    [](const testing::TestParamInfo<int>& info) { return info.param == kProxySocks4 ? "Socks4" : "Socks5"; });

// After a burst of connects, the threads it started end after their idle time even while single connects go on
// now and then: taking those in turn, each thread would get one before its idle time is out, and none would end.
TEST_F(WrapperMtTest, ConnectThreadsOfABurstEndUnderATrickleOfConnects)
{
    constexpr auto kIdle = 500ms;
    const ConnectThreadIdleTimeScope idleTime(kIdle);
    // Every connect waits in its handshake, on a thread of its own, until its flow is closed.
    LoopbackListener silent("127.0.0.1", 1024);
    UseProfile({ CProxy("127.0.0.1", silent.port(), kProxySocks4, 1) }, { RuleWith("Silent", kActionProxy, 1) });
    EngineDriver driver(app);
    int next = 0;
    // One application each: the engine's limit of connections per application stays out of the way.
    const auto open = [&] {
        const std::string name = "app" + std::to_string(next);
        return driver.Open(AppNameWrapper("", name, "", "", "/usr/bin/" + name, 20000 + next++), "127.0.0.1", 9);
    };
    const auto close = [](const std::shared_ptr<EngineFlow>& flow) {
        flow->Record()->Close();
        EXPECT_EQ(flow->WaitConnected(), std::optional<bool>(false));
    };

    constexpr std::size_t kBurst = 40;
    std::vector<std::shared_ptr<EngineFlow>> burst;
    for (std::size_t i = 0; i < kBurst; ++i) {
        burst.push_back(open());
        ASSERT_TRUE(burst.back()->Started());
    }
    ASSERT_GE(ClientProcessorWrapper::ConnectThreadCount(), kBurst);
    for (const auto& flow : burst)
        close(flow);

    // One connect at a time, each a few milliseconds long: forty threads in turn would each get one every tenth
    // of a second or so.
    const auto deadline = deadlineIn(60s);
    std::size_t threads = ClientProcessorWrapper::ConnectThreadCount();
    while (threads > 4 && std::chrono::steady_clock::now() < deadline) {
        const auto flow = open();
        ASSERT_TRUE(flow->Started());
        close(flow);
        // The thread that ran it is back waiting before the next comes.
        std::this_thread::sleep_for(5ms);
        threads = ClientProcessorWrapper::ConnectThreadCount();
    }
    EXPECT_LE(threads, 4u) << "of the " << kBurst << " connect threads the burst started, " << threads
                           << " live on under the trickle";
}

// A SOCKS5 proxy on this machine whose own outgoing connections the engine catches, as it catches those of every
// local application: each connect request it gets becomes a new flow of `identity` through `driver`, and it
// answers the request with that flow's outcome (success, or reply code 5). A rule that sends the proxy's own
// connections back to it makes a loop.
class CaughtLocalProxy {
public:
    CaughtLocalProxy(EngineDriver& driver, AppNameWrapper identity)
        : m_driver(driver)
        , m_identity(std::move(identity))
        , m_accepting([this] {
            for (;;) {
                UniqueFd connection = m_listener.accept();
                if (!connection)
                    return;
                std::lock_guard lock(m_mutex);
                m_serving.emplace_back([this, fd = std::move(connection)] { serve(fd.get()); });
            }
        })
    {
    }
    ~CaughtLocalProxy() { Finish(); }

    uint16_t port() const { return m_listener.port(); }
    // Stops accepting and waits until every request has been answered.
    void Finish()
    {
        m_listener.shutdown();
        if (m_accepting.joinable())
            m_accepting.join();
        std::lock_guard lock(m_mutex);
        for (auto& thread : m_serving)
            thread.join();
        m_serving.clear();
    }
    // The connect requests that reached the proxy.
    std::atomic<int> requests { 0 };

private:
    static bool ReadExactly(int fd, uint8_t* buffer, size_t count)
    {
        for (size_t got = 0; got < count;) {
            const ssize_t n = ::recv(fd, buffer + got, count - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    void serve(int fd)
    {
        uint8_t greeting[3];
        uint8_t request[10];
        if (!ReadExactly(fd, greeting, sizeof greeting) || !sendAll(fd, std::vector<uint8_t> { 5, 0 })
            || !ReadExactly(fd, request, sizeof request) || request[3] != 1)
            return;
        ++requests;
        char address[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, request + 4, address, sizeof address);
        const uint16_t port = static_cast<uint16_t>(request[8] << 8 | request[9]);
        const auto flow = m_driver.Open(m_identity, address, port);
        const bool connected = flow->Decision() == ClientProcessorWrapper::kTaken
            && flow->WaitConnected(std::chrono::seconds(120)) == std::optional<bool>(true);
        sendAll(fd, std::vector<uint8_t> { 5, static_cast<uint8_t>(connected ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0 });
    }

    EngineDriver& m_driver;
    const AppNameWrapper m_identity;
    LoopbackListener m_listener;
    std::mutex m_mutex;
    std::vector<std::thread> m_serving; // GUARDED_BY(m_mutex)
    std::thread m_accepting;
};

// A local proxy whose own connections the rules send back to it would loop: its first own connection is seen to
// go back into its own proxy (the proxy's listener is its own), so the loop is told once and that connection is
// refused, and everything unwinds: the application that started it gets a failure naming the proxy, and every
// connection ends with its record closed.
TEST(WrapperLoopTest, LocalProxyCaughtByItsOwnRuleIsStoppedAsALoop)
{
    TempDir home;
    CCorvantisAppProxy::Timing timing;
    // The failures of the unwinding loop follow each other; the throttle's waits between them need not be real.
    timing.throttle.unit = std::chrono::microseconds(50);
    // The check counts only connections opened within its window, and a loaded machine may take longer than
    // that for the loop's fifty connections one after another; the engine's clock stands still at the start,
    // so every connection of the loop falls in the window however slowly it comes.
    timing.clock = [start = std::chrono::steady_clock::now()] { return start; };
    CCorvantisAppProxy app(timing);
    ProgramHomeScope scope(Program::Extension, home.path(), &app, kLogVerbose);
    EchoServer target;
    const AppNameWrapper localProxy("", "localproxy", "", "", "/usr/bin/localproxy", 777);
    std::optional<bool> outcome;
    int requests = 0;
    {
        // Each connection of the loop waits in its handshake until the connection it led to is answered, so the
        // first waits for the whole loop: fifty connections one after another, which a loaded machine may not
        // open within the usual bound of a handshake. Timed out, the first would end the loop before it is found.
        EngineDriver::Options options;
        options.connectTimeout = std::chrono::seconds(120);
        EngineDriver driver(app, options);
        CaughtLocalProxy proxy(driver, localProxy);
        CProfileData profile;
        profile.m_Proxies = { CProxy("127.0.0.1", proxy.port(), kProxySocks5, 1) };
        profile.m_Rules = { RuleWith("Everything", kActionProxy, 1) };
        ASSERT_TRUE(profile.m_ConnectionLoopDetection);
        app.SetProfile(profile, false);
        app.SetProxyOwnerLookup([&](const std::string& host, uint16_t port) -> std::optional<CLogContext> {
            if (host == "127.0.0.1" && port == proxy.port())
                return localProxy.getName();
            return std::nullopt;
        });
        TakeScreenLines();

        const auto flow = driver.Open(Curl(), "127.0.0.1", target.port());
        ASSERT_EQ(flow->Decision(), ClientProcessorWrapper::kTaken);
        outcome = flow->WaitConnected(std::chrono::seconds(120));
        EXPECT_TRUE(flow->WaitClosed());
        proxy.Finish();
        requests = proxy.requests.load();
    }
    EXPECT_EQ(outcome, std::optional<bool>(false));
    // Curl's request alone reached the proxy: the proxy's own connection for it was the loop's first, refused.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(app.PopLoopApp(), std::optional<std::string>("localproxy"));
    EXPECT_EQ(app.PopLoopApp(), std::nullopt);

    const auto lines = TakeScreenLines();
    size_t detected = 0;
    size_t blocked = 0;
    for (const auto& line : lines) {
        detected += line.find("Infinite loop connection detected") != std::string::npos;
        blocked += line.find("connection blocked automatically (prevent infinite loop)") != std::string::npos;
    }
    EXPECT_EQ(detected, 1u);
    EXPECT_GE(blocked, 1u);
    const std::string failure
        = "curl - 127.0.0.1:" + std::to_string(target.port()) + " error : Could not connect through proxy 127.0.0.1:";
    EXPECT_TRUE(HasLineWith(lines, failure)) << failure;
    for (const auto& record : app.GetConnectionsSnapshot())
        EXPECT_TRUE(record->IsClosed()) << record->GetText();
    app.StopBackgroundThreads();
}

} // namespace
} // namespace corvantis::test
