#include "app/ui/NSProfile.h"

#include "core/foundation/MessageBox.h"
#include "core/foundation/StringUtils.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/ProfileCheck.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileStorage.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>

namespace corvantis {

namespace {

constexpr int kAskYesNo = 72; // "No" and "Yes"; only "Yes" consents
constexpr const char* kNotSavedText
    = "The change is in use, but the profile cannot be written to its file: it will be lost when Corvantis quits.";
// The removal dialog gives rules new actions, which are checked as the rules table checks them.
constexpr const char* kRulesCaption = "Proxying Rules";

// The option word's bit of each switch, in the order of NSProfile::ProxySwitch.
constexpr uint32_t kSwitchBits[] = { 0x01, 0x02, 0x04, 0x08, 0x10, 0x100 };
constexpr const char* kSwitchNames[]
    = { "curProxyNtlm", "curProxyAsIE", "curProxyExt4A", "CurUserLogin", "curProxyNegotiation", "curProxyUseHostname" };

bool yes(long answer)
{
    return answer == kMbAnswerYes;
}

bool inRange(int64_t index, std::size_t size)
{
    return index >= 0 && static_cast<uint64_t>(index) < size;
}

// The entries of the chain at `chainIndex`; null when out of range.
std::vector<CChainEntry>* chainEntries(CProfileData& profile, int64_t chainIndex)
{
    return inRange(chainIndex, profile.m_Chains.size())
        ? &profile.m_Chains[static_cast<std::size_t>(chainIndex)].m_Entries
        : nullptr;
}

// Where an insertion at `position` goes in a list of `size`: the end when the position is at or past it (a
// negative position is a huge unsigned one).
std::size_t insertionPoint(int64_t position, std::size_t size)
{
    return position < 0 || static_cast<uint64_t>(position) >= size ? size : static_cast<std::size_t>(position);
}

// The integer value of a text as a number field reads it: leading blanks, an optional sign, the digits up to the
// first other character; 0 without digits, and the 64-bit limits when it does not fit.
int64_t integerValue(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (overflow)
        return negative ? INT64_MIN : INT64_MAX;
    return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

constexpr const char* kBlanks = " \t\r\n";

bool isBlank(char c)
{
    return std::string_view(kBlanks).find(c) != std::string_view::npos;
}

bool onlyDigitsAndDots(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool usesTarget(const CRule& rule, int action, int32_t id)
{
    return rule.m_Action == action && rule.m_ProxyId == id;
}

bool ruleUsesTarget(const CProfileData& profile, int action, int32_t id)
{
    return std::any_of(profile.m_Rules.begin(), profile.m_Rules.end(),
        [&](const CRule& rule) { return usesTarget(rule, action, id); });
}

// The name of a chain that holds the proxy with `id`, if any.
std::optional<std::string> chainHolding(const CProfileData& profile, int32_t id)
{
    for (const CChain& chain : profile.m_Chains)
        if (ChainHasProxy(chain, id))
            return chain.m_Name;
    return std::nullopt;
}

// What the user answered in the removal dialog, read from the copy it changed: the rules that used the removed
// proxy or chain are either removed, all but the Default rule, or given one new action, which the Default rule
// gets in either case.
struct RemovalAnswer {
    bool removeRules = false;
    std::optional<CRule> newAction; // its action and proxy or chain id
};

RemovalAnswer readRemovalAnswer(const CProfileData& before, const CProfileData& after, int action, int32_t id)
{
    RemovalAnswer answer;
    const std::vector<CRule>& was = before.m_Rules;
    const std::vector<CRule>& now = after.m_Rules;
    answer.removeRules = now.size() < was.size();
    for (std::size_t i = 0; i < was.size(); ++i) {
        const bool last = i + 1 == was.size();
        if (!usesTarget(was[i], action, id) || (answer.removeRules && !last))
            continue;
        // Rules are only removed above the Default rule, which stays last.
        const std::size_t at = answer.removeRules ? now.size() - 1 : i;
        if (!now.empty() && at < now.size())
            answer.newAction = now[at];
        break;
    }
    return answer;
}

// Removes the proxy or chain from `profile` and treats the rules that use it as the user answered. False when a
// rule uses it that the answer gives no action: another writer made it use the item after the dialog opened.
bool applyRemovalAnswer(CProfileData& profile, const RemovalAnswer& answer, int action, int32_t id)
{
    if (action == kActionProxy) {
        const int at = GetProxyIndexById(profile.m_Proxies, id);
        if (at >= 0)
            profile.m_Proxies.erase(profile.m_Proxies.begin() + at);
    } else {
        const int at = GetChainIndexById(profile.m_Chains, id);
        if (at >= 0)
            profile.m_Chains.erase(profile.m_Chains.begin() + at);
    }
    std::vector<CRule>& rules = profile.m_Rules;
    for (std::size_t i = 0; i < rules.size();) {
        if (!usesTarget(rules[i], action, id)) {
            ++i;
        } else if (answer.removeRules && i + 1 < rules.size()) {
            rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (answer.newAction) {
            rules[i].m_Action = answer.newAction->m_Action;
            rules[i].m_ProxyId = answer.newAction->m_ProxyId;
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

NSProfile::NSProfile(CCorvantisApp& app, NSProfileSeams seams)
    : m_app(app)
    , m_seams(std::move(seams))
{
}

CProfileData NSProfile::copyProfile() const
{
    CProfileData profile;
    m_app.GetProfile(profile, false);
    return profile;
}

bool NSProfile::change(const std::function<bool(CProfileData&)>& edit)
{
    // The copy keeps the change stamp of the profile it was taken from, so the core object sees an edit of the
    // active profile, not a new one.
    bool saved = true;
    const bool stored = m_app.ChangeProfile(edit, true, &saved);
    // The editor shows the change as made; only the user can free the disk or mend the folder before it is lost.
    if (stored && !saved)
        ReportProfileNotSaved(m_app);
    return stored;
}

bool NSProfile::changeChecked(const std::function<bool(CProfileData&)>& edit, const char* caption)
{
    std::optional<std::string> refusal;
    const bool stored = change([&](CProfileData& profile) {
        if (!edit(profile))
            return false;
        std::string message;
        if (CheckProfileConsistency(profile, message))
            return true;
        refusal = std::move(message);
        return false;
    });
    // Shown once the profile is free again: the box runs the main thread's events, which may change it.
    if (refusal)
        MessageBox(*refusal, caption, 0);
    return stored;
}

void NSProfile::showChainMember(const CProxy& proxy, const std::string& chain)
{
    MessageBox("Proxy server " + proxy.ToString(false) + " cannot be removed because it is a member of \"" + chain
            + "\" proxy chain.\nTo remove the proxy, remove it from the chain first.",
        std::string(), 0);
}

void NSProfile::removeUsedTarget(int32_t id, int action)
{
    if (!m_seams.requestNewAction)
        return;
    // The dialog waits for the user on a copy while other writers may store profiles: its answer is applied to
    // the profile in force. Should a rule there have come to use the item meanwhile, the user is asked again.
    for (;;) {
        const CProfileData before = copyProfile();
        CProfileData answered = before;
        if (!m_seams.requestNewAction(answered, id, action))
            return;
        const RemovalAnswer answer = readRemovalAnswer(before, answered, action, id);
        bool unanswered = false;
        std::optional<std::string> holder;
        (void)changeChecked(
            [&](CProfileData& profile) {
                // A chain's entries are not the dialog's to change: a proxy put into a chain meanwhile stays.
                if (action == kActionProxy && (holder = chainHolding(profile, id)))
                    return false;
                unanswered = !applyRemovalAnswer(profile, answer, action, id);
                return !unanswered;
            },
            kRulesCaption);
        if (holder) {
            if (const std::optional<CProxy> proxy = before.FindProxy(id))
                showChainMember(*proxy, *holder);
        }
        if (!unanswered)
            return;
    }
}

std::string NSProfile::userGuid() const
{
    return m_seams.userGuid ? m_seams.userGuid() : GetCurrentUserGUID();
}

// ---- Proxy list ----

int64_t NSProfile::proxyCount() const
{
    return static_cast<int64_t>(copyProfile().m_Proxies.size());
}

int32_t NSProfile::proxyId(int64_t index) const
{
    const CProfileData profile = copyProfile();
    return inRange(index, profile.m_Proxies.size()) ? profile.m_Proxies[static_cast<std::size_t>(index)].m_Id : 0;
}

std::string NSProfile::proxyName(int64_t index) const
{
    const CProfileData profile = copyProfile();
    return inRange(index, profile.m_Proxies.size()) ? profile.m_Proxies[static_cast<std::size_t>(index)].GetHostName()
                                                    : std::string();
}

std::string NSProfile::proxyPort(int64_t index) const
{
    const CProfileData profile = copyProfile();
    return inRange(index, profile.m_Proxies.size())
        ? std::to_string(profile.m_Proxies[static_cast<std::size_t>(index)].m_Port)
        : std::string();
}

std::string NSProfile::proxyType(int64_t index) const
{
    const CProfileData profile = copyProfile();
    if (!inRange(index, profile.m_Proxies.size()))
        return {};
    const char* name = GetProxyTypeName(profile.m_Proxies[static_cast<std::size_t>(index)].m_Type);
    return name ? name : "";
}

std::string NSProfile::proxyFullNameForId(int32_t id) const
{
    return proxyNameForId(id);
}

std::string NSProfile::proxyNameForId(int32_t id) const
{
    const std::optional<CProxy> proxy = copyProfile().FindProxy(id);
    return proxy ? proxy->ToString(false) : std::string();
}

void NSProfile::setProxyListArray(std::vector<ProxyRow> rows)
{
    m_proxyListArray = std::move(rows);
    m_properties.announce("proxyListArray");
}

void NSProfile::updateProxyList(const CProfileData& profile)
{
    std::vector<ProxyRow> rows;
    int64_t num = 0;
    for (const CProxy& proxy : profile.m_Proxies) {
        const char* type = GetProxyTypeName(proxy.m_Type);
        rows.push_back({ proxy.GetHostName(), proxy.m_Port, type ? type : "", proxy.m_Id, num++ });
    }
    setProxyListArray(std::move(rows));
}

void NSProfile::deleteProxy(int64_t index)
{
    const CProfileData shown = copyProfile();
    if (!inRange(index, shown.m_Proxies.size()))
        return;
    // The proxy the table showed at `index`, found again by its id in the profile in force.
    const CProxy proxy = shown.m_Proxies[static_cast<std::size_t>(index)];
    std::optional<std::string> holder;
    bool used = false;
    change([&](CProfileData& profile) {
        const int at = GetProxyIndexById(profile.m_Proxies, proxy.m_Id);
        if (at < 0)
            return false;
        holder = chainHolding(profile, proxy.m_Id);
        used = !holder && ruleUsesTarget(profile, kActionProxy, proxy.m_Id);
        if (holder || used)
            return false;
        profile.m_Proxies.erase(profile.m_Proxies.begin() + at);
        return true;
    });
    if (holder)
        showChainMember(proxy, *holder);
    else if (used)
        removeUsedTarget(proxy.m_Id, kActionProxy);
}

// ---- Proxy dialog ----

void NSProfile::editProxy(int64_t index)
{
    const CProfileData profile = copyProfile();
    if (!inRange(index, profile.m_Proxies.size())) {
        createProxy();
        return;
    }
    const CProxy proxy = profile.m_Proxies[static_cast<std::size_t>(index)];
    m_curProxyNum = index;
    m_curProxyId = proxy.m_Id;
    setCurProxyAddr(proxy.GetHostName());
    setCurProxyPort(std::to_string(proxy.m_Port));
    setCurProxyType(proxy.m_Type);
    setCurProxyAuth(proxy.m_AuthEnabled);
    setCurProxyUser(proxy.m_UserName);
    setCurProxyPass(proxy.m_Password);
    for (int i = 0; i < 6; ++i)
        setCurProxySwitch(static_cast<ProxySwitch>(i), (proxy.m_Options & kSwitchBits[i]) != 0);
    curProxyUpdate();
}

void NSProfile::createProxy()
{
    m_curProxyNum = -1;
    setCurProxyAddr(std::nullopt);
    setCurProxyPort("0");
    setCurProxyType(-1);
    setCurProxyAuth(std::nullopt);
    setCurProxyUser(std::nullopt);
    setCurProxyPass(std::nullopt);
    for (int i = 0; i < 6; ++i)
        setCurProxySwitch(static_cast<ProxySwitch>(i), false);
    curProxyUpdate();
}

void NSProfile::curProxyUpdate()
{
    const int type = m_curProxyType.value_or(0);
    m_curProxyIsHttp = type == kProxyHttp;
    m_curProxyIsHttps = type == kProxyHttps;
    m_curProxyIsSocks4 = type == kProxySocks4;
    m_curProxyIsSocks5 = type == kProxySocks5;
    for (const char* name : { "curProxyIsHttp", "curProxyIsHttps", "curProxyIsSocks4", "curProxyIsSocks5" })
        m_properties.announce(name);
    if (type != kProxyHttps)
        setCurProxySwitch(ProxySwitch::Negotiation, false);
    m_curProxyShowHttp = type == kProxyHttp || copyProfile().m_HttpProxiesSupport;
    m_properties.announce("curProxyShowHttp");
    if (m_seams.advancedBoxVisible && m_seams.advancedBoxVisible() && m_seams.foldAdvancedBox)
        m_seams.foldAdvancedBox();
}

void NSProfile::curProxyAdvanced()
{
    const bool visible = m_seams.advancedBoxVisible && m_seams.advancedBoxVisible();
    if (!visible && m_seams.unfoldAdvancedBox)
        m_seams.unfoldAdvancedBox();
}

CProxy NSProfile::getCurProxyWithId(int32_t id) const
{
    CProxy proxy(m_curProxyAddr.value_or(""), static_cast<uint16_t>(m_curProxyPort), m_curProxyType.value_or(-1), id);
    proxy.m_AuthEnabled = m_curProxyAuth.value_or(false);
    if (proxy.m_AuthEnabled) {
        proxy.m_UserName = m_curProxyUser.value_or("");
        proxy.m_Password = m_curProxyPass.value_or("");
    }
    for (int i = 0; i < 6; ++i) {
        if (m_curProxySwitches[i].value_or(false))
            proxy.m_Options |= kSwitchBits[i];
    }
    return proxy;
}

bool NSProfile::curProxySave()
{
    CProxy proxy = getCurProxyWithId(0);
    std::string address = m_curProxyAddr.value_or("");
    StrTrim(address, kBlanks);
    if (address.empty()) {
        MessageBox("Please specify the proxy server Address.", std::string(), 0);
        return false;
    }
    if (std::any_of(address.begin(), address.end(), isBlank)) {
        MessageBox("Proxy server address cannot contain a space.", "Proxy Server", 0);
        return false;
    }
    proxy.SetHostName(address);
    setCurProxyAddr(address);
    // The port is checked as typed: the proxy holds it in 16 bits, where 65537 would pass as port 1.
    if (m_curProxyPort < 1 || m_curProxyPort > 65535) {
        MessageBox("Invalid Port number.", std::string(), 0);
        return false;
    }
    const int type = m_curProxyType.value_or(-1);
    if (type < kProxySocks5 || type > kProxyHttp) {
        MessageBox("Please specify the proxy server Protocol.", std::string(), 0);
        return false;
    }
    if (m_curProxyAuth.value_or(false)) {
        if (curProxySwitch(ProxySwitch::Negotiation).value_or(false)) {
            if (onlyDigitsAndDots(address)
                && !yes(
                    MessageBox("Negotiation authentication may not work as expected when proxy server is specified "
                               "as IP address. It is recommended to specify the hostname.\nContinue with IP address?",
                        std::string(), kAskYesNo)))
                return false;
            setCurProxyUser(std::string());
            setCurProxyPass(std::string());
        } else if ((m_curProxyUser.value_or("").empty() || m_curProxyPass.value_or("").empty())
            && !yes(
                MessageBox("You have checked \"Use authentication\" option, but you have not specified username and "
                           "password.\nIs this intended?",
                    std::string(), kAskYesNo))) {
            return false;
        }
    }
    if (!saveProxy())
        return false;
    if (m_curProxyNum == -1) {
        const CProfileData profile = copyProfile();
        if (profile.m_Proxies.size() == 1) {
            const CProxy& only = profile.m_Proxies.front();
            if (yes(MessageBox("Do you want Corvantis to use this proxy by default?\nYou can change this later at "
                               "menu:\n\tProfile->Proxying Rules",
                    "Proxy Servers", kAskYesNo))) {
                if (setRuleTargetActionId(rulesCount() - 1, only.m_Id))
                    MessageBox(
                        "Proxy " + only.ToString(false) + " has been set as the Action for the Default Proxying Rule",
                        "Proxy Servers", 5);
                else
                    MessageBox("Unexpected error. Default Proxying Rule was not changed. You should open menu "
                               "Profile->Proxying_Rules and change it manually.",
                        "Proxy Servers Error", 3);
            }
        }
    }
    if (m_seams.endProxyDialog)
        m_seams.endProxyDialog(1);
    return true;
}

bool NSProfile::saveProxy()
{
    const bool isNew = m_curProxyNum < 0;
    int at = -1;
    bool gone = false;
    const bool stored = changeChecked(
        [&](CProfileData& profile) {
            // Other writers store whole profiles while the dialog is open, so the proxy it opened is looked up by
            // its id: its old index may name a neighbour by then, which the edit would overwrite.
            at = isNew ? -1 : GetProxyIndexById(profile.m_Proxies, m_curProxyId);
            gone = !isNew && at < 0;
            if (gone)
                return false;
            if (isNew)
                m_curProxyId = m_app.AllocateId();
            const CProxy proxy = getCurProxyWithId(m_curProxyId);
            if (isNew)
                profile.m_Proxies.push_back(proxy);
            else
                profile.m_Proxies[static_cast<std::size_t>(at)] = proxy;
            return true;
        },
        "Could not save proxy");
    if (gone) {
        // The proxy is gone: the edit has nowhere to go, and saying it was saved would drop it silently. The
        // dialog stays open with the user's fields.
        MessageBox("Internal error.", "Could not save proxy", 0);
        return false;
    }
    if (!stored)
        return false;
    if (!isNew)
        m_curProxyNum = at;
    return true;
}

void NSProfile::setCurProxyAddr(std::optional<std::string> value)
{
    m_curProxyAddr = std::move(value);
    m_properties.announce("curProxyAddr");
}

std::optional<std::string> NSProfile::curProxyPort() const
{
    if (m_curProxyPort == 0)
        return std::nullopt;
    // Shown as a signed number, as typed: "-5" stays "-5" rather than a 20-digit unsigned value.
    return std::to_string(static_cast<int64_t>(m_curProxyPort));
}

void NSProfile::setCurProxyPort(const std::optional<std::string>& value)
{
    if (value)
        m_curProxyPort = static_cast<uint64_t>(integerValue(*value));
    m_properties.announce("curProxyPort");
}

void NSProfile::setCurProxyType(std::optional<int> value)
{
    m_curProxyType = value;
    m_properties.announce("curProxyType");
}

void NSProfile::setCurProxyAuth(std::optional<bool> value)
{
    m_curProxyAuth = value;
    m_properties.announce("curProxyAuth");
}

void NSProfile::setCurProxyUser(std::optional<std::string> value)
{
    m_curProxyUser = std::move(value);
    m_properties.announce("curProxyUser");
}

void NSProfile::setCurProxyPass(std::optional<std::string> value)
{
    m_curProxyPass = std::move(value);
    m_properties.announce("curProxyPass");
}

std::optional<bool> NSProfile::curProxySwitch(ProxySwitch which) const
{
    return m_curProxySwitches[static_cast<int>(which)];
}

void NSProfile::setCurProxySwitch(ProxySwitch which, std::optional<bool> value)
{
    m_curProxySwitches[static_cast<int>(which)] = value;
    m_properties.announce(kSwitchNames[static_cast<int>(which)]);
}

// ---- Chains ----

void NSProfile::addChain()
{
    change([this](CProfileData& profile) {
        profile.m_Chains.emplace_back("New Chain", m_app.AllocateId());
        return true;
    });
}

void NSProfile::delChain(int64_t chainIndex)
{
    const CProfileData shown = copyProfile();
    if (!inRange(chainIndex, shown.m_Chains.size()))
        return;
    // The chain the tree showed at `chainIndex`, found again by its id in the profile in force.
    const int32_t id = shown.m_Chains[static_cast<std::size_t>(chainIndex)].m_Id;
    bool used = false;
    change([&](CProfileData& profile) {
        const int at = GetChainIndexById(profile.m_Chains, id);
        used = at >= 0 && ruleUsesTarget(profile, kActionChain, id);
        if (at < 0 || used)
            return false;
        profile.m_Chains.erase(profile.m_Chains.begin() + at);
        return true;
    });
    if (used)
        removeUsedTarget(id, kActionChain);
}

int64_t NSProfile::chainsCount() const
{
    return static_cast<int64_t>(copyProfile().m_Chains.size());
}

int64_t NSProfile::proxysCountInChain(int64_t chainIndex) const
{
    const CProfileData profile = copyProfile();
    return inRange(chainIndex, profile.m_Chains.size())
        ? static_cast<int64_t>(profile.m_Chains[static_cast<std::size_t>(chainIndex)].m_Entries.size())
        : 0;
}

CChainEntry NSProfile::proxyWithNum(int64_t position, int64_t chainIndex) const
{
    const CProfileData profile = copyProfile();
    if (!inRange(chainIndex, profile.m_Chains.size()))
        return { -1, false };
    const CChain& chain = profile.m_Chains[static_cast<std::size_t>(chainIndex)];
    return inRange(position, chain.m_Entries.size()) ? chain.m_Entries[static_cast<std::size_t>(position)]
                                                     : CChainEntry { -1, false };
}

std::string NSProfile::chainName(int64_t chainIndex) const
{
    const CProfileData profile = copyProfile();
    return inRange(chainIndex, profile.m_Chains.size()) ? profile.m_Chains[static_cast<std::size_t>(chainIndex)].m_Name
                                                        : std::string();
}

void NSProfile::setNameForChain(const std::string& name, int64_t chainIndex)
{
    change([&](CProfileData& profile) {
        if (!inRange(chainIndex, profile.m_Chains.size()))
            return false;
        profile.m_Chains[static_cast<std::size_t>(chainIndex)].m_Name = name;
        return true;
    });
}

void NSProfile::addProxyToChain(int32_t proxyId, int64_t chainIndex, int64_t position)
{
    (void)changeChecked(
        [&](CProfileData& profile) {
            std::vector<CChainEntry>* list = chainEntries(profile, chainIndex);
            if (!list || !profile.FindProxy(proxyId))
                return false;
            auto& entries = *list;
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(insertionPoint(position, entries.size())),
                CChainEntry { proxyId, true });
            return true;
        },
        "Could not add proxy to chain.");
}

void NSProfile::setEnabledForProxyInChain(bool enabled, int64_t position, int64_t chainIndex)
{
    change([&](CProfileData& profile) {
        std::vector<CChainEntry>* entries = chainEntries(profile, chainIndex);
        if (!entries || !inRange(position, entries->size()))
            return false;
        (*entries)[static_cast<std::size_t>(position)].m_Enabled = enabled;
        return true;
    });
}

bool NSProfile::chainHaveProxy(int64_t chainIndex, int32_t proxyId) const
{
    const CProfileData profile = copyProfile();
    return inRange(chainIndex, profile.m_Chains.size())
        && ChainHasProxy(profile.m_Chains[static_cast<std::size_t>(chainIndex)], proxyId);
}

void NSProfile::delProxyFromChain(int64_t position, int64_t chainIndex)
{
    change([&](CProfileData& profile) {
        std::vector<CChainEntry>* entries = chainEntries(profile, chainIndex);
        if (!entries || !inRange(position, entries->size()))
            return false;
        entries->erase(entries->begin() + position);
        return true;
    });
}

void NSProfile::moveProxyInChain(int64_t from, int64_t to, int64_t chainIndex)
{
    (void)changeChecked(
        [&](CProfileData& profile) {
            std::vector<CChainEntry>* list = chainEntries(profile, chainIndex);
            if (!list || !inRange(from, list->size()))
                return false;
            auto& entries = *list;
            const CChainEntry entry = entries[static_cast<std::size_t>(from)];
            entries.erase(entries.begin() + from);
            // A drop below the entry's old place counts positions of the list that still held it.
            const int64_t target = to >= 0 && to > from ? to - 1 : to;
            entries.insert(
                entries.begin() + static_cast<std::ptrdiff_t>(insertionPoint(target, entries.size())), entry);
            return true;
        },
        "Could not move proxy in chain.");
}

void ReportProfileNotSaved(const CCorvantisApp& app)
{
    MessageBox(kNotSavedText, "Cannot save profile \"" + app.GetSettings().ActiveProfile + "\".", kMbCritical);
}

} // namespace corvantis
