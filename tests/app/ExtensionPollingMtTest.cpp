/*
 * Exercises, with GoogleTest, the application's tick polling, its settings message to the
 * extension and its work threads, each against fakes whose effects land in lists the tests
 * compare. FakeExtension stands in for every ExtensionClient: each call is recorded under its
 * mutex and its reply is posted to its own FakeMainThread, so replies arrive on another thread and
 * later, as over a real link. TickPollerTest routes every source and sink of a TickPoller into one
 * ordered event list and runs polls on a fake main thread. SettingsSenderTest drives
 * ExtensionSettingsSender through its options and a TestCore, and WorkThreadsTest records the work
 * threads' steps and notifications. In each fixture the fake extension or thread is declared after
 * what its replies touch, so it is destroyed first.
 */
#include "app/AppProxyConnection.h"
#include "app/ExtensionPolling.h"
#include "app/ExtensionSettings.h"
#include "app/WorkThreads.h"

#include "core/foundation/AppSettings.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/DataCrypt.h"
#include "core/foundation/Log.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/ProfileData.h"
#include "platform/DefaultsStore.h"
#include "platform/NotificationCenter.h"
#include "tests/support/FakeMainThread.h"
#include "tests/support/LogLines.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// The extension as the application's clients reach it: every request is recorded, and its reply runs later on
// the extension's own thread, as a real link's replies do. The clients it makes stay with it, as the pool
// keeps them.
class FakeExtension {
public:
    // Every client writes into the one FakeExtension that made it, so counts and request lists
    // cover all clients together; connect does nothing and isConnected always reports true.
    class Client final : public ExtensionClient {
    public:
        explicit Client(FakeExtension& extension)
            : m_extension(extension)
        {
        }
        void connect() override { }
        // Counts closes across all clients; the tests compare this total to see that each client
        // they caused was closed.
        void closeConnection() override
        {
            std::lock_guard lock(m_extension.m_mutex);
            ++m_extension.m_closed;
            m_closed = true;
        }
        bool isConnected() const override { return true; }
        void helloWithVersion(const std::string&, StringReply reply) override
        {
            // The version reply is posted but not recorded, so it never appears in requests().
            m_extension.m_queue.post([reply] { reply("3.12.2"); });
        }
        // Request, dictionary and profile are stored and the answer copied in one locked step, and
        // the reply is posted after the lock is released. The tests treat an empty answer as
        // applied and any other text as a refusal.
        void updateSettingWithSettings(
            const PlistDict& settings, const std::string& profile, StringReply reply) override
        {
            std::string answer;
            {
                std::lock_guard lock(m_extension.m_mutex);
                m_extension.m_requests.push_back("settings");
                m_extension.m_settings.push_back(settings);
                m_extension.m_profiles.push_back(profile);
                answer = m_extension.m_settingsAnswer;
            }
            m_extension.m_queue.post([reply, answer] { reply(answer); });
        }
        // Takes the next queued tick, or a default TickValues when none is queued, so a poll with
        // nothing queued still gets an answer.
        void retriveTickDataWithReply(TickDataReply reply) override
        {
            TickValues tick;
            std::optional<std::string> loop;
            {
                std::lock_guard lock(m_extension.m_mutex);
                m_extension.m_requests.push_back("tick");
                if (!m_extension.m_ticks.empty()) {
                    tick = m_extension.m_ticks.front();
                    m_extension.m_ticks.pop_front();
                }
                // An empty loop name becomes std::nullopt: a tick queued with "" as its last
                // field, such as the third one in the out-of-order test, produces no "loop" event.
                if (!tick.loopApplication.empty())
                    loop = tick.loopApplication;
            }
            auto answer
                = [reply, tick, loop] { reply(tick.statistics, tick.log, tick.connections, tick.up, tick.down, loop); };
            // The hold flag is read under the same lock that holdTicks and releaseTick take, so a
            // tick is either held or posted, never both.
            std::lock_guard lock(m_extension.m_mutex);
            if (m_extension.m_holdTicks)
                m_extension.m_heldTicks.push_back(std::move(answer));
            else
                m_extension.m_queue.post(std::move(answer));
        }
        void setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint& endpoint, BoolReply reply) override
        {
            {
                std::lock_guard lock(m_extension.m_mutex);
                // Recorded as "gss " followed by the endpoint name, e.g. "gss corvantis-gss-test".
                m_extension.m_requests.push_back("gss " + endpoint.name);
            }
            m_extension.m_queue.post([reply] { reply(true); });
        }

