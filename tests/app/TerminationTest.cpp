// Termination: the keep-running decision for every way out, the order in which the extension's providers are
// stopped (the real managers over a store of configurations in memory), and the delegate's terminate request
// with the question, the stored choice and the deferred end.

#include "app/Termination.h"
#include "app/AppProxyConnection.h"
#include "app/AppProxyManager.h"
#include "app/CorvantisAppDelegate.h"
#include "app/DataFilterManager.h"
#include "app/DnsProxyManager.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisAppUI.h"
#include "platform/DefaultsStore.h"
#include "platform/NotificationCenter.h"
#include "tests/support/FakeMainThread.h"
#include "tests/support/FakeNEConfigurationStore.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// ---- The decision ----

TEST(TerminationDecisionTest, EachWayOutAgainstEachSetting)
{
    // A fully running extension (session connected, DNS proxy on) and no choice made this run: the setting
    // decides, and only the user's own actions may ask.
    const struct {
        WayOut way;
        const char* name;
        StopDecision ask; // "KeepRunningOnClose" 0
        StopDecision keep; // 1
        StopDecision stop; // 2
    } cases[] = {
        { WayOut::QuitItem, "Quit item", StopDecision::Ask, StopDecision::Keep, StopDecision::Stop },
        { WayOut::CloseWindow, "close window", StopDecision::Ask, StopDecision::Keep, StopDecision::Stop },
        { WayOut::Signal, "signal", StopDecision::Keep, StopDecision::Keep, StopDecision::Stop },
        { WayOut::SessionEnd, "session end", StopDecision::Keep, StopDecision::Keep, StopDecision::Stop },
        { WayOut::PowerOff, "power-off", StopDecision::Keep, StopDecision::Keep, StopDecision::Stop },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first field is keepChosen, as the next test shows, and the second is the stop
        // choice; both are off. The four true fields describe a fully running extension, and the
        // last is the stored setting, changed in place for each column.
        TerminationFacts facts { false, false, true, true, true, true, kKeepRunningAsk };
        EXPECT_EQ(DecideExtensionStop(facts, c.way), c.ask);
        facts.keepRunningOnClose = kKeepRunningKeep;
        EXPECT_EQ(DecideExtensionStop(facts, c.way), c.keep);
        facts.keepRunningOnClose = kKeepRunningStop;
        EXPECT_EQ(DecideExtensionStop(facts, c.way), c.stop);
        // MayAskKeepRunning depends on the way out alone, and it holds exactly for the rows whose
        // decision under the Ask setting is Ask: the Quit item and closing the window.
        EXPECT_EQ(MayAskKeepRunning(c.way), c.ask == StopDecision::Ask);
    }
}

TEST(TerminationDecisionTest, ChoicesOfThisRunAndAnIncompleteExtensionComeBeforeTheSetting)
{
    // The base case has Keep stored, so every row that yields Stop or Ask shows its change winning
    // over the setting.
    const TerminationFacts running { false, false, true, true, true, true, kKeepRunningKeep };
    const struct {
        const char* name;
        void (*change)(TerminationFacts&);
        StopDecision expected;
    } cases[] = {
        { "keep chosen beats stop chosen",
            [](TerminationFacts& f) {
                // Both choices made and Stop stored still give Keep: a keep chosen this run is
                // weighed before the stop choice and before the setting.
                f.keepChosen = true;
                f.stopChosen = true;
                f.keepRunningOnClose = kKeepRunningStop;
            },
            StopDecision::Keep },
        { "keep chosen with nothing running",
            [](TerminationFacts& f) {
                // Every fact is false and the setting is 0, yet keepChosen alone still gives Keep,
                // so it is checked before whether anything runs at all.
                f = { true, false, false, false, false, false, 0 };
            },
            StopDecision::Keep },
        { "stop chosen", [](TerminationFacts& f) { f.stopChosen = true; }, StopDecision::Stop },
        { "no session", [](TerminationFacts& f) { f.hasConnection = false; }, StopDecision::Stop },
        { "no DNS manager", [](TerminationFacts& f) { f.hasDnsManager = false; }, StopDecision::Stop },
        { "proxy not connected", [](TerminationFacts& f) { f.proxyConnected = false; }, StopDecision::Stop },
        // The content-filter mode: the DNS proxy never started, so quitting stops without asking.
        { "DNS proxy not started", [](TerminationFacts& f) { f.dnsStarted = false; }, StopDecision::Stop },
        { "a stored value out of range asks", [](TerminationFacts& f) { f.keepRunningOnClose = 7; },
            StopDecision::Ask },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminationFacts facts = running;
        c.change(facts);
        // QuitItem is a way out that may ask, so the Ask outcome of the out-of-range setting can
        // show here.
        EXPECT_EQ(DecideExtensionStop(facts, WayOut::QuitItem), c.expected);
    }
}

