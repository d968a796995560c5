/*
 * Routes each incoming call by selector name to one of four typed protocol objects and turns that
 * object's reply values back into the reply array. The factory functions decide which slots are
 * filled. The extension and run-helper objects are stored twice, once as the base object, so hello
 * reaches them through m_base. The GSS object fills only its own slot. handleCall tests the name
 * against the filled slots in a fixed order, returns after the first match, and throws when
 * nothing matches.
 */
#include "ipc/IPCExportedObject.h"

#include "ipc/IPCInterfaces.h"

#include <stdexcept>

namespace corvantis {

IPCExportedObject::IPCExportedObject(std::shared_ptr<IPCBaseProtcol> base, std::shared_ptr<IPCExtension> extension,
    std::shared_ptr<IPCRunHelperProtcol> runHelper, std::shared_ptr<GssIPCProtcol> gss)
    : m_base(std::move(base))
    , m_extension(std::move(extension))
    , m_runHelper(std::move(runHelper))
    , m_gss(std::move(gss))
{
}

XpcExportedObjectPtr IPCExportedObject::forIPCBaseProtcol(std::shared_ptr<IPCBaseProtcol> object)
{
    return std::make_shared<IPCExportedObject>(std::move(object), nullptr, nullptr, nullptr);
}

XpcExportedObjectPtr IPCExportedObject::forIPCExtension(std::shared_ptr<IPCExtension> object)
{
    // The upcast to the base protocol lets handleCall answer hello through m_base for an
    // extension, while m_extension keeps the same object for the extension-only selectors.
    std::shared_ptr<IPCBaseProtcol> base = object;
    return std::make_shared<IPCExportedObject>(std::move(base), std::move(object), nullptr, nullptr);
}

XpcExportedObjectPtr IPCExportedObject::forIPCRunHelperProtcol(std::shared_ptr<IPCRunHelperProtcol> object)
{
    std::shared_ptr<IPCBaseProtcol> base = object;
    return std::make_shared<IPCExportedObject>(std::move(base), nullptr, std::move(object), nullptr);
}

XpcExportedObjectPtr IPCExportedObject::forGssIPCProtcol(std::shared_ptr<GssIPCProtcol> object)
{
    // The base slot stays empty here, so a hello on a GSS connection is answered by the m_gss
    // branch of handleCall.
    return std::make_shared<IPCExportedObject>(nullptr, nullptr, nullptr, std::move(object));
}

void IPCExportedObject::handleCall(const XpcSelector& selector, const XpcArray& arguments, XpcReplySender reply)
{
    const std::string& name = selector.name;
    // Shared by every selector whose reply is a single text. It captures the reply sender by
    // value, so it stays valid after handleCall returns.
    auto sendString = [reply](std::string text) { reply({ XpcObject(std::move(text)) }); };

    // Hello is served by the base object when there is one, and otherwise by the GSS object. With
    // neither, the name falls through to the other checks and reaches the throw.
    if (name == kHelloSelector && (m_base || m_gss)) {
        if (m_base)
            m_base->helloWithVersion(*arguments[0].string(), sendString);
        else if (m_gss)
            m_gss->helloWithVersion(*arguments[0].string(), sendString);
        return;
    }
    if (m_extension && name == kUpdateSettingSelector) {
        // The two arguments are taken in the interface's order: the settings dictionary, converted
        // back to a property list, then the profile text.
        m_extension->updateSettingWithSettings(*arguments[0].toPlist()->dict(), *arguments[1].string(), sendString);
        return;
    }
    if (m_extension && name == kRetriveTickDataSelector) {
        // The six reply values keep the interface's order. The loop-detection text may be absent,
        // so it goes through optionalString rather than the plain text constructor.
        m_extension->retriveTickDataWithReply([reply](std::string statistics, std::string log, std::string connections,
                                                  PlistData up, PlistData down, std::optional<std::string> loop) {
            reply({ XpcObject(std::move(statistics)), XpcObject(std::move(log)), XpcObject(std::move(connections)),
                XpcObject(std::move(up)), XpcObject(std::move(down)), XpcObject::optionalString(loop) });
        });
        return;
    }
    if (m_extension && name == kSettingsOwnerSelector) {
        m_extension->settingsOwnerWithReply(sendString);
        return;
    }
    if (m_extension && name == kSetGssServerEndpointSelector) {
        m_extension->setGssServerEndpointWithGssServerEndpoint(
            *arguments[0].endpoint(), [reply](bool ok) { reply({ XpcObject(ok) }); });
        return;
    }
    if (m_runHelper && name == kRunHelperSelector) {
        m_runHelper->runHelperWithReply(sendString);
        return;
    }
    // The reply has three values in this order: the success flag, the reason text (empty on
    // success) and the token bytes.
    if (m_gss && name == kRetriveTokenSelector) {
        m_gss->retriveTokenWithProxyHostname(
            *arguments[0].string(), [reply](bool ok, std::string text, PlistData token) {
                reply({ XpcObject(ok), XpcObject(std::move(text)), XpcObject(std::move(token)) });
            });
        return;
    }
    // The connection's exported interface names a selector this object does not serve: a set-up mistake of
    // the exporting side. The connection ends the link with a log line, so the caller is not left waiting.
    throw std::runtime_error("no exported object answers \"" + name + "\"");
}

} // namespace corvantis
