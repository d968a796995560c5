// The application delegate without windows of the toolkit: its exclusive view flags, the observers of its launch
// (each notification reaching its handler on the main thread) and a second copy started in the same process.

#include "app/CorvantisAppDelegate.h"
#include "app/LoggedLoadDialog.h"
#include "app/QtMainThreadExecutor.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/Log.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisAppUI.h"
#include "core/profile/ProfileFile.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "tests/profile/StorageTestSupport.h"
#include "tests/support/LogLines.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtMainThreadScope.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// Pumps Qt events until done() is true or limit passes, and returns false only on the deadline.
// With the default 20 s, a hand-over that never arrives fails its assertion after about 20 s
// rather than hanging the test.
bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    // The repeating 5 ms timer is what wakes a WaitForMoreEvents call when nothing else is posted,
    // so done() and the deadline are checked at least that often. Without it the loop could block
    // forever in processEvents.
    QTimer tick;
    tick.start(5);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Blocks until at least one event comes, the timer's tick if nothing else, then handles
        // what is queued.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A main window that counts how often it was brought to the front.
class FakeWindow final : public MainWindowShell {
public:
    // Keeps a reference, not a copy, to the test's counter, so the int must outlive the window.
    // Every test passes a local that lives for the whole test.
    explicit FakeWindow(int& fronts)
        : m_fronts(fronts)
    {
    }
    // Each call counts once and marks the window shown. The tests read the count after launch as a
    // baseline, so only later calls count.
    void bringToFront() override
    {
        ++m_fronts;
        m_shown = true;
    }
    // Stays false until the first bringToFront.
    bool isShown() const override { return m_shown; }

private:
    int& m_fronts;
    bool m_shown = false;
};

// Seams that touch nothing outside the test: the lock in a folder of its own, the open-file limit faked.
CorvantisAppDelegate::Seams QuietSeams(const test::TempDir& folder)
{
    // Every seam that could reach outside the test is either faked or turned into a test failure.
    // A test that expects an exit or a box replaces that seam with one that records it.
    CorvantisAppDelegate::Seams seams;
    // An exit or a box that nobody expected fails the test instead of ending the process or
    // waiting for a button.
    seams.exit = [](int code) { ADD_FAILURE() << "exit " << code; };
    seams.messageBox = [](const std::string& message, const std::string&, int) {
        ADD_FAILURE() << "box " << message;
        return 0L;
    };
    // The single-instance lock lives in the test's folder, with a 5 s bound. Two delegates given
    // the same folder therefore find each other as copies, which the second-copy tests rely on.
    seams.singleInstance = { folder.str(), 5s };
    // The getter reports a soft limit of 256 and a hard one of 4096, and the setter claims
    // success. The process's real limit is never touched.
    seams.openFileLimit = OpenFileLimitCalls { [](rlimit& limits) {
                                                  limits = { 256, 4096 };
                                                  return 0;
                                              },
        [](const rlimit&) { return 0; } };
    // The work threads end at once: a core that fails to start has told the user already.
    seams.startCore = [] { return 1; };
    // Ending does nothing here. The box test replaces this seam so that ending closes its waiting
    // box.
    seams.terminate = [] {};
    return seams;
}

