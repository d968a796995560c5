#pragma once

#include "app/ProfileDocuments.h"

#include <QDialog>

#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace corvantis {

// The dialog that edits where the active profile is updated from: whether the update is on, its URL, whether
// the URL names a folder (the profile's file name is appended) and whether the proxies' credentials survive an
// update. The caller fills the four values before the run and reads them after it.
//
// The URL is the field's text without the blanks and line breaks around it. OK checks it while the update is on: it
// must not be empty and must start with "http://" or "https://" (any letter case); a folder URL should end with "/", a
// file URL's path (before any "?" or "#") with ".ppx" (any letter case), and when it does not the user is asked whether
// to go on. A refusal keeps the
// dialog open. "Update Now" passes the same checks (whether the update is on or not) and then runs the update action
// with the values shown; the dialog stays open.
//
// GUI thread only.
class ProfileAutoUpdateWindow final : public QDialog {
    Q_OBJECT
public:
    explicit ProfileAutoUpdateWindow(QWidget* parent = nullptr);
    ~ProfileAutoUpdateWindow() override;
    ProfileAutoUpdateWindow(const ProfileAutoUpdateWindow&) = delete;
    ProfileAutoUpdateWindow& operator=(const ProfileAutoUpdateWindow&) = delete;

    // Runs the dialog modally; true unless it ended with 0 (Cancel).
    bool doModal();
    // OK: ends the run with 1 when the values pass the checks above, else keeps the dialog open.
    void onOK();
    // Ends the run with 0.
    void onCancel();
    // What "Update Now" runs; without one the button is disabled.
    void setUpdateNowAction(AutoUpdateNow action);
    void onUpdateNow();

    bool updateEnabled() const;
    void setUpdateEnabled(bool enabled);
    std::string updateUrl() const;
    void setUpdateUrl(const std::string& url);
    bool urlIsFolder() const;
    void setUrlIsFolder(bool folder);
    bool keepCred() const;
    void setKeepCred(bool keep);

    QCheckBox* enabledBox() const { return m_enabled; }
    QLineEdit* urlEdit() const { return m_url; }
    QCheckBox* folderBox() const { return m_folder; }
    QCheckBox* keepCredBox() const { return m_keepCred; }
    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* updateNowButton() const { return m_updateNow; }

private:
    // Whether the values may be accepted; shows the refusal or asks the question.
    bool checkUrl() const;

    QCheckBox* m_enabled;
    QLineEdit* m_url;
    QCheckBox* m_folder;
    QCheckBox* m_keepCred;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    QPushButton* m_updateNow;
    AutoUpdateNow m_updateNowAction;
};

// The program's dialog as ProfileDocuments' autoUpdateDialog seam: filled from `values`, and on OK `values`
// take what it shows.
bool RunProfileAutoUpdateDialog(ProfileAutoUpdateValues& values, const AutoUpdateNow& updateNow);

} // namespace corvantis
