// The profile editor window driven as a user would, over the application's core object in a temporary home: its
// modal dialogs are filled in and ended while they run, message boxes are answered through the scripted seam, and
// every change is checked both in the window and in the profile's file.

#include "app/ui/NSProfileUI.h"

#include "app/ExtensionPolling.h"
#include "app/QtMainThreadExecutor.h"
#include "app/ui/MessageBoxUI.h"
#include "app/ui/ProfileDialogs.h"
#include "app/ui/ProfileListModels.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisAppUI.h"
#include "core/profile/HostLists.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileStorage.h"
#include "platform/NotificationCenter.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvantis {
namespace {

// The exact text expected when the rule just above the Default rule is moved down.
constexpr const char* kPassDefault
    = "You cannot move this rule. Rule cannot be located after Default rule.\nCorvantis uses Default rule when all "
      "other rules do not match the connection parameters so it must be the last in the list.";

// Where the screenshots go: the build folder's artifacts/ (the first folder above the test program that holds a
// CMakeCache.txt), else the working directory's.
std::filesystem::path ArtifactsFolder()
{
    // read_symlink reports a failure through `error` instead of throwing. On failure the loop
    // below does not run, and the working directory's folder is used.
    std::error_code error;
    // On Linux /proc/self/exe links to the running test program, so its parent is the folder
    // holding the binary.
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    // Walks upward one folder at a time. has_relative_path turns false at the root, so the walk
    // ends there. For example, starting from /a/b/tests the walk checks /a/b/tests, /a/b and /a,
    // then stops at /.
    for (; !error && folder.has_relative_path(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / "CMakeCache.txt"))
            return folder / "artifacts";
    }
    return std::filesystem::current_path() / "artifacts";
}

// Lets events run until `done` holds (true) or five seconds passed (false).
bool WaitFor(const std::function<bool()>& done)
{
    // Five seconds, the same bound WhenShown gives a dialog before cancelling it.
    return QTest::qWaitFor(done, 5000);
}

