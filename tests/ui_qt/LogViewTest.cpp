/*
 * Tests a log view fed through a log object of its own, the way the application's producer feeds
 * it. Each test queues records with PutLogText and then calls updateLogList, which moves them into
 * the view's model. The model always holds one empty trailing row after the log lines, so rowCount
 * is logRowCount plus one. SetUp pins the time zone to UTC so the stamps are fixed, and TearDown
 * puts the caller's TZ back. The helpers read the view's geometry through rowAt and the scroll
 * bar, which is why the view is shown and exposed before any test runs.
 */
#include "app/ui/LogView.h"

#include "app/ui/LogListModel.h"
#include "core/foundation/Log.h"
#include "core/foundation/LogMessage.h"

#include <QAction>
#include <QClipboard>
#include <QColor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace corvantis {
namespace {

// Builds the time from UTC fields with timegm, so the result does not depend on TZ. The year
// counts from 1900 and the month from zero, so 3 March 2024 becomes tm_year 124, tm_mon 2, tm_mday
// 3.
time_t UtcTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t { };
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// A shown log view over a log of its own, in a fixed time zone. Lines reach the view the way the application's
// producer queues them: in the log's transfer form (error flag, time, text) through PutLogText.
class LogViewTest : public testing::Test {
protected:
    // tzset must follow setenv, or the C library keeps the old zone and the stamps shift. The
    // debug screen level lets CLogMessage lines of every level reach the view, and ErrorLines...
    // relies on this for its info and error lines. The window must be exposed before rowAt and
    // visualRect give real geometry.
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ"))
            m_savedTz = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
        m_log.SetScreenLevel(kLogDebug);
        m_view.resize(400, 200);
        m_view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_view));
    }

    // Restores TZ as it was before the test, or unsets it if it was unset, so the zone does not
    // leak into later tests in the same process.
    void TearDown() override
    {
        if (m_savedTz)
            setenv("TZ", m_savedTz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // The record has the form flag, seconds, text and a line feed: Queue("x") sends
    // "0,1700000000,x\n". PutLogText returns the number of records it took, and exactly one is
    // expected here.
    void Queue(const std::string& text, bool isError = false, time_t time = 1700000000)
    {
        const std::string record = std::string(isError ? "1," : "0,") + std::to_string(time) + "," + text + "\n";
        ASSERT_EQ(m_log.PutLogText(record.c_str()), 1u);
    }

    // Queues `count` lines "line <n>" (numbered on from the last call) and updates, at most as many per update
    // as the queue keeps.
    void Feed(int count, bool visible = true)
    {
        while (count > 0) {
            const int batch = std::min(count, static_cast<int>(CLog::kMaxQueuedRecords));
            std::string text;
            for (int i = 0; i < batch; ++i)
                text += "0,1700000000,line " + std::to_string(m_next++) + "\n";
            ASSERT_EQ(m_log.PutLogText(text.c_str()), static_cast<size_t>(batch));
            m_view.updateLogList(visible);
            count -= batch;
        }
    }

    QTableView& Table() { return *m_view.table(); }
    LogListModel& Model() { return *m_view.model(); }
    // rowAt takes a viewport y coordinate, so 0 gives the row at the top edge.
    int FirstVisibleRow() { return Table().rowAt(0); }
    int LastVisibleRow()
    {
        // rowAt gives -1 when the bottom pixel lies below the last row, which happens when the
        // rows do not fill the viewport. That case counts as the model's last row.
        const int row = Table().rowAt(Table().viewport()->height() - 1);
        return row < 0 ? Model().rowCount() - 1 : row;
    }
    // The trailing empty row sits at index logRowCount, so "at the end" means that row is the last
    // one visible.
    bool AtEnd() { return LastVisibleRow() == Model().logRowCount(); }

    // The old selection is cleared first. Each listed row is then added as a whole row, in the
    // order given, which the copy cases vary on purpose.
    void SelectRows(const std::vector<int>& rows)
    {
        Table().clearSelection();
        for (int row : rows)
            Table().selectionModel()->select(
                Model().index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }

    std::optional<std::string> m_savedTz;
    CLog m_log;
    // Declared after m_log so that the log exists before the view is built over it.
    LogView m_view { m_log };
    int m_next = 0;
};

// Even with no lines, the model has the trailing row, and its text is empty. Copy stays disabled
// while nothing is selected.
TEST_F(LogViewTest, StartsEmptyWithTheTrailingRow)
{
    EXPECT_EQ(Model().logRowCount(), 0);
    EXPECT_EQ(Model().rowCount(), 1);
    EXPECT_EQ(Model().data(Model().index(0, 0)).toString(), QString());
    EXPECT_FALSE(m_view.copyAction()->isEnabled());
}

// The stamp is [MM.DD HH:MM:SS] followed by one space and the text unchanged. The cases check that
// the month comes first, that leading blanks stay, and that UTF-8 bytes arrive as the expected
// characters.
TEST_F(LogViewTest, StampsEachLineWithMonthDayAndTimeInLocalTime)
{
    struct Case {
        const char* name;
        time_t time;
        std::string text;
        QString expected;
    };
    const Case cases[] = {
        { "3 March", UtcTime(2024, 3, 3, 9, 5, 7), "Started", QStringLiteral("[03.03 09:05:07] Started") },
        { "month before day", UtcTime(2023, 12, 11, 23, 59, 1), "x", QStringLiteral("[12.11 23:59:01] x") },
        { "leading blanks kept", UtcTime(2024, 1, 2, 0, 0, 0), "  x", QStringLiteral("[01.02 00:00:00]   x") },
        { "UTF-8 text", UtcTime(2024, 7, 4, 12, 30, 45),
            "Gr\xC3\xBC\xC3\x9F"
            "e",
            QStringLiteral("[07.04 12:30:45] Gr\u00FC\u00DFe") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is cleared before each case so that row 0 holds that case's line alone.
        m_view.clearLog();
        Queue(c.text, false, c.time);
        m_view.updateLogList(true);
        ASSERT_EQ(Model().logRowCount(), 1);
        EXPECT_EQ(Model().lineText(0), c.expected);
        EXPECT_EQ(Model().data(Model().index(0, 0)).toString(), c.expected);
    }
}

// Lines older than those shown are inserted by time, not appended. Lines with equal seconds keep
// their arrival order: "same second" comes after "own 1" but before "own 2". start - 39 is
// 00:24:12 and start - 10 is 00:24:41.
TEST_F(LogViewTest, LinesOlderThanThoseShownTakeTheirPlaceInTimeOrder)
{
    setenv("TZ", "UTC0", 1);
    tzset();
    const time_t start = UtcTime(2026, 12, 14, 0, 24, 51);
    // The program's own first lines, then the extension's lines from before the program started, then newer ones.
    Queue("own 1", false, start);
    Queue("own 2", false, start + 1);
    m_view.updateLogList(true);
    Queue("older 1", false, start - 39);
    Queue("older 2", true, start - 39);
    Queue("same second", false, start);
    Queue("older 3", false, start - 10);
    Queue("newest", false, start + 2);
    m_view.updateLogList(true);
    std::vector<QString> shown;
    for (int row = 0; row < Model().logRowCount(); ++row)
        shown.push_back(Model().lineText(row));
    EXPECT_EQ(shown,
        (std::vector<QString> { QStringLiteral("[12.14 00:24:12] older 1"), QStringLiteral("[12.14 00:24:12] older 2"),
            QStringLiteral("[12.14 00:24:41] older 3"), QStringLiteral("[12.14 00:24:51] own 1"),
            QStringLiteral("[12.14 00:24:51] same second"), QStringLiteral("[12.14 00:24:52] own 2"),
            QStringLiteral("[12.14 00:24:53] newest") }));
    // "older 2" was queued with the error flag and now sits at row 1, so the flag moves with its
    // line.
    EXPECT_TRUE(Model().isErrorLine(1));
    EXPECT_FALSE(Model().isErrorLine(2));
    // Seven log lines, so rowCount is 8.
    EXPECT_EQ(Model().rowCount(), 8); // and the trailing empty row
}

TEST_F(LogViewTest, StampUsesTheLocalTimeZone)
{
    // With the UTC offset at minus five, 02:05:07 UTC on 3 March is 21:05:07 on 2 March. The
    // stamp's day therefore moves back as well.
    setenv("TZ", "EST5", 1); // UTC-5 all year
    tzset();
    Queue("late", false, UtcTime(2024, 3, 3, 2, 5, 7));
    m_view.updateLogList(true);
    EXPECT_EQ(Model().lineText(0), QStringLiteral("[03.02 21:05:07] late"));
}

TEST_F(LogViewTest, ErrorLinesAreRedOthersInTheViewsTextColor)
{
    // The long runs of M give the red check below enough glyph pixels to count.
    CLogMessage(m_log, kLogError) << "MMMMMMMMMMMMMMMMMMMM failed";
    CLogMessage(m_log, kLogInfo) << "MMMMMMMMMMMMMMMMMMMM fine";
    m_view.updateLogList(true);
    ASSERT_EQ(Model().logRowCount(), 2);
    EXPECT_EQ(Model().data(Model().index(0, 0), Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
    // An invalid foreground on non-error rows leaves the view's own text color in charge.
    EXPECT_FALSE(Model().data(Model().index(1, 0), Qt::ForegroundRole).isValid());

    // As painted: red glyphs in the error row only.
    const QImage image = Table().viewport()->grab().toImage();
    // Counts strongly red pixels inside the row's rectangle, clipped to the grabbed image so the
    // loop stays within it.
    auto redPixels = [&](int row) {
        const QRect rect = Table().visualRect(Model().index(row, 0)) & image.rect();
        int count = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.red() > 180 && pixel.green() < 80 && pixel.blue() < 80)
                    ++count;
            }
        return count;
    };
    EXPECT_GT(redPixels(0), 20);
    EXPECT_EQ(redPixels(1), 0);
}

// 100 rows are more than fit in a 200-pixel-high view, so following the end means scrolling. That
// is why FirstVisibleRow ends up above 0.
TEST_F(LogViewTest, FollowsTheEndWhileTheEndIsInView)
{
    Feed(100);
    EXPECT_TRUE(AtEnd());
    Feed(10);
    EXPECT_EQ(Model().logRowCount(), 110);
    EXPECT_TRUE(AtEnd());
    EXPECT_GT(FirstVisibleRow(), 0);
}

// Once scrolled away from the end, new lines leave both the top row and the scroll bar value where
// they were.
TEST_F(LogViewTest, StaysPutWhenScrolledAwayFromTheEnd)
{
    Feed(100);
    Table().scrollTo(Model().index(40, 0), QAbstractItemView::PositionAtTop);
    const int first = FirstVisibleRow();
    const int value = Table().verticalScrollBar()->value();
    ASSERT_FALSE(AtEnd());
    Feed(30);
    EXPECT_EQ(Model().logRowCount(), 130);
    EXPECT_EQ(FirstVisibleRow(), first);
    EXPECT_EQ(Table().verticalScrollBar()->value(), value);
    EXPECT_FALSE(AtEnd());
}

// An update with nothing queued must not pull the view to the end.
TEST_F(LogViewTest, AnUpdateWithNothingQueuedChangesNothing)
{
    Feed(100);
    Table().scrollToTop();
    m_view.updateLogList(true);
    EXPECT_EQ(FirstVisibleRow(), 0);
    EXPECT_EQ(Model().logRowCount(), 100);
}

// Updates made with visible false add rows but do not scroll. The next visible update, even with
// nothing queued, scrolls to the end once; later empty updates leave the scrolling alone again.
TEST_F(LogViewTest, HiddenUpdatesCollectLinesAndTheNextVisibleUpdateShowsTheEnd)
{
    Feed(100);
    Table().scrollToTop();
    m_view.hide();
    Feed(20, false);
    EXPECT_EQ(Model().logRowCount(), 120);
    EXPECT_EQ(Table().verticalScrollBar()->value(), 0);

    m_view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_view));
    EXPECT_EQ(FirstVisibleRow(), 0);
    m_view.updateLogList(true); // nothing queued: the pending reload alone
    EXPECT_TRUE(AtEnd());

    // Once shown, an empty update leaves a user's scrolling alone again.
    Table().scrollToTop();
    m_view.updateLogList(true);
    EXPECT_EQ(FirstVisibleRow(), 0);
}

TEST_F(LogViewTest, TwentyUpdatesOf250LinesNeverLeaveMoreThanTheMaximum)
{
    for (int update = 1; update <= 20; ++update) {
        SCOPED_TRACE(update);
        Feed(250);
        EXPECT_EQ(Model().logRowCount(), std::min(LogView::kMaxRows, 250 * update));
        EXPECT_TRUE(AtEnd());
    }
    // The newest lines are kept: 5,000 fed, the first 1,900 gone.
    EXPECT_TRUE(Model().lineText(0).endsWith(QStringLiteral("] line 1900")));
    EXPECT_TRUE(Model().lineText(LogView::kMaxRows - 1).endsWith(QStringLiteral("] line 4999")));
}

// When the count goes over the maximum, the larger of the excess and 100 rows is removed from the
// start. 3,101 lines lose 100 and keep 3,001; 3,250 lose 150 and keep 3,100. Selected rows and the
// top row both move up by the count removed.
TEST_F(LogViewTest, TrimmingMovesTheSelectionAndTheViewUpByTheRowsRemoved)
{
    struct Case {
        const char* name;
        int added; // to 3,000 lines
        int removed;
    };
    const Case cases[] = {
        { "exactly the maximum: nothing removed", 100, 0 },
        { "one over: the minimum of 100 removed", 101, 100 },
        { "150 over: 150 removed", 250, 150 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_view.clearLog();
        m_next = 0;
        Feed(3000);
        SelectRows({ 50, 2500, 2600 });
        Table().scrollTo(Model().index(2500, 0), QAbstractItemView::PositionAtTop);
        const int first = FirstVisibleRow();
        const QString firstText = Model().lineText(first);
        ASSERT_FALSE(AtEnd());

        Feed(c.added);
        EXPECT_EQ(Model().logRowCount(), 3000 + c.added - c.removed);
        std::vector<int> selected;
        for (const QModelIndex& index : Table().selectionModel()->selectedRows())
            selected.push_back(index.row());
        std::sort(selected.begin(), selected.end());
        std::vector<int> expected { 2500 - c.removed, 2600 - c.removed };
        if (c.removed == 0)
            expected.insert(expected.begin(), 50); // row 50 is trimmed away otherwise
        EXPECT_EQ(selected, expected);
        EXPECT_TRUE(Model().lineText(2500 - c.removed).endsWith(QStringLiteral("] line 2500")));
        EXPECT_EQ(FirstVisibleRow(), first - c.removed);
        EXPECT_EQ(Model().lineText(FirstVisibleRow()), firstText);
    }
}

TEST_F(LogViewTest, TrimmingAtTheEndKeepsTheEndInView)
{
    // 3,150 lines are 50 over, so the minimum of 100 goes, leaving 3,050.
    Feed(3000);
    ASSERT_TRUE(AtEnd());
    Feed(150); // 3,150: at least 100 go
    EXPECT_EQ(Model().logRowCount(), 3050);
    EXPECT_TRUE(AtEnd());
}

TEST_F(LogViewTest, CopiesSelectedLinesEachAfterALineFeed)
{
    Queue("alpha", false, UtcTime(2024, 3, 3, 9, 5, 7));
    Queue("beta", true, UtcTime(2024, 3, 3, 9, 5, 8));
    Queue("gamma", false, UtcTime(2024, 3, 3, 9, 5, 9));
    Queue("delta", false, UtcTime(2024, 3, 3, 9, 5, 10));
    m_view.updateLogList(true);
    // The sentinel shows whether copying wrote to the clipboard at all.
    const QString sentinel = QStringLiteral("untouched");

    struct Case {
        const char* name;
        std::vector<int> rows;
        bool enabled;
        QString expected;
    };
    // Selected lines are copied in row order, whatever order they were selected in, and each is
    // preceded by a line feed. The trailing row adds nothing, and if it is the only row selected,
    // nothing is written even though the action is enabled.
    const Case cases[] = {
        { "three rows in index order", { 3, 0, 1 }, true,
            QStringLiteral("\n[03.03 09:05:07] alpha\n[03.03 09:05:08] beta\n[03.03 09:05:10] delta") },
        { "one row", { 2 }, true, QStringLiteral("\n[03.03 09:05:09] gamma") },
        { "a row and the trailing row", { 1, 4 }, true, QStringLiteral("\n[03.03 09:05:08] beta") },
        { "only the trailing row writes nothing", { 4 }, true, sentinel },
        { "no selection: disabled, nothing written", {}, false, sentinel },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QGuiApplication::clipboard()->setText(sentinel);
        SelectRows(c.rows);
        EXPECT_EQ(m_view.copyAction()->isEnabled(), c.enabled);
        m_view.copyAction()->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), c.expected);
    }
}

