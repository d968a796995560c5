/*
 * Implements the client side of every protocol method. Each method sends the matching selector and
 * its arguments over the held connection, then unpacks the reply array into the caller's typed
 * block. conforming creates a proxy only when the connection's remote interface conforms to the
 * requested protocol, and every proxyAs specialization goes through it. When the caller passes no
 * block, no reply handler is given to the connection.
 */
#include "ipc/IPCRemoteObject.h"

namespace corvantis {

IPCRemoteObject::IPCRemoteObject(XpcConnectionPtr connection)
    : m_connection(std::move(connection))
{
}

std::shared_ptr<IPCRemoteObject> IPCRemoteObject::conforming(const XpcConnectionPtr& connection, IPCProtocol protocol)
{
    // A null connection, or one whose remote interface does not conform, yields null instead of a
    // proxy.
    if (!connection || !IPCInterfaces::conformsTo(connection->remoteObjectInterface(), protocol))
        return nullptr;
    return std::make_shared<IPCRemoteObject>(connection);
}

void IPCRemoteObject::helloWithVersion(const std::string& version, IPCBaseProtcol::StringReply reply)
{
    // An empty block becomes a null ReplyHandler, so no handler is registered for this call.
    m_connection->sendMessage(kHelloSelector, { XpcObject(version) },
        reply ? XpcConnection::ReplyHandler([reply](XpcArray v) { reply(*v[0].string()); }) : nullptr);
}

void IPCRemoteObject::updateSettingWithSettings(
    const PlistDict& settings, const std::string& profile, IPCBaseProtcol::StringReply reply)
{
    m_connection->sendMessage(kUpdateSettingSelector,
        { XpcObject::fromPlist(PlistValue(settings)), XpcObject(profile) },
        reply ? XpcConnection::ReplyHandler([reply](XpcArray v) { reply(*v[0].string()); }) : nullptr);
}

void IPCRemoteObject::retriveTickDataWithReply(TickDataReply reply)
{
    m_connection->sendMessage(kRetriveTickDataSelector, {},
        reply ? XpcConnection::ReplyHandler([reply](XpcArray v) {
            std::optional<std::string> loop;
            // The sixth value is the only one that may be absent. A non-text value leaves loop
            // empty, which is not the same as an empty string.
            if (const std::string* s = v[5].string())
                loop = *s;
            // The four texts are moved out of the reply array, and the two data values are copied
            // into new PlistData.
            reply(std::move(*v[0].string()), std::move(*v[1].string()), std::move(*v[2].string()),
                PlistData(*v[3].data()), PlistData(*v[4].data()), std::move(loop));
        })
              : nullptr);
}

void IPCRemoteObject::settingsOwnerWithReply(IPCBaseProtcol::StringReply reply)
{
    m_connection->sendMessage(kSettingsOwnerSelector, {},
        reply ? XpcConnection::ReplyHandler([reply](XpcArray v) { reply(*v[0].string()); }) : nullptr);
}

void IPCRemoteObject::setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint& endpoint, BoolReply reply)
{
    m_connection->sendMessage(kSetGssServerEndpointSelector, { XpcObject(endpoint) },
        reply ? XpcConnection::ReplyHandler([reply](XpcArray v) { reply(*v[0].boolean()); }) : nullptr);
}

void IPCRemoteObject::runHelperWithReply(IPCBaseProtcol::StringReply reply)
{
    m_connection->sendMessage(kRunHelperSelector, {},
        reply ? XpcConnection::ReplyHandler([reply](XpcArray v) { reply(*v[0].string()); }) : nullptr);
}

void IPCRemoteObject::retriveTokenWithProxyHostname(const std::string& proxyHostname, TokenReply reply)
{
    m_connection->sendMessage(kRetriveTokenSelector, { XpcObject(proxyHostname) },
        reply ? XpcConnection::ReplyHandler(
            [reply](XpcArray v) { reply(*v[0].boolean(), std::move(*v[1].string()), PlistData(*v[2].data())); })
              : nullptr);
}

} // namespace corvantis
