// The delegate with its real windows against a stand-in extension in the test's process: the bring-up runs over
// the layer fakes (activation and sessions) up to the running transparent proxy, the IPC client finds the
// stand-in's service through a manifest in a temporary program tree, and each test writes the tick data and
// reads what reached the windows, the profile file, the defaults file and the settings messages.

#include "app/CorvantisAppDelegate.h"
#include "app/ExtensionClient.h"
#include "app/ExtensionControl.h"
#include "app/ExtensionPolling.h"
#include "app/QtMainThreadExecutor.h"
#include "app/ui/ConnectionListModel.h"
#include "app/ui/ConnectionsView.h"
#include "app/ui/ExcludedPortsSheet.h"
#include "app/ui/LogListModel.h"
#include "app/ui/LogView.h"
#include "app/ui/MainWindow.h"
#include "app/ui/MessageBoxUI.h"
#include "app/ui/PlotterView.h"
#include "app/ui/ProfileAutoUpdateWindow.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/MessageBox.h"
#include "core/foundation/Prefs.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/CorvantisAppUI.h"
#include "core/profile/ProfileFile.h"
#include "core/profile/ProfileStorage.h"
#include "ipc/IPCExportedObject.h"
#include "ipc/IPCInterfaces.h"
#include "os/sysext/NEConfigurationStore.h"
#include "os/sysext/SystemExtensionManager.h"
#include "os/xpc/XpcListener.h"
#include "platform/DefaultsStore.h"
#include "platform/Mutex.h"
#include "platform/NotificationCenter.h"
#include "tests/peers/FileServer.h"
#include "tests/support/FakeNEConfigurationStore.h"
#include "tests/support/FakeSystemExtensionManager.h"
#include "tests/support/FileText.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvantis {
namespace {

using test::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void RunEventsFor(std::chrono::milliseconds duration)
{
    RunEventsUntil([] { return false; }, duration);
}

// What the stand-in answers to one tick request.
struct Tick {
    std::string statistics;
    std::string log;
    std::string connections;
    std::optional<std::string> loop;
    // The traffic series sent ("up") and received ("down"): 64-bit counts, oldest first.
    std::vector<uint64_t> up { 0, 0 };
    std::vector<uint64_t> down { 0, 0 };
};

PlistData SeriesBytes(const std::vector<uint64_t>& counts)
{
    PlistData bytes(counts.size() * sizeof(uint64_t));
    if (!counts.empty())
        std::memcpy(bytes.data(), counts.data(), bytes.size());
    return bytes;
}

// The extension's side of the IPC as the application sees it: hello "3.12.2", settings recorded and accepted,
// tick data from the test's queue (empty values once it is empty), the token endpoint accepted. Replies run on
// the connection's queue.
class StandInExtension final : public IPCExtension {
public:
    struct Settings {
        PlistDict dictionary;
        std::string profile;
    };

    void helloWithVersion(const std::string&, StringReply reply) override { reply(kExpectedExtensionVersion); }

    void updateSettingWithSettings(const PlistDict& settings, const std::string& profile, StringReply reply) override
    {
        {
            MutexLock lock(m_mutex);
            m_settings.push_back({ settings, profile });
        }
        reply("");
    }

    void retriveTickDataWithReply(TickDataReply reply) override
    {
        Tick tick;
        {
            MutexLock lock(m_mutex);
            ++m_tickRequests;
            if (!m_ticks.empty()) {
                tick = std::move(m_ticks.front());
                m_ticks.pop_front();
            }
        }
        reply(tick.statistics, tick.log, tick.connections, SeriesBytes(tick.up), SeriesBytes(tick.down), tick.loop);
    }

    void setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint&, BoolReply reply) override { reply(true); }

    void push(Tick tick)
    {
        MutexLock lock(m_mutex);
        m_ticks.push_back(std::move(tick));
    }
    int tickRequests() const
    {
        MutexLock lock(m_mutex);
        return m_tickRequests;
    }
    std::vector<Settings> settings() const
    {
        MutexLock lock(m_mutex);
        return m_settings;
    }

private:
    mutable Mutex m_mutex;
    std::deque<Tick> m_ticks GUARDED_BY(m_mutex);
    int m_tickRequests GUARDED_BY(m_mutex) = 0;
    std::vector<Settings> m_settings GUARDED_BY(m_mutex);
};

// Replies the test holds back from the delegate: while `hold` is set, a client's reply is kept (with what the
// extension answered) instead of run, and the test runs it later, as a reply already on its way when its owner
// goes would run.
class HeldReplies final {
public:
    std::atomic<bool> hold { false };

