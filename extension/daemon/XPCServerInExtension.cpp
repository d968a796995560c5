/*
 * Serves the application's calls to the extension over a listening socket. start() makes or takes
 * the listener and installs a delegate that accepts every connection, giving each one a Forward
 * object that routes its calls to this server through weak pointers. The settings and owner calls
 * carry the peer's credentials, so m_settingsSender records whose settings are in force, while
 * m_currentConnection tracks the newest connection until it breaks. Settings are checked by the
 * core, then applied by starting the engine synchronously on the worker's main queue. Both members
 * shared between connections are read and written only under m_mutex.
 */
#include "extension/daemon/XPCServerInExtension.h"

#include "core/foundation/LogEventWrap.h"
#include "extension/daemon/ExtensionStartup.h"
#include "extension/engine/ClientProcessor.h"
#include "extension/engine/CorvantisCoreWrapper.h"
#include "ipc/GssEndpointSlot.h"
#include "ipc/IPCExportedObject.h"
#include "ipc/IPCInterfaces.h"
#include "platform/SystemLog.h"

#include <cerrno>
#include <csignal>
#include <utility>

namespace corvantis {

Result<std::shared_ptr<XPCServerInExtension>> XPCServerInExtension::start(
    const std::string& serviceName, std::optional<uid_t> allowedUid, std::shared_ptr<CorvantisWorker> worker)
{
    auto listener = listen(serviceName, allowedUid);
    if (!listener.ok())
        return listener.status();
    // The one-step form is listen() followed by the listener form of start(), and it fails with
    // listen()'s status.
    return start(std::move(listener.value()), std::move(worker));
}

Result<XpcListenerPtr> XPCServerInExtension::listen(const std::string& serviceName, std::optional<uid_t> allowedUid)
{
    // The default frame limit fits its largest message, the settings with a profile document.
    return XpcListener::createForService(serviceName, DaemonServiceOptions(allowedUid));
}

Result<std::shared_ptr<XPCServerInExtension>> XPCServerInExtension::start(
    XpcListenerPtr listener, std::shared_ptr<CorvantisWorker> worker)
{
    auto server = std::make_shared<XPCServerInExtension>(PrivateTag {}, std::move(worker));
    server->m_listener = listener;
    // The delegate holds the server weakly, so the listener does not keep it alive; once the
    // server is gone, every new connection is refused.
    listener->setDelegate([weak = std::weak_ptr<XPCServerInExtension>(server)](const XpcConnectionPtr& connection) {
        const auto self = weak.lock();
        return self && self->listenerShouldAcceptNewConnection(connection);
    });
    // Resumed only after the delegate is set, so no connection is accepted without one; on failure
    // the new server is dropped and the status returned.
    if (Status status = listener->resume(); !status.ok())
        return status;
    return server;
}

XPCServerInExtension::XPCServerInExtension(PrivateTag, std::shared_ptr<CorvantisWorker> worker)
    : m_worker(std::move(worker))
{
}

XPCServerInExtension::~XPCServerInExtension()
{
    stop();
}

void XPCServerInExtension::stop()
{
    if (m_listener)
        m_listener->invalidate();
}

bool XPCServerInExtension::listenerShouldAcceptNewConnection(const XpcConnectionPtr& connection)
{
    connection->setExportedInterface(IPCInterfaces::interfaceWithProtocol(IPCProtocol::IPCExtension));
    // The connection holds its exported object; the object reaches the service weakly, so that neither keeps
    // the other alive for good.
    struct Forward final : IPCExtension {
        std::weak_ptr<XPCServerInExtension> server;
        void helloWithVersion(const std::string& version, StringReply reply) override
        {
            if (auto self = server.lock())
                self->helloWithVersion(version, std::move(reply));
        }
        void updateSettingWithSettings(
            const PlistDict& settings, const std::string& profile, StringReply reply) override
        {
            if (auto self = server.lock())
                self->updateSettingsFrom(peer(), settings, profile, std::move(reply));
        }
        void settingsOwnerWithReply(StringReply reply) override
        {
            if (auto self = server.lock())
                self->settingsOwnerFor(peer(), std::move(reply));
        }
        std::optional<ucred> peer() const
        {
            // A peer in a process namespace this one cannot see has no process id here: it is not told apart.
            const XpcConnectionPtr link = connection.lock();
            std::optional<ucred> credentials = link ? link->peerCredentials() : std::nullopt;
            if (credentials && credentials->pid <= 0)
                credentials.reset();
            return credentials;
        }
        std::weak_ptr<XpcConnection> connection;
        void retriveTickDataWithReply(TickDataReply reply) override
        {
            if (auto self = server.lock())
                self->retriveTickDataWithReply(std::move(reply));
        }
        void setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint& endpoint, BoolReply reply) override
        {
            if (auto self = server.lock())
                self->setGssServerEndpointWithGssServerEndpoint(endpoint, std::move(reply));
        }
    };
    auto forward = std::make_shared<Forward>();
    // Weak links both ways: a call that arrives after the server is gone does nothing, and one
    // arriving after its connection is gone has no peer.
    forward->server = weak_from_this();
    forward->connection = connection;
    connection->setExportedObject(IPCExportedObject::forIPCExtension(forward));
    std::weak_ptr<XPCServerInExtension> weak = weak_from_this();
    std::weak_ptr<XpcConnection> weakConnection = connection;
    // Clears the current connection only when it is still this one, so the break of an older
    // connection does not erase a newer one.
    auto forget = [weak, weakConnection] {
        const auto self = weak.lock();
        if (!self)
            return;
        MutexLock lock(self->m_mutex);
        if (self->m_currentConnection == weakConnection.lock())
            self->m_currentConnection.reset();
    };
    // Installed for interruption too, so a connection that is interrupted rather than invalidated
    // also stops being current.
    connection->setInvalidationHandler(forget);
    connection->setInterruptionHandler(forget);
    {
        MutexLock lock(m_mutex);
        // Each new connection replaces the previous one as current; the older one keeps being
        // served.
        m_currentConnection = connection;
    }
    // Resumed last, once its exported object, its handlers and its current-connection entry are
    // all in place.
    connection->resume();
    // Every connection is accepted here; who may connect is settled by the listener's options.
    return true;
}

