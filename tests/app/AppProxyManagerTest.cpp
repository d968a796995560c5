/*
 * Tests the AppProxyManager that creates, repairs, starts and stops the transparent-proxy
 * configuration, and the AppProxyConnection it hands out, against a FakeNEConfigurationStore
 * installed as the shared store and a fake main thread. Each test drives the manager through a
 * helper that turns its callbacks into futures. It then checks three things: what the fake store
 * counted (saves, starts, stops, messages), what reached the global log, and which thread the
 * callbacks ran on. Cases that need a clean store build a new fake and install it before calling
 * the manager.
 */
#include "app/AppProxyManager.h"
#include "app/AppProxyConnection.h"
#include "core/foundation/Log.h"
#include "ipc/IPCMessage.h"
#include "os/sysext/NETunnelProviderSession.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "tests/support/FakeMainThread.h"
#include "tests/support/FakeNEConfigurationStore.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <ostream>

namespace corvantis::test {
namespace {

using Reply = FakeNEConfigurationStore::Reply;
using StartOutcome = FakeNEConfigurationStore::StartOutcome;

// One global log record reduced to its error flag and text, so whole sequences compare with ==.
// PrintTo makes gtest print a mismatch in the log's own form.
struct Line {
    bool isError;
    std::string text;
    bool operator==(const Line&) const = default;
    friend void PrintTo(const Line& line, std::ostream* out) { *out << (line.isError ? "error: " : "") << line.text; }
};

// Pops every record the log holds, dropping the time. Tests call it once to empty the log before a
// step and again to read what only that step logged.
std::vector<Line> TakeLines()
{
    std::vector<Line> lines;
    bool isError = false;
    uint64_t time = 0;
    std::string text;
    while (GetLog().PopLogRecord(false, isError, time, text))
        lines.push_back({ isError, text });
    return lines;
}

template <typename T> T Take(std::future<T>& future)
{
    // A future not ready by the deadline records a failure, yet get() below still blocks until a
    // value is set.
    EXPECT_EQ(future.wait_until(deadlineIn(kPatience)), std::future_status::ready);
    return future.get();
}

// A transparent-proxy configuration with no tunnel protocol. The default description matches the
// one ExpectOurConfiguration checks, so only the enabled flag and fields the manager writes tell
// the two apart.
NEConfiguration Stored(bool enabled, const std::string& description = "Corvantis Data")
{
    NEConfiguration configuration;
    configuration.kind = NEConfigurationKind::TransparentProxy;
    configuration.localizedDescription = description;
    configuration.enabled = enabled;
    return configuration;
}

// The manager over a fake store on a test main thread; every log line from debug level up is kept.
class AppProxyManagerTest : public ::testing::Test {
protected:
    // Main-thread notifications go to the fake thread and the fake store becomes the shared one.
    // Debug level lets the manager's informational lines reach the log, and the final TakeLines
    // drops anything logged earlier.
    void SetUp() override
    {
        NotificationCenter::defaultCenter().setMainThreadExecutor(mainThread);
        NEConfigurationStore::setShared(store);
        GetLog().SetScreenLevel(kLogDebug);
        TakeLines();
    }
    void TearDown() override
    {
        // Pending store work runs while the fake is still shared. The empty runAndWait waits out
        // queued main-thread work before the executor is removed.
        store->drain();
        NEConfigurationStore::setShared(nullptr);
        mainThread->runAndWait([] {});
        NotificationCenter::defaultCenter().setMainThreadExecutor(nullptr);
        GetLog().SetScreenLevel(kLogError);
        TakeLines();
    }

