// The Negotiate token road across two processes: the proxy code of this process (the extension's side, with no
// Kerberos credentials) asks the application's GSS token service in a second process (which holds them) for
// each token, through the endpoint slot and the core hook.

#include "core/foundation/CoreHooks.h"
#include "core/proxy/GssNegotiate.h"
#include "ipc/GssEndpointSlot.h"
#include "ipc/GssHelperClient.h"
#include "tests/os/xpc/XpcTestSupport.h"
#include "tests/peers/EchoServer.h"
#include "tests/peers/HttpProxyPeers.h"
#include "tests/peers/KerberosRealm.h"
#include "tests/proxy/ProxyTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace corvantis {
namespace {

class GssTokenRoad : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_realm = std::make_unique<test::KerberosRealm>("localhost");
        s_realm->useInThisProcess();
        s_realm->addUser("alice", "alice-pw");
        s_realm->kinit("alice", "alice-pw");

        // The application: a process of its own, holding alice's credentials.
        std::vector<std::string> argv { "env" };
        for (const auto& [name, value] : s_realm->env())
            argv.push_back(name + "=" + value);
        argv.push_back(CORVANTIS_IPC_STUB);
        argv.push_back("gss-app");
        s_app = std::make_unique<test::LineReadingChild>(argv);
        const auto line = s_app->readLine(std::chrono::seconds(30));
        ASSERT_TRUE(line && line->rfind("endpoint ", 0) == 0) << line.value_or("(nothing)");
        // Handed over by the application, which runs as this user.
        s_endpoint = XpcEndpoint { line->substr(9), ::geteuid() };

        // This process plays the extension: the realm's configuration, but no credentials.
        s_noCredentials = std::make_unique<test::TempDir>();
        ::setenv("KRB5CCNAME", ("FILE:" + (*s_noCredentials / "none").string()).c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        s_app.reset();
        s_realm.reset();
        s_noCredentials.reset();
    }
    void SetUp() override { GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(s_endpoint)); }
    void TearDown() override
    {
        GssEndpointSlot::store(nullptr);
        SetCoreHooks({});
    }

    struct Outcome {
        bool ok = false;
        std::string text;
        std::vector<unsigned char> token;
    };
    static Outcome ask(const char* host, size_t textCapacity = kGssBufferCapacity,
        std::chrono::milliseconds limit = GssHelperClient::kTokenTimeout)
    {
        std::vector<char> text(textCapacity);
        std::vector<unsigned char> token(kGssBufferCapacity);
        size_t textLength = text.size();
        size_t tokenLength = token.size();
        Outcome o;
        o.ok = GssHelperClient::getTokenForProxyHost(host, &textLength, text.data(), &tokenLength, token.data(), limit);
        o.text.assign(text.data(), textLength);
        o.token.assign(token.begin(), token.begin() + static_cast<long>(tokenLength));
        return o;
    }

    static std::unique_ptr<test::KerberosRealm> s_realm;
    static std::unique_ptr<test::LineReadingChild> s_app;
    static std::unique_ptr<test::TempDir> s_noCredentials;
    static XpcEndpoint s_endpoint;
};

std::unique_ptr<test::KerberosRealm> GssTokenRoad::s_realm;
std::unique_ptr<test::LineReadingChild> GssTokenRoad::s_app;
std::unique_ptr<test::TempDir> GssTokenRoad::s_noCredentials;
XpcEndpoint GssTokenRoad::s_endpoint;

TEST_F(GssTokenRoad, ConnectThroughSquidWithATokenFromTheApplication)
{
    // This process cannot make the token itself.
    std::string error;
    std::vector<uint8_t> own;
    ASSERT_FALSE(GetNegotiateToken(error, own, "localhost"));

    test::EchoServer echo;
    auto squid = test::startSquid(s_realm->squidNegotiate());

    CoreHooks hooks;
    hooks.gssGetTokenForProxyHost = &GssHelperClient::gssGetTokenForProxyHost;
    SetCoreHooks(std::move(hooks));

    CProxy proxy("localhost", squid->port(), kProxyHttps, 1);
    proxy.m_AuthEnabled = true;
    proxy.m_Options = ProxyOptionNegotiate;
    const CHost target("127.0.0.1", echo.port(), false);
    auto socket = test::ConnectTo(squid->port());
    CProxyConnection connection(proxy, target, socket.get());
    ASSERT_TRUE(connection.Connect()) << connection.TakeErrorText() << "\n" << squid->readFile("cache.log");
    test::ExpectEcho(*socket, "a token from the other process");

    socket->Close();
    EXPECT_TRUE(test::waitUntil([&] { return squid->readFile("access.log").find("alice@") != std::string::npos; }))
        << squid->readFile("access.log");
}

