#pragma once

#include "extension/daemon/CorvantisWorker.h"
#include "ipc/IPCExtension.h"
#include "os/xpc/XpcConnection.h"
#include "os/xpc/XpcListener.h"
#include "platform/Mutex.h"
#include "platform/Result.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace corvantis {

// The extension's service towards the application: the hello, the settings with the active profile (which
// bring the engine up), the periodic tick data and the GSS listener's endpoint. It listens on the service
// socket named in the extension's manifest and admits root and, when the daemon was started with one, the
// allowed user; the socket file belongs to that user (root when there is none) and is 0600.
//
// It serves one application at a time: every connection is accepted and the settings sent last are applied,
// whichever process sent them. The process whose settings are in force is remembered, the hand-over from one
// application to another is logged, and an application that asks learns whether its own settings are the ones
// applied (settingsOwnerWithReply).
//
// Thread-safety: every member may be called from any thread; calls of one connection arrive one at a time.
class XPCServerInExtension final : public IPCExtension, public std::enable_shared_from_this<XPCServerInExtension> {
    struct PrivateTag { };

public:
    // Listens on `serviceName` for root and `allowedUid`. Fails with the reason when the socket cannot be made.
    static Result<std::shared_ptr<XPCServerInExtension>> start(
        const std::string& serviceName, std::optional<uid_t> allowedUid, std::shared_ptr<CorvantisWorker> worker);
    // The listener start() makes, made apart: it binds and listens at once (callers wait in its backlog) and
    // accepts nothing until it is given to start(). A daemon that gives up root makes it while it may still
    // write the runtime folder.
    static Result<XpcListenerPtr> listen(const std::string& serviceName, std::optional<uid_t> allowedUid);
    // Serves on `listener`, made by listen().
    static Result<std::shared_ptr<XPCServerInExtension>> start(
        XpcListenerPtr listener, std::shared_ptr<CorvantisWorker> worker);
    XPCServerInExtension(PrivateTag, std::shared_ptr<CorvantisWorker> worker);
    // Stops listening.
    ~XPCServerInExtension() override;
    // Stops listening now and removes the socket file while it is still the one start() made, also while a call
    // still holds the object (whose destructor would then come too late for a process about to end).
    void stop();

    bool listenerShouldAcceptNewConnection(const XpcConnectionPtr& connection);
    // The connection accepted last; none once it broke.
    XpcConnectionPtr currentConnection() const;

    void helloWithVersion(const std::string& version, StringReply reply) override;
    void updateSettingWithSettings(const PlistDict& settings, const std::string& profile, StringReply reply) override;
    void retriveTickDataWithReply(TickDataReply reply) override;
    void setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint& endpoint, BoolReply reply) override;
    // The calls of a connection whose peer is `peer` (none when unknown): the settings are remembered as that
    // process's, and the owner's question is answered for it.
    void updateSettingsFrom(
        const std::optional<ucred>& peer, const PlistDict& settings, const std::string& profile, StringReply reply);
    void settingsOwnerFor(const std::optional<ucred>& peer, StringReply reply) const;

private:
    // Remembers `peer` as the sender of the settings in force and logs a change of application.
    void noteSettingsSender(const std::optional<ucred>& peer);

    const std::shared_ptr<CorvantisWorker> m_worker;
    XpcListenerPtr m_listener; // set once by start()
    mutable Mutex m_mutex;
    XpcConnectionPtr m_currentConnection GUARDED_BY(m_mutex);
    std::optional<ucred> m_settingsSender GUARDED_BY(m_mutex); // the process whose settings are in force
};

} // namespace corvantis
