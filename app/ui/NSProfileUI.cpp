/*
 * Builds and runs the profile editor window over an NSProfile model. A toolbar and a row of
 * segment buttons both switch among four panes (proxies with chains, rules, name resolution,
 * advanced), built once and shown one at a time in the central view. Pane buttons call model
 * methods and then reload the list models; the proxy, rule and DNS list dialogs run modally, and
 * their buttons go through the model's checks before closing. The model reaches the dialogs
 * through seams that look them up when called, and a profile-updated notification queues one
 * reload that keeps the selections. ShowProfileEditor creates the program's single editor, and
 * CloseProfileEditor deletes it.
 */
#include "app/ui/NSProfileUI.h"

#include "app/ui/BoundProperty.h"
#include "app/ui/ProfileDialogs.h"
#include "app/ui/ProfileListModels.h"
#include "app/ui/SmallControls.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisApp.h"
#include "platform/NotificationCenter.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTableView>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

#include <utility>

namespace corvantis {

namespace {

// Object names of the toolbar items, indexed by pane number, so their order has to follow the pane
// enumeration; selectedToolBarItem returns one of them.
constexpr const char* kToolBarItems[] = { "Proxies", "Rules", "DNS", "Advanced" };
// Folder the application chooser opens in.
constexpr const char* kApplicationsFolder = "/usr/share/applications";

// Room on both sides of a button's title: the style's own margin is a few pixels, and a longer title then touches
// the button's edges.
void LeaveRoomAroundTitle(QPushButton* button)
{
    // Adds four average characters to the title's width: a 60-pixel title in a font averaging 7
    // pixels gets a minimum width of 88.
    const QFontMetrics metrics(button->font());
    button->setMinimumWidth(metrics.horizontalAdvance(button->text()) + 4 * metrics.averageCharWidth());
}

QPushButton* button(QWidget* parent, const QString& title, const char* name)
{
    auto* result = new QPushButton(title, parent);
    LeaveRoomAroundTitle(result);
    result->setObjectName(QString::fromLatin1(name));
    // Not auto-default, so Enter in a dialog doesn't press whichever of these buttons has focus.
    result->setAutoDefault(false);
    return result;
}

// A check box of the pane bound to one of the model's switches.
QCheckBox* switchBox(
    QWidget* parent, BoundProperties& properties, NSProfile& profile, NSProfile::Switch which, const QString& title)
{
    auto* box = new QCheckBox(title, parent);
    // The switch's name serves both as the object name and as the property key the binding listens
    // for.
    box->setObjectName(QString::fromLatin1(NSProfile::switchName(which)));
    bindCheckBox(
        box, properties, box->objectName(), [&profile, which] { return profile.switchValue(which); },
        [&profile, which](bool on) { profile.setSwitch(which, on); });
    return box;
}

} // namespace

NSProfileUI::NSProfileUI(CCorvantisApp& app, NSProfileSeams modelSeams, Seams seams, QWidget* parent)
    : QMainWindow(parent)
    , m_app(app)
    , m_seams(std::move(seams))
{
    setObjectName(QStringLiteral("profileWindow"));
    setWindowTitle(tr("Profile"));
    // The dialogs exist only after the model, whose seams call them: the seams look the dialogs up when called.
    reachDialogsFrom(modelSeams);
    // The model takes the seams by move, so they are filled first; the properties wrapper and
    // every pane below need the model to exist.
    m_profile = std::make_unique<NSProfile>(app, std::move(modelSeams));
    m_properties = new BoundProperties(m_profile->properties(), this);
    buildToolBar();
    buildCentralView();
    buildPanes();
    buildDialogs();
    // Starts at the proxies pane's designed size; calculateWindowSize later adds the chrome around
    // the pane.
    resize(designedPaneSize(kProxiesPane));
    // The observer's token is kept so the destructor can remove it before anything a reload
    // touches is deleted.
    m_updatesObserver = NotificationCenter::defaultCenter().addObserver(
        kProfileUpdatedNotification, [this](const Notification&) { profileUpdated(); });
}

// kPaneCount isn't a pane and gets an empty title.
QString NSProfileUI::paneTitle(Pane which)
{
    switch (which) {
    case kProxiesPane:
        return tr("Proxies");
    case kRulesPane:
        return tr("Rules");
    case kDnsPane:
        return tr("Name Resolution");
    case kAdvancedPane:
        return tr("Advanced");
    case kPaneCount:
        break;
    }
    return {};
}

void NSProfileUI::reachDialogsFrom(NSProfileSeams& modelSeams)
{
    // With no proxy dialog the advanced box counts as hidden, and the other proxy seams do
    // nothing.
    modelSeams.advancedBoxVisible = [this] { return m_proxyWindow && m_proxyWindow->advancedBoxVisible(); };
    modelSeams.foldAdvancedBox = [this] {
        if (m_proxyWindow)
            m_proxyWindow->foldAdvancedBox();
    };
    modelSeams.unfoldAdvancedBox = [this] {
        if (m_proxyWindow)
            m_proxyWindow->unfoldAdvancedBox();
    };
    modelSeams.endProxyDialog = [this](int code) {
        if (m_proxyWindow)
            m_proxyWindow->done(code);
    };
    // Only the application list view of the rule dialog is repainted.
    modelSeams.relayoutApplicationView = [this] {
        if (m_ruleWindow)
            m_ruleWindow->appView()->viewport()->update();
    };
}

void NSProfileUI::buildToolBar()
{
    m_toolBar = new QToolBar(tr("Profile"), this);
    m_toolBar->setObjectName(QStringLiteral("profileToolBar"));
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_toolBar->toggleViewAction()->setEnabled(false); // the panes are reached from it
    // Exclusive, so at most one item is checked; selectedToolBarItem and showPane rely on that.
    auto* items = new QActionGroup(this);
    items->setExclusive(true);
    for (int pane = 0; pane < kPaneCount; ++pane) {
        QAction* item = m_toolBar->addAction(paneTitle(static_cast<Pane>(pane)));
        item->setObjectName(QString::fromLatin1(kToolBarItems[pane]));
        item->setCheckable(true);
        items->addAction(item);
        m_toolBarItems[pane] = item;
    }
    addToolBar(Qt::TopToolBarArea, m_toolBar);
    // The proxies pane opens as a user's choice, which may fold the chains list; the other panes
    // take no argument.
    connect(m_toolBarItems[kProxiesPane], &QAction::triggered, this, [this] { proxies(true); });
    connect(m_toolBarItems[kRulesPane], &QAction::triggered, this, &NSProfileUI::rules);
    connect(m_toolBarItems[kDnsPane], &QAction::triggered, this, &NSProfileUI::names);
    connect(m_toolBarItems[kAdvancedPane], &QAction::triggered, this, &NSProfileUI::advanced);
}

void NSProfileUI::buildCentralView()
{
    auto* central = new QWidget(this);
    auto* centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    // The void view holds whichever pane is current and takes all the height the segment row
    // leaves.
    m_voidView = new QWidget(central);
    m_voidView->setObjectName(QStringLiteral("voidProfileView"));
    auto* voidLayout = new QVBoxLayout(m_voidView);
    voidLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->addWidget(m_voidView, 1);

    auto* segmentsRow = new QWidget(central);
    segmentsRow->setObjectName(QStringLiteral("preferencesControl"));
    auto* segmentsLayout = new QHBoxLayout(segmentsRow);
    segmentsLayout->setContentsMargins(8, 4, 8, 6);
    segmentsLayout->setSpacing(0);
    segmentsLayout->addStretch(1);
    m_segments = new QButtonGroup(this);
    m_segments->setExclusive(true);
    for (int pane = 0; pane < kPaneCount; ++pane) {
        auto* segment = new QPushButton(paneTitle(static_cast<Pane>(pane)), segmentsRow);
        segment->setObjectName(QStringLiteral("segment") + QString::number(pane));
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        LeaveRoomAroundTitle(segment);
        // Each segment's id is its pane number, which idClicked passes to preferences and showPane
        // uses to check it.
        m_segments->addButton(segment, pane);
        segmentsLayout->addWidget(segment);
    }
    segmentsLayout->addStretch(1);
    centralLayout->addWidget(segmentsRow);
    connect(m_segments, &QButtonGroup::idClicked, this, &NSProfileUI::preferences);
    setCentralWidget(central);
}

void NSProfileUI::buildPanes()
{
    m_panes[kProxiesPane] = buildProxiesPane();
    m_panes[kRulesPane] = buildRulesPane();
    m_panes[kDnsPane] = buildDnsPane();
    m_panes[kAdvancedPane] = buildAdvancedPane();
    // Panes get the void view as parent but join its layout only when setProfileView shows them;
    // until then they stay hidden.
    for (QWidget* pane : m_panes) {
        pane->setParent(m_voidView);
        pane->hide();
    }
}

void NSProfileUI::buildDialogs()
{
    m_proxyWindow = new ProxyDialog(*m_profile, *m_properties, this);
    m_ruleWindow = new RuleDialog(*m_profile, *m_properties, this);
    m_dnsWindow = new DnsExclusionListDialog(*m_profile, *m_properties, this);
    // OK goes through okRules, which closes the dialog only after the rule checks pass; Cancel
    // ends it with 0.
    connect(m_ruleWindow->okButton(), &QPushButton::clicked, this, &NSProfileUI::okRules);
    connect(m_ruleWindow->cancelButton(), &QPushButton::clicked, m_ruleWindow, [this] { m_ruleWindow->done(0); });
    connect(m_ruleWindow->addAppButton(), &QPushButton::clicked, this, &NSProfileUI::addAppToRule);
    connect(m_dnsWindow->okButton(), &QPushButton::clicked, this, &NSProfileUI::okDNS);
    connect(m_dnsWindow->cancelButton(), &QPushButton::clicked, m_dnsWindow, [this] { m_dnsWindow->done(0); });
}

NSProfileUI::~NSProfileUI()
{
    // Removed first, so no reload is queued while the windows below are torn down.
    NotificationCenter::defaultCenter().removeObserver(m_updatesObserver);
    // Everything that reads the model or observes its properties goes before the model does (a member, it would
    // otherwise go before the window's children).
    delete m_proxyWindow;
    delete m_ruleWindow;
    delete m_dnsWindow;
    delete takeCentralWidget();
    delete m_properties;
}

QSize NSProfileUI::designedPaneSize(Pane which)
{
    // Sizes of the pane area alone; calculateWindowSize adds the window's chrome to each.
    switch (which) {
    case kProxiesPane:
        return { 640, 520 };
    case kRulesPane:
        return { 760, 440 };
    case kDnsPane:
        return { 560, 340 };
    case kAdvancedPane:
        return { 560, 400 };
    case kPaneCount:
        break;
    }
    return {};
}

QString NSProfileUI::selectedToolBarItem() const
{
    // Empty when no item is checked yet, which showPreferences takes as the window's first
    // showing.
    for (QAction* item : m_toolBarItems) {
        if (item->isChecked())
            return item->objectName();
    }
    return {};
}

// ---- Panes ----

QWidget* NSProfileUI::buildProxiesPane()
{
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("proxiesProfileView"));
    auto* layout = new QVBoxLayout(pane);
    layout->addWidget(new QLabel(tr("Proxy Servers:"), pane));
    // The table models are children of the window, not of the pane.
    m_proxiesModel = new ProxyTableModel(*m_profile, this);
    m_proxiesList = new QTableView(pane);
    m_proxiesList->setObjectName(QStringLiteral("proxiesList"));
    m_proxiesList->setModel(m_proxiesModel);
    m_proxiesList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_proxiesList->setSelectionMode(QAbstractItemView::SingleSelection);
    // Proxy rows are only dragged out; this table takes no drops.
    m_proxiesList->setDragEnabled(true);
    m_proxiesList->setDragDropMode(QAbstractItemView::DragOnly);
    m_proxiesList->verticalHeader()->hide();
    m_proxiesList->horizontalHeader()->setStretchLastSection(true);
    m_proxiesList->setColumnWidth(ProxyTableModel::kAddress, 320);
    layout->addWidget(m_proxiesList, 1);
    auto* proxyButtons = new QHBoxLayout;
    auto* add = button(pane, tr("Add..."), "addProxy");
    auto* edit = button(pane, tr("Edit..."), "editProxy");
    auto* remove = button(pane, tr("Remove"), "delProxy");
    auto* showChains = button(pane, tr("Proxy Chains >>"), "showChainsList");
    m_showChainsButton = showChains;
    for (QPushButton* b : { add, edit, remove })
        proxyButtons->addWidget(b);
    proxyButtons->addStretch(1);
    proxyButtons->addWidget(showChains);
    layout->addLayout(proxyButtons);
    connect(add, &QPushButton::clicked, this, &NSProfileUI::addProxy);
    connect(edit, &QPushButton::clicked, this, &NSProfileUI::editProxy);
    connect(remove, &QPushButton::clicked, this, &NSProfileUI::delProxy);
    connect(showChains, &QPushButton::clicked, this, &NSProfileUI::showChainsList);
    connect(m_proxiesList, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        // Only a click on the row that is selected opens the editor.
        if (m_proxiesList->selectionModel()->isRowSelected(index.row(), QModelIndex()))
            editProxy();
    });

    layout->addWidget(buildChainsPart(pane), 1);
    return pane;
}