    private:
        FakeExtension& m_extension;
        bool m_closed = false;
    };

    // The client factory of the bring-up's pool.
    std::function<ExtensionClientPtr()> factory()
    {
        // Each client made is kept in m_clients, so it outlives the caller's reference and
        // clientsMade() equals the number of factory calls.
        return [this] {
            auto client = std::make_shared<Client>(*this);
            std::lock_guard lock(m_mutex);
            m_clients.push_back(client);
            return client;
        };
    }

    void setSettingsAnswer(std::string answer)
    {
        std::lock_guard lock(m_mutex);
        m_settingsAnswer = std::move(answer);
    }
    void queueTick(TickValues tick)
    {
        std::lock_guard lock(m_mutex);
        m_ticks.push_back(std::move(tick));
    }
    // While held, tick replies wait for releaseTick, so that the test chooses the order in which they come.
    void holdTicks()
    {
        std::lock_guard lock(m_mutex);
        m_holdTicks = true;
    }
    // Sends the reply of the held tick `index` (in request order).
    void releaseTick(size_t index)
    {
        std::lock_guard lock(m_mutex);
        m_queue.post(m_heldTicks.at(index));
    }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<PlistDict> settings()
    {
        std::lock_guard lock(m_mutex);
        return m_settings;
    }
    std::vector<std::string> profiles()
    {
        std::lock_guard lock(m_mutex);
        return m_profiles;
    }
    size_t clientsMade()
    {
        std::lock_guard lock(m_mutex);
        return m_clients.size();
    }
    size_t closed()
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    std::mutex m_mutex;
    std::string m_settingsAnswer;
    std::deque<TickValues> m_ticks;
    bool m_holdTicks = false;
    std::vector<std::function<void()>> m_heldTicks;
    std::vector<std::string> m_requests;
    std::vector<PlistDict> m_settings;
    std::vector<std::string> m_profiles;
    std::vector<ExtensionClientPtr> m_clients;
    size_t m_closed = 0;
    test::FakeMainThread m_queue; // last: its thread ends first
};

// A core object whose password query has nobody to ask.
class TestCore final : public CCorvantisApp {
public:
    // Returns an empty password for every query, so nothing ever waits for user input.
    std::string GetProfilePassword(const std::string&, bool, const std::string&) override { return {}; }
};

// ---- The polling step ----

