// The settings window and the profiles menus over a real core object in a temporary home: the log levels as
// the radio buttons set them (read back from the defaults file), the traffic dump toggle, the update check, the
// close behaviour and the quit title, the profile texts and the pop-up's position, the menus rebuilt from the
// profile files each time they show, and the two log actions.

#include "app/ui/GlobalSettings.h"

#include "app/ui/MenuFileDelegate.h"
#include "app/ui/MessageBoxUI.h"
#include "core/foundation/AppSettings.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/Log.h"
#include "core/profile/CorvantisAppUI.h"
#include "platform/DefaultsStore.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/LabelText.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace corvantis {
namespace {

// These are the properties a screen level change announces, in this order, from none to debug.
// Every button's checked state can change, so the whole group is announced, and the tests compare
// against this exact list.
const std::vector<std::string> kScreenProperties
    = { "logLevelNone", "logLevelError", "logLevelInfo", "logLevelVerbose", "logLevelDebug" };
// These are the file level names plus the traffic flag. A file level choice and a click on the
// traffic box both announce all six, in this order.
const std::vector<std::string> kFileProperties = { "logLevelFileNone", "logLevelFileError", "logLevelFileInfo",
    "logLevelFileVerbose", "logLevelFileDebug", "logLevelFileTraffic" };

// A core object in a temporary home with a Profiles folder, the settings object over it with recording seams
// (the settings write stores the record as the delegate does), and the window over both.
class GlobalSettingsTest : public testing::Test {
protected:
    // The home scope comes first so that the log folder and the Profiles folder are made under the
    // temporary home. The settings object must exist before the dialog, which is built over it.
    void SetUp() override
    {
        m_scope.emplace(Program::Application, home.path(), &app);
        GetLog().SetLogFolder((home / "Logs").string());
        std::filesystem::create_directories(home / "Profiles");
        GlobalSettings::Seams seams;
        // The seam records the restart flag and saves the record, so Stored() then reads on disk
        // what a settings write left there.
        seams.writeGlobalSettings = [this](bool restart) {
            writes.push_back(restart);
            SaveSettings(app.GetSettings());
        };
        // Counts requests instead of starting a real update check.
        seams.startUpdateCheck = [this] { ++updateChecks; };
        // Records the folder instead of opening it, so tests can compare paths.
        seams.openFolder = [this](const std::string& folder) { openedFolders.push_back(folder); };
        settings.emplace(std::move(seams));
        // Records every announced property name in order. Tests clear the list before the step
        // they check.
        observer
            = settings->announcer().observe([this](const std::string& property) { announced.push_back(property); });
        // The dialog reports a profile choice through this callback, recorded as a tag and title
        // pair.
        dialog.emplace(*settings, [this](int tag, const std::string& title) { selected.emplace_back(tag, title); });
    }

    // Teardown runs in the reverse order of construction: the dialog goes before the settings it
    // is built over, and the home scope goes last.
    void TearDown() override
    {
        dialog.reset();
        settings.reset();
        m_scope.reset();
    }

    // The profile name is the file name without .ppx; the contents do not matter here.
    void AddProfileFile(const std::string& name) { std::ofstream(home / "Profiles" / (name + ".ppx")) << "<x/>"; }

    // Copies the record, changes one field and sets the whole record back on the core object, so
    // the settings object sees the change only when it next reads the record.
    void SetActive(const std::string& name)
    {
        CAppSettings record = app.GetSettings();
        record.ActiveProfile = name;
        app.SetSettings(record);
    }

    // The close behaviour is 0 to ask, 1 to keep running and 2 to stop, as the close behaviour
    // test traces.
    void SetCloseBehaviour(int value)
    {
        CAppSettings record = app.GetSettings();
        record.KeepRunningOnClose = value;
        app.SetSettings(record);
    }

