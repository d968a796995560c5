/*
 * Backs the profile window's proxies table, rules table and chains tree with Qt item models, and
 * carries drags between them as a serialised ProxyLink. Each model copies what it shows from the
 * borrowed NSProfile in reload() and serves views from that copy. An edit writes to the profile
 * first, then re-reads the affected row from it. A drag from any model encodes a ProxyLink through
 * EncodeProxyLink. The chain tree decodes it on drop, checks it with ChainDropAllowed, asks the
 * profile to add or move the entry, compares the chain before and after, then reloads and emits
 * entryDropped. The tree's m_lastDrag remembers its own last payload so a drop can tell a move
 * inside the tree from a copy coming in.
 */
#include "app/ui/ProfileListModels.h"

#include "app/ui/NSProfile.h"
#include "app/ui/SmallControls.h"
#include "core/foundation/MessageBox.h"

#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QFontMetrics>
#include <QIODevice>
#include <QMimeData>
#include <QSet>
#include <QTreeView>
#include <QVariantMap>

#include <algorithm>
#include <climits>

namespace corvantis {

namespace {

// Caption of the notice that setName shows when the Default rule's name is edited.
constexpr const char* kRulesCaption = "Proxying Rules";
constexpr int kDefaultRuleFlags = 5;
constexpr const char* kCannotEditDefault
    = "You cannot edit the Default rule.\nCorvantis uses it when all other rules do not match the connection "
      "parameters.\nYou can only change the Action for this rule.";
constexpr const char* kEmptyName = "Profile name cannot be empty.";
// Any one of these characters anywhere in a rule name refuses it, and RuleNameRefusal appends the
// whole set to its message.
constexpr const char* kForbiddenSymbols = "\\/:<>|,\"*?";
constexpr const char* kReservedName = "This name is reserved, please choose another one.";
// Text shown in an empty applications, hosts or ports cell; data() draws it gray.
constexpr const char* kAny = "Any";

// The vertical room a wrapped text cell takes around its lines.
constexpr int kTextCellPadding = 2;

// EncodeProxyLink and DecodeProxyLink both set this version, so the writer and the reader of a
// payload agree on its byte format.
constexpr QDataStream::Version kStreamVersion = QDataStream::Qt_6_0;

// The rows `indexes` touch (all columns of one row count once).
QSet<QPair<int, QModelIndex>> RowsOf(const QModelIndexList& indexes)
{
    QSet<QPair<int, QModelIndex>> rows;
    for (const QModelIndex& index : indexes) {
        // Invalid indexes are skipped. The parent is part of the key, so rows with equal numbers
        // under different chains stay distinct.
        if (index.isValid())
            rows.insert({ index.row(), index.parent() });
    }
    return rows;
}

// The number stored under `key`, but only when it was stored as Int or LongLong. A missing key or
// any other type, such as a string or a double, gives nullopt rather than a converted value.
std::optional<int64_t> LongValue(const QVariantMap& map, const char* key)
{
    const auto it = map.find(QString::fromLatin1(key));
    if (it == map.end())
        return std::nullopt;
    const int type = it->metaType().id();
    if (type != QMetaType::LongLong && type != QMetaType::Int)
        return std::nullopt;
    return it->toLongLong();
}

} // namespace

// Puts only the fields that are set into the map, so absent fields stay absent after decoding.
// proxyId is stored as int and the other numbers as qlonglong. The map is serialised with
// QDataStream under the link MIME type, with `plainText` as the text form for other drop targets.
// The caller receives a new QMimeData, which Qt's drag machinery takes over when returned from
// mimeData().
QMimeData* EncodeProxyLink(const ProxyLink& link, const QString& plainText)
{
    QVariantMap map;
    if (link.type)
        map.insert(QStringLiteral("type"), QString::fromStdString(*link.type));
    if (link.index)
        map.insert(QStringLiteral("index"), qlonglong(*link.index));
    if (link.proxyId)
        map.insert(QStringLiteral("proxyId"), int(*link.proxyId));
    if (link.chainNum)
        map.insert(QStringLiteral("chainNum"), qlonglong(*link.chainNum));
    if (link.proxyEnabled)
        map.insert(QStringLiteral("proxyEnabled"), *link.proxyEnabled);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(kStreamVersion);
    out << map;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(kProxyLinkMimeType), bytes);
    data->setText(plainText);
    return data;
}