// Each screenshot is written as profile-editor-<name>.png. A failed save is reported but does not
// stop the test.
void SaveArtifact(QWidget* widget, const std::string& name)
{
    const std::filesystem::path folder = ArtifactsFolder();
    std::filesystem::create_directories(folder);
    const QString path = QString::fromStdString((folder / ("profile-editor-" + name + ".png")).string());
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// Every proxy built here is SOCKS5. The id is what rules' actions and chain entries refer to.
CProxy Proxy(const std::string& host, uint16_t port, int32_t id)
{
    return CProxy(host, port, kProxySocks5, id);
}

// The hosts go through the same parser the profile uses. If the parser refuses them, the test
// fails with the parser's message, and the rule is returned without them.
CRule Rule(const std::string& name, const std::string& hosts)
{
    CRule rule(name);
    std::string message;
    EXPECT_TRUE(ParseHostList(rule, hosts, message)) << message;
    return rule;
}

// Names in stored order. In profiles built by StartProfile the Default rule comes last.
std::vector<std::string> RuleNames(const CProfileData& profile)
{
    std::vector<std::string> names;
    for (const CRule& rule : profile.m_Rules)
        names.push_back(rule.m_Name);
    return names;
}

// Runs `script` once `dialog` is up in its modal run (the action that opens it is called after this). A dialog the
// script leaves open is cancelled after a while, so a failing test ends instead of hanging. The returned timer
// watches for the dialog until then; deleting it cancels the script.
QTimer* WhenShown(QDialog* dialog, std::function<void()> script)
{
    // The timer is parented to the dialog, so it goes away with the dialog even if it never fires
    // its script.
    auto* timer = new QTimer(dialog);
    timer->setInterval(5);
    // Using the dialog as the connection's context stops the lambda from being called once the
    // dialog is destroyed.
    QObject::connect(timer, &QTimer::timeout, dialog, [dialog, timer, script = std::move(script)] {
        // Acts only once the dialog is both shown and the active modal widget, that is, once its
        // modal run has begun. Earlier ticks, before the opening action is called, do nothing.
        if (!dialog->isVisible() || QApplication::activeModalWidget() != dialog)
            return;
        // Stopped before the script runs. A script that waits, or reopens the same dialog under a
        // nested WhenShown, then cannot trigger this timer a second time.
        timer->stop();
        // deleteLater rather than delete, because the timer is inside its own timeout handler.
        timer->deleteLater();
        // The window system would activate the dialog; the offscreen platform has to be asked.
        dialog->activateWindow();
        EXPECT_TRUE(QTest::qWaitFor([dialog] { return QApplication::activeWindow() == dialog; }, 5000));
        // The script runs inside the dialog's modal loop. A click that closes the dialog ends that
        // loop, and the opening call such as addProxy then returns to the test.
        script();
        if (dialog->isVisible()) {
            // If the script left the dialog open, done(0) closes it five seconds later. The
            // blocked opening call then returns instead of hanging the suite.
            QTimer::singleShot(5000, dialog, [dialog] {
                if (dialog->isVisible()) {
                    ADD_FAILURE() << dialog->objectName().toStdString() << " was left open";
                    dialog->done(0);
                }
            });
        }
    });
    timer->start();
    return timer;
}

// The editor window over a core object whose active profile "Editor" lives in a temporary home. Message boxes go
// to a MessageBoxScript through the application's real box path; the open panel of programs is a seam that records
// what it was asked and answers `chosenFiles`.
class ProfileEditorTest : public testing::Test {
protected:
    // The order matters. First the program home, so `app` reads and writes its settings and
    // profile in the temporary folder. Then the Qt executor, so notifications are delivered on the
    // Qt event loop. Then the box hook, observer and script. Then the profile. The window comes
    // last, so it loads that profile.
    void SetUp() override
    {
        m_scope.emplace(Program::Application, home.path(), &app);
        m_oldExecutor = NotificationCenter::defaultCenter().mainThreadExecutor();
        // The old executor is kept so TearDown can put it back on the process-wide default center.
        NotificationCenter::defaultCenter().setMainThreadExecutor(std::make_shared<QtMainThreadExecutor>());
        m_savedHooks = CurrentCoreHooks();
        CoreHooks hooks = *m_savedHooks;
        AddMessageBoxUIHook(hooks);
        SetCoreHooks(hooks);
        m_boxObserver = ObserveMessageBoxNotification(NotificationCenter::defaultCenter());
        // The script is created after the hooks are in place. Boxes from here on, including any
        // during the window's construction, are recorded.
        boxes.emplace();

        CAppSettings settings = app.GetSettings();
        settings.ActiveProfile = "Editor";
        app.SetSettings(settings);
        // "Editor" is made the active profile and saved before the window exists, so the window
        // starts with Mail, Web and Default.
        Install(StartProfile());

        NSProfileUI::Seams seams;
        // The open panel seam records the folder and filter string it is asked for. It answers
        // whatever `chosenFiles` holds when it is called, so a test fills that list before
        // clicking.
        seams.openFiles = [this](QWidget*, const QString&, const QString& folder, const QString& filters) {
            panelFolders.push_back(folder);
            panelFilters.push_back(filters);
            return chosenFiles;
        };
        seams.clearShownStatistics = [this] { ++shownStatisticsCleared; };
        seams.clearShownTraffic = [this] { ++shownTrafficCleared; };
        window = std::make_unique<NSProfileUI>(app, NSProfileSeams {}, seams);
        // Called before showing, so pane and window sizes are known for paneWindowSize and the
        // size checks.
        window->calculateWindowSize();
        window->showPreferences();
        // On the offscreen platform the window must be exposed and then explicitly activated.
        // Keyboard input and modal checks depend on the active window, and setup fails if it never
        // becomes active.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        ASSERT_TRUE(WaitFor([this] { return QApplication::activeWindow() == window.get(); }));
    }

    void TearDown() override
    {
        // Undoes SetUp in reverse. The window goes first, while the hooks, executor and home it
        // uses still exist. The program home scope goes last.
        window.reset();
        boxes.reset();
        NotificationCenter::defaultCenter().removeObserver(m_boxObserver);
        SetCoreHooks(*m_savedHooks);
        NotificationCenter::defaultCenter().setMainThreadExecutor(m_oldExecutor);
        m_scope.reset();
    }

    // Two rules and the Default rule; no proxies, no chains.
    static CProfileData StartProfile()
    {
        CProfileData profile;
        profile.m_Rules = { Rule("Mail", "mail.example"), Rule("Web", "www.example") };
        profile.AddDefaultRule();
        return profile;
    }

    // Installs `profile` as another writer would (saved to the file) and lets the window catch up.
    void Install(CProfileData profile)
    {
        // The processEvents call runs the update the store queues. The window then shows the new
        // profile before the test goes on.
        app.SetProfile(std::move(profile), true);
        QCoreApplication::processEvents();
    }

    // The profile as its file holds it, read anew.
    CProfileData Stored() const
    {
        // Reads the file anew on each call, so checks see what was written rather than the
        // window's state. An unreadable file fails the test and returns an empty profile.
        CProfileData profile;
        EXPECT_TRUE(ReadProfileFile(profile, GetProfileFilePath("Editor")).ok());
        return profile;
    }

    std::string FileBytes() const
    {
        // The raw bytes, compared before and after an action that must leave the file untouched.
        std::ifstream in(GetProfileFilePath("Editor"), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    int SelectedRule() const
    {
        const QModelIndexList rows = window->rulesList()->selectionModel()->selectedRows();
        // Returns -1 when no row, or more than one row, is selected.
        return rows.size() == 1 ? rows.front().row() : -1;
    }

    int SelectedOutlineRow() const
    {
        const QModelIndexList rows = window->chainsList()->selectionModel()->selectedRows();
        // Converts the tree index into a flat outline row: chains and their entries numbered top
        // to bottom.
        return rows.size() == 1 ? window->chainsModel()->outlineRow(rows.front()) : -1;
    }

    QString ChainCell(int outlineRow, int column = 0) const
    {
        // Returns an empty string when the outline row has no item, so a missing row shows up as a
        // failed comparison.
        return window->chainsModel()->indexAtOutlineRow(outlineRow, column).data().toString();
    }

    // Members are built in declaration order and destroyed in reverse. `home` therefore outlives
    // `app`, the script and the window.
    test::TempDir home;
    CCorvantisAppUI app;
    // Kept as an optional so a test can emplace a fresh script to drop earlier requests and
    // answers, and so TearDown can end it before the hooks are restored.
    std::optional<MessageBoxScript> boxes;
    std::unique_ptr<NSProfileUI> window;
    // The files the open panel seam answers with.
    QStringList chosenFiles;
    QStringList panelFolders;
    QStringList panelFilters;
    int shownStatisticsCleared = 0;
    int shownTrafficCleared = 0;

private:
    std::optional<test::ProgramHomeScope> m_scope;
    std::shared_ptr<MainThreadExecutor> m_oldExecutor;
    std::shared_ptr<const CoreHooks> m_savedHooks;
    NotificationCenter::ObserverId m_boxObserver = 0;
};

// ---- Proxies ----

TEST_F(ProfileEditorTest, AddingAProxyShowsItAndMakesItTheDefaultAction)
{
    // The first box asks whether to use the new proxy by default, and this Yes answers it. The
    // second box, the confirmation, gets the used-up script's 0.
    boxes->push(kMbAnswerYes); // use this proxy by default?
    ProxyDialog* dialog = window->proxyWindow();
    // The script must be set up before addProxy, because addProxy blocks in the dialog's modal
    // run.
    WhenShown(dialog, [dialog] {
        QTest::keyClicks(dialog->addressEdit(), QStringLiteral("proxy.example"));
        QTest::keyClicks(dialog->portEdit(), QStringLiteral("1080"));
        dialog->typeGroup()->button(kProxySocks5)->click();
        dialog->okButton()->click();
    });
    window->addProxy();

    // OK with a valid address, port and type ends the dialog's modal run.
    EXPECT_FALSE(dialog->isVisible());
    ProxyTableModel& model = *window->proxiesModel();
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(0, ProxyTableModel::kAddress).data().toString(), QStringLiteral("proxy.example"));
    EXPECT_EQ(model.index(0, ProxyTableModel::kPort).data().toString(), QStringLiteral("1080"));
    EXPECT_EQ(model.index(0, ProxyTableModel::kType).data().toString(), QStringLiteral("SOCKS5"));

    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Proxies.size(), 1u);
    EXPECT_EQ(stored.m_Proxies[0].GetHostName(), "proxy.example");
    EXPECT_EQ(stored.m_Proxies[0].m_Port, 1080);
    EXPECT_EQ(stored.m_Proxies[0].m_Type, kProxySocks5);
    // The Yes made the Default rule, which is last, act through the new proxy by its id.
    EXPECT_EQ(stored.m_Rules.back().m_Action, kActionProxy);
    EXPECT_EQ(stored.m_Rules.back().m_ProxyId, stored.m_Proxies[0].m_Id);

    ASSERT_EQ(boxes->requests().size(), 2u);
    EXPECT_EQ(boxes->requests()[0].caption, "Proxy Servers");
    // rfind at position 0 tests only for a prefix, since the question goes on past this sentence.
    EXPECT_EQ(boxes->requests()[0].message.rfind("Do you want Corvantis to use this proxy by default?", 0), 0u);
    EXPECT_EQ(boxes->requests()[1].message,
        "Proxy " + stored.m_Proxies[0].ToString(false) + " has been set as the Action for the Default Proxying Rule");
}

TEST_F(ProfileEditorTest, TheProxyDialogStaysOpenOnARefusalAndACancelStoresNothing)
{
    // The file before the attempt, to show that nothing was written.
    const std::string before = FileBytes();
    ProxyDialog* dialog = window->proxyWindow();
    bool openAfterOk = false;
    WhenShown(dialog, [&] {
        QTest::keyClicks(dialog->addressEdit(), QStringLiteral("proxy.example"));
        // With no port, OK is refused with a box and the dialog stays open. Cancel then ends it.
        dialog->okButton()->click(); // no port yet
        openAfterOk = dialog->isVisible();
        dialog->cancelButton()->click();
    });
    window->addProxy();

    EXPECT_TRUE(openAfterOk);
    ASSERT_EQ(boxes->requests().size(), 1u);
    EXPECT_EQ(boxes->requests()[0].message, "Invalid Port number.");
    EXPECT_EQ(window->proxiesModel()->rowCount(), 0);
    // Byte equality shows that neither the refusal nor the cancel wrote to the file.
    EXPECT_EQ(FileBytes(), before);
}

TEST_F(ProfileEditorTest, TheAdvancedBoxUnfoldsAndAChangeOfTypeFoldsIt)
{
    ProxyDialog* dialog = window->proxyWindow();
    // Both widgets are found by object name. If either is missing, the test stops before the
    // dialog is opened.
    auto* box = dialog->findChild<QWidget*>(QStringLiteral("advancedBox"));
    auto* unfold = dialog->findChild<QPushButton*>(QStringLiteral("advancedButton"));
    ASSERT_TRUE(box && unfold);
    // The first value is expected false (the box folded when shown); each later one is a condition
    // expected true.
    std::vector<bool> shown;
    WhenShown(dialog, [&] {
        shown.push_back(box->isVisible());
        // The height before unfolding, compared after the change of type has folded the box again.
        const int foldedHeight = dialog->height();
        unfold->click();
        shown.push_back(box->isVisible());
        shown.push_back(!unfold->isVisible());
        dialog->typeGroup()->button(kProxySocks4)->click();
        shown.push_back(!box->isVisible());
        shown.push_back(unfold->isVisible());
        // Lets the relayout caused by folding run before the height is read.
        QCoreApplication::processEvents();
        shown.push_back(dialog->height() == foldedHeight);
        dialog->cancelButton()->click();
    });
    window->addProxy();
    EXPECT_EQ(shown, (std::vector<bool> { false, true, true, true, true, true }));
}

// ---- Chains ----

TEST_F(ProfileEditorTest, ANewChainIsSelectedAndRenamedByEditingItsRow)
{
    // The chains list must be shown for the new chain's row to be visible and editable.
    window->showChainsList();
    window->addChain();
    QCoreApplication::processEvents(); // the reload that follows the write-back, as between two keystrokes
    ASSERT_EQ(window->chainsModel()->rowCount(), 1);
    EXPECT_EQ(ChainCell(0), QStringLiteral("New Chain"));
    EXPECT_EQ(SelectedOutlineRow(), 0);

    QTreeView* tree = window->chainsList();
    // The tree needs focus for F2 to reach it, and F2 edits the current index, so both are set
    // first.
    tree->setFocus();
    tree->setCurrentIndex(window->chainsModel()->indexAtOutlineRow(0));
    QTest::keyClick(tree, Qt::Key_F2);
    // While editing, the inline editor is a QLineEdit child of the viewport. It is null if F2 did
    // not start editing.
    auto* editor = tree->viewport()->findChild<QLineEdit*>();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->text(), QStringLiteral("New Chain"));
    // Selecting all makes the typed name replace "New Chain" rather than add to it.
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Office"));
    QTest::keyClick(editor, Qt::Key_Return);

    // The write-back's reload comes queued, after the commit has returned.
    EXPECT_TRUE(WaitFor([&] { return ChainCell(0) == QStringLiteral("Office"); }));
    EXPECT_EQ(ChainCell(0), QStringLiteral("Office"));
    // Read from the file, so the rename has been written and not only shown.
    ASSERT_EQ(Stored().m_Chains.size(), 1u);
    EXPECT_EQ(Stored().m_Chains[0].m_Name, "Office");
}