TEST_F(LogViewTest, CopyShortcutCopiesFromTheFocusedTable)
{
    Queue("only", false, UtcTime(2024, 3, 3, 9, 5, 7));
    m_view.updateLogList(true);
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    SelectRows({ 0 });
    // The window must be active for the focused table to receive the copy shortcut.
    m_view.activateWindow();
    Table().setFocus();
    QTest::keySequence(&Table(), QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("\n[03.03 09:05:07] only"));
}

TEST_F(LogViewTest, ClearRemovesEveryLineAndDisablesCopy)
{
    Feed(10);
    SelectRows({ 3 });
    ASSERT_TRUE(m_view.copyAction()->isEnabled());
    m_view.clearAction()->trigger();
    EXPECT_EQ(Model().logRowCount(), 0);
    EXPECT_EQ(Model().rowCount(), 1);
    EXPECT_FALSE(m_view.copyAction()->isEnabled());
    Feed(1);
    EXPECT_TRUE(Model().lineText(0).endsWith(QStringLiteral("] line 10")));
}

TEST_F(LogViewTest, LongLinesWrapInWholeRowHeights)
{
    Queue("short");
    Queue(std::string(40, 'w') + " " + std::string(40, 'w') + " " + std::string(40, 'w'));
    m_view.updateLogList(true);
    // QTRY_VERIFY reports to Qt Test, not to this runner: wait and check here instead.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Table().rowHeight(1) > Table().rowHeight(0); }));
    // The default section size is one text row, so a wrapped row must be a whole multiple of it.
    const int rowHeight = Table().verticalHeader()->defaultSectionSize();
    EXPECT_EQ(Table().rowHeight(0), rowHeight);
    EXPECT_EQ(Table().rowHeight(1) % rowHeight, 0);
    EXPECT_EQ(Table().rowHeight(2), rowHeight); // the trailing row

    // A wider column wraps the line into fewer rows.
    const int narrow = Table().rowHeight(1);
    // At 2000 pixels the column is wider, so the same line needs fewer text rows.
    m_view.resize(2000, 200);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Table().rowHeight(1) < narrow; }));
    EXPECT_EQ(Table().rowHeight(1) % rowHeight, 0);
}

