/*
 * Exercises the configuration layer's managers and tunnel sessions against a fake store installed
 * as the shared store, with a fake main thread standing in for the real one. Each asynchronous
 * call is turned into a value by a promise that its completion fulfils; `Take` waits for it, and
 * `Here`, called inside the completion, records which thread ran it. The fixture also records
 * every status-change notification and whether it was delivered on the main thread. `TearDown`
 * undoes `SetUp` in a set order so that work still queued by the store or the main thread finishes
 * before the executor is removed.
 */
#include "os/sysext/NEDNSProxyManager.h"
#include "os/sysext/NEFilterManager.h"
#include "os/sysext/NETransparentProxyManager.h"
#include "os/sysext/NETunnelProviderSession.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "tests/support/FakeMainThread.h"
#include "tests/support/FakeNEConfigurationStore.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace corvantis::test {
namespace {

using Reply = FakeNEConfigurationStore::Reply;
using StartOutcome = FakeNEConfigurationStore::StartOutcome;

// Where a completion ran.
struct Place {
    // True when the notification center reports the current thread as its main thread.
    bool onMainThread = false;
    // True when the layer's completion queue reports itself as the queue now running.
    bool onCompletionQueue = false;
};

// Samples both flags at the moment of the call, so it only says where a completion ran when it is
// called inside that completion.
Place Here()
{
    return { NotificationCenter::defaultCenter().isMainThread(), NEConfigurationLayer::completionQueue()->isCurrent() };
}

// Records a failure if the future is not ready within kPatience from now, then returns its value
// through get().
template <typename T> T Take(std::future<T>& future)
{
    EXPECT_EQ(future.wait_until(deadlineIn(kPatience)), std::future_status::ready);
    return future.get();
}

// A transparent-proxy configuration for `store->put`; the description lets a test tell stored
// entries apart.
NEConfiguration TransparentProxy(bool enabled, const std::string& description = "stored")
{
    NEConfiguration configuration;
    configuration.kind = NEConfigurationKind::TransparentProxy;
    configuration.localizedDescription = description;
    configuration.enabled = enabled;
    return configuration;
}

// A fake store installed as the process's, a test main thread, and the status notifications seen on it.
class NEConfigurationLayerTest : public ::testing::Test {
protected:
    // The executor is installed before any manager or session runs, so main-thread posts go to the
    // fake thread from the start.
    void SetUp() override
    {
        NotificationCenter::defaultCenter().setMainThreadExecutor(mainThread);
        NEConfigurationStore::setShared(store);
        m_observer = NotificationCenter::defaultCenter().addObserver(
            kNEVPNStatusDidChangeNotification, [this](const Notification& n) {
                // Notifications may be delivered off the test thread, so both vectors are only
                // touched under the mutex.
                std::lock_guard lock(m_mutex);
                // The payload must hold an NEVPNStatusChange; any other type makes any_cast throw.
                m_changes.push_back(std::any_cast<NEVPNStatusChange>(n.userInfo));
                m_changesOnMain.push_back(mainThread->isMainThread());
            });
    }
    // Removes the observer first so nothing records into a fixture being destroyed; then drains
    // the store's pending work and flushes the tasks it queued on the main thread before removing
    // the executor they need.
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        NEConfigurationStore::setShared(nullptr);
        store->drain();
        mainThread->runAndWait([] {});
        NotificationCenter::defaultCenter().setMainThreadExecutor(nullptr);
    }

