/*
 * Holds the log window's lines as a deque of formatted rows sorted by time, and exposes them to a
 * one-column Qt table with one extra empty row at the end. appendLines keeps the deque sorted: it
 * appends a run of non-decreasing times in one insertion, or places an older line by binary
 * search. removeFirst and clear drop rows from the top. rowHeight caches each row's height for the
 * last column width it measured through layOutLine, which the view's painting also calls, so the
 * measured and drawn wrapping agree.
 */
#include "app/ui/LogListModel.h"

#include <QColor>
#include <QFont>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace corvantis {

LogListModel::LogListModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

QString LogListModel::formatLine(time_t time, const std::string& text)
{
    struct tm local { };
    // When localtime_r fails, the zeroed struct prints as "[01.00 00:00:00] " (tm_mon 0 plus 1,
    // and tm_mday 0).
    if (!localtime_r(&time, &local))
        local = {};
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%.2d.%.2d %.2d:%.2d:%.2d] ", local.tm_mon + 1, local.tm_mday, local.tm_hour,
        local.tm_min, local.tm_sec);
    return QString::fromLatin1(stamp) + QString::fromStdString(text);
}

QString LogListModel::lineText(int row) const
{
    if (row < 0 || row >= logRowCount())
        return {};
    return m_rows[static_cast<size_t>(row)].text;
}

bool LogListModel::isErrorLine(int row) const
{
    return row >= 0 && row < logRowCount() && m_rows[static_cast<size_t>(row)].isError;
}

void LogListModel::appendLines(const std::vector<Line>& lines)
{
    size_t next = 0;
    while (next < lines.size()) {
        // The run of lines none older than the one before: they go at the end as one insertion.
        size_t end = next;
        // Each pass compares against the current last row, which the previous pass may just have
        // added. An empty deque starts from the smallest time, so any first line goes to the end.
        time_t latest = m_rows.empty() ? std::numeric_limits<time_t>::min() : m_rows.back().time;
        while (end < lines.size() && lines[end].time >= latest)
            latest = lines[end++].time;
        if (end > next) {
            const int first = logRowCount();
            beginInsertRows(QModelIndex(), first, first + static_cast<int>(end - next) - 1);
            for (; next < end; ++next)
                m_rows.push_back(
                    Row { formatLine(lines[next].time, lines[next].text), lines[next].isError, lines[next].time });
            endInsertRows();
            continue;
        }
        // A line older than the last one shown (the extension's lines from before this program started come
        // after the program's own first lines): it goes after the lines of its second and earlier ones, so the
        // window reads in time order.
        const Line& line = lines[next++];
        // upper_bound depends on m_rows staying sorted by time, which both branches keep, and it
        // lands after every row with the same time. For example, with rows at 10, 20 and 25, a
        // line at 5 goes to row 0 and a line at 20 goes to row 2.
        const auto at = std::upper_bound(
            m_rows.begin(), m_rows.end(), line.time, [](time_t time, const Row& row) { return time < row.time; });
        const int row = static_cast<int>(at - m_rows.begin());
        beginInsertRows(QModelIndex(), row, row);
        m_rows.insert(at, Row { formatLine(line.time, line.text), line.isError, line.time });
        endInsertRows();
    }
}

void LogListModel::removeFirst(int count)
{
    count = std::min(count, logRowCount());
    if (count <= 0)
        return;
    beginRemoveRows(QModelIndex(), 0, count - 1);
    m_rows.erase(m_rows.begin(), m_rows.begin() + count);
    endRemoveRows();
}

void LogListModel::clear()
{
    removeFirst(logRowCount());
}

std::optional<QString> LogListModel::copyText(std::vector<int> rows) const
{
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QString text;
    bool any = false;
    for (int row : rows) {
        if (row < 0 || row >= logRowCount())
            continue;
        text += QLatin1Char('\n');
        text += m_rows[static_cast<size_t>(row)].text;
        any = true;
    }
    if (!any)
        return std::nullopt;
    return text;
}

int LogListModel::rowHeight(int row, int columnWidth, const QFont& font, int rowHeight) const
{
    if (row < 0 || row >= logRowCount() || rowHeight <= 0)
        return rowHeight;
    const Row& r = m_rows[static_cast<size_t>(row)];
    // A repeat call at the same width returns the stored height without laying the text out again;
    // a new width remeasures.
    if (r.measuredWidth == columnWidth)
        return r.measuredHeight;
    QTextLayout layout(r.text, font);
    const int used = layOutLine(layout, columnWidth);
    // Example with rowHeight 20: a used height of 35 gives 20 * (1 + 1) = 40, and a used height of
    // 15 gives 20.
    const int height = std::max(rowHeight, rowHeight * (used / rowHeight + 1));
    r.measuredWidth = columnWidth;
    r.measuredHeight = height;
    return height;
}

int LogListModel::layOutLine(QTextLayout& layout, int columnWidth)
{
    // Example: a 300-pixel column wraps at 296, a 3-pixel column wraps at 3, and a column of 0 or
    // less wraps at 1.
    const int wrapWidth = columnWidth > 4 ? columnWidth - 4 : std::max(columnWidth, 1);
    QTextOption option;
    // A path or host name wider than the column still shows whole, broken where the column ends.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    // Lines are stacked top to bottom, each placed at the sum of the heights above it; createLine
    // returns an invalid line once all the text is placed.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(wrapWidth);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(height));
}

int LogListModel::rowCount(const QModelIndex& parent) const
{
    // The extra row is the trailing empty row. lineText and isErrorLine treat it as out of range,
    // so it shows no text and the default color.
    return parent.isValid() ? 0 : logRowCount() + 1;
}

int LogListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant LogListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const int row = index.row();
    switch (role) {
    case Qt::DisplayRole:
        return lineText(row);
    case Qt::ForegroundRole:
        if (isErrorLine(row))
            return QColor(Qt::red);
        return {};
    default:
        return {};
    }
}

Qt::ItemFlags LogListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

} // namespace corvantis
