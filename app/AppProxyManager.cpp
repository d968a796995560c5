/*
 * Finds or makes the transparent proxy's saved configuration and hands the caller an
 * AppProxyConnection over its session; on stop, it disables that configuration. Both entry points
 * first load every saved manager and use only the first one. An enabled manager is handed out at
 * once. A disabled one, or a newly created one when loading failed or found nothing, is configured
 * and saved. It is then loaded again, so the connection comes from the reloaded manager. Failures
 * reach the caller's handler as a null connection with an error text, after a log line.
 */
#include "app/AppProxyManager.h"

#include "core/foundation/IPCHelper.h"
#include "core/foundation/LogEventWrap.h"
#include "os/sysext/NETransparentProxyManager.h"

namespace corvantis {

namespace {

using Handler = AppProxyManager::Handler;
using LogHandler = AppProxyManager::LogHandler;

void LogLoadFailure(const std::string& error)
{
    LogEventWrap::putLogErrorFromApp(nullptr, "Load all from preferences failed: " + error);
}

// Writes the configuration into `manager`, stopping a tunnel that is not at rest first.
void Configure(NETransparentProxyManager& manager)
{
    // Only Invalid and Disconnected count as at rest; any other state gets stopTunnel before the
    // protocol is replaced.
    const NEVPNStatus status = manager.connection()->status();
    if (status != NEVPNStatus::Invalid && status != NEVPNStatus::Disconnected)
        manager.connection()->stopTunnel();

    NETunnelProviderProtocol protocol;
    protocol.username = "NotUsed";
    protocol.serverAddress = "127.0.0.1";
    protocol.providerBundleIdentifier = kExtensionBundleIdentifier;
    protocol.providerConfiguration = { { "not", "used" } };
    protocol.excludeLocalNetworks = false;
    protocol.includeAllNetworks = false;
    protocol.disconnectOnSleep = false;

    manager.setLocalizedDescription("Corvantis Data");
    manager.setProtocolConfiguration(protocol);
    manager.setEnabled(true);
}

// The same text goes to the log as an error and to the handler as the reason no connection is
// given.
void Fail(const Handler& handler, const LogHandler& logHandler, const std::string& text)
{
    logHandler(true, false, text);
    handler(nullptr, text);
}

void HandOut(const NETransparentProxyManagerPtr& manager, const Handler& handler, const LogHandler& logHandler)
{
    // std::nullopt as the error marks success; the connection wraps the manager's session and
    // keeps the caller's log handler.
    handler(std::make_shared<AppProxyConnection>(manager->connection(), logHandler), std::nullopt);
}

void SaveAndReload(const NETransparentProxyManagerPtr& manager, Handler handler, LogHandler logHandler)
{
    // After a successful save, the manager is read back from preferences, and that copy, not
    // `manager`, is handed out.
    manager->saveToPreferences([handler, logHandler](std::optional<std::string> error) {
        if (error) {
            Fail(handler, logHandler, "Could not save Network Extension AppProxy preferences: " + *error);
            return;
        }
        logHandler(false, false, "Network Extension AppProxy preferences saved");
        NETransparentProxyManager::loadAllFromPreferences(
            [handler, logHandler](
                std::vector<NETransparentProxyManagerPtr> managers, std::optional<std::string> error) {
                // A load error is logged on its own and then, like an empty list, ends in the same
                // "not found" failure.
                if (error)
                    LogLoadFailure(*error);
                if (error || managers.empty()) {
                    Fail(handler, logHandler, "Could not start Network Extension: not found");
                    return;
                }
                HandOut(managers.front(), handler, logHandler);
            });
    });
}

} // namespace

AppProxyManager::AppProxyManager(std::string appVersion)
    : appVersion(std::move(appVersion))
{
}

void AppProxyManager::createAndrunAppProxyVpn(Handler handler, LogHandler logHandler)
{
    // Empty handlers become no-ops, so the callbacks below call them without checks.
    if (!handler)
        handler = [](AppProxyConnectionPtr, std::optional<std::string>) {};
    if (!logHandler)
        logHandler = [](bool, bool, const std::string&) {};
    NETransparentProxyManager::loadAllFromPreferences(
        [handler, logHandler](std::vector<NETransparentProxyManagerPtr> managers, std::optional<std::string> error) {
            // A configuration that cannot be read is replaced by a new one rather than left broken.
            if (error)
                LogLoadFailure(*error);
            NETransparentProxyManagerPtr manager;
            // For example, one saved manager that is disabled is reconfigured and saved in place
            // rather than replaced by create().
            if (!error && !managers.empty()) {
                manager = managers.front();
                if (manager->isEnabled()) {
                    HandOut(manager, handler, logHandler);
                    return;
                }
            } else {
                // On a load error, any managers returned are ignored and a fresh one is created.
                manager = NETransparentProxyManager::create();
            }
            Configure(*manager);
            SaveAndReload(manager, handler, logHandler);
        });
}

void AppProxyManager::stopAppProxyVpnWithHandler(std::function<void()> handler)
{
    if (!handler)
        handler = [] {};
    NETransparentProxyManager::loadAllFromPreferences(
        [handler](std::vector<NETransparentProxyManagerPtr> managers, std::optional<std::string> error) {
            if (error)
                LogLoadFailure(*error);
            // When there is nothing to stop (the load failed, no manager exists, or the first one
            // is already disabled), the handler runs right away.
            if (error || managers.empty() || !managers.front()->isEnabled()) {
                handler();
                return;
            }
            const NETransparentProxyManagerPtr& manager = managers.front();
            // Here only Disconnected is skipped; unlike Configure, a tunnel in the Invalid state
            // also gets stopTunnel.
            if (manager->connection()->status() != NEVPNStatus::Disconnected)
                manager->connection()->stopTunnel();
            manager->setEnabled(false);
            // The handler runs whether or not the save worked; a failure is only logged.
            manager->saveToPreferences([handler](std::optional<std::string> error) {
                if (error)
                    LogEventWrap::putLogErrorFromApp(
                        nullptr, "Could not save Network Extension preferences on stop: " + *error);
                else
                    LogEventWrap::putLogVerboseFromApp(nullptr, "Network Extension preferences saved");
                handler();
            });
        });
}

} // namespace corvantis