    // What one createAndRun call ended with. logCalls is the list of log-callback calls made
    // before the completion ran, copied under the same mutex.
    struct Outcome {
        AppProxyConnectionPtr connection;
        std::optional<std::string> error;
        bool onMainThread = true;
        std::vector<std::tuple<bool, bool, std::string>> logCalls;
    };
    Outcome createAndRun()
    {
        // Both callbacks share the mutex, so the copy taken in the completion holds every log call
        // made before it. The completion captures the promise by reference, which holds because
        // Take waits here for it to be set.
        auto logCalls = std::make_shared<std::vector<std::tuple<bool, bool, std::string>>>();
        auto mutex = std::make_shared<std::mutex>();
        std::promise<Outcome> promise;
        auto future = promise.get_future();
        manager.createAndrunAppProxyVpn(
            [&, logCalls, mutex](AppProxyConnectionPtr connection, std::optional<std::string> error) {
                std::lock_guard lock(*mutex);
                promise.set_value({ connection, error, mainThread->isMainThread(), *logCalls });
            },
            [logCalls, mutex](bool isError, bool flag, const std::string& text) {
                std::lock_guard lock(*mutex);
                logCalls->emplace_back(isError, flag, text);
            });
        return Take(future);
    }
    void stop()
    {
        std::promise<bool> promise;
        auto future = promise.get_future();
        manager.stopAppProxyVpnWithHandler([&] { promise.set_value(mainThread->isMainThread()); });
        // The handler is expected off the main thread; the promise carries isMainThread(), so true
        // fails with this message.
        EXPECT_FALSE(Take(future)) << "the handler ran on the main thread";
    }

    std::shared_ptr<FakeMainThread> mainThread = std::make_shared<FakeMainThread>();
    std::shared_ptr<FakeNEConfigurationStore> store = std::make_shared<FakeNEConfigurationStore>();
    // Built before SetUp installs the store. The looped cases swap the shared store and still see
    // counts on the new fake, so each call reaches the store through the shared slot.
    AppProxyManager manager { "3.12.2" };
};

void ExpectOurConfiguration(const NEConfiguration& configuration)
{
    EXPECT_EQ(configuration.localizedDescription, "Corvantis Data");
    EXPECT_TRUE(configuration.enabled);
    // An assertion failure here returns from this helper only; the calling test goes on.
    ASSERT_TRUE(configuration.tunnelProtocol);
    const NETunnelProviderProtocol& protocol = *configuration.tunnelProtocol;
    EXPECT_EQ(protocol.username, "NotUsed");
    EXPECT_EQ(protocol.serverAddress, "127.0.0.1");
    EXPECT_EQ(protocol.providerBundleIdentifier, "com.velmar.corvantis.v3.macos.CorvantisExtension");
    EXPECT_EQ(protocol.providerConfiguration, (std::map<std::string, std::string> { { "not", "used" } }));
    EXPECT_FALSE(protocol.excludeLocalNetworks);
    EXPECT_FALSE(protocol.includeAllNetworks);
    EXPECT_FALSE(protocol.disconnectOnSleep);
}

// An empty store gives exactly one save, no start, a disconnected connection not expected to be
// started, and one non-error line through the log callback.
TEST_F(AppProxyManagerTest, WithNoConfigurationOneIsCreatedSavedAndHandedOutNotStarted)
{
    Outcome outcome = createAndRun();
    ASSERT_TRUE(outcome.connection);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.onMainThread);
    EXPECT_FALSE(outcome.connection->isExpectedToBeStarted());
    EXPECT_TRUE(outcome.connection->isDisconnected());
    EXPECT_EQ(store->startCount(), 0u);
    ASSERT_EQ(store->saveCount(), 1u);
    const auto stored = store->stored(NEConfigurationKind::TransparentProxy);
    ASSERT_EQ(stored.size(), 1u);
    ExpectOurConfiguration(stored[0]);
    EXPECT_EQ(outcome.logCalls,
        (std::vector<std::tuple<bool, bool, std::string>> {
            { false, false, "Network Extension AppProxy preferences saved" } }));
}

// An enabled configuration is neither saved nor rewritten, and nothing goes through the log
// callback.
TEST_F(AppProxyManagerTest, AnEnabledConfigurationIsHandedOutAsItIs)
{
    store->put(Stored(true, "kept as the user left it"));
    Outcome outcome = createAndRun();
    ASSERT_TRUE(outcome.connection);
    EXPECT_EQ(store->saveCount(), 0u);
    EXPECT_EQ(store->stored(NEConfigurationKind::TransparentProxy)[0].localizedDescription, "kept as the user left it");
    EXPECT_TRUE(outcome.logCalls.empty());
}

TEST_F(AppProxyManagerTest, ADisabledConfigurationIsRepairedAndItsRunningTunnelStoppedFirst)
{
    struct Case {
        const char* name;
        NEVPNStatus status;
        std::size_t stops;
    };
    // Only the running states (Connected, Reasserting) need one stop before the repair;
    // Disconnected and Invalid need none.
    const Case cases[] = {
        { "at rest", NEVPNStatus::Disconnected, 0 },
        { "never started", NEVPNStatus::Invalid, 0 },
        { "running", NEVPNStatus::Connected, 1 },
        { "reasserting", NEVPNStatus::Reasserting, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per case keeps stop and save counts from adding up across cases.
        store = std::make_shared<FakeNEConfigurationStore>();
        NEConfigurationStore::setShared(store);
        const std::string id = store->put(Stored(false, "disabled"), c.status);
        Outcome outcome = createAndRun();
        ASSERT_TRUE(outcome.connection);
        EXPECT_EQ(store->stopCount(), c.stops);
        ASSERT_EQ(store->saveCount(), 1u);
        const auto stored = store->stored(NEConfigurationKind::TransparentProxy);
        ASSERT_EQ(stored.size(), 1u);
        // The same identifier after the save shows the stored entry was rewritten in place, not
        // joined by a second one.
        EXPECT_EQ(stored[0].identifier, id);
        ExpectOurConfiguration(stored[0]);
    }
}

TEST_F(AppProxyManagerTest, AFailedFirstLoadCreatesANewConfiguration)
{
    // The first load's failure reaches only the global log; the manager goes on as if nothing were
    // stored and saves a new configuration.
    store->failNextLoad("cannot read");
    Outcome outcome = createAndRun();
    EXPECT_TRUE(outcome.connection);
    EXPECT_EQ(store->saveCount(), 1u);
    const auto lines = TakeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], (Line { true, "Load all from preferences failed: cannot read" }));
}

