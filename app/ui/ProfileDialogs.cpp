/*
 * Builds the proxy, rule and DNS exclusion dialogs as views bound to an NSProfile. Each widget is
 * filled from a getter and writes every edit back through a setter. It is refilled when
 * BoundProperties announces a change to the property named like it. The multi-line views move
 * focus on Tab, and the lighted variant marks the characters that RefusedCharacterPositions
 * rejects for its field. In the proxy dialog, OK, a protocol click and Advanced call into the
 * profile, which keeps the values; the widgets only show them.
 */
#include "app/ui/ProfileDialogs.h"

#include "app/ui/BoundProperty.h"
#include "app/ui/NSProfile.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QVBoxLayout>

namespace corvantis {

namespace {

// The model's text of an optional property, "" when it has none.
std::function<std::string()> textOf(std::function<std::optional<std::string>()> get)
{
    // A property without a value reads as empty text, so the widget is cleared instead of keeping
    // what it showed before.
    return [get = std::move(get)] { return get().value_or(std::string()); };
}

// The buttons come back through the references so that each dialog can connect them; the box is
// their parent.
QDialogButtonBox* okCancelBox(QWidget* parent, QPushButton*& ok, QPushButton*& cancel)
{
    auto* box = new QDialogButtonBox(parent);
    ok = box->addButton(QDialogButtonBox::Ok);
    cancel = box->addButton(QDialogButtonBox::Cancel);
    ok->setObjectName(QStringLiteral("okButton"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Return in a line edit must not press OK behind the model's checks: the buttons act only when clicked.
    ok->setAutoDefault(false);
    cancel->setAutoDefault(false);
    return box;
}

// An unset property shows as unchecked. The setter always receives a value, so toggling a box
// whose property was unset stores an explicit true or false.
void bindBoolean(QCheckBox* box, BoundProperties& properties, const char* property,
    std::function<std::optional<bool>()> get, std::function<void(std::optional<bool>)> set)
{
    bindCheckBox(
        box, properties, QString::fromLatin1(property), [get = std::move(get)] { return get().value_or(false); },
        [set = std::move(set)](bool on) { set(on); });
}

} // namespace

// ---- Text views ----

NSMultilineTextFieldNoTab::NSMultilineTextFieldNoTab(QWidget* parent)
    : QPlainTextEdit(parent)
{
    // Lets QPlainTextEdit move focus on Tab too; keyPressEvent below handles the same keys itself
    // before the base class sees them.
    setTabChangesFocus(true);
}

void NSMultilineTextFieldNoTab::keyPressEvent(QKeyEvent* event)
{
    // Shift-Tab may arrive either as Key_Backtab or as Key_Tab with Shift; both count as a step
    // backward.
    const bool backtab
        = event->key() == Qt::Key_Backtab || (event->key() == Qt::Key_Tab && (event->modifiers() & Qt::ShiftModifier));
    // Control-Tab goes on to QPlainTextEdit unchanged. Every other Tab is accepted here, so it
    // never reaches the text.
    if (backtab || (event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ControlModifier))) {
        // Without focus, the key is still swallowed but focus does not move.
        if (hasFocus())
            focusNextPrevChild(!backtab);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

NSMultilineTextFieldWithLight::NSMultilineTextFieldWithLight(QWidget* parent)
    : NSMultilineTextFieldNoTab(parent)
{
    // Marks are recomputed after every change of the text, typed or set.
    connect(this, &QPlainTextEdit::textChanged, this, &NSMultilineTextFieldWithLight::refreshMarks);
}

// Recomputes the marks at once, since the current text may pass for the old field and fail for the
// new one.
void NSMultilineTextFieldWithLight::setAllowed(ListField field, bool noEnter)
{
    m_field = field;
    m_noEnter = noEnter;
    refreshMarks();
}

QColor NSMultilineTextFieldWithLight::markColor()
{
    // Half-transparent red, so the marked character stays readable through the mark.
    return QColor(255, 0, 0, 128);
}

void NSMultilineTextFieldWithLight::keyPressEvent(QKeyEvent* event)
{
    // Only typed Return and Enter are swallowed; pasted text does not pass through keyPressEvent.
    if (m_noEnter && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        return;
    }
    NSMultilineTextFieldNoTab::keyPressEvent(event);
}

void NSMultilineTextFieldWithLight::refreshMarks()
{
    const QString text = toPlainText();
    m_marked.clear();
    // The literal text "Any" is exempt: nothing is marked for it.
    if (text != QLatin1String("Any")) {
        // The refused positions count code points; the document counts UTF-16 units.
        const std::vector<std::size_t> refused = RefusedCharacterPositions(text.toStdString(), m_field);
        std::size_t codePoint = 0;
        std::size_t next = 0;
        // Walks code points and UTF-16 units together. The refused positions must be ascending,
        // since only the next one is compared. Example: "a😀b" with refused {2}: code point 0 is
        // unit 0, the emoji is units 1 and 2, and code point 2 ('b') is unit 3, which is marked.
        for (int unit = 0; unit < text.size() && next < refused.size(); ++codePoint) {
            if (codePoint == refused[next]) {
                m_marked.push_back(unit);
                ++next;
            }
            // A lone high surrogate at the end counts as one unit, so the index never passes the
            // text's end.
            unit += (text.at(unit).isHighSurrogate() && unit + 1 < text.size()) ? 2 : 1;
        }
    }
    QList<QTextEdit::ExtraSelection> selections;
    for (int position : m_marked) {
        QTextEdit::ExtraSelection selection;
        selection.cursor = QTextCursor(document());
        selection.cursor.setPosition(position);
        // A mark spans both units of a surrogate pair, so a character outside the Basic
        // Multilingual Plane is lit whole.
        const bool surrogate = position < text.size() && text.at(position).isHighSurrogate();
        selection.cursor.setPosition(position + (surrogate ? 2 : 1), QTextCursor::KeepAnchor);
        selection.format.setBackground(markColor());
        selections.append(selection);
    }
    // Replaces all earlier marks, so marks on text that has been removed disappear.
    setExtraSelections(selections);
}

// Fills the view from the model now and again on each announced change of `property`, and writes
// every edit back through `set`. The signal blocker keeps a model-driven refill from being written
// back to the model as if the user had typed it.
void bindTextView(QPlainTextEdit* view, BoundProperties& properties, const QString& property,
    std::function<std::string()> get, std::function<void(const std::string&)> set)
{
    auto reread = [view, get = std::move(get)] {
        const QString text = QString::fromStdString(get());
        if (text == view->toPlainText())
            return; // keeps the cursor of a user who is typing
        {
            QSignalBlocker blocker(view);
            view->setPlainText(text);
        }
        // The blocked signal also fed the view's own marking.
        if (auto* light = qobject_cast<NSMultilineTextFieldWithLight*>(view))
            light->refreshMarks();
    };
    reread();
    // The view is the connection's context, so the connection ends when the view is destroyed.
    // Changes of other properties are ignored.
    QObject::connect(&properties, &BoundProperties::changed, view, [reread, property](const QString& changed) {
        if (changed == property)
            reread();
    });
    // Every edit, each keystroke included, writes the whole text back as UTF-8.
    QObject::connect(view, &QPlainTextEdit::textChanged, view,
        [view, set = std::move(set)] { set(view->toPlainText().toStdString()); });
}

// ---- Proxy dialog ----

ProxyDialog::ProxyDialog(NSProfile& profile, BoundProperties& properties, QWidget* parent)
    : QDialog(parent)
    , m_profile(profile)
{
    setObjectName(QStringLiteral("proxyWindow"));
    setWindowTitle(tr("Proxy Server"));
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize); // folding the box shrinks the dialog
    layout->addLayout(buildServerForm());
    layout->addLayout(buildAuthForm());
    buildAdvancedBox(*layout, properties);
    layout->addWidget(okCancelBox(this, m_ok, m_cancel));
    // showFlags reads m_auth's checked state and the switch boxes that buildAdvancedBox stored, so
    // it must run after both have been built and filled.
    bindFields(properties);
    showType();
    showFlags();
    followModel(properties);
}

QFormLayout* ProxyDialog::buildServerForm()
{
    auto* form = new QFormLayout;
    m_address = new QLineEdit(this);
    m_address->setObjectName(QStringLiteral("curProxyAddr"));
    m_port = new QLineEdit(this);
    m_port->setObjectName(QStringLiteral("curProxyPort"));
    // Accepts zero to five digits, e.g. "", "8080" or "99999"; any other character typed is
    // refused by the field.
    m_port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), m_port));
    auto* addressRow = new QHBoxLayout;
    addressRow->addWidget(m_address, 1);
    addressRow->addWidget(new QLabel(tr("Port:"), this));
    addressRow->addWidget(m_port);
    form->addRow(tr("Address:"), addressRow);

