/*
 * Defines the two message interfaces between the programs and the supervisor, and converts
 * configurations and extension properties to and from XPC dictionaries. Each selector lists its
 * argument types and, when the call is answered, its reply value types; a selector with
 * std::nullopt as reply is one-way. The encoders always write the scalar fields and write a nested
 * section only when it is present. The decoders read through ReadField and DictField, which accept
 * absent keys and record a mistyped key in `why`, so a dictionary that does not fit fails with
 * EINVAL and names that field.
 */
#include "os/sysext/SupervisorProtocol.h"

#include <cerrno>

namespace corvantis {

namespace {

using T = XpcObject::Type;

// Every decoding failure goes through here, so callers get EINVAL with the text "malformed " plus
// the reason, e.g. "malformed configuration field enabled".
Status Malformed(const std::string& what)
{
    return Status::error(EINVAL, "malformed " + what);
}

// Reads the field `key` of `dict` into `out` when present; a present field of another type is an error.
template <typename V> bool ReadField(const XpcDict& dict, const std::string& key, V& out, std::string& why)
{
    // An absent key leaves `out` as the caller set it, so decoded structs keep their defaults for
    // missing fields. Only std::string, bool and int64_t are handled; any other V fails to compile
    // at the static_assert. Example: "enabled" holding a string sets `why` to "enabled" and
    // returns false.
    const auto it = dict.find(key);
    if (it == dict.end())
        return true;
    if constexpr (std::is_same_v<V, std::string>) {
        if (const std::string* s = it->second.string()) {
            out = *s;
            return true;
        }
    } else if constexpr (std::is_same_v<V, bool>) {
        if (const bool* b = it->second.boolean()) {
            out = *b;
            return true;
        }
    } else {
        static_assert(std::is_same_v<V, int64_t>);
        if (const int64_t* n = it->second.integer()) {
            out = *n;
            return true;
        }
    }
    why = key;
    return false;
}

// The dictionary in field `key`, null when absent; `why` is set when the field holds something else.
const XpcDict* DictField(const XpcDict& dict, const std::string& key, std::string& why)
{
    // Unlike ReadField, a mistyped field does not stop the caller: it returns null, as for an
    // absent field, and leaves the key in `why` for the caller's final check.
    const auto it = dict.find(key);
    if (it == dict.end())
        return nullptr;
    if (!it->second.dict())
        why = key;
    return it->second.dict();
}

} // namespace

// The function-local static is initialised once, thread-safely, on first use, and every caller
// shares it. Connections check outgoing calls and incoming replies against these types, so a reply
// shape changed here must also change on the other side.
XpcInterfacePtr SupervisorInterface()
{
    // Never destroyed: a thread still at work while the program exits may make a connection then.
    static const XpcInterfacePtr* const interface = new XpcInterfacePtr(
        std::make_shared<const XpcInterface>("Supervisor",
            std::vector<XpcSelector> {
                { kSubmitRequestSelector, { { T::Integer }, { T::Integer }, { T::String } }, std::nullopt },
                { kLoadConfigurationsSelector, { { T::Integer } },
                    std::vector<XpcValueType> { { T::Array, false, true }, { T::String, true } } },
                { kSaveConfigurationSelector, { { T::Dict, false, true } },
                    std::vector<XpcValueType> { { T::Dict, true, true }, { T::String, true } } },
                { kStartSessionSelector, { { T::String } }, std::vector<XpcValueType> { { T::String, true } } },
                { kStopSessionSelector, { { T::String } }, std::vector<XpcValueType> { { T::Bool } } },
                { kSessionStatusesSelector, {}, std::vector<XpcValueType> { { T::Dict, false, true } } },
                { kSessionMessageSelector, { { T::String }, { T::Data } },
                    std::vector<XpcValueType> { { T::Bool }, { T::Data, true } } },
                { kAllowUserSelector, { { T::Integer } }, std::vector<XpcValueType> { { T::Bool }, { T::String } } },
            }));
    return *interface;
}

// Only the replacing question expects an answer: the delegate's replacement action, sent as an
// Integer. The other request events and the status change are one-way.
XpcInterfacePtr SupervisorClientInterface()
{
    // Never destroyed: a thread still at work while the program exits may make a connection then.
    static const XpcInterfacePtr* const interface = new XpcInterfacePtr(
        std::make_shared<const XpcInterface>("SupervisorClient",
            std::vector<XpcSelector> {
                { kRequestNeedsApprovalSelector, { { T::Integer } }, std::nullopt },
                { kRequestReplacingSelector, { { T::Integer }, { T::String }, { T::String } },
                    std::vector<XpcValueType> { { T::Integer } } },
                { kRequestFinishedSelector, { { T::Integer }, { T::Integer } }, std::nullopt },
                { kRequestFailedSelector, { { T::Integer }, { T::String } }, std::nullopt },
                { kRequestFoundPropertiesSelector, { { T::Integer }, { T::Array, false, true } }, std::nullopt },
                { kSessionStatusChangedSelector, { { T::String }, { T::Integer } }, std::nullopt },
            }));
    return *interface;
}

// kind is written as its integer value, which ConfigurationFromXpc accepts only in the range 0 to
// 2. A protocol section whose optional is unset is left out entirely, and the decoder then leaves
// that optional unset too, so a configuration survives the round trip.
XpcObject ConfigurationToXpc(const NEConfiguration& configuration)
{
    XpcDict dict;
    dict["identifier"] = XpcObject(configuration.identifier);
    dict["kind"] = XpcObject(static_cast<int>(configuration.kind));
    dict["localizedDescription"] = XpcObject(configuration.localizedDescription);
    dict["enabled"] = XpcObject(configuration.enabled);
    if (const auto& tunnel = configuration.tunnelProtocol) {
        // providerConfiguration's values go into a nested dictionary, one string per key; the
        // decoder rejects any entry that is not a string.
        XpcDict providerConfiguration;
        for (const auto& [key, value] : tunnel->providerConfiguration)
            providerConfiguration[key] = XpcObject(value);
        dict["tunnelProtocol"] = XpcObject(XpcDict {
            { "username", XpcObject(tunnel->username) },
            { "serverAddress", XpcObject(tunnel->serverAddress) },
            { "providerBundleIdentifier", XpcObject(tunnel->providerBundleIdentifier) },
            { "providerConfiguration", XpcObject(std::move(providerConfiguration)) },
            { "excludeLocalNetworks", XpcObject(tunnel->excludeLocalNetworks) },
            { "includeAllNetworks", XpcObject(tunnel->includeAllNetworks) },
            { "disconnectOnSleep", XpcObject(tunnel->disconnectOnSleep) },
        });
    }
    if (const auto& dns = configuration.dnsProtocol)
        dict["dnsProtocol"]
            = XpcObject(XpcDict { { "providerBundleIdentifier", XpcObject(dns->providerBundleIdentifier) } });
    if (const auto& filter = configuration.filterConfiguration)
        dict["filterConfiguration"] = XpcObject(XpcDict {
            { "filterSockets", XpcObject(filter->filterSockets) },
            { "filterPackets", XpcObject(filter->filterPackets) },
        });
    return XpcObject(std::move(dict));
}

Result<NEConfiguration> ConfigurationFromXpc(const XpcObject& value)
{
    const XpcDict* dict = value.dict();
    if (!dict)
        return Malformed("configuration: not a dictionary");
    NEConfiguration configuration;
    std::string why;
    int64_t kind = 0;
    // The chain stops at the first mistyped field, so fields after it are not read. Example:
    // "kind" holding a string gives "malformed configuration field kind".
    if (!ReadField(*dict, "identifier", configuration.identifier, why) || !ReadField(*dict, "kind", kind, why)
        || !ReadField(*dict, "localizedDescription", configuration.localizedDescription, why)
        || !ReadField(*dict, "enabled", configuration.enabled, why))
        return Malformed("configuration field " + why);
    // Only 0 to 2 are cast into NEConfigurationKind; 3 fails as "malformed configuration kind 3".
    if (kind < 0 || kind > 2)
        return Malformed("configuration kind " + std::to_string(kind));
    configuration.kind = static_cast<NEConfigurationKind>(kind);
    // A nested section is decoded only when its key holds a dictionary; a mistyped section is
    // skipped here and reported at the end.
    if (const XpcDict* tunnel = DictField(*dict, "tunnelProtocol", why)) {
        NETunnelProviderProtocol protocol;
        if (!ReadField(*tunnel, "username", protocol.username, why)
            || !ReadField(*tunnel, "serverAddress", protocol.serverAddress, why)
            || !ReadField(*tunnel, "providerBundleIdentifier", protocol.providerBundleIdentifier, why)
            || !ReadField(*tunnel, "excludeLocalNetworks", protocol.excludeLocalNetworks, why)
            || !ReadField(*tunnel, "includeAllNetworks", protocol.includeAllNetworks, why)
            || !ReadField(*tunnel, "disconnectOnSleep", protocol.disconnectOnSleep, why))
            return Malformed("tunnel protocol field " + why);
        if (const XpcDict* entries = DictField(*tunnel, "providerConfiguration", why)) {
            for (const auto& [key, entry] : *entries) {
                // One non-string entry fails the whole configuration and names that entry's key.
                if (!entry.string())
                    return Malformed("provider configuration entry " + key);
                protocol.providerConfiguration[key] = *entry.string();
            }
        }
        configuration.tunnelProtocol = std::move(protocol);
    }
    if (const XpcDict* dns = DictField(*dict, "dnsProtocol", why)) {
        NEDNSProxyProviderProtocol protocol;
        if (!ReadField(*dns, "providerBundleIdentifier", protocol.providerBundleIdentifier, why))
            return Malformed("DNS protocol field " + why);
        configuration.dnsProtocol = std::move(protocol);
    }
    if (const XpcDict* filter = DictField(*dict, "filterConfiguration", why)) {
        NEFilterProviderConfiguration settings;
        if (!ReadField(*filter, "filterSockets", settings.filterSockets, why)
            || !ReadField(*filter, "filterPackets", settings.filterPackets, why))
            return Malformed("filter configuration field " + why);
        configuration.filterConfiguration = settings;
    }
    // This reports the sections that DictField found holding the wrong type. Example:
    // "dnsProtocol" holding an integer skips that section above and fails here as "malformed
    // configuration field dnsProtocol". When several are wrong, the last one checked is named.
    if (!why.empty())
        return Malformed("configuration field " + why);
    return configuration;
}

// All four keys are always written, so a decoder on the other side only falls back to its defaults
// for dictionaries built elsewhere.
XpcObject PropertiesToXpc(const SystemExtensionProperties& properties)
{
    return XpcObject(XpcDict {
        { "bundleIdentifier", XpcObject(properties.bundleIdentifier) },
        { "bundleShortVersion", XpcObject(properties.bundleShortVersion) },
        { "isEnabled", XpcObject(properties.isEnabled) },
        { "isAwaitingUserApproval", XpcObject(properties.isAwaitingUserApproval) },
    });
}

Result<SystemExtensionProperties> PropertiesFromXpc(const XpcObject& value)
{
    const XpcDict* dict = value.dict();
    if (!dict)
        return Malformed("extension properties: not a dictionary");
    SystemExtensionProperties properties;
    std::string why;
    // The same rule applies as for configurations: a missing key leaves an empty string or false,
    // and a mistyped key fails with its name.
    if (!ReadField(*dict, "bundleIdentifier", properties.bundleIdentifier, why)
        || !ReadField(*dict, "bundleShortVersion", properties.bundleShortVersion, why)
        || !ReadField(*dict, "isEnabled", properties.isEnabled, why)
        || !ReadField(*dict, "isAwaitingUserApproval", properties.isAwaitingUserApproval, why))
        return Malformed("extension properties field " + why);
    return properties;
}

} // namespace corvantis