    void keep(std::function<void()> reply)
    {
        MutexLock lock(m_mutex);
        m_replies.push_back(std::move(reply));
    }
    size_t count() const
    {
        MutexLock lock(m_mutex);
        return m_replies.size();
    }
    void runAll()
    {
        std::vector<std::function<void()>> replies;
        {
            MutexLock lock(m_mutex);
            replies.swap(m_replies);
        }
        for (auto& reply : replies)
            reply();
    }

private:
    mutable Mutex m_mutex;
    std::vector<std::function<void()>> m_replies GUARDED_BY(m_mutex);
};

// The real client of the extension, whose replies pass through HeldReplies.
class HoldingClient final : public ExtensionClient {
public:
    HoldingClient(ExtensionClientPtr real, std::shared_ptr<HeldReplies> held)
        : m_real(std::move(real))
        , m_held(std::move(held))
    {
    }
    void connect() override { m_real->connect(); }
    void closeConnection() override { m_real->closeConnection(); }
    bool isConnected() const override { return m_real->isConnected(); }
    void helloWithVersion(const std::string& version, StringReply reply) override
    {
        m_real->helloWithVersion(version,
            [held = m_held, reply](const std::string& answer) { pass(*held, [reply, answer] { reply(answer); }); });
    }
    void updateSettingWithSettings(const PlistDict& settings, const std::string& profile, StringReply reply) override
    {
        m_real->updateSettingWithSettings(settings, profile,
            [held = m_held, reply](const std::string& answer) { pass(*held, [reply, answer] { reply(answer); }); });
    }
    void retriveTickDataWithReply(TickDataReply reply) override
    {
        m_real->retriveTickDataWithReply(
            [held = m_held, reply](std::string statistics, std::string log, std::string connections, PlistData up,
                PlistData down, std::optional<std::string> loop) {
                pass(*held, [=] { reply(statistics, log, connections, up, down, loop); });
            });
    }
    void setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint& endpoint, BoolReply reply) override
    {
        m_real->setGssServerEndpointWithGssServerEndpoint(
            endpoint, [held = m_held, reply](bool ok) { pass(*held, [reply, ok] { reply(ok); }); });
    }

private:
    static void pass(HeldReplies& held, std::function<void()> reply)
    {
        if (held.hold)
            held.keep(std::move(reply));
        else
            reply();
    }

    const ExtensionClientPtr m_real;
    const std::shared_ptr<HeldReplies> m_held;
};

// One line of the connection list in the extension's form (CConnRecord::GetText).
std::string ConnLine(
    int id, const std::string& app, const std::string& target, const std::string& rule, bool opened, bool closed)
{
    return std::to_string(id) + "/" + app + "/" + target + "/" + rule + "/00:01/" + (opened ? "1" : "0") + "/"
        + (closed ? "1" : "0") + "/1.5 KB/1536/2 KB/2048\n";
}

// Log text in the extension's transfer form: one record per line.
std::string LogText(const std::string& prefix, int lines)
{
    std::string text;
    const std::string now = std::to_string(std::time(nullptr));
    for (int i = 0; i < lines; ++i)
        text += "0," + now + "," + prefix + " " + std::to_string(i) + "\n";
    return text;
}

class AppWindowsTest : public testing::Test {
protected:
    static constexpr const char* kServiceName = "corvantis-windows-test";
    static constexpr const char* kArgumentKey = "AppWindowsTestArgument";