XpcConnectionPtr XPCServerInExtension::currentConnection() const
{
    MutexLock lock(m_mutex);
    return m_currentConnection;
}

void XPCServerInExtension::helloWithVersion(const std::string& version, StringReply reply)
{
    LogEventWrap::putLogDebugFromApp(nullptr, "Hello message processed in extension " + version);
    reply(CorvantisCoreWrapper::versionForHello());
}

void XPCServerInExtension::updateSettingWithSettings(
    const PlistDict& settings, const std::string& profile, StringReply reply)
{
    // Without a peer the remembered sender is cleared, so a later owner question gets an empty
    // answer.
    updateSettingsFrom(std::nullopt, settings, profile, std::move(reply));
}

void XPCServerInExtension::updateSettingsFrom(
    const std::optional<ucred>& peer, const PlistDict& settings, const std::string& profile, StringReply reply)
{
    const std::string status = CorvantisCoreWrapper::settingsUpdateNotification(settings, profile);
    // A non-empty status from the core is the reason the settings were rejected; it goes back as
    // the reply and the sender is not noted.
    if (!status.empty()) {
        reply(status);
        return;
    }
    noteSettingsSender(peer);
    // A connection limit the settings raised needs the descriptors of its flows.
    FitFileLimit(CClientProcessor::GetConnectionLimit());
    bool up = false;
    // The engine starts on the worker's main queue and this call waits for it, so the reply tells
    // the outcome; an empty reply means success.
    m_worker->mainQueue()->sync([&] { up = m_worker->initializeEngine(); });
    reply(up ? std::string() : std::string("Corvantis core cannot be initialized"));
}

namespace {

std::string DescribeApplication(const ucred& peer)
{
    // For pid 412 and uid 501 this gives "process 412 of user 501".
    return "process " + std::to_string(peer.pid) + " of user " + std::to_string(peer.uid);
}

bool ProcessExists(pid_t pid)
{
    // Signal 0 only checks the process: success, or EPERM for another user's process, both mean it
    // exists; a pid of 0 or less never counts as existing.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace

void XPCServerInExtension::noteSettingsSender(const std::optional<ucred>& peer)
{
    std::optional<ucred> before;
    {
        MutexLock lock(m_mutex);
        // Swapped under the lock so the previous sender is read and replaced in one step; an
        // unknown peer clears it and logs nothing.
        before = std::exchange(m_settingsSender, peer);
    }
    if (!peer)
        return;
    // Written after the settings took effect, at the levels the new sender chose: the system log gets the
    // hand-over too, whatever those levels are.
    if (before && before->pid != peer->pid && ProcessExists(before->pid)) {
        const std::string line = "Settings of the application " + DescribeApplication(*peer)
            + " applied; those of the application " + DescribeApplication(*before) + " are no longer in force";
        LogEventWrap::putLogErrorFromApp(nullptr, line);
        SystemLog(line);
        return;
    }
    LogEventWrap::putLogVerboseFromApp(
        nullptr, "Settings of the application " + DescribeApplication(*peer) + " applied");
}

void XPCServerInExtension::settingsOwnerFor(const std::optional<ucred>& peer, StringReply reply) const
{
    std::optional<ucred> sender;
    {
        MutexLock lock(m_mutex);
        sender = m_settingsSender;
    }
    // Without a reply block there is nobody to answer.
    if (!reply)
        return;
    // Empty means no other known application's settings are in force: there is no sender, the
    // asker is unknown, or the asker is the sender itself.
    if (!sender || !peer || sender->pid == peer->pid) {
        reply({});
        return;
    }
    reply("the application " + DescribeApplication(*sender));
}

void XPCServerInExtension::retriveTickDataWithReply(TickDataReply reply)
{
    std::vector<uint8_t> up;
    std::vector<uint8_t> down;
    // The core fills up and down as out parameters.
    CorvantisCoreWrapper::getTrafficDataUp(up, down);
    std::string statistics = CorvantisCoreWrapper::getStatText();
    std::string log = CorvantisCoreWrapper::getLogMessages();
    std::string connections = CorvantisCoreWrapper::getConnections();
    // The sixth value is always sent; no history element goes as the empty text.
    std::string loop = CorvantisCoreWrapper::getLoopDetectinHistoryElement().value_or("");
    // Sent in this order: statistics, log, connections, the up and down traffic bytes, then the
    // loop entry.
    reply(
        std::move(statistics), std::move(log), std::move(connections), std::move(up), std::move(down), std::move(loop));
}

void XPCServerInExtension::setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint& endpoint, BoolReply reply)
{
    // The newest endpoint replaces any stored before it; the reply is always true.
    GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(endpoint));
    reply(true);
}

} // namespace corvantis