QWidget* NSProfileUI::buildChainsPart(QWidget* pane)
{
    m_chainsPart = new QWidget(pane);
    m_chainsPart->setObjectName(QStringLiteral("chainsPart"));
    auto* chainsLayout = new QVBoxLayout(m_chainsPart);
    chainsLayout->setContentsMargins(0, 0, 0, 0);
    chainsLayout->addWidget(new QLabel(tr("Proxy Chains:"), m_chainsPart));
    m_chainsModel = new ChainTreeModel(*m_profile, this);
    m_chainsList = new QTreeView(m_chainsPart);
    m_chainsList->setObjectName(QStringLiteral("chainsList"));
    m_chainsList->setModel(m_chainsModel);
    m_chainsList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_chainsList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_chainsList->setDragEnabled(true);
    m_chainsList->setAcceptDrops(true);
    m_chainsList->setDropIndicatorShown(true);
    m_chainsList->setDragDropMode(QAbstractItemView::DragDrop);
    // A drop into the tree copies by default rather than moving.
    m_chainsList->setDefaultDropAction(Qt::CopyAction);
    m_chainsList->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    m_chainsList->header()->setStretchLastSection(true);
    m_chainsList->setColumnWidth(ChainTreeModel::kEnabled, 90);
    ChainTreeModel::keepExpanded(*m_chainsList);
    chainsLayout->addWidget(m_chainsList, 1);
    auto* chainButtons = new QHBoxLayout;
    auto* addChainButton = button(m_chainsPart, tr("Create New Chain"), "addChain");
    auto* delChainButton = button(m_chainsPart, tr("Remove"), "delChain");
    chainButtons->addWidget(addChainButton);
    chainButtons->addWidget(delChainButton);
    chainButtons->addStretch(1);
    chainsLayout->addLayout(chainButtons);
    connect(addChainButton, &QPushButton::clicked, this, &NSProfileUI::addChain);
    connect(delChainButton, &QPushButton::clicked, this, &NSProfileUI::delChain);
    // After a drop the whole tree is expanded and the dropped row, counted in outline rows, is
    // selected.
    connect(m_chainsModel, &ChainTreeModel::entryDropped, this, [this](const QModelIndex&, int row) {
        m_chainsList->expandAll();
        selectOutlineRow(row);
    });
    // A chain row shows its name across the row, where it is edited.
    auto spanChains = [this] {
        for (int row = 0; row < m_chainsModel->rowCount(); ++row)
            m_chainsList->setFirstColumnSpanned(row, QModelIndex(), true);
    };
    // Spanning is set per row, so it is applied again whenever rows are reset or inserted.
    connect(m_chainsModel, &QAbstractItemModel::modelReset, this, spanChains);
    connect(m_chainsModel, &QAbstractItemModel::rowsInserted, this, spanChains);
    return m_chainsPart;
}