// Gives nullopt for null data, a missing format, a stream error or leftover bytes. Otherwise each
// field is set only when its key is present with the expected type. A proxyId outside the int32
// range is dropped rather than truncated.
std::optional<ProxyLink> DecodeProxyLink(const QMimeData* data)
{
    const QString format = QString::fromLatin1(kProxyLinkMimeType);
    if (!data || !data->hasFormat(format))
        return std::nullopt;
    QByteArray bytes = data->data(format);
    QDataStream in(&bytes, QIODevice::ReadOnly);
    in.setVersion(kStreamVersion);
    QVariantMap map;
    in >> map;
    // Bytes left after the map mean the payload is not a single serialised map of this kind.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    ProxyLink link;
    if (const auto it = map.find(QStringLiteral("type")); it != map.end() && it->metaType().id() == QMetaType::QString)
        link.type = it->toString().toStdString();
    link.index = LongValue(map, "index");
    if (const std::optional<int64_t> id = LongValue(map, "proxyId"); id && *id >= INT32_MIN && *id <= INT32_MAX)
        link.proxyId = static_cast<int32_t>(*id);
    link.chainNum = LongValue(map, "chainNum");
    if (const auto it = map.find(QStringLiteral("proxyEnabled"));
        it != map.end() && it->metaType().id() == QMetaType::Bool)
        link.proxyEnabled = it->toBool();
    return link;
}

// A drop needs a decoded link that carries a proxy id, and a chain as target. A move from this
// tree is allowed only back into the chain it came from. A link from elsewhere is allowed only
// when the chain does not already hold that proxy. For example, a proxy dragged from the table
// onto a chain that already contains it gives false.
bool ChainDropAllowed(
    const std::optional<ProxyLink>& link, std::optional<int64_t> targetChain, bool fromSelf, bool chainHasProxy)
{
    if (!link || !targetChain || !link->proxyId)
        return false;
    if (fromSelf)
        return link->chainNum == targetChain;
    return !chainHasProxy;
}

// Where the dropped entry ends up, clamped to the end of the resulting chain. A copy with count 3
// and insertAt 5 gives 3, an append. A move with count 4, from 1 and insertAt 3 gives 2. A move
// from 2 to 1 gives 1. A negative insertAt ends at the last place.
int64_t DroppedEntryPosition(int64_t insertAt, std::optional<int64_t> from, int64_t count)
{
    // Taken out first, a moved entry leaves one place fewer, and everything below it moves up by one.
    int64_t target = insertAt;
    int64_t size = count;
    if (from) {
        size = count - 1;
        if (insertAt >= 0 && insertAt > *from)
            target = insertAt - 1;
    }
    return target >= 0 && target <= size ? target : size;
}

// The checks run in order: empty, any forbidden symbol, then the reserved words compared without
// regard to case. So "DEFAULT" and "Untitled" are refused, while "default " with a trailing space
// passes.
std::optional<std::string> RuleNameRefusal(const std::string& name)
{
    if (name.empty())
        return std::string(kEmptyName);
    if (name.find_first_of(kForbiddenSymbols) != std::string::npos)
        return std::string("Incorrect symbol(s) found. Profile name cannot contain the following symbols:\n")
            + kForbiddenSymbols;
    std::string lower = name;
    // Only ASCII letters are lowered; other bytes, including those of multi-byte UTF-8 characters,
    // pass unchanged.
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "default" || lower == "untitled")
        return std::string(kReservedName);
    return std::nullopt;
}

// Starts from the base row height, takes any taller cell capped at four base rows, then adds half
// a row. With rowHeight 20 and cells {18, 50, 120, 20}: 50 raises it to 50, 120 is capped to 80,
// and the result is 80 + 10 = 90.
int RuleRowHeight(int rowHeight, const std::array<int, 4>& cellHeights)
{
    int height = rowHeight;
    for (int cell : cellHeights) {
        if (cell > height)
            height = std::min(cell, 4 * rowHeight);
    }
    return height + rowHeight / 2;
}

// ---- Tables whose rows are dragged ----

QStringList LinkSourceTableModel::mimeTypes() const
{
    return { QString::fromLatin1(kProxyLinkMimeType) };
}

