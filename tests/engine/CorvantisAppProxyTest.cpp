/*
 * Tests the app proxy one case at a time through AppProxyFixture: the statistics text, how long
 * connection records live and how they are cleaned up, connection-loop and DNS-loop detection,
 * start-up from the active profile, placeholder addresses for DNS answers, and password prompts.
 * Most tests move the fixture's `clock` or `wallNow` by hand, so ages and limits are checked right
 * at their edge, at exactly the limit and one nanosecond past it. Two parameterized suites,
 * LoopCase and StartCase, share one test body each and vary only a setup function. Log output is
 * read back with TakeLogLines and HasLineWith, and queued loop prompts with Pending.
 */
#include "tests/engine/AppProxyTestSupport.h"

#include "core/foundation/AppSettings.h"
#include "core/foundation/FakeAddressRange.h"
#include "core/profile/HostLists.h"
#include "core/profile/ProfileCheck.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileFile.h"
#include "core/profile/ProfileStorage.h"
#include "core/profile/Proxy.h"
#include "core/profile/Rule.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test::AppProxyFixture;

// Copies the profile out of the app and returns its rule names in order, so tests can compare the
// whole rule order at once.
std::vector<std::string> RuleNames(const CCorvantisApp& app)
{
    CProfileData profile;
    app.GetProfile(profile, false);
    std::vector<std::string> names;
    for (const CRule& rule : profile.m_Rules)
        names.push_back(rule.m_Name);
    return names;
}

// ---- Statistics text ----

class StatTextTest : public AppProxyFixture { };

TEST_F(StatTextTest, WorkingTimeShowsDaysOnlyFromOneDay)
{
    // The cases sit on the day boundary: 86399 s still prints only hh:mm:ss, while 86400 s
    // switches to "1 day(s) and". 93784 = 86400 + 2·3600 + 3·60 + 4.
    struct Case {
        const char* name;
        long seconds;
        const char* expected;
    };
    const std::vector<Case> cases = {
        { "just started", 0, "00:00:00" },
        { "seconds and minutes", 3 * 60 + 4, "00:03:04" },
        { "last second of the first day", 86399, "23:59:59" },
        { "exactly one day", 86400, "1 day(s) and 00:00:00" },
        { "one day, 2 hours, 3 minutes, 4 seconds", 93784, "1 day(s) and 02:03:04" },
        { "many days", 12L * 86400 + 5 * 3600, "12 day(s) and 05:00:00" },
        { "wall clock set back before the start", -3600, "00:00:00" },
    };
    // `wallNow` sets the fixture's wall clock relative to the recorded start; the −3600 case shows
    // that a clock set earlier than the start prints zero.
    const time_t start = app.GetStatistics().GetStartTime();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallNow = start + c.seconds;
        const std::string text = app.GetStatText();
        // Only the heading and the working-time line are compared, which is the text before
        // "\r\nConnections".
        EXPECT_EQ(text.substr(0, text.find("\r\nConnections")),
            std::string("\r\n\r\nWorking time:\t : ") + c.expected + "\r\n");
    }
}

TEST_F(StatTextTest, WholeTextWithCountersAndTraffic)
{
    CTrafficStatistics& statistics = app.GetStatistics();
    for (int i = 0; i < 3; ++i)
        statistics.AddConnection();
    statistics.AddFailedConnection();
    // 3·1048576 + 524288 = 3670016 bytes, shown as 3.50 MB with 1024-based units.
    statistics.AddReceived(3 * 1024 * 1024 + 512 * 1024); // from the remote sides
    statistics.AddSent(500); // towards them
    // Active counts the two listed records, while Total (3) and Failed (1) come only from the
    // statistics counters, so the two sources are kept apart.
    app.AddConnection(Record(Identity("curl"), "example.org", 443), false);
    app.AddConnection(Record(Identity("curl"), "example.org", 80), false);
    // 3661 = 3600 + 60 + 1, shown as 01:01:01.
    wallNow = statistics.GetStartTime() + 3661;

    EXPECT_EQ(app.GetStatText(),
        "\r\n\r\nWorking time:\t : 01:01:01\r\n"
        "\r\nConnections:\r\n"
        "     Total\t\t : 3\r\n"
        "     Active\t\t : 2\r\n"
        "     Failed\t\t : 1\r\n"
        "\r\nTraffic:\r\n"
        "     Received\t : 3670016    (3.50 MB)\r\n"
        "     Sent\t\t : 500    (500 B)\r\n");
}

