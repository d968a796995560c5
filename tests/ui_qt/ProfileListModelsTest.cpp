/*
 * Tests the three Qt item models over the profile editor: the proxies table, the chains tree and
 * the rules table, built over the fixed profile that ListProfile returns. Each test reads or edits
 * through the model API (data, setData, mimeData, canDropMimeData, dropMimeData) and then checks
 * the profile the fixture stores, read back with Stored. Drags come from one model's mimeData and
 * are either decoded with DecodeProxyLink or dropped on the chains tree, so the proxy table, the
 * tree's entries and the rules share one link format. DroppedEntryPosition and RuleRowHeight are
 * tested on their own with case tables, and Qt's model tester watches the models through edits and
 * reloads.
 */
#include "app/ui/ProfileListModels.h"

#include "app/ui/SmallControls.h"
#include "core/profile/HostLists.h"
#include "core/profile/ProfileCheck.h"
#include "tests/ui/EditorFixture.h"

#include <QAbstractItemModelTester>
#include <QColor>
#include <QDataStream>
#include <QFontMetrics>
#include <QMimeData>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTreeView>
#include <QVariantMap>

#include <memory>
#include <string>
#include <vector>

namespace corvantis::test {
namespace {

// The refusal text expected when row 2, the Default rule, is renamed; RuleNamesAreChecked pairs it
// with a caption and flags of its own.
constexpr const char* kEditDefault = "You cannot edit the Default rule.\nCorvantis uses it when all other rules do not "
                                     "match the connection parameters.\nYou can only change the Action for this rule.";

// Proxies 100-102 (SOCKS5) and 103 (HTTP); chain "Out" (200) of 100, 101 (switched off), 102 and the empty chain
// "Spare" (201); rule "Web" (hosts and ports, no applications), rule "Wide" (a long host list) and the Default
// rule.
CProfileData ListProfile()
{
    CProfileData profile;
    profile.m_Proxies
        = { MakeProxy("a.example", 1080, kProxySocks5, 100), MakeProxy("b.example", 1081, kProxySocks5, 101),
              MakeProxy("c.example", 1082, kProxySocks5, 102), MakeProxy("web.example", 3128, kProxyHttp, 103) };
    CChain out("Out", 200);
    // Entry 101 is switched off, so the tests can see that moves keep every switch (only 101 stays
    // off) and that a drag of it carries proxyEnabled false.
    out.m_Entries = { { 100, true }, { 101, false }, { 102, true } };
    profile.m_Chains = { out, CChain("Spare", 201) };
    std::string message;
    CRule web("Web");
    // EXPECT rather than ASSERT: gtest's ASSERT macros return from the enclosing function, so they
    // compile only in functions returning void, and this one returns a profile.
    EXPECT_TRUE(ParseHostList(web, "www.example", message)) << message;
    EXPECT_TRUE(ParsePortList(web, "443", message)) << message;
    CRule wide("Wide");
    std::string hosts;
    // Joins host0.example to host59.example with ';', a list long enough to wrap past the
    // row-height cap in the row height test.
    for (int i = 0; i < 60; ++i)
        hosts += (i ? ";" : "") + std::string("host") + std::to_string(i) + ".example";
    EXPECT_TRUE(ParseHostList(wide, hosts, message)) << message;
    profile.m_Rules = { web, wide };
    // The Default rule comes after Web and Wide, so it is row 2 of the rules table, the row the
    // Default-rule tests use.
    profile.AddDefaultRule();
    return profile;
}

// Reduces a chain to its proxy ids in order, so the order of a chain compares as a plain vector;
// the switches are left out.
std::vector<int32_t> EntryIds(const CChain& chain)
{
    std::vector<int32_t> ids;
    for (const CChainEntry& entry : chain.m_Entries)
        ids.push_back(entry.m_ProxyId);
    return ids;
}

// Collects what QAbstractItemModelTester reports while it lives.
class ModelTesterLog {
public:
    // The message list is static and cleared here, so each log starts empty; the handler is
    // process-wide, so only one log can be in force at a time, and copying is deleted so the
    // previous handler is restored exactly once.
    ModelTesterLog()
    {
        s_messages.clear();
        m_previous = qInstallMessageHandler(&ModelTesterLog::handle);
    }
    // Reinstates whatever handler was current at construction.
    ~ModelTesterLog() { qInstallMessageHandler(m_previous); }
    ModelTesterLog(const ModelTesterLog&) = delete;
    ModelTesterLog& operator=(const ModelTesterLog&) = delete;

    const QStringList& messages() const { return s_messages; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        // Keeps non-debug messages whose category begins with qt.modeltest, where the tester
        // reports in Warning mode; a null category counts as empty. Messages of other categories
        // are dropped, not passed on to the previous handler.
        if (type != QtDebugMsg
            && QString::fromLatin1(context.category ? context.category : "").startsWith("qt.modeltest"))
            s_messages.push_back(text);
    }

