/*
 * Tests of the connections view. Line and Lines build list text in the slash-separated form the
 * view parses, the fixture feeds it to updateConnectionsList, and the tests check the model's
 * rows, columns, colours and selection, and the debug lines written to the log. Each test runs
 * with its own core object installed as theApp and the log's screen level at debug; TearDown puts
 * both back. One test also drives RunRemovingRows directly, with rows that count their own copies
 * and moves.
 */
#include "app/ui/ConnectionsView.h"

#include "app/ui/ConnectionListModel.h"
#include "app/ui/RunRemovingRows.h"
#include "core/foundation/Log.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/CorvantisAppUI.h"
#include "tests/support/LogLines.h"

#include <QColor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvantis {
namespace {

// One line of the connection list, in the form the extension writes.
std::string Line(uint64_t id, bool opened = true, bool closed = false, const std::string& app = "")
{
    // An empty app name becomes "app" plus the id. MergesEachListIntoTheRows relies on this to
    // tell which record each row shows.
    const std::string name = app.empty() ? "app" + std::to_string(id) : app;
    // Example: Line(7) gives "7/app7/host7.test:443/Default : Direct/00:07/1/0/1.5 KB/1536/7/7\n".
    // The status field uses only id % 10, so id 12 gives "00:02". The final line feed ends the
    // record; a test cuts it off to check how the view treats a partial line.
    return std::to_string(id) + "/" + name + "/host" + std::to_string(id) + ".test:443/Default : Direct/00:0"
        + std::to_string(id % 10) + "/" + (opened ? "1" : "0") + "/" + (closed ? "1" : "0") + "/1.5 KB/1536/"
        + std::to_string(id) + "/" + std::to_string(id) + "\n";
}

// Joins one Line per id, in the given order. A repeated id yields a repeated line, and an empty
// vector yields an empty text.
std::string Lines(const std::vector<uint64_t>& ids)
{
    std::string text;
    for (uint64_t id : ids)
        text += Line(id);
    return text;
}

// A shown connections view, and a core application object whose "DebugConnList" setting the test chooses. The
// view's debug lines go to the process's log, whose screen queue the fixture reads at the debug level.
class ConnectionsViewTest : public testing::Test {
protected:
    // theApp is saved before it is replaced, so TearDown can restore it. The level is raised so
    // the view's debug lines reach the screen queue, and the queue is drained first so older lines
    // are not read as this test's. The view is shown and exposed because a hidden view leaves its
    // rows unchanged.
    void SetUp() override
    {
        m_savedApp = theApp;
        m_app = std::make_unique<CCorvantisAppUI>();
        theApp = m_app.get();
        m_savedLevel = GetLog().GetScreenLevel();
        GetLog().SetScreenLevel(kLogDebug);
        test::TakeScreenLines();
        m_view.resize(600, 300);
        m_view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_view));
    }

    // Lines left unread are drained so they do not leak into the next test. theApp is restored in
    // TearDown, which runs before the fixture's members are destroyed, so it never points at the
    // destroyed m_app. This also undoes NoCoreObjectMeansNoDebugLines setting it to null.
    void TearDown() override
    {
        test::TakeScreenLines();
        GetLog().SetScreenLevel(m_savedLevel);
        theApp = m_savedApp;
    }

    void SetDebugConnList(bool on)
    {
        // The settings are copied, one field is changed, and the whole set is written back; the
        // other settings keep their values.
        CAppSettings settings = m_app->GetSettings();
        settings.DebugConnList = on;
        m_app->SetSettings(settings);
    }

    // Ids are read in row order, so comparisons check both membership and position.
    std::vector<uint64_t> Ids()
    {
        std::vector<uint64_t> ids;
        for (int row = 0; row < m_view.model()->rowCount(); ++row)
            ids.push_back(m_view.model()->item(row).id);
        return ids;
    }

    CCorvantisApp* m_savedApp = nullptr;
    std::unique_ptr<CCorvantisAppUI> m_app;
    int m_savedLevel = 0;
    ConnectionsView m_view;
};

