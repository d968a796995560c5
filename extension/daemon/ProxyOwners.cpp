/*
 * Finds which local process listens at a proxy's address. AddressesOf turns the profile's host
 * text into socket addresses without a resolver. lookUp asks IdentifyListenerOwner about each of
 * those addresses through m_finder, and IdentityOf names the first owner found the way flows are
 * named. ownerOf puts a time-stamped cache, guarded by m_mutex, in front of lookUp, and it caches
 * answers that found an owner and answers that found none alike.
 */
#include "extension/daemon/ProxyOwners.h"

#include "extension/engine/AppNameWrapper.h"
#include "os/netext/AuditToken.h"
#include "os/netext/ListenerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace corvantis {

namespace {

// The addresses a proxy's text names without asking a resolver.
std::vector<sockaddr_storage> AddressesOf(const std::string& host, uint16_t port)
{
    // Brackets are dropped, so "[::1]" parses as "::1".
    std::string text = host;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    std::vector<std::string> literals;
    if (text == "localhost")
        literals = { "127.0.0.1", "::1" };
    else
        literals = { text };
    std::vector<sockaddr_storage> addresses;
    for (const std::string& literal : literals) {
        // Zeroed, so the bytes past the copied sockaddr_in or sockaddr_in6 stay zero.
        sockaddr_storage storage {};
        sockaddr_in v4 {};
        sockaddr_in6 v6 {};
        if (::inet_pton(AF_INET, literal.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            std::memcpy(&storage, &v4, sizeof v4);
        } else if (::inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            std::memcpy(&storage, &v6, sizeof v6);
        } else {
            // A name that is neither IPv4 nor IPv6 text adds nothing; with no address left, lookUp
            // finds no owner.
            continue;
        }
        addresses.push_back(storage);
    }
    return addresses;
}

// The identity the engine compares, named as the flow code names a flow's owner.
CLogContext IdentityOf(const FlowMetaData& owner)
{
    const std::optional<AuditToken> token
        = owner.sourceAppAuditToken ? AuditToken::FromBytes(*owner.sourceAppAuditToken) : std::nullopt;
    std::string path = owner.sourceAppCodePath;
    // Without a code path in the metadata, the audit token's path stands in; with neither, the
    // bundle names stay empty.
    if (path.empty() && token)
        path = token->CodePath().value_or("");
    std::string bundleName;
    std::string bundleShortName;
    if (!path.empty()) {
        // For the path "/opt/tool/proxyd.bin" the name is "proxyd.bin" and the short name
        // "proxyd".
        bundleName = std::filesystem::path(path).filename().string();
        bundleShortName = std::filesystem::path(bundleName).stem().string();
    }
    const AppNameWrapper name(owner.sourceAppSigningIdentifier, owner.sourceAppProcessName.value_or(""),
        std::move(bundleName), std::move(bundleShortName), std::move(path), token ? token->pid : -1);
    return name.getName();
}

} // namespace

ProxyOwners::ProxyOwners(std::shared_ptr<SocketHolders> holders, std::chrono::milliseconds remembered)
    : m_remembered(remembered)
    , m_finder(std::move(holders))
{
}

std::optional<CLogContext> ProxyOwners::ownerOf(const std::string& host, uint16_t port)
{
    const auto key = std::make_pair(host, port);
    const auto now = std::chrono::steady_clock::now();
    {
        MutexLock lock(m_mutex);
        const auto found = m_answers.find(key);
        // An answer older than m_remembered is looked up again; with the default 1 s, two asks 400
        // ms apart cost one lookup.
        if (found != m_answers.end() && now - found->second.time < m_remembered)
            return found->second.owner;
    }
    // Looked up without the lock, so callers whose answers are cached are not held up while this
    // lookup runs.
    std::optional<CLogContext> owner = lookUp(host, port);
    MutexLock lock(m_mutex);
    // A profile names a few proxies; a bound all the same, as the texts come from profiles.
    if (m_answers.size() >= 256)
        m_answers.clear();
    // Empty answers are stored too, so a proxy that no local process serves is not searched again
    // until its entry ages.
    m_answers[key] = Answer { now, owner };
    return owner;
}

std::optional<CLogContext> ProxyOwners::lookUp(const std::string& host, uint16_t port)
{
    for (const sockaddr_storage& address : AddressesOf(host, port)) {
        const FlowMetaData owner = IdentifyListenerOwner(m_finder, address);
        if (owner.sourceAppAuditToken || !owner.sourceAppSigningIdentifier.empty())
            return IdentityOf(owner);
    }
    return std::nullopt;
}

} // namespace corvantis