// Setting any one view flag clears the other two and announces all three names, in the order
// graphShown, connectionsShown, statisticsShown. Setting a flag to false does nothing, and nullopt
// announces only its own name.
TEST(AppDelegateTest, OneViewFlagAtATime)
{
    CorvantisAppDelegate delegate;
    std::vector<std::string> announced;
    // The returned id is what removePropertyObserver takes later to detach this observer.
    const int id = delegate.observeProperties([&](const std::string& property) { announced.push_back(property); });
    EXPECT_FALSE(delegate.graphShown());
    EXPECT_FALSE(delegate.connectionsShown());
    EXPECT_FALSE(delegate.statisticsShown());

    delegate.setGraphShown(true);
    EXPECT_TRUE(delegate.graphShown());
    const std::vector<std::string> all { "graphShown", "connectionsShown", "statisticsShown" };
    EXPECT_EQ(announced, all);

    announced.clear();
    delegate.setStatisticsShown(true);
    EXPECT_FALSE(delegate.graphShown());
    EXPECT_FALSE(delegate.connectionsShown());
    EXPECT_TRUE(delegate.statisticsShown());
    EXPECT_EQ(announced, all);

    announced.clear();
    delegate.setStatisticsShown(false); // does nothing, not even announce
    EXPECT_TRUE(delegate.statisticsShown());
    EXPECT_TRUE(announced.empty());
    delegate.setConnectionsShown(std::nullopt); // announces that one flag only
    EXPECT_EQ(announced, std::vector<std::string> { "connectionsShown" });

    announced.clear();
    // Once the observer is removed, setters still store their values but nothing reaches the
    // lambda.
    delegate.removePropertyObserver(id);
    delegate.setStatisticText("Sent: 5");
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(delegate.statisticText(), "Sent: 5");
}

// Ten notifications posted from a worker thread must each enter their own handler, in posting
// order, on this thread. After the delegate is gone, none may reach it.
TEST(AppDelegateTest, EachNotificationReachesItsHandlerOnTheMainThread)
{
    // Makes this test thread the toolkit's main thread for the test. The handlers' thread ids are
    // compared with this thread's id below.
    test::QtMainThreadScope mainThread;
    test::TempDir folder;
    std::vector<std::pair<std::string, std::thread::id>> entered;
    int fronts = 0;
    CorvantisAppDelegate::Seams seams = QuietSeams(folder);
    // Records each handler the delegate enters, with the thread that runs it, in entry order.
    seams.handlerEntered
        = [&](const std::string& handler) { entered.emplace_back(handler, std::this_thread::get_id()); };
    seams.makeMainWindow = [&](CorvantisAppDelegate&) { return std::make_unique<FakeWindow>(fronts); };
    // The power-off ends the program (with nothing running, at once).
    std::vector<int> exits;
    // The power-off handler ends the program through this seam, so it records the code instead of
    // exiting.
    seams.exit = [&](int code) { exits.push_back(code); };
    auto delegate = std::make_unique<CorvantisAppDelegate>(std::move(seams));
    // The observers exist only after launch. The assertion stops the test if launch did not
    // complete.
    delegate->eventLaunch();
    ASSERT_TRUE(delegate->isLoaded());
    // Launch may already bring the window to the front, so the count after launch is kept as the
    // baseline.
    const int frontsAtLaunch = fronts;

    // Pairs of the notification name posted and the handler name the delegate reports on entry.
    // The handler names are used exactly as the delegate spells them.
    const std::vector<std::pair<std::string, std::string>> expected {
        { "Log", "LogNotifyReceived" },
        { "LoopDetect", "LoopNotifyReceived" },
        { "ProfileUpdated", "ProfileUpdatedNotify" },
        { "GlobalUpdated", "GlobalUpdatedNotify" },
        { "MessageBox", "MessageBoxNotifyReceived" },
        { "ShowAbout", "AboutNotifyReceived" },
        { "GetPassword", "GetPasswordNotifyRecieved" },
        { "PushToFront", "PushToFrontNotifyRecieved" },
        { kWillPowerOffNotification, "rebootNotifyRecieved" },
        { "NEVPNStatusDidChangeNotification", "vpnProxyStatusChangedNotification" },
    };
    // The posts come from another thread and are all done before any event is pumped here. A
    // handler can therefore only run once this thread processes its events.
    std::thread poster([&] {
        for (const auto& [name, handler] : expected)
            NotificationCenter::defaultCenter().postNotificationOnMainThread({ name, nullptr, {} }, false);
    });
    poster.join();
    // Pumps until as many handlers have run as notifications were posted. The equality check right
    // after it catches any extra entries that arrived by then.
    ASSERT_TRUE(RunEventsUntil([&] { return entered.size() >= expected.size(); }));
    ASSERT_EQ(entered.size(), expected.size());
    // Position i must hold the handler of notification i, entered on this thread.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(entered[i].first, expected[i].second);
        EXPECT_EQ(entered[i].second, std::this_thread::get_id());
    }
    EXPECT_EQ(fronts, frontsAtLaunch + 1); // "PushToFront"
    EXPECT_EQ(exits, std::vector<int> { 0 }); // the power-off

    // Gone with the delegate: nothing reaches a destroyed object.
    delegate.reset();
    // The list is cleared first, so only this post after destruction could add to it.
    entered.clear();
    NotificationCenter::defaultCenter().post({ "Log", nullptr, {} });
    EXPECT_TRUE(entered.empty());
}