    void SetUp() override
    {
        // The program tree whose manifest names the stand-in's service.
        const fs::path manifest = m_tree / "share/corvantis/SystemExtensions/CorvantisExtension/Info.plist";
        fs::create_directories(manifest.parent_path());
        fs::create_directories(m_tree / "bin");
        std::ofstream(manifest) << "<plist version=\"1.0\"><dict><key>NetworkExtension</key><dict>"
                                   "<key>NEMachServiceName</key><string>"
                                << kServiceName << "</string></dict></dict></plist>";
        std::ofstream(m_tree / "bin/Corvantis") << "";

        m_extension = std::make_shared<StandInExtension>();
        XpcListener::Options options;
        options.allowedUids = { ::geteuid() };
        auto listener = XpcListener::createForService(kServiceName, std::move(options));
        ASSERT_TRUE(listener.ok()) << listener.status().message();
        m_listener = listener.value();
        m_listener->setDelegate([extension = m_extension](const XpcConnectionPtr& connection) {
            connection->setExportedInterface(IPCInterfaces::interfaceWithProtocol(IPCProtocol::IPCExtension));
            connection->setExportedObject(IPCExportedObject::forIPCExtension(extension));
            connection->resume();
            return true;
        });
        ASSERT_TRUE(m_listener->resume().ok());

        SystemExtensionManager::setShared(m_manager);
        NEConfigurationStore::setShared(m_store);
        // The wake signal is answered with data.
        m_store->scriptReply(test::FakeNEConfigurationStore::Reply::Data, { 1 });
        SetAppUI(&m_app);

        // An entry stored earlier, as "SetIntOpt" writes it, and one given on the command line.
        ASSERT_EQ(SetPrefInt("", "ProcessForcedUdpFlowsOnly", 1), 0);
        DefaultsStore::standard().setArguments({ std::string("-") + kArgumentKey, "from-command-line" });

        m_previousExecutor = NotificationCenter::defaultCenter().mainThreadExecutor();
        NotificationCenter::defaultCenter().setMainThreadExecutor(std::make_shared<QtMainThreadExecutor>());
        CoreHooks hooks;
        AddMessageBoxUIHook(hooks);
        SetCoreHooks(hooks);

        CorvantisAppDelegate::Seams seams;
        seams.exit = [](int code) { ADD_FAILURE() << "exit " << code; };
        seams.terminate = [] { ADD_FAILURE() << "terminate"; };
        seams.singleInstance = { m_lockFolder.str(), 5s };
        seams.openFileLimit = OpenFileLimitCalls { [](rlimit& limits) {
                                                      limits = { 256, 4096 };
                                                      return 0;
                                                  },
            [](const rlimit&) { return 0; } };
        seams.makeMainWindow = &CreateMainWindow;
        seams.runExcludedPortsSheet = &RunExcludedPortsSheet;
        // The export's file panel answers with the test's file.
        seams.documents.savePanel = [this](const FilePanelRequest&) { return m_exportTo; };
        seams.documents.autoUpdateDialog = &RunProfileAutoUpdateDialog;
        seams.makeExtensionClient = [program = m_tree / "bin/Corvantis", held = m_held]() -> ExtensionClientPtr {
            return std::make_shared<HoldingClient>(MakeExtensionClient(program), held);
        };
        seams.isNetworkKnown = [] { return true; };
        seams.bringUpTiming.dialogDelay = 20ms;
        seams.bringUpTiming.networkPollInterval = 1ms;
        seams.bringUpTiming.restartDelay = 20ms;
        seams.startCore = [] { return -1; };
        seams.locationPasses = [](const fs::path&) { return true; };
        // Samples are due only when the test says so: the statistics thread never polls on its own.
        seams.isSampleDue = [this] { return m_sampleDue.exchange(false); };
        seams.trafficClock = [this] { return m_trafficSecond.load(); };
        seams.statInterval = 2ms;
        m_delegate = std::make_unique<CorvantisAppDelegate>(std::move(seams));
        m_delegate->applicationWillFinishLaunching();
        m_delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(m_delegate->isLoaded());
        ASSERT_TRUE(RunEventsUntil([this] { return m_delegate->extensionControl().loadingState() == 2; }))
            << "the bring-up did not reach the running proxy";

        m_window = dynamic_cast<MainWindow*>(m_delegate->window());
        ASSERT_TRUE(m_window);
        m_window->bringToFront();
        ASSERT_TRUE(
            RunEventsUntil([this] { return m_window->windowHandle() && m_window->windowHandle()->isExposed(); }));
    }

    void TearDown() override
    {
        m_boxes.reset();
        m_delegate.reset();
        if (m_listener)
            m_listener->invalidate();
        SetCoreHooks({});
        NotificationCenter::defaultCenter().setMainThreadExecutor(m_previousExecutor);
        NEConfigurationStore::setShared(nullptr);
        SystemExtensionManager::setShared(nullptr);
        SetAppUI(nullptr);
    }

    // Writes `tick`, makes one sample due and waits until the stand-in has answered it and the values reached
    // the main thread (the statistics text is the marker; a tick that follows at once may replace it before the
    // wait looks, so every text shown counts).
    void Deliver(Tick tick)
    {
        static int serial = 0;
        tick.statistics = "statistics " + std::to_string(++serial);
        const std::string marker = tick.statistics;
        bool shown = false;
        const int observer = m_delegate->observeProperties([&](const std::string& property) {
            if (property == CorvantisAppDelegate::kStatisticText && m_delegate->statisticText() == marker)
                shown = true;
        });
        m_extension->push(std::move(tick));
        m_sampleDue = true;
        const bool reached = RunEventsUntil([&] { return shown; });
        m_delegate->removePropertyObserver(observer);
        ASSERT_TRUE(reached);
    }

    // Runs one polling step with nothing new from the extension.
    void PollOnce() { Deliver({}); }

    // Writes `tick` with its own statistics text, makes one sample due and waits until the text the window
    // shows was set from it (only the test makes samples due, so the next text set is this tick's).
    void DeliverStatistics(Tick tick)
    {
        bool shown = false;
        const int observer = m_delegate->observeProperties(
            [&](const std::string& property) { shown = shown || property == CorvantisAppDelegate::kStatisticText; });
        m_extension->push(std::move(tick));
        m_sampleDue = true;
        const bool reached = RunEventsUntil([&] { return shown; });
        m_delegate->removePropertyObserver(observer);
        ASSERT_TRUE(reached);
    }