Qt::DropActions LinkSourceTableModel::supportedDragActions() const
{
    // Rows leave these tables only as copies. The tables take no drops: both drop methods below
    // refuse everything.
    return Qt::CopyAction;
}

Qt::DropActions LinkSourceTableModel::supportedDropActions() const
{
    return Qt::IgnoreAction;
}

bool LinkSourceTableModel::canDropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) const
{
    return false;
}

bool LinkSourceTableModel::dropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&)
{
    return false;
}

// The one row covered by `indexes`, where several columns of one row count once. Gives nullopt
// when the indexes span no row or several rows, or when the row lies outside 0..rows-1.
std::optional<int> LinkSourceTableModel::draggedRow(const QModelIndexList& indexes, std::size_t rows)
{
    const auto covered = RowsOf(indexes);
    if (covered.size() != 1)
        return std::nullopt;
    const int row = covered.begin()->first;
    if (row < 0 || static_cast<std::size_t>(row) >= rows)
        return std::nullopt;
    return row;
}

// ---- Proxies table ----

ProxyTableModel::ProxyTableModel(NSProfile& profile, QObject* parent)
    : LinkSourceTableModel(parent)
    , m_profile(profile)
{
    reload();
}

// Rebuilds the cached rows inside a model reset, so attached views drop their selection and query
// again. The full name is looked up by id and becomes the drag's plain text.
void ProxyTableModel::reload()
{
    beginResetModel();
    m_rows.clear();
    for (const ProxyRow& proxy : m_profile.proxyListArray()) {
        m_rows.push_back({ QString::fromStdString(proxy.name), proxy.port, QString::fromStdString(proxy.type), proxy.id,
            proxy.num, QString::fromStdString(m_profile.proxyFullNameForId(proxy.id)) });
    }
    endResetModel();
}

// Gives -1 for a row outside the cached list.
int64_t ProxyTableModel::num(int row) const
{
    return row >= 0 && static_cast<std::size_t>(row) < m_rows.size() ? m_rows[static_cast<std::size_t>(row)].num : -1;
}

int ProxyTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ProxyTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant ProxyTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case kAddress:
            return row.host;
        case kPort:
            return row.port;
        case kType:
            return row.type;
        default:
            return {};
        }
    // These custom roles expose num and id in every column, not just one.
    case kProxyNumRole:
        return qlonglong(row.num);
    case kProxyIdRole:
        return int(row.id);
    default:
        return {};
    }
}

QVariant ProxyTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case kAddress:
        return QStringLiteral("Address");
    case kPort:
        return QStringLiteral("Port");
    case kType:
        return QStringLiteral("Type");
    default:
        return {};
    }
}

Qt::ItemFlags ProxyTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Every valid cell can be dragged; none can be edited.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
}

// Encodes a "proxy" link whose index is the row's num and whose proxyId is what the profile
// reports for that num when the drag starts, not the cached id. Returns nullptr unless exactly one
// row is selected; Qt's view then starts no drag.
QMimeData* ProxyTableModel::mimeData(const QModelIndexList& indexes) const
{
    const std::optional<int> dragged = draggedRow(indexes, m_rows.size());
    if (!dragged)
        return nullptr;
    const int r = *dragged;
    const Row& row = m_rows[static_cast<std::size_t>(r)];
    ProxyLink link;
    link.type = "proxy";
    link.index = row.num;
    link.proxyId = m_profile.proxyId(row.num);
    return EncodeProxyLink(link, row.fullName);
}

// ---- Rules table ----

RulesTableModel::RulesTableModel(NSProfile& profile, QObject* parent)
    : LinkSourceTableModel(parent)
    , m_profile(profile)
{
    reload();
}

// Missing values fall back to defaults: allow 0 (shown unchecked), an empty name, no list text
// (shown as Any) and target -1 (an empty Action cell).
RulesTableModel::Row RulesTableModel::readRow(int64_t index) const
{
    Row row;
    row.allow = m_profile.ruleAllow(index).value_or(0);
    row.name = QString::fromStdString(m_profile.ruleName(index).value_or(std::string()));
    const std::optional<std::string> lists[3]
        = { m_profile.ruleApp(index), m_profile.ruleHosts(index), m_profile.rulePorts(index) };
    for (int i = 0; i < 3; ++i) {
        if (lists[i])
            row.lists[i] = QString::fromStdString(*lists[i]);
    }
    row.target = m_profile.ruleTarget(index).value_or(-1);
    return row;
}