class TickPollerTest : public ::testing::Test {
protected:
    // Everything the poller reaches, recorded in one list in the order it happened.
    void record(std::string event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    // linesTaken is what appendLog reports for the first tick only; every later tick reports zero.
    TickPollerPtr makePoller(size_t linesTaken)
    {
        TickPoller::Sources sources;
        sources.newClient = m_extension.factory();
        // The fixture starts in state 2, where polls ask the extension for ticks; states 0 and 1
        // do not.
        sources.loadingState = [this] { return m_state.load(); };
        sources.updateLogList = [this] { record("log list"); };
        sources.checkStatus = [this] { record("check status"); };
        sources.cleanupClients = [this] { record("cleanup"); };
        // Tasks the poller hands to the main thread run on m_main, the fixture's fake main thread.
        sources.postToMain = [this](std::function<void()> task) { m_main.post(std::move(task)); };
        TickPoller::Sinks sinks;
        sinks.statisticText = [this](const std::string& text) { record("statistics " + text); };
        // Only the first tick counts its lines as the test says; later ones take none, so a drain stops.
        sinks.appendLog = [this, linesTaken](const std::string& text) {
            record("log " + text);
            // The post-increment makes only the call that finds m_appended at 0 return linesTaken,
            // e.g. 100 then 0, 0, ...
            return m_appended++ == 0 ? linesTaken : size_t { 0 };
        };
        sinks.connections = [this](const std::string& list) { record("connections " + list); };
        sinks.graph = [this](const PlistData& up, const PlistData& down) {
            // Sums the decoded counts so one event shows both series: up Counts({1, 2}) and down
            // Counts({30}) record "graph 3 30".
            auto total = [](const PlistData& bytes) {
                uint64_t sum = 0;
                for (uint64_t count : DecodeTrafficCounts(bytes))
                    sum += count;
                return std::to_string(sum);
            };
            record("graph " + total(up) + " " + total(down));
        };
        sinks.loopDetected = [this](const std::string& name) { record("loop " + name); };
        return std::make_shared<TickPoller>(std::move(sources), std::move(sinks));
    }

    // Packs the counts as raw host-order 64-bit integers, e.g. {1, 2} becomes 16 bytes, the form
    // DecodeTrafficCounts reads back.
    static PlistData Counts(std::vector<uint64_t> counts)
    {
        PlistData bytes(counts.size() * sizeof(uint64_t));
        std::memcpy(bytes.data(), counts.data(), bytes.size());
        return bytes;
    }

    std::atomic<int> m_state { 2 };
    std::atomic<size_t> m_appended { 0 };
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    test::FakeMainThread m_main;
    FakeExtension m_extension; // ends first: no reply posts to the main thread once it is gone
};

// In states 0 and 1 a poll only refreshes the log list and checks the status; no client is made,
// so no tick is asked for.
TEST_F(TickPollerTest, OutsideTheRunningStateOnlyTheWindowsAndTheStatusAreServed)
{
    for (int state : { 0, 1 }) {
        SCOPED_TRACE(state);
        m_state = state;
        auto poller = makePoller(0);
        m_main.runAndWait([&] { poller->poll(); });
        // A second pass lets anything the poll posted to the main thread run before the counts are
        // read.
        m_main.runAndWait([] {});
        EXPECT_EQ(m_extension.clientsMade(), 0u);
    }
    EXPECT_EQ(events(), (std::vector<std::string> { "log list", "check status", "log list", "check status" }));
}

// The first three events happen inside poll itself; the other six come from the reply on the main
// thread, with the log list refreshed between the statistics and the log line.
TEST_F(TickPollerTest, ATickReachesEverySinkInOrderAndClosesItsClient)
{
    m_extension.queueTick({ "5 connections", "line\n", "row", Counts({ 1, 2 }), Counts({ 30 }), "curl" });
    auto poller = makePoller(1);
    m_main.runAndWait([&] { poller->poll(); });
    // Nine events in all are expected, so the wait ends once the reply has been fully delivered.
    ASSERT_TRUE(test::waitUntil([&] { return events().size() >= 9; })) << ::testing::PrintToString(events());
    m_main.runAndWait([] {});
    EXPECT_EQ(events(),
        (std::vector<std::string> { "log list", "check status", "cleanup", "statistics 5 connections", "log list",
            "log line\n", "connections row", "graph 3 30", "loop curl" }));
    EXPECT_EQ(m_extension.requests(), std::vector<std::string> { "tick" });
    EXPECT_EQ(m_extension.clientsMade(), 1u);
    EXPECT_EQ(m_extension.closed(), 1u);
}

// With a threshold of one hundred lines, 99 lines taken give one tick, while 100 or 150 make the
// poller ask for a second tick right away.
TEST_F(TickPollerTest, ALogBacklogOfAHundredLinesAsksForTheNextTickAtOnce)
{
    struct Case {
        size_t linesTaken;
        size_t ticks;
    } cases[] = { { 99, 1 }, { 100, 2 }, { 150, 2 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linesTaken);
        // Reset for each case, so the first tick of that case is the one that reports linesTaken.
        m_appended = 0;
        auto poller = makePoller(c.linesTaken);
        // The poller's client factory is the fixture's extension; count its ticks before and after.
        const size_t before = m_extension.requests().size();
        m_extension.queueTick({ "s", "many lines", "", {}, {}, "" });
        m_main.runAndWait([&] { poller->poll(); });
        ASSERT_TRUE(test::waitUntil([&] { return m_appended.load() >= c.ticks; }));
        // Give a wrongly extra poll the chance to show: the main thread and the replies run dry.
        for (int i = 0; i < 3; ++i)
            m_main.runAndWait([] {});
        // Requests accumulate across cases in the shared fake, hence the difference from the count
        // taken before.
        EXPECT_EQ(m_extension.requests().size() - before, c.ticks);
        EXPECT_EQ(m_appended.load(), c.ticks);
    }
}

TEST_F(TickPollerTest, ATickAnsweredAfterALaterOneAddsItsLogButShowsNoOlderState)
{
    // Each tick goes over a link of its own, so a slow answer can come after the answer to the next request.
    // The lists, counts and series it holds are older than those shown by then: a connection closed since would
    // come back. Its log lines and its loop report are not in any later answer and still count.
    m_extension.holdTicks();
    m_extension.queueTick({ "total 5", "first\n", "1 2 3", Counts({ 1 }), Counts({ 1 }), "wget" });
    m_extension.queueTick({ "total 6", "second\n", "3", Counts({ 2 }), Counts({ 2 }), "curl" });
    auto poller = makePoller(0);
    m_main.runAndWait([&] {
        poller->poll();
        poller->poll();
    });
    const size_t polled = events().size();
    // The later request's tick is answered first and shows its full six events: statistics, log
    // list, log, connections, graph and loop.
    m_extension.releaseTick(1);
    ASSERT_TRUE(test::waitUntil([&] { return events().size() >= polled + 6; }));
    // The older tick, answered last, contributes only the log list refresh, its log lines and its
    // loop report.
    m_extension.releaseTick(0);
    ASSERT_TRUE(test::waitUntil([&] { return events().back() == "loop wget"; })) << ::testing::PrintToString(events());
    m_main.runAndWait([] {});
    const std::vector<std::string> all = events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(polled), all.end()),
        (std::vector<std::string> { "statistics total 6", "log list", "log second\n", "connections 3", "graph 2 2",
            "loop curl", "log list", "log first\n", "loop wget" }));

    // The answers that follow in order are shown as before.
    m_extension.queueTick({ "total 7", "third\n", "", Counts({ 3 }), Counts({ 3 }), "" });
    // Holding is still on, so this third tick waits as held index 2.
    m_main.runAndWait([&] { poller->poll(); });
    const size_t next = events().size();
    m_extension.releaseTick(2);
    ASSERT_TRUE(test::waitUntil([&] { return events().size() >= next + 5; }));
    m_main.runAndWait([] {});
    const std::vector<std::string> later = events();
    // An empty connections field still reaches its sink, recorded as "connections " with a
    // trailing space; an empty loop name gives no loop event.
    EXPECT_EQ(std::vector<std::string>(later.begin() + static_cast<std::ptrdiff_t>(next), later.end()),
        (std::vector<std::string> { "statistics total 7", "log list", "log third\n", "connections ", "graph 3 3" }));
}