// A MessageBox call from a worker thread must reach the core hook's box with its text, caption and
// flags, and must return the hook's answer.
TEST(AppDelegateTest, MessageBoxNotificationShowsTheBoxItCarries)
{
    test::QtMainThreadScope mainThread;
    test::TempDir folder;
    CorvantisAppDelegate delegate(QuietSeams(folder));
    delegate.eventLaunch();
    // The hook answers 32, and the asking thread expects exactly that back from MessageBox.
    CoreHooks hooks;
    std::vector<std::string> shown;
    hooks.messageBoxUI = [&](const std::string& message, const std::string& caption, int flags, const char*, bool*,
                             const char* const*, int) {
        shown.push_back(message + "|" + caption + "|" + std::to_string(flags));
        return 32L;
    };
    SetCoreHooks(hooks);
    // The worker waits for its answer while this thread pumps events until the hook has recorded
    // the box.
    std::thread asker([] { EXPECT_EQ(MessageBox("Delete it?", "Question.", kMbYesNo), 32); });
    const bool answered = RunEventsUntil([&] { return !shown.empty(); });
    asker.join();
    // The hooks are reset before any assertion can end the test, so no hook is left pointing at
    // this test's local vector.
    SetCoreHooks({});
    ASSERT_TRUE(answered);
    EXPECT_EQ(shown, std::vector<std::string> { "Delete it?|Question.|8" });
}

// Two delegates share one lock folder. The second gives its launch file to the first and exits
// with 0 without a box or a window, and the first is brought to the front.
TEST(AppDelegateTest, ASecondCopyHandsItsFilesOverAndEnds)
{
    test::TempDir folder;
    int fronts = 0;
    CorvantisAppDelegate::Seams firstSeams = QuietSeams(folder);
    firstSeams.makeMainWindow = [&](CorvantisAppDelegate&) { return std::make_unique<FakeWindow>(fronts); };
    CorvantisAppDelegate first(std::move(firstSeams));
    // Files set before launch become the delegate's pending files.
    first.setLaunchFiles({ "/profiles/own.ppx" });
    first.eventLaunch();
    ASSERT_TRUE(first.window());
    EXPECT_EQ(first.pendingFiles(), std::vector<std::string> { "/profiles/own.ppx" });
    const int frontsAtLaunch = fronts;

    // Records what the first copy held when a box appeared, to tell whether a box came before or
    // after the hand-over.
    struct Box {
        std::string message;
        std::string caption;
        int flags;
        std::vector<std::string> filesOfFirst; // what the running copy had been given when the box came
    };
    std::vector<Box> boxes;
    std::vector<int> exits;
    int secondWindows = 0;
    CorvantisAppDelegate::Seams secondSeams = QuietSeams(folder);
    secondSeams.messageBox = [&](const std::string& message, const std::string& caption, int flags) {
        boxes.push_back({ message, caption, flags, first.pendingFiles() });
        return 0L;
    };
    secondSeams.exit = [&](int code) { exits.push_back(code); };
    // Counts every window the second copy tries to make. It is expected to make none.
    secondSeams.makeMainWindow = [&](CorvantisAppDelegate&) -> std::unique_ptr<MainWindowShell> {
        ++secondWindows;
        return nullptr;
    };
    CorvantisAppDelegate second(std::move(secondSeams));
    second.setLaunchFiles({ "/profiles/office.ppx" });
    second.eventLaunch();

    // The files went over: that is no error, and no box waits for a button.
    EXPECT_TRUE(boxes.empty());
    // The handed-over file arrives through events, so they are pumped until the first copy holds
    // two files: its own first, then the second's.
    ASSERT_TRUE(RunEventsUntil([&] { return first.pendingFiles().size() == 2; }));
    EXPECT_EQ(first.pendingFiles(), (std::vector<std::string> { "/profiles/own.ppx", "/profiles/office.ppx" }));
    EXPECT_EQ(exits, std::vector<int> { 0 });
    EXPECT_EQ(secondWindows, 0);
    EXPECT_TRUE(second.pendingFiles().empty());
    EXPECT_EQ(fronts, frontsAtLaunch + 1);
}