    m_types = new QButtonGroup(this);
    auto* typeRow = new QHBoxLayout;
    const char* typeNames[] = { "SOCKS5", "SOCKS4", "HTTPS", "HTTP" };
    // The button ids 0 to 3 are the type numbers the profile uses: a click passes its id to
    // setCurProxyType, and showType checks the button whose id equals curProxyType.
    for (int id = 0; id < 4; ++id) {
        auto* button = new QRadioButton(QString::fromLatin1(typeNames[id]), this);
        button->setObjectName(QStringLiteral("type") + QString::fromLatin1(typeNames[id]));
        m_types->addButton(button, id);
        typeRow->addWidget(button);
    }
    // HTTP (id 3) is kept so that showFlags can hide it when the profile does not offer it.
    m_httpType = m_types->button(3);
    form->addRow(tr("Protocol:"), typeRow);
    return form;
}

QFormLayout* ProxyDialog::buildAuthForm()
{
    m_auth = new QCheckBox(tr("Enable authentication"), this);
    m_auth->setObjectName(QStringLiteral("curProxyAuth"));
    m_user = new QLineEdit(this);
    m_user->setObjectName(QStringLiteral("curProxyUser"));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("curProxyPass"));
    m_password->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(m_auth);
    form->addRow(tr("Username:"), m_user);
    form->addRow(tr("Password:"), m_password);
    return form;
}