// Paths and host names in log lines can be wider than the column. Such a word wraps at the column's edge like
// the rest of the line, so that all of it shows, instead of being cut off behind an ellipsis.
TEST_F(LogViewTest, AWordWiderThanTheColumnWrapsInsteadOfBeingCut)
{
    const std::string word = "/opt/" + std::string(300, 'a') + "/bin/tool";
    Queue("short");
    Queue("started " + word + " end");
    m_view.updateLogList(true);
    const int lineSpacing = QFontMetrics(Table().font()).lineSpacing();
    // The wrap width is the column width less 4, as this test takes the cell's inner margin to be.
    // lines is the word's width divided by the wrap width, rounded up: 1,000 pixels at 300 gives
    // 4.
    const int wrapWidth = Table().columnWidth(0) - 4;
    const int wordWidth = QFontMetrics(Table().font()).horizontalAdvance(QString::fromStdString(word));
    // Making the word more than three wrap widths wide means the check below spans several lines.
    ASSERT_GT(wordWidth, 3 * wrapWidth);
    const int lines = (wordWidth + wrapWidth - 1) / wrapWidth;
    EXPECT_TRUE(QTest::qWaitFor([&] { return Table().rowHeight(1) >= lines * lineSpacing; }))
        << Table().rowHeight(1) << " for " << lines << " lines of " << lineSpacing;

    // Every line of the wrapped word is painted: each band of the row has glyphs in the text color.
    const QImage image = Table().viewport()->grab().toImage();
    const QRect rect = Table().visualRect(Model().index(1, 0)) & image.rect();
    // Each band is one line spacing tall. A band counts only if it lies wholly inside the row
    // rectangle, and dark pixels count as ink.
    for (int band = 0; band < lines && (band + 1) * lineSpacing <= rect.height(); ++band) {
        int ink = 0;
        for (int y = rect.top() + band * lineSpacing; y < rect.top() + (band + 1) * lineSpacing; ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                if (qGray(image.pixel(x, y)) < 100)
                    ++ink;
        EXPECT_GT(ink, 20) << "line " << band;
    }
}

} // namespace
} // namespace corvantis