// Action names are read before the rows because cellText looks them up by target. The height cache
// is emptied because the rows it measured are gone.
void RulesTableModel::reload()
{
    beginResetModel();
    m_actions.clear();
    for (const std::string& action : m_profile.ruleTargetNamesList())
        m_actions.push_back(QString::fromStdString(action));
    m_rows.clear();
    const int64_t count = m_profile.rulesCount();
    for (int64_t i = 0; i < count; ++i)
        m_rows.push_back(readRow(i));
    m_heights.clear();
    endResetModel();
}

// Wrapped heights depend on the column widths, so new widths empty the cache, while unchanged
// widths keep it.
void RulesTableModel::setColumnWidths(const std::array<int, 4>& widths)
{
    if (widths == m_columnWidths)
        return;
    m_columnWidths = widths;
    m_heights.clear();
}

// In list columns an absent or empty list becomes "Any" and sets *any, which data() uses to gray
// it. The Action column maps the target to its name, and a target out of range gives an empty
// string.
QString RulesTableModel::cellText(const Row& row, Column column, bool* any) const
{
    if (any)
        *any = false;
    switch (column) {
    case kName:
        return row.name;
    case kApplications:
    case kHosts:
    case kPorts: {
        // The index column - kApplications assumes Applications, Hosts and Ports are consecutive
        // columns in the order of lists[0..2].
        const std::optional<QString>& text = row.lists[column - kApplications];
        if (text && !text->isEmpty())
            return *text;
        if (any)
            *any = true;
        return QString::fromLatin1(kAny);
    }
    case kAction:
        return row.target >= 0 && row.target < m_actions.size() ? m_actions[row.target] : QString();
    default:
        return {};
    }
}

// Measures each row's height on first request and caches it, with 0 meaning not yet measured. The
// whole cache is reset to zeros when the row count, the base row height or the font key differs
// from what it was measured with. Rows outside the list get the base height.
int RulesTableModel::heightOfRow(int row, int rowHeight, const QFont& font) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= m_rows.size())
        return rowHeight;
    const QString fontKey = font.key();
    if (m_heights.size() != m_rows.size() || m_heightsRowHeight != rowHeight || m_heightsFont != fontKey) {
        m_heights.assign(m_rows.size(), 0);
        m_heightsRowHeight = rowHeight;
        m_heightsFont = fontKey;
    }
    int& cached = m_heights[static_cast<std::size_t>(row)];
    if (cached > 0)
        return cached;

    const QFontMetrics metrics(font);
    const Row& rules = m_rows[static_cast<std::size_t>(row)];
    std::array<int, 4> cells {};
    for (std::size_t i = 0; i < kMeasuredColumns.size(); ++i) {
        const Column column = kMeasuredColumns[i];
        if (column == kAction) {
            // The pop-up's title is one line whatever the width.
            cells[i] = metrics.height();
            continue;
        }
        // A column narrower than its padding is still measured at width 1, never 0 or less.
        const int width = std::max(1, m_columnWidths[i] - 2 * kTextCellPadding);
        // The near-unbounded height lets word-wrapped text take as many lines as it needs; only
        // the resulting height is used.
        const QRect bounds = metrics.boundingRect(
            QRect(0, 0, width, INT_MAX / 2), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, cellText(rules, column));
        cells[i] = bounds.height() + 2 * kTextCellPadding;
    }
    cached = RuleRowHeight(rowHeight, cells);
    return cached;
}

int RulesTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int RulesTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant RulesTableModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    const auto column = static_cast<Column>(index.column());
    // The Enabled column shows only a check box: no text, alignment or color.
    if (column == kEnabled) {
        if (role == Qt::CheckStateRole)
            return row.allow != 0 ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return cellText(row, column);
    case Qt::EditRole:
        // The Action cell edits its target number, which setData takes back as an int.
        if (column == kAction)
            return row.target;
        return column == kName ? QVariant(row.name) : QVariant();
    case Qt::ForegroundRole: {
        bool any = false;
        cellText(row, column, &any);
        // "Any" placeholders are gray; real text keeps the view's own color.
        return any ? QVariant(QColor(Qt::gray)) : QVariant();
    }
    case Qt::TextAlignmentRole:
        return column == kAction ? QVariant() : QVariant(int(Qt::AlignLeft | Qt::AlignTop));
    // Action cells offer the list of action names for an editor to choose from.
    case kChoicesRole:
        return column == kAction ? QVariant(m_actions) : QVariant();
    default:
        return {};
    }
}