    std::string StatisticsShown()
    {
        auto* view = m_window->findChild<QPlainTextEdit*>(QStringLiteral("statisticsView"));
        return view ? view->toPlainText().toStdString() : std::string("<no statistics view>");
    }
    PlotterView& Graph() { return *qobject_cast<PlotterView*>(m_window->graphView()); }

    ConnectionListModel& Connections() { return *qobject_cast<ConnectionsView*>(m_window->connectionsView())->model(); }
    LogListModel& LogRows() { return *qobject_cast<LogView*>(m_window->logView())->model(); }

    // Triggers the item `text` of the main window's menu `menuTitle` (its mnemonic mark aside); false when there
    // is none.
    bool TriggerMenu(const QString& menuTitle, const QString& text)
    {
        for (QAction* menu : m_window->menuBar()->actions()) {
            if (!menu->menu() || QString(menu->text()).remove(QLatin1Char('&')) != menuTitle)
                continue;
            for (QAction* action : menu->menu()->actions()) {
                if (action->text() == text) {
                    action->trigger();
                    return true;
                }
            }
        }
        return false;
    }

    bool LogWindowHas(const std::string& text)
    {
        LogListModel& rows = LogRows();
        for (int row = 0; row < rows.logRowCount(); ++row)
            if (rows.lineText(row).toStdString().find(text) != std::string::npos)
                return true;
        return false;
    }

    test::TempDir m_home;
    test::TempDir m_runtime;
    test::TempDir m_tree;
    test::TempDir m_lockFolder;
    test::ScopedEnv m_runtimeEnv { "CORVANTIS_RUNTIME_DIR", m_runtime.str() };
    CCorvantisAppUI m_app;
    test::ProgramHomeScope m_scope { Program::Application, m_home.path(), &m_app };
    std::shared_ptr<test::FakeSystemExtensionManager> m_manager = std::make_shared<test::FakeSystemExtensionManager>();
    std::shared_ptr<test::FakeNEConfigurationStore> m_store = std::make_shared<test::FakeNEConfigurationStore>();
    std::shared_ptr<StandInExtension> m_extension;
    std::shared_ptr<HeldReplies> m_held = std::make_shared<HeldReplies>();
    XpcListenerPtr m_listener;
    std::shared_ptr<MainThreadExecutor> m_previousExecutor;
    std::unique_ptr<MessageBoxScript> m_boxes = std::make_unique<MessageBoxScript>();
    std::atomic<bool> m_sampleDue { false };
    std::atomic<int64_t> m_trafficSecond { 1000 };
    std::optional<std::string> m_exportTo;
    std::unique_ptr<CorvantisAppDelegate> m_delegate;
    MainWindow* m_window = nullptr;
};

TEST_F(AppWindowsTest, AConnectionOfTheTickDataComesAndGoesInTheConnectionsWindow)
{
    m_delegate->setConnectionsShown(true);
    const std::string shown = ConnLine(7, "curl", "example.test:443", "Via proxy : Proxy", true, false);
    const std::string refused = ConnLine(9, "wget", "blocked.test:80", "Blocked : Block", false, true);
    Deliver({ "", "", shown + refused, std::nullopt });

    ConnectionListModel& model = Connections();
    ASSERT_EQ(model.rowCount(), 2);
    const struct {
        int row;
        const char* application;
        const char* target;
        const char* rule;
        QColor colour;
    } rows[] = {
        { 0, "curl", "example.test:443", "Via proxy : Proxy", QColor() },
        { 1, "wget", "blocked.test:80", "Blocked : Block", ConnectionListModel::rowColor(false, true) },
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.application);
        EXPECT_EQ(model.data(model.index(r.row, ConnectionListModel::kApplication)).toString(), r.application);
        EXPECT_EQ(model.data(model.index(r.row, ConnectionListModel::kTarget)).toString(), r.target);
        EXPECT_EQ(model.data(model.index(r.row, ConnectionListModel::kRule)).toString(), r.rule);
        const QVariant colour = model.data(model.index(r.row, ConnectionListModel::kApplication), Qt::ForegroundRole);
        if (r.colour.isValid())
            EXPECT_EQ(colour.value<QColor>(), r.colour);
        else
            EXPECT_FALSE(colour.isValid() && colour.value<QColor>().isValid());
    }

    // The next tick no longer lists the refused connection.
    Deliver({ "", "", shown, std::nullopt });
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.item(0).id, 7u);
}

