/*
 * Tests the provider host against scripted proxy providers. The fixture's factory hands the host
 * one ScriptedProxy per kind and records every status change the host reports, which Seen reads
 * back under a mutex. The tests cover the order of session states through start and stop, a start
 * that fails, a settings sink that refuses a DNS proxy's traffic, messages sent before any start,
 * flows routed by kind and port, and a provider that cancels itself.
 */
#include "os/netext/FlowInjector.h"
#include "os/netext/NEProviderHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace corvantis {
namespace {

// A proxy provider of the test's: starts as told (twice, to show the host counts the completion once) and takes
// what it is offered.
class ScriptedProxy final : public NETransparentProxyProvider {
public:
    // When set, the first completion of a start reports this error; the second completion always
    // reports success, so a host that honoured both calls would turn a failure into a success.
    std::optional<FlowError> startError;
    std::atomic<int> starts { 0 };
    std::atomic<int> stops { 0 };
    std::atomic<int> tcpFlows { 0 };
    std::atomic<int> udpFlows { 0 };
    std::atomic<int> messages { 0 };

    void startProxy(Completion completion) override
    {
        ++starts;
        // Calling the completion twice is deliberate: the tests expect exactly one completion and
        // the first result, error or not, to stand.
        completion(startError);
        completion(std::nullopt);
    }
    void stopProxy(int, std::function<void()> completion) override
    {
        ++stops;
        completion();
    }
    void handleAppMessage(const std::vector<uint8_t>& message, MessageCompletion completion) override
    {
        ++messages;
        // Replies with the message reversed, so {1,2,3} comes back as {3,2,1}, which shows the
        // reply came from this provider.
        completion(std::vector<uint8_t>(message.rbegin(), message.rend()));
    }
    bool handleNewFlow(const std::shared_ptr<NEAppProxyFlow>&) override
    {
        ++tcpFlows;
        return true;
    }
    bool handleNewUDPFlow(const NEAppProxyUDPFlowPtr&, const NWEndpoint&) override
    {
        ++udpFlows;
        return true;
    }
};

struct ProviderHostTest : ::testing::Test {
    void SetUp() override
    {
        // The factory returns the transparent instance for TransparentProxy and the dns instance
        // for any other kind; no second factory is given.
        host.setFactories(
            [this](ProviderKind kind) -> std::shared_ptr<NEAppProxyProvider> {
                return kind == ProviderKind::TransparentProxy ? transparent : dns;
            },
            nullptr);
        // Appends each reported (kind, status) pair under the mutex, so Seen can copy the list
        // while the host reports.
        host.addStatusObserver([this](ProviderKind kind, SessionStatus status) {
            std::lock_guard lock(mutex);
            seen.emplace_back(kind, status);
        });
    }
    // Returns a copy taken under the lock, so callers compare a snapshot rather than the live
    // vector.
    std::vector<std::pair<ProviderKind, SessionStatus>> Seen()
    {
        std::lock_guard lock(mutex);
        return seen;
    }