TEST(TerminationDecisionTest, TheAnswerAndItsCheckBox)
{
    // The result holds whether to stop (true for every answer but Yes) and the setting to store.
    // That setting is Ask when the box is unticked, otherwise Keep for Yes and Stop for No.
    const struct {
        long answer;
        bool dontAskAgain;
        KeepRunningAnswer expected;
    } cases[] = {
        { kMbAnswerYes, false, { false, kKeepRunningAsk } }, { kMbAnswerYes, true, { false, kKeepRunningKeep } },
        { 0, false, { true, kKeepRunningAsk } }, { 0, true, { true, kKeepRunningStop } },
        { 1, true, { true, kKeepRunningStop } }, // anything but Yes is No
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer) + (c.dontAskAgain ? " ticked" : ""));
        EXPECT_EQ(ReadKeepRunningAnswer(c.answer, c.dontAskAgain), c.expected);
    }
    // Every bit of kMbYesNo must be set in the question's flags, not just some of them.
    EXPECT_EQ(kKeepRunningQuestionFlags & kMbYesNo, kMbYesNo);
}

// ---- The providers over a store in memory ----

// The three providers of a running extension over a fresh fake store: the transparent proxy's session
// connected, the DNS proxy and (when asked) the content filter enabled.
class RunningProviders {
public:
    // Puts a fake main thread into the notification centre and makes the fake store the shared
    // one, so the real managers save into memory and queued main-thread work waits for the test to
    // run it.
    RunningProviders()
    {
        m_oldExecutor = NotificationCenter::defaultCenter().mainThreadExecutor();
        NotificationCenter::defaultCenter().setMainThreadExecutor(mainThread);
        NEConfigurationStore::setShared(store);
    }
    // Teardown order: pending saves finish while the fake store is still shared. Then one empty
    // task on the fake thread runs everything queued ahead of it, and only then is the previous
    // executor put back.
    ~RunningProviders()
    {
        store->drain();
        NEConfigurationStore::setShared(nullptr);
        mainThread->runAndWait([] {});
        NotificationCenter::defaultCenter().setMainThreadExecutor(m_oldExecutor);
    }
    // Copying is refused because the destructor restores process-wide state exactly once.
    RunningProviders(const RunningProviders&) = delete;
    RunningProviders& operator=(const RunningProviders&) = delete;

    // Starts what `filter`, `dns` and `proxy` ask for; the managers exist in any case.
    void start(bool filter, bool dns, bool proxy)
    {
        // The session comes first. The first callback hands over the connection through the
        // promise, and the wait is bounded by kPatience, so a manager that never answers fails the
        // test instead of hanging it.
        if (proxy) {
            std::promise<AppProxyConnectionPtr> made;
            auto future = made.get_future();
            providers.manager->createAndrunAppProxyVpn(
                [&made](AppProxyConnectionPtr connection, std::optional<std::string>) { made.set_value(connection); },
                [](bool, bool, const std::string&) {});
            ASSERT_EQ(future.wait_until(test::deadlineIn(test::kPatience)), std::future_status::ready);
            providers.connection = future.get();
            ASSERT_TRUE(providers.connection);
            // startVPN only has to succeed; the connected state is then polled until it holds or
            // waitUntil gives up.
            ASSERT_TRUE(providers.connection->startVPN());
            ASSERT_TRUE(test::waitUntil([&] { return providers.connection->isConnected(); }));
        }
        // The managers' states are the process's: one not asked for is switched off, as an earlier test may have
        // left it on.
        {
            // Each block waits without a bound for its manager's handler and requires success on
            // both the start and the stop path.
            std::promise<bool> done;
            auto handler = [&done](bool ok, std::optional<std::string>) { done.set_value(ok); };
            if (dns)
                providers.dns->runDnsProxySessionWithHandler(handler);
            else
                providers.dns->stopDnsProxyVpnWithHandler(handler);
            ASSERT_TRUE(done.get_future().get());
        }
        {
            std::promise<bool> done;
            auto handler = [&done](bool ok) { done.set_value(ok); };
            if (filter)
                providers.dataFilter->runDataFilterSessionWithHandler(handler);
            else
                providers.dataFilter->stopDataFilterVpnWithHandler(handler);
            ASSERT_TRUE(done.get_future().get());
        }
        // Draining first lands every setup save before the count is taken, so savesSinceStart()
        // reports only what happened afterwards.
        store->drain();
        m_savesBefore = store->saves().size();
    }

