/*
 * Shows a log as a one-column table backed by LogListModel, which updateLogList fills by draining
 * the log's records. A delegate asks the model for wrapped row heights and paints the text with
 * the same layOutLine call. The vertical header sizes rows to their contents and resizes them
 * again whenever the column width changes. updateLogList either follows the end, keeps the visible
 * rows in view after trimming old ones, or, after updates made while hidden, jumps to the end on
 * the next visible call. Copy and Clear Log sit on the table's context menu, and Copy is enabled
 * only while rows are selected.
 */
#include "app/ui/LogView.h"

#include "app/ui/LogListModel.h"
#include "core/foundation/Log.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QPainter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace corvantis {

namespace {

// Of the 4 pixels a line's wrap width leaves free in its column, those on the left.
constexpr int kTextInset = 2;

// A table whose pending layout can be done at once, so that rows just inserted can be measured and scrolled to
// in the same call.
class LogTableView final : public QTableView {
public:
    using QTableView::QTableView;
    // Runs the layout Qt would otherwise postpone to a later event-loop pass, so rowAt and
    // scrollTo see the rows as they are now.
    void layoutNow() { executeDelayedItemsLayout(); }
};

// Row heights of wrapped lines, measured once per column width by the model, and the lines painted in the same
// layout, so that a word wider than the column wraps instead of being cut off.
class LogRowDelegate final : public QStyledItemDelegate {
public:
    LogRowDelegate(LogListModel& model, QTableView& table)
        : QStyledItemDelegate(&table)
        , m_model(model)
        , m_table(table)
    {
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem item = option;
        initStyleOption(&item, index);
        const QString text = item.text;
        // Background, selection and focus as the style draws them; the text is laid out here.
        item.text.clear();
        const QWidget* widget = item.widget;
        // A style option without a widget falls back to the application style.
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
        if (text.isEmpty())
            return;

        QTextLayout layout(text, item.font);
        // Uses the same column width and layOutLine as the model's rowHeight, so the drawn wrap
        // matches the measured height.
        const int used = LogListModel::layOutLine(layout, m_table.columnWidth(0));
        // Disabled items take the disabled colors and items in an inactive window take the
        // inactive ones, matching the palette group the style uses.
        const QPalette::ColorGroup group = !(item.state & QStyle::State_Enabled) ? QPalette::Disabled
            : (item.state & QStyle::State_Active)                                ? QPalette::Normal
                                                                                 : QPalette::Inactive;
        const QPalette::ColorRole role
            = item.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
        painter->save();
        painter->setClipRect(item.rect);
        painter->setPen(item.palette.color(group, role));
        // Centers the text vertically: in a 40-pixel row, 32 pixels of text start 4 pixels down.
        // Text taller than the row starts at the top and is cut by the clip rect.
        const int top = item.rect.top() + std::max(0, (item.rect.height() - used) / 2);
        layout.draw(painter, QPointF(item.rect.left() + kTextInset, top));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The width comes from column 0, and the default section size is the unit the model
        // multiplies for wrapped rows.
        const int width = m_table.columnWidth(0);
        const int rowHeight = m_table.verticalHeader()->defaultSectionSize();
        return QSize(width, m_model.rowHeight(index.row(), width, option.font, rowHeight));
    }

private:
    LogListModel& m_model;
    QTableView& m_table;
};

} // namespace

// Delegates to the other constructor with the application log returned by GetLog.
LogView::LogView(QWidget* parent)
    : LogView(GetLog(), parent)
{
}

LogView::LogView(CLog& log, QWidget* parent)
    : QWidget(parent)
    , m_log(log)
    , m_model(new LogListModel(this))
    , m_table(new LogTableView(this))
    , m_copyAction(new QAction(tr("Copy"), this))
    , m_clearAction(new QAction(tr("Clear Log"), this))
{
    m_table->setObjectName(QStringLiteral("logTable"));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setShowGrid(false);
    m_table->setWordWrap(true);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_table->horizontalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->verticalHeader()->hide();
    // The minimum section size is one line; the default, one line plus 4 pixels, is the row unit
    // used by sizeHint.
    const int lineHeight = QFontMetrics(m_table->font()).lineSpacing();
    m_table->verticalHeader()->setMinimumSectionSize(lineHeight);
    m_table->verticalHeader()->setDefaultSectionSize(lineHeight + 4);
    // ResizeToContents takes each row's height from the delegate's sizeHint.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->setItemDelegate(new LogRowDelegate(*m_model, *m_table));
    // A new column width wraps the lines anew.
    connect(m_table->horizontalHeader(), &QHeaderView::sectionResized, this,
        [this] { m_table->verticalHeader()->resizeSections(QHeaderView::ResizeToContents); });

    m_copyAction->setObjectName(QStringLiteral("logCopyAction"));
    m_copyAction->setShortcut(QKeySequence::Copy);
    // The standard copy shortcut fires only while focus is in the table or its children.
    m_copyAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(m_copyAction, &QAction::triggered, this, &LogView::copy);
    m_clearAction->setObjectName(QStringLiteral("logClearAction"));
    connect(m_clearAction, &QAction::triggered, this, &LogView::clearLog);
    m_table->addAction(m_copyAction);
    m_table->addAction(m_clearAction);
    // Both actions added to the table appear in its right-click menu.
    m_table->setContextMenuPolicy(Qt::ActionsContextMenu);
    // Removals and resets are watched too, so Copy's state is refreshed after rows go away.
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, &LogView::updateActions);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &LogView::updateActions);
    connect(m_model, &QAbstractItemModel::modelReset, this, &LogView::updateActions);
    updateActions();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
    m_table->scrollToTop();
}