void ProxyDialog::buildAdvancedBox(QVBoxLayout& layout, BoundProperties& properties)
{
    m_advancedButton = new QPushButton(tr("Advanced..."), this);
    m_advancedButton->setObjectName(QStringLiteral("advancedButton"));
    m_advancedButton->setAutoDefault(false);
    layout.addWidget(m_advancedButton, 0, Qt::AlignLeft);
    m_advancedBox = new QGroupBox(tr("Advanced"), this);
    m_advancedBox->setObjectName(QStringLiteral("advancedBox"));
    auto* advanced = new QVBoxLayout(m_advancedBox);
    struct SwitchRow {
        NSProfile::ProxySwitch which;
        const char* name;
        const char* title;
    };
    // Each row binds one checkbox to one ProxySwitch. The name serves both as the object name and
    // as the property watched for changes.
    const SwitchRow switches[] = {
        { NSProfile::ProxySwitch::Ntlm, "curProxyNtlm", "Use NTLM authentication" },
        { NSProfile::ProxySwitch::AsIE, "curProxyAsIE", "Identify as a web browser" },
        { NSProfile::ProxySwitch::Ext4A, "curProxyExt4A", "Resolve host names on the proxy (SOCKS4A)" },
        { NSProfile::ProxySwitch::CurUserLogin, "CurUserLogin", "Log in as the current user" },
        { NSProfile::ProxySwitch::Negotiation, "curProxyNegotiation", "Use Negotiate (Kerberos) authentication" },
        { NSProfile::ProxySwitch::UseHostname, "curProxyUseHostname", "Send host names instead of addresses" },
    };
    for (const SwitchRow& row : switches) {
        auto* box = new QCheckBox(tr(row.title), m_advancedBox);
        box->setObjectName(QString::fromLatin1(row.name));
        advanced->addWidget(box);
        const NSProfile::ProxySwitch which = row.which;
        NSProfile& profile = m_profile;
        bindBoolean(
            box, properties, row.name, [&profile, which] { return profile.curProxySwitch(which); },
            [&profile, which](std::optional<bool> on) { profile.setCurProxySwitch(which, on); });
        // Only these two boxes depend on the protocol, so the loop keeps them for showFlags.
        if (which == NSProfile::ProxySwitch::Ext4A)
            m_ext4a = box;
        if (which == NSProfile::ProxySwitch::Negotiation)
            m_negotiation = box;
    }
    layout.addWidget(m_advancedBox);
    // Starts folded; unfoldAdvancedBox shows the box and hides the button.
    m_advancedBox->hide();
}

void ProxyDialog::bindFields(BoundProperties& properties)
{
    // The bindings capture the profile by reference, so the profile must outlive the dialog and
    // its widgets.
    NSProfile& profile = m_profile;
    bindLineEdit(m_address, properties, QStringLiteral("curProxyAddr"),
        textOf([&profile] { return profile.curProxyAddr(); }),
        [&profile](const std::string& text) { profile.setCurProxyAddr(text); });
    bindLineEdit(m_port, properties, QStringLiteral("curProxyPort"),
        textOf([&profile] { return profile.curProxyPort(); }),
        [&profile](const std::string& text) { profile.setCurProxyPort(text); });
    bindBoolean(
        m_auth, properties, "curProxyAuth", [&profile] { return profile.curProxyAuth(); },
        [&profile](std::optional<bool> on) { profile.setCurProxyAuth(on); });
    bindLineEdit(m_user, properties, QStringLiteral("curProxyUser"),
        textOf([&profile] { return profile.curProxyUser(); }),
        [&profile](const std::string& text) { profile.setCurProxyUser(text); });
    bindLineEdit(m_password, properties, QStringLiteral("curProxyPass"),
        textOf([&profile] { return profile.curProxyPass(); }),
        [&profile](const std::string& text) { profile.setCurProxyPass(text); });
}