// An extension that logs more than a tick carries sends its lines a thousand at a time, which fills the log's
// queue. When two such answers reach the main thread one right after the other (a backlog's extra tick and the
// timer's), the second must not push the first out of the queue before the log window has taken it: every line
// of both reaches the window, in order.
TEST_F(TickPollerTest, TwoFullTicksInARowReachTheLogWindowWhole)
{
    // Builds 1000 lines tagged a0 to a999 (or b0 to b999); the window sees each line as just its
    // last field, e.g. "a0".
    auto lines = [](char tag) {
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += "0,1700000000," + std::string(1, tag) + std::to_string(i) + "\n";
        return text;
    };
    m_extension.holdTicks();
    m_extension.queueTick({ "s", lines('a'), "", {}, {}, "" });
    m_extension.queueTick({ "s", lines('b'), "", {}, {}, "" });
    // Discards screen lines left from earlier so that only these ticks' lines are counted.
    test::TakeScreenLines();
    std::vector<std::string> shown; // the main thread's
    std::atomic<int> posted { 0 };
    TickPoller::Sources sources;
    sources.newClient = m_extension.factory();
    sources.loadingState = [this] { return m_state.load(); };
    sources.updateLogList = [&shown] {
        for (std::string& line : test::TakeScreenLines())
            shown.push_back(std::move(line));
    };
    // Counts the tasks the poller posts, so the test knows when both replies are waiting on the
    // main thread.
    sources.postToMain = [this, &posted](std::function<void()> task) {
        ++posted;
        m_main.post(std::move(task));
    };
    // Empty sinks: here only the log window's path through updateLogList is observed.
    auto poller = std::make_shared<TickPoller>(std::move(sources), TickPoller::Sinks {});
    m_main.runAndWait([&] {
        poller->poll();
        poller->poll();
    });
    // Both answers wait on the main thread before it runs either.
    std::promise<void> open;
    // This task blocks the main thread until open is set, so both released replies queue behind it
    // and then run back to back.
    m_main.post([gate = open.get_future().share()] { gate.wait(); });
    m_extension.releaseTick(0);
    m_extension.releaseTick(1);
    ASSERT_TRUE(test::waitUntil([&] { return posted.load() >= 2; }));
    m_state = 0; // the backlog's polls ask for no more ticks
    open.set_value();
    for (int i = 0; i < 3; ++i)
        m_main.runAndWait([] {});
    // One more poll refreshes the log list, collecting any lines still queued; in state 0 a poll
    // does only that and the status check.
    m_main.runAndWait([&] { poller->poll(); });
    // shown belongs to the main thread, so it is checked there.
    m_main.runAndWait([&] {
        ASSERT_EQ(shown.size(), 2000u);
        EXPECT_EQ(shown.front(), "a0");
        EXPECT_EQ(shown[999], "a999");
        EXPECT_EQ(shown[1000], "b0");
        EXPECT_EQ(shown.back(), "b999");
    });
}

// The poller is released on the main thread before its reply is handled, so that reply must find
// nothing to deliver to.
TEST_F(TickPollerTest, AReplyAfterThePollerIsGoneDeliversNothing)
{
    m_extension.queueTick({ "s", "l", "c", {}, {}, "x" });
    auto poller = makePoller(0);
    m_main.runAndWait([&] {
        poller->poll();
        poller.reset(); // before the reply can be handled on this thread
    });
    // The client is still closed after the poller is gone; only the three events from inside poll
    // remain.
    ASSERT_TRUE(test::waitUntil([&] { return m_extension.closed() == 1; }));
    m_main.runAndWait([] {});
    EXPECT_EQ(events(), (std::vector<std::string> { "log list", "check status", "cleanup" }));
}