TEST_F(AppProxyManagerTest, FailuresAfterTheFirstLoadEndWithNoConnectionAndTheirText)
{
    struct Case {
        const char* name;
        bool failSave;
        bool failReload;
        const char* text;
    };
    const Case cases[] = {
        { "save", true, false, "Could not save Network Extension AppProxy preferences: cannot write" },
        { "reload", false, true, "Could not start Network Extension: not found" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store = std::make_shared<FakeNEConfigurationStore>();
        NEConfigurationStore::setShared(store);
        // Drops lines the previous case left in the log.
        TakeLines();
        if (c.failSave)
            store->failNextSave("cannot write");
        if (c.failReload)
            store->failNextLoad("cannot read", 1);
        Outcome outcome = createAndRun();
        EXPECT_FALSE(outcome.connection);
        EXPECT_EQ(outcome.error, c.text);
        ASSERT_FALSE(outcome.logCalls.empty());
        // The last log-callback call carries the same text as the error, flagged as an error.
        EXPECT_EQ(outcome.logCalls.back(), std::make_tuple(true, false, std::string(c.text)));
        if (c.failReload) {
            EXPECT_EQ(TakeLines().front(), (Line { true, "Load all from preferences failed: cannot read" }));
        }
    }
}

// Start, state and messages of the connection handed out.
class AppProxyConnectionTest : public AppProxyManagerTest {
protected:
    void SetUp() override
    {
        AppProxyManagerTest::SetUp();
        Outcome outcome = createAndRun();
        ASSERT_TRUE(outcome.connection);
        connection = outcome.connection;
        // The identifier lets tests set the status the fake reports for this configuration. The
        // TakeLines after it drops the save's line so each test sees only its own.
        id = store->stored(NEConfigurationKind::TransparentProxy)[0].identifier;
        TakeLines();
    }
    // The handler's answer to a wake or kill message, or none when it never ran.
    std::optional<bool> signal(void (AppProxyConnection::*send)(AppProxyConnection::SignalHandler))
    {
        // The promise lives in a shared_ptr because in the Never case the handler is kept by the
        // store after this call returns.
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        ((*connection).*send)([answer](bool ok) { answer->set_value(ok); });
        // Draining runs the store's pending work, and the empty sync waits for replies queued on
        // the completion queue. The zero wait then only checks readiness, so a handler that never
        // ran yields nullopt.
        store->drain();
        NEConfigurationLayer::completionQueue()->sync([] {});
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    AppProxyConnectionPtr connection;
    std::string id;
};

TEST_F(AppProxyConnectionTest, StartConnectsAndStopClearsTheExpectation)
{
    // startVPN sets the expectation at once; reaching Connected is asynchronous, hence the wait.
    EXPECT_TRUE(connection->startVPN());
    EXPECT_TRUE(connection->isExpectedToBeStarted());
    ASSERT_TRUE(waitUntil([&] { return connection->isConnected(); }));
    EXPECT_EQ(connection->getStatusForLog(), "connected");
    connection->stopVpn();
    EXPECT_FALSE(connection->isExpectedToBeStarted());
    ASSERT_TRUE(waitUntil([&] { return connection->isDisconnected(); }));
    EXPECT_TRUE(TakeLines().empty());
}

TEST_F(AppProxyConnectionTest, StartOnAConnectedSessionAsksForNothing)
{
    // Draining delivers the Connected status to the connection before start looks at it.
    store->setStatus(id, NEVPNStatus::Connected);
    store->drain();
    EXPECT_TRUE(connection->startVPN());
    EXPECT_EQ(store->startCount(), 0u);
    // The session already runs, so start returns true without asking the store and never sets the
    // expectation; the error line keeps the text exactly as logged.
    EXPECT_FALSE(connection->isExpectedToBeStarted());
    EXPECT_EQ(TakeLines(), (std::vector<Line> { { true, "Extension start: allready started" } }));
}

TEST_F(AppProxyConnectionTest, AStartThatCannotBeAskedForLogsItsErrorAndKeepsTheFlag)
{
    store->scriptStart(StartOutcome::Refuse, "no extension installed");
    // A refused request returns false and leaves the expectation unset.
    EXPECT_FALSE(connection->startVPN());
    EXPECT_FALSE(connection->isExpectedToBeStarted());
    EXPECT_EQ(TakeLines(), (std::vector<Line> { { true, "Extension start error: no extension installed" } }));

    // A provider that refuses later is the session's state, not the start's result.
    store->scriptStart(StartOutcome::Disconnect);
    EXPECT_TRUE(connection->startVPN());
    EXPECT_TRUE(connection->isExpectedToBeStarted());
}

// Statuses 0 to 5 each have a word; 9 lies outside them and shows as "unknown".
TEST_F(AppProxyConnectionTest, StatusWordsCoverEveryState)
{
    const std::pair<int, const char*> cases[] = { { 0, "invalid" }, { 1, "disconnected" }, { 2, "connecting" },
        { 3, "connected" }, { 4, "reasserting" }, { 5, "disconnecting" }, { 9, "unknown" } };
    for (const auto& [status, word] : cases) {
        SCOPED_TRACE(word);
        store->setStatus(id, static_cast<NEVPNStatus>(status));
        store->drain();
        EXPECT_EQ(connection->getStatusForLog(), word);
    }
}

TEST_F(AppProxyConnectionTest, WakeAndKillMessagesAndTheirAnswers)
{
    using Send = void (AppProxyConnection::*)(AppProxyConnection::SignalHandler);
    const Send wake = &AppProxyConnection::sendWakeSignalToVPNWithHandler;
    const Send kill = &AppProxyConnection::sendKillSignalToVPNWithHandler;
    struct Case {
        const char* name;
        Send send;
        Reply reply;
        std::optional<bool> answer;
    };
    // An empty answer counts as failure for wake but success for kill; a message that cannot be
    // sent fails both. Never leaves the handler unrun.
    const Case cases[] = {
        { "wake answered with data", wake, Reply::Data, true },
        { "wake answered with none", wake, Reply::None, false },
        { "wake not sent", wake, Reply::CannotSend, false },
        { "wake never answered", wake, Reply::Never, std::nullopt },
        { "kill answered with data", kill, Reply::Data, true },
        { "kill answered with none", kill, Reply::None, true },
        { "kill not sent", kill, Reply::CannotSend, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->scriptReply(c.reply, { 1 });
        EXPECT_EQ(signal(c.send), c.answer);
    }
    // What reached the provider decodes as the message each signal names.
    const auto messages = store->messages();
    // Of the seven cases the two CannotSend ones deliver nothing, so 7 − 2 = 5 messages reached
    // the store, the first a wake and the last a kill.
    ASSERT_EQ(messages.size(), 5u);
    auto first = IPCMessage::decode(messages.front());
    ASSERT_TRUE(first.ok() && first.value());
    EXPECT_TRUE(first.value()->launchStub);
    EXPECT_FALSE(first.value()->forceQuit);
    auto last = IPCMessage::decode(messages.back());
    ASSERT_TRUE(last.ok() && last.value());
    EXPECT_TRUE(last.value()->forceQuit);
    EXPECT_FALSE(last.value()->launchStub);
}

TEST_F(AppProxyConnectionTest, StateChangesReachTheMainThreadAsNotifications)
{
    std::mutex mutex;
    std::vector<std::pair<NEVPNStatus, bool>> seen;
    auto observer = NotificationCenter::defaultCenter().addObserver(
        kNEVPNStatusDidChangeNotification, [&](const Notification& n) {
            const auto change = std::any_cast<NEVPNStatusChange>(n.userInfo);
            std::lock_guard lock(mutex);
            if (change.identifier == id)
                seen.emplace_back(change.status, mainThread->isMainThread());
        });
    EXPECT_TRUE(connection->startVPN());
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= 2;
    }));
    NotificationCenter::defaultCenter().removeObserver(observer);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen,
        (std::vector<std::pair<NEVPNStatus, bool>> {
            { NEVPNStatus::Connecting, true }, { NEVPNStatus::Connected, true } }));
}