// The extension's statistics text with the given values (its own form, "\r\n" line ends).
std::string StatisticsText(const char* working, const char* total, const char* active, const char* failed,
    const char* received, const char* sent)
{
    return std::string("\r\n\r\nWorking time:\t : ") + working + "\r\n\r\nConnections:\r\n     Total\t\t : " + total
        + "\r\n     Active\t\t : " + active + "\r\n     Failed\t\t : " + failed
        + "\r\n\r\nTraffic:\r\n     Received\t : " + received + "\r\n     Sent\t\t : " + sent + "\r\n";
}

Tick StatisticsTick(std::string text)
{
    Tick tick;
    tick.statistics = std::move(text);
    return tick;
}

Tick TrafficTick(std::vector<uint64_t> up, std::vector<uint64_t> down)
{
    Tick tick;
    tick.up = std::move(up);
    tick.down = std::move(down);
    return tick;
}

// `text` as a plain text view gives it back.
std::string AsShown(const std::string& text)
{
    QPlainTextEdit view;
    view.setPlainText(QString::fromStdString(text));
    return view.toPlainText().toStdString();
}

TEST_F(AppWindowsTest, ClearStatisticsInTheViewMenuRestartsTheShownCountsFromZero)
{
    m_delegate->setStatisticsShown(true);
    DeliverStatistics(
        StatisticsTick(StatisticsText("1 day(s) and 01:00:00", "10", "2", "1", "5000    (4.88 KB)", "300    (300 B)")));
    ASSERT_EQ(StatisticsShown(),
        AsShown(StatisticsText("1 day(s) and 01:00:00", "10", "2", "1", "5000    (4.88 KB)", "300    (300 B)")));

    ASSERT_TRUE(TriggerMenu(QStringLiteral("View"), QStringLiteral("Clear Statistics")));
    // At once: the counts restart from zero; the active connections are still open.
    EXPECT_EQ(StatisticsShown(), AsShown(StatisticsText("00:00:00", "0", "2", "0", "0    (0 B)", "0    (0 B)")));

    // The ticks after it show what came since, not the extension's running totals.
    const struct {
        const char* name;
        std::string extension;
        std::string shown;
    } ticks[] = {
        { "a second later",
            StatisticsText("1 day(s) and 01:00:01", "13", "4", "1", "7048    (6.88 KB)", "310    (310 B)"),
            StatisticsText("00:00:01", "3", "4", "0", "2048    (2.00 KB)", "10    (10 B)") },
        { "a day later",
            StatisticsText("2 day(s) and 01:00:02", "14", "0", "3", "5000    (4.88 KB)", "1348876    (1.28 MB)"),
            StatisticsText("1 day(s) and 00:00:02", "4", "0", "2", "0    (0 B)", "1348576    (1.28 MB)") },
        // The extension started anew: its counts begin after the clear.
        { "after a restart of the extension", StatisticsText("00:00:07", "1", "1", "0", "99    (99 B)", "5    (5 B)"),
            StatisticsText("00:00:07", "1", "1", "0", "99    (99 B)", "5    (5 B)") },
    };
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.name);
        DeliverStatistics(StatisticsTick(t.extension));
        EXPECT_EQ(StatisticsShown(), AsShown(t.shown));
    }
}

TEST_F(AppWindowsTest, ClearTrafficInTheViewMenuEmptiesTheGraphUntilNewSeconds)
{
    m_delegate->setGraphShown(true);
    // Six seconds of the series, the last one the second still being counted.
    DeliverStatistics(TrafficTick({ 10, 20, 30, 40, 50, 0 }, { 1, 2, 3, 4, 5, 0 }));
    ASSERT_EQ(Graph().sentValues(), (std::vector<uint64_t> { 10, 20, 30, 40, 50, 0 }));

    ASSERT_TRUE(TriggerMenu(QStringLiteral("View"), QStringLiteral("Clear Traffic")));
    EXPECT_EQ(Graph().sentValues(), std::vector<uint64_t>(6, 0));
    EXPECT_EQ(Graph().receivedValues(), std::vector<uint64_t>(6, 0));

    // Each tick's series ends with the current second; only the seconds after the clear's show.
    const struct {
        int64_t secondsLater;
        std::vector<uint64_t> up;
        std::vector<uint64_t> sent;
    } ticks[] = {
        { 0, { 10, 20, 30, 40, 50, 0 }, { 0, 0, 0, 0, 0, 0 } },
        { 1, { 20, 30, 40, 50, 60, 0 }, { 0, 0, 0, 0, 0, 0 } },
        { 2, { 30, 40, 50, 60, 70, 0 }, { 0, 0, 0, 0, 70, 0 } },
        { 4, { 50, 60, 70, 80, 90, 0 }, { 0, 0, 70, 80, 90, 0 } },
        { 9, { 1, 2, 3, 4, 5, 0 }, { 1, 2, 3, 4, 5, 0 } },
    };
    const int64_t cleared = m_trafficSecond;
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.secondsLater);
        m_trafficSecond = cleared + t.secondsLater;
        DeliverStatistics(TrafficTick(t.up, t.up));
        EXPECT_EQ(Graph().sentValues(), t.sent);
        EXPECT_EQ(Graph().receivedValues(), t.sent);
    }
}

