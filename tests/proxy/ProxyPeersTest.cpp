/*
 * Runs the client handshake against real SOCKS server processes started within each test, with an
 * echo server or a greeting listener on loopback as the target. The ProxyPeers fixture owns the
 * echo server, and its Through helper connects to a peer, runs RunHandshake and, only on success,
 * pushes data through the tunnel and checks that it comes back unchanged. Cases cover address,
 * placeholder and name targets, password authentication, SOCKS4 against 4A, refused targets, and
 * targets that send first.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <thread>

#include "tests/peers/EchoServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/proxy/ProxyTestSupport.h"

namespace corvantis::test {
namespace {

// Size pushed each way through every tunnel that stands.
constexpr size_t kOneMiB = 1024 * 1024;

// Handshakes through real SOCKS servers to an echo server on loopback; a tunnel that stands must carry
// 1 MiB both ways unchanged.
class ProxyPeers : public ::testing::Test {
protected:
    // Runs before each test, ahead of the targets whose 198.18.0.x addresses the cases call
    // placeholders.
    void SetUp() override { UseTestPlaceholderRange(); }

    // Connects to the peer, runs the handshake and, when it succeeds, checks the tunnel.
    HandshakeResult Through(const PeerProcess& peer, const CProxy& proxy, const CHost& target)
    {
        // A fresh connection per call, so one peer serves several cases in turn.
        auto sock = ConnectTo(peer.port());
        const auto result = RunHandshake(proxy, target, *sock);
        // Failed handshakes skip the data check; the caller compares the error text.
        if (result.ok)
            ExpectEchoedUnchanged(*sock, kOneMiB);
        return result;
    }

    // Echo target, one per fixture instance; its port goes into each target.
    EchoServer m_echo;
};

TEST_F(ProxyPeers, MicrosocksCarriesDataByAddressAndByName)
{
    auto peer = startMicrosocks();
    struct Case {
        const char* name;
        CHost target;
    };
    // The placeholder carries the name localhost, so the client sends the name and the proxy has
    // to resolve it.
    const Case cases[] = {
        { "by address", AddressTarget("127.0.0.1", m_echo.port()) },
        { "placeholder by name", AddressTarget("198.18.0.7", m_echo.port(), "localhost") },
        { "name only", NameTarget("localhost", m_echo.port()) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Through(*peer, MakeProxy(kSocks5, peer->port()), c.target);
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.error, "");
    }
}

TEST_F(ProxyPeers, MicrosocksWithPassword)
{
    auto peer = startMicrosocks("alice", "secret");
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string error; // empty: the tunnel stands
    };
    // A wrong password and an unknown user give the same text; with no credentials the client
    // offers no authentication, and the server's demand for it is reported.
    const Case cases[] = {
        { "right password", "alice", "secret", "" },
        { "wrong password", "alice", "wrong", "Authentication failed." },
        { "unknown user", "mallory", "secret", "Authentication failed." },
        { "no authentication offered", "", "", "Proxy server requires authentication." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Through(
            *peer, MakeProxy(kSocks5, peer->port(), c.user, c.password), AddressTarget("127.0.0.1", m_echo.port()));
        EXPECT_EQ(result.ok, c.error.empty());
        EXPECT_EQ(result.error, c.error);
    }
}

TEST_F(ProxyPeers, DanteCarriesDataOverSocks5AndSocks4)
{
    auto peer = startDante();
    struct Case {
        const char* name;
        int type;
        CHost target;
        uint32_t options;
    };
    const Case cases[] = {
        { "SOCKS5 by address", kSocks5, AddressTarget("127.0.0.1", m_echo.port()), 0 },
        { "SOCKS5 by name", kSocks5, AddressTarget("198.18.0.8", m_echo.port(), "localhost"), 0 },
        { "SOCKS4 by address", kSocks4, AddressTarget("127.0.0.1", m_echo.port()), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Through(*peer, MakeProxy(c.type, peer->port(), "", "", c.options), c.target);
        // On failure the peer's log file is printed to help diagnose the server side.
        EXPECT_TRUE(result.ok) << result.error << "\n" << peer->readFile("danted.log");
        EXPECT_EQ(result.error, "");
    }
}

// dante does not resolve names for SOCKS4 clients: it answers code 91.
TEST_F(ProxyPeers, DanteRefusesSocks4A)
{
    auto peer = startDante();
    const auto result = Through(*peer, MakeProxy(kSocks4, peer->port(), "", "", ProxyOptionSocks4A),
        AddressTarget("198.18.0.9", m_echo.port(), "localhost"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Proxy server cannot establish a connection with the target.");
}

TEST_F(ProxyPeers, Socks4AServerResolvesTheName)
{
    auto peer = startSocks4aServer();
    // The user id bob and the name localhost are expected in the server's request log with result
    // 90.
    const auto result = Through(*peer, MakeProxy(kSocks4, peer->port(), "bob", "", ProxyOptionSocks4A),
        AddressTarget("198.18.0.10", m_echo.port(), "localhost"));
    EXPECT_TRUE(result.ok) << result.error;
    const std::string log = peer->readFile("requests.log");
    EXPECT_NE(
        log.find("user=bob host=localhost port=" + std::to_string(m_echo.port()) + " result=90"), std::string::npos)
        << log;
}

// A target port nobody listens on: each server's refusal reaches the user as the protocol's text.
TEST_F(ProxyPeers, RefusedTarget)
{
    // A loopback port reported as free, so a connection to it is expected to be refused.
    const uint16_t closedPort = freeLoopbackPort();
    const CHost target = AddressTarget("127.0.0.1", closedPort);
    const std::string refused5 = "Proxy server cannot establish a connection with the target - Connection refused.";
    {
        SCOPED_TRACE("microsocks");
        auto peer = startMicrosocks();
        const auto result = Through(*peer, MakeProxy(kSocks5, peer->port()), target);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, refused5);
    }
    // One server process serves both the SOCKS5 and the SOCKS4 cases.
    auto dante = startDante();
    {
        SCOPED_TRACE("dante SOCKS5");
        const auto result = Through(*dante, MakeProxy(kSocks5, dante->port()), target);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, refused5);
    }
    {
        SCOPED_TRACE("dante SOCKS4");
        const auto result = Through(*dante, MakeProxy(kSocks4, dante->port()), target);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Proxy server cannot establish a connection with the target.");
    }
}

// A target that speaks first (a mail or ssh server's greeting): the proxy may pass the greeting on in the same
// segment as its reply, and the client must leave it in the socket for the application, whole.
TEST_F(ProxyPeers, TheTargetsFirstBytesReachTheApplication)
{
    const std::string banner = "220 banner.test ready\r\n";
    LoopbackListener target;
    // Accepts connections until accept returns an empty descriptor after target.shutdown(),
    // sending the banner to each client.
    std::thread greeter([&] {
        for (;;) {
            UniqueFd client = target.accept();
            if (!client)
                return;
            ::send(client.get(), banner.data(), banner.size(), MSG_NOSIGNAL);
        }
    });
    auto micro = startMicrosocks();
    auto dante = startDante();
    auto socks4a = startSocks4aServer();
    struct Case {
        const char* name;
        const PeerProcess* peer;
        int type;
        CHost target;
        uint32_t options;
    };
    const Case cases[] = {
        { "microsocks", micro.get(), kSocks5, AddressTarget("127.0.0.1", target.port()), 0 },
        { "dante SOCKS5 by name", dante.get(), kSocks5, NameTarget("localhost", target.port()), 0 },
        { "dante SOCKS4", dante.get(), kSocks4, AddressTarget("127.0.0.1", target.port()), 0 },
        { "SOCKS4A", socks4a.get(), kSocks4, NameTarget("localhost", target.port()), ProxyOptionSocks4A },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sock = ConnectTo(c.peer->port());
        const auto result = RunHandshake(MakeProxy(c.type, c.peer->port(), "", "", c.options), c.target, *sock);
        ASSERT_TRUE(result.ok) << result.error;
        std::string got;
        // Reads until the banner's length is reached: the pieces may arrive separately, but every
        // byte must still be in the socket after the handshake.
        while (got.size() < banner.size()) {
            char buffer[256];
            int error = 0;
            const ssize_t n = sock->Recv(buffer, sizeof buffer, 0, error);
            ASSERT_GT(n, 0) << "errno " << error;
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, banner);
    }
    // Shutting the listener ends the greeter's accept loop so that the join returns.
    target.shutdown();
    greeter.join();
}

} // namespace
} // namespace corvantis::test