TEST_F(GssTokenRoad, TwoConcurrentCallsEachGetTheirOwnReply)
{
    Outcome good;
    Outcome bad;
    std::thread first([&] { good = ask("localhost"); });
    std::thread second([&] { bad = ask("unknown.example"); });
    first.join();
    second.join();

    EXPECT_TRUE(good.ok) << good.text;
    EXPECT_TRUE(good.text.empty());
    ASSERT_GT(good.token.size(), 20u);
    EXPECT_EQ(good.token[0], 0x60);

    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.text.rfind("No valid token acquired for", 0), 0u) << bad.text;
    EXPECT_TRUE(bad.token.empty());
}

TEST_F(GssTokenRoad, ReasonIsCutToTheCallersCapacity)
{
    const Outcome whole = ask("unknown.example");
    ASSERT_GT(whole.text.size(), 10u);
    const Outcome cut = ask("unknown.example", 10);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.text, whole.text.substr(0, 10));
}

TEST_F(GssTokenRoad, NoEndpointGivesBothLengthsZero)
{
    GssEndpointSlot::store(nullptr);
    const Outcome o = ask("localhost");
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(o.text.empty());
    EXPECT_TRUE(o.token.empty());
}

// An application whose Kerberos library waits on a KDC that never answers: it holds alice's credentials, but its
// configuration names a KDC address that accepts the connection and stays silent, so every request for a service
// ticket it does not hold yet hangs inside the library.
class StalledApplication {
public:
    explicit StalledApplication(const test::KerberosRealm& realm)
    {
        std::vector<std::string> argv { "env" };
        for (auto [name, value] : realm.env()) {
            if (name == "KRB5_CONFIG") {
                std::ifstream in(value);
                std::stringstream text;
                text << in.rdbuf();
                std::string conf = text.str();
                const std::string kdc = "kdc = 127.0.0.1:" + std::to_string(realm.kdcPort());
                conf.replace(conf.find(kdc), kdc.size(), "kdc = 127.0.0.1:" + std::to_string(m_silentKdc.port()));
                value = (m_dir / "krb5.conf").string();
                std::ofstream(value) << conf;
            }
            argv.push_back(name + "=" + value);
        }
        argv.push_back(CORVANTIS_IPC_STUB);
        argv.push_back("gss-app");
        m_app = std::make_unique<test::LineReadingChild>(argv);
        const auto line = m_app->readLine(std::chrono::seconds(30));
        if (!line || line->rfind("endpoint ", 0) != 0)
            throw std::runtime_error("the stalled application did not start: " + line.value_or("(nothing)"));
        m_endpoint = XpcEndpoint { line->substr(9), ::geteuid() };
    }
    const XpcEndpoint& endpoint() const { return m_endpoint; }
    // Waits until the application's library knocks at the silent KDC, that is, until a token request is stuck
    // inside it.
    bool waitUntilStuck(std::chrono::milliseconds limit) const
    {
        pollfd knock { m_silentKdc.fd(), POLLIN, 0 };
        return ::poll(&knock, 1, static_cast<int>(limit.count())) == 1;
    }
    void quit() { m_app->stop(); }

private:
    test::TempDir m_dir;
    test::LoopbackListener m_silentKdc;
    std::unique_ptr<test::LineReadingChild> m_app;
    XpcEndpoint m_endpoint;
};

TEST_F(GssTokenRoad, StalledApplicationTimesOutAtTheLimit)
{
    StalledApplication stalled(*s_realm);
    GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(stalled.endpoint()));
    const auto limit = std::chrono::milliseconds(500);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = ask("stalled.test", kGssBufferCapacity, limit);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "internal timeout");
    EXPECT_TRUE(o.token.empty());
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

// The application restarts while a request waits on it: the request ends as soon as the old application is gone,
// not at its limit, and the next one goes to the new application and gets its token.
TEST_F(GssTokenRoad, ApplicationRestartingMidRequest)
{
    StalledApplication stalled(*s_realm);
    GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(stalled.endpoint()));
    const auto limit = std::chrono::seconds(60);
    Outcome inFlight;
    std::chrono::steady_clock::duration elapsed {};
    std::thread caller([&] {
        const auto start = std::chrono::steady_clock::now();
        inFlight = ask("stalled.test", kGssBufferCapacity, limit);
        elapsed = std::chrono::steady_clock::now() - start;
    });
    EXPECT_TRUE(stalled.waitUntilStuck(std::chrono::seconds(30)));
    stalled.quit();
    GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(s_endpoint));
    caller.join();
    EXPECT_FALSE(inFlight.ok);
    EXPECT_EQ(inFlight.text, "internal timeout");
    EXPECT_TRUE(inFlight.token.empty());
    EXPECT_LT(elapsed, limit / 2);

    const Outcome next = ask("localhost");
    EXPECT_TRUE(next.ok) << next.text;
    ASSERT_FALSE(next.token.empty());
    EXPECT_EQ(next.token[0], 0x60);
}

} // namespace
} // namespace corvantis