// Only a second copy that has a display and no launch file shows its box. In every case it exits
// with 0, even while the box waits for a button.
TEST(AppDelegateTest, ASecondCopyShowsItsBoxOnlyOnADisplayAndWithoutFilesTakenAndEndsOnItsOwn)
{
    struct Case {
        const char* name;
        bool display;
        bool withFile;
        bool boxShown;
    };
    // The four combinations of display and launch file. Only the first expects a box.
    const Case cases[] = {
        { "no file, a display", true, false, true },
        { "a file, a display", true, true, false },
        { "no file, no display", false, false, false },
        { "a file, no display", false, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        // A bare SingleInstance holding the lock plays the running copy, with no delegate behind
        // it.
        SingleInstance first(SingleInstance::Options { folder.str(), 5s });
        ASSERT_EQ(*first.start({}), SingleInstance::Outcome::Running);

        std::vector<std::string> shown;
        int terminated = 0;
        std::vector<int> exits;
        CorvantisAppDelegate::Seams seams = QuietSeams(folder);
        seams.hasDisplay = [&c] { return c.display; };
        // After 50 ms the copy's own timer ends it while the box still waits.
        seams.anotherCopyBoxTime = 50ms;
        // The box waits for its button as a real one does; only the copy's own timer ends the wait.
        QEventLoop boxLoop;
        // The box runs a nested loop that only terminate ends with 0. The 20 s patience timer ends
        // it with 1, which fails the expectation and means the copy never ended on its own.
        seams.messageBox = [&](const std::string& message, const std::string& caption, int flags) {
            shown.push_back(message + "|" + caption + "|" + std::to_string(flags));
            QTimer patience;
            patience.setSingleShot(true);
            QObject::connect(&patience, &QTimer::timeout, &boxLoop, [&boxLoop] { boxLoop.exit(1); });
            patience.start(20s);
            EXPECT_EQ(boxLoop.exec(), 0) << "the box was never closed";
            return 0L;
        };
        // Ending closes the waiting box by leaving its loop with 0.
        seams.terminate = [&] {
            ++terminated;
            boxLoop.exit(0);
        };
        seams.exit = [&](int code) { exits.push_back(code); };
        CorvantisAppDelegate second(std::move(seams));
        if (c.withFile)
            second.setLaunchFiles({ "/profiles/office.ppx" });
        second.eventLaunch();

        EXPECT_EQ(exits, std::vector<int> { 0 });
        if (c.boxShown) {
            EXPECT_EQ(shown, std::vector<std::string> { "Another copy of Corvantis is already running.|Error.|2" });
            EXPECT_EQ(terminated, 1);
        } else {
            EXPECT_TRUE(shown.empty());
        }
    }
}

// A report of a new, non-empty settings owner asks once. Reports of the same owner ask no more. An
// empty report clears the owner, so a later report of the same owner asks again.
TEST(AppDelegateTest, ASettingsOwnerReportAsksOncePerOtherApplication)
{
    test::TempDir folder;
    std::vector<std::string> boxes;
    CorvantisAppDelegate::Seams seams = QuietSeams(folder);
    seams.messageBox = [&](const std::string& message, const std::string& caption, int flags) {
        boxes.push_back(caption + "|" + std::to_string(flags) + "|" + message);
        return 0L; // No: nothing is sent
    };
    CorvantisAppDelegate delegate(std::move(seams));
    const std::string other = "the application process 4242 of user 1001";
    const std::string third = "the application process 4343 of user 1002";
    // Each step gives the owner reported, the number of boxes shown so far, and the owner the
    // delegate should then name.
    const struct {
        std::string owner;
        size_t boxes; // shown so far
        std::string replacedBy;
    } steps[] = {
        { "", 0, "" },
        { other, 1, other },
        { other, 1, other }, // every tick reports it again: one question
        { third, 2, third },
        { "", 2, "" }, // this application's settings are in force again
        { third, 3, third },
    };
    // In the steps above, the boxes grow 0, 1, 1, 2, 2, 3. The third box comes because the empty
    // report cleared the owner in between.
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        delegate.settingsOwnerReported(steps[i].owner);
        EXPECT_EQ(boxes.size(), steps[i].boxes);
        EXPECT_EQ(delegate.settingsReplacedBy(), steps[i].replacedBy);
    }
    ASSERT_FALSE(boxes.empty());
    // The box is recorded as caption, flags and message. The message must name the other owner in
    // parentheses.
    EXPECT_EQ(boxes[0], "Settings replaced.|8|" + SettingsReplacedMessage(other));
    EXPECT_NE(boxes[0].find("(the application process 4242 of user 1001)"), std::string::npos);
}