TEST_F(ConnectionsViewTest, ShowsEachFieldInItsColumn)
{
    m_view.updateConnectionsList(Line(7, true, false, "curl"));
    ConnectionListModel& model = *m_view.model();
    ASSERT_EQ(model.rowCount(), 1);
    auto cell = [&](int column) { return model.data(model.index(0, column)).toString(); };
    EXPECT_EQ(cell(ConnectionListModel::kApplication), QStringLiteral("curl"));
    EXPECT_EQ(cell(ConnectionListModel::kTarget), QStringLiteral("host7.test:443"));
    EXPECT_EQ(cell(ConnectionListModel::kRule), QStringLiteral("Default : Direct"));
    EXPECT_EQ(cell(ConnectionListModel::kStatus), QStringLiteral("00:07"));
    EXPECT_EQ(cell(ConnectionListModel::kSent), QStringLiteral("1.5 KB"));
    EXPECT_EQ(cell(ConnectionListModel::kReceived), QStringLiteral("7"));
    // Column 0 carries the numeric id under Qt::UserRole, apart from the text it displays.
    EXPECT_EQ(model.data(model.index(0, 0), Qt::UserRole).toULongLong(), 7u);
    EXPECT_EQ(model.item(0).bytesSent, 1536u);
}

TEST_F(ConnectionsViewTest, TheColumnsShowTheirTitlesAndARuleWithItsProxyWhole)
{
    QHeaderView& header = *m_view.table()->horizontalHeader();
    // The loop stops one column short of the last. Every other column must be at least as wide as
    // its header's size hint.
    for (int column = 0; column < ConnectionListModel::kColumnCount - 1; ++column) {
        SCOPED_TRACE(column);
        EXPECT_GE(header.sectionSize(column), header.sectionSizeHint(column)) << "the title is cut";
    }
    const QFontMetrics metrics(m_view.table()->font());
    EXPECT_GE(header.sectionSize(ConnectionListModel::kRule),
        metrics.horizontalAdvance(QStringLiteral("Default : 127.0.0.1:1080")));
    EXPECT_GE(header.sectionSize(ConnectionListModel::kTarget),
        metrics.horizontalAdvance(QStringLiteral("www.example.com:443")));
}

TEST_F(ConnectionsViewTest, MergesEachListIntoTheRows)
{
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        { "a connection missing from the list is removed", Lines({ 1, 2, 3 }), Lines({ 1, 3 }), { 1, 3 } },
        { "three rows, first gone, two records", Lines({ 1, 2, 3 }), Lines({ 2, 3 }), { 2, 3 } },
        { "new connections are appended", Lines({ 1 }), Lines({ 1, 2, 3 }), { 1, 2, 3 } },
        { "rows take the records by position", Lines({ 1, 2 }), Lines({ 2, 1 }), { 2, 1 } },
        { "all replaced", Lines({ 1, 2 }), Lines({ 3, 4, 5 }), { 3, 4, 5 } },
        { "an empty text removes every row", Lines({ 1, 2 }), "", {} },
        { "a malformed first line removes every row", Lines({ 1, 2 }), "x/broken\n" + Lines({ 1, 2 }), {} },
        { "a malformed later line ends the list", Lines({ 1, 2, 3 }), Line(1) + "2/short\n" + Line(3), { 1 } },
        { "a line without its line feed ends the list", Lines({ 1 }), Line(1) + Line(2).substr(0, Line(2).size() - 1),
            { 1 } },
        { "a repeated id shows twice", Lines({ 1 }), Lines({ 1, 1 }), { 1, 1 } },
        { "rows with a repeated id end as the list", Lines({ 1, 1, 1 }), Lines({ 1 }), { 1 } },
    };
    // Each case starts from an empty list, so rows left by the previous case cannot affect the
    // merge.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_view.updateConnectionsList("");
        m_view.updateConnectionsList(c.before);
        m_view.updateConnectionsList(c.after);
        EXPECT_EQ(Ids(), c.expected);
        // Every row shows its own record, not a survivor's old values.
        for (int row = 0; row < m_view.model()->rowCount(); ++row)
            EXPECT_EQ(m_view.model()->item(row).application, "app" + std::to_string(c.expected[row]));
    }
}

