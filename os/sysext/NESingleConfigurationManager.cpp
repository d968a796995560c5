/*
 * Loads and saves the one configuration of the manager's kind through the process's configuration
 * store, keeping a mutex-guarded copy that the accessors read and write. Loading replaces the
 * whole copy, while saving sends a snapshot and takes back only the identifier the store gave.
 * Each completion is posted to the layer's completion queue with the error text, or none on
 * success.
 */
#include "os/sysext/NESingleConfigurationManager.h"

#include "os/sysext/NETunnelProviderSession.h"
#include "platform/DispatchQueue.h"

namespace corvantis {

void NESingleConfigurationManager::loadFromPreferences(Completion completion)
{
    auto queue = NEConfigurationLayer::completionQueue();
    auto store = NEConfigurationLayer::store();
    // With no store, the completion still runs asynchronously on the queue, so callers get their
    // answer in the same way as from the store.
    if (!store) {
        queue->async([completion = std::move(completion)] { completion(std::string(kNoConfigurationStore)); });
        return;
    }
    store->load(m_kind,
        [this, queue, completion = std::move(completion)](
            std::vector<NEConfiguration> configurations, std::optional<std::string> error) {
            if (!error) {
                NEConfiguration loaded;
                // An empty list yields a default configuration, so loading when nothing was saved
                // clears the copy (disabled, no protocol) rather than failing.
                if (!configurations.empty())
                    loaded = std::move(configurations.front());
                loaded.kind = m_kind;
                MutexLock lock(m_mutex);
                m_configuration = std::move(loaded);
            }
            // On error the copy is left as it was.
            queue->async([completion, error = std::move(error)] { completion(error); });
        });
}

void NESingleConfigurationManager::saveToPreferences(Completion completion)
{
    auto queue = NEConfigurationLayer::completionQueue();
    auto store = NEConfigurationLayer::store();
    if (!store) {
        queue->async([completion = std::move(completion)] { completion(std::string(kNoConfigurationStore)); });
        return;
    }
    NEConfiguration configuration;
    {
        MutexLock lock(m_mutex);
        // Copied under the lock, so edits made while the save is pending are not sent.
        configuration = m_configuration;
    }
    configuration.kind = m_kind;
    store->save(configuration,
        [this, queue, completion = std::move(completion)](
            std::optional<NEConfiguration> stored, std::optional<std::string> error) {
            if (!error && stored) {
                MutexLock lock(m_mutex);
                // Only the identifier is taken back, so edits made meanwhile survive, and the next
                // save finds the stored configuration by it instead of adding a new one.
                m_configuration.identifier = stored->identifier;
            } else if (!error) {
                // A store answering with neither a configuration nor an error is reported as a
                // failure.
                error = "The configuration was not stored.";
            }
            queue->async([completion, error = std::move(error)] { completion(error); });
        });
}

std::string NESingleConfigurationManager::localizedDescription() const
{
    MutexLock lock(m_mutex);
    return m_configuration.localizedDescription;
}

void NESingleConfigurationManager::setLocalizedDescription(std::string description)
{
    MutexLock lock(m_mutex);
    m_configuration.localizedDescription = std::move(description);
}

bool NESingleConfigurationManager::isEnabled() const
{
    MutexLock lock(m_mutex);
    return m_configuration.enabled;
}

void NESingleConfigurationManager::setEnabled(bool enabled)
{
    MutexLock lock(m_mutex);
    m_configuration.enabled = enabled;
}

} // namespace corvantis