TEST(AppDelegateTest, ASecondCopyShowsItsMessageInTheProgramsOwnBoxAndOnStandardError)
{
    test::QtMainThreadScope mainThread;
    test::TempDir folder;
    // The running copy is another process: nothing of it observes this one's notifications.
    SingleInstance first(SingleInstance::Options { folder.str(), 5s });
    const Result<SingleInstance::Outcome> running = first.start({});
    ASSERT_TRUE(running.ok() && running.value() == SingleInstance::Outcome::Running);

    // The hooks in force are saved so they can be restored after the test's own messageBoxUI.
    const std::shared_ptr<const CoreHooks> savedHooks = CurrentCoreHooks();
    CoreHooks hooks = *savedHooks;
    std::vector<std::string> shown;
    hooks.messageBoxUI = [&](const std::string& message, const std::string& caption, int flags, const char*, bool*,
                             const char* const*, int) {
        shown.push_back(message + "|" + caption + "|" + std::to_string(flags));
        return 0L;
    };
    SetCoreHooks(hooks);
    std::vector<std::string> systemLines;
    // Captures system log lines, which must include the other-copy message as well as the box.
    SetSystemLogSink([&systemLines](const SystemLogLine& line) { systemLines.emplace_back(line.text); });
    std::vector<int> exits;
    CorvantisAppDelegate::Seams seams = QuietSeams(folder);
    // With no messageBox seam, the delegate shows the box through the core hook, which is what
    // this test records.
    seams.messageBox = nullptr; // the program's own box
    seams.hasDisplay = [] { return true; };
    seams.exit = [&](int code) { exits.push_back(code); };
    {
        // The inner block destroys the delegate before the sink and the hooks it may use are
        // reset.
        CorvantisAppDelegate second(std::move(seams));
        second.eventLaunch();
    }
    SetSystemLogSink(nullptr);
    SetCoreHooks(*savedHooks);

    EXPECT_EQ(shown, std::vector<std::string> { "Another copy of Corvantis is already running.|Error.|2" });
    EXPECT_EQ(exits, std::vector<int> { 0 });
    EXPECT_TRUE(std::any_of(systemLines.begin(), systemLines.end(), [](const std::string& line) {
        return line.find("Another copy of Corvantis is already running.") != std::string::npos;
    }));
}