QWidget* NSProfileUI::buildRulesPane()
{
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("rulesProfileView"));
    auto* layout = new QVBoxLayout(pane);
    layout->addWidget(new QLabel(tr("Proxying Rules:"), pane));
    m_rulesModel = new RulesTableModel(*m_profile, this);
    m_rulesList = new QTableView(pane);
    m_rulesList->setObjectName(QStringLiteral("rulesList"));
    m_rulesList->setModel(m_rulesModel);
    // Top-aligned cells with word wrap, as a rule's lists can run over several lines.
    m_rulesList->setItemDelegate(new TopAlignedDelegate(m_rulesList));
    m_rulesList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_rulesList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_rulesList->setWordWrap(true);
    m_rulesList->setEditTriggers(
        QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    m_rulesList->verticalHeader()->hide();
    m_rulesList->horizontalHeader()->setStretchLastSection(true);
    // One width per column in the model's column order; the last column also stretches.
    const int widths[RulesTableModel::kColumnCount] = { 28, 130, 150, 170, 90, 150 };
    for (int column = 0; column < RulesTableModel::kColumnCount; ++column)
        m_rulesList->setColumnWidth(column, widths[column]);
    layout->addWidget(m_rulesList, 1);
    auto* buttons = new QHBoxLayout;
    struct ButtonRow {
        QString title;
        const char* name;
        void (NSProfileUI::*action)();
    };
    const ButtonRow rows[] = {
        { tr("Add..."), "addRule", &NSProfileUI::addRule },
        { tr("Clone"), "cloneRule", &NSProfileUI::cloneRule },
        { tr("Edit..."), "editRule", &NSProfileUI::editRule },
        { tr("Remove"), "delRule", &NSProfileUI::delRule },
        { tr("Up"), "ruleUp", &NSProfileUI::ruleUp },
        { tr("Down"), "ruleDown", &NSProfileUI::ruleDown },
    };
    for (const ButtonRow& row : rows) {
        auto* b = button(pane, row.title, row.name);
        buttons->addWidget(b);
        connect(b, &QPushButton::clicked, this, row.action);
        // A stretch after Remove pushes Up and Down to the right end of the row.
        if (QLatin1String(row.name) == QLatin1String("delRule"))
            buttons->addStretch(1);
    }
    layout->addLayout(buttons);

    // Rows grow to fit their wrapped lists: the model measures them for the columns' widths.
    auto applyHeights = [this] {
        std::array<int, 4> columnWidths {};
        for (std::size_t i = 0; i < columnWidths.size(); ++i)
            columnWidths[i] = m_rulesList->columnWidth(RulesTableModel::kMeasuredColumns[i]);
        if (columnWidths != m_rulesModel->columnWidths())
            m_rulesModel->setColumnWidths(columnWidths);
        // Each row gets the height the model computes from the view's default row height and font.
        const int rowHeight = m_rulesList->verticalHeader()->defaultSectionSize();
        for (int row = 0; row < m_rulesModel->rowCount(); ++row)
            m_rulesList->setRowHeight(row, m_rulesModel->heightOfRow(row, rowHeight, m_rulesList->font()));
    };
    connect(m_rulesModel, &QAbstractItemModel::modelReset, this, applyHeights);
    connect(m_rulesModel, &QAbstractItemModel::dataChanged, this, applyHeights);
    // Resizing a column measures the rows again, as wrapped text then takes another number of
    // lines.
    connect(m_rulesList->horizontalHeader(), &QHeaderView::sectionResized, this, applyHeights);
    connect(m_rulesList, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        // Only the text columns open the editor: the enabled and action cells are edited in place.
        if (index.column() == RulesTableModel::kEnabled || index.column() == RulesTableModel::kName
            || index.column() == RulesTableModel::kAction)
            return;
        if (m_rulesList->selectionModel()->isRowSelected(index.row(), QModelIndex()))
            editRule();
    });
    return pane;
}

