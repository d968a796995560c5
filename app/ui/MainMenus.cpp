// The main window's menus: profiles, the editors and sheets, the settings, the views and help.

#include "app/CorvantisAppDelegate.h"
#include "app/ui/ActionRemoval.h"
#include "app/ui/GlobalSettings.h"
#include "app/ui/MainWindow.h"
#include "app/ui/MenuFileDelegate.h"
#include "app/ui/NSProfileUI.h"
#include "app/ui/ProfileEncryption.h"
#include "app/ui/SystemRulesDelegate.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisAppUI.h"
#include "platform/NotificationCenter.h"

#include <QMenuBar>

namespace corvantis {

namespace {

// What the menus keep for the window's life: the settings object they show, and the observers that keep the
// quit item's title and the settings current.
class MenuState final : public QObject {
public:
    // The settings are reloaded whenever the global-updated notification arrives, for as long as
    // this object lives.
    explicit MenuState(QObject* parent)
        : QObject(parent)
    {
        m_globalUpdated = NotificationCenter::defaultCenter().addObserver(
            kGlobalUpdatedNotification, [this](const Notification&) { settings.updateSettings(); });
    }
    // Both observers are removed here, so neither callback runs after the MenuState is destroyed.
    ~MenuState() override
    {
        NotificationCenter::defaultCenter().removeObserver(m_globalUpdated);
        settings.announcer().remove(m_titleObserver);
    }
    MenuState(const MenuState&) = delete;
    MenuState& operator=(const MenuState&) = delete;

    // Quit's title follows only changes announced for kQuitMenuTitle; the immediate update sets it
    // from the current settings.
    void followQuitTitle(QAction* quit)
    {
        const auto update = [this, quit] { quit->setText(QString::fromStdString(settings.quitMenuTitle())); };
        m_titleObserver = settings.announcer().observe([update](const std::string& property) {
            if (property == GlobalSettings::kQuitMenuTitle)
                update();
        });
        update();
    }

    GlobalSettings settings;

private:
    NotificationCenter::ObserverId m_globalUpdated {};
    PropertyAnnouncer::ObserverId m_titleObserver {};
};

// The profile editor with the removal and password windows it asks through; its statistics actions clear what
// the main window shows.
void ShowEditor(CorvantisAppDelegate& delegate)
{
    CCorvantisAppUI* app = GetAppUI();
    if (!app)
        return;
    // These function-local statics are created the first time the editor opens and reused for
    // every later opening; they are never deleted.
    static ActionRemoval* removal = new ActionRemoval();
    static ProfileEncryptionDialogs* passwords = new ProfileEncryptionDialogs();
    NSProfileSeams seams;
    seams.requestNewAction = removal->seam();
    seams.getPassword
        = [](const std::string& prefill, bool confirm) { return passwords->askPassword(prefill, confirm); };
    NSProfileUI::Seams windowSeams;
    // These lambdas hold the delegate by reference, so the delegate must outlive the editor
    // window.
    windowSeams.clearShownStatistics = [&delegate] { delegate.clearStatistics(); };
    windowSeams.clearShownTraffic = [&delegate] { delegate.clearTraffic(); };
    ShowProfileEditor(*app, std::move(seams), std::move(windowSeams));
}

} // namespace

void AddMainMenus(QMainWindow& window, CorvantisAppDelegate& delegate)
{
    // Parented to the window, the state lives as long as the window, and so does everything
    // parented to it. The lambdas below hold it as a raw pointer on that basis.
    auto* state = new MenuState(&window);
    // Loaded before the quit title and the settings dialog read the settings.
    state->settings.updateSettings();
    const auto selectProfile
        = [&delegate](int tag, const std::string& title) { delegate.documents().selectProfile(tag, title); };
    auto* profiles = new MenuFileDelegate(selectProfile, state);
    QMenuBar* bar = window.menuBar();
    // The menu is the connection's context, so the connection ends when the menu is destroyed.
    const auto add = [](QMenu* menu, const char* text, auto action) {
        QObject::connect(menu->addAction(QString::fromUtf8(text)), &QAction::triggered, menu, action);
    };

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    // As a submenu, the profile list shows only profile names, or one disabled row when there are
    // none.
    profiles->attach(file->addMenu(QStringLiteral("Profiles")), true);
    add(file, "New Profile", [&delegate] { delegate.documents().newDocument(); });
    add(file, "Open Profile...", [&delegate] { delegate.documents().openDocument(); });
    add(file, "Save Profile As...", [&delegate] { delegate.documents().saveDocument(); });
    add(file, "Import Profiles...", [&delegate] { delegate.documents().importV2Profiles(); });
    add(file, "Export Profile...", [&delegate] { delegate.documents().exportDocument(); });
    add(file, "Manage Profiles...", [&delegate] { delegate.documents().manageProfiles(); });
    file->addSeparator();
    QAction* quit = file->addAction(QString());
    // QuitRole lets Qt place the item where the platform puts its quit command.
    quit->setMenuRole(QAction::QuitRole);
    // Titled to keep the extension working, the item must keep it so even where a plain quit would stop it.
    QObject::connect(quit, &QAction::triggered, &delegate, [&delegate, state] {
        // keepRunningOnClose is read at click time, so a settings change applies without
        // rebuilding the menu.
        if (state->settings.keepRunningOnClose())
            delegate.keepVPNAndExit();
        else
            delegate.quit();
    });
    state->followQuitTitle(quit);

    QMenu* profile = bar->addMenu(QStringLiteral("&Profile"));
    // The editor's texts send the user to "Profile->Proxying Rules".
    add(profile, "Proxying Rules...", [&delegate] { ShowEditor(delegate); });
    // A SystemRulesDelegate is made on the stack for each use, with the window as its parent.
    add(profile, "System Rules...", [&window] { SystemRulesDelegate(&window).editRules(); });
    add(profile, "Excluded Ports...", [&delegate] { delegate.showExcludedPorts(); });
    add(profile, "Profile Auto Update...", [&delegate] { delegate.documents().profileAutoUpdate(); });

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    add(view, "Traffic Graph", [&delegate] { delegate.setGraphShown(true); });
    add(view, "Connections", [&delegate] { delegate.setConnectionsShown(true); });
    add(view, "Statistics", [&delegate] { delegate.setStatisticsShown(true); });
    add(view, "Clear Statistics", [&delegate] { delegate.clearStatistics(); });
    add(view, "Clear Traffic", [&delegate] { delegate.clearTraffic(); });
    view->addSeparator();
    add(view, "Settings...", [&window, state, selectProfile] {
        // A modal dialog over the shared settings object, created and destroyed on each use.
        GlobalSettingsDialog dialog(state->settings, selectProfile, &window);
        dialog.exec();
    });

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    add(help, "Documentation", [&delegate] { delegate.openDocumentation(); });
    add(help, "Support", [&delegate] { delegate.openSupport(); });
    add(help, "About Corvantis", [] { PostShowAbout(); });
}

} // namespace corvantis
