/*
 * Exercises the profile-holding application object through CoreTestApp, a test double whose
 * saveResult and launchResult decide whether a save and a detection start succeed, and whose saves
 * and launches count the attempts. Each test installs profiles built by MakeProfile through
 * SetProfile or ChangeProfile. It then reads the state back through GetProfile,
 * GetProfileSnapshot, AllocateId, the detection and network-change calls, or the ProfileUpdated
 * notification. Further tests cover settings, the loop-app queue, the connect throttle and
 * stopping background threads, after which the object refuses new threads and detection. Tests
 * that observe NotificationCenter::defaultCenter remove their observer before they end, because
 * the center outlives each test.
 */
#include "core/profile/CorvantisApp.h"

#include "core/profile/Host.h"
#include "platform/NotificationCenter.h"
#include "tests/profile/CoreAppTestSupport.h"
#include "tests/profile/ProfileTestSupport.h"
#include "tests/support/FakeMainThread.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <mutex>

namespace corvantis {
namespace {

using test::CoreTestApp;

// Builds a profile with one proxy per id in proxyIds (host proxyN.example, port 1080), one chain
// named chainN per id in chainIds, a single rule named Default and the given change stamp; the ids
// feed the AllocateId expectations below.
CProfileData MakeProfile(std::vector<int32_t> proxyIds, std::vector<int32_t> chainIds, int64_t stamp)
{
    CProfileData profile;
    for (int32_t id : proxyIds)
        profile.m_Proxies.emplace_back("proxy" + std::to_string(id) + ".example", 1080, 0, id);
    for (int32_t id : chainIds)
        profile.m_Chains.emplace_back("chain" + std::to_string(id), id);
    profile.m_Rules.emplace_back("Default");
    profile.m_ChangeStamp = stamp;
    return profile;
}

// Collects rule names in order, so rule lists can be compared as plain string vectors.
std::vector<std::string> RuleNames(const CProfileData& profile)
{
    std::vector<std::string> names;
    for (const CRule& rule : profile.m_Rules)
        names.push_back(rule.m_Name);
    return names;
}

TEST(CoreApp, SetProfileInstallsACopyWithTheDnsMarkCleared)
{
    CoreTestApp app;
    CProfileData profile = MakeProfile({ 7 }, { 9 }, 12345);
    profile.m_DnsChanged = true;
    profile.m_TryLocalDnsFirst = true;
    profile.m_ViaProxy = false;
    profile.m_ConnectionLoopDetection = false;
    // No save to file is asked for, so the install reports true.
    EXPECT_TRUE(app.SetProfile(profile, false));

    CProfileData out;
    app.GetProfile(out, false);
    // The install clears the DNS change mark even though the source profile had it set.
    EXPECT_FALSE(out.m_DnsChanged);
    EXPECT_TRUE(out.m_TryLocalDnsFirst); // the user's option is not the change mark
    EXPECT_EQ(out.m_ChangeStamp, 12345);
    ASSERT_EQ(out.m_Proxies.size(), 1u);
    EXPECT_EQ(out.m_Proxies[0].m_Id, 7);
    ASSERT_EQ(out.m_Chains.size(), 1u);
    EXPECT_EQ(out.m_Chains[0].m_Id, 9);
    // These two accessors reflect m_ViaProxy and m_ConnectionLoopDetection, both set to false
    // above.
    EXPECT_FALSE(app.IsResolveThroughProxy());
    EXPECT_FALSE(app.GetProfileLoopOption());

    // A copy belongs to the caller: changing it leaves the active profile alone.
    out.m_Rules.clear();
    out.m_ViaProxy = true;
    // A fresh read after out was edited shows the active profile still has its Default rule and
    // still does not resolve through the proxy.
    CProfileData again;
    app.GetProfile(again, false);
    EXPECT_EQ(RuleNames(again), std::vector<std::string> { "Default" });
    EXPECT_FALSE(app.IsResolveThroughProxy());
}

TEST(CoreApp, ExtraRulesPrecedeTheProfileRulesLastFirst)
{
    CoreTestApp app;
    CProfileData profile = MakeProfile({}, {}, 1);
    // Localhost goes ahead of Default, so the expected order shows that extra rules precede all
    // profile rules, not just the last one.
    profile.m_Rules.insert(profile.m_Rules.begin(), CRule("Localhost"));
    app.SetProfile(profile, false);
    // A is added before B, yet GetProfile with extras lists B first: each added rule goes in front
    // of earlier ones. GetExtraRules below still reports them in the order they were added.
    app.AddExtraRule(CRule("A"));
    app.AddExtraRule(CRule("B"));

    struct Case {
        bool withExtra;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        { true, { "B", "A", "Localhost", "Default" } },
        { false, { "Localhost", "Default" } },
    };
    // Each case reads into a fresh copy; without extras only the profile's own rules come back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.withExtra);
        CProfileData out;
        app.GetProfile(out, c.withExtra);
        EXPECT_EQ(RuleNames(out), c.names);
    }
    std::vector<std::string> extra;
    for (const CRule& rule : app.GetExtraRules())
        extra.push_back(rule.m_Name);
    EXPECT_EQ(extra, (std::vector<std::string> { "A", "B" }));