QWidget* NSProfileUI::buildDnsPane()
{
    using S = NSProfile::Switch;
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("nameProfileView"));
    auto* layout = new QVBoxLayout(pane);
    layout->addWidget(
        switchBox(pane, *m_properties, *m_profile, S::DnsAutomatic, tr("Detect DNS settings automatically")));
    layout->addWidget(
        switchBox(pane, *m_properties, *m_profile, S::DnsResolveThroughProxy, tr("Resolve host names through proxy")));
    layout->addWidget(switchBox(pane, *m_properties, *m_profile, S::DnsTryLocalFirst, tr("Try local DNS first")));
    auto* exclusions = new QGroupBox(tr("Resolve locally"), pane);
    auto* exclusionsLayout = new QVBoxLayout(exclusions);
    exclusionsLayout->addWidget(
        switchBox(exclusions, *m_properties, *m_profile, S::DnsExclusionLocalhost, tr("localhost")));
    exclusionsLayout->addWidget(switchBox(
        exclusions, *m_properties, *m_profile, S::DnsExclusionSimple, tr("Simple host names (without a dot)")));
    exclusionsLayout->addWidget(
        switchBox(exclusions, *m_properties, *m_profile, S::DnsExclusionSelf, tr("This computer's own name")));
    exclusionsLayout->addWidget(
        switchBox(exclusions, *m_properties, *m_profile, S::DnsExclusionLocalDomain, tr("The .local domain")));
    exclusionsLayout->addWidget(switchBox(exclusions, *m_properties, *m_profile, S::DnsOnlyFromListMode,
        tr("Resolve through the proxy only the host names of the exclusion list")));
    auto* listRow = new QHBoxLayout;
    auto* edit = button(exclusions, tr("Exclusion List..."), "editDnsList");
    m_exclusionCount = new QLabel(exclusions);
    m_exclusionCount->setObjectName(QStringLiteral("excludeHostnamesCount"));
    listRow->addWidget(edit);
    listRow->addWidget(m_exclusionCount, 1);
    exclusionsLayout->addLayout(listRow);
    layout->addWidget(exclusions);
    layout->addStretch(1);
    connect(edit, &QPushButton::clicked, this, &NSProfileUI::editDnsList);
    // %n picks the plural form from the count the model reports.
    auto showCount = [this] {
        m_exclusionCount->setText(
            tr("%n host name(s) in the list", nullptr, static_cast<int>(m_profile->excludeHostnamesCount())));
    };
    showCount();
    // The label is the connection's context, so the connection ends when the label goes.
    connect(m_properties, &BoundProperties::changed, m_exclusionCount, [showCount](const QString& property) {
        if (property == QLatin1String("excludeHostnamesCount"))
            showCount();
    });
    return pane;
}

