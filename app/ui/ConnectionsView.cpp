#include "app/ui/ConnectionsView.h"

#include "app/ui/ConnectionListModel.h"
#include "core/foundation/Log.h"
#include "core/foundation/LogMessage.h"
#include "core/profile/ConnRecord.h"
#include "core/profile/CorvantisApp.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <utility>

namespace corvantis {

namespace {

bool DebugConnList()
{
    return theApp && theApp->GetSettings().DebugConnList;
}

// Rows leave the table by themselves when their connections close. A table with single selection moves its
// current row, and with it the selection, to a neighbour of a removed current row: the user would find a
// connection selected that they never picked. Here the current row goes with its connection, and the selection
// with it.
class ConnectionsTable final : public QTableView {
public:
    using QTableView::QTableView;

protected:
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override
    {
        const QModelIndex current = currentIndex();
        if (current.isValid() && current.parent() == parent && current.row() >= start && current.row() <= end)
            selectionModel()->clearCurrentIndex();
        QTableView::rowsAboutToBeRemoved(parent, start, end);
    }
};

} // namespace

ConnectionsView::ConnectionsView(QWidget* parent)
    : QWidget(parent)
    , m_model(new ConnectionListModel(this))
    , m_table(new ConnectionsTable(this))
{
    m_table->setObjectName(QStringLiteral("connectionsTable"));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Widths for what the columns usually hold (a program's name, a host with its port, a rule with its proxy's
    // address), and never narrower than the column's title.
    const std::pair<int, const char*> columns[] = {
        { ConnectionListModel::kApplication, "firefox-esr, /usr/lib/firefox" },
        { ConnectionListModel::kTarget, "www.example.com:443" },
        { ConnectionListModel::kRule, "Default : 192.168.100.100:1080" },
        { ConnectionListModel::kStatus, "00:00:00" },
        { ConnectionListModel::kSent, "1023.99 KB" },
    };
    const QFontMetrics metrics(m_table->font());
    for (const auto& [column, sample] : columns) {
        const int wanted = metrics.horizontalAdvance(QString::fromLatin1(sample)) + 2 * metrics.averageCharWidth();
        m_table->setColumnWidth(column, std::max(wanted, m_table->horizontalHeader()->sectionSizeHint(column)));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
}

ConnectionsView::~ConnectionsView() = default;

void ConnectionsView::updateConnectionsList(const std::string& text)
{
    if (!window()->windowHandle()) {
        if (DebugConnList())
            CLogMessage(kLogDebug) << "Connections not updated -  window is null";
        return;
    }
    if (!isVisible()) {
        if (DebugConnList())
            CLogMessage(kLogDebug) << "Connections not updated - window is not visible";
        return;
    }
    const ConnectionListModel::UpdateCounts counts = m_model->update(ParseConnectionList(text));
    if (DebugConnList()) {
        CLogMessage(kLogDebug) << "Connections UI: data = " << text.size() << " old = " << counts.old
                               << " current = " << counts.current << " removed = " << counts.removed
                               << " new = " << counts.added << " res = " << counts.result;
    }
}

void ConnectionsView::reloadData()
{
    m_table->viewport()->update();
}

} // namespace corvantis