    // The kinds of the configurations saved since start(), with whether each was stored enabled.
    std::vector<std::pair<NEConfigurationKind, bool>> savesSinceStart() const
    {
        // Entries are taken from the index recorded in start() onwards; with 4 setup saves and 7
        // recorded now, entries 4 to 6 are returned.
        std::vector<std::pair<NEConfigurationKind, bool>> kinds;
        const std::vector<NEConfiguration> saves = store->saves();
        for (size_t i = m_savesBefore; i < saves.size(); ++i)
            kinds.emplace_back(saves[i].kind, saves[i].enabled);
        return kinds;
    }

    // Members are public so tests can reach the fake thread, the store and the providers directly.
    std::shared_ptr<test::FakeMainThread> mainThread = std::make_shared<test::FakeMainThread>();
    std::shared_ptr<test::FakeNEConfigurationStore> store = std::make_shared<test::FakeNEConfigurationStore>();
    // Each real manager gets the same version string. There is no connection until start() runs
    // the transparent proxy and sets providers.connection.
    ExtensionStopper::Providers providers { std::make_shared<DataFilterManager>("3.12.2"),
        std::make_shared<DnsProxyManager>("3.12.2"), nullptr, std::make_shared<AppProxyManager>("3.12.2") };

private:
    // The executor installed before construction, put back by the destructor.
    std::shared_ptr<MainThreadExecutor> m_oldExecutor;
    size_t m_savesBefore = 0;
};

// What one run of the stopper did.
struct StopRun {
    // Must end at 1; a larger count would show the stopper reporting its end more than once.
    int completions = 0;
    bool ok = false;
    // Counts calls to the first callback, which the stopper makes once per step.
    int closes = 0;
    // True when the completion ran on the thread that called start, that is, when the stop
    // finished synchronously.
    bool completedOnCaller = false;
};

// Starts the stopper and blocks until its first completion or until the patience runs out, then
// returns a copy of the tally taken under the lock.
StopRun RunStopper(const ExtensionStopper::Providers& providers)
{
    // The tally and its lock are shared with the callbacks, so calls made after this function
    // returns still write into live objects.
    auto run = std::make_shared<StopRun>();
    auto mutex = std::make_shared<std::mutex>();
    std::promise<void> finished;
    auto future = finished.get_future();
    const std::thread::id caller = std::this_thread::get_id();
    ExtensionStopper::start(
        providers,
        [run, mutex] {
            std::lock_guard lock(*mutex);
            ++run->closes;
        },
        [run, mutex, caller, &finished](bool ok) {
            std::lock_guard lock(*mutex);
            // Only the first completion fulfils the promise, because a second set_value would
            // throw; the count still records any extra call.
            if (++run->completions == 1)
                finished.set_value();
            run->ok = ok;
            run->completedOnCaller = std::this_thread::get_id() == caller;
        });
    EXPECT_EQ(future.wait_until(test::deadlineIn(test::kPatience)), std::future_status::ready);
    std::lock_guard lock(*mutex);
    return *run;
}