// ---- The settings message ----

class SettingsSenderTest : public ::testing::Test {
protected:
    // Turning the traffic log on makes the sent dictionary carry TrafficDump 1; screen lines from
    // setup are discarded.
    void SetUp() override
    {
        CAppSettings settings = m_core.GetSettings();
        settings.TrafficLogEnabled = true;
        m_core.SetSettings(settings);
        test::TakeScreenLines();
    }

    ExtensionSettingsSenderPtr makeSender()
    {
        ExtensionSettingsSender::Options options;
        options.newClient = m_extension.factory();
        // The connection is null unless a test sets it; the storing test shows that with no
        // connection nothing is sent.
        options.connection = [this] { return m_connection; };
        options.gssEndpoint = [this] { return m_endpoint; };
        options.core = [this]() -> CCorvantisApp* { return &m_core; };
        options.saveSettings = [this](const CAppSettings& settings) {
            std::lock_guard lock(m_mutex);
            m_saved.push_back(settings.TrafficLogEnabled);
            return true;
        };
        // Each box is recorded as "caption|message" and answered with 0.
        options.messageBox = [this](const std::string& message, const std::string& caption, int) {
            std::lock_guard lock(m_mutex);
            m_boxes.push_back(caption + "|" + message);
            return 0L;
        };
        // The restart must receive the same connection the options report.
        options.restart = [this](const std::shared_ptr<AppProxyConnection>& connection) {
            EXPECT_EQ(connection, m_connection);
            ++m_restarts;
        };
        return std::make_shared<ExtensionSettingsSender>(std::move(options));
    }

    // Sends and waits for the result.
    std::optional<bool> send(ExtensionSettingsSender& sender, bool restart)
    {
        std::promise<bool> result;
        sender.writeGlobalSettingsToExtension(restart, [&](bool ok) { result.set_value(ok); });
        auto future = result.get_future();
        if (future.wait_for(test::kPatience) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    std::vector<std::string> boxes()
    {
        std::lock_guard lock(m_mutex);
        return m_boxes;
    }

    test::TempDir m_home;
    TestCore m_core;
    // Points the program's home at the temporary directory for the application, with the test core
    // and debug logging, for the fixture's lifetime.
    test::ProgramHomeScope m_scope { Program::Application, m_home.path(), &m_core, kLogDebug };
    std::shared_ptr<AppProxyConnection> m_connection;
    std::optional<XpcEndpoint> m_endpoint;
    std::atomic<int> m_restarts { 0 };
    std::mutex m_mutex;
    std::vector<bool> m_saved;
    std::vector<std::string> m_boxes;
    FakeExtension m_extension; // ends first: its replies reach the members above
};

// An empty answer means applied; any text is a refusal, logged once and never shown in a box. A
// restart happens only when the settings were applied and a restart was asked for.
TEST_F(SettingsSenderTest, TheExtensionsAnswerDecidesTheResultAndTheRestart)
{
    struct Case {
        const char* name;
        std::string answer;
        bool restart;
        bool ok;
        int restarts;
    } cases[] = {
        { "applied, restart asked", "", true, true, 1 },
        { "applied, no restart", "", false, true, 0 },
        { "refused with restart asked", "Corvantis core cannot be initialized", true, false, 0 },
        { "refused", "bad", false, false, 0 },
    };
    // One sender serves all cases, so the closed count is compared against its value before each
    // send.
    auto sender = makeSender();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_restarts = 0;
        m_extension.setSettingsAnswer(c.answer);
        const size_t closedBefore = m_extension.closed();
        EXPECT_EQ(send(*sender, c.restart), std::optional<bool>(c.ok));
        EXPECT_EQ(m_restarts.load(), c.restarts);
        EXPECT_EQ(m_extension.closed(), closedBefore + 1); // the settings client, closed before the result
        const auto lines = test::TakeScreenLines();
        // The expected log line carries the extension's answer text after the fixed prefix.
        const std::string refused = "Settings in Extension module cannot be updated: " + c.answer;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), c.ok ? 0 : 1) << ::testing::PrintToString(lines);
    }
    EXPECT_TRUE(boxes().empty());
}