// A profile encrypted with a master password and given at launch asks for its password once. With
// the right answer it becomes the active profile, and its passwords come back without any box.
TEST(AppDelegateTest, AMasterPasswordProfileGivenOnTheCommandLineAsksForItsPassword)
{
    test::QtMainThreadScope mainThread;
    test::TempDir folder;
    test::TempDir home;
    test::TempDir outside;
    CCorvantisAppUI app;
    // Points the application's home at a temporary folder for the lifetime of the scope.
    test::ProgramHomeScope scope(Program::Application, home.path(), &app);
    const std::string file = (outside.path() / "Vault.ppx").string();
    // The profile is saved outside the home folder with the master password "right". Its active
    // name is expected to come from the file name.
    ASSERT_TRUE(SaveProfileToFile(test::SampleProfile(kEncryptionMaster, "right"), file, kProfileSilent));

    const std::shared_ptr<const CoreHooks> savedHooks = CurrentCoreHooks();
    CoreHooks hooks = *savedHooks;
    std::vector<std::string> shown;
    hooks.messageBoxUI = [&](const std::string& message, const std::string& caption, int, const char*, bool*,
                             const char* const*, int) {
        shown.push_back(caption + message);
        return 0L;
    };
    SetCoreHooks(hooks);
    int asked = 0;
    CorvantisAppDelegate::Seams seams = QuietSeams(folder);
    // The password window answers "right" and declines saving. The counter shows how often it was
    // opened.
    seams.documents.passwordWindow = [&asked](bool, bool& wantToSave) -> std::optional<std::string> {
        ++asked;
        wantToSave = false;
        return "right";
    };
    {
        CorvantisAppDelegate delegate(std::move(seams));
        delegate.setLaunchFiles({ file });
        delegate.eventLaunch();
    }
    SetCoreHooks(*savedHooks);

    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(shown.empty()) << shown.front();
    EXPECT_EQ(app.GetSettings().ActiveProfile, "Vault");
    EXPECT_EQ(test::Passwords(app), (std::vector<std::string> { "alpha", "beta", "" }));
}