    // Returns a copy, so a caller can inspect it without holding the lock while new changes
    // arrive.
    std::vector<NEVPNStatusChange> changes()
    {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    std::vector<bool> changesOnMain()
    {
        std::lock_guard lock(m_mutex);
        return m_changesOnMain;
    }
    // Waits until `count` status changes have been delivered.
    bool waitForChanges(std::size_t count)
    {
        // Uses `>=`, so changes beyond `count` still satisfy the wait; returns false if
        // `waitUntil` gives up.
        return waitUntil([&] { return changes().size() >= count; });
    }

    // The managers loadAllFromPreferences gives, or its error, and where its completion ran.
    struct Loaded {
        std::vector<NETransparentProxyManagerPtr> managers;
        std::optional<std::string> error;
        Place place;
    };
    Loaded loadAll()
    {
        // The completion captures this promise by reference, so it relies on `Take` not returning
        // before the completion has set the value.
        std::promise<Loaded> promise;
        auto future = promise.get_future();
        NETransparentProxyManager::loadAllFromPreferences(
            [&](std::vector<NETransparentProxyManagerPtr> managers, std::optional<std::string> error) {
                // Here() runs inside the completion, so `place` is where the completion itself
                // ran.
                promise.set_value({ std::move(managers), std::move(error), Here() });
            });
        return Take(future);
    }
    // Works for any manager whose saveToPreferences takes a completion with an optional error;
    // returns that error and where the completion ran.
    template <typename Manager> std::pair<std::optional<std::string>, Place> saveOf(Manager& manager)
    {
        std::promise<std::pair<std::optional<std::string>, Place>> promise;
        auto future = promise.get_future();
        manager.saveToPreferences([&](std::optional<std::string> error) { promise.set_value({ error, Here() }); });
        return Take(future);
    }
    // Like `saveOf` but for loadFromPreferences, returning only the error.
    template <typename Manager> std::optional<std::string> loadOf(Manager& manager)
    {
        std::promise<std::optional<std::string>> promise;
        auto future = promise.get_future();
        manager.loadFromPreferences([&](std::optional<std::string> error) { promise.set_value(error); });
        return Take(future);
    }

    // Public so tests can script the store and flush the fake main thread.
    std::shared_ptr<FakeMainThread> mainThread = std::make_shared<FakeMainThread>();
    std::shared_ptr<FakeNEConfigurationStore> store = std::make_shared<FakeNEConfigurationStore>();

private:
    // The handle from addObserver, kept for removeObserver in TearDown.
    NotificationCenter::ObserverId m_observer = 0;
    std::mutex m_mutex;
    std::vector<NEVPNStatusChange> m_changes;
    std::vector<bool> m_changesOnMain;
};

TEST_F(NEConfigurationLayerTest, NewConfigurationGetsItsIdentifierOnSaveAndLoadsBackWithEveryField)
{
    auto manager = NETransparentProxyManager::create();
    // A manager that has never been saved has no configuration in the store, so its connection
    // reads Invalid.
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Invalid);
    NETunnelProviderProtocol protocol;
    protocol.username = "user";
    protocol.serverAddress = "127.0.0.1";
    protocol.providerBundleIdentifier = "bundle";
    protocol.providerConfiguration = { { "a", "b" } };
    protocol.disconnectOnSleep = true;
    manager->setLocalizedDescription("description");
    manager->setProtocolConfiguration(protocol);
    manager->setEnabled(true);

    auto [error, place] = saveOf(*manager);
    EXPECT_FALSE(error);
    // Save completions run on the layer's completion queue, never on the main thread.
    EXPECT_FALSE(place.onMainThread);
    EXPECT_TRUE(place.onCompletionQueue);
    // The identifier is assigned by the save; the save is what makes the connection read
    // Disconnected.
    EXPECT_FALSE(manager->configuration().identifier.empty());
    EXPECT_EQ(manager->connection()->status(), NEVPNStatus::Disconnected);

    // A second save of the same object updates its configuration rather than adding another.
    manager->setLocalizedDescription("renamed");
    EXPECT_FALSE(saveOf(*manager).first);

    Loaded loaded = loadAll();
    EXPECT_FALSE(loaded.error);
    EXPECT_TRUE(loaded.place.onCompletionQueue);
    EXPECT_FALSE(loaded.place.onMainThread);
    // Exactly one entry shows that the second save replaced the first rather than adding another.
    ASSERT_EQ(loaded.managers.size(), 1u);
    const NETransparentProxyManagerPtr& back = loaded.managers[0];
    EXPECT_EQ(back->configuration().identifier, manager->configuration().identifier);
    EXPECT_EQ(back->localizedDescription(), "renamed");
    EXPECT_TRUE(back->isEnabled());
    ASSERT_TRUE(back->protocolConfiguration());
    const NETunnelProviderProtocol stored = *back->protocolConfiguration();
    EXPECT_EQ(stored.username, "user");
    EXPECT_EQ(stored.serverAddress, "127.0.0.1");
    EXPECT_EQ(stored.providerBundleIdentifier, "bundle");
    EXPECT_EQ(stored.providerConfiguration, protocol.providerConfiguration);
    EXPECT_TRUE(stored.disconnectOnSleep);
    // Never set on `protocol`, so it must come back at its default of false.
    EXPECT_FALSE(stored.includeAllNetworks);
}

TEST_F(NEConfigurationLayerTest, LoadAllKeepsTheStoresOrder)
{
    // Stored in this order; the loaded managers must come back in the same order.
    store->put(TransparentProxy(false, "first"));
    store->put(TransparentProxy(true, "second"));
    Loaded loaded = loadAll();
    ASSERT_EQ(loaded.managers.size(), 2u);
    EXPECT_EQ(loaded.managers[0]->localizedDescription(), "first");
    EXPECT_EQ(loaded.managers[1]->localizedDescription(), "second");
}