// The last row is the Default rule, whose name never changes: a notice is shown and false
// returned. Other names go through RuleNameRefusal, whose message is shown without a caption. Only
// an accepted name reaches the profile.
bool RulesTableModel::setName(int row, const QString& name)
{
    if (row == static_cast<int>(m_rows.size()) - 1) {
        MessageBox(kCannotEditDefault, kRulesCaption, kDefaultRuleFlags);
        return false;
    }
    const std::string text = name.toStdString();
    if (const std::optional<std::string> refusal = RuleNameRefusal(text)) {
        MessageBox(*refusal, std::string(), 0);
        return false;
    }
    m_profile.setRuleName(row, text);
    return true;
}

bool RulesTableModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    const int row = index.row();
    bool written = false;
    switch (index.column()) {
    case kEnabled:
        // The check is refused wherever flags() withholds the check box, which is on the Default
        // rule.
        if (role != Qt::CheckStateRole || !(flags(index) & Qt::ItemIsUserCheckable))
            return false;
        m_profile.setRuleAllow(row, value.toInt() == Qt::Checked);
        written = true;
        break;
    case kName:
        if (role != Qt::EditRole)
            return false;
        written = setName(row, value.toString());
        break;
    case kAction: {
        bool ok = false;
        // A value that does not convert to an int is refused before it reaches the profile.
        const int action = value.toInt(&ok);
        if (role != Qt::EditRole || !ok)
            return false;
        m_profile.setRuleTargetAction(row, action);
        written = true;
        break;
    }
    default:
        return false;
    }
    // A refused name leaves the cached row and its height untouched and emits nothing.
    if (!written)
        return false;
    // The window reloads the whole table later; until then the row shows what the profile now holds.
    if (static_cast<std::size_t>(row) < m_rows.size())
        m_rows[static_cast<std::size_t>(row)] = readRow(row);
    // Only this row's height is dropped; 0 makes heightOfRow measure it again.
    if (static_cast<std::size_t>(row) < m_heights.size())
        m_heights[static_cast<std::size_t>(row)] = 0;
    emit dataChanged(this->index(row, 0), this->index(row, kColumnCount - 1));
    return true;
}

QVariant RulesTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case kEnabled:
        return QString();
    case kName:
        return QStringLiteral("Name");
    case kApplications:
        return QStringLiteral("Applications");
    case kHosts:
        return QStringLiteral("Target Hosts");
    case kPorts:
        return QStringLiteral("Target Ports");
    case kAction:
        return QStringLiteral("Action");
    default:
        return {};
    }
}

Qt::ItemFlags RulesTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
    // The Default rule's name cell stays editable here, and setName turns the edit away with the
    // notice.
    const bool isDefault = index.row() == static_cast<int>(m_rows.size()) - 1;
    switch (index.column()) {
    case kEnabled:
        // The Default rule always applies.
        if (!isDefault)
            flags |= Qt::ItemIsUserCheckable;
        break;
    case kName:
    case kAction:
        flags |= Qt::ItemIsEditable;
        break;
    default:
        break;
    }
    return flags;
}

// Carries only the row number, with no type and no proxy id, so ChainDropAllowed refuses this
// payload on the chain tree.
QMimeData* RulesTableModel::mimeData(const QModelIndexList& indexes) const
{
    const std::optional<int> dragged = draggedRow(indexes, m_rows.size());
    if (!dragged)
        return nullptr;
    const int r = *dragged;
    ProxyLink link;
    link.index = r;
    return EncodeProxyLink(link, m_rows[static_cast<std::size_t>(r)].name);
}

// ---- Chains tree ----
//
// A chain's index has internal id 0; an entry's has its chain's position + 1.

ChainTreeModel::ChainTreeModel(NSProfile& profile, QObject* parent)
    : QAbstractItemModel(parent)
    , m_profile(profile)
{
    reload();
}

