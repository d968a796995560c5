#pragma once

#include <QDialog>

#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace corvantis {

// The sheet that edits the ports excluded from processing: one text for UDP and one for TCP, each a list of
// port numbers separated by commas, semicolons, spaces or line feeds. Each text is checked as it is typed
// (PortListValidator): an edit that would make a valid list invalid is not taken, and the reason shows below the
// fields. Save ends the modal run with 1 when both texts are valid lists; otherwise (a text stored invalid, not
// mended yet) it shows the reason in a box captioned "Cannot save ports" and the sheet stays open with the texts
// as they are. Cancel ends the run with 0. The caller stores the texts.
//
// GUI thread only.
class ExcludedPortsSheet final : public QDialog {
    Q_OBJECT
public:
    explicit ExcludedPortsSheet(QWidget* parent = nullptr);
    ~ExcludedPortsSheet() override;
    ExcludedPortsSheet(const ExcludedPortsSheet&) = delete;
    ExcludedPortsSheet& operator=(const ExcludedPortsSheet&) = delete;

    void setPorts(const std::string& udp, const std::string& tcp);
    std::string udpPorts() const;
    std::string tcpPorts() const;

    QPlainTextEdit* udpField() const { return m_udp; }
    QPlainTextEdit* tcpField() const { return m_tcp; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    // The reason the last refused edit was not taken; empty after an accepted one.
    QLabel* errorLabel() const { return m_error; }

public slots:
    // End the modal run with 1 (Save) or 0 (Cancel).
    void saveExcludedPorts();
    void canselExcludedPorts();

private:
    // Checks `field`'s new text and puts `accepted` back when the edit is refused.
    void checkTyped(QPlainTextEdit* field, QString& accepted);

    QPlainTextEdit* m_udp;
    QPlainTextEdit* m_tcp;
    QLabel* m_error;
    QString m_udpAccepted;
    QString m_tcpAccepted;
    QPushButton* m_save;
    QPushButton* m_cancel;
};

} // namespace corvantis