TEST_F(ProfileEditorTest, AProxyDroppedIntoAChainIsSelected)
{
    // The chain "Office" holds only proxy 100, and proxy 101 (b.example) is the one dragged in.
    CProfileData profile = StartProfile();
    profile.m_Proxies = { Proxy("a.example", 1080, 100), Proxy("b.example", 1080, 101) };
    CChain chain("Office", 200);
    chain.m_Entries = { { 100, true } };
    profile.m_Chains = { chain };
    Install(profile);
    window->proxies(true);

    ProxyTableModel& proxies = *window->proxiesModel();
    ChainTreeModel& chains = *window->chainsModel();
    // Builds the drag data of proxy row 1 the way the proxies table would for a drag.
    std::unique_ptr<QMimeData> data(proxies.mimeData({ proxies.index(1, ProxyTableModel::kAddress) }));
    ASSERT_TRUE(data);
    const QModelIndex office = chains.indexAtOutlineRow(0);
    // Row 0 under the chain's index is the chain's first position, before its existing entry.
    ASSERT_TRUE(chains.canDropMimeData(data.get(), Qt::CopyAction, 0, 0, office));
    ASSERT_TRUE(chains.dropMimeData(data.get(), Qt::CopyAction, 0, 0, office));

    // Outline row 1 is the first entry under Office, the dropped proxy, so the selection followed
    // the drop.
    EXPECT_EQ(SelectedOutlineRow(), 1);
    EXPECT_EQ(ChainCell(1, ChainTreeModel::kName), QStringLiteral("b.example:1080"));
    const CProfileData stored = Stored();
    ASSERT_EQ(stored.m_Chains.size(), 1u);
    // The new entry comes first and enabled, with the old one after it.
    EXPECT_EQ(stored.m_Chains[0].m_Entries, (std::vector<CChainEntry> { { 101, true }, { 100, true } }));
}

