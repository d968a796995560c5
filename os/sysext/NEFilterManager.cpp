/*
 * Keeps the process's single content filter configuration, reached through shared(), and reads or
 * replaces its filter settings under the base class's mutex, so calls from any thread see one
 * consistent copy.
 */
#include "os/sysext/NEFilterManager.h"

namespace corvantis {

NEFilterManager& NEFilterManager::shared()
{
    // The function-local static is initialized once, even when several threads call first at the
    // same time.
    static auto* manager = new NEFilterManager();
    return *manager;
}

NEFilterManager::NEFilterManager()
    : NESingleConfigurationManager(NEConfigurationKind::ContentFilter)
{
}

std::optional<NEFilterProviderConfiguration> NEFilterManager::providerConfiguration() const
{
    MutexLock lock(m_mutex);
    return m_configuration.filterConfiguration;
}

void NEFilterManager::setProviderConfiguration(std::optional<NEFilterProviderConfiguration> configuration)
{
    MutexLock lock(m_mutex);
    m_configuration.filterConfiguration = std::move(configuration);
}

} // namespace corvantis
