/*
 * Keeps the process's single DNS proxy configuration, reached through shared(), and reads or
 * replaces its DNS protocol under the base class's mutex, so calls from any thread see one
 * consistent copy.
 */
#include "os/sysext/NEDNSProxyManager.h"

namespace corvantis {

NEDNSProxyManager& NEDNSProxyManager::shared()
{
    // The function-local static is initialized once, even when several threads call first at the
    // same time.
    static auto* manager = new NEDNSProxyManager();
    return *manager;
}

NEDNSProxyManager::NEDNSProxyManager()
    : NESingleConfigurationManager(NEConfigurationKind::DnsProxy)
{
}

std::optional<NEDNSProxyProviderProtocol> NEDNSProxyManager::providerProtocol() const
{
    MutexLock lock(m_mutex);
    return m_configuration.dnsProtocol;
}

void NEDNSProxyManager::setProviderProtocol(std::optional<NEDNSProxyProviderProtocol> protocol)
{
    MutexLock lock(m_mutex);
    m_configuration.dnsProtocol = std::move(protocol);
}

} // namespace corvantis