// ---- Connection list and clean-up ----

class ConnectionListTest : public AppProxyFixture { };

TEST_F(ConnectionListTest, ClosedRecordStaysForItsAgeThenGoes)
{
    auto open = Record(Identity("curl"), "open.example", 443);
    auto closing = Record(Identity("curl"), "closing.example", 443);
    auto later = Record(Identity("wget"), "later.example", 80);
    for (const auto& record : { open, closing, later })
        app.AddConnection(record, false);
    EXPECT_TRUE(closing->IsRegistered());
    EXPECT_EQ(app.GetOpenConnectionCount(), 3u);

    closing->MarkClosed();
    clock.Advance(1s);
    later->MarkClosed();

    clock.Advance(2s); // `closing` closed exactly 3 s ago: not yet older than its age
    EXPECT_EQ(app.GetConnectionsSnapshot().size(), 3u);

    // One nanosecond more makes `closing` strictly older than its 3 s age, so this snapshot
    // removes it. `later`, closed 2 s ago, stays.
    clock.Advance(1ns);
    const auto snapshot = app.GetConnectionsSnapshot();
    ASSERT_EQ(snapshot.size(), 2u);
    // The snapshot keeps the records in the order they were added.
    EXPECT_EQ(snapshot[0], open);
    EXPECT_EQ(snapshot[1], later);
    EXPECT_FALSE(closing->IsRegistered());
    EXPECT_EQ(app.GetOpenConnectionCount(), 2u);

    // After this `later` is past its age too, so only the open record is left.
    clock.Advance(1h); // an open record stays however old it is
    app.RemoveClosedConnections();
    ASSERT_EQ(app.GetConnectionsSnapshot().size(), 1u);
    EXPECT_EQ(app.GetConnectionsSnapshot()[0], open);
    EXPECT_EQ(app.GetOpenConnectionCount(), 1u);
}

TEST_F(ConnectionListTest, CleanUpAgeIsAParameter)
{
    // Starts from the fixture's timing so the hand-moved clock still applies; only the age
    // changes.
    CCorvantisAppProxy::Timing timing = MakeTiming();
    timing.closedRecordAge = 100ms;
    CCorvantisAppProxy quick(timing);
    auto record = Record(Identity("curl"), "example.org", 443);
    quick.AddConnection(record, false);
    record->MarkClosed();
    // At exactly 100 ms the record stays, and 1 ms later it goes: the same strict "older than" as
    // the default age.
    clock.Advance(100ms);
    quick.RemoveClosedConnections();
    EXPECT_EQ(quick.GetOpenConnectionCount(), 1u);
    clock.Advance(1ms);
    quick.RemoveClosedConnections();
    EXPECT_EQ(quick.GetOpenConnectionCount(), 0u);
    EXPECT_TRUE(quick.GetConnectionsSnapshot().empty());
}