TEST_F(AppWindowsTest, TheExtensionsLogLinesReachTheLogWindow)
{
    Deliver({ "", LogText("stand-in says", 2), "", std::nullopt });
    // The log window takes the queued lines at the start of the next step.
    PollOnce();
    EXPECT_TRUE(LogWindowHas("stand-in says 0"));
    EXPECT_TRUE(LogWindowHas("stand-in says 1"));
}

TEST_F(AppWindowsTest, ALogBacklogBringsAnotherTickRequestAtOnce)
{
    const struct {
        int lines;
        int requests; // tick requests for one due sample
    } cases[] = { { 99, 1 }, { 100, 2 }, { 150, 2 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const int before = m_extension->tickRequests();
        Deliver({ "", LogText("backlog", c.lines), "", std::nullopt });
        ASSERT_TRUE(RunEventsUntil([&] { return m_extension->tickRequests() - before >= c.requests; }, 5s));
        // Nothing more follows: the extra request's answer holds no log text.
        RunEventsFor(200ms);
        EXPECT_EQ(m_extension->tickRequests() - before, c.requests);
    }
}

TEST_F(AppWindowsTest, YesToTheLoopPromptPutsTheRuleIntoTheProfileFile)
{
    const size_t settingsBefore = m_extension->settings().size();
    m_boxes->push(kMbAnswerYes);
    Deliver({ "", "", "", std::string("loopy-app") });
    ASSERT_TRUE(RunEventsUntil([&] { return !m_boxes->requests().empty(); }));
    ASSERT_EQ(m_boxes->requests().size(), 1u);
    EXPECT_EQ(m_boxes->requests()[0].caption, "Loop Detected");
    EXPECT_EQ(m_boxes->requests()[0].message,
        "Corvantis has detected that loopy-app application has likely caused an infinite connection loop.\n\nDo you "
        "want to exclude this application from Corvantis processing?");
    EXPECT_EQ(m_boxes->requests()[0].flags, kMbYesNo);

    const auto profileFileHasRule = [&] {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(m_home.path(), ec))
            if (entry.path().extension() == ".ppx"
                && ReadFile(entry.path()).find("loopy-app [auto-created]") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(RunEventsUntil(profileFileHasRule)) << "no profile file under " << m_home.str() << " holds the rule";
    // The changed profile goes to the extension as well.
    EXPECT_TRUE(RunEventsUntil([&] {
        const auto settings = m_extension->settings();
        return settings.size() > settingsBefore
            && settings.back().profile.find("loopy-app [auto-created]") != std::string::npos;
    }));

    // The same application reported again soon after is not asked about.
    Deliver({ "", "", "", std::string("loopy-app") });
    EXPECT_EQ(m_boxes->requests().size(), 1u);
}

TEST_F(AppWindowsTest, TheSettingsMessageCarriesStoredAndCommandLineEntries)
{
    const auto settings = m_extension->settings();
    ASSERT_FALSE(settings.empty());
    const PlistDict& dictionary = settings.front().dictionary;
    const auto stored = dictionary.find("ProcessForcedUdpFlowsOnly");
    ASSERT_NE(stored, dictionary.end());
    ASSERT_TRUE(stored->second.integer());
    EXPECT_EQ(*stored->second.integer(), 1);
    const auto given = dictionary.find(kArgumentKey);
    ASSERT_NE(given, dictionary.end());
    ASSERT_TRUE(given->second.string());
    EXPECT_EQ(*given->second.string(), "from-command-line");
    EXPECT_TRUE(dictionary.count("TrafficDump"));
    EXPECT_NE(settings.front().profile.find("<"), std::string::npos) << "the profile travels as profile text";
}

TEST_F(AppWindowsTest, PortsSavedInTheSheetReachTheDefaultsFileAndTheExtension)
{
    const struct {
        const char* name;
        const char* storedTcp; // the settings' TCP text when the sheet opens
        const char* udp; // typed
        const char* tcp;
        const char* shownUdp; // what the fields hold after the typing
        const char* shownTcp;
        const char* reason; // the sheet's reason for a refused edit, or empty
        bool save; // Save, else Cancel
        const char* box; // the box Save shows, keeping the sheet open; null when it closes
        // What Save stores and sends when it differs from the fields: a text of separators only names no port
        // and is stored empty, so the extension keeps its default exclusions.
        const char* savedUdp = nullptr;
        const char* savedTcp = nullptr;
    } cases[] = {
        { "cancelled", "22", "53", "80", "53", "80", "", false, nullptr },
        // A refused edit is not taken: the fields keep what was valid, and Save stores that.
        { "range typed", "22", "1-5", "80", "", "80", "Invalid character", true, nullptr },
        { "big port typed", "22", "53", "70000", "53", "22", "port number is too big", false, nullptr },
        // A text stored invalid takes edits, but Save keeps the sheet open with it until it is mended.
        { "stored invalid", "0", "53", "0, 443", "53", "0, 443", "port number must be grater than 0", true,
            "port number must be grater than 0" },
        { "saved", "22", "53", "80, 443;8080", "53", "80, 443;8080", "", true, nullptr },
        { "separators only", "22", " ", "\n, ;", " ", "\n, ;", "", true, nullptr, "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAppSettings initial = m_app.GetSettings();
        initial.ExcludedUdpPorts = "";
        initial.ExcludedTcpPorts = c.storedTcp;
        m_app.SetSettings(initial);
        const size_t boxesBefore = m_boxes->requests().size();
        const size_t settingsBefore = m_extension->settings().size();
        const auto tcpBefore = DefaultsStore(m_scope.defaultsFile()).object("SettingsExcludedTcpPorts");
        std::string opened;
        std::string shownUdp;
        std::string shownTcp;
        std::string reason;
        bool stayedOpen = false;
        bool driven = false;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            auto* sheet = qobject_cast<ExcludedPortsSheet*>(QApplication::activeModalWidget());
            if (!sheet || driven)
                return;
            driven = true;
            opened = sheet->tcpPorts();
            // The reason shows until the next edit is taken.
            for (QPlainTextEdit* field : { sheet->udpField(), sheet->tcpField() }) {
                field->setPlainText(QString::fromUtf8(field == sheet->udpField() ? c.udp : c.tcp));
                if (reason.empty())
                    reason = sheet->errorLabel()->text().toStdString();
            }
            shownUdp = sheet->udpPorts();
            shownTcp = sheet->tcpPorts();
            if (!c.save) {
                sheet->cancelButton()->click();
                return;
            }
            sheet->saveButton()->click();
            stayedOpen = sheet->isVisible();
            if (stayedOpen)
                sheet->cancelButton()->click();
        });
        driver.start(5);
        m_delegate->showExcludedPorts();
        driver.stop();
        ASSERT_TRUE(driven);
        EXPECT_EQ(opened, c.storedTcp);
        EXPECT_EQ(shownUdp, c.shownUdp);
        EXPECT_EQ(shownTcp, c.shownTcp);
        EXPECT_EQ(reason, c.reason);

        const DefaultsStore onDisk(m_scope.defaultsFile());
        if (c.box) {
            EXPECT_TRUE(stayedOpen);
            ASSERT_EQ(m_boxes->requests().size(), boxesBefore + 1);
            EXPECT_EQ(m_boxes->requests().back().message, c.box);
            EXPECT_EQ(m_boxes->requests().back().caption, "Cannot save ports");
        } else {
            EXPECT_FALSE(stayedOpen);
            EXPECT_EQ(m_boxes->requests().size(), boxesBefore);
        }
        if (!c.save || c.box) {
            EXPECT_EQ(m_app.GetSettings().ExcludedTcpPorts, c.storedTcp);
            EXPECT_EQ(onDisk.object("SettingsExcludedTcpPorts"), tcpBefore);
            continue;
        }
        const auto udp = onDisk.object("SettingsExcludedUdpPorts");
        const auto tcp = onDisk.object("SettingsExcludedTcpPorts");
        ASSERT_TRUE(udp && udp->string());
        ASSERT_TRUE(tcp && tcp->string());
        const std::string savedUdp = c.savedUdp ? c.savedUdp : c.shownUdp;
        const std::string savedTcp = c.savedTcp ? c.savedTcp : c.shownTcp;
        EXPECT_EQ(*udp->string(), savedUdp);
        EXPECT_EQ(*tcp->string(), savedTcp);
        ASSERT_TRUE(RunEventsUntil([&] { return m_extension->settings().size() > settingsBefore; }));
        const PlistDict sent = m_extension->settings()[settingsBefore].dictionary;
        ASSERT_TRUE(sent.count("SettingsExcludedUdpPorts") && sent.count("SettingsExcludedTcpPorts"));
        ASSERT_TRUE(sent.at("SettingsExcludedTcpPorts").string());
        EXPECT_EQ(*sent.at("SettingsExcludedTcpPorts").string(), savedTcp);
        ASSERT_TRUE(sent.at("SettingsExcludedUdpPorts").string());
        EXPECT_EQ(*sent.at("SettingsExcludedUdpPorts").string(), savedUdp);
    }
}

TEST_F(AppWindowsTest, TheExportNamesTheActiveProfile)
{
    m_exportTo = (m_home.path() / "exported.ppx").string();
    ASSERT_TRUE(TriggerMenu("File", "Export Profile..."));
    ASSERT_TRUE(fs::exists(*m_exportTo));
    PollOnce();
    const std::string name = m_app.GetSettings().ActiveProfile;
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(LogWindowHas("Profile \"" + name + "\" exported as file " + *m_exportTo));
}

// "Update Now" of the auto-update dialog fetches the profile at the address the dialog holds, saved or not.
TEST_F(AppWindowsTest, UpdateNowInTheAutoUpdateDialogFetchesTheProfile)
{
    test::TempDir served;
    CProfileData remote;
    m_app.GetProfile(remote, false);
    CRule rule("remote rule");
    rule.m_Action = kActionDirect;
    remote.m_Rules.insert(remote.m_Rules.begin(), rule);
    // The update takes the file of the active profile's name from the folder the address names.
    const std::string name = m_app.GetSettings().ActiveProfile;
    ASSERT_TRUE(SaveProfileToFile(remote, (served.path() / (name + ".ppx")).string(), kProfileSilent));
    test::PeerProcessPtr server = test::startFileServer(served.path());
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";

    bool pressed = false;
    bool driven = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<ProfileAutoUpdateWindow*>(QApplication::activeModalWidget());
        if (!dialog || driven)
            return;
        driven = true;
        dialog->urlEdit()->setText(QString::fromStdString(url));
        dialog->folderBox()->setChecked(true);
        if (auto* now = dialog->findChild<QPushButton*>(QStringLiteral("updateNowButton"))) {
            now->click();
            pressed = true;
        }
        dialog->cancelButton()->click();
    });
    driver.start(5);
    ASSERT_TRUE(TriggerMenu("Profile", "Profile Auto Update..."));
    driver.stop();
    ASSERT_TRUE(driven);
    ASSERT_TRUE(pressed) << "the dialog has no Update Now button";
    EXPECT_TRUE(RunEventsUntil([&] {
        CProfileData profile;
        m_app.GetProfile(profile, false);
        return !m_delegate->documents().autoUpdateRunning() && !profile.m_Rules.empty()
            && profile.m_Rules.front().m_Name == "remote rule";
    }));
    // Cancel kept the settings as they were.
    EXPECT_NE(m_app.GetSettings().ProfileAutoUpdateUrl, url);
}