TEST(ExtensionStopperTest, StopsFilterThenDnsThenProxyAndSkipsAFailingOneAfterOneAttempt)
{
    using Kind = NEConfigurationKind;
    const struct {
        const char* name;
        bool filter;
        bool dns;
        bool proxy;
        int failingSaves; // the first stop saves that fail
        std::vector<std::pair<Kind, bool>> saves;
        size_t tunnelStops;
    } cases[] = {
        { "all three", true, true, true, 0,
            { { Kind::ContentFilter, false }, { Kind::DnsProxy, false }, { Kind::TransparentProxy, false } }, 1 },
        { "the filter cannot be stopped", true, true, true, 1,
            { { Kind::ContentFilter, false }, { Kind::DnsProxy, false }, { Kind::TransparentProxy, false } }, 1 },
        { "neither filter nor DNS proxy can be stopped", true, true, true, 2,
            { { Kind::ContentFilter, false }, { Kind::DnsProxy, false }, { Kind::TransparentProxy, false } }, 1 },
        { "the DNS proxy alone", false, true, false, 0, { { Kind::DnsProxy, false } }, 0 },
        { "the DNS proxy alone, failing", false, true, false, 1, { { Kind::DnsProxy, false } }, 0 },
        { "filter and proxy, no DNS proxy", true, false, true, 0,
            { { Kind::ContentFilter, false }, { Kind::TransparentProxy, false } }, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningProviders running;
        running.start(c.filter, c.dns, c.proxy);
        // Each failNextSave fails one upcoming save, and the stops save in the order filter, DNS
        // proxy, proxy. One failure therefore hits the filter, and two hit the filter and the DNS
        // proxy. The failed saves are still listed once each, and ok stays true.
        for (int i = 0; i < c.failingSaves; ++i)
            running.store->failNextSave("disk full");
        const StopRun run = RunStopper(running.providers);
        running.store->drain();
        // Exactly one completion, and it is reported off the calling thread.
        EXPECT_EQ(run.completions, 1);
        EXPECT_TRUE(run.ok);
        EXPECT_FALSE(run.completedOnCaller);
        EXPECT_EQ(static_cast<size_t>(run.closes), c.saves.size() + 1); // once per step
        EXPECT_EQ(running.savesSinceStart(), c.saves);
        // stopCount counts the tunnel stops in the fake store, one whenever the transparent proxy
        // ran.
        EXPECT_EQ(running.store->stopCount(), c.tunnelStops);
    }
}

TEST(ExtensionStopperTest, NothingRunningCompletesAtOnceOnTheCaller)
{
    RunningProviders running;
    // Starting nothing switches the DNS proxy and the filter off, which leaves managers that exist
    // but run nothing.
    running.start(false, false, false);
    const struct {
        const char* name;
        ExtensionStopper::Providers providers;
    } cases[] = {
        { "no providers", {} },
        { "providers that never started", running.providers },
    };
    // Both rows complete synchronously on the caller with a single close call, and neither writes
    // a configuration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StopRun run = RunStopper(c.providers);
        EXPECT_EQ(run.completions, 1);
        EXPECT_TRUE(run.completedOnCaller);
        EXPECT_EQ(run.closes, 1);
    }
    running.store->drain();
    EXPECT_TRUE(running.savesSinceStart().empty());
}

TEST(ExtensionStopperTest, AConnectedSessionWithoutItsManagerIsLeftAlone)
{
    RunningProviders running;
    running.start(false, true, true);
    // The copy without the manager still holds the connected session. The stopper then stops the
    // DNS proxy only and leaves the tunnel up.
    ExtensionStopper::Providers providers = running.providers;
    providers.manager.reset();
    const StopRun run = RunStopper(providers);
    running.store->drain();
    EXPECT_EQ(run.completions, 1);
    EXPECT_EQ(running.savesSinceStart(),
        (std::vector<std::pair<NEConfigurationKind, bool>> { { NEConfigurationKind::DnsProxy, false } }));
    EXPECT_EQ(running.store->stopCount(), 0u);
    EXPECT_TRUE(providers.connection->isConnected());
}

// ---- The delegate's terminate request ----

// A delegate over running providers, a core object with its own home and a question that answers from a
// script. Its terminate seam counts the ends the delegate asks for. The delegate's requests run on the fake
// main thread, where the stop's end comes back; it is made and destroyed on the test's thread.
class DelegateTermination : public ::testing::Test {
protected:
    // Builds a delegate whose exit, terminate, providers and question seams report into this
    // fixture; each call makes a fresh delegate over the same providers and settings.
    std::unique_ptr<CorvantisAppDelegate> makeDelegate()
    {
        CorvantisAppDelegate::Seams seams;
        seams.exit = [this](int code) { exits.push_back(code); };
        seams.terminate = [this] { ++terminations; };
        seams.extensionProviders = [this] { return running.providers; };
        seams.questionBox = [this](const std::string& message, const std::string& caption, int flags, const char* title,
                                bool* suppress) {
            // Each question is logged as caption|message|flags|title, the form kQuestionLine is
            // built in.
            questions.push_back(caption + "|" + message + "|" + std::to_string(flags) + "|" + (title ? title : ""));
            // Answers are taken from the front of the script. Once it runs out, the box answers 0
            // with the check box clear, which reads as No and stores nothing.
            const std::pair<long, bool> answer = answers.empty() ? std::make_pair(0L, false) : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            if (suppress)
                *suppress = answer.second;
            return answer.first;
        };
        return std::make_unique<CorvantisAppDelegate>(std::move(seams));
    }

    // Reads the defaults file from disk afresh, so it shows what was written rather than the
    // in-memory settings; a missing or non-integer value gives nullopt.
    std::optional<int64_t> storedKeepRunning() const
    {
        DefaultsStore file(scope.defaultsFile());
        const std::optional<PlistValue> value = file.object("KeepRunningOnClose");
        if (!value || !value->integer())
            return std::nullopt;
        return *value->integer();
    }

    // Writes the setting through a copy of the core object's settings.
    void setKeepRunning(int value)
    {
        CAppSettings settings = app.GetSettings();
        settings.KeepRunningOnClose = value;
        app.SetSettings(settings);
    }

    // Runs the fake main thread's queue until the delegate asked to end or the patience ran out.
    bool waitForTermination(int count)
    {
        // Each poll runs the fake main thread's queue once, which is where the stop's end and the
        // terminate call arrive.
        return test::waitUntil([&] {
            running.mainThread->runAndWait([] {});
            return terminations >= count;
        });
    }

    // Declaration order matters: the home folder and the core object exist before the scope that
    // points at them, and the providers are built after the scope and destroyed before it.
    test::TempDir home;
    CCorvantisAppUI app;
    test::ProgramHomeScope scope { Program::Application, home.path(), &app };
    RunningProviders running;
    std::vector<std::pair<long, bool>> answers;
    std::vector<std::string> questions;
    // Atomic because the test thread reads it while the terminate seam may increment it on the
    // fake main thread.
    std::atomic<int> terminations { 0 };
    std::vector<int> exits;
};

// The question text sits in the caption position with an empty message; the flags and the
// check-box title follow.
const std::string kQuestionLine = std::string(kKeepRunningQuestion) + "||152|Don't ask again";

TEST_F(DelegateTermination, YesWithDontAskAgainStoresOneAndTheNextQuitKeepsWithoutAsking)
{
    ASSERT_NO_FATAL_FAILURE(running.start(false, true, true));
    auto delegate = makeDelegate();
    answers = { { kMbAnswerYes, true } };
    // Yes with the box ticked ends the process at once and stops nothing. It writes Keep both to
    // the settings and to disk.
    running.mainThread->runAndWait([&] { delegate->quit(); });
    EXPECT_EQ(questions, std::vector<std::string> { kQuestionLine });
    EXPECT_EQ(terminations, 1); // at once: the extension keeps running
    EXPECT_FALSE(delegate->isTerminating());
    EXPECT_EQ(app.GetSettings().KeepRunningOnClose, kKeepRunningKeep);
    EXPECT_EQ(storedKeepRunning(), 1);

    // The next run reads the stored choice: nothing asked, the extension kept.
    auto next = makeDelegate();
    running.mainThread->runAndWait([&] { next->quit(); });
    EXPECT_EQ(questions.size(), 1u);
    EXPECT_EQ(terminations, 2);
    running.store->drain();
    EXPECT_TRUE(running.savesSinceStart().empty());
    EXPECT_TRUE(running.providers.connection->isConnected());
    delegate.reset();
    next.reset();
}

TEST_F(DelegateTermination, NoStopsTheProvidersThenEndsOnce)
{
    const struct {
        const char* name;
        bool dontAskAgain;
        std::optional<int64_t> stored;
    } cases[] = {
        { "asked again next time", false, std::nullopt },
        { "stored", true, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row resets the setting and restarts the providers, because the previous row stopped
        // them and may have stored Stop.
        setKeepRunning(kKeepRunningAsk);
        ASSERT_NO_FATAL_FAILURE(running.start(false, true, true));
        questions.clear();
        terminations = 0;
        answers = { { 0, c.dontAskAgain } };
        auto delegate = makeDelegate();
        // A second request while the providers stop is dropped: the stop's end asks again by itself.
        running.mainThread->runAndWait([&] {
            // The first request asks, gets No and begins stopping, so the delegate is terminating
            // but not yet closing when the second request arrives.
            delegate->requestTerminate(WayOut::CloseWindow);
            EXPECT_TRUE(delegate->isTerminating());
            EXPECT_FALSE(delegate->isClosing());
            delegate->requestTerminate(WayOut::QuitItem);
        });
        EXPECT_EQ(questions, std::vector<std::string> { kQuestionLine });
        // The end arrives on the fake main thread only after both stops have saved; isClosing then
        // holds, and terminate was called exactly once.
        ASSERT_TRUE(waitForTermination(1));
        EXPECT_TRUE(delegate->isClosing());
        running.store->drain();
        EXPECT_EQ(running.savesSinceStart(),
            (std::vector<std::pair<NEConfigurationKind, bool>> {
                { NEConfigurationKind::DnsProxy, false }, { NEConfigurationKind::TransparentProxy, false } }));
        EXPECT_EQ(terminations, 1);
        // Unticked leaves the key absent, which reads as 0; ticked stores Stop, 2.
        EXPECT_EQ(storedKeepRunning().value_or(0), c.stored.value_or(0));
        delegate.reset();
    }
}

TEST_F(DelegateTermination, WithoutAnExtensionEveryWayOutEndsOnceWithoutAsking)
{
    ASSERT_NO_FATAL_FAILURE(running.start(false, false, false));
    // Power-off is left out of this list. Each listed way out asks nothing and ends exactly once.
    for (const WayOut way : { WayOut::QuitItem, WayOut::CloseWindow, WayOut::Signal, WayOut::SessionEnd }) {
        terminations = 0;
        auto delegate = makeDelegate();
        running.mainThread->runAndWait([&] { delegate->requestTerminate(way); });
        ASSERT_TRUE(waitForTermination(1));
        EXPECT_TRUE(delegate->isClosing());
        EXPECT_EQ(terminations, 1);
        delegate.reset();
    }
    EXPECT_TRUE(questions.empty());
}

TEST_F(DelegateTermination, WaysOutThatMayNotAskKeepTheExtensionAndSaveNoChoice)
{
    ASSERT_NO_FATAL_FAILURE(running.start(false, true, true));
    // Under the Ask setting these ways out keep the extension: the end is immediate, nothing is
    // stopped and no setting is written.
    for (const WayOut way : { WayOut::Signal, WayOut::SessionEnd }) {
        terminations = 0;
        auto delegate = makeDelegate();
        running.mainThread->runAndWait([&] { delegate->requestTerminate(way); });
        EXPECT_TRUE(questions.empty());
        EXPECT_EQ(terminations, 1);
        EXPECT_FALSE(delegate->isTerminating());
        EXPECT_EQ(storedKeepRunning().value_or(0), 0);
        delegate.reset();
    }
    running.store->drain();
    EXPECT_TRUE(running.savesSinceStart().empty());
}

TEST_F(DelegateTermination, AWayOutThatMayNotAskClosesTheOpenQuestionAndDecidesAsItWould)
{
    // Each pass resets the setting and restarts the providers so both ways out start from the same
    // state.
    for (const WayOut way : { WayOut::Signal, WayOut::SessionEnd }) {
        setKeepRunning(kKeepRunningAsk);
        ASSERT_NO_FATAL_FAILURE(running.start(false, true, true));
        questions.clear();
        terminations = 0;
        int closes = 0;
        // Declared before the seams because the question seam calls into it by reference; it is
        // assigned once the seams are moved in.
        std::unique_ptr<CorvantisAppDelegate> delegate;
        CorvantisAppDelegate::Seams seams;
        seams.exit = [this](int code) { exits.push_back(code); };
        seams.terminate = [this] { ++terminations; };
        seams.extensionProviders = [this] { return running.providers; };
        // The signal comes while the question is open. A closed box answers as a dismissed one does; one left
        // open would be answered "Yes" with "Don't ask again", which would store the choice.
        bool closed = false;
        seams.closeQuestionBox = [&] {
            ++closes;
            closed = true;
        };
        // Answers after re-entering the delegate, so whether the delegate closed the box decides
        // which answer comes back.
        seams.questionBox = [&](const std::string&, const std::string&, int, const char*, bool* suppress) -> long {
            delegate->requestTerminate(way);
            if (suppress)
                *suppress = true;
            return closed ? 0L : kMbAnswerYes;
        };
        delegate = std::make_unique<CorvantisAppDelegate>(std::move(seams));
        running.mainThread->runAndWait([&] { delegate->requestTerminate(WayOut::QuitItem); });
        // The box is closed once, and only the signal's end reaches terminate; the quit's answer
        // adds no second end.
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(terminations, 1);
        // The signal's own decision: the extension keeps running, and the box's answer is not stored.
        EXPECT_FALSE(delegate->isTerminating());
        EXPECT_EQ(storedKeepRunning().value_or(0), 0);
        delegate.reset();
    }
}

TEST_F(DelegateTermination, ContentFilterModeStopsWithoutAskingEvenWhenKeepingIsStored)
{
    // The DNS proxy never started: the filter stands in for it.
    setKeepRunning(kKeepRunningKeep);
    // The filter and the transparent proxy run but the DNS proxy does not, which forces Stop over
    // the stored Keep.
    ASSERT_NO_FATAL_FAILURE(running.start(true, false, true));
    auto delegate = makeDelegate();
    running.mainThread->runAndWait([&] { delegate->quit(); });
    ASSERT_TRUE(waitForTermination(1));
    EXPECT_TRUE(questions.empty());
    running.store->drain();
    // The filter is stopped before the transparent proxy, the stopper's order.
    EXPECT_EQ(running.savesSinceStart(),
        (std::vector<std::pair<NEConfigurationKind, bool>> {
            { NEConfigurationKind::ContentFilter, false }, { NEConfigurationKind::TransparentProxy, false } }));
    delegate.reset();
}

TEST_F(DelegateTermination, ChoicesOfThisRunAndThePowerOff)
{
    ASSERT_NO_FATAL_FAILURE(running.start(false, true, true));
    // With Stop stored, keepVPNAndExit still keeps: the choice made this run wins over the
    // setting.
    setKeepRunning(kKeepRunningStop);
    {
        auto delegate = makeDelegate();
        running.mainThread->runAndWait([&] { delegate->keepVPNAndExit(); });
        EXPECT_EQ(terminations, 1);
        EXPECT_FALSE(delegate->isTerminating());
        delegate.reset();
    }
    running.store->drain();
    EXPECT_TRUE(running.savesSinceStart().empty());

    // The power-off decides as the setting says (stop here), starts stopping and ends the process at once.
    setKeepRunning(kKeepRunningAsk);
    terminations = 0;
    auto delegate = makeDelegate();
    running.mainThread->runAndWait([&] {
        // The power-off ends the process through the exit seam with code 0, not through the
        // terminate seam.
        delegate->rebootNotifyRecieved(Notification { kWillPowerOffNotification, nullptr, {} });
    });
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(exits, std::vector<int> { 0 });
    EXPECT_FALSE(delegate->isTerminating()); // the setting asks, so the power-off keeps the extension
    // A later explicit stop asks nothing, stops the DNS proxy and the transparent proxy (two
    // saves) and then ends.
    running.mainThread->runAndWait([&] { delegate->stopVPNAndExit(); });
    EXPECT_TRUE(questions.empty());
    ASSERT_TRUE(waitForTermination(1));
    running.store->drain();
    EXPECT_EQ(running.savesSinceStart().size(), 2u);
    delegate.reset();
}

} // namespace
} // namespace corvantis