// A GSS endpoint is sent first, on a client of its own, before the settings: two clients, two
// closes and a "GSS connection updated" line.
TEST_F(SettingsSenderTest, TheEndpointTravelsOnAClientOfItsOwn)
{
    m_endpoint = XpcEndpoint { "corvantis-gss-test", std::nullopt };
    auto sender = makeSender();
    EXPECT_EQ(send(*sender, false), std::optional<bool>(true));
    ASSERT_TRUE(test::waitUntil([&] { return m_extension.closed() == 2; }));
    EXPECT_EQ(m_extension.requests(), (std::vector<std::string> { "gss corvantis-gss-test", "settings" }));
    EXPECT_EQ(m_extension.clientsMade(), 2u);
    std::vector<std::string> lines;
    // The log line may come after the result, so lines are gathered until exactly one such line
    // has been seen.
    ASSERT_TRUE(test::waitUntil([&] {
        for (auto& line : test::TakeScreenLines())
            lines.push_back(line);
        return std::count(lines.begin(), lines.end(), "GSS connection updated") == 1;
    })) << ::testing::PrintToString(lines);

    // With no endpoint, a send makes only the settings client, bringing the total to three.
    m_endpoint.reset();
    EXPECT_EQ(send(*sender, false), std::optional<bool>(true));
    EXPECT_EQ(m_extension.requests().back(), "settings");
    EXPECT_EQ(m_extension.clientsMade(), 3u);
}

// The stored defaults and command-line arguments both reach the dictionary; an argument beats the
// stored value and arrives as a string, as MaxConnCount "3000" does over the stored integer 2000.
TEST_F(SettingsSenderTest, TheDictionaryIsEverythingTheDefaultsShowPlusTheDumpSwitch)
{
    DefaultsStore& defaults = DefaultsStore::standard();
    ASSERT_TRUE(defaults.setObject("Name_5", PlistValue(7)));
    ASSERT_TRUE(defaults.setObject("MaxConnCount", PlistValue(2000)));
    defaults.setArguments({ "-MaxConnCount", "3000", "-ShowTiming", "uiupd" });
    auto sender = makeSender();
    EXPECT_EQ(send(*sender, false), std::optional<bool>(true));
    // Arguments are cleared so that later tests do not see them.
    defaults.setArguments({});

    const auto sent = m_extension.settings();
    ASSERT_EQ(sent.size(), 1u);
    const PlistDict& dict = sent[0];
    auto integer = [&](const char* key) -> std::optional<int64_t> {
        auto it = dict.find(key);
        if (it == dict.end() || !it->second.integer())
            return std::nullopt;
        return *it->second.integer();
    };
    auto string = [&](const char* key) -> std::optional<std::string> {
        auto it = dict.find(key);
        if (it == dict.end() || !it->second.string())
            return std::nullopt;
        return *it->second.string();
    };
    EXPECT_EQ(integer("Name_5"), 7);
    EXPECT_EQ(string("MaxConnCount"), "3000"); // the command line wins
    EXPECT_EQ(string("ShowTiming"), "uiupd");
    EXPECT_EQ(integer("TrafficDump"), 1);
    // The switch travels only with the message; the defaults file never holds it.
    EXPECT_EQ(defaults.persistentDomain().count("TrafficDump"), 0u);
    EXPECT_FALSE(defaults.object("TrafficDump"));

    // settingsDictionary reads the current settings each time: with the traffic log off,
    // TrafficDump becomes 0 without another send.
    CAppSettings settings = m_core.GetSettings();
    settings.TrafficLogEnabled = false;
    m_core.SetSettings(settings);
    EXPECT_EQ(*sender->settingsDictionary().at("TrafficDump").integer(), 0);
}

// A profile protected by a master password is sent as a copy in basic mode: no hash and no master
// password, while the proxy password is stored encrypted and decrypts back under basic mode.
TEST_F(SettingsSenderTest, TheProfileGoesWithPasswordsUnderTheBuiltInKey)
{
    CProfileData profile;
    profile.m_EncryptionMode = kEncryptionMaster;
    profile.m_MasterPassword = "master secret";
    CProxy proxy;
    proxy.m_Id = 101;
    proxy.SetHostName("proxy.example");
    proxy.m_Port = 1080;
    proxy.m_AuthEnabled = true;
    proxy.m_UserName = "user";
    proxy.m_Password = "pass word";
    profile.m_Proxies.push_back(proxy);
    m_core.SetProfile(profile, false);

    auto sender = makeSender();
    EXPECT_EQ(send(*sender, false), std::optional<bool>(true));
    const auto profiles = m_extension.profiles();
    ASSERT_EQ(profiles.size(), 1u);
    const std::string& text = profiles[0];
    EXPECT_NE(text.find("mode=\"basic\""), std::string::npos) << text;
    EXPECT_EQ(text.find("<Hash>"), std::string::npos) << text;
    EXPECT_EQ(text.find("master secret"), std::string::npos);
    std::smatch stored;
    ASSERT_TRUE(std::regex_search(text, stored, std::regex("<Password>([^<]*)</Password>"))) << text;
    std::string password;
    std::string error;
    EXPECT_EQ(CDataCrypt(CDataCrypt::kModeBasic, "").DecryptString(stored[1], password, error), 1) << error;
    EXPECT_EQ(password, "pass word");

    // The core's own profile still uses the master mode afterwards.
    CProfileData active;
    m_core.GetProfile(active, false);
    EXPECT_EQ(active.m_EncryptionMode, kEncryptionMaster); // only the copy changed
}

