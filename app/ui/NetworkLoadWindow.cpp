/*
 * Shows a progress window for an extension bring-up that callers on any thread drive without
 * blocking. Each content change is queued to the GUI thread, where applyContent swaps the text,
 * caption and button action and changes the window's height by the change in text height. doModal
 * claims the atomic run flag and queues the show. finishModal queues finishNow, and Cancel calls
 * it directly; it clears the flag and hides the window only if a run was in progress. Button
 * handlers are stored under the mutex, copied out under it and called after it is released.
 */
#include "app/ui/NetworkLoadWindow.h"

#include "app/ExtensionControl.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include <pwd.h>
#include <unistd.h>

#include <utility>
#include <vector>

#ifndef CORVANTIS_SUPPORT_EMAIL
#define CORVANTIS_SUPPORT_EMAIL "support@corvantis.invalid"
#endif

namespace corvantis {

namespace {

// Fixed width of the message field. textHeight wraps at this width, so the field's height depends
// only on the text and the font.
constexpr int kMessageWidth = 400;
// Height of the box that textHeight measures in: a tall box lets boundingRect report the full
// wrapped height of any message shorter than it.
constexpr int kLargestTextHeight = 10000;
constexpr const char* kRetry = "Retry";

// Reads the real user's login name with the reentrant getpwuid_r. When the lookup fails or finds
// no name, it returns the uid as decimal text, e.g. uid 501 gives "501".
std::string RealUserName()
{
    const uid_t uid = getuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggested size, and a fixed 16384-byte buffer is used
    // then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return std::to_string(uid);
}

} // namespace

// An empty loginName is replaced by the real user's name here, before any approval text can use
// it. The widgets are created without a parent and are reparented to the dialog when the layout
// takes them.
NetworkLoadWindow::NetworkLoadWindow(std::string loginName, QWidget* parent)
    : QDialog(parent)
    , m_loginName(loginName.empty() ? RealUserName() : std::move(loginName))
    , m_message(new QLabel())
    , m_action(new QPushButton(QString::fromLatin1(kRetry)))
    , m_cancel(new QPushButton(QStringLiteral("Cancel")))
{
    setObjectName(QStringLiteral("networkLoadWindow"));
    setWindowTitle(QStringLiteral("Corvantis"));
    // Application modal: while shown, the window blocks input to the program's other windows, but
    // doModal still returns at once.
    setWindowModality(Qt::ApplicationModal);
    m_message->setObjectName(QStringLiteral("messageField"));
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Starts the field at the height of empty text, the same base from which the first
    // applyContent measures the old text's height.
    m_message->setFixedSize(kMessageWidth, textHeight(QString()));
    m_action->setObjectName(QStringLiteral("actionButton"));
    m_action->setDefault(true);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_message);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_action);
    layout->addLayout(buttons);
    // Sizes the window to the layout before the first message. Each applyContent then adds only
    // the difference in text height to the current height.
    adjustSize();

    connect(m_action, &QPushButton::clicked, this, [this] { onActionButton(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { onCancel(); });
}

NetworkLoadWindow::~NetworkLoadWindow() = default;

void NetworkLoadWindow::queue(std::function<void()> body)
{
    // Queued with the window as context: Qt drops the call if the window is destroyed before it runs.
    QMetaObject::invokeMethod(this, std::move(body), Qt::QueuedConnection);
}

// Only one caller wins the compare-exchange while no run is in progress. A second doModal returns
// false and leaves the first run's cancel handler in place. The handler is stored at once; the
// showing is queued.
bool NetworkLoadWindow::doModal(Action cancelHandler)
{
    bool expected = false;
    if (!m_modalInProgress.compare_exchange_strong(expected, true))
        return false;
    {
        MutexLock lock(m_mutex);
        m_cancelButtonHandler = std::move(cancelHandler);
    }
    // raise and activateWindow bring a window that is already shown, or behind others, to the
    // front.
    queue([this] {
        show();
        raise();
        activateWindow();
    });
    return true;
}

bool NetworkLoadWindow::getModalInProgress() const
{
    return m_modalInProgress.load();
}

void NetworkLoadWindow::finishModal()
{
    finishModalWithCode(1);
}

void NetworkLoadWindow::finishModalWithCode(int /*code*/)
{
    queue([this] { finishNow(); });
}

// The compare-exchange makes ending a run idempotent: a queued finish that arrives after Cancel
// finds the flag already false and does nothing.
void NetworkLoadWindow::finishNow()
{
    bool expected = true;
    if (m_modalInProgress.compare_exchange_strong(expected, false))
        hide();
}

// The handler is copied under the lock and called outside it, so the lock is never held while a
// handler runs. An empty Action does nothing.
void NetworkLoadWindow::onActionButton()
{
    Action handler;
    {
        MutexLock lock(m_mutex);
        handler = m_actionButtonHandler;
    }
    if (handler)
        handler();
}

void NetworkLoadWindow::onCancel()
{
    // The run ends before the handler is called, so the handler sees getModalInProgress false and
    // may start a new run with doModal.
    finishNow();
    Action handler;
    {
        MutexLock lock(m_mutex);
        handler = m_cancelButtonHandler;
    }
    if (handler)
        handler();
}

// QDialog routes Escape and the window's close button here. Sending them through onCancel clears
// the run flag and calls the cancel handler, as the Cancel button does.
void NetworkLoadWindow::reject()
{
    onCancel();
}

int NetworkLoadWindow::textHeight(const QString& text) const
{
    const QFontMetrics metrics(m_message->font());
    return metrics.boundingRect(QRect(0, 0, kMessageWidth, kLargestTextHeight), Qt::TextWordWrap, text).height();
}

void NetworkLoadWindow::updateContentToMessage(const std::string& message, const std::string& caption, Action action)
{
    // The strings are converted before queuing, so the caller's std::string need not outlive the
    // call. The handler moves into the lambda and on into applyContent.
    queue([this, text = QString::fromStdString(message), title = QString::fromStdString(caption),
              handler = std::move(action)]() mutable { applyContent(text, title, std::move(handler)); });
}

void NetworkLoadWindow::applyContent(const QString& message, const QString& caption, Action action)
{
    // Example: window 150 high, old text 16 pixels, new text 48 pixels: the field becomes 48 and
    // the window 182. The old height is measured again from the label's current text; it is not
    // stored.
    const int oldHeight = textHeight(m_message->text());
    const int newHeight = textHeight(message);
    const int windowHeight = height() + newHeight - oldHeight;
    m_message->setText(message);
    m_message->setFixedHeight(newHeight);
    {
        MutexLock lock(m_mutex);
        m_actionButtonHandler = std::move(action);
    }
    m_action->setText(caption);
    // The layout's minimum follows the field at once, so that a shorter text may shrink the window.
    layout()->activate();
    // The width is kept; only the height follows the text.
    resize(width(), windowHeight);
}

QString NetworkLoadWindow::currentMessage() const
{
    return m_message->text();
}

QString NetworkLoadWindow::actionButtonCaption() const
{
    return m_action->text();
}

void NetworkLoadWindow::updateContentToNetworkWait(Action retry)
{
    updateContentToMessage("Waiting for network initialization...", kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToSysExtLoad(Action retry)
{
    updateContentToMessage("System Extension initialization is in progress...", kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToSysExtFail(Action retry)
{
    updateContentToMessage("System Extension initialization is failed", kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToSysExtFailOnManagedDevice(Action retry)
{
    updateContentToMessage("System Extension initialization failed.\n\nYou appear to be on a Managed Device. Please "
                           "ask your administrator to allow Corvantis System Extension.",
        kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToSysExtAllow(Action action)
{
    updateContentToMessage(SysExtApprovalText(m_loginName), kRetry, std::move(action));
}

void NetworkLoadWindow::updateContentToXPCConnection(Action retry)
{
    updateContentToMessage("Establishing the XPC connection...", kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToVpnCreation(Action retry)
{
    updateContentToMessage("Please allow Corvantis to filter network content.", kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToDnsProxyCreation(Action retry)
{
    updateContentToMessage("DNSProxy starting...", kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToVpnStart(Action retry)
{
    updateContentToMessage("AppProxy starting...", kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToSendWakeSignal(Action retry)
{
    updateContentToMessage("Establishing the AppProxy IPC connection...", kRetry, std::move(retry));
}

void NetworkLoadWindow::updateContentToWakeSignalFailed(Action reinitialize)
{
    updateContentToMessage(
        "The system failed to load Corvantis System Extension.\n\nWould you like to re-initialize it again?",
        "Re-initialize", std::move(reinitialize));
}

void NetworkLoadWindow::updateContentToSysExtRemoveFailed()
{
    updateContentToMessage("Cannot remove Corvantis System Extension.\n\nPlease reinstall Corvantis and try again.",
        "Keep log window", [this] { finishModalWithCode(0); });
}

void NetworkLoadWindow::updateContentToError(const std::string& error, Action retry)
{
    // The error text is data: it may hold "%" and must show as it came.
    std::string message = "Corvantis System Extension failed to initialize.\n\n";
    message += error;
    message += "\n\nPlease try again or contact ";
    message += CORVANTIS_SUPPORT_EMAIL;
    updateContentToMessage(message, kRetry, std::move(retry));
}

} // namespace corvantis
