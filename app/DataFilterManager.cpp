/*
 * Switches the system content filter configuration on and off through the shared NEFilterManager,
 * and reports success to the caller as a bool. Each operation loads the saved preferences first
 * and changes the shared manager only if that load succeeds. It then saves, and the save's outcome
 * becomes the handler's result. Both operations replace an empty handler with a no-op, so the
 * callbacks can call it without checking.
 */
#include "app/DataFilterManager.h"

#include "os/sysext/NEFilterManager.h"

#include <optional>

namespace corvantis {

namespace {

void ReportSave(const DataFilterManager::Handler& handler)
{
    // Any error text is dropped here: the handler only learns whether the save returned no error.
    NEFilterManager::shared().saveToPreferences([handler](std::optional<std::string> error) { handler(!error); });
}

} // namespace

DataFilterManager::DataFilterManager(std::string appVersion)
    : appVersion(std::move(appVersion))
{
}

void DataFilterManager::runDataFilterSessionWithHandler(Handler handler)
{
    if (!handler)
        handler = [](bool) {};
    NEFilterManager::shared().loadFromPreferences([handler](std::optional<std::string> error) {
        if (error) {
            handler(false);
            return;
        }
        NEFilterManager& manager = NEFilterManager::shared();
        // An already enabled filter reports success without saving, so its saved description and
        // configuration stay as they are.
        if (manager.isEnabled()) {
            handler(true);
            return;
        }
        // An existing provider configuration is kept; a default one, filtering sockets and not
        // packets, is set only when none was saved.
        if (!manager.providerConfiguration()) {
            NEFilterProviderConfiguration configuration;
            configuration.filterSockets = true;
            configuration.filterPackets = false;
            manager.setProviderConfiguration(configuration);
        }
        manager.setLocalizedDescription("Corvantis DNS Reader");
        manager.setEnabled(true);
        ReportSave(handler);
    });
}

void DataFilterManager::stopDataFilterVpnWithHandler(Handler handler)
{
    if (!handler)
        handler = [](bool) {};
    NEFilterManager::shared().loadFromPreferences([handler](std::optional<std::string> error) {
        if (error) {
            handler(false);
            return;
        }
        NEFilterManager& manager = NEFilterManager::shared();
        // An already disabled filter needs no save and counts as success.
        if (!manager.isEnabled()) {
            handler(true);
            return;
        }
        manager.setEnabled(false);
        ReportSave(handler);
    });
}

bool DataFilterManager::isStarted() const
{
    // Reads the shared manager's flag as it stands now, without loading preferences first.
    return NEFilterManager::shared().isEnabled();
}

} // namespace corvantis
