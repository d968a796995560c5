/*
 * Checks that establishing a CTunnel in steps gives the same results as the blocking
 * ConnectEstablish. In the stepwise path, ConnectPrepare runs first and BeginEstablish hands out a
 * descriptor. A ConnectLoop then calls ContinueEstablish on readiness or at the hop deadline until
 * it stops answering Waiting, after which EndEstablish yields the socket and TakeErrorText the
 * error. Each failure case runs both ways against freshly built peers and compares the normalized
 * error texts and the failed-hop report counts. Other cases carry data over direct and SOCKS5
 * roads, and one closes the socket from another thread in the middle of the handshake.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/SafeSocket.h"
#include "core/profile/Chain.h"
#include "core/profile/ProfileData.h"
#include "core/profile/Proxy.h"
#include "core/profile/Rule.h"
#include "extension/engine/Tunnel.h"
#include "platform/ConnectLoop.h"
#include "tests/peers/EchoServer.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/peers/ScriptedProxy.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxiedConnections.h"

namespace corvantis::test {
namespace {

using namespace std::chrono_literals;
using Step = ScriptedProxy::Step;

// Only the proxy list is filled; chains stay empty, so these tests use only direct rules or proxy
// rules naming id 1.
CProfileData ProfileWith(const std::vector<CProxy>& proxies)
{
    CProfileData profile;
    profile.m_Proxies = proxies;
    return profile;
}

// The default id of -1 goes to direct rules, which name no proxy.
CRule RuleWith(int action, int64_t proxyId = -1)
{
    CRule rule;
    rule.m_Name = "Test rule";
    rule.m_Action = action;
    rule.m_ProxyId = proxyId;
    return rule;
}

// The id is always 1, matching RuleWith(kActionProxy, 1) at the call sites. The password option
// sets the same credentials that EstablishedConnectionsCarryData starts its password-protected
// peer with.
CProxy Socks5At(uint16_t port, bool withPassword = false)
{
    CProxy proxy("127.0.0.1", port, kProxySocks5, 1);
    if (withPassword) {
        proxy.m_AuthEnabled = true;
        proxy.m_UserName = "user";
        proxy.m_Password = "secret";
    }
    return proxy;
}

// The socket is null on failure. `waited` runs from just before BeginEstablish until EndEstablish
// has returned.
struct Outcome {
    std::shared_ptr<CSafeSocket> socket;
    std::string error;
    std::chrono::steady_clock::duration waited {};
};

// The establishment in steps, driven by `loop` as the engine drives it; `created` sees the socket first.
Outcome RunSteps(ConnectLoop& loop, CTunnel& tunnel,
    const std::function<void(const std::shared_ptr<CSafeSocket>&)>& created = nullptr)
{
    // Installed before BeginEstablish so the handler meets the socket as soon as it exists; the
    // close test starts its closer thread from here.
    if (created)
        tunnel.SetSocketCreatedHandler(created);
    // Loopback addresses need no resolution, and the tunnel must also say it can go on without a
    // blocking wait, which is the only path the engine drives in steps.
    EXPECT_EQ(tunnel.ConnectPrepare().kind, CTunnel::kConnectNow);
    EXPECT_TRUE(tunnel.CanEstablishWithoutWaiting());
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> over;
    // A negative descriptor leaves nothing to wait on, so one ContinueEstablish call must report
    // Failed at once. The promise is kept here because the loop never sees this tunnel.
    const int fd = tunnel.BeginEstablish();
    if (fd < 0) {
        EXPECT_EQ(tunnel.ContinueEstablish(false), CTunnel::Progress::Failed);
        over.set_value();
    } else {
        // The first callback returns true once establishment has left Waiting, ending the watch;
        // the second keeps the promise the test thread waits on below. The loop's deadline is the
        // tunnel's own hop deadline.
        EXPECT_TRUE(loop.watch(
            fd, tunnel.HopDeadline(),
            [&tunnel](
                bool deadlinePassed) { return tunnel.ContinueEstablish(deadlinePassed) != CTunnel::Progress::Waiting; },
            [&over] { over.set_value(); }));
    }
    // The 60-second bound makes a loop that never finishes fail the test instead of hanging it.
    // EndEstablish is called only after the loop is done with the descriptor.
    EXPECT_EQ(over.get_future().wait_for(60s), std::future_status::ready);
    Outcome outcome;
    outcome.socket = tunnel.EndEstablish();
    outcome.waited = std::chrono::steady_clock::now() - start;
    // Taken after EndEstablish, so it holds the final failure text of the whole establishment.
    outcome.error = tunnel.TakeErrorText();
    return outcome;
}

// What a connection meets, made afresh for each road (a scripted proxy serves one connection).
struct Road {
    // An empty list means a direct connection to the target.
    std::vector<CProxy> proxies; // none: direct
    uint16_t targetPort = 0;
    // Null for roads that use a closed port or the standing SOCKS5 peer, which can serve any
    // number of connections.
    std::unique_ptr<ScriptedProxy> scripted;
};

// The establishment in steps fails with the words of the one that waits on its thread, and reports the same
// failed first hop, for every way a direct connect or a SOCKS5 proxy can fail.
TEST(TunnelSteps, FailuresReadAsTheWaitingConnectsDo)
{
    // One standing SOCKS5 peer serves every case that needs a real proxy.
    auto microsocks = startMicrosocks();
    // Nothing listens on this loopback port, so connects to it are refused.
    const uint16_t closed = freeLoopbackPort();
    // Builds a fresh road around a new scripted proxy each time it is called, because a script
    // serves a single connection. The target port is fixed at 80.
    const auto scripted = [](std::vector<Step> script, bool withPassword = false) {
        Road road;
        road.scripted = std::make_unique<ScriptedProxy>(std::move(script));
        road.proxies = { Socks5At(road.scripted->port(), withPassword) };
        road.targetPort = 80;
        return road;
    };
    struct Case {
        const char* name;
        std::function<Road()> road;
        // True only in the two cases whose first connect goes to the closed port. Failures that
        // happen after the first hop has connected must report no failed hop.
        bool failedHop; // the first hop's connect failed
    };
    const Case cases[] = {
        { "direct to a closed port",
            [&] {
                return Road { {}, closed, nullptr };
            },
            true },
        { "unreachable proxy",
            [&] {
                return Road { { Socks5At(closed) }, 80, nullptr };
            },
            true },
        { "target unreachable through the proxy",
            [&] {
                return Road { { Socks5At(microsocks->port()) }, closed, nullptr };
            },
            false },
        { "connect refused by the proxy",
            [&] {
                return scripted({ Step::read(3), Step::write({ 5, 0 }), Step::read(10),
                    Step::write({ 5, 5, 0, 1, 0, 0, 0, 0, 0, 0 }) });
            },
            false },
        { "proxy asks for a password",
            [&] {
                return scripted({ Step::read(3), Step::write({ 5, 2 }) });
            },
            false },
        { "password refused",
            [&] {
                return scripted({ Step::read(3), Step::write({ 5, 2 }), Step::read(14), Step::write({ 1, 1 }) }, true);
            },
            false },
        { "proxy closes after the greeting",
            [&] {
                return scripted({ Step::read(3), Step::closeConnection() });
            },
            false },
        { "reply with an unknown address type",
            [&] {
                return scripted({ Step::read(3), Step::write({ 5, 0 }), Step::read(10),
                    Step::write({ 5, 0, 0, 9, 0, 0, 0, 0, 0, 0 }) });
            },
            false },
        { "proxy silent after the greeting", [&] { return scripted({ Step::read(3) }); }, false },
        { "proxy silent after accepting", [&] { return scripted({}); }, false },
    };
    // A single loop serves every case and both ways; the check at the end shows it has let go of
    // every descriptor.
    ConnectLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Index 0 holds the blocking ConnectEstablish result and index 1 the stepwise result, both
        // for the error texts and the failed-hop counts.
        std::string texts[2];
        int reports[2] = { 0, 0 };
        // The road is rebuilt for each way, so each way meets its own scripted proxy on a
        // different port.
        for (int stepwise = 0; stepwise < 2; ++stepwise) {
            Road road = c.road();
            // Each way meets a scripted proxy of its own: its port is the one difference the texts may show.
            const auto normalized = [&road](std::string text) {
                if (!road.scripted)
                    return text;
                const std::string port = ":" + std::to_string(road.scripted->port());
                for (auto at = text.find(port); at != std::string::npos; at = text.find(port))
                    text.replace(at, port.size(), ":PORT");
                return text;
            };
            const CProfileData profile = ProfileWith(road.proxies);
            // Id 1 is the id that Socks5At gives its proxy.
            const CRule rule = road.proxies.empty() ? RuleWith(kActionDirect) : RuleWith(kActionProxy, 1);
            CTunnel tunnel(AddressTarget("127.0.0.1", road.targetPort), profile, rule);
            // Both ways get the same short time-out, which keeps the silent-proxy cases quick and
            // makes their texts comparable.
            tunnel.SetConnectTimeout(400ms);
            // Each way counts its own failed-hop reports, whichever host and flag are passed.
            tunnel.SetFailedHopHandler([&reports, stepwise](const CHost&, bool) { ++reports[stepwise]; });
            if (stepwise) {
                const Outcome outcome = RunSteps(loop, tunnel);
                EXPECT_EQ(outcome.socket, nullptr);
                texts[1] = normalized(outcome.error);
            } else {
                // An ASSERT here leaves the whole test, not only this case.
                ASSERT_EQ(tunnel.ConnectPrepare().kind, CTunnel::kConnectNow);
                EXPECT_EQ(tunnel.ConnectEstablish(), nullptr);
                texts[0] = normalized(tunnel.TakeErrorText());
            }
        }
        // An empty text would make the comparison below pass trivially, so the blocking way must
        // describe its failure.
        EXPECT_FALSE(texts[0].empty());
        EXPECT_EQ(texts[1], texts[0]);
        // The blocking way sets the expected count: one report when the first hop failed, none
        // otherwise. The stepwise way must then match it.
        EXPECT_EQ(reports[0], c.failedHop ? 1 : 0);
        EXPECT_EQ(reports[1], reports[0]);
    }
    // Zero watched descriptors remain after every case has finished.
    EXPECT_EQ(loop.count(), 0u);
}

// A connection made in steps carries data, directly, through SOCKS5 and through SOCKS5 with a password, and a
// proxy that answers a byte at a time within the hop's time still connects.
TEST(TunnelSteps, EstablishedConnectionsCarryData)
{
    EchoServer echo;
    auto microsocks = startMicrosocks();
    auto withPassword = startMicrosocks("user", "secret");
    const std::vector<uint8_t> reply = { 5, 0, 0, 1, 127, 0, 0, 1, 0, 80 };
    // Sends each reply byte 20 ms apart, well within the 10-second time-out set below. The last
    // read takes the four bytes sent after the connection is handed over.
    ScriptedProxy dribbling(
        { Step::read(3), Step::dribble({ 5, 0 }, 20ms), Step::read(10), Step::dribble(reply, 20ms), Step::read(4) });
    struct Case {
        const char* name;
        std::vector<CProxy> proxies;
        bool echoes;
    };
    // Only the scripted proxy does not echo, so that case checks the bytes it received instead.
    const Case cases[] = {
        { "direct", {}, true },
        { "SOCKS5", { Socks5At(microsocks->port()) }, true },
        { "SOCKS5 with a password", { Socks5At(withPassword->port(), true) }, true },
        { "SOCKS5 answering a byte at a time", { Socks5At(dribbling.port()) }, false },
    };
    ConnectLoop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CProfileData profile = ProfileWith(c.proxies);
        const CRule rule = c.proxies.empty() ? RuleWith(kActionDirect) : RuleWith(kActionProxy, 1);
        CTunnel tunnel(AddressTarget("127.0.0.1", echo.port()), profile, rule);
        tunnel.SetConnectTimeout(10s);
        const Outcome outcome = RunSteps(loop, tunnel);
        ASSERT_NE(outcome.socket, nullptr) << outcome.error;
        // Handed over as it connected, without waiting; the echo below waits.
        EXPECT_TRUE(outcome.socket->IsNonBlocking());
        // Cleared because the data exchange below uses blocking sends and receives.
        ASSERT_TRUE(outcome.socket->ClearNonBlocking());
        if (c.echoes) {
            ExpectEchoedUnchanged(*outcome.socket, 64 * 1024);
        } else {
            int error = 0;
            EXPECT_EQ(outcome.socket->Send("ping", 4, 0, error), 4) << error;
            outcome.socket->Close();
            // finish returns everything the scripted proxy received. Its last four bytes being
            // "ping" shows that data sent after the handshake reached the proxy over the same
            // connection.
            const auto sent = dribbling.finish();
            EXPECT_EQ(std::string(sent.end() - 4, sent.end()), "ping");
        }
    }
}

// A close from elsewhere while the handshake waits (the connection's record closed) ends the wait at once, not
// at the hop's deadline; the descriptor stays the tunnel's until the loop has let go of it.
TEST(TunnelSteps, ACloseFromElsewhereEndsTheWaitAtOnce)
{
    // The proxy reads the greeting and never answers, so only the close or the 30-second time-out
    // can end the wait.
    ScriptedProxy silent({ Step::read(3) });
    const CProfileData profile = ProfileWith({ Socks5At(silent.port()) });
    const CRule rule = RuleWith(kActionProxy, 1);
    CTunnel tunnel(AddressTarget("127.0.0.1", 80), profile, rule);
    tunnel.SetConnectTimeout(30s);
    ConnectLoop loop;
    std::thread closer;
    // The closer thread gets its own reference to the socket, so the socket outlives the tunnel's
    // hand-over while it sleeps 200 ms and closes it.
    const Outcome outcome = RunSteps(loop, tunnel, [&closer](const std::shared_ptr<CSafeSocket>& socket) {
        closer = std::thread([socket] {
            std::this_thread::sleep_for(200ms);
            socket->Close();
        });
    });
    // Joined before the checks, because `closer` would otherwise be destroyed while still
    // joinable.
    closer.join();
    EXPECT_EQ(outcome.socket, nullptr);
    EXPECT_FALSE(outcome.error.empty());
    // At least the closer's 200 ms and well under the 30-second time-out, which shows the close
    // ended the wait.
    EXPECT_GE(outcome.waited, 200ms);
    EXPECT_LT(outcome.waited, 20s);
}

} // namespace
} // namespace corvantis::test