// One entry read fresh from the profile, plus the proxy's full name for display.
ChainTreeModel::Entry ChainTreeModel::readEntry(int64_t chain, int64_t position) const
{
    const CChainEntry entry = m_profile.proxyWithNum(position, chain);
    return { entry.m_ProxyId, entry.m_Enabled, QString::fromStdString(m_profile.proxyFullNameForId(entry.m_ProxyId)) };
}

// Read from the profile, not from the cache, so dropMimeData can tell whether a change actually
// happened.
std::vector<CChainEntry> ChainTreeModel::entriesOf(int64_t chain) const
{
    std::vector<CChainEntry> entries;
    const int64_t count = m_profile.proxysCountInChain(chain);
    for (int64_t e = 0; e < count; ++e)
        entries.push_back(m_profile.proxyWithNum(e, chain));
    return entries;
}

void ChainTreeModel::reload()
{
    beginResetModel();
    m_chains.clear();
    const int64_t count = m_profile.chainsCount();
    for (int64_t c = 0; c < count; ++c) {
        Chain chain { QString::fromStdString(m_profile.chainName(c)), {} };
        const int64_t entries = m_profile.proxysCountInChain(c);
        for (int64_t e = 0; e < entries; ++e)
            chain.entries.push_back(readEntry(c, e));
        m_chains.push_back(std::move(chain));
    }
    endResetModel();
}

// Decodes an index by the internal-id scheme above into a chain and, for an entry, its place.
// Indexes from another model give nullopt. The chain number is not checked against m_chains, so
// callers check it.
std::optional<ChainTreeModel::Item> ChainTreeModel::item(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return std::nullopt;
    if (index.internalId() == 0)
        return Item { index.row(), std::nullopt };
    return Item { static_cast<int64_t>(index.internalId()) - 1, index.row() };
}

// The inverse of item(). A chain out of range gives an invalid index. An entry's parent is always
// taken in column 0 of its chain.
QModelIndex ChainTreeModel::indexOf(const Item& item, int column) const
{
    if (item.chain < 0 || static_cast<std::size_t>(item.chain) >= m_chains.size())
        return {};
    const QModelIndex chain = index(static_cast<int>(item.chain), column);
    if (!item.entry)
        return chain;
    return index(static_cast<int>(*item.entry), column, index(static_cast<int>(item.chain), 0));
}

// The index's row in the tree read top to bottom with every chain open: each chain takes one row
// plus one per entry. With chains of 2 and 3 entries, chain 1 is row 3 and its entry 1 is row 5.
// Gives -1 for an invalid or foreign index.
int ChainTreeModel::outlineRow(const QModelIndex& index) const
{
    const std::optional<Item> it = item(index);
    if (!it)
        return -1;
    int row = 0;
    for (int64_t c = 0; c < it->chain; ++c)
        row += 1 + static_cast<int>(m_chains[static_cast<std::size_t>(c)].entries.size());
    return it->entry ? row + 1 + static_cast<int>(*it->entry) : row;
}

// The inverse of outlineRow. With chains of 2 and 3 entries, row 4 first skips chain 0's three
// rows, leaving 1, which is entry 0 of chain 1. Negative rows and rows past the end give an
// invalid index.
QModelIndex ChainTreeModel::indexAtOutlineRow(int row, int column) const
{
    if (row < 0)
        return {};
    for (std::size_t c = 0; c < m_chains.size(); ++c) {
        if (row == 0)
            return index(static_cast<int>(c), column);
        const int entries = static_cast<int>(m_chains[c].entries.size());
        if (row <= entries)
            return index(row - 1, column, index(static_cast<int>(c), 0));
        row -= 1 + entries;
    }
    return {};
}

// Keeps every chain open. The user cannot collapse one, and every reset, layout change or row
// insertion expands all again. Any collapse that still happens is undone at once. The view needs
// its model set before this call, or only the first expandAll and the flag take effect.
void ChainTreeModel::keepExpanded(QTreeView& view)
{
    view.setItemsExpandable(false);
    view.expandAll();
    QAbstractItemModel* model = view.model();
    if (!model)
        return;
    QTreeView* target = &view;
    const auto expand = [target] { target->expandAll(); };
    // The view connected to its model first, so it knows the new rows by the time these run.
    QObject::connect(model, &QAbstractItemModel::modelReset, target, expand);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, target, expand);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, target, expand);
    QObject::connect(
        &view, &QTreeView::collapsed, target, [target](const QModelIndex& index) { target->expand(index); });
}