QWidget* NSProfileUI::buildAdvancedPane()
{
    using S = NSProfile::Switch;
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("advancedProfileView"));
    auto* layout = new QVBoxLayout(pane);
    auto* encryption = new QGroupBox(tr("Password encryption"), pane);
    auto* encryptionLayout = new QVBoxLayout(encryption);
    // One encryption mode: its object name, which is also its property name, its title, and the
    // model's getter and setter.
    struct Mode {
        const char* name;
        QString title;
        std::function<bool()> get;
        std::function<void(bool)> set;
    };
    NSProfile& profile = *m_profile;
    const Mode modes[] = {
        { "encModeDisabled", tr("Do not encrypt passwords"), [&profile] { return profile.encModeDisabled(); },
            [&profile](bool on) { profile.setEncModeDisabled(on); } },
        { "encModeBasic", tr("Basic encryption"), [&profile] { return profile.encModeBasic(); },
            [&profile](bool on) { profile.setEncModeBasic(on); } },
        { "encModeProfile", tr("Encrypt with this user's key"), [&profile] { return profile.encModeProfile(); },
            [&profile](bool on) { profile.setEncModeProfile(on); } },
        { "encModeMaster", tr("Encrypt with a master password"), [&profile] { return profile.encModeMaster(); },
            [&profile](bool on) { profile.setEncModeMaster(on); } },
    };
    // Made before the radios but added to the layout after them, so it sits below the choices.
    auto* changePassword = button(encryption, tr("Change Master Password..."), "changeMasterPassword");
    for (const Mode& mode : modes) {
        auto* radio = new QRadioButton(mode.title, encryption);
        radio->setObjectName(QString::fromLatin1(mode.name));
        // The model decides which mode is chosen: a refused choice reads back the stored one.
        radio->setAutoExclusive(false);
        encryptionLayout->addWidget(radio);
        const QString property = radio->objectName();
        // Reads the mode back from the model with the radio's signals blocked, so setting the
        // check emits nothing.
        auto reread = [radio, get = mode.get] {
            const bool on = get();
            QSignalBlocker blocker(radio);
            radio->setChecked(on);
        };
        reread();
        // Each radio rereads only when its own property, named by its object name, changes.
        connect(m_properties, &BoundProperties::changed, radio, [reread, property](const QString& changed) {
            if (changed == property)
                reread();
        });
        connect(radio, &QRadioButton::clicked, radio, [set = mode.set, reread](bool) {
            set(true);
            reread(); // a click never unchecks the chosen mode
        });
    }
    encryptionLayout->addWidget(changePassword, 0, Qt::AlignLeft);
    // The password button is enabled only in master mode, checked again when that property
    // changes.
    auto showChange = [this, changePassword] { changePassword->setEnabled(m_profile->encModeMaster()); };
    showChange();
    connect(m_properties, &BoundProperties::changed, changePassword, [showChange](const QString& property) {
        if (property == QLatin1String("encModeMaster"))
            showChange();
    });
    connect(changePassword, &QPushButton::clicked, this, [this] { m_profile->changeMasterPassword(); });
    layout->addWidget(encryption);

    layout->addWidget(switchBox(pane, *m_properties, profile, S::InfiniteLoopDetection, tr("Detect connection loops")));
    layout->addWidget(
        switchBox(pane, *m_properties, profile, S::OtherUserConnections, tr("Handle connections of other users")));
    layout->addWidget(
        switchBox(pane, *m_properties, profile, S::SystemConnections, tr("Handle connections of system services")));
    layout->addWidget(
        switchBox(pane, *m_properties, profile, S::HandleDirectConnections, tr("Handle direct connections")));
    layout->addWidget(switchBox(pane, *m_properties, profile, S::AllowHttpProxy, tr("Allow HTTP proxy servers")));
    layout->addWidget(switchBox(pane, *m_properties, profile, S::BlockUdp443, tr("Block UDP port 443 (QUIC)")));
    layout->addStretch(1);
    return pane;
}