    NEProviderHost host;
    // The same instances are returned on every start, so their counters add up across restarts.
    std::shared_ptr<ScriptedProxy> transparent = std::make_shared<ScriptedProxy>();
    std::shared_ptr<ScriptedProxy> dns = std::make_shared<ScriptedProxy>();
    std::mutex mutex;
    std::vector<std::pair<ProviderKind, SessionStatus>> seen;
};

using S = SessionStatus;
using K = ProviderKind;

TEST_F(ProviderHostTest, StartAndStopGoThroughTheSessionStates)
{
    int completions = 0;
    host.start(K::TransparentProxy, [&](std::optional<FlowError> error) {
        ++completions;
        EXPECT_FALSE(error);
    });
    EXPECT_EQ(completions, 1) << "the start's completion counts once";
    EXPECT_EQ(host.status(K::TransparentProxy), S::Connected);
    // A start without a completion is accepted; since the provider already runs, it must not reach
    // startProxy again.
    host.start(K::TransparentProxy, nullptr);
    EXPECT_EQ(transparent->starts.load(), 1) << "a running provider is not started again";
    host.stop(K::TransparentProxy, 0, nullptr);
    EXPECT_EQ(host.status(K::TransparentProxy), S::Disconnected);
    // Exactly four transitions are expected, in this order; a repeated or skipped state fails the
    // comparison.
    EXPECT_EQ(Seen(),
        (std::vector<std::pair<K, S>> { { K::TransparentProxy, S::Connecting }, { K::TransparentProxy, S::Connected },
            { K::TransparentProxy, S::Disconnecting }, { K::TransparentProxy, S::Disconnected } }));
    host.stop(K::TransparentProxy, 0, nullptr);
    EXPECT_EQ(transparent->stops.load(), 1) << "a stopped provider is not stopped again";
    EXPECT_EQ(host.status(K::DnsProxy), S::Disconnected) << "the other kind is untouched";
}

TEST_F(ProviderHostTest, AFailedStartEndsDisconnectedWithItsError)
{
    // An error with an empty domain and code 1; only the code is checked afterwards.
    dns->startError = FlowError { "", 1, "not yet" };
    std::optional<FlowError> got;
    host.start(K::DnsProxy, [&](std::optional<FlowError> error) { got = error; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, 1);
    EXPECT_EQ(host.status(K::DnsProxy), S::Disconnected);
}

// The DNS proxy has no settings of its own, but the traffic it is to see is selected for it: where that is
// refused (no capture on this machine, say), its start fails with the reason instead of running with no traffic.
TEST_F(ProviderHostTest, ADnsProxyWhoseTrafficCannotBeSelectedFailsToStart)
{
    std::mutex sinkMutex;
    std::vector<std::pair<K, bool>> applied; // kind, settings given
    // This sink refuses with EPERM whenever settings are supplied and accepts a call without them;
    // the mutex guards the list it records into.
    host.setSettingsSinks(
        [&](K kind, const std::optional<NETransparentProxyNetworkSettings>& settings) -> std::optional<FlowError> {
            std::lock_guard lock(sinkMutex);
            applied.emplace_back(kind, settings.has_value());
            if (settings)
                return FlowError { kPosixErrorDomain, EPERM, "no capture" };
            return std::nullopt;
        },
        nullptr);
    std::optional<FlowError> got;
    host.start(K::DnsProxy, [&](std::optional<FlowError> error) { got = error; });
    ASSERT_TRUE(got) << "the DNS proxy started with no traffic selected for it";
    EXPECT_EQ(got->code, EPERM);
    EXPECT_EQ(got->description, "no capture");
    EXPECT_EQ(host.status(K::DnsProxy), S::Disconnected);
    // The provider had already completed its start before the sink refused, so the host has to
    // call stopProxy once.
    EXPECT_EQ(dns->stops.load(), 1) << "the provider had started: it is stopped again, not left running unseen";
    {
        std::lock_guard lock(sinkMutex);
        EXPECT_EQ(applied, (std::vector<std::pair<K, bool>> { { K::DnsProxy, true } }));
    }
    // Once its traffic can be selected, a new start runs the provider from the beginning.
    host.setSettingsSinks(
        [](K, const std::optional<NETransparentProxyNetworkSettings>&) { return std::optional<FlowError>(); }, nullptr);
    got.reset();
    bool completed = false;
    host.start(K::DnsProxy, [&](std::optional<FlowError> error) {
        completed = true;
        got = error;
    });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(got);
    EXPECT_EQ(host.status(K::DnsProxy), S::Connected);
    // Two starts on the same ScriptedProxy instance: the failed one and this successful one.
    EXPECT_EQ(dns->starts.load(), 2);
}

TEST_F(ProviderHostTest, MessagesReachTheTransparentProxyBeforeItsStart)
{
    std::optional<std::vector<uint8_t>> reply;
    host.sendProviderMessage({ 1, 2, 3 }, [&](std::optional<std::vector<uint8_t>> bytes) { reply = bytes; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (std::vector<uint8_t> { 3, 2, 1 }));
    EXPECT_EQ(transparent->starts.load(), 0);
    EXPECT_EQ(host.status(K::TransparentProxy), S::Disconnected);
}

TEST_F(ProviderHostTest, FlowsGoToTheRunningProviderOfTheirKind)
{
    FlowInjector source;
    host.attachFlowSource(source);
    // Nothing is running yet, so the offer is not taken.
    EXPECT_FALSE(source.offerTcpOverLoopback(NWEndpoint::Host("192.0.2.1", "80"), std::nullopt, {}).taken)
        << "nothing runs";
    host.start(K::DnsProxy, nullptr);
    // With only the DNS proxy running, UDP to port 53 is taken, UDP to 443 is refused, and TCP to
    // 53 also goes to the DNS proxy.
    EXPECT_TRUE(source.offerUdp(NWEndpoint::Host("192.0.2.1", "53"), std::nullopt, {}, nullptr).taken);
    EXPECT_FALSE(source.offerUdp(NWEndpoint::Host("192.0.2.1", "443"), std::nullopt, {}, nullptr).taken);
    EXPECT_TRUE(source.offerTcpOverLoopback(NWEndpoint::Host("192.0.2.1", "53"), std::nullopt, {}).taken);
    EXPECT_EQ(dns->udpFlows.load(), 1);
    EXPECT_EQ(dns->tcpFlows.load(), 1);
    host.start(K::TransparentProxy, nullptr);
    // Once the transparent proxy runs, TCP to port 80 and UDP to 443 reach it, each counted once.
    EXPECT_TRUE(source.offerTcpOverLoopback(NWEndpoint::Host("192.0.2.1", "80"), std::nullopt, {}).taken);
    EXPECT_TRUE(source.offerUdp(NWEndpoint::Host("192.0.2.1", "443"), std::nullopt, {}, nullptr).taken);
    EXPECT_EQ(transparent->tcpFlows.load(), 1);
    EXPECT_EQ(transparent->udpFlows.load(), 1);
    // Stops the injector before the host and providers are destroyed at the end of the test.
    source.stop();
}

TEST_F(ProviderHostTest, ACancellingProviderEndsItsSession)
{
    host.start(K::TransparentProxy, nullptr);
    // The provider ends its own session; the host has to report Disconnected without being asked
    // to stop.
    transparent->cancelProxyWithError(FlowError { "", 5, "gone" });
    EXPECT_EQ(host.status(K::TransparentProxy), S::Disconnected);
}

} // namespace
} // namespace corvantis