    // Static because a QtMessageHandler is a bare function pointer with no object behind it, so
    // the handler can reach only static state.
    static inline QStringList s_messages;
    QtMessageHandler m_previous = nullptr;
};

// The models over the editor of the fixture, made after the profile is installed.
class ListModelsTest : public EditorTest {
protected:
    void SetUp() override
    {
        EditorTest::SetUp();
        // The models are built only after the profile is installed and the editor has read it, so
        // their first rows are those of ListProfile.
        Install(ListProfile());
        editor->updateProfile();
        proxies = std::make_unique<ProxyTableModel>(*editor);
        chains = std::make_unique<ChainTreeModel>(*editor);
        rules = std::make_unique<RulesTableModel>(*editor);
    }

    void TearDown() override
    {
        // The models were built over *editor, so they are destroyed before the fixture's own
        // teardown.
        proxies.reset();
        chains.reset();
        rules.reset();
        EditorTest::TearDown();
    }

    // The proxies table's drag of the proxy in profile position `num`.
    std::unique_ptr<QMimeData> DragProxy(int num)
    {
        // One index, in the address column of row num; as with any QAbstractItemModel::mimeData
        // the caller owns the result, hence the unique_ptr, and a null result means no drag.
        return std::unique_ptr<QMimeData>(proxies->mimeData({ proxies->index(num, ProxyTableModel::kAddress) }));
    }
    // The chains tree's drag of an entry.
    std::unique_ptr<QMimeData> DragEntry(int64_t chain, int64_t entry)
    {
        // indexOf takes the chain's position and the entry's position within it; Chain passes
        // nullopt for the entry to get the chain's own row.
        return std::unique_ptr<QMimeData>(chains->mimeData({ chains->indexOf({ chain, entry }) }));
    }
    QModelIndex Chain(int64_t chain) { return chains->indexOf({ chain, std::nullopt }); }