// A reply on its way while the delegate goes (at quit, or when a test ends) runs after it is gone: it must reach
// nothing of it. Each case holds back the replies of one request, lets the delegate go, then runs them.
struct LateReplyCase {
    const char* name;
    std::function<void(AppWindowsTest&, CorvantisAppDelegate&)> request;
};

void PrintTo(const LateReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class LateReplyTest : public AppWindowsTest, public testing::WithParamInterface<LateReplyCase> {
protected:
    void ReleaseAfterTheDelegate(const LateReplyCase& c)
    {
        m_held->hold = true;
        c.request(*this, *m_delegate);
        ASSERT_TRUE(RunEventsUntil([&] { return m_held->count() > 0; })) << "no reply came";
        m_window = nullptr;
        m_delegate.reset();
        m_held->hold = false;
        m_held->runAll();
        RunEventsFor(50ms);
    }

public:
    void MakeSampleDue() { m_sampleDue = true; }
    void AnswerTheNextWake() { m_store->scriptReply(test::FakeNEConfigurationStore::Reply::Data, { 1 }); }
};

TEST_P(LateReplyTest, AReplyAfterTheDelegateIsGoneReachesNothing)
{
    ReleaseAfterTheDelegate(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Replies, LateReplyTest,
    testing::Values(
        // The settings with a restart of the proxy afterwards (the excluded ports' Save), and the token
        // listener's endpoint that goes with them.
        LateReplyCase { "SettingsWithRestart",
            [](AppWindowsTest&, CorvantisAppDelegate& delegate) { delegate.writeGlobalSettings(true); } },
        LateReplyCase { "SettingsWithResult",
            [](AppWindowsTest&, CorvantisAppDelegate& delegate) {
                delegate.writeGlobalSettingsToExtension(
                    false, [](bool) { ADD_FAILURE() << "a result after the delegate went"; });
            } },
        LateReplyCase { "Tick",
            [](AppWindowsTest& test, CorvantisAppDelegate&) { static_cast<LateReplyTest&>(test).MakeSampleDue(); } },
        // A restart of the bring-up: its hello.
        LateReplyCase { "Hello",
            [](AppWindowsTest& test, CorvantisAppDelegate& delegate) {
                static_cast<LateReplyTest&>(test).AnswerTheNextWake();
                delegate.extensionControl().tryToRunVPN();
            } }),
    [](const testing::TestParamInfo<LateReplyCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvantis
