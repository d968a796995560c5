// The rule side of the editor model: the rules table, the action list, the rule dialog and its checks.

#include "app/ui/ApplicationIdentity.h"
#include "app/ui/NSProfile.h"

#include "core/foundation/MessageBox.h"
#include "core/foundation/StringUtils.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/HostLists.h"
#include "core/profile/ProfileCheck.h"
#include "core/profile/ProfileData.h"
#include "core/profile/Rule.h"

#include <algorithm>

namespace corvantis {

namespace {

// Serves the rules half of the profile editor model. Read accessors copy the profile and answer by
// row index, and write accessors hand a lambda to change or changeChecked. The rule dialog's
// fields are filled by editRule or createRule, checked by validateRule, and turned into a stored
// rule by saveRule. The last rule of the list is treated as the Default rule throughout: editing,
// moving, cloning or deleting it is refused with a box. editRule records the opened rule, its
// index and the runtime ids it saw, and saveRule uses them to find that rule again after other
// writers have stored the profile.
constexpr const char* kRulesCaption = "Proxying Rules";
constexpr const char* kRuleCaption = "Proxying Rule";
constexpr int kDefaultRuleFlags = 5;
constexpr int kRuleCheckFlags = 129;

constexpr const char* kCannotEditDefault
    = "You cannot edit the Default rule.\nCorvantis uses it when all other rules do not match the connection "
      "parameters.\nYou can only change the Action for this rule.";
constexpr const char* kCannotCloneDefault
    = "You cannot clone the Default rule.\nCorvantis uses it when all other rules do not match the connection "
      "parameters.\nYou can only change the Action for this rule.";
constexpr const char* kCannotRemoveDefault = "The Default rule cannot be removed.\nCorvantis uses it when all other "
                                             "rules do not match the connection parameters.";
constexpr const char* kCannotMoveDefault
    = "You cannot move Default rule.\nCorvantis uses it when all other rules do not match the connection parameters "
      "so it must be the last in the list.";
constexpr const char* kCannotPassDefault
    = "You cannot move this rule. Rule cannot be located after Default rule.\nCorvantis uses Default rule when all "
      "other rules do not match the connection parameters so it must be the last in the list.";

// True for 0 up to size - 1; a negative index is tested before the cast, so -1 never wraps to a
// huge unsigned value that might pass.
bool inRange(int64_t index, std::size_t size)
{
    return index >= 0 && static_cast<uint64_t>(index) < size;
}

// True only for the Default rule's row; size 0 answers false rather than letting -1 be compared
// with size - 1.
bool isLast(int64_t index, std::size_t size)
{
    return size > 0 && index == static_cast<int64_t>(size) - 1;
}

// The three lists parsed into `rule` in the editor's order; false with the text to show and the parser's own
// message.
bool parseLists(CRule& rule, const std::string& apps, const std::string& hosts, const std::string& ports,
    std::string& shown, std::string& message)
{
    // Parsing stops at the first failing list, so `message` holds only that parser's text and the
    // later lists are never read.
    if (!ParseAppList(rule, apps, message)) {
        shown = "Error in application list:\n" + message;
        return false;
    }
    if (!ParseHostList(rule, hosts, message)) {
        shown = "Error in target list:\n" + message;
        return false;
    }
    if (!ParsePortList(rule, ports, message)) {
        shown = "Error in port list:\n" + message;
        return false;
    }
    return true;
}

// Compares the fields the editor writes but not the runtime id, so two rules with the same
// contents match however they were made.
bool sameRule(const CRule& a, const CRule& b)
{
    return a.m_Name == b.m_Name && a.m_Enabled == b.m_Enabled && a.m_AppsText == b.m_AppsText
        && a.m_TargetsText == b.m_TargetsText && a.m_PortsText == b.m_PortsText && a.m_Apps == b.m_Apps
        && a.m_Ports == b.m_Ports && a.m_Action == b.m_Action && a.m_ProxyId == b.m_ProxyId;
}

// One id per rule in list order, the `seen` snapshot findOpenedRule later tests against.
std::vector<uint64_t> runtimeIds(const std::vector<CRule>& rules)
{
    std::vector<uint64_t> ids;
    ids.reserve(rules.size());
    for (const CRule& rule : rules)
        ids.push_back(rule.m_RuntimeId);
    return ids;
}

// Where the rule a dialog opened is now, never as the Default rule. Other writers store profiles while the dialog
// is open (a loop rule put at the top, an automatic update), so its old index may name another rule by then, even
// one with the same contents: the rule is the one with its runtime identity, and counts as changed when its
// contents differ. A profile read anew holds none of the rules the dialog saw (`seen`); there the rule is looked up
// by its contents, nearest its old index.
std::optional<std::size_t> findOpenedRule(
    const std::vector<CRule>& rules, const CRule& opened, int64_t oldIndex, const std::vector<uint64_t>& seen)
{
    // True when no current rule carries an id from `seen`; with an empty `seen`, as after
    // createRule, it is always true.
    const bool readAnew = std::none_of(rules.begin(), rules.end(),
        [&seen](const CRule& rule) { return std::find(seen.begin(), seen.end(), rule.m_RuntimeId) != seen.end(); });
    std::optional<std::size_t> found;
    // Stops before the last element, so the Default rule is never returned.
    for (std::size_t i = 0; i + 1 < rules.size(); ++i) {
        // Outside a fresh read a rule must match both contents and id; a rule with the right id
        // but other contents is skipped, so an edited rule counts as gone.
        if (!sameRule(rules[i], opened) || (!readAnew && rules[i].m_RuntimeId != opened.m_RuntimeId))
            continue;
        const auto distance = [oldIndex](std::size_t at) {
            const int64_t d = static_cast<int64_t>(at) - oldIndex;
            return d < 0 ? -d : d;
        };
        // Keeps the match nearest oldIndex, and on a tie the earlier one, since only a strictly
        // smaller distance replaces it: matches at 2 and 6 with oldIndex 4 give 2, with oldIndex 5
        // they give 6.
        if (!found || distance(i) < distance(*found))
            found = i;
    }
    return found;
}

// One application identifier and the extra program names getFulListNamesForAppName offers to add
// for it.
struct Companions {
    const char* identifier;
    std::vector<const char*> programs;
};

// Built on first call; names holding spaces are stored already quoted, as they are appended to the
// list text unchanged.
const std::vector<Companions>& companionTable()
{
    static const std::vector<Companions> table = {
        { "com.apple.safari",
            { "WebProcess", "\"Safari Webpage Preview Fetcher\"", "SafariSyncClient", "PubSubAgent",
                "PluginProcess" } },
        { "com.apple.appstore", { "storeagent" } },
        { "com.apple.dashboardlauncher", { "DashboardClient" } },
        { "org.mozilla.firefox", { "firefox-bin", "plugin-container", "XUL" } },
        { "com.apple.iTunes", { "iTunesASUHelper", "iTunesHelper" } },
        { "com.apple.iTunes_Producer", { "iTMSTransporter" } },
        { "com.apple.iPhoto", { "PhotoStreamAgent", "\"iPhoto Library Upgrader\"", "photocd" } },
    };
    return table;
}

} // namespace

// ---- Rules table ----

int64_t NSProfile::rulesCount() const
{
    // Counts every rule, the Default rule included.
    return static_cast<int64_t>(copyProfile().m_Rules.size());
}

// Answers 3 for the Default rule whatever its enabled flag, otherwise 1 or 0 from that flag; none
// for an index out of range.
std::optional<int> NSProfile::ruleAllow(int64_t index) const
{
    const CProfileData profile = copyProfile();
    if (!inRange(index, profile.m_Rules.size()))
        return std::nullopt;
    if (isLast(index, profile.m_Rules.size()))
        return 3;
    return profile.m_Rules[static_cast<std::size_t>(index)].m_Enabled ? 1 : 0;
}

std::optional<std::string> NSProfile::ruleName(int64_t index) const
{
    const CProfileData profile = copyProfile();
    if (!inRange(index, profile.m_Rules.size()))
        return std::nullopt;
    return profile.m_Rules[static_cast<std::size_t>(index)].m_Name;
}

std::optional<std::string> NSProfile::ruleApp(int64_t index) const
{
    const CProfileData profile = copyProfile();
    if (!inRange(index, profile.m_Rules.size()))
        return std::nullopt;
    return AppListToText(profile.m_Rules[static_cast<std::size_t>(index)]);
}

std::optional<std::string> NSProfile::ruleHosts(int64_t index) const
{
    const CProfileData profile = copyProfile();
    if (!inRange(index, profile.m_Rules.size()))
        return std::nullopt;
    return HostListToText(profile.m_Rules[static_cast<std::size_t>(index)]);
}

std::optional<std::string> NSProfile::rulePorts(int64_t index) const
{
    const CProfileData profile = copyProfile();
    if (!inRange(index, profile.m_Rules.size()))
        return std::nullopt;
    return PortListToText(profile.m_Rules[static_cast<std::size_t>(index)]);
}

std::optional<int> NSProfile::ruleTarget(int64_t index) const
{
    const CProfileData profile = copyProfile();
    if (!inRange(index, profile.m_Rules.size()))
        return std::nullopt;
    // A proxy or chain id that no list holds shows no action (-1) rather than a neighbour's.
    return GetActiveActionIndex(profile.m_Rules[static_cast<std::size_t>(index)], profile.m_Proxies, profile.m_Chains);
}

void NSProfile::setRuleAllow(int64_t index, bool allow)
{
    change([&](CProfileData& profile) {
        // The Default rule can't be switched off here; its row is left as it is.
        if (!inRange(index, profile.m_Rules.size()) || isLast(index, profile.m_Rules.size()))
            return false;
        profile.m_Rules[static_cast<std::size_t>(index)].m_Enabled = allow;
        return true;
    });
}

void NSProfile::setRuleTargetAction(int64_t index, int64_t actionIndex)
{
    (void)changeChecked(
        [&](CProfileData& profile) {
            // Valid indices cover as many entries as ruleTargetNamesList shows, chains plus
            // proxies plus two: with 1 chain and 2 proxies there are 5, so 5 is refused. Unlike
            // setRuleAllow, the Default rule may take any action.
            const auto actions = static_cast<int64_t>(profile.m_Chains.size() + profile.m_Proxies.size() + 2);
            if (!inRange(index, profile.m_Rules.size()) || actionIndex < 0 || actionIndex >= actions)
                return false;
            SetActionByListIndex(profile.m_Rules[static_cast<std::size_t>(index)], static_cast<int>(actionIndex),
                profile.m_Proxies, profile.m_Chains);
            return true;
        },
        kRulesCaption);
}

bool NSProfile::setRuleTargetActionId(int64_t index, int32_t id)
{
    return change([&](CProfileData& profile) {
        if (!inRange(index, profile.m_Rules.size()))
            return false;
        CRule& rule = profile.m_Rules[static_cast<std::size_t>(index)];
        // Chains are looked up first, so an id found in both lists makes the rule use the chain;
        // an id in neither leaves the rule untouched and reports false.
        if (profile.FindChain(id))
            rule.m_Action = kActionChain;
        else if (profile.FindProxy(id))
            rule.m_Action = kActionProxy;
        else
            return false;
        rule.m_ProxyId = id;
        return true;
    });
}

void NSProfile::setRuleName(int64_t index, const std::optional<std::string>& name)
{
    // No name means nothing to write; the stored name is kept.
    if (!name)
        return;
    change([&](CProfileData& profile) {
        if (!inRange(index, profile.m_Rules.size()))
            return false;
        profile.m_Rules[static_cast<std::size_t>(index)].m_Name = *name;
        return true;
    });
}

bool NSProfile::ruleUp(int64_t index)
{
    // Row 0 can't move up; this returns false without a box and without calling change.
    if (index == 0)
        return false;
    bool refused = false;
    const bool moved = change([&](CProfileData& profile) {
        // Refuses the last row, which is the Default rule, and any negative index: with 4 rules
        // index 3 is refused and index 2 swaps with 1. The flag lets the box show after change has
        // returned.
        refused = index < 0 || index >= static_cast<int64_t>(profile.m_Rules.size()) - 1;
        if (refused)
            return false;
        std::swap(
            profile.m_Rules[static_cast<std::size_t>(index)], profile.m_Rules[static_cast<std::size_t>(index - 1)]);
        return true;
    });
    if (refused)
        MessageBox(kCannotMoveDefault, kRulesCaption, kDefaultRuleFlags);
    return moved;
}

bool NSProfile::ruleDown(int64_t index)
{
    const char* refusal = nullptr;
    const bool moved = change([&](CProfileData& profile) {
        // With 4 rules last is 3: index 3 or a negative index gets the move refusal, index 2 would
        // land after the Default rule and gets the pass refusal, and index 1 swaps with 2.
        const auto last = static_cast<int64_t>(profile.m_Rules.size()) - 1;
        if (index < 0 || index >= last)
            refusal = kCannotMoveDefault;
        else if (index == last - 1)
            refusal = kCannotPassDefault;
        if (refusal)
            return false;
        std::swap(
            profile.m_Rules[static_cast<std::size_t>(index)], profile.m_Rules[static_cast<std::size_t>(index + 1)]);
        return true;
    });
    if (refusal)
        MessageBox(refusal, kRulesCaption, kDefaultRuleFlags);
    return moved;
}

void NSProfile::ruleAdded(int64_t index)
{
    // Keeps m_curRuleNum on the same rule when one is inserted at or above it: with the dialog on
    // row 3, an insert at row 1 makes it 4. A new rule's -1 never shifts.
    if (m_curRuleNum != -1 && index <= m_curRuleNum)
        ++m_curRuleNum;
}

std::vector<std::string> NSProfile::ruleTargetNamesList() const
{
    const CProfileData profile = copyProfile();
    // The count of names, chains plus proxies plus two, is the index range setRuleTargetAction and
    // setCurRuleTarget accept.
    std::vector<std::string> names;
    for (const CChain& chain : profile.m_Chains)
        names.push_back("Chain " + chain.m_Name);
    for (const CProxy& proxy : profile.m_Proxies) {
        const char* type = GetProxyTypeName(proxy.m_Type);
        // A type with no name adds an empty word instead of putting a null pointer into the
        // string.
        names.push_back(std::string("Proxy ") + (type ? type : "") + " " + proxy.ToString(false));
    }
    names.emplace_back("Direct");
    names.emplace_back("Block");
    return names;
}

void NSProfile::setRuleTargetNamesList()
{
    // Only announces the property, so its readers call ruleTargetNamesList again; nothing is
    // stored.
    m_properties.announce("ruleTargetNamesList");
}

// ---- Rule dialog ----

bool NSProfile::refuseDefaultRule(const CProfileData& profile, int64_t index, const char* text) const
{
    // Only the last row is refused; an index out of range passes and is left to the caller's own
    // check.
    if (!isLast(index, profile.m_Rules.size()))
        return false;
    MessageBox(text, kRulesCaption, kDefaultRuleFlags);
    return true;
}

bool NSProfile::editRule(int64_t index)
{
    const CProfileData profile = copyProfile();
    // The Default rule check runs before the range check, so its row gets a box while an
    // out-of-range index fails quietly.
    if (refuseDefaultRule(profile, index, kCannotEditDefault))
        return false;
    if (!inRange(index, profile.m_Rules.size()))
        return false;
    const CRule& rule = profile.m_Rules[static_cast<std::size_t>(index)];
    // Index, opened rule and seen ids are what saveRule needs to find this rule again after other
    // writers have stored the profile.
    m_curRuleNum = index;
    m_curRuleOpened = rule;
    m_curRuleSeen = runtimeIds(profile.m_Rules);
    setCurRuleName(rule.m_Name);
    setCurRuleApp(rule.m_AppsText);
    setCurRuleHosts(rule.m_TargetsText);
    setCurRulePorts(rule.m_PortsText);
    setCurRuleTarget(GetActiveActionIndex(rule, profile.m_Proxies, profile.m_Chains));
    setCurRuleEnabled(rule.m_Enabled);
    // With no value the attribute setters only announce, so the marked views reread the texts set
    // above.
    setCurRuleAppAttr(std::nullopt);
    setCurRuleHostsAttr(std::nullopt);
    setCurRulePortsAttr(std::nullopt);
    return true;
}

void NSProfile::createRule()
{
    // -1 tells saveRule to insert a new rule rather than replace one; with no opened rule and no
    // seen ids there is nothing to look up.
    m_curRuleNum = -1;
    m_curRuleOpened.reset();
    m_curRuleSeen.clear();
    setCurRuleName(std::string("New"));
    setCurRuleApp(std::nullopt);
    setCurRuleHosts(std::nullopt);
    setCurRulePorts(std::nullopt);
    // No action chosen, so validateRule asks for one before the dialog may close.
    setCurRuleTarget(std::nullopt);
    setCurRuleAppAttr(std::nullopt);
    setCurRuleHostsAttr(std::nullopt);
    setCurRulePortsAttr(std::nullopt);
    setCurRuleEnabled(true);
}

bool NSProfile::cloneRule(int64_t index)
{
    bool defaultRule = false;
    const bool cloned = change([&](CProfileData& profile) {
        // The Default rule is tested before the range, so only it gets a box; other bad indices
        // return false quietly.
        defaultRule = isLast(index, profile.m_Rules.size());
        if (defaultRule || !inRange(index, profile.m_Rules.size()))
            return false;
        CRule copy = profile.m_Rules[static_cast<std::size_t>(index)];
        copy.m_Name = "Copy of " + copy.m_Name;
        // The copy gets a runtime id of its own instead of sharing its source's.
        copy.m_RuntimeId = CRule::NewRuntimeId();
        // Inserted right below its source, so a source at row 2 gives the copy row 3; it never
        // passes the Default rule, as the source is never last.
        profile.m_Rules.insert(profile.m_Rules.begin() + index + 1, copy);
        return true;
    });
    if (defaultRule)
        MessageBox(kCannotCloneDefault, kRulesCaption, kDefaultRuleFlags);
    return cloned;
}

bool NSProfile::deleteRule(int64_t index)
{
    bool defaultRule = false;
    const bool deleted = change([&](CProfileData& profile) {
        // As in cloneRule, only the Default rule gets a box; other bad indices return false
        // quietly.
        defaultRule = isLast(index, profile.m_Rules.size());
        if (defaultRule || !inRange(index, profile.m_Rules.size()))
            return false;
        profile.m_Rules.erase(profile.m_Rules.begin() + index);
        return true;
    });
    if (defaultRule)
        MessageBox(kCannotRemoveDefault, kRulesCaption, kDefaultRuleFlags);
    return deleted;
}

bool NSProfile::validateRule()
{
    // Absent fields count as empty text, so an unset name fails the first check.
    const std::string name = m_curRuleName.value_or("");
    const std::string apps = m_curRuleApp.value_or("");
    const std::string hosts = m_curRuleHosts.value_or("");
    const std::string ports = m_curRulePorts.value_or("");
    // Each refusal shows one box and makes validateRule false; the checks run in order and the
    // first failure ends it.
    auto refuse = [](const std::string& text) {
        MessageBox(text, kRuleCaption, kRuleCheckFlags);
        return false;
    };
    if (name.empty())
        return refuse("Please specify the Name of the rule.");
    if (HasRefusedCharacter(apps, ListField::Applications))
        return refuse("Application list contains incorrect character(s).\n");
    if (HasRefusedCharacter(hosts, ListField::Hosts))
        return refuse("Target host list contains incorrect character(s).\n");
    if (HasRefusedCharacter(ports, ListField::Ports))
        return refuse("Port list contains incorrect character(s).\n");
    // A target of none or -1, as after createRule or once the chosen proxy or chain is gone,
    // counts as no action.
    if (curRuleTarget().value_or(-1) == -1)
        return refuse("Please specify the Action for the rule.");
    // The lists are parsed into a throwaway rule only to show a parser error while the dialog is
    // still open; saveRule parses them again.
    CRule rule(name);
    std::string shown;
    std::string message;
    if (!parseLists(rule, apps, hosts, ports, shown, message))
        return refuse(shown);
    return true;
}

std::optional<std::string> NSProfile::saveRule()
{
    // Success returns no value; returned text means the save was refused and its box already
    // shown, which runRuleDialog takes as a reason to reopen the dialog.
    CRule rule(m_curRuleName.value_or(""));
    std::string shown;
    std::string message;
    if (!parseLists(rule, m_curRuleApp.value_or(""), m_curRuleHosts.value_or(""), m_curRulePorts.value_or(""), shown,
            message)) {
        // An empty caption and zero flags here, unlike validateRule's boxes; the parser's own
        // message is what is returned.
        MessageBox(shown, std::string(), 0);
        return message;
    }
    rule.m_Enabled = m_curRuleEnabled.value_or(false);
    // What stopped the save: the box's text, caption and flags, and the text returned.
    struct Refusal {
        std::string text;
        const char* caption;
        int flags;
        std::string returned;
    };
    std::optional<Refusal> refusal;
    std::optional<std::size_t> opened;
    std::vector<uint64_t> stored;
    change([&](CProfileData& profile) {
        // The action snapshot is preferred over the list index, which may name another entry once
        // proxies or chains were added or removed while the dialog was open.
        if (m_curRuleAction) {
            if (GetActiveActionIndex(*m_curRuleAction, profile.m_Proxies, profile.m_Chains) < 0) {
                // The chosen proxy or chain went away after the dialog's check.
                const std::string text = "Please specify the Action for the rule.";
                refusal = Refusal { text, kRuleCaption, kRuleCheckFlags, text };
                return false;
            }
            rule.m_Action = m_curRuleAction->m_Action;
            rule.m_ProxyId = m_curRuleAction->m_ProxyId;
        } else {
            // Without a snapshot the raw index is applied, -1 when no target is set.
            SetActionByListIndex(rule, m_curRuleTarget.value_or(-1), profile.m_Proxies, profile.m_Chains);
        }
        const std::size_t count = profile.m_Rules.size();
        // Looked up inside the update, against the rules as they are now rather than as the dialog
        // saw them.
        opened = m_curRuleOpened ? findOpenedRule(profile.m_Rules, *m_curRuleOpened, m_curRuleNum, m_curRuleSeen)
                                 : std::nullopt;
        if (m_curRuleNum == -1) {
            // A new rule goes just before the Default rule: with 4 rules it lands at index 3 and
            // the Default rule moves to 4; an empty list takes it at 0.
            profile.m_Rules.insert(
                profile.m_Rules.begin() + static_cast<std::ptrdiff_t>(count > 0 ? count - 1 : 0), rule);
        } else if (opened) {
            // The replacement keeps the opened rule's runtime id, so a later save from the same
            // dialog still finds it.
            rule.m_RuntimeId = m_curRuleOpened->m_RuntimeId;
            profile.m_Rules[*opened] = rule;
        } else {
            // The edited rule is gone or was changed by another writer: overwriting whatever its index names now
            // would lose another rule, perhaps the Default rule every unmatched connection follows.
            refusal = Refusal { "Internal error.", "", 0, "Internall error." };
            return false;
        }
        // A proxy or chain whose id the profile's checks refuse may sit in the list unused; a rule naming it
        // would keep the saved profile from loading again.
        if (std::string text; !CheckProfileConsistency(profile, text)) {
            refusal = Refusal { text, "", 0, text };
            return false;
        }
        // Taken inside the update, so the ids are those of the list this save stored.
        stored = runtimeIds(profile.m_Rules);
        return true;
    });
    // The box shows only after change has returned, with the caption and flags chosen at the
    // refusal.
    if (refusal) {
        MessageBox(refusal->text, refusal->caption, refusal->flags);
        return refusal->returned;
    }
    // Only after replacing a rule: the dialog now follows the rule where it was stored, with the
    // saved contents and ids, so saving again finds it by these. A new rule leaves m_curRuleNum at
    // -1.
    if (opened) {
        m_curRuleNum = static_cast<int64_t>(*opened);
        m_curRuleOpened = rule;
        m_curRuleSeen = std::move(stored);
    }
    return std::nullopt;
}

bool NSProfile::addAppToRule(const std::optional<std::filesystem::path>& file)
{
    if (!file)
        return false;
    // A file that yields no identity shows a box naming only its file name and adds nothing.
    const std::optional<ApplicationIdentity> identity = ReadApplicationIdentity(*file);
    if (!identity) {
        MessageBox("\"" + file->filename().string() + "\" does not name a program to run.", kRuleCaption, 0);
        return false;
    }
    // The quoted name, then the quoted base when it differs, then the identifier when set and
    // unlike the name: name Foo, base foo, identifier org.example.foo give "Foo"; "foo";
    // org.example.foo.
    std::string entry = "\"" + identity->name + "\"";
    if (identity->name != identity->base)
        entry += "; \"" + identity->base + "\"";
    if (!identity->identifier.empty() && identity->identifier != identity->name)
        entry += "; " + identity->identifier;
    const std::string current = m_curRuleApp.value_or("");
    // An empty list takes the entry alone, a list ending in a newline or semicolon takes it
    // directly, and any other ending gets "; " first.
    if (current.empty())
        setCurRuleApp(entry);
    else if (current.back() == '\n' || current.back() == ';')
        setCurRuleApp(current + entry);
    else
        setCurRuleApp(current + "; " + entry);
    return true;
}

std::string NSProfile::getFulListNamesForAppName(
    const std::string& appName, const std::optional<std::string>& identifier, const std::string& execName)
{
    // A name with a space is quoted so it stays one name in the list: My App becomes "My App".
    std::string result = execName.find(' ') == std::string::npos ? execName : "\"" + execName + "\"";
    // Without an identifier there is no companion question, only the executable name.
    if (!identifier)
        return result;
    for (const Companions& companions : companionTable()) {
        // Identifiers match without regard to case, and only the first matching entry is asked
        // about, as the loop breaks after it.
        if (StrCompareNoCase(*identifier, companions.identifier) != 0)
            continue;
        const long answer = MessageBox("Application " + appName + " (ID=" + *identifier
                + ") may use additional programs/modules to work over the network.\n\nDo you want them to be "
                  "added to the rule? (recommended)",
            kRuleCaption, kMbYesNo);
        // Only a yes appends the companions, each after "; "; any other answer leaves just the
        // executable name.
        if (answer == kMbAnswerYes) {
            for (const char* program : companions.programs)
                result += std::string("; ") + program;
        }
        break;
    }
    return result;
}

void NSProfile::initDefaultRule()
{
    // The localhost rule, the Default rule and the new profile's options are added in one change,
    // in this order.
    change([](CProfileData& profile) {
        profile.AddLocalhostRule();
        profile.AddDefaultRule();
        profile.InitNewProfileOptions();
        return true;
    });
}

// Each of these setters stores its value and announces its property name, so the views bound to it
// read it again.
void NSProfile::setCurRuleName(std::optional<std::string> value)
{
    m_curRuleName = std::move(value);
    m_properties.announce("curRuleName");
}

void NSProfile::setCurRuleApp(std::optional<std::string> value)
{
    m_curRuleApp = std::move(value);
    m_properties.announce("curRuleApp");
}

void NSProfile::setCurRuleHosts(std::optional<std::string> value)
{
    m_curRuleHosts = std::move(value);
    m_properties.announce("curRuleHosts");
}

void NSProfile::setCurRulePorts(std::optional<std::string> value)
{
    m_curRulePorts = std::move(value);
    m_properties.announce("curRulePorts");
}

std::optional<int> NSProfile::curRuleTarget() const
{
    // With an action snapshot the index is recomputed from the current lists, so it follows the
    // chosen proxy or chain when entries before it change, and is -1 once it is gone.
    if (!m_curRuleAction)
        return m_curRuleTarget;
    const CProfileData profile = copyProfile();
    return GetActiveActionIndex(*m_curRuleAction, profile.m_Proxies, profile.m_Chains);
}

void NSProfile::setCurRuleTarget(std::optional<int> value)
{
    m_curRuleTarget = value;
    // An earlier snapshot is dropped first, so a negative or out-of-range value leaves only the
    // raw index.
    m_curRuleAction.reset();
    if (value && *value >= 0) {
        const CProfileData profile = copyProfile();
        // Same bound as setRuleTargetAction: chains plus proxies plus two.
        if (static_cast<std::size_t>(*value) < profile.m_Chains.size() + profile.m_Proxies.size() + 2) {
            // The choice is resolved into a scratch rule's action and id, which curRuleTarget and
            // saveRule read back.
            CRule chosen;
            SetActionByListIndex(chosen, *value, profile.m_Proxies, profile.m_Chains);
            m_curRuleAction = chosen;
        }
    }
    m_properties.announce("curRuleTarget");
}

void NSProfile::setCurRuleEnabled(std::optional<bool> value)
{
    m_curRuleEnabled = value;
    m_properties.announce("curRuleEnabled");
}

std::optional<MarkedText> NSProfile::marked(const std::optional<std::string>& text, ListField field) const
{
    // No text gives no marks; a present text, even an empty one, gets a MarkedText.
    if (!text)
        return std::nullopt;
    return validateListText(*text, field);
}

std::optional<MarkedText> NSProfile::curRuleAppAttr() const
{
    return marked(m_curRuleApp, ListField::Applications);
}

std::optional<MarkedText> NSProfile::curRuleHostsAttr() const
{
    return marked(m_curRuleHosts, ListField::Hosts);
}

std::optional<MarkedText> NSProfile::curRulePortsAttr() const
{
    return marked(m_curRulePorts, ListField::Ports);
}

void NSProfile::setCurRuleAppAttr(const std::optional<std::string>& value)
{
    if (value) {
        setCurRuleApp(*value);
        // Only the application view has a relayout seam; it repaints after its text is replaced.
        if (m_seams.relayoutApplicationView)
            m_seams.relayoutApplicationView();
    }
    m_properties.announce("curRuleAppAttr");
}

void NSProfile::setCurRuleHostsAttr(const std::optional<std::string>& value)
{
    if (value)
        setCurRuleHosts(*value);
    m_properties.announce("curRuleHostsAttr");
}

void NSProfile::setCurRulePortsAttr(const std::optional<std::string>& value)
{
    if (value)
        setCurRulePorts(*value);
    m_properties.announce("curRulePortsAttr");
}

MarkedText NSProfile::validateListText(const std::string& proposed, ListField field)
{
    // Pairs the text with the positions RefusedCharacterPositions reports for that field, which
    // the list views mark.
    return { proposed, RefusedCharacterPositions(proposed, field) };
}

} // namespace corvantis