TEST_F(AppProxyManagerTest, StopDisablesAndSavesOrOnlyCallsTheHandler)
{
    struct Case {
        const char* name;
        bool stored;
        bool enabled;
        NEVPNStatus status;
        std::optional<std::string> saveError;
        std::optional<std::string> loadError;
        std::size_t saves;
        std::size_t stops;
        std::vector<Line> lines;
    };
    // An enabled configuration is disabled and saved, with one stop only while it runs. A disabled
    // one, none at all, or a failed load save nothing and only run the handler; a failed load also
    // logs its error.
    const Case cases[] = {
        { "running", true, true, NEVPNStatus::Connected, std::nullopt, std::nullopt, 1, 1,
            { { false, "Network Extension preferences saved" } } },
        { "at rest", true, true, NEVPNStatus::Disconnected, std::nullopt, std::nullopt, 1, 0,
            { { false, "Network Extension preferences saved" } } },
        { "save fails", true, true, NEVPNStatus::Disconnected, "cannot write", std::nullopt, 1, 0,
            { { true, "Could not save Network Extension preferences on stop: cannot write" } } },
        { "disabled", true, false, NEVPNStatus::Disconnected, std::nullopt, std::nullopt, 0, 0, {} },
        { "none stored", false, false, NEVPNStatus::Disconnected, std::nullopt, std::nullopt, 0, 0, {} },
        { "load fails", true, true, NEVPNStatus::Connected, std::nullopt, "cannot read", 0, 0,
            { { true, "Load all from preferences failed: cannot read" } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per case, so counts and stored entries start empty.
        store = std::make_shared<FakeNEConfigurationStore>();
        NEConfigurationStore::setShared(store);
        if (c.stored)
            store->put(Stored(c.enabled), c.status);
        if (c.saveError)
            store->failNextSave(*c.saveError);
        if (c.loadError)
            store->failNextLoad(*c.loadError);
        TakeLines();
        stop();
        EXPECT_EQ(store->saveCount(), c.saves);
        EXPECT_EQ(store->stopCount(), c.stops);
        EXPECT_EQ(TakeLines(), c.lines);
        // Only a successful save leaves an entry to check, and it must now be disabled.
        if (c.saves == 1 && !c.saveError) {
            EXPECT_FALSE(store->stored(NEConfigurationKind::TransparentProxy)[0].enabled);
        }
    }
}

} // namespace
} // namespace corvantis::test
