/*
 * Builds the profile menu's rows from the profile files and rebuilds the menu from them each time
 * it is about to be shown, so the list follows profiles added or removed on disk.
 * BuildProfileMenuRows does no UI work: it marks the active profile checked, then adds either a
 * placeholder for an empty submenu or a separator with the New and Save As rows. A chosen row is
 * passed to the SelectProfile callback with its tag and title.
 */
#include "app/ui/MenuFileDelegate.h"

#include "core/profile/CorvantisApp.h"
#include "core/profile/ProfileStorage.h"

#include <QAction>
#include <QMenu>

namespace corvantis {

std::vector<ProfileMenuRow> BuildProfileMenuRows(
    const std::vector<std::string>& names, const std::string& active, bool submenu)
{
    std::vector<ProfileMenuRow> rows;
    for (const std::string& name : names)
        rows.push_back(ProfileMenuRow { name, kProfileItemTag, name == active, true, false });
    // Example: with names a and b, active b and no submenu, the rows are a, b checked, a
    // separator, New and Save As. As a submenu with no names, only the disabled placeholder is
    // shown.
    if (submenu) {
        if (names.empty())
            rows.push_back(ProfileMenuRow { kNoProfileDefinedTitle, kNoProfileTag, false, false, false });
        return rows;
    }
    rows.push_back(ProfileMenuRow { "", kProfileItemTag, false, true, true });
    rows.push_back(ProfileMenuRow { kNewProfileTitle, kNewProfileTag, false, true, false });
    rows.push_back(ProfileMenuRow { kSaveProfileAsTitle, kSaveProfileAsTag, false, true, false });
    return rows;
}

MenuFileDelegate::MenuFileDelegate(SelectProfile selectProfile, QObject* parent)
    : QObject(parent)
    , m_selectProfile(std::move(selectProfile))
{
}

MenuFileDelegate::~MenuFileDelegate() = default;

void MenuFileDelegate::attach(QMenu* menu, bool submenu)
{
    connect(menu, &QMenu::aboutToShow, this, [this, menu, submenu] { menuNeedsUpdate(menu, submenu); });
}

void MenuFileDelegate::menuNeedsUpdate(QMenu* menu, bool submenu)
{
    menu->clear();
    // With no app object, no name matches, so no row is checked.
    const std::string active = theApp ? theApp->GetSettings().ActiveProfile : std::string();
    for (const ProfileMenuRow& row : BuildProfileMenuRows(ListProfileFiles(false), active, submenu)) {
        if (row.separator) {
            menu->addSeparator();
            continue;
        }
        // A "&" in a profile's name is a character of the name, not the mark of a shortcut letter.
        QAction* action = menu->addAction(QString::fromStdString(row.title).replace(u'&', QStringLiteral("&&")));
        action->setData(row.tag);
        action->setEnabled(row.enabled);
        if (row.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        // The menu deletes its actions when it is cleared or destroyed, and the connection with them.
        connect(action, &QAction::triggered, this, [this, tag = row.tag, title = row.title] {
            if (m_selectProfile)
                m_selectProfile(tag, title);
        });
    }
}

} // namespace corvantis