// Proxy type 99 cannot be written to a profile file, so nothing is sent, not even the endpoint: no
// client, no restart, false, and one box naming the proxy's host.
TEST_F(SettingsSenderTest, AProfileThatCannotBeWrittenIsNotSentAndTheUserIsTold)
{
    CProfileData profile;
    CProxy proxy;
    proxy.m_Id = 101;
    proxy.SetHostName("odd.example");
    proxy.m_Type = 99; // no profile file has a word for it
    profile.m_Proxies.push_back(proxy);
    m_core.SetProfile(profile, false);
    m_endpoint = XpcEndpoint { "corvantis-gss-test", std::nullopt };

    auto sender = makeSender();
    EXPECT_EQ(send(*sender, true), std::optional<bool>(false));
    EXPECT_EQ(m_extension.clientsMade(), 0u);
    EXPECT_EQ(m_restarts.load(), 0);
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    // rfind at position 0 tests that the message begins with the fixed text followed by the
    // writer's error.
    EXPECT_EQ(shown[0].rfind(std::string(kProfileNotSentMessage) + "Cannot write profile:", 0), 0u) << shown[0];
    EXPECT_NE(shown[0].find("odd.example"), std::string::npos) << shown[0];
}

// Storing always saves the settings, but sends them only once a proxy connection exists.
TEST_F(SettingsSenderTest, StoringSendsOnlyWhileTheProxyConnectionExists)
{
    auto sender = makeSender();
    sender->writeGlobalSettings(true);
    EXPECT_EQ(m_saved, std::vector<bool> { true });
    EXPECT_EQ(m_extension.clientsMade(), 0u);

    // The core's call reaches the sender through its hook; a non-zero argument asks for the restart.
    m_connection = std::make_shared<AppProxyConnection>(nullptr, AppProxyConnection::LogHandler());
    // Routes the core's writeGlobalSettings calls to this sender.
    RegisterWriteGlobalSettingsHook(sender);
    CorvantisAppServices::writeGlobalSettings(1);
    ASSERT_TRUE(test::waitUntil([&] { return m_restarts.load() == 1; }));
    EXPECT_EQ(m_saved, (std::vector<bool> { true, true }));
    EXPECT_EQ(m_extension.requests(), std::vector<std::string> { "settings" });
    // A zero argument sends the settings again without a restart; the second close shows that this
    // send has finished.
    CorvantisAppServices::writeGlobalSettings(0);
    ASSERT_TRUE(test::waitUntil([&] { return m_extension.closed() == 2; }));
    EXPECT_EQ(m_restarts.load(), 1);
    // Clears the hooks so that later tests do not reach this sender.
    SetCoreHooks({});
}

// ---- The work threads ----

