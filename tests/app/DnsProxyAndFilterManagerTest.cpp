/*
 * Drives DnsProxyManager and DataFilterManager against a FakeNEConfigurationStore installed as the
 * shared store, with a FakeMainThread as the notification centre's main-thread executor. Each call
 * goes through dnsCall or filterCall. These hand the manager a completion handler, turn its answer
 * into a Report through a promise, and block until it arrives. The tests then check the saved
 * configurations, the store's save count, the failure texts the fake was told to produce and the
 * managers' in-memory started flag.
 */
#include "app/DataFilterManager.h"
#include "app/DnsProxyManager.h"
#include "os/sysext/NEDNSProxyManager.h"
#include "os/sysext/NEFilterManager.h"
#include "platform/NotificationCenter.h"
#include "tests/support/FakeMainThread.h"
#include "tests/support/FakeNEConfigurationStore.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <future>

namespace corvantis::test {
namespace {

// ok is the handler's result, error its text (given by DnsProxyManager only), onMainThread whether
// it ran on the fake main thread.
struct Report {
    bool ok = false;
    std::optional<std::string> error;
    bool onMainThread = true;
    // Defaulted, so one comparison checks all three fields.
    bool operator==(const Report&) const = default;
    // Lets gtest print a failing Report as, say, "NO cannot read" instead of raw bytes.
    friend void PrintTo(const Report& r, std::ostream* out)
    {
        *out << (r.ok ? "YES" : "NO") << (r.error ? " " + *r.error : "") << (r.onMainThread ? " on main" : "");
    }
};

template <typename T> T Take(std::future<T>& future)
{
    // Records a failure if the answer is not ready within kPatience, then takes it.
    EXPECT_EQ(future.wait_until(deadlineIn(kPatience)), std::future_status::ready);
    return future.get();
}

// Both managers over a fresh fake store on a test main thread.
class DnsProxyAndFilterManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NotificationCenter::defaultCenter().setMainThreadExecutor(mainThread);
        NEConfigurationStore::setShared(store);
    }
    void TearDown() override
    {
        // Drains the store's queued work before unsetting it, so no answer reaches a handler after
        // the fakes are gone.
        store->drain();
        NEConfigurationStore::setShared(nullptr);
        // An empty task run and waited for, so tasks already posted to the main thread finish
        // before the executor is removed.
        mainThread->runAndWait([] {});
        NotificationCenter::defaultCenter().setMainThreadExecutor(nullptr);
    }

    // A pointer to a member function, so one helper serves both the run and the stop operation.
    Report dnsCall(void (DnsProxyManager::*operation)(DnsProxyManager::Handler))
    {
        std::promise<Report> promise;
        auto future = promise.get_future();
        (dns.*operation)([&](bool ok, std::optional<std::string> error) {
            // The handler records the thread it ran on; kYes and kNo expect it off the test main
            // thread.
            promise.set_value({ ok, error, mainThread->isMainThread() });
        });
        return Take(future);
    }
    Report filterCall(void (DataFilterManager::*operation)(DataFilterManager::Handler))
    {
        std::promise<Report> promise;
        auto future = promise.get_future();
        (filter.*operation)([&](bool ok) { promise.set_value({ ok, std::nullopt, mainThread->isMainThread() }); });
        return Take(future);
    }

    std::shared_ptr<FakeMainThread> mainThread = std::make_shared<FakeMainThread>();
    std::shared_ptr<FakeNEConfigurationStore> store = std::make_shared<FakeNEConfigurationStore>();
    // Both managers get "3.12.2" as their app version.
    DnsProxyManager dns { "3.12.2" };
    DataFilterManager filter { "3.12.2" };
};

const Report kYes { true, std::nullopt, false };
const Report kNo { false, std::nullopt, false };

TEST_F(DnsProxyAndFilterManagerTest, RunningTheDnsProxyTwiceSavesTwiceAndSucceedsTwice)
{
    EXPECT_EQ(dnsCall(&DnsProxyManager::runDnsProxySessionWithHandler), kYes);
    EXPECT_TRUE(dns.isStarted());
    EXPECT_EQ(dnsCall(&DnsProxyManager::runDnsProxySessionWithHandler), kYes);
    // Two runs give two saves but one stored configuration: the second run rewrites the first.
    EXPECT_EQ(store->saveCount(), 2u);
    const auto stored = store->stored(NEConfigurationKind::DnsProxy);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].localizedDescription, "Corvantis DNS");
    EXPECT_TRUE(stored[0].enabled);
    ASSERT_TRUE(stored[0].dnsProtocol);
    EXPECT_EQ(stored[0].dnsProtocol->providerBundleIdentifier, "com.velmar.corvantis.v3.macos.CorvantisExtension");

    EXPECT_EQ(dnsCall(&DnsProxyManager::stopDnsProxyVpnWithHandler), kYes);
    EXPECT_FALSE(dns.isStarted());
    // Stopping disables the stored configuration without removing it.
    EXPECT_FALSE(store->stored(NEConfigurationKind::DnsProxy)[0].enabled);
}

