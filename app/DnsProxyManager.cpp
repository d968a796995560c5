/*
 * Switches the system DNS proxy configuration on and off through the shared NEDNSProxyManager,
 * using the same load, change and save cycle as the content filter. Unlike the filter, it passes
 * the error text to the handler along with the bool. Starting always rewrites the description and
 * the provider protocol and saves, even when the proxy is already enabled.
 */
#include "app/DnsProxyManager.h"

#include "core/foundation/IPCHelper.h"
#include "os/sysext/NEDNSProxyManager.h"

namespace corvantis {

namespace {

void ReportSave(const DnsProxyManager::Handler& handler)
{
    NEDNSProxyManager::shared().saveToPreferences([handler](std::optional<std::string> error) {
        if (error)
            handler(false, error);
        else
            handler(true, std::nullopt);
    });
}

} // namespace

DnsProxyManager::DnsProxyManager(std::string appVersion)
    : appVersion(std::move(appVersion))
    , extensionId(kExtensionBundleIdentifier)
{
}

void DnsProxyManager::runDnsProxySessionWithHandler(Handler handler)
{
    if (!handler)
        handler = [](bool, std::optional<std::string>) {};
    NEDNSProxyManager::shared().loadFromPreferences(
        [handler, extensionId = extensionId](std::optional<std::string> error) {
            if (error) {
                handler(false, error);
                return;
            }
            NEDNSProxyManager& manager = NEDNSProxyManager::shared();
            manager.setLocalizedDescription("Corvantis DNS");
            // The provider protocol names the extension by the bundle identifier fixed at
            // construction.
            manager.setProviderProtocol(NEDNSProxyProviderProtocol { extensionId });
            manager.setEnabled(true);
            ReportSave(handler);
        });
}

void DnsProxyManager::stopDnsProxyVpnWithHandler(Handler handler)
{
    if (!handler)
        handler = [](bool, std::optional<std::string>) {};
    NEDNSProxyManager::shared().loadFromPreferences([handler](std::optional<std::string> error) {
        if (error) {
            handler(false, error);
            return;
        }
        NEDNSProxyManager& manager = NEDNSProxyManager::shared();
        // A proxy that is already disabled reports success with no error and no save.
        if (!manager.isEnabled()) {
            handler(true, std::nullopt);
            return;
        }
        manager.setEnabled(false);
        ReportSave(handler);
    });
}

bool DnsProxyManager::isStarted() const
{
    return NEDNSProxyManager::shared().isEnabled();
}

} // namespace corvantis