// ---- Sizes and refresh ----

void NSProfileUI::calculateWindowSize()
{
    // Lay the window out now, also while it is hidden (its layouts would wait for the first show).
    if (QLayout* outer = layout()) {
        outer->activate();
        outer->setGeometry(rect());
    }
    if (QLayout* inner = centralWidget()->layout()) {
        inner->activate();
        inner->setGeometry(centralWidget()->rect());
    }
    // Chrome is what the window adds around the void view: a 640 by 580 window with a 640 by 520
    // void view gives 0 by 60, so the rules pane's window is 760 by 500.
    const QSize chrome = size() - m_voidView->size();
    for (int pane = 0; pane < kPaneCount; ++pane)
        m_windowSizes[pane] = designedPaneSize(static_cast<Pane>(pane)) + chrome;
    // Each list view is told which field's check marks its text.
    m_ruleWindow->appView()->setAllowed(ListField::Applications, false);
    m_ruleWindow->hostsView()->setAllowed(ListField::Hosts, false);
    m_ruleWindow->portsView()->setAllowed(ListField::Ports, true);
    // The marks follow what the list's check refuses, which for this list includes the colon.
    m_dnsWindow->listView()->setAllowed(ListField::DnsExclusion, false);
}

void NSProfileUI::setProfileView(QWidget* view, QSize size)
{
    if (!view)
        return;
    for (QWidget* pane : m_panes) {
        // Other panes leave the layout and hide, so only one pane takes space in the void view.
        if (pane != view && m_voidView->layout()->indexOf(pane) >= 0) {
            m_voidView->layout()->removeWidget(pane);
            pane->hide();
        }
    }
    if (m_voidView->layout()->indexOf(view) < 0)
        m_voidView->layout()->addWidget(view);
    view->show();
    // m_current names the pane now shown.
    m_current = view;
    // A top-level widget's resize keeps its top edge.
    if (size.isValid())
        resize(size);
    // Brought forward only when not already active, so switching panes in the open window doesn't
    // raise it again.
    if (!isActiveWindow()) {
        show();
        raise();
        activateWindow();
    }
}

void NSProfileUI::updateProfileUI()
{
    // The model rereads the profile before the three list models reload from it.
    m_profile->updateProfile();
    m_proxiesModel->reload();
    reloadChains();
    m_rulesModel->reload();
}

void NSProfileUI::reloadChains()
{
    m_chainsModel->reload();
    // Reloading collapses the tree, so it is expanded again.
    m_chainsList->expandAll();
}

void NSProfileUI::profileUpdated()
{
    // The write-back that posted this may be the commit of a cell being edited: resetting the models now would
    // pull the rows from under it. Several posts in a row give one reload.
    if (m_reloadPending)
        return;
    m_reloadPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so a notification posted during this reload queues another one.
            m_reloadPending = false;
            // A reload resets the lists; the user's selections stay on the same rows.
            const int rule = selectedRule();
            const QModelIndexList proxyRows = m_proxiesList->selectionModel()->selectedRows();
            const int proxy = proxyRows.isEmpty() ? -1 : proxyRows.front().row();
            const QModelIndexList chainRows = m_chainsList->selectionModel()->selectedRows();
            // The chain selection is kept as an outline row, which counts chains and their entries
            // alike.
            const int chainRow = chainRows.isEmpty() ? -1 : m_chainsModel->outlineRow(chainRows.front());
            updateProfileUI();
            selectRule(rule);
            // The proxy row is restored only if it still exists; selectRule and selectOutlineRow
            // check their own bounds.
            if (proxy >= 0 && proxy < m_proxiesModel->rowCount())
                m_proxiesList->selectRow(proxy);
            if (chainRow >= 0)
                selectOutlineRow(chainRow);
        },
        Qt::QueuedConnection);
}

void NSProfileUI::showPane(Pane which, QSize size)
{
    setProfileView(m_panes[which], size);
    // The toolbar item and the segment are kept in step with the shown pane, whichever of them was
    // clicked.
    m_toolBarItems[which]->setChecked(true);
    if (QAbstractButton* segment = m_segments->button(which))
        segment->setChecked(true);
}

void NSProfileUI::proxies(bool fromUser)
{
    updateProfileUI();
    m_profile->setSwitch(NSProfile::Switch::AllowHttpProxy, std::nullopt);
    // Chains in the profile always show their list; with none, a user's choice of the pane folds
    // it, and any other call keeps the last state.
    if (m_profile->chainsCount() > 0)
        m_showChainsList = true;
    else if (fromUser)
        m_showChainsList = false;
    QSize size = m_windowSizes[kProxiesPane];
    const QSize designed = designedPaneSize(kProxiesPane);
    m_chainsPart->setVisible(m_showChainsList);
    m_showChainsButton->setVisible(!m_showChainsList);
    if (!m_showChainsList) {
        // Folded, the window loses the height the chains part would take: the designed 520 less
        // kProxiesPaneShortHeight.
        size.setHeight(size.height() - (designed.height() - kProxiesPaneShortHeight));
        m_panes[kProxiesPane]->resize(designed.width(), kProxiesPaneShortHeight);
    } else {
        m_panes[kProxiesPane]->resize(designed);
    }
    reloadChains();
    showPane(kProxiesPane, size);
}