TEST_F(NEConfigurationLayerTest, FailuresComeBackAsTheirTextOnTheCompletionQueue)
{
    store->put(TransparentProxy(true));
    // The store holds a configuration, yet a failed load returns no managers, only the error text.
    store->failNextLoad("cannot read");
    Loaded loaded = loadAll();
    EXPECT_EQ(loaded.error, "cannot read");
    EXPECT_TRUE(loaded.managers.empty());
    EXPECT_TRUE(loaded.place.onCompletionQueue);

    auto manager = NETransparentProxyManager::create();
    store->failNextSave("cannot write");
    auto [error, place] = saveOf(*manager);
    EXPECT_EQ(error, "cannot write");
    EXPECT_TRUE(place.onCompletionQueue);
    // A failed save leaves the manager without an identifier.
    EXPECT_TRUE(manager->configuration().identifier.empty());
}

TEST_F(NEConfigurationLayerTest, ASessionWithoutAStoreRefusesEverything)
{
    // A null store: status reads Invalid, a start returns kNoConfigurationStore, a stop does
    // nothing, and a message is refused without calling its handler.
    NETunnelProviderSession session(nullptr, "configuration-1");
    EXPECT_EQ(session.status(), NEVPNStatus::Invalid);
    EXPECT_EQ(session.startTunnel(), kNoConfigurationStore);
    session.stopTunnel();
    EXPECT_FALSE(session.sendProviderMessage({ 1 }, [](auto) { ADD_FAILURE() << "no response expected"; }));
}

TEST_F(NEConfigurationLayerTest, StateChangesArePostedOnTheMainThreadOncePerChange)
{
    // `put` returns the identifier the store gave the configuration.
    const std::string id = store->put(TransparentProxy(true));
    // Several sessions of the same store must not make the same change heard twice.
    NETunnelProviderSession first(NEConfigurationLayer::store(), id);
    NETunnelProviderSession second(NEConfigurationLayer::store(), id);

    // An empty result means the start was accepted; the two changes that follow are Connecting and
    // Connected.
    EXPECT_FALSE(first.startTunnel());
    ASSERT_TRUE(waitForChanges(2));
    // The second session of the same store sees the state the first one caused.
    EXPECT_EQ(second.status(), NEVPNStatus::Connected);
    first.stopTunnel();
    ASSERT_TRUE(waitForChanges(4));
    // Draining and flushing the main thread lets any duplicate post arrive before the count is
    // checked.
    store->drain();
    mainThread->runAndWait([] {});

    const std::vector<NEVPNStatus> expected { NEVPNStatus::Connecting, NEVPNStatus::Connected,
        NEVPNStatus::Disconnecting, NEVPNStatus::Disconnected };
    auto seen = changes();
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].identifier, id);
        EXPECT_EQ(seen[i].status, expected[i]);
    }
    for (bool onMain : changesOnMain())
        EXPECT_TRUE(onMain);
    EXPECT_EQ(first.status(), NEVPNStatus::Disconnected);
}

TEST_F(NEConfigurationLayerTest, StartsThatCannotBeAskedForReturnTheirText)
{
    const std::string enabled = store->put(TransparentProxy(true));
    const std::string disabled = store->put(TransparentProxy(false));
    NETunnelProviderSession session(NEConfigurationLayer::store(), enabled);

    // Start options are rejected with this text for a transparent proxy.
    EXPECT_EQ(session.startTunnel({ { "key", "value" } }), "The transparent proxy takes no start options.");
    // A disabled configuration and an empty identifier both return some error text instead of
    // starting.
    EXPECT_TRUE(NETunnelProviderSession(NEConfigurationLayer::store(), disabled).startTunnel());
    EXPECT_TRUE(NETunnelProviderSession(NEConfigurationLayer::store(), "").startTunnel());
    // The next start is refused by the store with this text.
    store->scriptStart(StartOutcome::Refuse, "no extension installed");
    EXPECT_EQ(session.startTunnel(), "no extension installed");
    // None of the starts above is counted by the store.
    EXPECT_EQ(store->startCount(), 0u);

    // A provider that refuses ends the session disconnected.
    store->scriptStart(StartOutcome::Disconnect);
    // The start itself is accepted; the provider's refusal shows only as the status changes that
    // follow, ending in Disconnected.
    EXPECT_FALSE(session.startTunnel());
    ASSERT_TRUE(waitForChanges(2));
    EXPECT_EQ(changes().back().status, NEVPNStatus::Disconnected);
}