// An installed copy stops the launch only when its identifier matches without regard to case and
// its version is a 1.x one. A lookup that throws is taken as no copy.
TEST(AppDelegateTest, AnOlderCopyStopsTheLaunchOnlyForVersionOne)
{
    const struct {
        const char* name;
        std::optional<CorvantisAppDelegate::InstalledCopy> copy;
        bool throws;
        bool stops;
    } cases[] = {
        { "none", std::nullopt, false, false },
        { "version 1", CorvantisAppDelegate::InstalledCopy { "/opt/old", "com.corvantis.macosx.APP", "1.9" }, false,
            true },
        { "version 2", CorvantisAppDelegate::InstalledCopy { "/opt/old", "com.Corvantis.MacOSX.app", "2.0" }, false,
            false },
        { "other identifier", CorvantisAppDelegate::InstalledCopy { "/opt/old", "org.example", "1.0" }, false, false },
        { "no version", CorvantisAppDelegate::InstalledCopy { "/opt/old", "com.Corvantis.MacOSX.app", "" }, false,
            false },
        { "lookup throws", std::nullopt, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        std::vector<std::string> boxes;
        std::vector<int> exits;
        CorvantisAppDelegate::Seams seams = QuietSeams(folder);
        // For the "lookup throws" case, the seam throws, and the launch is expected to go on with
        // no box and no exit.
        seams.findOlderVersion = [&]() -> std::optional<CorvantisAppDelegate::InstalledCopy> {
            if (c.throws)
                throw std::runtime_error("no workspace");
            return c.copy;
        };
        seams.messageBox = [&](const std::string& message, const std::string& caption, int flags) {
            boxes.push_back(message + "|" + caption + "|" + std::to_string(flags));
            return 0L;
        };
        seams.exit = [&](int code) { exits.push_back(code); };
        CorvantisAppDelegate delegate(std::move(seams));
        delegate.eventLaunch();
        // A stopping copy shows a single box naming its path and exits with 0. Every other case
        // shows nothing and does not exit.
        if (c.stops) {
            EXPECT_EQ(boxes,
                std::vector<std::string> { "You have an older version of Corvantis installed on your Mac at /opt/old."
                                           "\n\nPlease remove it to continue.|Version check.|0" });
            EXPECT_EQ(exits, std::vector<int> { 0 });
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_TRUE(exits.empty());
        }
    }
}

// The web address has no trailing slash, and the support and documentation actions open the two
// pages below it, in call order.
TEST(AppDelegateTest, HelpActionsOpenThePagesUnderTheWebAddress)
{
    std::vector<std::string> opened;
    CorvantisAppDelegate::Seams seams;
    seams.openUrl = [&](const std::string& url) { opened.push_back(url); };
    CorvantisAppDelegate delegate(std::move(seams));
    const std::string base = CorvantisAppDelegate::webAddress();
    ASSERT_FALSE(base.empty());
    EXPECT_NE(base.back(), '/');
    delegate.openSupport();
    delegate.openDocumentation();
    EXPECT_EQ(opened, (std::vector<std::string> { base + "/support/", base + "/docs/" }));
}

// doModal succeeds only when no run is in progress, finishModal ends the run, and each step writes
// a debug line to the screen log.
TEST(AppDelegateTest, TheLoggedLoadDialogLogsEachStepAndKeepsTheModalFlag)
{
    const int oldLevel = GetLog().GetScreenLevel();
    // Debug is the level these lines are written at. The old level is restored after the lines are
    // taken.
    GetLog().SetScreenLevel(kLogDebug);
    // Drains lines logged earlier, so only this dialog's lines are checked.
    test::TakeScreenLines();
    LoggedLoadDialog dialog;
    EXPECT_FALSE(dialog.getModalInProgress());
    EXPECT_TRUE(dialog.doModal([] {}));
    EXPECT_FALSE(dialog.doModal([] {})); // one run at a time
    EXPECT_TRUE(dialog.getModalInProgress());
    dialog.updateContentToXPCConnection([] {});
    dialog.updateContentToError("Wrong Network Extension version.", [] {});
    dialog.finishModal();
    EXPECT_FALSE(dialog.getModalInProgress());
    EXPECT_TRUE(dialog.doModal([] {})); // a new run after the end of the last
    const std::vector<std::string> lines = test::TakeScreenLines();
    GetLog().SetScreenLevel(oldLevel);

    const auto has = [&](const std::string& text) {
        return std::any_of(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("connecting to the network extension"));
    EXPECT_TRUE(has("error: Wrong Network Extension version."));
}

// The delegate installs the writeGlobalSettings core hook at launch, not at construction, and
// removes it when destroyed.
TEST(AppDelegateTest, TheDelegateServesTheCoreHookFromItsLaunch)
{
    test::QtMainThreadScope mainThread;
    test::TempDir folder;
    {
        CorvantisAppDelegate delegate(QuietSeams(folder));
        EXPECT_FALSE(CurrentCoreHooks()->writeGlobalSettings);
        delegate.eventLaunch();
        EXPECT_TRUE(CurrentCoreHooks()->writeGlobalSettings);
        // Without a core object it stores and sends nothing, and must not fail.
        CorvantisAppServices::writeGlobalSettings(0);
    }
    // A destroyed delegate serves nothing.
    EXPECT_FALSE(CurrentCoreHooks()->writeGlobalSettings);
}

} // namespace
} // namespace corvantis
