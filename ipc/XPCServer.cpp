/*
 * Builds a listener limited to root and the effective user, then makes the server and sets a
 * delegate that reaches it weakly. The listener is resumed only after that, so the delegate always
 * has a server to ask. The delegate admits a single connection and exports a forwarding object,
 * which answers hello with the program's version.
 */
#include "ipc/XPCServer.h"

#include "core/foundation/IPCHelper.h"
#include "ipc/IPCExportedObject.h"
#include "ipc/IPCInterfaces.h"

#include <unistd.h>

namespace corvantis {

Result<std::shared_ptr<XPCServer>> XPCServer::create(const std::string& bundleId)
{
    XpcListener::Options options;
    // uid 0 and the effective uid; when the process runs as root both entries are 0.
    options.allowedUids = { 0, ::geteuid() };
    // Its largest message is a hello with a version text.
    options.limits.maxFrameBytes = 64 * 1024;
    auto listener = XpcListener::createForService(bundleId, std::move(options));
    if (!listener.ok())
        return listener.status();
    auto server = std::make_shared<XPCServer>(PrivateTag {}, bundleId, listener.value());
    // The delegate holds the server weakly, so a listener outliving the server refuses every
    // connection.
    listener.value()->setDelegate([weak = std::weak_ptr<XPCServer>(server)](const XpcConnectionPtr& connection) {
        auto self = weak.lock();
        return self && self->listenerShouldAcceptNewConnection(connection);
    });
    // On a failed resume the new server is dropped here, and its destructor invalidates the
    // listener.
    if (Status st = listener.value()->resume(); !st.ok())
        return st;
    return server;
}

XPCServer::XPCServer(PrivateTag, std::string bundleId, XpcListenerPtr listener)
    : m_bundleId(std::move(bundleId))
    , m_listener(std::move(listener))
    , m_interface(IPCInterfaces::interfaceWithProtocol(IPCProtocol::IPCBaseProtcol))
{
}

XPCServer::~XPCServer()
{
    m_listener->invalidate();
}

bool XPCServer::listenerShouldAcceptNewConnection(const XpcConnectionPtr& connection)
{
    {
        MutexLock lock(m_mutex);
        // The connection is claimed under the lock before anything else, so two connections
        // arriving together cannot both be admitted.
        if (listenerConnection)
            return false;
        listenerConnection = connection;
    }
    connection->setExportedInterface(m_interface);
    // The server keeps the connection; with the server itself as the connection's exported object, each would
    // keep the other alive forever. The exported object reaches the server weakly instead.
    struct Forward final : IPCBaseProtcol {
        std::weak_ptr<XPCServer> server;
        void helloWithVersion(const std::string& version, StringReply reply) override
        {
            if (auto self = server.lock())
                self->helloWithVersion(version, std::move(reply));
        }
    };
    auto forward = std::make_shared<Forward>();
    forward->server = weak_from_this();
    // Forward holds the server weakly, so a hello arriving after the server is gone gets no reply.
    connection->setExportedObject(IPCExportedObject::forIPCBaseProtcol(forward));
    connection->resume();
    return true;
}

void XPCServer::helloWithVersion(const std::string&, StringReply reply)
{
    reply(IPCHelper::getFullVersionString());
}

} // namespace corvantis