TEST_F(ProfileEditorTest, RemovingFromTheChainsTreeSelectsTheRowAbove)
{
    CProfileData profile = StartProfile();
    profile.m_Proxies = { Proxy("a.example", 1080, 100), Proxy("b.example", 1080, 101), Proxy("c.example", 1080, 102) };
    CChain first("First", 200);
    first.m_Entries = { { 100, true }, { 101, true }, { 102, true } };
    CChain second("Second", 201);
    second.m_Entries = { { 100, true } };
    profile.m_Chains = { first, second };
    Install(profile);
    window->proxies(true);

    // Rows: 0 First, 1-3 its entries, 4 Second, 5 its entry.
    ASSERT_EQ(ChainCell(4), QStringLiteral("Second"));
    // Outline row 3 is the last entry of First (c.example).
    window->chainsList()->selectionModel()->setCurrentIndex(
        window->chainsModel()->indexAtOutlineRow(3), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->delChain();
    // After that row goes, the row above it, 2 (b.example), is selected.
    EXPECT_EQ(SelectedOutlineRow(), 2);
    EXPECT_EQ(Stored().m_Chains[0].m_Entries, (std::vector<CChainEntry> { { 100, true }, { 101, true } }));

    // A chain row removes the chain and selects the first row.
    window->chainsList()->selectionModel()->setCurrentIndex(
        window->chainsModel()->indexAtOutlineRow(3), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // With First one entry shorter, outline row 3 is now the chain Second. Removing a chain row
    // removes the whole chain.
    window->delChain();
    EXPECT_EQ(SelectedOutlineRow(), 0);
    ASSERT_EQ(Stored().m_Chains.size(), 1u);
    EXPECT_EQ(Stored().m_Chains[0].m_Name, "First");
}

// ---- Panes ----

TEST_F(ProfileEditorTest, WithoutChainsTheProxiesPaneIs300High)
{
    // The pane's designed size, next to the window size that gives the pane exactly that size.
    // Their difference is the window's chrome.
    const QSize designed = NSProfileUI::designedPaneSize(NSProfileUI::kProxiesPane);
    const QSize full = window->paneWindowSize(NSProfileUI::kProxiesPane);
    ASSERT_TRUE(full.isValid());
    QWidget* pane = window->pane(NSProfileUI::kProxiesPane);
    auto* chainsPart = pane->findChild<QWidget*>(QStringLiteral("chainsPart"));
    ASSERT_TRUE(chainsPart);
    // Each resize must keep the window's top edge where it is, so the window grows or shrinks only
    // at the bottom.
    const int top = window->geometry().top();

    window->toolBarItem(NSProfileUI::kProxiesPane)->trigger();
    EXPECT_EQ(window->currentPane(), pane);
    EXPECT_EQ(window->selectedToolBarItem(), QStringLiteral("Proxies"));
    EXPECT_FALSE(window->chainsListShown());
    EXPECT_FALSE(chainsPart->isVisible());
    // Without chains the window loses just what the pane loses. For example, a designed height of
    // 400 and a short height of 300 would make the window 100 shorter than full.
    const int shortHeight = full.height() - (designed.height() - NSProfileUI::kProxiesPaneShortHeight);
    // The resize may land a few events later. The EXPECT_EQ after each wait then reports the
    // actual value if the wait timed out.
    EXPECT_TRUE(WaitFor([&] { return window->height() == shortHeight; }));
    EXPECT_EQ(window->height(), shortHeight);
    EXPECT_TRUE(WaitFor([&] { return pane->height() == NSProfileUI::kProxiesPaneShortHeight; }));
    EXPECT_EQ(pane->height(), NSProfileUI::kProxiesPaneShortHeight);
    EXPECT_EQ(window->geometry().top(), top);
    // Screenshots for inspection.
    SaveArtifact(window.get(), "proxies-without-chains");

    window->showChainsList();
    EXPECT_TRUE(chainsPart->isVisible());
    EXPECT_TRUE(WaitFor([&] { return window->size() == full; }));
    EXPECT_EQ(window->size(), full);
    EXPECT_TRUE(WaitFor([&] { return pane->height() == designed.height(); }));
    EXPECT_EQ(pane->height(), designed.height());
    EXPECT_EQ(window->geometry().top(), top);
    SaveArtifact(window.get(), "proxies");

    // Chains in the profile show the chains part however the pane is reached.
    CProfileData profile = StartProfile();
    profile.m_Chains = { CChain("Office", 200) };
    // A profile with a chain, installed from outside the window.
    Install(profile);
    // Switching away and back reaches the proxies pane anew, now with a chain in the profile.
    window->rules();
    window->toolBarItem(NSProfileUI::kProxiesPane)->trigger();
    EXPECT_TRUE(window->chainsListShown());
    EXPECT_TRUE(WaitFor([&] { return window->size() == full; }));
    EXPECT_EQ(window->size(), full);
}

TEST_F(ProfileEditorTest, ToolBarAndSegmentsShowEachPaneAtItsSize)
{
    struct Case {
        NSProfileUI::Pane pane;
        const char* item;
        const char* artifact;
    };
    const Case cases[] = {
        { NSProfileUI::kRulesPane, "Rules", "rules" },
        { NSProfileUI::kDnsPane, "DNS", "dns" },
        { NSProfileUI::kAdvancedPane, "Advanced", "advanced" },
    };
    // The top edge must not move across all the pane switches below.
    const int top = window->geometry().top();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        window->toolBarItem(c.pane)->trigger();
        EXPECT_EQ(window->currentPane(), window->pane(c.pane));
        EXPECT_EQ(window->selectedToolBarItem(), QString::fromLatin1(c.item));
        // The segmented control's buttons are indexed by pane value, and the one for the current
        // pane is checked.
        EXPECT_TRUE(window->segmentedControl()->button(c.pane)->isChecked());
        EXPECT_TRUE(WaitFor([&] { return window->size() == window->paneWindowSize(c.pane); }));
        EXPECT_EQ(window->size(), window->paneWindowSize(c.pane));
        // The chrome was measured right: the pane gets exactly its designed size.
        const QSize designed = NSProfileUI::designedPaneSize(c.pane);
        // The window's chrome must be measured right for the pane itself to get exactly its
        // designed size.
        EXPECT_TRUE(WaitFor([&] { return window->currentPane()->size() == designed; }));
        EXPECT_EQ(window->currentPane()->size(), designed);
        EXPECT_EQ(window->geometry().top(), top);
        // Only the current pane is visible.
        EXPECT_FALSE(window->pane(NSProfileUI::kProxiesPane)->isVisible());
        SaveArtifact(window.get(), c.artifact);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // Each round passes through the proxies pane first, so clicking the case's segment is a
        // real switch back to it.
        window->segmentedControl()->button(NSProfileUI::kProxiesPane)->click();
        ASSERT_EQ(window->currentPane(), window->pane(NSProfileUI::kProxiesPane));
        window->segmentedControl()->button(c.pane)->click();
        EXPECT_EQ(window->currentPane(), window->pane(c.pane));
        EXPECT_EQ(window->selectedToolBarItem(), QString::fromLatin1(c.item));
    }
}

TEST_F(ProfileEditorTest, AClickOnASwitchIsWrittenToTheFileAtOnce)
{
    struct Case {
        NSProfileUI::Pane pane;
        const char* name;
        // A pointer to member lets one loop check a different bool of the stored profile for each
        // switch.
        bool CProfileData::*field;
    };
    const Case cases[] = {
        { NSProfileUI::kAdvancedPane, "infiniteLoopDetection", &CProfileData::m_ConnectionLoopDetection },
        { NSProfileUI::kAdvancedPane, "handleDirectConnections", &CProfileData::m_HandleDirectConnections },
        { NSProfileUI::kDnsPane, "dnsExclusionLocalhost", &CProfileData::m_ExcludeLocalhost },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shows the given pane, so its check boxes are visible and clickable.
        window->preferences(c.pane);
        auto* box = window->pane(c.pane)->findChild<QCheckBox*>(QString::fromLatin1(c.name));
        ASSERT_TRUE(box);
        // The file's value before the click, which the box must already show.
        const bool before = Stored().*c.field;
        EXPECT_EQ(box->isChecked(), before);
        // Clicks 4 pixels in from the left, on the indicator, because a QCheckBox toggles only
        // when the click lands on its indicator or label.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
        EXPECT_EQ(box->isChecked(), !before);
        // Read from the file straight after the click, with no save step in between.
        EXPECT_EQ(Stored().*c.field, !before);
    }
}

// ---- Rules ----

TEST_F(ProfileEditorTest, AnAddedRuleIsStoredBeforeTheDefaultRule)
{
    // The rules pane is shown before the rule dialog is opened from it.
    window->rules();
    RuleDialog* dialog = window->ruleWindow();
    QString nameShown;
    WhenShown(dialog, [&] {
        nameShown = dialog->nameEdit()->selectedText(); // the name is selected for typing over
        QTest::keyClicks(dialog->nameEdit(), QStringLiteral("Files"));
        QTest::keyClicks(dialog->hostsView(), QStringLiteral("files.example"));
        QTest::keyClicks(dialog->portsView(), QStringLiteral("445; 139"));
        QComboBox* action = dialog->actionCombo();
        // Picks "Block" by its title, so the test does not depend on the combo's order.
        const int block = action->findText(QStringLiteral("Block"));
        action->setCurrentIndex(block);
        // setCurrentIndex does not emit activated, which Qt sends only for a user's pick. It is
        // emitted here by hand, as a user's pick would be.
        emit action->activated(block);
        SaveArtifact(dialog, "rule-dialog");
        dialog->okButton()->click();
    });
    window->addRule();

    EXPECT_EQ(nameShown, QStringLiteral("New"));
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(boxes->requests().empty());
    const CProfileData stored = Stored();
    // The new rule is added last but stored before the Default rule, which stays at the end.
    EXPECT_EQ(RuleNames(stored), (std::vector<std::string> { "Mail", "Web", "Files", "Default" }));
    const CRule& rule = stored.m_Rules[2];
    EXPECT_EQ(rule.m_TargetsText, "files.example");
    EXPECT_EQ(rule.m_PortsText, "445; 139");
    EXPECT_EQ(rule.m_Action, kActionBlock);
    EXPECT_TRUE(rule.m_Enabled);
    // The table shows the added rule as its third row, among four.
    ASSERT_EQ(window->rulesModel()->rowCount(), 4);
    EXPECT_EQ(window->rulesModel()->index(2, RulesTableModel::kName).data().toString(), QStringLiteral("Files"));
}

TEST_F(ProfileEditorTest, ARefusedHostKeepsTheDialogAndACancelStoresNothing)
{
    window->rules();
    const std::string before = FileBytes();
    RuleDialog* dialog = window->ruleWindow();
    std::vector<int> marks;
    bool openAfterOk = false;
    WhenShown(dialog, [&] {
        // In "a_b" the underscore at position 1 is marked before OK is even pressed.
        QTest::keyClicks(dialog->hostsView(), QStringLiteral("a_b"));
        marks = dialog->hostsView()->markedPositions();
        QComboBox* action = dialog->actionCombo();
        // Picks the first action in the combo, so the refusal comes from the hosts alone.
        action->setCurrentIndex(0);
        emit action->activated(0);
        dialog->okButton()->click();
        openAfterOk = dialog->isVisible();
        dialog->cancelButton()->click();
    });
    window->addRule();

    EXPECT_EQ(marks, std::vector<int> { 1 });
    EXPECT_TRUE(openAfterOk);
    ASSERT_EQ(boxes->requests().size(), 1u);
    // The refusal's message, trailing line feed included, and the dialog's caption.
    EXPECT_EQ(boxes->requests()[0].message, "Target host list contains incorrect character(s).\n");
    EXPECT_EQ(boxes->requests()[0].caption, "Proxying Rule");
    EXPECT_EQ(FileBytes(), before);
    // Still the three rows of StartProfile.
    EXPECT_EQ(window->rulesModel()->rowCount(), 3);
}

TEST_F(ProfileEditorTest, ReturnAndTabInTheListViews)
{
    window->rules();
    RuleDialog* dialog = window->ruleWindow();
    QString portsText;
    QString hostsText;
    QWidget* afterTab = nullptr;
    QWidget* afterBacktab = nullptr;
    WhenShown(dialog, [&] {
        // In the ports view neither Return nor Enter adds anything, so its text stays "80". In the
        // hosts view below, Return adds a line break.
        QTest::keyClicks(dialog->portsView(), QStringLiteral("80"));
        QTest::keyClick(dialog->portsView(), Qt::Key_Return);
        QTest::keyClick(dialog->portsView(), Qt::Key_Enter);
        portsText = dialog->portsView()->toPlainText();
        QTest::keyClicks(dialog->hostsView(), QStringLiteral("a.example"));
        QTest::keyClick(dialog->hostsView(), Qt::Key_Return);
        hostsText = dialog->hostsView()->toPlainText();

        dialog->hostsView()->setFocus();
        // Tab moves the focus instead of typing a tab character, and the next widget is expected
        // to be the ports view.
        QTest::keyClick(dialog->hostsView(), Qt::Key_Tab);
        afterTab = QApplication::focusWidget();
        // Two backtabs from the ports view go back through the hosts view to the add-application
        // button before it.
        QTest::keyClick(afterTab, Qt::Key_Backtab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        afterBacktab = QApplication::focusWidget();
        dialog->cancelButton()->click();
    });
    window->addRule();

    EXPECT_EQ(portsText, QStringLiteral("80"));
    EXPECT_EQ(hostsText, QStringLiteral("a.example\n"));
    EXPECT_EQ(afterTab, dialog->portsView());
    EXPECT_EQ(afterBacktab, dialog->addAppButton());
    EXPECT_FALSE(dialog->hostsView()->toPlainText().contains(QLatin1Char('\t')));
}

TEST_F(ProfileEditorTest, RefusedCharactersAreMarkedRedButAnyNever)
{
    struct Case {
        const char* name;
        ListField field;
        bool noEnter;
        QString text;
        std::vector<int> marks; // UTF-16 positions
    };
    // Marks are UTF-16 indexes. "é" is one unit, so "é" and "_" are marked at 0 and 1. The emoji
    // is a surrogate pair of two units, so the "_" after it sits at 2. "Any" alone is never
    // marked, while "Anyway" has all six letters marked.
    const Case cases[] = {
        { "an underscore in hosts", ListField::Hosts, false, QStringLiteral("a_b"), { 1 } },
        { "Any in ports", ListField::Ports, true, QStringLiteral("Any"), {} },
        { "Any in hosts", ListField::Hosts, false, QStringLiteral("Any"), {} },
        { "other letters in ports", ListField::Ports, true, QStringLiteral("Anyway"), { 0, 1, 2, 3, 4, 5 } },
        { "a line feed in ports", ListField::Ports, true, QStringLiteral("80\n443"), { 2 } },
        { "non-ASCII in hosts", ListField::Hosts, false, QString::fromUtf8("\xC3\xA9_x"), { 0, 1 } },
        { "past a surrogate pair", ListField::Hosts, false, QString::fromUtf8("\xF0\x9F\x98\x80_x"), { 0, 2 } },
        { "a colon in the DNS list", ListField::DnsExclusion, false, QStringLiteral("a:b"), { 1 } },
    };
    // One view is reused for every case, so setAllowed and setPlainText must fully replace the
    // previous case's marks.
    NSMultilineTextFieldWithLight view;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The field picks which characters are allowed. The ports cases set no-Enter, under which
        // the line feed in "80\n443" is refused and marked at 2.
        view.setAllowed(c.field, c.noEnter);
        view.setPlainText(c.text);
        EXPECT_EQ(view.markedPositions(), c.marks);
        // There must be exactly one extra selection per mark, with no stale ones left from the
        // previous case.
        ASSERT_EQ(view.extraSelections().size(), static_cast<qsizetype>(c.marks.size()));
        for (std::size_t i = 0; i < c.marks.size(); ++i) {
            EXPECT_EQ(view.extraSelections()[static_cast<qsizetype>(i)].cursor.selectionStart(), c.marks[i]);
            // Each mark is a half-transparent red background on the refused character.
            EXPECT_EQ(
                view.extraSelections()[static_cast<qsizetype>(i)].format.background().color(), QColor(255, 0, 0, 128));
        }
    }
}

TEST_F(ProfileEditorTest, TheMarkIsPaintedBehindTheRefusedCharacter)
{
    NSMultilineTextFieldWithLight view;
    view.setAllowed(ListField::Hosts, false);
    // Given a size and shown, so the viewport is painted and can be grabbed.
    view.resize(200, 60);
    view.setPlainText(QStringLiteral("a_b"));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QTextCursor cursor(view.document());
    // The cursor rects at positions 1 and 2 bound the underscore's cell left and right.
    cursor.setPosition(1);
    const QRect before = view.cursorRect(cursor);
    cursor.setPosition(2);
    const QRect after = view.cursorRect(cursor);
    const QImage image = view.viewport()->grab().toImage();
    // The top of the underscore's cell holds no ink: only the mark's red (blended) or the base colour.
    const QColor marked = image.pixelColor((before.left() + after.left()) / 2, before.top() + 2);
    // A reference pixel to the left of the marked cell, expected to hold the base colour.
    const QColor plain = image.pixelColor(before.left() - 3, before.top() + 2);
    // Red well above green shows the red tint. Near-equal red and green at the reference shows an
    // untinted base. The margins allow for blending and the palette.
    EXPECT_GT(marked.red(), marked.green() + 60);
    EXPECT_LT(std::abs(plain.red() - plain.green()), 30);
}

TEST_F(ProfileEditorTest, RulesMoveInTheFileWithTheSelection)
{
    struct Case {
        const char* name;
        int row;
        bool up;
        std::vector<std::string> rules;
        int selected;
        const char* message; // nullptr: no box
    };
    // Moving the first rule up changes nothing and shows no box. Moving Web, at row 1, down is
    // refused, because only the Default rule lies below it.
    const Case cases[] = {
        { "down", 0, false, { "Web", "Mail", "Default" }, 1, nullptr },
        { "up", 1, true, { "Web", "Mail", "Default" }, 0, nullptr },
        { "the first rule up", 0, true, { "Mail", "Web", "Default" }, 0, nullptr },
        { "below the Default rule", 1, false, { "Mail", "Web", "Default" }, 1, kPassDefault },
    };
    window->rules();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same profile and a fresh script, so earlier cases' moves and
        // requests don't count.
        Install(StartProfile());
        boxes.emplace();
        const std::string before = FileBytes();
        window->rulesList()->selectRow(c.row);
        if (c.up)
            window->ruleUp();
        else
            window->ruleDown();
        EXPECT_EQ(RuleNames(Stored()), c.rules);
        EXPECT_EQ(SelectedRule(), c.selected);
        // The model row under the selection holds the moved rule's name, so the selection followed
        // the rule.
        EXPECT_EQ(window->rulesModel()->index(c.selected, RulesTableModel::kName).data().toString(),
            QString::fromStdString(c.rules[static_cast<std::size_t>(c.selected)]));
        if (c.message) {
            ASSERT_EQ(boxes->requests().size(), 1u);
            EXPECT_EQ(boxes->requests()[0].message, c.message);
            EXPECT_EQ(boxes->requests()[0].caption, "Proxying Rules");
            // A refused move leaves the file byte for byte as it was.
            EXPECT_EQ(FileBytes(), before);
        } else {
            EXPECT_TRUE(boxes->requests().empty());
        }
        // The queued reload after the write-back keeps the selection.
        QCoreApplication::processEvents();
        EXPECT_EQ(SelectedRule(), c.selected);
    }
}