TEST_F(NEConfigurationLayerTest, ProviderMessagesAnswerOnceOnTheCompletionQueue)
{
    const std::string id = store->put(TransparentProxy(true));
    struct Case {
        const char* name;
        Reply reply;
        bool sent;
        bool answered;
        std::optional<std::vector<uint8_t>> response;
    };
    const Case cases[] = {
        { "data", Reply::Data, true, true, std::vector<uint8_t> { 7, 8 } },
        { "none", Reply::None, true, true, std::nullopt },
        { "never", Reply::Never, true, false, std::nullopt },
        { "cannot send", Reply::CannotSend, false, false, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake answers the next message as `c.reply` says, with the case's bytes or an empty
        // vector.
        store->scriptReply(c.reply, c.response.value_or(std::vector<uint8_t> {}));
        NETunnelProviderSession session(NEConfigurationLayer::store(), id);
        // Held by shared_ptr and captured by value, so a handler called after this iteration ends
        // does not touch a destroyed local.
        auto answers = std::make_shared<std::vector<std::pair<std::optional<std::vector<uint8_t>>, Place>>>();
        auto mutex = std::make_shared<std::mutex>();
        EXPECT_EQ(session.sendProviderMessage({ 1, 2, 3 },
                      [answers, mutex](std::optional<std::vector<uint8_t>> response) {
                          std::lock_guard lock(*mutex);
                          answers->emplace_back(std::move(response), Here());
                      }),
            c.sent);
        // Drains the store, then syncs with the completion queue so any answer has been delivered
        // before it is counted.
        store->drain();
        NEConfigurationLayer::completionQueue()->sync([] {});
        std::lock_guard lock(*mutex);
        ASSERT_EQ(answers->size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(answers->front().first, c.response);
            EXPECT_TRUE(answers->front().second.onCompletionQueue);
        }
    }
    // Three of the four cases reached the store; the "cannot send" case did not.
    EXPECT_EQ(store->messages().size(), 3u);
    // A session that was never saved has no provider to talk to.
    EXPECT_FALSE(NETunnelProviderSession(NEConfigurationLayer::store(), "").sendProviderMessage({ 1 }, nullptr));
}

TEST_F(NEConfigurationLayerTest, DnsProxyAndFilterKeepOneConfigurationEachAndLoadReplacesTheCopy)
{
    // Both are process-wide singletons, each keeping a single configuration of its kind.
    NEDNSProxyManager& dns = NEDNSProxyManager::shared();
    NEFilterManager& filter = NEFilterManager::shared();
    // With nothing stored, both loads succeed and leave everything unset.
    ASSERT_FALSE(loadOf(dns));
    ASSERT_FALSE(loadOf(filter));
    EXPECT_FALSE(dns.isEnabled());
    EXPECT_FALSE(dns.providerProtocol());
    EXPECT_FALSE(filter.providerConfiguration());

    dns.setLocalizedDescription("dns");
    dns.setProviderProtocol(NEDNSProxyProviderProtocol { "bundle" });
    dns.setEnabled(true);
    filter.setProviderConfiguration(NEFilterProviderConfiguration { true, true });
    filter.setEnabled(true);
    EXPECT_FALSE(saveOf(dns).first);
    // A second save of the DNS proxy still leaves one stored DNS proxy configuration.
    EXPECT_FALSE(saveOf(dns).first);
    EXPECT_FALSE(saveOf(filter).first);
    ASSERT_EQ(store->stored(NEConfigurationKind::DnsProxy).size(), 1u);
    ASSERT_EQ(store->stored(NEConfigurationKind::ContentFilter).size(), 1u);
    EXPECT_EQ(store->stored(NEConfigurationKind::DnsProxy)[0].dnsProtocol->providerBundleIdentifier, "bundle");
    EXPECT_TRUE(store->stored(NEConfigurationKind::ContentFilter)[0].filterConfiguration->filterPackets);

    // In-memory changes are thrown away by a load; a failed load keeps them.
    dns.setEnabled(false);
    // The failed load keeps the in-memory change (disabled); the next, successful load replaces it
    // with the stored copy, enabled.
    store->failNextLoad("cannot read");
    EXPECT_EQ(loadOf(dns), "cannot read");
    EXPECT_FALSE(dns.isEnabled());
    EXPECT_FALSE(loadOf(dns));
    EXPECT_TRUE(dns.isEnabled());
    EXPECT_EQ(dns.localizedDescription(), "dns");

    store->failNextSave("cannot write");
    // The filter's save fails with the scripted text.
    EXPECT_EQ(saveOf(filter).first, "cannot write");
}

} // namespace
} // namespace corvantis::test
