/*
 * Fills in the sender's default collaborators and implements its two sending paths.
 * writeGlobalSettings stores the core's settings record and, when a proxy connection exists, hands
 * over to writeGlobalSettingsToExtension. That method writes a basic-mode copy of the profile as
 * text, sends the token listener's endpoint on one client and the settings dictionary with the
 * profile on another. Each public entry and the settings reply first pass the shared LifeGate, so
 * after close() they return without touching the options. A last function installs the sender as
 * the core's writeGlobalSettings hook.
 */
#include "app/ExtensionSettings.h"

#include "app/AppProxyConnection.h"
#include "core/foundation/AppSettings.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/Log.h"
#include "core/foundation/LogMessage.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisAppUI.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileFile.h"
#include "ipc/GssHelperServer.h"
#include "platform/DefaultsStore.h"

#include <utility>

namespace corvantis {

namespace {

// Replaces each empty option with its default so later calls need not test it; newClient gets no
// default and is checked where it is used.
ExtensionSettingsSender::Options WithDefaults(ExtensionSettingsSender::Options options)
{
    if (!options.connection)
        options.connection = [] { return std::shared_ptr<AppProxyConnection>(); };
    if (!options.gssEndpoint)
        options.gssEndpoint = [] { return GssHelperServer::listenerEndpoint(); };
    if (!options.core)
        options.core = []() -> CCorvantisApp* { return GetAppUI(); };
    if (!options.defaults)
        options.defaults = &DefaultsStore::standard();
    if (!options.saveSettings)
        options.saveSettings = [](const CAppSettings& settings) { return SaveSettings(settings); };
    if (!options.messageBox) {
        options.messageBox = [](const std::string& message, const std::string& caption, int flags) {
            return MessageBox(message, caption, flags);
        };
    }
    if (!options.restart) {
        // With no proxy connection the default restart does nothing; otherwise it stops the proxy
        // before starting it again.
        options.restart = [](const std::shared_ptr<AppProxyConnection>& connection) {
            if (!connection)
                return;
            connection->stopVpn();
            connection->startVPN();
        };
    }
    return options;
}

} // namespace

ExtensionSettingsSender::ExtensionSettingsSender(Options options)
    : m_options(WithDefaults(std::move(options)))
{
}

CCorvantisApp* ExtensionSettingsSender::core() const
{
    return m_options.core();
}

void ExtensionSettingsSender::close()
{
    m_gate->close();
}

void ExtensionSettingsSender::writeGlobalSettings(bool restart)
{
    // The entry is held for the whole call, so close() waits for it; an entry taken after close()
    // is empty and the call returns at once.
    LifeGate::Entry entry(m_gate);
    if (!entry)
        return;
    CCorvantisApp* app = core();
    if (!app)
        return;
    m_options.saveSettings(app->GetSettings());
    // While no proxy connection exists, only the stored record changes and nothing goes to the
    // extension.
    if (!m_options.connection())
        return;
    writeGlobalSettingsToExtension(restart, nullptr);
}

PlistDict ExtensionSettingsSender::settingsDictionary() const
{
    PlistDict settings = m_options.defaults->dictionaryRepresentation();
    const CCorvantisApp* app = core();
    // Without a core object the switch is sent as 0; assigning the key replaces any "TrafficDump"
    // entry the defaults already hold.
    const bool dump = app && app->GetSettings().TrafficLogEnabled;
    settings["TrafficDump"] = PlistValue(dump ? 1 : 0);
    return settings;
}

void ExtensionSettingsSender::writeGlobalSettingsToExtension(bool restart, std::function<void(bool ok)> result)
{
    LifeGate::Entry entry(m_gate);
    if (!entry)
        return;
    // Wraps `result` so every failure path can report without checking for an empty callback.
    auto finish = [result](bool ok) {
        if (result)
            result(ok);
    };
    CCorvantisApp* app = core();
    if (!app || !m_options.newClient) {
        finish(false);
        return;
    }

    // The extension has neither the master password nor the user's identity, so the passwords it gets are
    // encrypted with the built-in key, whatever the profile's own mode.
    CProfileData profile;
    app->GetProfile(profile, false);
    profile.m_EncryptionMode = kEncryptionBasic;
    profile.m_MasterPassword.clear();
    profile.m_Hash.clear();
    std::string profileText;
    std::string error;
    if (!ProfileToXmlString(profile, profileText, &error)) {
        const std::string text = kProfileNotSentMessage + error;
        CLogMessage(kLogError) << text;
        m_options.messageBox(std::string(), text, kMbCritical);
        finish(false);
        return;
    }

    // The endpoint send stands apart: a missing endpoint or client only skips it, and the settings
    // are still sent. The reply holds its client weakly, so it can close the client without
    // keeping it alive.
    if (const std::optional<XpcEndpoint> endpoint = m_options.gssEndpoint()) {
        if (ExtensionClientPtr gssClient = m_options.newClient()) {
            std::weak_ptr<ExtensionClient> weakClient = gssClient;
            gssClient->setGssServerEndpointWithGssServerEndpoint(*endpoint, [weakClient](bool) {
                if (ExtensionClientPtr client = weakClient.lock())
                    client->closeConnection();
                CLogMessage(kLogDebug) << "GSS connection updated";
            });
        }
    }

    ExtensionClientPtr client = m_options.newClient();
    if (!client) {
        finish(false);
        return;
    }
    std::weak_ptr<ExtensionClient> weakClient = client;
    // `self` keeps the sender alive until the reply has run. The client is closed before the gate
    // check, so it is closed even after close().
    auto self = shared_from_this();
    client->updateSettingWithSettings(
        settingsDictionary(), profileText, [self, weakClient, restart, finish](std::string answer) {
            if (ExtensionClientPtr replied = weakClient.lock())
                replied->closeConnection();
            LifeGate::Entry entry(self->m_gate);
            if (!entry)
                return;
            if (!answer.empty()) {
                CLogMessage(kLogError) << "Settings in Extension module cannot be updated: " << answer;
                finish(false);
                return;
            }
            // The restart follows only an empty answer, that is, only after the extension took the
            // settings.
            if (restart)
                self->m_options.restart(self->m_options.connection());
            finish(true);
        });
}

void RegisterWriteGlobalSettingsHook(ExtensionSettingsSenderPtr sender)
{
    // Copies the current hooks so that only writeGlobalSettings changes. The lambda's shared
    // pointer keeps the sender alive for as long as the hook stays installed.
    CoreHooks hooks = *CurrentCoreHooks();
    hooks.writeGlobalSettings
        = [sender = std::move(sender)](int sendArgument) { sender->writeGlobalSettings(sendArgument != 0); };
    SetCoreHooks(std::move(hooks));
}

} // namespace corvantis