    std::unique_ptr<ProxyTableModel> proxies;
    std::unique_ptr<ChainTreeModel> chains;
    std::unique_ptr<RulesTableModel> rules;
};

TEST_F(ListModelsTest, TheModelTesterFindsNothingWhileTheModelsAreReadEditedAndReloaded)
{
    ModelTesterLog log;
    {
        // Warning mode makes the testers log failures instead of aborting, so ModelTesterLog
        // collects them and the test reports them together at the end.
        QAbstractItemModelTester proxyTester(proxies.get(), QAbstractItemModelTester::FailureReportingMode::Warning);
        QAbstractItemModelTester chainTester(chains.get(), QAbstractItemModelTester::FailureReportingMode::Warning);
        QAbstractItemModelTester ruleTester(rules.get(), QAbstractItemModelTester::FailureReportingMode::Warning);

        // One edit per kind: a rule switched off, Spare renamed, entry 101 switched on and proxy
        // 103 dropped onto the renamed chain.
        EXPECT_TRUE(rules->setData(rules->index(0, RulesTableModel::kEnabled), Qt::Unchecked, Qt::CheckStateRole));
        EXPECT_TRUE(chains->setData(Chain(1), "Backup"));
        EXPECT_TRUE(chains->setData(chains->indexOf({ 0, 1 }), Qt::Checked, Qt::CheckStateRole));
        const auto drag = DragProxy(3);
        EXPECT_TRUE(chains->dropMimeData(drag.get(), Qt::CopyAction, -1, -1, Chain(1)));
        // A chain added through the editor reaches the models only after updateProfile and a
        // reload; the final count of 3 shows the tree took it.
        editor->addChain();
        editor->updateProfile();
        proxies->reload();
        chains->reload();
        rules->reload();
    }
    // Any tester complaint fails here, with every collected message on its own line.
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join("\n").toStdString();
    EXPECT_EQ(chains->rowCount(), 3);
}

TEST_F(ListModelsTest, TheProxiesTableShowsTheProxiesAndDragsOneByItsNum)
{
    // Rows follow the profile's proxy order, so row 3 is web.example, the HTTP proxy.
    ASSERT_EQ(proxies->rowCount(), 4);
    EXPECT_EQ(proxies->data(proxies->index(3, ProxyTableModel::kAddress)).toString(), "web.example");
    EXPECT_EQ(proxies->data(proxies->index(3, ProxyTableModel::kPort)).toInt(), 3128);
    EXPECT_EQ(proxies->data(proxies->index(3, ProxyTableModel::kType)).toString(), "HTTP");

    // Behind a view sorted the other way round, view row 0 is the last proxy: its drag carries its Num.
    QSortFilterProxyModel sorted;
    sorted.setSourceModel(proxies.get());
    // Descending by address gives web.example, c.example, b.example, a.example, so view row 0 maps
    // to source row 3.
    sorted.sort(ProxyTableModel::kAddress, Qt::DescendingOrder);
    const QModelIndexList viewRow
        = { sorted.index(0, ProxyTableModel::kAddress), sorted.index(0, ProxyTableModel::kType) };
    // kProxyNumRole gives the profile position, 3, not the view row 0, and the drag is built from
    // it.
    EXPECT_EQ(sorted.data(viewRow[0], kProxyNumRole).toLongLong(), 3);
    // Two columns of the same row count as one row, so a drag is made; it names position 3 and id
    // 103.
    std::unique_ptr<QMimeData> data(sorted.mimeData(viewRow));
    ASSERT_TRUE(data);
    ProxyLink expected;
    expected.type = "proxy";
    expected.index = 3;
    expected.proxyId = 103;
    EXPECT_EQ(DecodeProxyLink(data.get()), expected);
    // Beside the link, the drag carries the proxy as address:port text.
    EXPECT_EQ(data->text(), "web.example:3128");

    // No index, or indexes from two rows, give no drag at all.
    EXPECT_EQ(proxies->mimeData({}), nullptr);
    EXPECT_EQ(proxies->mimeData({ proxies->index(0, 0), proxies->index(1, 0) }), nullptr) << "several rows";
    // The proxies table is only a drag source: it accepts no drop and no row is a drop target.
    EXPECT_FALSE(proxies->canDropMimeData(data.get(), Qt::CopyAction, 0, 0, QModelIndex()));
    EXPECT_FALSE(proxies->dropMimeData(data.get(), Qt::CopyAction, 0, 0, QModelIndex()));
    EXPECT_FALSE(proxies->flags(proxies->index(0, 0)) & Qt::ItemIsDropEnabled);
}

TEST_F(ListModelsTest, TheChainsTreeShowsChainsWithTheirEntriesAndWritesEdits)
{
    // Two chains at the top level; Out has three entry children and the empty Spare none.
    ASSERT_EQ(chains->rowCount(), 2);
    const QModelIndex out = Chain(0);
    EXPECT_EQ(chains->rowCount(out), 3);
    EXPECT_EQ(chains->rowCount(Chain(1)), 0);
    // A chain row shows its name in both the kEnabled and the kName column.
    EXPECT_EQ(chains->data(chains->index(0, ChainTreeModel::kEnabled)).toString(), "Out");
    EXPECT_EQ(chains->data(chains->index(0, ChainTreeModel::kName)).toString(), "Out");
    const QModelIndex second = chains->index(1, ChainTreeModel::kEnabled, out);
    // Entry 1 of Out is proxy 101, which ListProfile switches off.
    EXPECT_EQ(chains->data(second, Qt::CheckStateRole).toInt(), Qt::Unchecked);
    EXPECT_EQ(chains->data(chains->index(1, ChainTreeModel::kName, out)).toString(), "b.example:1081");
    // Only the kEnabled column of an entry has a check state; its kName column shows the proxy as
    // address:port.
    EXPECT_FALSE(chains->data(chains->index(1, ChainTreeModel::kName, out), Qt::CheckStateRole).isValid());
    EXPECT_TRUE(chains->flags(out) & Qt::ItemIsEditable);
    // A chain row can be renamed but not dragged; only entries are drag sources.
    EXPECT_FALSE(chains->flags(out) & Qt::ItemIsDragEnabled);

    // Both edits are written through to the profile that Stored reads back: Spare becomes Backup
    // and 101 is switched on.
    EXPECT_TRUE(chains->setData(chains->index(1, ChainTreeModel::kName), "Backup"));
    EXPECT_TRUE(chains->setData(second, Qt::Checked, Qt::CheckStateRole));
    const CProfileData stored = Stored();
    EXPECT_EQ(stored.m_Chains[1].m_Name, "Backup");
    EXPECT_TRUE(stored.m_Chains[0].m_Entries[1].m_Enabled);
    EXPECT_EQ(chains->data(second, Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_FALSE(chains->setData(chains->index(1, ChainTreeModel::kName, out), "x"))
        << "an entry's name is the proxy's";

    // Rows as the expanded tree shows them: Out, its three entries, Spare.
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(chains->outlineRow(chains->indexAtOutlineRow(row)), row);
    // With outline rows Out 0, its entries 1 to 3 and Spare 4, row 3 maps to item {0, 2} and row 4
    // to Spare with no entry.
    EXPECT_EQ(chains->item(chains->indexAtOutlineRow(3)), (ChainTreeModel::Item { 0, 2 }));
    EXPECT_EQ(chains->item(chains->indexAtOutlineRow(4)), (ChainTreeModel::Item { 1, std::nullopt }));
    // An outline row past the last one gives an invalid index.
    EXPECT_FALSE(chains->indexAtOutlineRow(5).isValid());
}

TEST_F(ListModelsTest, ChainsStayExpanded)
{
    QTreeView view;
    view.setModel(chains.get());
    // keepExpanded expands the chains of the view and undoes a collapse, as the next lines check.
    ChainTreeModel::keepExpanded(view);
    EXPECT_TRUE(view.isExpanded(Chain(0)));
    view.collapse(Chain(0));
    EXPECT_TRUE(view.isExpanded(Chain(0)));

    // Spare had no children until now; after the reload it has to be expanded as well.
    editor->addProxyToChain(100, 1, 0);
    chains->reload();
    EXPECT_TRUE(view.isExpanded(Chain(0)));
    EXPECT_TRUE(view.isExpanded(Chain(1)));
}

TEST_F(ListModelsTest, TwoProxiesDroppedIntoANewChainLandAtTheDropPositionsAndAreSelected)
{
    // A third chain, empty, at position 2.
    editor->addChain();
    chains->reload();
    ASSERT_EQ(chains->rowCount(), 3);
    // entryDropped carries the new entry's index and its outline row, the row a view would select.
    QSignalSpy dropped(chains.get(), &ChainTreeModel::entryDropped);
    const int chainRow = chains->outlineRow(Chain(2));
    // Out at 0, its entries at 1 to 3, Spare at 4 with no children, so the new chain is at outline
    // row 5.
    ASSERT_EQ(chainRow, 5);

    // Onto the chain's own row: at the top.
    auto data = DragProxy(2);
    ASSERT_TRUE(chains->canDropMimeData(data.get(), Qt::CopyAction, -1, -1, Chain(2)));
    // Row -1 with the chain as parent: the entry becomes {2, 0}, at outline row 5 + 1 = 6.
    ASSERT_TRUE(chains->dropMimeData(data.get(), Qt::CopyAction, -1, -1, Chain(2)));
    ASSERT_EQ(dropped.size(), 1);
    EXPECT_EQ(dropped[0][1].toInt(), chainRow + 1);
    EXPECT_EQ(chains->item(dropped[0][0].toModelIndex()), (ChainTreeModel::Item { 2, 0 }));

    // Before the first entry.
    data = DragProxy(0);
    // Row 0 puts proxy 100 before 102, so it too lands at outline row 6.
    ASSERT_TRUE(chains->dropMimeData(data.get(), Qt::CopyAction, 0, 0, Chain(2)));
    ASSERT_EQ(dropped.size(), 2);
    EXPECT_EQ(dropped[1][1].toInt(), chainRow + 1);
    EXPECT_EQ(chains->data(dropped[1][0].toModelIndex(), kProxyIdRole).toInt(), 100);

    // Below the last one.
    data = DragProxy(1);
    // Row 2 is past both entries: proxy 101 lands at position 2, outline row 5 + 3 = 8, and the
    // index at that row is the one signalled.
    ASSERT_TRUE(chains->dropMimeData(data.get(), Qt::CopyAction, 2, 0, Chain(2)));
    ASSERT_EQ(dropped.size(), 3);
    EXPECT_EQ(dropped[2][1].toInt(), chainRow + 3);
    EXPECT_EQ(chains->indexAtOutlineRow(chainRow + 3), dropped[2][0].toModelIndex());

    // The stored order 100, 102, 101 follows the three drop positions.
    EXPECT_EQ(EntryIds(Stored().m_Chains[2]), (std::vector<int32_t> { 100, 102, 101 }));
    ASSERT_EQ(chains->rowCount(Chain(2)), 3);
    EXPECT_EQ(chains->data(chains->index(2, ChainTreeModel::kName, Chain(2))).toString(), "b.example:1081");
}

TEST_F(ListModelsTest, AnEntryMovedWithinItsChainStaysSelectedAtItsNewRow)
{
    struct Case {
        const char* name;
        int64_t from;
        int dropRow; // child row of the drop; -1 onto the chain's row
        std::vector<int32_t> after;
        int64_t selected; // position in the chain
    };
    // With Out as [100, 101, 102], a drop row counts places before the dragged entry is taken out:
    // 100 moved from 0 to row 2 leaves [101, 100, 102] with 100 at position 1, and entry 1 dropped
    // at row 1 leaves the chain as it was.
    const Case cases[] = {
        { "down one place", 0, 2, { 101, 100, 102 }, 1 },
        { "down to the end", 0, 3, { 101, 102, 100 }, 2 },
        { "up to the top", 2, 0, { 102, 100, 101 }, 0 },
        { "up one place", 2, 1, { 100, 102, 101 }, 1 },
        { "onto the chain's row", 1, -1, { 101, 100, 102 }, 0 },
        { "where it stood", 1, 1, { 100, 101, 102 }, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reinstalls the profile and reloads, so every case starts from [100, 101, 102].
        Install(ListProfile());
        chains->reload();
        QSignalSpy dropped(chains.get(), &ChainTreeModel::entryDropped);
        // The moved id is read before the drop, so the entry can be found again at its new index.
        const int32_t movedId = Stored().m_Chains[0].m_Entries[static_cast<std::size_t>(c.from)].m_ProxyId;
        const auto data = DragEntry(0, c.from);
        ASSERT_TRUE(data);
        ASSERT_TRUE(chains->canDropMimeData(data.get(), Qt::CopyAction, c.dropRow, 0, Chain(0)));
        ASSERT_TRUE(chains->dropMimeData(data.get(), Qt::CopyAction, c.dropRow, 0, Chain(0)));

        const CProfileData stored = Stored();
        EXPECT_EQ(EntryIds(stored.m_Chains[0]), c.after);
        for (const CChainEntry& e : stored.m_Chains[0].m_Entries)
            EXPECT_EQ(e.m_Enabled, e.m_ProxyId != 101) << "every entry keeps its switch";
        ASSERT_EQ(dropped.size(), 1);
        const QModelIndex entry = dropped[0][0].toModelIndex();
        EXPECT_EQ(chains->item(entry), (ChainTreeModel::Item { 0, c.selected }));
        // The signalled outline row is the chain's outline row plus one plus the new position; for
        // Out at 0 and position 2 that is 3.
        EXPECT_EQ(dropped[0][1].toInt(), chains->outlineRow(Chain(0)) + 1 + static_cast<int>(c.selected));
        EXPECT_EQ(chains->data(entry, kProxyIdRole).toInt(), movedId);
        EXPECT_EQ(chains->rowCount(Chain(0)), 3);
    }
}

TEST_F(ListModelsTest, RefusedDropsChangeNothing)
{
    const auto fromTable = DragProxy(0); // proxy 100, which "Out" holds
    const auto proxy103 = DragProxy(3);
    const auto fromTree = DragEntry(0, 1);
    // A rule's drag carries a link with only an index and no proxy, so the tree must not take it.
    const std::unique_ptr<QMimeData> fromRules(rules->mimeData({ rules->index(0, RulesTableModel::kName) }));
    QMimeData textOnly;
    textOnly.setText("a.example:1080");
    QMimeData garbage;
    // Bytes under the link's format that do not decode as a link.
    garbage.setData(kProxyLinkMimeType, QByteArray("\x00\x00\x00\x05junk", 9));
    QMimeData wrongTypes;
    {
        // Every value is a string where the link reads numbers: the keys are there but of the
        // wrong type.
        QVariantMap map { { "type", "proxy" }, { "index", "0" }, { "proxyId", "100" } };
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // A fixed stream version keeps these bytes the same whichever Qt version runs the test.
        out.setVersion(QDataStream::Qt_6_0);
        out << map;
        wrongTypes.setData(kProxyLinkMimeType, bytes);
    }

    struct Case {
        const char* name;
        const QMimeData* data;
        QModelIndex parent;
        int row;
    };
    // One refusal per case: a proxy the chain already holds, a move between chains, drops outside
    // a chain, foreign or malformed data and no data at all.
    const Case cases[] = {
        { "a proxy the chain already holds", fromTable.get(), Chain(0), 0 },
        { "an entry into another chain", fromTree.get(), Chain(1), 0 },
        { "onto the tree's root", proxy103.get(), QModelIndex(), 0 },
        { "onto an entry", proxy103.get(), chains->indexOf({ 0, 0 }), -1 },
        { "a rule's link", fromRules.get(), Chain(1), 0 },
        { "plain text only", &textOnly, Chain(1), 0 },
        { "bytes that are no dictionary", &garbage, Chain(1), 0 },
        { "keys of the wrong type", &wrongTypes, Chain(1), 0 },
        { "nothing", nullptr, Chain(1), 0 },
    };
    QSignalSpy dropped(chains.get(), &ChainTreeModel::entryDropped);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(chains->canDropMimeData(c.data, Qt::CopyAction, c.row, 0, c.parent));
        // ExpectRefused with an empty list expects the drop to be refused without any message box.
        ExpectRefused([&] { EXPECT_FALSE(chains->dropMimeData(c.data, Qt::CopyAction, c.row, 0, c.parent)); }, {});
    }
    // Across the nine cases nothing was dropped and Out still has its three entries.
    EXPECT_EQ(dropped.size(), 0);
    EXPECT_EQ(chains->rowCount(Chain(0)), 3);
}

TEST_F(ListModelsTest, AnEntryWhosePlaceAnotherWriterChangedDuringTheDragMovesNoNeighbour)
{
    // "a.example" (100) is dragged from the top of "Out" [100, 101, 102]; another writer stores the chain anew
    // before the drop at its end.
    struct Case {
        const char* name;
        std::vector<CChainEntry> entries;
    };
    const Case cases[] = {
        { "the dragged entry removed", { { 101, false }, { 102, true } } },
        { "the dragged entry moved down", { { 101, false }, { 100, true }, { 102, true } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install(ListProfile());
        chains->reload();
        // The drag records position 0 and proxy 100 of the chain as it stands now.
        const auto data = DragEntry(0, 0);
        ASSERT_TRUE(data);
        CProfileData changed = ListProfile();
        // The other writer's chain replaces Out before the drop, without a reload of the tree.
        changed.m_Chains[0].m_Entries = c.entries;
        Install(changed);
        QSignalSpy dropped(chains.get(), &ChainTreeModel::entryDropped);
        const int end = static_cast<int>(c.entries.size());
        // Dropping at the end is refused without a box in both cases, so neither 101 nor 102 is
        // moved in place of 100.
        ExpectRefused([&] { EXPECT_FALSE(chains->dropMimeData(data.get(), Qt::CopyAction, end, 0, Chain(0))); }, {});
        EXPECT_EQ(dropped.size(), 0);
    }
}

TEST_F(ListModelsTest, ADropTheProfileCheckRefusesShowsItsTextAndSelectsNothing)
{
    // The HTTP proxy 103 may only end a chain.
    CProfileData wouldBe = ListProfile();
    // Proxy 103 put first in Out gives a profile the consistency check refuses; its message is the
    // text the drop must show.
    wouldBe.m_Chains[0].m_Entries.insert(wouldBe.m_Chains[0].m_Entries.begin(), { 103, true });
    std::string message;
    ASSERT_FALSE(CheckProfileConsistency(wouldBe, message));

    QSignalSpy dropped(chains.get(), &ChainTreeModel::entryDropped);
    const auto data = DragProxy(3);
    // canDropMimeData accepts this drop, so the consistency check runs only when the drop is made.
    ASSERT_TRUE(chains->canDropMimeData(data.get(), Qt::CopyAction, 0, 0, Chain(0)));
    // The refusal shows the check's message under the caption "Could not add proxy to chain.".
    ExpectRefused([&] { EXPECT_FALSE(chains->dropMimeData(data.get(), Qt::CopyAction, 0, 0, Chain(0))); },
        { { message, "Could not add proxy to chain.", 0 } });
    EXPECT_EQ(dropped.size(), 0);

    // At the end it is welcome.
    ASSERT_TRUE(chains->dropMimeData(data.get(), Qt::CopyAction, 3, 0, Chain(0)));
    EXPECT_EQ(EntryIds(Stored().m_Chains[0]), (std::vector<int32_t> { 100, 101, 102, 103 }));
    ASSERT_EQ(dropped.size(), 1);
    // Out is at outline row 0 and 103 lands at position 3, so the signal names row 0 + 1 + 3 = 4.
    EXPECT_EQ(dropped[0][1].toInt(), 4);
}

TEST_F(ListModelsTest, OnlyOneEntryMakesADrag)
{
    // A chain row, two entries or no index make no drag; only exactly one entry does.
    EXPECT_EQ(chains->mimeData({ Chain(0) }), nullptr) << "a chain row";
    EXPECT_EQ(chains->mimeData({ chains->indexOf({ 0, 0 }), chains->indexOf({ 0, 1 }) }), nullptr) << "two entries";
    EXPECT_EQ(chains->mimeData({}), nullptr);

    // Two columns of the same entry count as one; the link holds entry position 1 in chain 0,
    // proxy 101 and its off switch.
    const std::unique_ptr<QMimeData> data(chains->mimeData(
        { chains->indexOf({ 0, 1 }, ChainTreeModel::kEnabled), chains->indexOf({ 0, 1 }, ChainTreeModel::kName) }));
    ASSERT_TRUE(data);
    ProxyLink expected;
    expected.type = "proxy";
    expected.index = 1;
    expected.chainNum = 0;
    expected.proxyId = 101;
    expected.proxyEnabled = false;
    EXPECT_EQ(DecodeProxyLink(data.get()), expected);
    // The text is the entry's proxy as address:port.
    EXPECT_EQ(data->text(), "b.example:1081");
    // The link is offered under this exact format name.
    EXPECT_TRUE(data->hasFormat("com.velmar.corvantis.macosx.app.DragAndDropData.ProxyLink"));
}

TEST(ProxyLinkTest, DroppedEntryPositions)
{
    struct Case {
        int64_t insertAt;
        std::optional<int64_t> from;
        int64_t count;
        int64_t expected;
    };
    // Without a source position, insertAt is clamped to 0..count and -1 means the end: 9 of 3
    // gives 3. With one, a place after the source moves up by one as the entry leaves: 2 from 0
    // gives 1, 3 from 0 gives 2, while 0 from 2 stays 0, 2 from 1 gives 1 and 50 from 1 ends at 2,
    // the last place.
    const Case cases[] = {
        { 0, std::nullopt, 0, 0 },
        { 2, std::nullopt, 3, 2 },
        { 3, std::nullopt, 3, 3 },
        { 9, std::nullopt, 3, 3 },
        { -1, std::nullopt, 3, 3 },
        { 2, 0, 3, 1 },
        { 3, 0, 3, 2 },
        { 0, 2, 3, 0 },
        { 1, 1, 3, 1 },
        { 2, 1, 3, 1 },
        { 50, 1, 3, 2 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DroppedEntryPosition(c.insertAt, c.from, c.count), c.expected)
            << c.insertAt << " from " << c.from.value_or(-1) << " of " << c.count;
    }
}

TEST_F(ListModelsTest, TheRulesTableShowsAnyInGrayAndTheAction)
{
    // Web, Wide and the Default rule, in profile order.
    ASSERT_EQ(rules->rowCount(), 3);
    const QModelIndex apps = rules->index(0, RulesTableModel::kApplications);
    // Web names no applications, so the column shows Any in gray; the hosts cell sets no
    // foreground at all.
    EXPECT_EQ(rules->data(apps).toString(), "Any");
    EXPECT_EQ(rules->data(apps, Qt::ForegroundRole).value<QColor>(), QColor(Qt::gray));
    const QModelIndex hosts = rules->index(0, RulesTableModel::kHosts);
    EXPECT_EQ(rules->data(hosts).toString(), "www.example");
    EXPECT_FALSE(rules->data(hosts, Qt::ForegroundRole).isValid()) << "the view's own text color";
    // The ports cell shows the editor's own text for rule 0.
    EXPECT_EQ(rules->data(rules->index(0, RulesTableModel::kPorts)).toString().toStdString(), *editor->rulePorts(0));
    // Host lists are not edited in the table.
    EXPECT_FALSE(rules->flags(hosts) & Qt::ItemIsEditable);

    const QModelIndex action = rules->index(0, RulesTableModel::kAction);
    QStringList names;
    for (const std::string& name : editor->ruleTargetNamesList())
        names.push_back(QString::fromStdString(name));
    // kChoicesRole lists the editor's target names in order, and setData on the action column
    // takes a position in that list.
    EXPECT_EQ(rules->data(action, kChoicesRole).toStringList(), names);
    EXPECT_EQ(rules->data(action).toString(), "Direct");
    // Choice 1 is Chain Spare, written as a chain action with id 201.
    EXPECT_TRUE(rules->setData(action, 1));
    EXPECT_EQ(rules->data(action).toString(), "Chain Spare");
    EXPECT_EQ(Stored().m_Rules[0].m_Action, kActionChain);
    EXPECT_EQ(Stored().m_Rules[0].m_ProxyId, 201);
}

TEST_F(ListModelsTest, TheEnabledColumnWritesTheRuleAndTheDefaultRuleStaysOn)
{
    const QModelIndex first = rules->index(0, RulesTableModel::kEnabled);
    EXPECT_EQ(rules->data(first, Qt::CheckStateRole).toInt(), Qt::Checked);
    // Unchecking rule 0 writes m_Enabled false to the stored profile and reads back unchecked.
    EXPECT_TRUE(rules->setData(first, Qt::Unchecked, Qt::CheckStateRole));
    EXPECT_FALSE(Stored().m_Rules[0].m_Enabled);
    EXPECT_EQ(rules->data(first, Qt::CheckStateRole).toInt(), Qt::Unchecked);

    // Row 2 is the Default rule: shown checked, not user-checkable, and a setData to uncheck it is
    // refused without a box.
    const QModelIndex last = rules->index(2, RulesTableModel::kEnabled);
    EXPECT_EQ(rules->data(last, Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_FALSE(rules->flags(last) & Qt::ItemIsUserCheckable);
    ExpectRefused([&] { EXPECT_FALSE(rules->setData(last, Qt::Unchecked, Qt::CheckStateRole)); }, {});
}

TEST_F(ListModelsTest, RuleNamesAreChecked)
{
    // The refusal text for forbidden symbols, which ends with the symbols themselves.
    const std::string forbidden
        = "Incorrect symbol(s) found. Profile name cannot contain the following symbols:\n\\/:<>|,\"*?";
    const std::string reserved = "This name is reserved, please choose another one.";
    struct Case {
        int row;
        const char* name;
        ExpectedBox box;
    };
    // Row 2 is the Default rule, which cannot be renamed; the other cases cover an empty name,
    // forbidden symbols and reserved names, which match in any letter case.
    const Case cases[] = {
        { 2, "Catch all", { kEditDefault, "Proxying Rules", 5 } },
        { 0, "", { "Profile name cannot be empty.", "", 0 } },
        { 0, "a,b", { forbidden, "", 0 } },
        { 0, "a/b", { forbidden, "", 0 } },
        { 0, "why?", { forbidden, "", 0 } },
        { 0, "Untitled", { reserved, "", 0 } },
        { 0, "DEFAULT", { reserved, "", 0 } },
        { 1, "default", { reserved, "", 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QModelIndex name = rules->index(c.row, RulesTableModel::kName);
        const QString before = rules->data(name).toString();
        ExpectRefused([&] { EXPECT_FALSE(rules->setData(name, QString::fromUtf8(c.name))); }, { c.box });
        // A refused name leaves the cell as it was.
        EXPECT_EQ(rules->data(name).toString(), before);
    }

    // Clears the boxes of the cases so Shown covers only the accepted rename.
    ForgetBoxes();
    // A name that only resembles a reserved one is taken, and its UTF-8 survives the round trip
    // through the stored profile.
    EXPECT_TRUE(rules->setData(rules->index(0, RulesTableModel::kName), QString::fromUtf8("Défault web")));
    EXPECT_EQ(Stored().m_Rules[0].m_Name, "Défault web");
    EXPECT_EQ(rules->data(rules->index(0, RulesTableModel::kName)).toString(), QString::fromUtf8("Défault web"));
    EXPECT_TRUE(Shown().empty());
}

TEST_F(ListModelsTest, RowHeightsGrowWithWrappedTextUpToFourAndAHalfRows)
{
    const QFont font;
    const QFontMetrics metrics(font);
    // The height of one line of text in the default font.
    const int line = metrics.height();
    // Widths of the four measured columns, the hosts column being the one of 120.
    rules->setColumnWidths({ 150, 120, 90, 150 });

    // A row height that holds a line: one-line rules get it and a half.
    const int tall = 3 * line;
    // With a row height of three lines, a one-line rule's cells fit inside it, so the result is
    // the row height plus half of it.
    EXPECT_EQ(rules->heightOfRow(0, tall, font), tall + tall / 2);
    // Sixty host names in 120 points wrap far past four rows of one line each.
    EXPECT_EQ(rules->heightOfRow(1, line, font), 4 * line + line / 2);
    EXPECT_EQ(rules->heightOfRow(7, line, font), line) << "out of range";

    // A height holds only for the widths it was measured with.
    rules->setColumnWidths({ 150, 100000, 90, 150 });
    EXPECT_LT(rules->heightOfRow(1, line, font), 4 * line);
}

TEST(RuleRowHeightTest, TheTallestCellCappedAtFourRowsPlusHalfARow)
{
    struct Case {
        int rowHeight;
        std::array<int, 4> cells;
        int expected;
    };
    // The result is the taller of the row height and the tallest cell, capped at four row heights,
    // plus half a row height: 14 + 7 = 21 for short cells, 30 + 7 = 37, 4 × 14 + 7 = 63, and 4 ×
    // 17 + 8 = 76.
    const Case cases[] = {
        { 14, { 0, 0, 0, 0 }, 21 },
        { 14, { 14, 10, 3, 14 }, 21 },
        { 14, { 20, 30, 10, 0 }, 37 },
        { 14, { 20, 500, 10, 0 }, 63 },
        { 17, { 1000, 1000, 1000, 1000 }, 76 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(RuleRowHeight(c.rowHeight, c.cells), c.expected) << c.cells[0] << "," << c.cells[1];
}

TEST_F(ListModelsTest, ARuleDragCarriesOnlyItsRow)
{
    // Two columns of row 1 make one drag, which carries only the row's index; the other link
    // fields keep their defaults.
    const std::unique_ptr<QMimeData> data(
        rules->mimeData({ rules->index(1, RulesTableModel::kName), rules->index(1, RulesTableModel::kHosts) }));
    ASSERT_TRUE(data);
    ProxyLink expected;
    expected.index = 1;
    EXPECT_EQ(DecodeProxyLink(data.get()), expected);
    // Two rows make no drag, and the rules table takes no drop.
    EXPECT_EQ(rules->mimeData({ rules->index(0, 0), rules->index(1, 0) }), nullptr);
    EXPECT_FALSE(rules->canDropMimeData(data.get(), Qt::CopyAction, 0, 0, QModelIndex()));
}

} // namespace
} // namespace corvantis::test