TEST_F(ProfileEditorTest, EditingARuleReplacesItInPlace)
{
    window->rules();
    // Row 1 is Web, the rule editRule opens.
    window->rulesList()->selectRow(1);
    RuleDialog* dialog = window->ruleWindow();
    QString hostsShown;
    WhenShown(dialog, [&] {
        hostsShown = dialog->hostsView()->toPlainText();
        // Ctrl+End puts the cursor at the end of the text, so the keys typed next are added after
        // the existing hosts.
        QTest::keyClick(dialog->hostsView(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(dialog->hostsView(), QStringLiteral("; *.example"));
        dialog->okButton()->click();
    });
    window->editRule();

    EXPECT_EQ(hostsShown, QStringLiteral("www.example"));
    const CProfileData stored = Stored();
    EXPECT_EQ(RuleNames(stored), (std::vector<std::string> { "Mail", "Web", "Default" }));
    // The rule is edited in place: same index, same order of names.
    EXPECT_EQ(stored.m_Rules[1].m_TargetsText, "www.example; *.example");
    EXPECT_EQ(SelectedRule(), 1);
}

TEST_F(ProfileEditorTest, ARefusedSaveBringsTheRuleDialogBackWithTheUsersFields)
{
    // A proxy with an id the profile check refuses in a rule's action: it loads while unused.
    CProfileData profile = StartProfile();
    // The proxy gets the negative id the comment above refers to.
    profile.m_Proxies.push_back(Proxy("odd.example", 1090, -3));
    Install(profile);
    window->rules();
    window->rulesList()->selectRow(1);
    RuleDialog* dialog = window->ruleWindow();
    // An ASSERT inside this void lambda returns only from the lambda, so a missing entry fails the
    // test but does not stop the script.
    const auto choose = [dialog](const QString& text) {
        QComboBox* action = dialog->actionCombo();
        const int index = action->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        action->setCurrentIndex(index);
        emit action->activated(index);
    };
    QString hostsShownAgain;
    bool shownAgain = false;
    WhenShown(dialog, [&] {
        QTest::keyClick(dialog->hostsView(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(dialog->hostsView(), QStringLiteral("; *.example"));
        // The combo shows a proxy action as its type, host and port.
        choose(QStringLiteral("Proxy SOCKS5 odd.example:1090"));
        dialog->okButton()->click();
        // After the refused save, the dialog runs modally again, and this nested script acts in
        // that second run. The outer timer stopped itself before its script ran, so it does not
        // act again.
        WhenShown(dialog, [&] {
            shownAgain = true;
            hostsShownAgain = dialog->hostsView()->toPlainText();
            choose(QStringLiteral("Direct"));
            dialog->okButton()->click();
        });
    });
    window->editRule();

    ASSERT_EQ(boxes->requests().size(), 1u);
    // The single box is the refusal of the save that named the odd proxy.
    EXPECT_EQ(boxes->requests()[0].message, "Action of Rule \"Web\" doesn't have a correct proxy ID");
    ASSERT_TRUE(shownAgain);
    // The reopened dialog keeps the user's edited hosts, not the stored ones.
    EXPECT_EQ(hostsShownAgain, QStringLiteral("www.example; *.example"));
    const CProfileData stored = Stored();
    EXPECT_EQ(RuleNames(stored), (std::vector<std::string> { "Mail", "Web", "Default" }));
    EXPECT_EQ(stored.m_Rules[1].m_TargetsText, "www.example; *.example");
    EXPECT_EQ(stored.m_Rules[1].m_Action, kActionDirect);
}

TEST_F(ProfileEditorTest, ALoopRuleAnsweredWhileARuleIsEditedLeavesTheNeighbourAlone)
{
    // The polling goes on inside the rule dialog's modal run: a tick names a looping application, the user
    // answers the loop prompt Yes, and its rule goes to the top, above the edited one.
    LoopPrompt::Options loop;
    // The loop prompt's create step makes the rule through the core object, which stores it in the
    // profile.
    loop.createRule
        = [this](const std::string& application) { app.CreateLoopPreventionRule(application, false, false); };
    LoopPrompt prompt(std::move(loop));
    TickPoller::Sources sources;
    // No extension client is made: the factory returns an empty pointer.
    sources.newClient = [] { return ExtensionClientPtr(); };
    sources.loadingState = [] { return 2; };
    TickPoller::Sinks sinks;
    // The log sink drops every line and reports 0.
    sinks.appendLog = [](const std::string&) { return std::size_t { 0 }; };
    // A tick that names a looping application goes to the prompt, which asks through the message
    // box path.
    sinks.loopDetected = [&prompt](const std::string& application) { prompt.report(application); };
    const auto poller = std::make_shared<TickPoller>(std::move(sources), std::move(sinks));

    window->rules();
    window->rulesList()->selectRow(1);
    RuleDialog* dialog = window->ruleWindow();
    WhenShown(dialog, [&] {
        QTest::keyClick(dialog->hostsView(), Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(dialog->hostsView(), QStringLiteral("; *.example"));
        // The Yes is queued inside the script, just before the tick, so it is there when the
        // prompt asks.
        boxes->push(kMbAnswerYes);
        TickValues tick;
        tick.loopApplication = "curl";
        // The tick is delivered during the rule dialog's modal run, as the polling would deliver
        // it there.
        poller->deliver(tick);
        dialog->okButton()->click();
    });
    window->editRule();

    ASSERT_EQ(boxes->requests().size(), 1u);
    EXPECT_EQ(boxes->requests()[0].caption, "Loop Detected");
    const CProfileData stored = Stored();
    // The auto-created rule goes to the top. Mail keeps its hosts. Web, now at index 2, keeps the
    // edit, so the dialog wrote back to the rule it opened rather than to its old index.
    ASSERT_EQ(RuleNames(stored), (std::vector<std::string> { "curl [auto-created]", "Mail", "Web", "Default" }));
    EXPECT_EQ(stored.m_Rules[1].m_TargetsText, "mail.example");
    EXPECT_EQ(stored.m_Rules[2].m_TargetsText, "www.example; *.example");
}

TEST_F(ProfileEditorTest, TheOpenPanelAddsDesktopEntriesToTheRule)
{
    // The entries live under the temporary home, and the panel seam hands back their paths.
    const std::filesystem::path folder = home.path() / "applications";
    std::filesystem::create_directories(folder);
    // One Exec line starts with env and a variable assignment before a full path, the other is a
    // bare program. Both are expected to yield just the program's name, without the path or the
    // %u/%U field codes.
    const std::pair<const char*, const char*> entries[] = {
        { "fetch.desktop", "[Desktop Entry]\nType=Application\nName=Fetch\nExec=env LANG=C /usr/bin/curl %u\n" },
        { "get.desktop", "[Desktop Entry]\nType=Application\nName=Get\nExec=wget %U\n" },
    };
    for (const auto& [name, text] : entries) {
        // The temporary stream is flushed and closed at the end of the statement, before the path
        // is added.
        std::ofstream(folder / name) << text;
        chosenFiles.append(QString::fromStdString((folder / name).string()));
    }
    window->rules();
    RuleDialog* dialog = window->ruleWindow();
    QString apps;
    WhenShown(dialog, [&] {
        // The add-application button calls the open panel seam, which answers the two paths in
        // `chosenFiles`.
        dialog->addAppButton()->click();
        apps = dialog->appView()->toPlainText();
        dialog->cancelButton()->click();
    });
    window->addRule();

    // The panel was asked once, starting in the system's applications folder.
    EXPECT_EQ(panelFolders, QStringList { QStringLiteral("/usr/share/applications") });
    ASSERT_EQ(panelFilters.size(), 1);
    EXPECT_TRUE(panelFilters[0].contains(QStringLiteral("(*.desktop)")));
    EXPECT_TRUE(panelFilters[0].contains(QStringLiteral("(*)")));
    // The names are quoted and joined by "; ".
    EXPECT_EQ(apps, QStringLiteral("\"curl\"; \"wget\""));
}

// ---- DNS exclusion list ----

TEST_F(ProfileEditorTest, TheDnsListIsStoredOrRefused)
{
    struct Case {
        const char* name;
        QString typed;
        bool stored;
        std::vector<int> marks;
    };
    const Case cases[] = {
        { "a list", QStringLiteral("intranet.example; files.example"), true, {} },
        { "an underscore", QStringLiteral("a_b.example"), false, { 1 } },
    };
    window->names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same profile and a fresh script.
        Install(StartProfile());
        boxes.emplace();
        const std::string before = FileBytes();
        DnsExclusionListDialog* dialog = window->dnsExclListWindow();
        std::vector<int> marks;
        bool openAfterOk = false;
        WhenShown(dialog, [&] {
            QTest::keyClicks(dialog->listView(), c.typed);
            marks = dialog->listView()->markedPositions();
            dialog->okButton()->click();
            openAfterOk = dialog->isVisible();
            // Only a refused list leaves the dialog open. It is then cancelled so the modal run
            // ends.
            if (openAfterOk)
                dialog->cancelButton()->click();
        });
        window->editDnsList();

        EXPECT_EQ(marks, c.marks);
        EXPECT_EQ(openAfterOk, !c.stored);
        if (c.stored) {
            EXPECT_TRUE(boxes->requests().empty());
            // The typed "; "-separated text is stored as separate entries.
            EXPECT_EQ(Stored().m_ExclusionList, (std::vector<std::string> { "intranet.example", "files.example" }));
        } else {
            ASSERT_EQ(boxes->requests().size(), 1u);
            EXPECT_EQ(boxes->requests()[0].message, "Target host list contains incorrect character(s).\n");
            EXPECT_EQ(boxes->requests()[0].caption, "DNS Exclusion List");
            // The refused list leaves the file byte for byte as it was.
            EXPECT_EQ(FileBytes(), before);
        }
    }
}

TEST_F(ProfileEditorTest, ADoubleClickOnARowOpensItsEditor)
{
    CProfileData profile = StartProfile();
    profile.m_Proxies = { Proxy("a.example", 1080, 100), Proxy("b.example", 3128, 101) };
    profile.m_Chains = { CChain("Office", 200) }; // the chains part shown: the proxies table keeps empty space
    Install(profile);
    struct Case {
        const char* name;
        NSProfileUI::Pane pane;
        int row; // -1: below the last row
        int column;
        QString shown; // what the dialog shows of the row; empty: no dialog
    };
    const Case cases[] = {
        { "a proxy", NSProfileUI::kProxiesPane, 1, ProxyTableModel::kAddress, QStringLiteral("b.example") },
        { "below the proxies", NSProfileUI::kProxiesPane, -1, ProxyTableModel::kAddress, QString() },
        { "the hosts of a rule", NSProfileUI::kRulesPane, 1, RulesTableModel::kHosts, QStringLiteral("www.example") },
        { "below the rules", NSProfileUI::kRulesPane, -1, RulesTableModel::kHosts, QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->preferences(c.pane);
        // Lets the pane switch and layout finish before row geometry is read.
        QCoreApplication::processEvents();
        QTableView* table = c.pane == NSProfileUI::kProxiesPane ? window->proxiesList() : window->rulesList();
        QDialog* dialog = c.pane == NSProfileUI::kProxiesPane ? static_cast<QDialog*>(window->proxyWindow())
                                                              : static_cast<QDialog*>(window->ruleWindow());
        const int rows = table->model()->rowCount();
        ASSERT_GT(rows, 0);
        // For -1 the point is the last row's centre moved down one row height, into the empty
        // space under the rows.
        QPoint point = table->visualRect(table->model()->index(c.row < 0 ? rows - 1 : c.row, c.column)).center();
        if (c.row < 0)
            point.ry() += table->rowHeight(rows - 1);
        // The point must lie inside the viewport, otherwise the click would miss the table
        // altogether.
        ASSERT_TRUE(table->viewport()->rect().contains(point));
        QString shown;
        // A QPointer because the timer deletes itself once the dialog shows. In the no-dialog
        // cases it stays alive and must be deleted by hand, so it cannot act on a later case's
        // dialog.
        QPointer<QTimer> watch = WhenShown(dialog, [&] {
            shown = c.pane == NSProfileUI::kProxiesPane ? window->proxyWindow()->addressEdit()->text()
                                                        : window->ruleWindow()->hostsView()->toPlainText();
            dialog->done(0);
        });
        // The single click selects the row first, then the double click asks for its editor.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, point);
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, point);
        QCoreApplication::processEvents();
        // When the timer has already deleted itself the pointer is null, and deleting null does
        // nothing.
        delete watch.data();
        // An empty `shown` in the "below" cases means no dialog came up.
        EXPECT_EQ(shown, c.shown);
        EXPECT_FALSE(dialog->isVisible());
    }
}

// ---- Following other writers ----

TEST_F(ProfileEditorTest, AnotherWritersProfileIsShownAfterTheCurrentEventNotInsideIt)
{
    window->rules();
    window->rulesList()->selectRow(1);
    CProfileData profile = StartProfile();
    profile.m_Proxies = { Proxy("a.example", 1080, 100) };
    profile.m_Chains = { CChain("Office", 200) };
    // "Files" is inserted at index 2, before the Default rule.
    profile.m_Rules.insert(profile.m_Rules.begin() + 2, Rule("Files", "files.example"));
    app.SetProfile(profile, true); // posts "ProfileUpdated" at once

    // Nothing is reset under the code that stored the profile (a cell's commit, say)...
    EXPECT_EQ(window->proxiesModel()->rowCount(), 0);
    EXPECT_EQ(window->chainsModel()->rowCount(), 0);
    EXPECT_EQ(window->rulesModel()->rowCount(), 3);
    // ...the lists follow once it has returned, keeping the selected row.
    QCoreApplication::processEvents();
    // After the queued update the lists show the new proxy, chain and fourth rule.
    EXPECT_EQ(window->proxiesModel()->rowCount(), 1);
    EXPECT_EQ(ChainCell(0), QStringLiteral("Office"));
    EXPECT_EQ(window->rulesModel()->rowCount(), 4);
    // Row 1 stays selected across the reload, now among four rows.
    EXPECT_EQ(SelectedRule(), 1);
}

// ---- Statistics and the program's window ----

TEST_F(ProfileEditorTest, StatisticsAndTrafficAreClearedApart)
{
    app.GetStatistics().AddSent(100);
    // Clearing the traffic only asks the shown traffic to be cleared, and the statistics' totals
    // stay.
    window->clearTraffic();
    EXPECT_EQ(app.GetStatistics().GetTotalSent(), 100u);
    EXPECT_EQ(shownTrafficCleared, 1);
    EXPECT_EQ(shownStatisticsCleared, 0);
    // Clearing the statistics resets the core object's totals and asks the shown statistics to be
    // cleared, while the traffic count stays at 1.
    window->clearStatistcs();
    EXPECT_EQ(app.GetStatistics().GetTotalSent(), 0u);
    // What the main window shows of the extension's counters is cleared too.
    EXPECT_EQ(shownStatisticsCleared, 1);
    EXPECT_EQ(shownTrafficCleared, 1);
}

TEST_F(ProfileEditorTest, EveryButtonLeavesRoomAroundItsTitle)
{
    for (const int pane :
        { NSProfileUI::kProxiesPane, NSProfileUI::kRulesPane, NSProfileUI::kDnsPane, NSProfileUI::kAdvancedPane }) {
        // Each pane is shown in turn, and processEvents lets its layout settle before buttons are
        // measured.
        window->preferences(pane);
        QCoreApplication::processEvents();
        // Hidden buttons and those with no title are skipped, and each visible titled button is
        // checked.
        for (QPushButton* button : window->findChildren<QPushButton*>()) {
            if (!button->isVisible() || button->text().isEmpty())
                continue;
            SCOPED_TRACE(button->text().toStdString());
            const QFontMetrics metrics(button->font());
            // The required room is the title's width plus one average character on each side.
            EXPECT_GE(button->width(), metrics.horizontalAdvance(button->text()) + 2 * metrics.averageCharWidth());
        }
    }
}

TEST_F(ProfileEditorTest, TheProgramKeepsOneEditorUntilClosed)
{
    // ShowProfileEditor is the program's own editor, apart from the fixture's window. It opens on
    // the proxies pane.
    NSProfileUI& first = ShowProfileEditor(app);
    EXPECT_TRUE(first.isVisible());
    EXPECT_EQ(first.currentPane(), first.pane(NSProfileUI::kProxiesPane));
    first.rules();
    first.hide();
    // A hidden editor is shown again rather than rebuilt: the same object, on the pane chosen
    // last.
    NSProfileUI& second = ShowProfileEditor(app);
    EXPECT_EQ(&second, &first);
    EXPECT_TRUE(second.isVisible());
    EXPECT_EQ(second.currentPane(), second.pane(NSProfileUI::kRulesPane)); // the pane chosen last
    // The kept editor is closed before TearDown takes down the home and core object it works over.
    CloseProfileEditor();
}

} // namespace
} // namespace corvantis