LogView::~LogView() = default;

void LogView::updateLogList(bool visible)
{
    std::vector<LogListModel::Line> lines;
    LogListModel::Line line;
    uint64_t time = 0;
    // PopLogRecord is called until it returns false; line is reset after each move so the next
    // record starts from the defaults.
    while (m_log.PopLogRecord(false, line.isError, time, line.text)) {
        line.time = static_cast<time_t>(time);
        lines.push_back(std::move(line));
        line = {};
    }
    // With nothing new, the call still goes on while a reload is pending, so a view shown again
    // scrolls to the end.
    if (lines.empty() && !m_reloadPending)
        return;

    auto* table = static_cast<LogTableView*>(m_table);
    table->layoutNow();
    const int before = m_model->logRowCount();
    // rowAt returns -1 when no row is at that point; the top then falls back to row 0 and the
    // bottom to the last row, which is the trailing one.
    const int firstVisible = std::max(0, table->rowAt(0));
    int lastVisible = table->rowAt(table->viewport()->height() - 1);
    if (lastVisible < 0)
        lastVisible = m_model->rowCount() - 1;

    m_model->appendLines(lines);
    const int added = static_cast<int>(lines.size());

    // At the end when the trailing empty row was the last row in view: the view then follows the new end.
    const bool atEnd = lastVisible == before;
    // Example: with before = 100, rows 80 to 100 in view and 5 lines added, the targets become 85
    // and 105, the new trailing row. With an empty log the first target stays where it was.
    int firstTarget = atEnd && before != 0 ? firstVisible + added : firstVisible;
    int lastTarget = atEnd ? lastVisible + added : lastVisible;
    bool scroll = atEnd;
    bool trimmed = false;
    if (m_model->logRowCount() > kMaxRows) {
        // At least kTrimRows rows are removed, more when the excess over kMaxRows is larger. The
        // targets shift up by the removed count, clamped at 0.
        const int removed = std::max(kTrimRows, m_model->logRowCount() - kMaxRows);
        m_model->removeFirst(removed);
        firstTarget = std::max(0, firstTarget - removed);
        lastTarget = std::max(0, lastTarget - removed);
        scroll = true;
        trimmed = true;
    }

    // While hidden, the model is still filled and trimmed but nothing scrolls; the pending flag
    // makes the next visible call jump to the end.
    if (!visible) {
        m_reloadPending = true;
        return;
    }
    table->layoutNow();
    if (m_reloadPending) {
        m_reloadPending = false;
        // Scrolling to the top first and then to the trailing row leaves the view at the end.
        m_table->scrollTo(m_model->index(0, 0));
        m_table->scrollTo(m_model->index(m_model->logRowCount(), 0));
    } else if (!trimmed) {
        if (scroll)
            m_table->scrollTo(m_model->index(lastTarget, 0));
    } else {
        // After trimming, the view scrolls to the first and then the last previously visible rows
        // at their shifted positions.
        m_table->scrollTo(m_model->index(firstTarget, 0));
        m_table->scrollTo(m_model->index(lastTarget, 0));
    }
}

void LogView::clearLog()
{
    // The trailing empty row stays, and the rowsRemoved connection refreshes the actions.
    m_model->clear();
}

void LogView::copy()
{
    std::vector<int> rows;
    // selectedRows lists the rows whose column 0 is selected; with row selection, that is every
    // selected row.
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.push_back(index.row());
    const std::optional<QString> text = m_model->copyText(std::move(rows));
    // When no log row is selected, for example only the trailing row, the clipboard is left
    // unchanged.
    if (text)
        QGuiApplication::clipboard()->setText(*text);
}

void LogView::updateActions()
{
    m_copyAction->setEnabled(m_table->selectionModel()->hasSelection());
}

} // namespace corvantis