// Top-level rows are chains, with internal id 0. Entries are made only under a chain index of this
// model and carry the chain's row + 1. A negative row or column, a column from kColumnCount up, or
// a row past the list gives an invalid index.
QModelIndex ChainTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= kColumnCount)
        return {};
    if (!parent.isValid())
        return static_cast<std::size_t>(row) < m_chains.size() ? createIndex(row, column, quintptr(0)) : QModelIndex();
    if (parent.model() != this || parent.internalId() != 0 || parent.row() < 0
        || static_cast<std::size_t>(parent.row()) >= m_chains.size())
        return {};
    const Chain& chain = m_chains[static_cast<std::size_t>(parent.row())];
    if (static_cast<std::size_t>(row) >= chain.entries.size())
        return {};
    return createIndex(row, column, quintptr(parent.row()) + 1);
}

// An entry's parent is column 0 of chain id - 1; chains have no parent.
QModelIndex ChainTreeModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == 0)
        return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

int ChainTreeModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return static_cast<int>(m_chains.size());
    // Only column 0 of a chain has children, so the tree is drawn in the first column.
    if (parent.column() != 0)
        return 0;
    const std::optional<Item> it = item(parent);
    if (!it || it->entry || static_cast<std::size_t>(it->chain) >= m_chains.size())
        return 0;
    return static_cast<int>(m_chains[static_cast<std::size_t>(it->chain)].entries.size());
}

int ChainTreeModel::columnCount(const QModelIndex&) const
{
    return kColumnCount;
}

bool ChainTreeModel::hasChildren(const QModelIndex& parent) const
{
    return rowCount(parent) > 0;
}

QVariant ChainTreeModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const std::optional<Item> it = item(index);
    if (!it || static_cast<std::size_t>(it->chain) >= m_chains.size())
        return {};
    const Chain& chain = m_chains[static_cast<std::size_t>(it->chain)];
    // A chain shows its name in every column, for both display and editing.
    if (!it->entry) {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return chain.name;
        return {};
    }
    if (static_cast<std::size_t>(*it->entry) >= chain.entries.size())
        return {};
    const Entry& entry = chain.entries[static_cast<std::size_t>(*it->entry)];
    switch (role) {
    // An entry shows a check box in the Enabled column and its full name in the Name column.
    case Qt::CheckStateRole:
        if (index.column() == kEnabled)
            return entry.enabled ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::DisplayRole:
        return index.column() == kName ? QVariant(entry.fullName) : QVariant();
    case kProxyIdRole:
        return int(entry.proxyId);
    default:
        return {};
    }
}

// A chain takes a new name only by EditRole; the cached name is re-read from the profile, which
// may store other text than what was typed. An entry takes only a check state in the Enabled
// column, after which the entry is re-read.
bool ChainTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return false;
    const std::optional<Item> it = item(index);
    if (!it)
        return false;
    auto& chain = m_chains[static_cast<std::size_t>(it->chain)];
    if (!it->entry) {
        if (role != Qt::EditRole)
            return false;
        m_profile.setNameForChain(value.toString().toStdString(), it->chain);
        chain.name = QString::fromStdString(m_profile.chainName(it->chain));
        emit dataChanged(this->index(index.row(), 0), this->index(index.row(), kColumnCount - 1));
        return true;
    }
    if (role != Qt::CheckStateRole || index.column() != kEnabled)
        return false;
    m_profile.setEnabledForProxyInChain(value.toInt() == Qt::Checked, *it->entry, it->chain);
    chain.entries[static_cast<std::size_t>(*it->entry)] = readEntry(it->chain, *it->entry);
    emit dataChanged(index, index);
    return true;
}

QVariant ChainTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case kEnabled:
        return QString();
    case kName:
        return QStringLiteral("Proxy");
    default:
        return {};
    }
}