TEST_F(DnsProxyAndFilterManagerTest, DnsProxyFailuresReportTheirText)
{
    // Each failNext affects only the next load or save, and its text comes back through the
    // handler's error.
    store->failNextLoad("cannot read");
    EXPECT_EQ(dnsCall(&DnsProxyManager::runDnsProxySessionWithHandler), (Report { false, "cannot read", false }));
    store->failNextSave("cannot write");
    EXPECT_EQ(dnsCall(&DnsProxyManager::runDnsProxySessionWithHandler), (Report { false, "cannot write", false }));
    store->failNextLoad("cannot read");
    EXPECT_EQ(dnsCall(&DnsProxyManager::stopDnsProxyVpnWithHandler), (Report { false, "cannot read", false }));
}

TEST_F(DnsProxyAndFilterManagerTest, StoppingEitherWhenNotEnabledSucceedsWithoutSaving)
{
    // With no configuration stored at all, both stops report success.
    EXPECT_EQ(dnsCall(&DnsProxyManager::stopDnsProxyVpnWithHandler), kYes);
    EXPECT_EQ(filterCall(&DataFilterManager::stopDataFilterVpnWithHandler), kYes);
    NEConfiguration disabledDns;
    disabledDns.kind = NEConfigurationKind::DnsProxy;
    // A stored but disabled configuration: the stop again succeeds.
    store->put(disabledDns);
    EXPECT_EQ(dnsCall(&DnsProxyManager::stopDnsProxyVpnWithHandler), kYes);
    // None of the stops saved.
    EXPECT_EQ(store->saveCount(), 0u);
}

TEST_F(DnsProxyAndFilterManagerTest, RunningTheFilterWritesItOnceAndThenOnlyReportsSuccess)
{
    EXPECT_EQ(filterCall(&DataFilterManager::runDataFilterSessionWithHandler), kYes);
    EXPECT_TRUE(filter.isStarted());
    ASSERT_EQ(store->saveCount(), 1u);
    const auto stored = store->stored(NEConfigurationKind::ContentFilter);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].localizedDescription, "Corvantis DNS Reader");
    EXPECT_TRUE(stored[0].enabled);
    ASSERT_TRUE(stored[0].filterConfiguration);
    EXPECT_TRUE(stored[0].filterConfiguration->filterSockets);
    EXPECT_FALSE(stored[0].filterConfiguration->filterPackets);

    // A second run while enabled only reports success: the save count stays 1.
    EXPECT_EQ(filterCall(&DataFilterManager::runDataFilterSessionWithHandler), kYes);
    EXPECT_EQ(store->saveCount(), 1u);

    EXPECT_EQ(filterCall(&DataFilterManager::stopDataFilterVpnWithHandler), kYes);
    // The stop saves once to disable the filter.
    EXPECT_EQ(store->saveCount(), 2u);
    EXPECT_FALSE(filter.isStarted());
}

TEST_F(DnsProxyAndFilterManagerTest, AStoredFilterProviderConfigurationSurvivesARun)
{
    NEConfiguration stored;
    stored.kind = NEConfigurationKind::ContentFilter;
    stored.localizedDescription = "old";
    stored.filterConfiguration = NEFilterProviderConfiguration { false, true };
    store->put(stored);
    // The run rewrites the name and the enabled flag but keeps the stored socket and packet flags.
    EXPECT_EQ(filterCall(&DataFilterManager::runDataFilterSessionWithHandler), kYes);
    const auto after = store->stored(NEConfigurationKind::ContentFilter);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].localizedDescription, "Corvantis DNS Reader");
    EXPECT_TRUE(after[0].enabled);
    ASSERT_TRUE(after[0].filterConfiguration);
    EXPECT_FALSE(after[0].filterConfiguration->filterSockets);
    EXPECT_TRUE(after[0].filterConfiguration->filterPackets);
}

TEST_F(DnsProxyAndFilterManagerTest, FilterFailuresReportNo)
{
    store->failNextLoad("cannot read");
    EXPECT_EQ(filterCall(&DataFilterManager::runDataFilterSessionWithHandler), kNo);
    store->failNextSave("cannot write");
    EXPECT_EQ(filterCall(&DataFilterManager::runDataFilterSessionWithHandler), kNo);
    // After two failures a run succeeds, leaving an enabled filter for the stops to act on.
    EXPECT_EQ(filterCall(&DataFilterManager::runDataFilterSessionWithHandler), kYes);
    store->failNextSave("cannot write");
    // A failed save on stop reports No, and so does a failed load.
    EXPECT_EQ(filterCall(&DataFilterManager::stopDataFilterVpnWithHandler), kNo);
    store->failNextLoad("cannot read");
    EXPECT_EQ(filterCall(&DataFilterManager::stopDataFilterVpnWithHandler), kNo);
}

TEST_F(DnsProxyAndFilterManagerTest, IsStartedReadsMemoryWithoutLoading)
{
    EXPECT_EQ(dnsCall(&DnsProxyManager::runDnsProxySessionWithHandler), kYes);
    // Changed behind the process's back: only a load would see it.
    NEConfiguration disabled = store->stored(NEConfigurationKind::DnsProxy)[0];
    disabled.enabled = false;
    store->put(disabled);
    // Still true: isStarted reads the manager's memory, not the store.
    EXPECT_TRUE(dns.isStarted());
}

} // namespace
} // namespace corvantis::test