class WorkThreadsTest : public ::testing::Test {
protected:
    void record(std::string event)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Options whose every step is recorded; the center delivers on the calling thread.
    WorkThreads::Options options(int startResult, bool passes)
    {
        for (const char* name : { "PushToFront", kProfileUpdatedNotification, kGlobalUpdatedNotification, "Log" })
            m_center->addObserver(name, [this](const Notification& n) { record(n.name); });
        WorkThreads::Options o;
        o.startCore = [this, startResult] {
            record("start");
            return startResult;
        };
        o.terminate = [this] { record("terminate"); };
        // A fixed path, which the refusal report repeats as "refused 00 /somewhere/Corvantis".
        o.executablePath = [] { return std::filesystem::path("/somewhere/Corvantis"); };
        o.locationPasses = [passes](const std::filesystem::path&) { return passes; };
        o.reportWrongLocation = [this](bool translocated, bool fromDiskImage, const char* path) {
            record(std::string("refused ") + (translocated ? "1" : "0") + (fromDiskImage ? "1" : "0") + " " + path);
        };
        o.createManagers = [this] { record("managers"); };
        o.tryToRunVPN = [this] { record("bring-up"); };
        // No samples are due unless a test replaces this, so the statistics thread posts nothing.
        o.isSampleDue = [] { return false; };
        o.center = m_center.get();
        return o;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::unique_ptr<NotificationCenter> m_center = std::make_unique<NotificationCenter>();
};

// Start result 0 also brings the window to the front, -1 skips that, and 1 or 2 terminate without
// checking the location. A failed location check is reported and terminates before any managers
// are made.
TEST_F(WorkThreadsTest, TheMainWorkThreadStartsTheCoreThenChecksThePlaceThenBringsTheExtensionUp)
{
    struct Case {
        const char* name;
        int startResult;
        bool passes;
        std::vector<std::string> events;
    } cases[] = {
        { "started, in its tree", 0, true,
            { "start", "PushToFront", "ProfileUpdated", "GlobalUpdated", "managers", "bring-up" } },
        { "started without a window", -1, true,
            { "start", "ProfileUpdated", "GlobalUpdated", "managers", "bring-up" } },
        { "start failed", 1, true, { "start", "terminate" } },
        { "start failed badly", 2, false, { "start", "terminate" } },
        { "elsewhere", 0, false, { "start", "PushToFront", "refused 00 /somewhere/Corvantis", "terminate" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m_mutex);
            m_events.clear();
        }
        m_center = std::make_unique<NotificationCenter>(); // without the observers of the case before
        WorkThreads threads(options(c.startResult, c.passes));
        threads.start();
        // The events are compared right after stop, so the main work thread's steps must all have
        // run by the time stop returns.
        threads.stop();
        EXPECT_EQ(events(), c.events);
    }
}

// With the Uiupd timing on and the screen at verbose level, each sample the main thread handles
// writes one "statWorkThread" timing line; the test expects as many lines as "Log" notifications
// seen on the main thread with the delegate as their object.
TEST_F(WorkThreadsTest, TheStatisticsThreadAsksTheMainThreadForAStepWhenASampleIsDue)
{
    auto main = std::make_shared<test::FakeMainThread>();
    m_center->setMainThreadExecutor(main);
    SetTimingOn(TimingItem::Uiupd, true);
    const int screenLevel = GetLog().GetScreenLevel();
    GetLog().SetScreenLevel(kLogVerbose);
    test::TakeScreenLines();

    std::atomic<int> samples { 0 };
    std::atomic<int> onMain { 0 };
    int delegate = 0;
    auto o = options(-1, true);
    // fetch_add returns 0, 1, 2, ... so every odd wake-up is due.
    o.isSampleDue = [&] { return samples.fetch_add(1) % 2 == 1; }; // every other wake-up
    o.statInterval = 1ms;
    o.sender = &delegate;
    m_center->addObserver("Log", [&](const Notification& n) {
        if (main->isMainThread() && n.object == &delegate)
            ++onMain;
    });
    {
        WorkThreads threads(std::move(o));
        threads.start();
        ASSERT_TRUE(test::waitUntil([&] { return onMain.load() >= 3; }));
    }
    const auto lines = test::TakeScreenLines();
    SetTimingOn(TimingItem::Uiupd, false);
    GetLog().SetScreenLevel(screenLevel);
    const auto timing = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return std::regex_match(line, std::regex(R"(statWorkThread:\d+ T=\d+ S=\d+)"));
    });
    EXPECT_EQ(timing, onMain.load()) << ::testing::PrintToString(lines);
    // Removes the executor so the fixture's center no longer points at this fake main thread.
    m_center->setMainThreadExecutor(nullptr);
}

// Destroying the threads on the main thread while a "Log" waits in its queue must not block; that
// queued task, run later, reaches no observer.
TEST_F(WorkThreadsTest, StopOnTheMainThreadGivesUpTheLogItsThreadWaitsFor)
{
    auto main = std::make_shared<test::FakeMainThread>();
    m_center->setMainThreadExecutor(main);
    std::atomic<int> samples { 0 };
    auto o = options(-1, true);
    // Every wake-up is due, but the thread waits for its first post, so the count stays at 1.
    o.isSampleDue = [&] { return ++samples > 0; };
    o.statInterval = 1ms;
    auto threads = std::make_unique<WorkThreads>(std::move(o));
    main->runAndWait([&] {
        threads->start();
        // The main thread is busy here, so the thread's first "Log" waits in its queue.
        ASSERT_TRUE(test::waitUntil([&] { return samples.load() >= 1; }));
        threads.reset();
    });
    main->runAndWait([] {}); // the queued "Log" runs now, after the stop
    EXPECT_EQ(samples.load(), 1);
    const auto seen = events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Log"), 0) << ::testing::PrintToString(seen);
    m_center->setMainThreadExecutor(nullptr);
}

// With an hour between samples, a stop that returns within ten seconds shows that the statistics
// thread is woken, not waited out.
TEST_F(WorkThreadsTest, StopEndsTheStatisticsThreadWithoutWaitingForItsPeriod)
{
    auto o = options(-1, true);
    o.statInterval = std::chrono::hours(1);
    WorkThreads threads(std::move(o));
    threads.start();
    // Five events (start, the two updates, managers and bring-up) mean the main work thread has
    // finished.
    ASSERT_TRUE(test::waitUntil([&] { return events().size() >= 5; })); // the main work thread is done
    const auto begin = std::chrono::steady_clock::now();
    threads.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

} // namespace
} // namespace corvantis
