/*
 * Builds the interface description of each of the four protocols once per process and maps an
 * interface back to its protocol by name. interfaceWithProtocol indexes a static array built in
 * enum order. protocolOf compares an interface's name with each protocol's name. conformsTo adds
 * the one inheritance rule on top of that mapping.
 */
#include "ipc/IPCInterfaces.h"

#include <array>

namespace corvantis {

namespace {

using T = XpcObject::Type;

const char* nameOf(IPCProtocol protocol)
{
    switch (protocol) {
    case IPCProtocol::IPCBaseProtcol:
        return "IPCBaseProtcol";
    case IPCProtocol::IPCExtension:
        return "IPCExtension";
    case IPCProtocol::IPCRunHelperProtcol:
        return "IPCRunHelperProtcol";
    case IPCProtocol::GssIPCProtcol:
        return "GssIPCProtcol";
    }
    // Reached only for a value outside the four enumerators, which then gets an empty name.
    return "";
}

XpcSelector hello()
{
    // One text argument (the caller's version) and one text reply; every protocol starts with this
    // selector.
    return { kHelloSelector, { { T::String } }, std::vector<XpcValueType> { { T::String } } };
}

XpcInterfacePtr build(IPCProtocol protocol)
{
    std::vector<XpcSelector> selectors;
    switch (protocol) {
    case IPCProtocol::IPCBaseProtcol:
    // GssIPCProtcol repeats the base's hello, but conformsTo still does not count it as conforming
    // to IPCBaseProtcol.
    case IPCProtocol::GssIPCProtcol:
        selectors.push_back(hello());
        if (protocol == IPCProtocol::GssIPCProtcol)
            selectors.push_back({ kRetriveTokenSelector, { { T::String } },
                std::vector<XpcValueType> { { T::Bool }, { T::String }, { T::Data } } });
        break;
    case IPCProtocol::IPCExtension:
        selectors.push_back(hello());
        // The arguments are the settings dictionary followed by the profile text, and the reply is
        // one status text.
        selectors.push_back({ kUpdateSettingSelector, { { T::Dict, false, true }, { T::String } },
            std::vector<XpcValueType> { { T::String } } });
        // There are no arguments. Of the six reply values, only the sixth, the loop-detection
        // text, is marked so that it may be absent.
        selectors.push_back({ kRetriveTickDataSelector, {},
            std::vector<XpcValueType> {
                { T::String }, { T::String }, { T::String }, { T::Data }, { T::Data }, { T::String, true } } });
        selectors.push_back(
            { kSetGssServerEndpointSelector, { { T::Endpoint } }, std::vector<XpcValueType> { { T::Bool } } });
        selectors.push_back({ kSettingsOwnerSelector, {}, std::vector<XpcValueType> { { T::String } } });
        break;
    case IPCProtocol::IPCRunHelperProtcol:
        selectors.push_back(hello());
        selectors.push_back({ kRunHelperSelector, {}, std::vector<XpcValueType> { { T::String } } });
        break;
    }
    return std::make_shared<const XpcInterface>(nameOf(protocol), std::move(selectors));
}

// The order must match the enum, so that kAll[i] is IPCProtocol(i) and the index in
// interfaceWithProtocol picks the interface built for that protocol.
const std::array<IPCProtocol, 4> kAll = { IPCProtocol::IPCBaseProtcol, IPCProtocol::IPCExtension,
    IPCProtocol::IPCRunHelperProtcol, IPCProtocol::GssIPCProtcol };

} // namespace

XpcInterfacePtr IPCInterfaces::interfaceWithProtocol(IPCProtocol protocol)
{
    // Built on the first call; C++ static initialization runs this once, even when several threads
    // call at the same time.
    static const std::array<XpcInterfacePtr, 4> interfaces
        = { build(kAll[0]), build(kAll[1]), build(kAll[2]), build(kAll[3]) };
    // The protocol must be one of the four enumerators, since its underlying value is used
    // directly as the array index.
    return interfaces[static_cast<size_t>(protocol)];
}

std::optional<IPCProtocol> IPCInterfaces::protocolOf(const XpcInterface& interface)
{
    for (IPCProtocol p : kAll)
        if (interface.name() == nameOf(p))
            return p;
    return std::nullopt;
}

bool IPCInterfaces::conformsTo(const XpcInterfacePtr& interface, IPCProtocol protocol)
{
    if (!interface)
        return false;
    const auto own = protocolOf(*interface);
    if (!own)
        return false;
    if (*own == protocol)
        return true;
    // Only IPCExtension and IPCRunHelperProtcol inherit the base protocol. An IPCExtension
    // interface conforms to IPCBaseProtcol, but a GssIPCProtcol interface does not.
    return protocol == IPCProtocol::IPCBaseProtcol
        && (*own == IPCProtocol::IPCExtension || *own == IPCProtocol::IPCRunHelperProtcol);
}

} // namespace corvantis