TEST_F(ConnectionsViewTest, SelectionStaysOnItsRowWhileTheRowRemains)
{
    m_view.updateConnectionsList(Lines({ 1, 2, 3 }));
    // Row 2 holds id 3. Once id 1 is gone, id 3 moves to row 1 and must still be the one selected.
    m_view.table()->selectRow(2);
    m_view.updateConnectionsList(Lines({ 2, 3 }));
    const QModelIndexList selected = m_view.table()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(m_view.model()->item(selected[0].row()).id, 3u);
}

TEST_F(ConnectionsViewTest, TheSelectionStaysWithItsConnectionOrGoesWithIt)
{
    // The rows vanish by themselves as connections close: the selection must never move to a connection the
    // user did not pick.
    struct Case {
        const char* name;
        std::vector<uint64_t> before;
        uint64_t selected;
        std::vector<uint64_t> after;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {
        { "survives many closings in one update", { 1, 2, 3, 4, 5, 6 }, 4, { 2, 4, 6, 7 }, { 4 } },
        { "closes between two others", { 1, 2, 3 }, 2, { 1, 3 }, {} },
        { "closes in the last row", { 1, 2, 3 }, 3, { 1, 2 }, {} },
        { "closes in the first row", { 1, 2, 3 }, 1, { 2, 3 }, {} },
        { "closes with its neighbours and others", { 1, 2, 3, 4, 5, 6 }, 3, { 1, 6, 7 }, {} },
        { "every connection closes", { 1, 2, 3 }, 2, {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_view.updateConnectionsList("");
        m_view.updateConnectionsList(Lines(c.before));
        // The selected id's position in the before list is the row to select. Each case's selected
        // id appears in its before list.
        const auto at = std::find(c.before.begin(), c.before.end(), c.selected);
        m_view.table()->selectRow(static_cast<int>(at - c.before.begin()));
        m_view.updateConnectionsList(Lines(c.after));
        EXPECT_EQ(Ids(), c.after);
        std::vector<uint64_t> selected;
        for (const QModelIndex& index : m_view.table()->selectionModel()->selectedRows())
            selected.push_back(m_view.model()->item(index.row()).id);
        EXPECT_EQ(selected, c.expected);
        // The next update does not bring a selection back.
        m_view.updateConnectionsList(Lines(c.after));
        EXPECT_EQ(m_view.table()->selectionModel()->selectedRows().size(), c.expected.size());
    }
}

// A row that counts how often rows of its kind are moved or copied.
struct CountedRow {
    // This one counter is shared by every CountedRow. The test resets it after filling the rows,
    // so only the moves made during removal are counted.
    static inline size_t moves = 0;
    uint64_t id = 0;
    explicit CountedRow(uint64_t id)
        : id(id)
    {
    }
    // Each copy and move, whether by construction or by assignment, adds one to moves.
    CountedRow(const CountedRow& other)
        : id(other.id)
    {
        ++moves;
    }
    CountedRow(CountedRow&& other) noexcept
        : id(other.id)
    {
        ++moves;
    }
    CountedRow& operator=(const CountedRow& other)
    {
        id = other.id;
        ++moves;
        return *this;
    }
    CountedRow& operator=(CountedRow&& other) noexcept
    {
        id = other.id;
        ++moves;
        return *this;
    }
};

TEST_F(ConnectionsViewTest, ThousandsOfConnectionsClosingBetweenOthersLeaveInOneUpdate)
{
    // A busy machine lists many connections, and those closed a while ago leave the list from between the open
    // ones: here every other row goes in one update, each a run of its own.
    constexpr uint64_t kRows = 60000;
    // all holds ids 1 to 60000. open and openIds keep the odd ids, so each even id forms a run of
    // one to remove.
    std::vector<CConnListItem> all;
    std::vector<CConnListItem> open;
    std::vector<uint64_t> openIds;
    for (uint64_t id = 1; id <= kRows; ++id) {
        CConnListItem item;
        item.id = id;
        item.application = "application number " + std::to_string(id);
        item.target = "host" + std::to_string(id) + ".example.test:443";
        all.push_back(item);
        if (id % 2 == 1) {
            open.push_back(item);
            openIds.push_back(id);
        }
    }
    // The model's removal, over rows that count their moves: each row kept moves a few times, however many runs
    // go (moving the rows below each run, run after run, moves them some 450 million times here, and takes the
    // model minutes). Between two cuts the rows read as the list minus the runs cut so far.
    RunRemovingRows<CountedRow> rows;
    // keep is true for odd ids, in the same order as the rows.
    std::vector<bool> keep;
    for (uint64_t id = 1; id <= kRows; ++id) {
        rows.rows().emplace_back(id);
        keep.push_back(id % 2 == 1);
    }
    // The moves made while emplacing the rows are not counted.
    CountedRow::moves = 0;
    size_t cuts = 0;
    bool consistent = true;
    // The first callback gets each run as first and last index, and the second follows each cut.
    // The check passes only if every run is reported at its original index with all rows above it
    // still in place. For example, id 60000 comes first at index 59999 as the last row; then id
    // 59998 at index 59997, with size 59999 and id 59999 after it.
    const size_t removed = rows.removeUnkept(
        keep,
        [&](size_t first, size_t last) {
            // Each run is one even id, at its first place; the row after it is the odd id that follows.
            consistent = consistent && first == last && rows.at(first).id == first + 1 && rows.size() == kRows - cuts
                && (last + 1 == rows.size() || rows.at(last + 1).id == last + 2);
        },
        [&] { ++cuts; });
    EXPECT_EQ(removed, kRows / 2);
    EXPECT_EQ(cuts, kRows / 2);
    EXPECT_TRUE(consistent);
    // The average must stay within three moves per row, so the cost of the removal does not grow
    // with the number of runs.
    ASSERT_LE(CountedRow::moves, 3 * kRows);
    std::vector<uint64_t> left;
    for (const CountedRow& row : rows.rows())
        left.push_back(row.id);
    EXPECT_EQ(left, openIds);

    ConnectionListModel& model = *m_view.model();
    model.update(all);
    // Row 59998 holds id 59999, which is odd and stays in the list.
    m_view.table()->selectRow(static_cast<int>(kRows) - 2); // the connection kRows - 1, which stays

    // The model is updated directly, without the view's text parsing and its visibility check.
    const ConnectionListModel::UpdateCounts counts = model.update(open);

    EXPECT_EQ(counts.removed, kRows / 2);
    EXPECT_EQ(counts.result, kRows / 2);
    EXPECT_EQ(Ids(), openIds);
    // Row 1 must show id 3's own application text, not the values row 1 held before the update.
    EXPECT_EQ(model.item(1).application, "application number 3");
    const QModelIndexList selected = m_view.table()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(model.item(selected[0].row()).id, kRows - 1);
}

TEST_F(ConnectionsViewTest, ColorsRowsByOpenedAndClosed)
{
    struct Case {
        const char* name;
        bool opened;
        bool closed;
        QColor expected; // invalid: the view's own text color
    };
    const Case cases[] = {
        { "open", true, false, QColor() },
        { "opened and closed: light gray", true, true, QColor(170, 170, 170) },
        { "closed without opening: red", false, true, QColor(255, 0, 0) },
        { "connecting: blue", false, false, QColor(83, 165, 251) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_view.updateConnectionsList(Line(1, c.opened, c.closed));
        // The fourth column is read under Qt::ForegroundRole. An invalid QVariant means the model
        // gives no colour of its own.
        const QVariant color = m_view.model()->data(m_view.model()->index(0, 3), Qt::ForegroundRole);
        EXPECT_EQ(color.isValid(), c.expected.isValid());
        if (c.expected.isValid()) {
            EXPECT_EQ(color.value<QColor>().rgba(), c.expected.rgba());
        }
    }
}

TEST_F(ConnectionsViewTest, UpdatesWhileHiddenLeaveTheRows)
{
    m_view.updateConnectionsList(Lines({ 1, 2 }));
    m_view.hide();
    // While the view is hidden the update is dropped, and the rows stay 1 and 2.
    m_view.updateConnectionsList(Lines({ 3 }));
    EXPECT_EQ(Ids(), (std::vector<uint64_t> { 1, 2 }));
    m_view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_view));
    // After showing the view again, the merge starts from rows 1 and 2: id 1 is removed and id 4
    // is added.
    m_view.updateConnectionsList(Lines({ 2, 4 }));
    EXPECT_EQ(Ids(), (std::vector<uint64_t> { 2, 4 }));
}

TEST_F(ConnectionsViewTest, DebugLinesSayWhatEachUpdateDid)
{
    SetDebugConnList(true);
    m_view.updateConnectionsList(Lines({ 1, 2, 3 }));
    const std::string three = Lines({ 1, 2, 3 });
    // data is the text's size in bytes. The first list adds three rows to an empty view.
    EXPECT_EQ(test::TakeScreenLines(),
        (std::vector<std::string> { "Connections UI: data = " + std::to_string(three.size())
            + " old = 0 current = 3 removed = 0 new = 3 res = 3" }));

    const std::string next = Lines({ 2, 3, 4, 5 });
    m_view.updateConnectionsList(next);
    // Traced from 1,2,3 to 2,3,4,5: old 3, current 4, removed 1 (id 1), new 2 (ids 4 and 5), res
    // 4.
    EXPECT_EQ(test::TakeScreenLines(),
        (std::vector<std::string> { "Connections UI: data = " + std::to_string(next.size())
            + " old = 3 current = 4 removed = 1 new = 2 res = 4" }));

    m_view.updateConnectionsList("");
    EXPECT_EQ(test::TakeScreenLines(),
        (std::vector<std::string> { "Connections UI: data = 0 old = 4 current = 0 removed = 4 new = 0 res = 0" }));

    m_view.hide();
    m_view.updateConnectionsList(three);
    m_view.updateConnectionsList(three);
    // Each hidden update writes its own line, two in total here.
    EXPECT_EQ(test::TakeScreenLines(),
        (std::vector<std::string> {
            "Connections not updated - window is not visible", "Connections not updated - window is not visible" }));

    // A view whose window was never opened.
    ConnectionsView unopened;
    unopened.updateConnectionsList(three);
    EXPECT_EQ(unopened.model()->rowCount(), 0);
    EXPECT_EQ(test::TakeScreenLines(), (std::vector<std::string> { "Connections not updated -  window is null" }));
}

TEST_F(ConnectionsViewTest, NoDebugLinesWhenTheSettingIsOff)
{
    // With the setting off, none of the three paths (shown, hidden, never opened) writes a line.
    SetDebugConnList(false);
    m_view.updateConnectionsList(Lines({ 1 }));
    m_view.hide();
    m_view.updateConnectionsList(Lines({ 1 }));
    ConnectionsView unopened;
    unopened.updateConnectionsList(Lines({ 1 }));
    EXPECT_TRUE(test::TakeScreenLines().empty());
}

TEST_F(ConnectionsViewTest, NoCoreObjectMeansNoDebugLines)
{
    // Without a core object the view still merges the rows, but writes no debug line.
    theApp = nullptr;
    m_view.updateConnectionsList(Lines({ 1 }));
    EXPECT_EQ(Ids(), (std::vector<uint64_t> { 1 }));
    EXPECT_TRUE(test::TakeScreenLines().empty());
}

} // namespace
} // namespace corvantis
