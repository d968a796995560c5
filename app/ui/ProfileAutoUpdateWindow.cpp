/*
 * Edits the auto-update settings of the active profile in a modal dialog.
 * RunProfileAutoUpdateDialog copies the caller's values into the widgets and runs exec, and it
 * copies the widgets back only when the run ends with a nonzero code. OK, while the update is on,
 * and Update Now both go through checkUrl. It reads the trimmed URL and refuses an empty or
 * non-http(s) address with a message box. For an unexpected ending it asks the user whether to go
 * on. The Update Now button stays disabled until a nonempty action is set.
 */
#include "app/ui/ProfileAutoUpdateWindow.h"

#include "core/foundation/MessageBox.h"
#include "core/foundation/StringUtils.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvantis {

namespace {

constexpr const char* kCaption = "Profile Update";
// Flags for the message boxes that only refuse; checkUrl returns false after them whatever the box
// answers.
constexpr int kRefusalFlags = 129;

// Lowers letters byte by byte. The cast to unsigned char keeps tolower defined for the bytes above
// 127 that UTF-8 text holds.
std::string Lower(std::string text)
{
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// compare clips the compared length at the text's end, so a text shorter than the prefix compares
// unequal instead of throwing.
bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first: for a shorter text, text.size() - suffix.size() would wrap around
    // to a huge unsigned value.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

ProfileAutoUpdateWindow::ProfileAutoUpdateWindow(QWidget* parent)
    : QDialog(parent)
    , m_enabled(new QCheckBox(QStringLiteral("Update the active profile automatically")))
    , m_url(new QLineEdit())
    , m_folder(new QCheckBox(QStringLiteral("The URL points to a folder")))
    , m_keepCred(new QCheckBox(QStringLiteral("Keep the proxies' credentials on update")))
    , m_ok(new QPushButton(QStringLiteral("OK")))
    , m_cancel(new QPushButton(QStringLiteral("Cancel")))
    , m_updateNow(new QPushButton(QStringLiteral("Update Now")))
{
    setObjectName(QStringLiteral("profileAutoUpdateWindow"));
    setWindowTitle(QString::fromLatin1(kCaption));
    setModal(true);
    m_enabled->setObjectName(QStringLiteral("updateEnabled"));
    m_url->setObjectName(QStringLiteral("updateUrl"));
    m_url->setPlaceholderText(QStringLiteral("https://"));
    m_folder->setObjectName(QStringLiteral("urlIsFolder"));
    m_keepCred->setObjectName(QStringLiteral("keepCred"));
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_ok->setDefault(true);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_updateNow->setObjectName(QStringLiteral("updateNowButton"));
    // Not auto-default, so it never becomes the button that Return presses, even while it has
    // focus.
    m_updateNow->setAutoDefault(false);
    // Disabled until setUpdateNowAction gives it a nonempty action.
    m_updateNow->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_enabled);
    auto* form = new QFormLayout();
    form->addRow(QStringLiteral("URL:"), m_url);
    layout->addLayout(form);
    layout->addWidget(m_folder);
    layout->addWidget(m_keepCred);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(m_updateNow);
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);

    connect(m_ok, &QPushButton::clicked, this, [this] { onOK(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { onCancel(); });
    connect(m_updateNow, &QPushButton::clicked, this, [this] { onUpdateNow(); });
}

ProfileAutoUpdateWindow::~ProfileAutoUpdateWindow() = default;

bool ProfileAutoUpdateWindow::doModal()
{
    // exec returns the code given to done: 1 from OK and 0 from Cancel. Escape and the window's
    // close button reject, which also gives 0.
    const int response = exec();
    close();
    return response != 0;
}

void ProfileAutoUpdateWindow::onOK()
{
    // With the update off, the URL is not checked at all, so any text, even empty, is accepted and
    // stored.
    if (!updateEnabled() || checkUrl())
        done(1);
}

void ProfileAutoUpdateWindow::onCancel()
{
    done(0);
}

void ProfileAutoUpdateWindow::setUpdateNowAction(AutoUpdateNow action)
{
    m_updateNowAction = std::move(action);
    // An empty std::function converts to false, so setting an empty action disables the button
    // again.
    m_updateNow->setEnabled(static_cast<bool>(m_updateNowAction));
}

void ProfileAutoUpdateWindow::onUpdateNow()
{
    // Checks the URL whether or not the update is on. The action gets the values shown; the
    // caller's values change only if the run later ends with OK.
    if (m_updateNowAction && checkUrl())
        m_updateNowAction({ updateEnabled(), updateUrl(), urlIsFolder(), keepCred() });
}

bool RunProfileAutoUpdateDialog(ProfileAutoUpdateValues& values, const AutoUpdateNow& updateNow)
{
    ProfileAutoUpdateWindow window;
    window.setUpdateEnabled(values.enabled);
    window.setUpdateUrl(values.url);
    window.setUrlIsFolder(values.urlIsFolder);
    window.setKeepCred(values.keepCred);
    window.setUpdateNowAction(updateNow);
    if (!window.doModal())
        return false;
    // Reached only on a nonzero result, so Cancel leaves `values` as they were passed in.
    values = { window.updateEnabled(), window.updateUrl(), window.urlIsFolder(), window.keepCred() };
    return true;
}

bool ProfileAutoUpdateWindow::checkUrl() const
{
    const std::string url = updateUrl();
    if (url.empty()) {
        MessageBox("Update URL canot be empty.", kCaption, kRefusalFlags);
        return false;
    }
    const std::string lower = Lower(url);
    if (!StartsWith(lower, "http://") && !StartsWith(lower, "https://")) {
        MessageBox(
            "Incorrect URL. Please make sure that it starts with \"http://\" or \"https://\"", kCaption, kRefusalFlags);
        return false;
    }
    if (urlIsFolder()) {
        if (!EndsWith(url, "/"))
            return MessageBox("URL doesn't look like the one that points to a folder. Ending '/' is expected.\n"
                              "Continue anyway?",
                       kCaption, kMbYesNo)
                == kMbAnswerYes;
    } else if (!EndsWith(UrlBeforeQuery(lower), ".ppx")) {
        // The file's name ends where the path does: a signed link carries a query after it.
        return MessageBox("Unexpected URL. The target file doesn't have '.ppx' extension.\nContinue anyway?", kCaption,
                   kMbYesNo)
            == kMbAnswerYes;
    }
    return true;
}

bool ProfileAutoUpdateWindow::updateEnabled() const
{
    return m_enabled->isChecked();
}

void ProfileAutoUpdateWindow::setUpdateEnabled(bool enabled)
{
    m_enabled->setChecked(enabled);
}

std::string ProfileAutoUpdateWindow::updateUrl() const
{
    // A URL copied with its line or with blanks around it comes without them: the field keeps a pasted line
    // break, which would end up in the stored address and the update's request.
    return m_url->text().trimmed().toStdString();
}

void ProfileAutoUpdateWindow::setUpdateUrl(const std::string& url)
{
    m_url->setText(QString::fromStdString(url));
}

bool ProfileAutoUpdateWindow::urlIsFolder() const
{
    return m_folder->isChecked();
}

void ProfileAutoUpdateWindow::setUrlIsFolder(bool folder)
{
    m_folder->setChecked(folder);
}

bool ProfileAutoUpdateWindow::keepCred() const
{
    return m_keepCred->isChecked();
}

void ProfileAutoUpdateWindow::setKeepCred(bool keep)
{
    m_keepCred->setChecked(keep);
}

} // namespace corvantis
