/*
 * Names rule actions, gives each CRule a process-wide runtime id, and converts a rule's action to
 * and from a position in the editor's combined action list. It also builds that list's texts and
 * writes a rule's parsed lists back as text. The index helpers share one layout: with C chains and
 * P proxies, chains take 0 to C-1, proxies C to C+P-1, Direct C+P and Block C+P+1.
 */
#include "core/profile/Rule.h"

#include "core/profile/Chain.h"
#include "core/profile/ProfileData.h"
#include "core/profile/Proxy.h"

#include <netinet/in.h>

#include <atomic>

namespace corvantis {

namespace {

// Rules are made on every thread that reads a profile; constant-initialized and trivially destroyed.
std::atomic<uint64_t> nextRuleRuntimeId { 1 };

} // namespace

const char* GetRuleActionName(int action)
{
    // Indexed by the RuleAction values 0 to 3.
    static constexpr const char* kNames[] = { "Block", "Direct", "Proxy", "Chain" };
    if (action < 0 || action > 3)
        return nullptr;
    return kNames[action];
}

CRule::CRule(const std::string& name)
    : m_Name(name)
    , m_RuntimeId(NewRuntimeId())
{
}

uint64_t CRule::NewRuntimeId()
{
    // Relaxed order suffices because only distinct values are needed; the first id issued is 1.
    return nextRuleRuntimeId.fetch_add(1, std::memory_order_relaxed);
}

CRule::~CRule() = default;

int GetActiveActionIndex(const CRule& rule, const std::vector<CProxy>& proxies, const std::vector<CChain>& chains)
{
    const int chainCount = static_cast<int>(chains.size());
    // Example: 2 chains and 3 proxies give size 7, so Direct is 5 and Block 6.
    const int size = chainCount + static_cast<int>(proxies.size()) + 2;
    switch (rule.m_Action) {
    case kActionChain:
        return GetChainIndexById(chains, rule.m_ProxyId);
    case kActionProxy: {
        const int index = GetProxyIndexById(proxies, rule.m_ProxyId);
        // A proxy id not in the list gives -1 instead of an offset position.
        return index < 0 ? -1 : chainCount + index;
    }
    case kActionDirect:
        return size - 2;
    case kActionBlock:
        return size - 1;
    default:
        return -1;
    }
}

void SetActionByListIndex(CRule& rule, int index, const std::vector<CProxy>& proxies, const std::vector<CChain>& chains)
{
    const int chainCount = static_cast<int>(chains.size());
    const int proxyCount = static_cast<int>(proxies.size());
    // Example with 2 chains and 3 proxies: 0-1 pick a chain, 2-4 a proxy, 5 Direct, and 6, any
    // larger index or a negative one give Block. Direct and Block leave m_ProxyId as it was.
    if (index >= 0 && index < chainCount) {
        rule.m_Action = kActionChain;
        rule.m_ProxyId = chains[index].m_Id;
    } else if (index >= chainCount && index < chainCount + proxyCount) {
        rule.m_Action = kActionProxy;
        rule.m_ProxyId = proxies[index - chainCount].m_Id;
    } else if (index == chainCount + proxyCount) {
        rule.m_Action = kActionDirect;
    } else {
        rule.m_Action = kActionBlock;
    }
}

std::vector<std::string> ListRuleActionNames(
    const std::vector<CProxy>& proxies, const std::vector<CChain>& chains, bool twoLines)
{
    const char* separator = twoLines ? "\r\n" : " ";
    std::vector<std::string> names;
    for (const CChain& chain : chains) {
        std::string text = std::string("Chain") + separator + chain.m_Name;
        if (chain.m_Entries.empty())
            text += " [empty]";
        names.push_back(std::move(text));
    }
    for (const CProxy& proxy : proxies) {
        // Each proxy is compared with every other; a match under ProxiesEqual marks it ambiguous,
        // and it is then shown by ToString(false) instead of its bare host.
        bool ambiguous = false;
        for (const CProxy& other : proxies) {
            if (&other != &proxy && ProxiesEqual(proxy, other, true, true, false))
                ambiguous = true;
        }
        const char* typeName = GetProxyTypeName(proxy.m_Type);
        // An unknown type name becomes empty text.
        names.push_back(std::string("Proxy ") + (typeName ? typeName : "") + separator
            + (ambiguous ? proxy.ToString(false) : proxy.GetHostName()));
    }
    // Direct and Block come last so the positions match GetActiveActionIndex.
    names.emplace_back("Direct");
    names.emplace_back("Block");
    return names;
}

namespace {

std::string Join(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        // The separator is added only once text is non-empty, so empty items at the front add no
        // separator.
        if (!text.empty())
            text += "; ";
        text += item;
    }
    return text;
}

} // namespace

std::string AppListToText(const CRule& rule)
{
    std::vector<std::string> items;
    for (const std::string& app : rule.m_Apps)
        items.push_back(app.find(' ') == std::string::npos ? app : "\"" + app + "\"");
    return Join(items);
}

std::string HostListToText(const CRule& rule)
{
    std::vector<std::string> items;
    for (const CRuleTarget& target : rule.m_Targets) {
        if (target.m_Kind == kTargetIPv4Range) {
            std::string text = IPv4ToString(target.FirstIPv4());
            // A range of one address is written as that address alone.
            if (target.FirstIPv4() != target.LastIPv4()) {
                text += '-';
                text += IPv4ToString(target.LastIPv4());
            }
            items.push_back(std::move(text));
        } else if (target.m_Kind == kTargetIPv6Range) {
            std::string text = IPv6ToString(target.m_First);
            if (target.m_First != target.m_Last) {
                text += '-';
                text += IPv6ToString(target.m_Last);
            }
            items.push_back(std::move(text));
        } else {
            items.push_back(target.m_Text);
        }
    }
    return Join(items);
}

std::string PortListToText(const CRule& rule)
{
    std::vector<std::string> items;
    for (const auto& [first, last] : rule.m_Ports)
        items.push_back(first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last));
    return Join(items);
}

} // namespace corvantis