void NSProfileUI::rules()
{
    // Announces the action names so the rules table reads them for the current lists.
    m_profile->setRuleTargetNamesList();
    showPane(kRulesPane, m_windowSizes[kRulesPane]);
}

void NSProfileUI::names()
{
    using S = NSProfile::Switch;
    for (S which : { S::DnsAutomatic, S::DnsResolveThroughProxy, S::DnsTryLocalFirst, S::DnsOnlyFromListMode,
             S::DnsExclusionLocalhost, S::DnsExclusionSimple, S::DnsExclusionSelf, S::DnsExclusionLocalDomain })
        m_profile->setSwitch(which, std::nullopt);
    m_profile->setDnsExclusionList(std::nullopt);
    showPane(kDnsPane, m_windowSizes[kDnsPane]);
}

void NSProfileUI::advanced()
{
    using S = NSProfile::Switch;
    m_profile->setEncModeDisabled(std::nullopt);
    m_profile->setEncModeBasic(std::nullopt);
    m_profile->setEncModeProfile(std::nullopt);
    m_profile->setEncModeMaster(std::nullopt);
    for (S which : { S::InfiniteLoopDetection, S::OtherUserConnections, S::SystemConnections,
             S::HandleDirectConnections, S::AllowHttpProxy, S::BlockUdp443 })
        m_profile->setSwitch(which, std::nullopt);
    showPane(kAdvancedPane, m_windowSizes[kAdvancedPane]);
}

void NSProfileUI::preferences(int segment)
{
    switch (segment) {
    case kProxiesPane:
        proxies(true);
        break;
    case kRulesPane:
        rules();
        break;
    case kDnsPane:
        names();
        break;
    case kAdvancedPane:
        advanced();
        break;
    default:
        break;
    }
}

void NSProfileUI::showPreferences()
{
    // Once a pane has been shown, the window reopens on it with fresh lists; the first time, it
    // opens on proxies, not as a user's choice.
    if (!selectedToolBarItem().isEmpty()) {
        updateProfileUI();
        show();
        raise();
        activateWindow();
    } else {
        proxies(false);
    }
}

void NSProfileUI::showChainsList()
{
    // Set before proxies(false), which without chains keeps the last state rather than folding it.
    m_showChainsList = true;
    proxies(false);
}

// ---- Proxies ----

int64_t NSProfileUI::selectedProxyNum() const
{
    const QModelIndexList rows = m_proxiesList->selectionModel()->selectedRows();
    // The model maps the row to the proxy's number, which the model's proxy methods take; no
    // selection gives -1.
    return rows.isEmpty() ? -1 : m_proxiesModel->num(rows.front().row());
}

void NSProfileUI::addProxy()
{
    m_profile->createProxy();
    // Modal; the lists reload after it however it ended.
    m_proxyWindow->exec();
    m_proxyWindow->close();
    updateProfileUI();
}

void NSProfileUI::editProxy()
{
    const int64_t num = selectedProxyNum();
    if (num < 0)
        return;
    m_profile->editProxy(num);
    m_proxyWindow->exec();
    m_proxyWindow->close();
    updateProfileUI();
}

void NSProfileUI::delProxy()
{
    const int64_t num = selectedProxyNum();
    if (num < 0)
        return;
    m_profile->deleteProxy(num);
    updateProfileUI();
}

void NSProfileUI::onOK()
{
    // 1 ends the proxy dialog as accepted, 0 below as cancelled.
    m_proxyWindow->done(1);
}

void NSProfileUI::onCancel()
{
    m_proxyWindow->done(0);
}

// ---- Rules ----

int NSProfileUI::selectedRule() const
{
    const QModelIndexList rows = m_rulesList->selectionModel()->selectedRows();
    // The first selected row, or -1; single selection allows at most one.
    return rows.isEmpty() ? -1 : rows.front().row();
}

void NSProfileUI::selectRule(int row)
{
    // Out-of-range rows, as after removing the last rows, leave the selection as it is.
    if (row < 0 || row >= m_rulesModel->rowCount())
        return;
    m_rulesList->selectRow(row);
}

void NSProfileUI::runRuleDialog()
{
    m_ruleWindow->nameEdit()->selectAll();
    m_ruleWindow->nameEdit()->setFocus();
    for (;;) {
        const int result = m_ruleWindow->exec();
        m_ruleWindow->close();
        // An accepted dialog whose save fails runs again with the same fields so they can be
        // corrected; a cancel, or a save that returns no text, ends the loop.
        if (result < 1 || !m_profile->saveRule())
            return;
    }
}

void NSProfileUI::addRule()
{
    m_profile->createRule();
    runRuleDialog();
    m_rulesModel->reload();
}

void NSProfileUI::editRule()
{
    const int row = selectedRule();
    if (row < 0 || !m_profile->editRule(row))
        return;
    runRuleDialog();
    m_rulesModel->reload();
    // The edited rule is selected again by its old row.
    selectRule(row);
}

void NSProfileUI::cloneRule()
{
    const int row = selectedRule();
    if (row >= 0 && m_profile->cloneRule(row)) {
        m_rulesModel->reload();
        // The source row stays selected; its copy is the row below.
        selectRule(row);
    }
}

void NSProfileUI::delRule()
{
    const int row = selectedRule();
    if (row >= 0 && m_profile->deleteRule(row))
        m_rulesModel->reload();
}