// Once a connection has ended, its record goes when it is old enough even if no other connection and no reader
// of the list comes: after a burst the list, and the memory its records hold, do not stay.
TEST_F(ConnectionListTest, EndedConnectionsRecordGoesWithoutANewConnection)
{
    CCorvantisAppProxy::Timing timing; // the real clock: nothing here moves it
    timing.closedRecordAge = 200ms;
    CCorvantisAppProxy quiet(timing);
    const auto record = std::make_shared<CConnRecord>(Identity("curl"), CHost("example.org", 443, false));
    quiet.AddConnection(record, false);
    record->MarkClosed();
    const auto closed = std::chrono::steady_clock::now();
    // After this no snapshot, clean-up or new connection comes, so a count that drops to zero
    // shows removal happening on its own.
    quiet.ConnectionEnded();

    // The 30 s deadline ends a failing wait instead of hanging; the count is polled every 10 ms.
    const auto deadline = closed + 30s;
    while (quiet.GetOpenConnectionCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(quiet.GetOpenConnectionCount(), 0u);
    // The record must not go before its age has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - closed, timing.closedRecordAge);
    EXPECT_FALSE(record->IsRegistered());
}

TEST_F(ConnectionListTest, BusyListIsLeftForTheNextCleanUp)
{
    auto record = Record(Identity("curl"), "example.org", 443);
    app.AddConnection(record, false);
    record->MarkClosed();
    clock.Advance(10s);
    std::future<void> cleanUp;
    std::future_status status = std::future_status::timeout;
    {
        // The test thread holds the list lock while the clean-up runs on another thread; it has to
        // return within 60 s rather than wait. The status is taken inside the scope because after
        // unlocking the call could finish anyway.
        MutexLock busy(app.ListLock());
        // From another thread, as the engine calls it: it must come back without waiting for the list.
        cleanUp = std::async(std::launch::async, [this] { app.RemoveClosedConnections(); });
        status = cleanUp.wait_for(60s);
    }
    // Waits for the task after the lock is released, so the checks below see its finished result.
    cleanUp.wait();
    EXPECT_EQ(status, std::future_status::ready);
    // The busy clean-up skipped the list, so the aged closed record is still there until the next
    // call without the lock.
    EXPECT_EQ(app.GetOpenConnectionCount(), 1u);
    EXPECT_TRUE(record->IsRegistered());
    app.RemoveClosedConnections();
    EXPECT_EQ(app.GetOpenConnectionCount(), 0u);
}

TEST_F(ConnectionListTest, SnapshotSharesTheRecords)
{
    auto record = Record(Identity("curl"), "example.org", 443);
    app.AddConnection(record, false);
    const auto snapshot = app.GetConnectionsSnapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    snapshot[0]->AddBytesReceived(10);
    EXPECT_EQ(record->GetBytesReceived(), 10u);
    // 3 owners: the test's `record`, the list and the snapshot.
    EXPECT_EQ(record.use_count(), 3); // the test, the list and the snapshot
}

// ---- Connection loop ----

class ConnectionLoopTest : public AppProxyFixture {
public:
    // Takes `count` records of `identity` to host:port, newest last; returns whether the last one found a loop
    // and whether any earlier one did.
    struct Outcome {
        bool earlier = false;
        bool last = false;
    };
    // Each pass makes a new record. `|=` routes the last add's result to `last` and every earlier
    // add's result to `earlier`.
    Outcome AddMany(
        int count, const CLogContext& identity, const std::string& host, uint16_t port, bool checkLoop = true)
    {
        Outcome outcome;
        for (int i = 0; i < count; ++i) {
            const bool loop = app.AddConnection(Record(identity, host, port), checkLoop);
            (i + 1 == count ? outcome.last : outcome.earlier) |= loop;
        }
        return outcome;
    }
};

TEST_F(ConnectionLoopTest, FiftyOneFreshSilentConnectionsToOneTargetAreALoop)
{
    const CLogContext identity = Identity("looper");
    // No earlier add reports; the 51st is the first one that does.
    const Outcome outcome = AddMany(51, identity, "proxy.example", 1080);
    EXPECT_FALSE(outcome.earlier);
    EXPECT_TRUE(outcome.last);

    const auto lines = TakeLogLines();
    EXPECT_TRUE(HasLineWith(lines, "Infinite loop connection detected"));
    EXPECT_TRUE(HasLineWith(lines, "looper"));
    EXPECT_EQ(Pending(), std::vector<std::string> { "looper" });
    EXPECT_FALSE(app.GetLoopDetectFlag()); // cleared again once handled
    // All 51 records stay listed after the loop is found.
    EXPECT_EQ(app.GetOpenConnectionCount(), 51u);
}

TEST_F(ConnectionLoopTest, CheckedOnlyOnEveryFiftiethConnection)
{
    const CLogContext identity = Identity("looper");
    // The first record got an answer, so the check when the list reaches 51 finds no loop.
    auto answered = Record(identity, "proxy.example", 1080);
    // Bytes received mark this record as answered, so it does not count as silent.
    answered->AddBytesReceived(100);
    app.AddConnection(answered, true);
    EXPECT_FALSE(AddMany(50, identity, "proxy.example", 1080).last);
    // The next check comes 50 connections later; by then the answered record is out of its reach.
    const Outcome outcome = AddMany(50, identity, "proxy.example", 1080);
    EXPECT_FALSE(outcome.earlier);
    EXPECT_TRUE(outcome.last);
}

// `before` plus the 49 records that follow make up the list that the last check sees; `expectLoop`
// defaults to false.
struct LoopCase {
    const char* name;
    // Lists a few records before the looping application's 49 connections to proxy.example:1080.
    std::function<void(ConnectionLoopTest&)> before;
    bool checkLoop = true;
    bool expectLoop = false;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectionLoopCaseTest : public ConnectionLoopTest, public ::testing::WithParamInterface<LoopCase> { };

TEST_P(ConnectionLoopCaseTest, OnlyFiftyFreshSilentConnectionsOfOneApplicationToOneTarget)
{
    const LoopCase& c = GetParam();
    // `before` runs first, so its records are older than the 49 that follow.
    c.before(*this);
    const Outcome outcome = AddMany(49, Identity("looper"), "proxy.example", 1080, c.checkLoop);
    EXPECT_FALSE(outcome.earlier);
    EXPECT_EQ(outcome.last, c.expectLoop);
    EXPECT_EQ(Pending().size(), c.expectLoop ? 1u : 0u);
}

// Two records plus the test's 49 makes 51 listed.
void TwoOf(ConnectionLoopTest& t, const CLogContext& identity, const std::string& host, uint16_t port)
{
    t.AddMany(2, identity, host, port);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionLoopCaseTest,
    ::testing::Values(
        LoopCase { "TwoMoreOfTheSame",
            [](ConnectionLoopTest& t) { TwoOf(t, test::AppProxyFixture::Identity("looper"), "proxy.example", 1080); },
            true, true },
        LoopCase { "OnlyFiftyListed",
            [](ConnectionLoopTest& t) {
                // 1 + 49 = 50 records, one short of what makes a loop.
                t.AddMany(1, test::AppProxyFixture::Identity("looper"), "proxy.example", 1080);
            } },
        LoopCase { "LoopCheckOff",
            [](ConnectionLoopTest& t) {
                // With `checkLoop` false both here and for the 49 (the third field), no add checks
                // at all.
                t.AddMany(2, test::AppProxyFixture::Identity("looper"), "proxy.example", 1080, false);
            },
            false },
        LoopCase { "OneReceivedData",
            [](ConnectionLoopTest& t) {
                // One answered record among the 52 means no loop is found.
                auto answered = t.Record(test::AppProxyFixture::Identity("looper"), "proxy.example", 1080);
                answered->AddBytesReceived(1);
                t.app.AddConnection(answered, true);
                TwoOf(t, test::AppProxyFixture::Identity("looper"), "proxy.example", 1080);
            } },
        LoopCase { "OlderThanTenSeconds",
            [](ConnectionLoopTest& t) {
                TwoOf(t, test::AppProxyFixture::Identity("looper"), "proxy.example", 1080);
                // The two earlier records are now 1 ns past 10 s, so only the 49 count as fresh.
                t.clock.Advance(10s + 1ns);
            } },
        LoopCase { "Closed",
            [](ConnectionLoopTest& t) {
                for (int i = 0; i < 2; ++i) {
                    auto closed = t.Record(test::AppProxyFixture::Identity("looper"), "proxy.example", 1080);
                    t.app.AddConnection(closed, true);
                    // Closed right after being added, so these two no longer count.
                    closed->MarkClosed();
                }
            } },
        LoopCase { "AnotherApplication",
            [](ConnectionLoopTest& t) { TwoOf(t, test::AppProxyFixture::Identity("other"), "proxy.example", 1080); } },
        LoopCase { "AnotherIdentifier",
            [](ConnectionLoopTest& t) {
                // Same name but another identifier, so these are a different application.
                TwoOf(t, test::AppProxyFixture::Identity("looper", "org.other"), "proxy.example", 1080);
            } },
        LoopCase { "AnotherPort",
            [](ConnectionLoopTest& t) { TwoOf(t, test::AppProxyFixture::Identity("looper"), "proxy.example", 1081); } },
        LoopCase { "AnotherHost",
            [](ConnectionLoopTest& t) {
                TwoOf(t, test::AppProxyFixture::Identity("looper"), "proxy2.example", 1080);
            } }),
    [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

// ---- DNS loop ----

class DnsLoopTest : public AppProxyFixture {
public:
    void SetUp() override
    {
        AppProxyFixture::SetUp();
        CAppSettings settings = app.GetSettings();
        settings.ActiveProfile = "Office";
        app.SetSettings(settings);
        app.SetProfile(NewProfileData(), false);
    }

    // Sends `count` identical requests; returns the indexes (from 1) of those that reported a loop.
    std::vector<int> Requests(int count, const CLogContext& identity, int64_t pid = 4242, uint8_t kind = 1,
        const std::string& name = "loop.example.")
    {
        std::vector<int> reported;
        for (int i = 1; i <= count; ++i)
            if (app.CheckDnsLoop(identity, pid, kind, name))
                reported.push_back(i);
        return reported;
    }
};

TEST_F(DnsLoopTest, ReportedWhenMoreThanTwoHundredIdenticalRequestsAreRemembered)
{
    const CLogContext identity = Identity("resolver");
    // 201 requests leave 200 earlier ones for the last: not more than 200 yet.
    EXPECT_TRUE(Requests(201, identity).empty());
    EXPECT_TRUE(Pending().empty());
    // No rule has been added yet: a fresh profile has only Localhost and Default.
    EXPECT_EQ(RuleNames(app), (std::vector<std::string> { "Localhost", "Default" }));

    // The next sees 201 earlier identical requests: a loop, reported once.
    EXPECT_EQ(Requests(1, identity), std::vector<int> { 1 });
    // While the prompt waits, 300 more identical requests are not reported again.
    EXPECT_TRUE(Requests(300, identity).empty());
    EXPECT_EQ(Pending(), std::vector<std::string> { "resolver" });

    CProfileData profile;
    app.GetProfile(profile, false);
    ASSERT_EQ(profile.m_Rules.size(), 3u);
    const CRule& rule = profile.m_Rules.front();
    EXPECT_EQ(rule.m_Name, "resolver [auto-created]");
    EXPECT_EQ(rule.m_Action, kActionDirect);
    EXPECT_EQ(rule.m_Apps, std::vector<std::string> { "resolver" });
    EXPECT_TRUE(HasLineWith(TakeLogLines(), "resolver - Infinite loop prevention rule created"));
    // The changed profile is saved to the active profile's file.
    EXPECT_TRUE(std::filesystem::exists(home / "Profiles" / "Office.ppx"));
}

TEST_F(DnsLoopTest, ANewEpisodeAfterTheRequestsAgedOutReplacesTheRule)
{
    const CLogContext identity = Identity("resolver");
    // Only the 202nd request is reported.
    EXPECT_EQ(Requests(202, identity), std::vector<int> { 202 });
    clock.Advance(3s); // exactly the age: still remembered
    // This request at 3 s keeps the history alive. After another 3 s + 1 ns, both it and the batch
    // at 0 s are past the age, so the next 202 start a new episode.
    EXPECT_TRUE(Requests(1, identity).empty());
    clock.Advance(3s + 1ns);
    EXPECT_EQ(Requests(202, identity), std::vector<int> { 202 });
    // Still three rules: the new auto-created rule replaces the old one and is not added as a
    // second.
    EXPECT_EQ(RuleNames(app), (std::vector<std::string> { "resolver [auto-created]", "Localhost", "Default" }));
    EXPECT_EQ(Pending(), std::vector<std::string> { "resolver" }); // queued once while it waited
}

TEST_F(DnsLoopTest, OnlyIdenticalRecentRequestsCount)
{
    struct Case {
        const char* name;
        int64_t pid;
        uint8_t kind;
        const char* host;
    };
    const std::vector<Case> others = {
        { "another process", 4243, 1, "loop.example." },
        { "another kind", 4242, 2, "loop.example." },
        { "another name", 4242, 1, "other.example." },
    };
    const CLogContext identity = Identity("resolver");
    for (const Case& c : others) {
        SCOPED_TRACE(c.name);
        clock.Advance(1h); // forget the previous case
        for (int i = 0; i < 150; ++i) {
            // The two keys alternate, 150 requests each, so neither sees more than 200 earlier
            // identical requests.
            EXPECT_FALSE(app.CheckDnsLoop(identity, 4242, 1, "loop.example."));
            EXPECT_FALSE(app.CheckDnsLoop(identity, c.pid, c.kind, c.host));
        }
    }
    clock.Advance(1h);
    // 150 requests, then 3 s + 1 ns, then 150 more: each of the later ones sees at most 149
    // earlier requests.
    EXPECT_TRUE(Requests(150, identity).empty());
    clock.Advance(3s + 1ns); // the first 150 are forgotten
    EXPECT_TRUE(Requests(150, identity).empty());
    EXPECT_TRUE(Pending().empty());
}

// DNS names are case-blind: a resolver that varies the letter case of the name it keeps asking for (as some do
// against spoofing) asks for one name all the same.
TEST_F(DnsLoopTest, SpellingsOfANameInOtherLetterCasesAreOneName)
{
    const CLogContext identity = Identity("resolver");
    const std::string spellings[] = { "loop.example.", "Loop.Example.", "LOOP.EXAMPLE.", "lOoP.eXaMpLe." };
    std::vector<int> reported;
    // `i % 4` cycles through the four spellings; the result matches a single spelling, with only
    // the 202nd reported.
    for (int i = 1; i <= 202; ++i)
        if (app.CheckDnsLoop(identity, 4242, 1, spellings[i % 4]))
            reported.push_back(i);
    EXPECT_EQ(reported, std::vector<int> { 202 });
    EXPECT_EQ(Pending(), std::vector<std::string> { "resolver" });
}

TEST_F(DnsLoopTest, NameWithABlankIsQuoted)
{
    EXPECT_EQ(Requests(202, Identity("Name Resolver")), std::vector<int> { 202 });
    CProfileData profile;
    app.GetProfile(profile, false);
    // The rule name quotes an application name that has a blank, but the application list holds
    // the bare name.
    EXPECT_EQ(profile.m_Rules.front().m_Name, "\"Name Resolver\" [auto-created]");
    EXPECT_EQ(profile.m_Rules.front().m_Apps, std::vector<std::string> { "Name Resolver" });
}

TEST_F(DnsLoopTest, HistoryAgeIsAParameter)
{
    CCorvantisAppProxy::Timing timing = MakeTiming();
    timing.dnsHistoryAge = 50ms;
    CCorvantisAppProxy quick(timing);
    // `theApp` points at `quick` for this test and is set back at the end.
    theApp = &quick;
    quick.SetProfile(NewProfileData(), false);
    const CLogContext identity = Identity("resolver");
    for (int i = 0; i < 201; ++i)
        EXPECT_FALSE(quick.CheckDnsLoop(identity, 1, 1, "a."));
    // 51 ms is past the 50 ms age, so the first 201 are forgotten. The 202nd of the second batch
    // sees 201 earlier requests and is reported.
    clock.Advance(51ms);
    for (int i = 0; i < 201; ++i)
        EXPECT_FALSE(quick.CheckDnsLoop(identity, 1, 1, "a."));
    EXPECT_TRUE(quick.CheckDnsLoop(identity, 1, 1, "a."));
    theApp = &app;
}

// ---- Connection loop handling ----

TEST_F(AppProxyFixture, ConnectionLoopHandlingLogsQueuesAndClearsTheFlag)
{
    // The flag is set first so the test can show that handling a loop clears it.
    app.SetLoopDetectFlag(true);
    CLogContext unnamed;
    app.OnConnectionLoop(Identity("looper"));
    app.OnConnectionLoop(Identity("looper")); // still waiting for the prompt: queued once
    // A default CLogContext is queued as "<unknown>".
    app.OnConnectionLoop(unnamed);
    EXPECT_FALSE(app.GetLoopDetectFlag());
    EXPECT_EQ(Pending(), (std::vector<std::string> { "looper", "<unknown>" }));
    EXPECT_TRUE(HasLineWith(TakeLogLines(), "Infinite loop connection detected"));
}

// ---- Start ----

struct StartCase {
    const char* name;
    // Prepares the Profiles folder of the extension's home.
    std::function<void(const std::filesystem::path& profiles)> prepare;
    bool expectFailure;
    std::vector<std::string> expectRules;
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

class StartTest : public AppProxyFixture, public ::testing::WithParamInterface<StartCase> { };

// A profile with one SOCKS5 proxy (id 100), a "Browsers" rule sending "browser" through it, and
// the Default rule.
CProfileData OfficeProfile()
{
    CProfileData profile;
    profile.m_Proxies.push_back(CProxy("proxy.example", 1080, kProxySocks5, 100));
    CRule rule("Browsers");
    rule.m_Action = kActionProxy;
    rule.m_ProxyId = 100;
    std::string message;
    EXPECT_TRUE(ParseAppList(rule, "browser", message)) << message;
    profile.m_Rules.push_back(rule);
    profile.AddDefaultRule();
    return profile;
}

// Sorted so two listings of the folder compare equal regardless of directory order.
std::vector<std::string> FileNames(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void WriteProfile(const std::filesystem::path& path, const CProfileData& profile)
{
    std::string error;
    // ASSERT_TRUE in a void helper ends only this helper, not the calling test.
    ASSERT_TRUE(SaveProfileToFile(profile, path.string(), kProfileSilent, &error)) << error;
}

TEST_P(StartTest, ActiveProfileOrANewOne)
{
    const StartCase& c = GetParam();
    const std::filesystem::path profiles = home / "Profiles";
    std::filesystem::create_directories(profiles);
    c.prepare(profiles);
    CAppSettings settings = app.GetSettings();
    settings.ActiveProfile = "Office";
    app.SetSettings(settings);

    const auto before = FileNames(profiles);
    struct sigaction previous = {};
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaultAction, &previous);

    std::string error;
    // Compared with `expectFailure`, so a true return means the profile could not be loaded.
    EXPECT_EQ(app.InitInstanceProxy(error), c.expectFailure);
    EXPECT_EQ(error, c.expectFailure ? "Profile cannot be loaded" : "");
    EXPECT_EQ(RuleNames(app), c.expectRules);
    EXPECT_TRUE(app.GetExtensionMode());
    struct sigaction now = {};
    sigaction(SIGPIPE, &previous, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    // Nothing is written back: the folder stays as the application left it.
    EXPECT_EQ(FileNames(profiles), before);
    EXPECT_EQ(app.GetSettings().ActiveProfile, "Office");
}

INSTANTIATE_TEST_SUITE_P(Cases, StartTest,
    ::testing::Values(
        StartCase { "SavedProfile",
            [](const std::filesystem::path& profiles) { WriteProfile(profiles / "Office.ppx", OfficeProfile()); },
            false, { "Browsers", "Default" } },
        StartCase { "NameInAnotherLetterCase",
            [](const std::filesystem::path& profiles) { WriteProfile(profiles / "office.ppx", OfficeProfile()); },
            false, { "Browsers", "Default" } },
        StartCase { "FirstRunWithoutAFile", [](const std::filesystem::path&) {}, false, { "Localhost", "Default" } },
        StartCase { "DamagedFile",
            [](const std::filesystem::path& profiles) {
                // A cut-off XML fragment that cannot be parsed.
                std::ofstream(profiles / "Office.ppx") << "<CorvantisProfile><Proxy";
            },
            true, { "Localhost", "Default" } },
        StartCase { "ProfileThatNeedsAPassword",
            [](const std::filesystem::path& profiles) {
                CProfileData profile = OfficeProfile();
                profile.m_Proxies[0].m_AuthEnabled = true;
                profile.m_Proxies[0].m_UserName = "user";
                profile.m_Proxies[0].m_Password = "secret";
                profile.m_EncryptionMode = kEncryptionMaster;
                profile.m_MasterPassword = "master key";
                WriteProfile(profiles / "Office.ppx", profile);
            },
            true, { "Localhost", "Default" } }),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- Placeholder addresses for DNS answers ----

// Only a name resolved through the proxy gets a placeholder, from the table; a name that resolves locally gets
// none, not even with the force flag. The decision's line names the DNS server the request went to.
TEST_F(AppProxyFixture, PlaceholderOnlyForNamesResolvedThroughTheProxy)
{
    CProfileData proxied;
    proxied.m_ViaProxy = true;
    proxied.m_ExclusionList = { "*.corp.example" };
    CRule viaProxy("Via proxy");
    viaProxy.m_Action = kActionProxy;
    viaProxy.m_ProxyId = 100;
    proxied.m_Rules = { viaProxy };
    // `local` differs from `proxied` only in whether names are resolved through the proxy.
    CProfileData local = proxied;
    local.m_ViaProxy = false;

    struct Case {
        const char* name;
        // A reference member, bound to `proxied` or `local` above, which outlive the array.
        const CProfileData& profile;
        const char* host;
        bool force;
        bool placeholder;
    };
    const Case cases[] = {
        { "through the proxy", proxied, "www.example.org", false, true },
        { "excluded by the list", proxied, "mail.corp.example", false, false },
        { "excluded by the list, forced", proxied, "wiki.corp.example", true, false },
        { "resolving through the proxy off, forced", local, "www.example.net", true, false },
    };
    const CHost server("192.0.2.53", 53, false);
    const CLogContext browser = Identity("browser");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeLogLines();
        // Starts at 99, so the later check only shows the TTL is positive, not what value was set.
        uint64_t ttl = 99;
        const uint32_t v4
            = app.GetFakeIpv4ForName(browser, c.host, server, c.profile, c.force, nullptr, 0, nullptr, ttl);
        const in6_addr v6
            = app.GetFakeIpv6ForName(browser, c.host, server, c.profile, c.force, nullptr, 0, nullptr, ttl);
        EXPECT_TRUE(HasLineWith(TakeLogLines(), std::string("resolve \"") + c.host + "\" on 192.0.2.53:53 : "));
        if (!c.placeholder) {
            EXPECT_EQ(v4, 0u);
            EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&v6));
            // The DNS storage's own mutex is held around the lookup.
            MutexLock lock(app.GetDnsStorage().Mutex());
            EXPECT_EQ(app.GetDnsStorage().FindRecord(c.host, false), nullptr) << "no record made for a local name";
            continue;
        }
        ASSERT_NE(v4, 0u);
        EXPECT_TRUE(IsIPv4InFakeRange(v4));
        // The placeholder maps back to the host name for both IPv4 and IPv6.
        EXPECT_EQ(app.NameForIPv4(v4), c.host);
        EXPECT_EQ(app.NameForIPv6(v6), c.host);
        EXPECT_GT(ttl, 0u);
    }
}

TEST_F(AppProxyFixture, NeverAsksForAPassword)
{
    // An empty string comes back for both argument forms.
    EXPECT_EQ(app.GetProfilePassword("Office", false, "key"), "");
    EXPECT_EQ(app.GetProfilePassword("Office", true, ""), "");
}

} // namespace
} // namespace corvantis
