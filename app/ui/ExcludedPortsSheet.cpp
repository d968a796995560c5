/*
 * A modal sheet for editing two excluded-port texts, UDP and TCP. RunExcludedPortsSheet fills it
 * through setPorts, runs it and hands the field texts back. Each field's textChanged goes to
 * checkTyped, which keeps that field's last accepted text and puts it back when an edit turns a
 * valid list invalid. setPorts also sets these accepted texts. Save checks both texts again with
 * ValidatePorts before it ends the run with 1.
 */
#include "app/ui/ExcludedPortsSheet.h"

#include "app/CorvantisAppDelegate.h"
#include "app/PortList.h"
#include "app/ui/MainWindow.h"
#include "app/ui/SmallControls.h"
#include "core/foundation/MessageBox.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

namespace corvantis {

namespace {

QPlainTextEdit* PortsField(const char* name)
{
    auto* field = new QPlainTextEdit();
    field->setObjectName(QString::fromLatin1(name));
    // Tab moves the focus to the next control instead of putting a tab character into a port list.
    field->setTabChangesFocus(true);
    field->setMinimumHeight(60);
    return field;
}

} // namespace

int RunExcludedPortsSheet(CorvantisAppDelegate& delegate, std::string& udp, std::string& tcp)
{
    // When the delegate's window is not a MainWindow, the cast yields null and the sheet opens
    // without a parent.
    auto* window = dynamic_cast<MainWindow*>(delegate.window());
    ExcludedPortsSheet sheet(window);
    sheet.setPorts(udp, tcp);
    const int code = sheet.exec();
    // The field texts are written back on every result, Cancel included, so only the returned code
    // tells the caller whether to store them.
    udp = sheet.udpPorts();
    tcp = sheet.tcpPorts();
    return code;
}

ExcludedPortsSheet::ExcludedPortsSheet(QWidget* parent)
    : QDialog(parent)
    , m_udp(PortsField("excludedUdpPorts"))
    , m_tcp(PortsField("excludedTcpPorts"))
    , m_error(new QLabel())
{
    setObjectName(QStringLiteral("excludedPortsWindow"));
    setWindowTitle(QStringLiteral("Excluded Ports"));
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    auto* hint = new QLabel(QStringLiteral(
        "Connections to these ports are not processed. Separate the ports with commas, semicolons or spaces."));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    layout->addWidget(new QLabel(QStringLiteral("UDP ports:")));
    layout->addWidget(m_udp);
    layout->addWidget(new QLabel(QStringLiteral("TCP ports:")));
    layout->addWidget(m_tcp);
    m_error->setObjectName(QStringLiteral("portsError"));
    m_error->setStyleSheet(QStringLiteral("color: red"));
    layout->addWidget(m_error);

    auto* buttons = new QDialogButtonBox();
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("saveExcludedPorts"));
    m_save->setDefault(true);
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_cancel->setObjectName(QStringLiteral("canselExcludedPorts"));
    layout->addWidget(buttons);
    connect(m_save, &QPushButton::clicked, this, &ExcludedPortsSheet::saveExcludedPorts);
    connect(m_cancel, &QPushButton::clicked, this, &ExcludedPortsSheet::canselExcludedPorts);
    connect(m_udp, &QPlainTextEdit::textChanged, this, [this] { checkTyped(m_udp, m_udpAccepted); });
    connect(m_tcp, &QPlainTextEdit::textChanged, this, [this] { checkTyped(m_tcp, m_tcpAccepted); });
    resize(420, 300);
}

ExcludedPortsSheet::~ExcludedPortsSheet() = default;

void ExcludedPortsSheet::setPorts(const std::string& udp, const std::string& tcp)
{
    // Stored texts are shown as they are, valid or not: Save tells what is wrong with them.
    m_udpAccepted = QString::fromStdString(udp);
    m_tcpAccepted = QString::fromStdString(tcp);
    // Blocked so that filling the fields does not run checkTyped, which would put a stored text's
    // error on the label before anything is typed.
    const QSignalBlocker blockUdp(m_udp);
    const QSignalBlocker blockTcp(m_tcp);
    m_udp->setPlainText(m_udpAccepted);
    m_tcp->setPlainText(m_tcpAccepted);
    m_error->clear();
}

void ExcludedPortsSheet::checkTyped(QPlainTextEdit* field, QString& accepted)
{
    const QString text = field->toPlainText();
    QString error;
    if (PortListValidator::check(text, &error)) {
        accepted = text;
        m_error->clear();
        return;
    }
    m_error->setText(error);
    // A text that was no valid list before takes every edit, so that the user can mend it a step at a time.
    if (!PortListValidator::check(accepted)) {
        accepted = text;
        return;
    }
    // A refused edit is undone by restoring the accepted text, and the cursor moves back by the
    // length the edit added. For example, with "80,443" accepted, typing "x" after "80" gives
    // "80x,443" with the cursor at 3. The shift is 1, so the cursor returns to 2. The clamp keeps
    // the cursor inside the restored text when a paste or deletion makes the shift large.
    const int position = field->textCursor().position();
    const int shift = static_cast<int>(text.size() - accepted.size());
    // Without this, setPlainText would emit textChanged and run checkTyped again on the restored
    // text.
    const QSignalBlocker block(field);
    field->setPlainText(accepted);
    QTextCursor cursor = field->textCursor();
    cursor.setPosition(std::clamp(position - shift, 0, static_cast<int>(accepted.size())));
    field->setTextCursor(cursor);
}

std::string ExcludedPortsSheet::udpPorts() const
{
    return m_udp->toPlainText().toStdString();
}

std::string ExcludedPortsSheet::tcpPorts() const
{
    return m_tcp->toPlainText().toStdString();
}

void ExcludedPortsSheet::saveExcludedPorts()
{
    // UDP is checked first, so when both texts are invalid only the UDP reason is shown. The sheet
    // stays open and keeps both texts.
    for (const QPlainTextEdit* field : { m_udp, m_tcp }) {
        std::string error;
        if (!ValidatePorts(field->toPlainText().toStdString(), error)) {
            MessageBox(error, "Cannot save ports", 0);
            return;
        }
    }
    done(1);
}

void ExcludedPortsSheet::canselExcludedPorts()
{
    done(0);
}

} // namespace corvantis