    // SetExtraRules replaces the whole list rather than appending, and an empty list removes every
    // extra rule.
    app.SetExtraRules({ CRule("C") });
    CProfileData out;
    app.GetProfile(out, true);
    EXPECT_EQ(RuleNames(out), (std::vector<std::string> { "C", "Localhost", "Default" }));
    app.SetExtraRules({});
    app.GetProfile(out, true);
    EXPECT_EQ(RuleNames(out), (std::vector<std::string> { "Localhost", "Default" }));
}

TEST(CoreApp, ProfileSnapshotIsSharedUntilTheProfileChanges)
{
    CoreTestApp app;
    app.SetProfile(MakeProfile({ 7 }, {}, 1), false);
    app.AddExtraRule(CRule("Extra"));

    // The snapshot is a shared read-only profile; asking twice without a change yields the same
    // pointer.
    const std::shared_ptr<const CProfileData> first = app.GetProfileSnapshot();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(app.GetProfileSnapshot(), first) << "an unchanged profile is handed out once";
    EXPECT_EQ(RuleNames(*first), std::vector<std::string> { "Default" }) << "the extra rules stay outside";

    CProfileData next = MakeProfile({ 8 }, {}, 2);
    next.m_Rules.insert(next.m_Rules.begin(), CRule("Second"));
    // Installing a new profile makes the next snapshot a different object, while first still
    // points at the old data.
    app.SetProfile(next, false);
    const std::shared_ptr<const CProfileData> second = app.GetProfileSnapshot();
    EXPECT_NE(second, first);
    EXPECT_EQ(RuleNames(*second), (std::vector<std::string> { "Second", "Default" }));
    ASSERT_EQ(second->m_Proxies.size(), 1u);
    EXPECT_EQ(second->m_Proxies[0].m_Id, 8);
    // Whoever holds the old snapshot keeps the profile as it was.
    EXPECT_EQ(first->m_ChangeStamp, 1);
    ASSERT_EQ(first->m_Proxies.size(), 1u);
    EXPECT_EQ(first->m_Proxies[0].m_Id, 7);
}

TEST(CoreApp, IdsFollowTheHighestIdOfTheInstalledProfile)
{
    // Each case installs one profile and then calls AllocateId repeatedly. Ids start at 100 at the
    // least, otherwise one past the highest proxy or chain id. When that highest id is the int32
    // maximum, the count wraps to 100 and skips ids already in use.
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case {
        const char* name;
        std::vector<int32_t> proxies;
        std::vector<int32_t> chains;
        std::vector<int32_t> ids; // what AllocateId hands out next, in order
    };
    // Worked cases: proxies 250 and 3 give 251, and chain 300 above proxy 250 gives 301; ids at or
    // below 0 are ignored and give 100. With kMax in use, 100 and 101 are taken, so 102 comes
    // first; 103 is a chain id, so 104 and 105 follow. With kMax-1 the next id is kMax, and then
    // the count wraps to 100.
    const Case cases[] = {
        { "empty profile", {}, {}, { 100, 101, 102 } },
        { "ids below 100", { 5, 99 }, { 42 }, { 100, 101 } },
        { "proxy 250", { 250, 3 }, {}, { 251, 252 } },
        { "chain above proxies", { 250 }, { 300 }, { 301, 302 } },
        { "ids of 0 and below", { -7, 0 }, { -1 }, { 100 } },
        { "last id of all", { 100, 101, kMax }, { 103 }, { 102, 104, 105 } },
        { "one below the last", { kMax - 1 }, {}, { kMax, 100, 101 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app per case, so each case's first id depends only on its own profile.
        CoreTestApp app;
        app.SetProfile(MakeProfile(c.proxies, c.chains, 1), false);
        for (int32_t expected : c.ids)
            EXPECT_EQ(app.AllocateId(), expected);
    }

    // A fresh object hands out 100 on; installing a profile starts the count again from that profile.
    CoreTestApp app;
    EXPECT_EQ(app.AllocateId(), 100);
    EXPECT_EQ(app.AllocateId(), 101);
    // The profile holds id 100. Although 100 and 101 were already handed out, the count restarts
    // at 101 from the profile rather than continuing at 102.
    app.SetProfile(MakeProfile({ 100 }, {}, 2), false);
    EXPECT_EQ(app.AllocateId(), 101);
}

TEST(CoreApp, SaveIsAskedForOnlyWithSaveToFileAndItsFailureIsReported)
{
    struct Case {
        const char* name;
        bool saveToFile;
        bool saveWorks;
        int saves;
        bool result;
    };
    const Case cases[] = {
        { "no save", false, false, 0, true },
        { "saved", true, true, 1, true },
        { "save fails", true, false, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreTestApp app;
        // saveResult decides what the test double's save reports; saves counts how often a save
        // was asked for.
        app.saveResult = c.saveWorks;
        // SetProfile returns false only when a save was asked for and failed.
        EXPECT_EQ(app.SetProfile(MakeProfile({ 500 }, {}, 1), c.saveToFile), c.result);
        EXPECT_EQ(app.saves.load(), c.saves);
        // The profile is active whether or not its file could be written.
        CProfileData out;
        app.GetProfile(out, false);
        ASSERT_EQ(out.m_Proxies.size(), 1u);
        EXPECT_EQ(out.m_Proxies[0].m_Id, 500);
    }
}

// ChangeProfile edits the profile in force where it stands: what the edit changes is installed (as SetProfile
// installs it) and saved when asked, a failed save said to the caller; an edit that declines leaves the
// profile, its file and the announcements alone.
TEST(CoreApp, ChangeProfileEditsTheProfileInForce)
{
    struct Case {
        const char* name;
        bool accept;
        bool saveToFile;
        bool saveWorks;
        int saves;
        bool saved;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        { "declined", false, true, true, 0, true, { "Default" } },
        { "changed, not saved", true, false, false, 0, true, { "Added", "Default" } },
        { "changed and saved", true, true, true, 1, true, { "Added", "Default" } },
        { "changed, the save fails", true, true, false, 1, false, { "Added", "Default" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreTestApp app;
        app.saveResult = c.saveWorks;
        CProfileData profile = MakeProfile({ 250 }, {}, 777);
        profile.m_ViaProxy = true;
        app.SetProfile(profile, false);
        int updates = 0;
        const auto observer = NotificationCenter::defaultCenter().addObserver(
            "ProfileUpdated", [&updates](const Notification&) { ++updates; });

        int64_t stampSeen = 0;
        // saved starts opposite to the expected value, so the check below proves that
        // ChangeProfile wrote it.
        bool saved = !c.saved;
        // The edit adds a rule, turns off resolving through the proxy and sets the DNS mark; its
        // return value decides whether the change is kept.
        const bool installed = app.ChangeProfile(
            [&](CProfileData& current) {
                stampSeen = current.m_ChangeStamp;
                current.m_Rules.insert(current.m_Rules.begin(), CRule("Added"));
                current.m_ViaProxy = false;
                current.m_DnsChanged = true;
                return c.accept;
            },
            c.saveToFile, &saved);
        NotificationCenter::defaultCenter().removeObserver(observer);

        EXPECT_EQ(installed, c.accept);
        EXPECT_EQ(saved, c.saved);
        EXPECT_EQ(stampSeen, 777) << "the edit is given the profile in force";
        EXPECT_EQ(app.saves.load(), c.saves);
        // ProfileUpdated is seen once for an accepted edit and not at all for a declined one.
        EXPECT_EQ(updates, c.accept ? 1 : 0);
        CProfileData out;
        app.GetProfile(out, false);
        EXPECT_EQ(RuleNames(out), c.rules);
        EXPECT_EQ(out.m_ChangeStamp, 777) << "an edit of the active profile, not a new one";
        // The DNS mark set inside the edit does not survive, just as with SetProfile.
        EXPECT_FALSE(out.m_DnsChanged);
        // Resolving through the proxy goes off only when the edit was accepted, since the edit
        // cleared m_ViaProxy.
        EXPECT_EQ(app.IsResolveThroughProxy(), !c.accept);
        // Proxy 250 remains in every case, so the next id is 251.
        EXPECT_EQ(app.AllocateId(), 251);
    }
}

// The detection starts on the first profile that is new or changes the automatic option, and is told of every
// later such profile; a profile with the same stamp and option (the detection's own write-back) wakes nothing.
TEST(CoreApp, DetectionIsStartedOrWokenByNewProfiles)
{
    CoreTestApp app;
    app.launchResult = true;
    CProfileData profile = MakeProfile({}, {}, 1000);
    // With launchResult true, the first install starts detection once.
    app.SetProfile(profile, false);
    EXPECT_EQ(app.launches.load(), 1);
    EXPECT_TRUE(app.IsDetectionStarted());
    EXPECT_FALSE(app.TakeNetworkChange()); // a new start begins without a pending change

    struct Step {
        const char* name;
        int64_t stamp;
        bool autoDetection;
        bool viaProxy;
        bool signalled;
    };
    // Steps run in order on one app, each starting from the previous install. Only a new stamp or
    // a flip of m_AutoModeDetection signals a network change. A change to m_ViaProxy alone, as in
    // the first and fourth steps, signals nothing but is still installed.
    const Step steps[] = {
        { "same stamp and option", 1000, true, false, false },
        { "new stamp", 2000, true, true, true },
        { "option off", 2000, false, true, true },
        { "still off", 2000, false, false, false },
        { "option on again", 2000, true, false, true },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        profile.m_ChangeStamp = s.stamp;
        profile.m_AutoModeDetection = s.autoDetection;
        profile.m_ViaProxy = s.viaProxy;
        app.SetProfile(profile, false);
        EXPECT_EQ(app.TakeNetworkChange(), s.signalled);
        EXPECT_EQ(app.IsResolveThroughProxy(), s.viaProxy);
    }
    // No step launches detection again once it is running.
    EXPECT_EQ(app.launches.load(), 1);
}

TEST(CoreApp, DetectionThatCannotStartIsTriedAgainOnTheNextChange)
{
    CoreTestApp app; // launchResult false: nothing can be started
    // The first install tries to launch and fails; the second has the same stamp and does not try
    // again, so launches stays at 1.
    app.SetProfile(MakeProfile({}, {}, 1000), false);
    app.SetProfile(MakeProfile({}, {}, 1000), false);
    EXPECT_EQ(app.launches.load(), 1);
    EXPECT_FALSE(app.IsDetectionStarted());
    app.launchResult = true;
    // A new stamp retries the launch, which now succeeds.
    app.SetProfile(MakeProfile({}, {}, 2000), false);
    EXPECT_EQ(app.launches.load(), 2);
    EXPECT_TRUE(app.IsDetectionStarted());
}

TEST(CoreApp, WithoutDetectionAProfileChangeStartsNothing)
{
    // With test::TestApp instead of CoreTestApp, even a saved install starts no detection.
    test::TestApp app;
    app.SetProfile(MakeProfile({}, {}, 1000), true);
    EXPECT_FALSE(app.IsDetectionStarted());
}

TEST(CoreApp, ProfileUpdatedIsPostedOnTheMainThread)
{
    auto mainThread = std::make_shared<test::FakeMainThread>();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    // Routes main-thread posting to a fake executor, whose thread id the observer compares
    // against.
    center.setMainThreadExecutor(mainThread);
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<const void*> senders;
    const auto observer = center.addObserver("ProfileUpdated", [&](const Notification& n) {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        senders.push_back(n.object);
    });

    {
        CoreTestApp app;
        const CProfileData profile = MakeProfile({}, {}, 1000);
        app.SetProfile(profile, false);
        app.SetProfile(profile, true); // unchanged stamp: no detection, still announced
        app.saveResult = false;
        app.SetProfile(profile, true); // a failed save is still announced
        // Notifications arrive on the fake main thread rather than in the calling thread, so the
        // test waits for three before checking.
        EXPECT_TRUE(test::waitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return threads.size() >= 3;
        }));
        // An empty task run to completion lets any notification queued before it arrive, so the
        // exact count below is final.
        mainThread->runAndWait([] {}); // nothing more is on its way
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(threads.size(), 3u);
        for (size_t i = 0; i < threads.size(); ++i) {
            EXPECT_EQ(threads[i], mainThread->id());
            // Each notification's object is the app that installed the profile.
            EXPECT_EQ(senders[i], &app);
        }
    }
    center.removeObserver(observer);
    // Clearing the executor leaves the shared center as other tests expect it.
    center.setMainThreadExecutor(nullptr);
}

TEST(CoreApp, SettingsStartAtTheRecordDefaultsAndAreReplacedWhole)
{
    CoreTestApp app;
    CAppSettings settings = app.GetSettings();
    EXPECT_EQ(settings.ActiveProfile, "");
    // Fresh settings carry the record defaults: an empty active profile, 1500 connections and the
    // main window shown.
    EXPECT_EQ(settings.MaxConnCount, 1500);
    EXPECT_TRUE(settings.ShowMainWindow);
    settings.ActiveProfile = "Office";
    settings.ProfileAutoUpdate = true;
    // SetSettings stores the whole record; the caller's later edit to its own copy does not reach
    // it.
    app.SetSettings(settings);
    settings.ActiveProfile = "changed in the caller's copy only";
    const CAppSettings stored = app.GetSettings();
    EXPECT_EQ(stored.ActiveProfile, "Office");
    EXPECT_TRUE(stored.ProfileAutoUpdate);
}

TEST(CoreApp, LoopQueueHoldsEachNameOnceInOrder)
{
    CoreTestApp app;
    EXPECT_EQ(app.PopLoopApp(), std::nullopt);
    // A name already waiting is not queued twice, the comparison is case-sensitive so Browser and
    // browser are distinct, and an empty name is accepted.
    for (const char* name : { "curl", "Browser", "curl", "browser", "" })
        app.QueueLoopApp(name);
    std::vector<std::string> popped;
    while (std::optional<std::string> name = app.PopLoopApp())
        popped.push_back(*name);
    EXPECT_EQ(popped, (std::vector<std::string> { "curl", "Browser", "browser", "" }));

    // A name taken from the queue may be queued again.
    app.QueueLoopApp("curl");
    app.QueueLoopApp("wget");
    EXPECT_EQ(app.PopLoopApp(), "curl");
    // curl was already taken from the queue, so it is queued again, behind wget.
    app.QueueLoopApp("curl");
    EXPECT_EQ(app.PopLoopApp(), "wget");
    EXPECT_EQ(app.PopLoopApp(), "curl");
    EXPECT_EQ(app.PopLoopApp(), std::nullopt);
}

// The throttle's key is the host name as given; the port plays no part. The second attempt waits 4 units.
TEST(CoreApp, ThrottleConnectWaitsForARepeatedHost)
{
    using namespace std::chrono;
    CConnectThrottle::Timing timing;
    timing.unit = milliseconds(5);
    // A 5 ms unit keeps the throttle waits short.
    CoreTestApp app(timing);
    const auto start = steady_clock::now();
    EXPECT_EQ(app.ThrottleConnect(CHost("host.example", 80, false)), steady_clock::duration::zero());
    EXPECT_EQ(app.ThrottleConnect(CHost("other.example", 80, false)), steady_clock::duration::zero());
    const auto afterNew = steady_clock::now();
    // Only the host name is the key, so port 443 still counts as a repeat of host.example; the
    // expected wait is 5 ms times (2 + 3), which is 25 ms.
    EXPECT_EQ(app.ThrottleConnect(CHost("host.example", 443, false)), milliseconds(5 * (2 + 3)));
    const auto end = steady_clock::now();
    // The call blocks for the wait it returns, so at least 25 ms pass; the upper bound only guards
    // against a hang.
    EXPECT_GE(end - afterNew, milliseconds(25));
    EXPECT_LT(end - start, seconds(10));
    EXPECT_TRUE(app.TryDecayConnectThrottle());
}

TEST(CoreApp, BackgroundThreadsStopWhenAsked)
{
    CoreTestApp app;
    std::atomic<int> changes { 0 };
    std::atomic<bool> ended { false };
    // The thread loops on WaitForNetworkChange with no timeout until it returns something other
    // than Changed.
    ASSERT_TRUE(app.StartBackgroundThread("CoreAppTest", [&] {
        while (app.WaitForNetworkChange(std::nullopt) == CoreTestApp::WaitResult::Changed)
            ++changes;
        ended = true;
    }));
    // Signals one change to wake the waiting thread.
    app.SetNetworkChanged();
    EXPECT_TRUE(test::waitUntil([&] { return changes.load() >= 1; }));

    // Stopping makes the wait return something other than Changed, which ends the loop, and the
    // thread is joined before the call returns.
    app.StopBackgroundThreads();
    EXPECT_TRUE(ended.load()); // joined before the call returned
    EXPECT_TRUE(app.IsStopRequested());
    // Once stopped, the object refuses new background threads.
    EXPECT_FALSE(app.StartBackgroundThread("CoreAppTest", [] {}));
    // A stopped object starts no detection either.
    app.launchResult = true;
    app.SetProfile(MakeProfile({}, {}, 5), false);
    EXPECT_EQ(app.launches.load(), 0);
    EXPECT_EQ(app.WaitForNetworkChange(std::nullopt), CoreTestApp::WaitResult::Stopping);
}

} // namespace
} // namespace corvantis