// Chains are editable drop targets but cannot be dragged. Entries can be dragged but never take
// drops, so every drop lands on a chain row.
Qt::ItemFlags ChainTreeModel::flags(const QModelIndex& index) const
{
    const std::optional<Item> it = item(index);
    if (!it)
        return Qt::NoItemFlags;
    if (!it->entry)
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDropEnabled;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
    if (index.column() == kEnabled)
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QStringList ChainTreeModel::mimeTypes() const
{
    return { QString::fromLatin1(kProxyLinkMimeType) };
}

// Encodes the entry's place (index and chainNum), its proxy id and its enabled state. It also
// stores the payload in m_lastDrag so a later drop can tell a move inside this tree from a copy
// arriving from elsewhere.
QMimeData* ChainTreeModel::mimeData(const QModelIndexList& indexes) const
{
    const auto rows = RowsOf(indexes);
    if (rows.size() != 1)
        return nullptr;
    const std::optional<Item> it = item(indexes.first());
    if (!it || !it->entry || static_cast<std::size_t>(it->chain) >= m_chains.size())
        return nullptr;
    const Chain& chain = m_chains[static_cast<std::size_t>(it->chain)];
    if (static_cast<std::size_t>(*it->entry) >= chain.entries.size())
        return nullptr;
    const Entry& entry = chain.entries[static_cast<std::size_t>(*it->entry)];
    ProxyLink link;
    link.type = "proxy";
    link.index = *it->entry;
    link.chainNum = it->chain;
    link.proxyId = entry.proxyId;
    link.proxyEnabled = entry.enabled;
    QMimeData* data = EncodeProxyLink(link, entry.fullName);
    m_lastDrag = data;
    return data;
}

Qt::DropActions ChainTreeModel::supportedDragActions() const
{
    return Qt::CopyAction;
}

Qt::DropActions ChainTreeModel::supportedDropActions() const
{
    return Qt::CopyAction;
}

// Identity is by pointer: only the last payload this model made counts as its own.
bool ChainTreeModel::fromThisTree(const QMimeData* data) const
{
    return data && m_lastDrag && data == m_lastDrag.data();
}

// Only copy drops onto a chain row are taken. The chain comes from `parent`, and the row position
// plays no part in the decision.
bool ChainTreeModel::canDropMimeData(
    const QMimeData* data, Qt::DropAction action, int, int, const QModelIndex& parent) const
{
    if (action != Qt::CopyAction)
        return false;
    const std::optional<Item> target = item(parent);
    const std::optional<ProxyLink> link = DecodeProxyLink(data);
    std::optional<int64_t> chain;
    if (target && !target->entry)
        chain = target->chain;
    // The profile answers whether the chain already holds the proxy; ChainDropAllowed uses this
    // only for drops from outside the tree.
    const bool hasProxy = chain && link && link->proxyId && m_profile.chainHaveProxy(*chain, *link->proxyId);
    return ChainDropAllowed(link, chain, fromThisTree(data), hasProxy);
}

// Checks again, then either moves the dragged entry inside its chain or adds the proxy at the drop
// row. A drop on the chain itself comes with row -1 and inserts at the top.
bool ChainTreeModel::dropMimeData(
    const QMimeData* data, Qt::DropAction action, int row, int column, const QModelIndex& parent)
{
    if (!canDropMimeData(data, action, row, column, parent))
        return false;
    const std::optional<ProxyLink> link = DecodeProxyLink(data);
    const int64_t chain = item(parent)->chain;
    const int64_t insertAt = row < 0 ? 0 : row;
    const std::vector<CChainEntry> before = entriesOf(chain);
    std::optional<int64_t> from;
    if (fromThisTree(data)) {
        if (!link->index || *link->index < 0 || *link->index >= static_cast<int64_t>(before.size()))
            return false;
        // The drag names the entry by its place; another writer may have changed the chain since the drag began,
        // and then that place holds a neighbour, which must not be moved in its stead.
        if (before[static_cast<std::size_t>(*link->index)].m_ProxyId != *link->proxyId)
            return false;
        from = link->index;
        m_profile.moveProxyInChain(*from, insertAt, chain);
    } else {
        m_profile.addProxyToChain(*link->proxyId, chain, insertAt);
    }
    const int64_t position = DroppedEntryPosition(insertAt, from, static_cast<int64_t>(before.size()));
    // An unchanged chain means the profile's check refused the change (and said why), unless the entry was
    // dropped where it already stood.
    if (entriesOf(chain) == before && !(from && *from == position))
        return false;

    // Reloads instead of patching the cache, so the cache matches what the profile now holds.
    // entryDropped then gives listeners the new entry's index and its outline row.
    reload();
    const QModelIndex entry = indexOf({ chain, position });
    emit entryDropped(entry, outlineRow(entry));
    return true;
}

} // namespace corvantis