    // The value under `key` in the defaults file as it is on disk now.
    std::optional<int64_t> Stored(const std::string& key) const
    {
        // The defaults file is opened fresh on each call, so the value is what is on disk now. A
        // missing key gives nullopt.
        const std::optional<PlistValue> value = DefaultsStore(m_scope->defaultsFile()).object(key);
        if (!value)
            return std::nullopt;
        return value->integerValue();
    }

    test::TempDir home;
    CCorvantisAppUI app;
    // These are optional so that SetUp can build them after the scope and seams exist, and
    // TearDown can destroy them in a fixed order.
    std::optional<GlobalSettings> settings;
    std::optional<GlobalSettingsDialog> dialog;
    PropertyAnnouncer::ObserverId observer = 0;
    std::vector<std::string> announced;
    std::vector<bool> writes;
    int updateChecks = 0;
    std::vector<std::string> openedFolders;
    std::vector<std::pair<int, std::string>> selected;

private:
    std::optional<test::ProgramHomeScope> m_scope;
};

// The level index runs 0 to 4, from none to debug, matching the order of the property lists. Each
// click must check only its own button, set the log level, write once without restart and store
// the level under its key.
TEST_F(GlobalSettingsTest, ChoosingALevelChecksOnlyItsButtonStoresItAndAnnouncesTheGroup)
{
    const struct {
        const char* name;
        bool file;
        int level;
        const char* key;
    } cases[] = {
        { "screen verbose", false, 3, "SettingsLogLevelScreen" },
        { "screen none", false, 0, "SettingsLogLevelScreen" },
        { "file debug", true, 4, "SettingsLogLevelFile" },
        { "file error", true, 1, "SettingsLogLevelFile" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        announced.clear();
        writes.clear();
        QRadioButton* button = c.file ? dialog->fileLevelButton(c.level) : dialog->screenLevelButton(c.level);
        ASSERT_NE(button, nullptr);
        button->click();

        EXPECT_EQ(c.file ? GetLog().GetFileLevel() : GetLog().GetScreenLevel(), c.level);
        // Only the chosen level reads as true, both in the settings and in its radio button.
        for (int level = 0; level < 5; ++level) {
            const bool chosen = level == c.level;
            EXPECT_EQ(c.file ? settings->fileLevelIs(level) : settings->screenLevelIs(level), chosen) << level;
            QRadioButton* shown = c.file ? dialog->fileLevelButton(level) : dialog->screenLevelButton(level);
            EXPECT_EQ(shown->isChecked(), chosen) << level;
        }
        EXPECT_EQ(writes, std::vector<bool> { false });
        EXPECT_EQ(Stored(c.key), c.level);
        EXPECT_EQ(announced, c.file ? kFileProperties : kScreenProperties);
    }
    // The named setters are the same switch.
    settings->setLogLevelVerbose(true);
    // Verbose is level 3, so Info reads false and the screen key holds 3.
    EXPECT_TRUE(settings->logLevelVerbose());
    EXPECT_FALSE(settings->logLevelInfo());
    EXPECT_EQ(Stored("SettingsLogLevelScreen"), 3);
}

TEST_F(GlobalSettingsTest, AFalseOrMissingValueChangesNothingAndAnnouncesOnlyItsProperty)
{
    // Screen info is level 2 and file error is level 1. These, with close behaviour 1, are the
    // baseline that the false and missing values must leave unchanged.
    settings->setLogLevelInfo(true);
    settings->setLogLevelFileError(true);
    SetCloseBehaviour(1);
    const CAppSettings before = app.GetSettings();
    writes.clear();

    const struct {
        const char* property;
        std::function<void(std::optional<bool>)> set;
    } cases[] = {
        { "logLevelDebug", [this](std::optional<bool> v) { settings->setLogLevelDebug(v); } },
        { "logLevelFileNone", [this](std::optional<bool> v) { settings->setLogLevelFileNone(v); } },
        { "logLevelFileTraffic", [this](std::optional<bool> v) { settings->setLogLevelFileTraffic(v); } },
        { "askOnClose", [this](std::optional<bool> v) { settings->setAskOnClose(v); } },
        { "allowProfileUpdate", [this](std::optional<bool> v) { settings->setAllowProfileUpdate(v); } },
        { "quitMenuTitle", [this](std::optional<bool> v) { settings->setQuitMenuTitle(v); } },
        { "currentProfileIndex", [this](std::optional<bool> v) { settings->setCurrentProfileIndex(v); } },
    };
    for (const auto& c : cases) {
        // Each setter is called first with a missing value, then with false. Each call must
        // announce only its own property and write nothing.
        for (std::optional<bool> value : { std::optional<bool>(), std::optional<bool>(false) }) {
            SCOPED_TRACE(std::string(c.property) + (value ? " false" : " missing"));
            announced.clear();
            c.set(value);
            EXPECT_EQ(announced, std::vector<std::string> { c.property });
        }
    }
    EXPECT_TRUE(writes.empty());
    // Still info (2) and error (1), as set at the start.
    EXPECT_EQ(GetLog().GetScreenLevel(), 2);
    EXPECT_EQ(GetLog().GetFileLevel(), 1);
    const CAppSettings after = app.GetSettings();
    EXPECT_EQ(after.TrafficLogEnabled, before.TrafficLogEnabled);
    EXPECT_EQ(after.KeepRunningOnClose, 1);
    EXPECT_TRUE(settings->allowProfileUpdate());

    // The update check alone stores a false value; a missing one changes nothing.
    announced.clear();
    settings->setUpdatesCheck(std::nullopt);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(announced, std::vector<std::string> { "updatesCheck" });
}

TEST_F(GlobalSettingsTest, EachClickOnTheTrafficBoxTogglesTheDumpAndKeepsTheLevels)
{
    settings->setLogLevelFileInfo(true);
    writes.clear();
    // The first click turns the dump on and the second turns it off. Each click announces the
    // whole file group and leaves the chosen file level as it was.
    for (const bool expected : { true, false }) {
        SCOPED_TRACE(expected ? "first click" : "second click");
        announced.clear();
        dialog->trafficBox()->click();
        EXPECT_EQ(app.GetSettings().TrafficLogEnabled, expected);
        EXPECT_EQ(settings->logLevelFileTraffic(), expected);
        EXPECT_EQ(dialog->trafficBox()->isChecked(), expected);
        EXPECT_EQ(announced, kFileProperties);
        EXPECT_TRUE(settings->logLevelFileInfo());
    }
    // One write per click, neither asking for a restart.
    EXPECT_EQ(writes, (std::vector<bool> { false, false }));
}

TEST_F(GlobalSettingsTest, TurningTheUpdateCheckOnStartsACheckAndOffStartsNone)
{
    // The box starts unticked, so this click turns the check on and starts exactly one check.
    dialog->updatesBox()->click();
    EXPECT_TRUE(app.GetSettings().UpdateCheck);
    EXPECT_TRUE(dialog->updatesBox()->isChecked());
    EXPECT_EQ(updateChecks, 1);
    EXPECT_EQ(Stored("UpdateCheck"), 1);

    dialog->updatesBox()->click();
    EXPECT_FALSE(app.GetSettings().UpdateCheck);
    EXPECT_FALSE(dialog->updatesBox()->isChecked());
    // Turning the check off starts no second check, so the count stays at 1.
    EXPECT_EQ(updateChecks, 1);
    EXPECT_EQ(Stored("UpdateCheck"), 0);
    EXPECT_EQ(writes, (std::vector<bool> { false, false }));
}

TEST_F(GlobalSettingsTest, TheCloseBehaviourGivesTheQuitTitleAndAskOnCloseOnlyResetsIt)
{
    // Each behaviour sets exactly one of the three flags. Only keeping the program running changes
    // the quit title.
    const struct {
        int behaviour;
        bool ask, keep, stop;
        const char* title;
    } cases[] = {
        { 0, true, false, false, "Quit Corvantis" },
        { 1, false, true, false, "Close Corvantis and Keep Working in Background" },
        { 2, false, false, true, "Quit Corvantis" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        SetCloseBehaviour(c.behaviour);
        EXPECT_EQ(settings->askOnClose(), c.ask);
        EXPECT_EQ(settings->keepRunningOnClose(), c.keep);
        EXPECT_EQ(settings->stopRunningOnClose(), c.stop);
        EXPECT_EQ(settings->quitMenuTitle(), c.title);
    }

    // Ticking the box puts the question back; it is stored, never sent.
    SetCloseBehaviour(1);
    // SetCloseBehaviour bypasses the settings object, so updateSettings is needed for the box to
    // show behaviour 1 unticked.
    settings->updateSettings();
    EXPECT_FALSE(dialog->askOnCloseBox()->isChecked());
    announced.clear();
    dialog->askOnCloseBox()->click();
    // The record and the defaults file both change, but the write seam is never called, so the
    // store takes a different path.
    EXPECT_EQ(app.GetSettings().KeepRunningOnClose, 0);
    EXPECT_EQ(Stored("KeepRunningOnClose"), 0);
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(dialog->askOnCloseBox()->isChecked());
    EXPECT_EQ(settings->quitMenuTitle(), "Quit Corvantis");
    // updateSettings ran: the quit title and the pop-up were announced.
    EXPECT_NE(std::find(announced.begin(), announced.end(), "quitMenuTitle"), announced.end());
    EXPECT_NE(std::find(announced.begin(), announced.end(), "profilesList"), announced.end());

    // Unticking cannot choose a behaviour: the box shows the question again.
    dialog->askOnCloseBox()->click();
    EXPECT_TRUE(dialog->askOnCloseBox()->isChecked());
    EXPECT_EQ(app.GetSettings().KeepRunningOnClose, 0);
}

TEST_F(GlobalSettingsTest, UpdateSettingsNamesTheActiveProfileAndFindsItByExactName)
{
    // The active name is matched exactly against the listed profile names. A file named "default",
    // in any letter case, is left out of the list. When the active name is not found, the index is
    // the list's size: 2 for "office" with two names.
    const struct {
        const char* name;
        std::vector<std::string> files;
        const char* active;
        std::vector<std::string> list;
        const char* windowTitle;
        const char* buttonText;
        int index;
        const char* boxShows; // what the closed pop-up shows
        bool boxEnabled; // a pop-up with nothing to choose is no control
    } cases[] = {
        { "only the default profile", { "default" }, "Default", {}, "Corvantis", "Untitled", 0, "No Profile Defined",
            false },
        { "default in other letters", { "default", "Office", "Home" }, "DeFault", { "Home", "Office" }, "Untitled",
            "Untitled", 2, "Untitled", true },
        { "a listed profile", { "Office", "Home" }, "Office", { "Home", "Office" }, "Office", "Office", 1, "Office",
            true },
        { "a name that differs in case", { "Office", "Home" }, "office", { "Home", "Office" }, "office", "office", 2,
            "office", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is emptied before each case so that earlier cases' files do not join the
        // list.
        std::filesystem::remove_all(home / "Profiles");
        std::filesystem::create_directories(home / "Profiles");
        for (const std::string& file : c.files)
            AddProfileFile(file);
        SetActive(c.active);
        settings->updateSettings();

        EXPECT_EQ(settings->profilesList(), c.list);
        EXPECT_EQ(settings->activeProfileNameWindowTitle(), c.windowTitle);
        EXPECT_EQ(settings->activeProfileNameButtonText(), c.buttonText);
        EXPECT_EQ(settings->currentProfileIndex(), c.index);
        EXPECT_EQ(settings->currentProfileName(), c.active);
        // The pop-up shows the names and no choice for a profile outside them.
        QComboBox* combo = dialog->profilesCombo();
        ASSERT_EQ(combo->count(), static_cast<int>(c.list.size()));
        // An index at or past the end means no current item, which a combo box reports as -1.
        EXPECT_EQ(combo->currentIndex(), c.index < combo->count() ? c.index : -1);
        EXPECT_EQ(dialog->profileNameLabel()->text().toStdString(), c.buttonText);
        // With no current item, the closed pop-up shows its placeholder text.
        const QString boxShows = combo->currentIndex() < 0 ? combo->placeholderText() : combo->currentText();
        EXPECT_EQ(boxShows.toStdString(), c.boxShows);
        EXPECT_EQ(combo->isEnabled(), c.boxEnabled);
    }
    // Choosing in the pop-up selects that profile.
    emit dialog->profilesCombo()->activated(0);
    EXPECT_EQ(selected, (std::vector<std::pair<int, std::string>> { { 0, "Home" } }));
}

// What a menu holds: title (or "-" for a separator), tag, checked, enabled.
struct MenuItem {
    std::string title;
    int tag;
    bool checked;
    bool enabled;
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
    // Lets gtest print unequal items in a readable form.
    friend std::ostream& operator<<(std::ostream& os, const MenuItem& item)
    {
        return os << item.title << "/" << item.tag << (item.checked ? "/on" : "/off")
                  << (item.enabled ? "/enabled" : "/disabled");
    }
};

std::vector<MenuItem> Shown(QMenu& menu)
{
    // Popping up the menu emits aboutToShow, which is when the menus rebuild from the profile
    // files.
    menu.popup(QPoint(0, 0));
    std::vector<MenuItem> items;
    for (QAction* action : menu.actions()) {
        // A separator's entry is fixed, so its text and data play no part in the comparison.
        if (action->isSeparator())
            items.push_back({ "-", 0, false, true });
        else
            items.push_back(
                { action->text().toStdString(), action->data().toInt(), action->isChecked(), action->isEnabled() });
    }
    menu.hide();
    return items;
}

TEST_F(GlobalSettingsTest, TheMenusAreRebuiltFromTheProfileFilesEachTimeTheyShow)
{
    std::vector<std::pair<int, std::string>> chosen;
    // The callback records each triggered item's tag and title.
    MenuFileDelegate delegate([&](int tag, const std::string& title) { chosen.emplace_back(tag, title); });
    QMenu top;
    QMenu* sub = top.addMenu(QStringLiteral("Profiles"));
    QMenu file;
    // The two attachments differ by their flag: the first shows only profile items, while the
    // second also adds a separator, New Profile (tag 1) and Save Profile As (tag 2).
    delegate.attach(sub, true);
    delegate.attach(&file, false);
    const MenuItem separator { "-", 0, false, true };
    const MenuItem newProfile { "New Profile...", 1, false, true };
    const MenuItem saveAs { "Save Profile As...", 2, false, true };

    AddProfileFile("default");
    SetActive("Default");
    // With only the default profile, there is one disabled placeholder with tag -1.
    EXPECT_EQ(Shown(*sub), (std::vector<MenuItem> { { "No Profile Defined", -1, false, false } }));
    EXPECT_EQ(Shown(file), (std::vector<MenuItem> { separator, newProfile, saveAs }));

    AddProfileFile("Office");
    AddProfileFile("Home");
    SetActive("Office");
    const MenuItem home { "Home", 0, false, true };
    const MenuItem office { "Office", 0, true, true };
    // The names are sorted, profile items have tag 0, and the active profile is the checked one.
    EXPECT_EQ(Shown(*sub), (std::vector<MenuItem> { home, office }));
    EXPECT_EQ(Shown(file), (std::vector<MenuItem> { home, office, separator, newProfile, saveAs }));

    // Only a byte-for-byte match is checked.
    SetActive("office");
    EXPECT_EQ(Shown(*sub), (std::vector<MenuItem> { home, { "Office", 0, false, true } }));

    // Showing the file menu first rebuilds its actions from the current files before they are
    // triggered.
    Shown(file);
    for (QAction* action : file.actions()) {
        if (!action->isSeparator())
            action->trigger();
    }
    EXPECT_EQ(chosen,
        (std::vector<std::pair<int, std::string>> {
            { 0, "Home" }, { 0, "Office" }, { 1, "New Profile..." }, { 2, "Save Profile As..." } }));
}

// A profile is named by its file, and a file name may hold any character but "/": the menus and the settings
// window show the names as they are written, and choosing one gives that name.
TEST_F(GlobalSettingsTest, ProfileNamesShowAsTheyAreWritten)
{
    // "&" is a mnemonic mark in menu text, and "<b>" looks like markup to a label. Both names must
    // still show as written.
    AddProfileFile("R&D");
    AddProfileFile("<b>Lab");
    SetActive("<b>Lab");
    settings->updateSettings();
    EXPECT_EQ(dialog->profileNameLabel()->text().toStdString(), "<b>Lab");
    EXPECT_TRUE(test::ShowsTextAsWritten(*dialog->profileNameLabel()));

    std::vector<std::string> chosen;
    MenuFileDelegate delegate([&](int, const std::string& title) { chosen.push_back(title); });
    QMenu menu;
    delegate.attach(&menu, false);
    // Popping up the menu builds its items from the files.
    menu.popup(QPoint(0, 0));
    std::vector<std::string> shown;
    for (QAction* action : menu.actions()) {
        // Only profile items are kept; the fixed items and separators are skipped.
        if (action->data().toInt() != kProfileItemTag || action->isSeparator())
            continue;
        // What the menu draws: the title with its mnemonic marks resolved.
        shown.push_back(action->iconText().toStdString());
        action->trigger();
    }
    menu.hide();
    // Sorted by byte: "<" comes before "R".
    EXPECT_EQ(shown, (std::vector<std::string> { "<b>Lab", "R&D" }));
    EXPECT_EQ(chosen, (std::vector<std::string> { "<b>Lab", "R&D" }));
}

TEST_F(GlobalSettingsTest, TheLogFileBoxNamesTheExtensionsLogsFolder)
{
    // The current hooks are copied so that only the message box hook is added, and then restored
    // afterwards.
    std::shared_ptr<const CoreHooks> saved = CurrentCoreHooks();
    CoreHooks hooks = *saved;
    AddMessageBoxUIHook(hooks);
    SetCoreHooks(hooks);
    const test::TempDir extensionHome;
    const struct {
        const char* name;
        std::string variable;
        std::string logs;
    } cases[] = {
        { "a home of its own", extensionHome.str(), extensionHome.str() + "/Logs" },
        // The extension runs as root, whoever runs the application.
        { "the default home", "", "/var/lib/corvantis-extension/Logs" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv variable("CORVANTIS_EXTENSION_HOME", c.variable);
        // A new script for each case holds only the box from this case's click.
        MessageBoxScript boxes;
        dialog->logFileButton()->click();
        // Exactly one box, with no buttons, flags 0 and an accessory width of 400.
        ASSERT_EQ(boxes.requests().size(), 1u);
        const MessageBoxScript::Request& box = boxes.requests()[0];
        EXPECT_EQ(box.caption, "Log File Path");
        EXPECT_EQ(box.message,
            c.logs + "/\n\nTo copy the log to your home folder, please run in a terminal:\nsudo cp -r " + c.logs
                + " ~/Corvantis-Logs && sudo chown -R \"$(id -un)\" ~/Corvantis-Logs");
        EXPECT_EQ(box.flags, 0);
        EXPECT_EQ(box.accessoryWidth, 400);
        EXPECT_TRUE(box.buttons.empty());
    }
    SetCoreHooks(*saved);

    // The traffic folder under the home is opened through the openFolder seam.
    dialog->trafficFolderButton()->click();
    EXPECT_EQ(openedFolders, std::vector<std::string> { (home / "Traffic").string() });
}

} // namespace
} // namespace corvantis