void ProxyDialog::showType()
{
    // -1 matches no button id, so an unset type leaves all four buttons unchecked.
    const int type = m_profile.curProxyType().value_or(-1);
    QSignalBlocker blocker(m_types);
    // An exclusive group cannot uncheck its last button: none chosen needs the group opened briefly.
    m_types->setExclusive(false);
    for (QAbstractButton* button : m_types->buttons())
        button->setChecked(m_types->id(button) == type);
    m_types->setExclusive(true);
}

void ProxyDialog::showFlags()
{
    m_httpType->setVisible(m_profile.curProxyShowHttp());
    const bool authOn = m_auth->isChecked();
    // Username and password are editable only while authentication is checked; they keep their
    // text while disabled.
    m_user->setEnabled(authOn);
    m_password->setEnabled(authOn);
    m_ext4a->setEnabled(m_profile.curProxyIsSocks4());
    m_negotiation->setEnabled(m_profile.curProxyIsHttps());
}

void ProxyDialog::followModel(BoundProperties& properties)
{
    // Properties starting with curProxyIs are the protocol tests that decide which advanced
    // switches are enabled.
    connect(&properties, &BoundProperties::changed, this, [this](const QString& property) {
        if (property == QLatin1String("curProxyType"))
            showType();
        else if (property.startsWith(QLatin1String("curProxyIs")) || property == QLatin1String("curProxyShowHttp")
            || property == QLatin1String("curProxyAuth"))
            showFlags();
    });
    // Reacts to the user's toggle directly, without waiting for the model to announce
    // curProxyAuth.
    connect(m_auth, &QCheckBox::toggled, this, &ProxyDialog::showFlags);
    // idClicked fires only on a user's click, never on showType's setChecked, so showing the
    // model's type does not write it back.
    connect(m_types, &QButtonGroup::idClicked, this, [this](int id) {
        m_profile.setCurProxyType(id);
        m_profile.curProxyUpdate();
    });
    connect(m_advancedButton, &QPushButton::clicked, this, [this] { m_profile.curProxyAdvanced(); });
    // OK does not call done; it only asks the profile to save.
    connect(m_ok, &QPushButton::clicked, this, [this] { m_profile.curProxySave(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { done(0); });
}

bool ProxyDialog::advancedBoxVisible() const
{
    // True whenever the box is not hidden, even while the dialog itself is not on screen.
    return m_advancedBox->isVisibleTo(this);
}

void ProxyDialog::foldAdvancedBox()
{
    m_advancedBox->hide();
    m_advancedButton->show();
}

void ProxyDialog::unfoldAdvancedBox()
{
    m_advancedButton->hide();
    m_advancedBox->show();
}

// ---- Rule dialog ----

RuleDialog::RuleDialog(NSProfile& profile, BoundProperties& properties, QWidget* parent)
    : QDialog(parent)
    , m_profile(profile)
{
    setObjectName(QStringLiteral("ruleWindow"));
    setWindowTitle(tr("Proxying Rule"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("curRuleName"));
    form->addRow(tr("Name:"), m_name);

    m_apps = new NSMultilineTextFieldWithLight(this);
    m_apps->setObjectName(QStringLiteral("curRuleApp"));
    m_addApp = new QPushButton(tr("Browse..."), this);
    m_addApp->setObjectName(QStringLiteral("addAppToRule"));
    m_addApp->setAutoDefault(false);
    auto* appsColumn = new QVBoxLayout;
    appsColumn->addWidget(m_apps);
    appsColumn->addWidget(m_addApp, 0, Qt::AlignRight);
    form->addRow(tr("Applications:"), appsColumn);

    m_hosts = new NSMultilineTextFieldWithLight(this);
    m_hosts->setObjectName(QStringLiteral("curRuleHosts"));
    form->addRow(tr("Target hosts:"), m_hosts);
    m_ports = new NSMultilineTextFieldWithLight(this);
    m_ports->setObjectName(QStringLiteral("curRulePorts"));
    form->addRow(tr("Target ports:"), m_ports);
    // Example: with a 16-pixel line spacing, the applications and hosts views are 76 pixels high
    // and the ports view 44.
    for (QPlainTextEdit* view : { static_cast<QPlainTextEdit*>(m_apps), static_cast<QPlainTextEdit*>(m_hosts) })
        view->setFixedHeight(view->fontMetrics().lineSpacing() * 4 + 12);
    m_ports->setFixedHeight(m_ports->fontMetrics().lineSpacing() * 2 + 12);

    m_action = new QComboBox(this);
    m_action->setObjectName(QStringLiteral("curRuleTarget"));
    form->addRow(tr("Action:"), m_action);
    m_enabled = new QCheckBox(tr("Enabled"), this);
    m_enabled->setObjectName(QStringLiteral("curRuleEnabled"));
    form->addRow(QString(), m_enabled);
    layout->addLayout(form);
    layout->addWidget(okCancelBox(this, m_ok, m_cancel));
    // Fixed starting width of 520; the height is whatever the content asks for.
    resize(520, sizeHint().height());

    bindLineEdit(m_name, properties, QStringLiteral("curRuleName"),
        textOf([&profile] { return profile.curRuleName(); }),
        [&profile](const std::string& text) { profile.setCurRuleName(text); });
    bindTextView(m_apps, properties, QStringLiteral("curRuleApp"), textOf([&profile] { return profile.curRuleApp(); }),
        [&profile](const std::string& text) { profile.setCurRuleAppAttr(text); });
    bindTextView(m_hosts, properties, QStringLiteral("curRuleHosts"),
        textOf([&profile] { return profile.curRuleHosts(); }),
        [&profile](const std::string& text) { profile.setCurRuleHostsAttr(text); });
    bindTextView(m_ports, properties, QStringLiteral("curRulePorts"),
        textOf([&profile] { return profile.curRulePorts(); }),
        [&profile](const std::string& text) { profile.setCurRulePortsAttr(text); });
    bindBoolean(
        m_enabled, properties, "curRuleEnabled", [&profile] { return profile.curRuleEnabled(); },
        [&profile](std::optional<bool> on) { profile.setCurRuleEnabled(on); });

    reloadActions();
    connect(&properties, &BoundProperties::changed, this, [this](const QString& property) {
        if (property == QLatin1String("ruleTargetNamesList") || property == QLatin1String("curRuleTarget"))
            reloadActions();
    });
    // activated fires only on a user's choice, so reloadActions' setCurrentIndex does not write
    // back to the profile.
    connect(m_action, &QComboBox::activated, this, [this](int index) { m_profile.setCurRuleTarget(index); });
}

// Rebuilds the items only when the names differ, so a change of the current target alone keeps
// them. A target outside the list shows no selection: e.g. 3 names and target 5 give index -1.
void RuleDialog::reloadActions()
{
    // Blocks the combo box's signals while it is refilled and reselected.
    QSignalBlocker blocker(m_action);
    QStringList names;
    for (const std::string& name : m_profile.ruleTargetNamesList())
        names.append(QString::fromStdString(name));
    QStringList shown;
    for (int i = 0; i < m_action->count(); ++i)
        shown.append(m_action->itemText(i));
    if (shown != names) {
        m_action->clear();
        m_action->addItems(names);
    }
    const int target = m_profile.curRuleTarget().value_or(-1);
    m_action->setCurrentIndex(target >= 0 && target < m_action->count() ? target : -1);
}

// ---- DNS exclusion list dialog ----

DnsExclusionListDialog::DnsExclusionListDialog(NSProfile& profile, BoundProperties& properties, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("dnsExclListWindow"));
    setWindowTitle(tr("DNS Exclusion List"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Host names resolved locally, separated by semicolons or lines:"), this));
    m_list = new NSMultilineTextFieldWithLight(this);
    m_list->setObjectName(QStringLiteral("dnsExclListCtl"));
    layout->addWidget(m_list);
    m_onlyFromList = new QCheckBox(tr("Resolve through the proxy only the host names of this list"), this);
    m_onlyFromList->setObjectName(QStringLiteral("dnsOnlyFromListModeDV"));
    layout->addWidget(m_onlyFromList);
    layout->addWidget(okCancelBox(this, m_ok, m_cancel));
    // Starting size; the list view takes the room the label and checkbox leave.
    resize(460, 320);

    bindTextView(m_list, properties, QStringLiteral("dnsExclusionList"),
        textOf([&profile] { return profile.dnsExclusionList(); }),
        [&profile](const std::string& text) { profile.setDnsExclusionList(text); });
    bindBoolean(
        m_onlyFromList, properties, "dnsOnlyFromListModeDV", [&profile] { return profile.dnsOnlyFromListModeDV(); },
        [&profile](std::optional<bool> on) { profile.setDnsOnlyFromListModeDV(on); });
}

} // namespace corvantis
