/*
 * Presents the logged connection records as a flat Qt table. update reconciles the rows with a new
 * list of records: rows whose id left the list are removed, the rest are overwritten in order, and
 * the surplus is appended, each step wrapped in the model signals a view needs. data maps the
 * columns to a record's text fields, its opened and closed state to a text color, and UserRole to
 * its id.
 */
#include "app/ui/ConnectionListModel.h"

#include <QString>

#include <unordered_set>

namespace corvantis {

ConnectionListModel::ConnectionListModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

ConnectionListModel::UpdateCounts ConnectionListModel::update(const std::vector<CConnListItem>& records)
{
    UpdateCounts counts;
    counts.old = m_rows.size();
    counts.current = records.size();

    std::unordered_set<uint64_t> listed;
    for (const CConnListItem& record : records)
        listed.insert(record.id);
    // Rows whose connection left the list go, from the bottom up, one contiguous run at a time. A row beyond the
    // records' count (possible only when the rows repeated an id) goes too, so that the rows end as the list.
    size_t kept = 0;
    std::vector<CConnListItem>& rows = m_rows.rows();
    std::vector<bool> keep(rows.size(), false);
    for (size_t row = 0; row < rows.size(); ++row) {
        // Capping kept at the records' count keeps the remaining rows no more than the records, so
        // the overwrite below stays within records. Example: rows 1, 2, 3 and records 2, 4 keep
        // only row 2; rows 1 and 3 go in two runs.
        if (listed.count(rows[row].id) && kept < records.size()) {
            keep[row] = true;
            ++kept;
        }
    }
    counts.removed = m_rows.removeUnkept(
        keep,
        [this](size_t first, size_t last) {
            beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(last));
        },
        [this] { endRemoveRows(); });

    // The remaining rows take the records in order; the rest are appended in one insertion.
    const size_t overwritten = rows.size();
    // Rows are overwritten by position, not matched by id: rows 2, 1 with records 1, 2 stay two
    // rows whose contents swap, reported by one dataChanged over all columns.
    for (size_t i = 0; i < overwritten; ++i)
        rows[i] = records[i];
    if (overwritten > 0)
        emit dataChanged(index(0, 0), index(static_cast<int>(overwritten) - 1, kColumnCount - 1));
    if (records.size() > overwritten) {
        beginInsertRows(QModelIndex(), static_cast<int>(overwritten), static_cast<int>(records.size()) - 1);
        rows.insert(rows.end(), records.begin() + static_cast<std::ptrdiff_t>(overwritten), records.end());
        endInsertRows();
        // In the example above, record 4 is appended, giving added 1 and result 2.
        counts.added = records.size() - overwritten;
    }
    counts.result = rows.size();
    return counts;
}

QColor ConnectionListModel::rowColor(bool opened, bool closed)
{
    // An invalid color for an open connection makes data return nothing, so the view's default
    // text color applies; opened and closed gives grey, closed alone red, neither blue.
    if (opened && !closed)
        return QColor();
    if (opened)
        return QColor(170, 170, 170);
    if (closed)
        return QColor(255, 0, 0);
    return QColor::fromRgbF(0.3254901960784314f, 0.6470588235294118f, 0.984313725490196f, 1.0f);
}

const CConnListItem& ConnectionListModel::item(int row) const
{
    return m_rows.at(static_cast<size_t>(row));
}

int ConnectionListModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent gets no rows, which keeps the table flat.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ConnectionListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant ConnectionListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const CConnListItem& row = item(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case kApplication:
            return QString::fromStdString(row.application);
        case kTarget:
            return QString::fromStdString(row.target);
        case kRule:
            return QString::fromStdString(row.proxy);
        case kStatus:
            return QString::fromStdString(row.status);
        case kSent:
            return QString::fromStdString(row.sentText);
        case kReceived:
            return QString::fromStdString(row.receivedText);
        default:
            return {};
        }
    case Qt::ForegroundRole: {
        const QColor color = rowColor(row.opened, row.closed);
        if (!color.isValid())
            return {};
        return color;
    }
    // UserRole gives the record's id, letting a caller find a connection whatever its row.
    case Qt::UserRole:
        return QVariant::fromValue<qulonglong>(row.id);
    default:
        return {};
    }
}

QVariant ConnectionListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case kApplication:
        return tr("Application");
    case kTarget:
        return tr("Target");
    case kRule:
        return tr("Rule : Proxy");
    case kStatus:
        return tr("Time/Status");
    case kSent:
        return tr("Sent");
    case kReceived:
        return tr("Received");
    default:
        return {};
    }
}

Qt::ItemFlags ConnectionListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Cells can be selected but not edited.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace corvantis