void NSProfileUI::ruleUp()
{
    const int row = selectedRule();
    if (row < 0)
        return;
    const bool moved = m_profile->ruleUp(row);
    m_rulesModel->reload();
    // The selection follows a moved rule and stays put when the move was refused.
    selectRule(moved ? row - 1 : row);
}

void NSProfileUI::ruleDown()
{
    const int row = selectedRule();
    if (row < 0)
        return;
    const bool moved = m_profile->ruleDown(row);
    m_rulesModel->reload();
    selectRule(moved ? row + 1 : row);
}

void NSProfileUI::okRules()
{
    // Closes as accepted only after the checks pass; a failed check has shown its box and leaves
    // the dialog open.
    if (m_profile->validateRule())
        m_ruleWindow->done(1);
}

void NSProfileUI::addAppToRule()
{
    const QString caption = tr("Choose Applications");
    const QString folder = QString::fromLatin1(kApplicationsFolder);
    const QString filters = tr("Desktop entries (*.desktop);;All files (*)");
    // A seam, when set, replaces the file dialog; each chosen file is added in turn, and one that
    // fails shows its own box without stopping the rest.
    const QStringList files = m_seams.openFiles ? m_seams.openFiles(m_ruleWindow, caption, folder, filters)
                                                : QFileDialog::getOpenFileNames(m_ruleWindow, caption, folder, filters);
    for (const QString& file : files)
        m_profile->addAppToRule(std::filesystem::path(file.toStdString()));
}

// ---- DNS ----

void NSProfileUI::editDnsList()
{
    m_profile->initDns();
    // The list opens at its start, wherever the cursor was left before.
    QTextCursor start = m_dnsWindow->listView()->textCursor();
    start.movePosition(QTextCursor::Start);
    m_dnsWindow->listView()->setTextCursor(start);
    m_dnsWindow->exec();
    m_dnsWindow->close();
}

void NSProfileUI::okDNS()
{
    // Closed, and the model rereads the profile, only when the list passes its checks and is
    // saved.
    if (m_profile->validateDnsAndSave()) {
        m_dnsWindow->done(1);
        m_profile->updateProfile();
    }
}

// ---- Chains ----

void NSProfileUI::selectOutlineRow(int row)
{
    const QModelIndex index = m_chainsModel->indexAtOutlineRow(row);
    // An invalid index leaves the selection unchanged.
    if (index.isValid())
        m_chainsList->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void NSProfileUI::addChain()
{
    m_profile->addChain();
    reloadChains();
    // Walks outline rows until one has no index and selects the last valid one; with no rows at
    // all, row 0 is tried and nothing is selected.
    int last = 0;
    while (m_chainsModel->indexAtOutlineRow(last + 1).isValid())
        ++last;
    selectOutlineRow(last);
}

void NSProfileUI::delChain()
{
    const QModelIndexList rows = m_chainsList->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return;
    const std::optional<ChainTreeModel::Item> item = m_chainsModel->item(rows.front());
    if (!item)
        return;
    // A chain row deletes the whole chain and selects the first row; an entry row removes only
    // that proxy from its chain and selects the row above it.
    if (!item->entry) {
        m_profile->delChain(item->chain);
        reloadChains();
        selectOutlineRow(0);
        return;
    }
    const int row = m_chainsModel->outlineRow(rows.front());
    m_profile->delProxyFromChain(*item->entry, item->chain);
    reloadChains();
    selectOutlineRow(row - 1);
}

// ---- Statistics ----

void NSProfileUI::clearStatistcs()
{
    // The statistics are cleared first, then the seam refreshes whatever shows them.
    m_app.GetStatistics().Clear();
    if (m_seams.clearShownStatistics)
        m_seams.clearShownStatistics();
}

void NSProfileUI::clearTraffic()
{
    // The history is cleared first, then the seam refreshes the traffic shown.
    m_app.GetStatistics().ClearHistory();
    if (m_seams.clearShownTraffic)
        m_seams.clearShownTraffic();
}

// ---- The program's editor ----

namespace {

// A plain pointer, not an object with a destructor: a window destroyed by the exit handlers, after the application
// object is gone, takes the process down. The application object's own teardown closes it instead.
NSProfileUI* g_programEditor = nullptr;

} // namespace

NSProfileUI& ShowProfileEditor(CCorvantisApp& app, NSProfileSeams modelSeams, NSProfileUI::Seams seams)
{
    // Created once; later calls reuse the same window and only show it again.
    if (!g_programEditor) {
        auto editor = std::make_unique<NSProfileUI>(app, std::move(modelSeams), std::move(seams));
        // Sizes are computed while the window is still hidden, before its first show.
        editor->calculateWindowSize();
        g_programEditor = editor.release();
        // Runs first in the application object's destructor, while every widget still works.
        qAddPostRoutine(&CloseProfileEditor);
    }
    g_programEditor->showPreferences();
    return *g_programEditor;
}

void CloseProfileEditor()
{
    // The pointer is cleared before the delete, so OpenedProfileEditor never returns a window
    // being destroyed; the post routine is removed so it doesn't run a second time after a direct
    // call.
    if (NSProfileUI* editor = std::exchange(g_programEditor, nullptr)) {
        qRemovePostRoutine(&CloseProfileEditor);
        delete editor;
    }
}

NSProfileUI* OpenedProfileEditor()
{
    // Null before the first ShowProfileEditor and after CloseProfileEditor.
    return g_programEditor;
}

} // namespace corvantis
