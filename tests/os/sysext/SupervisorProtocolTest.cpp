// Configurations and extension properties as the supervisor's messages carry them.

#include "os/sysext/SupervisorProtocol.h"
#include "tests/os/sysext/SupervisorConfigurationText.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvantis {
namespace {

// Builds a transparent proxy with every field set. The malformed-input test also starts from it,
// so each of its cases spoils exactly one field of an otherwise valid encoding.
NEConfiguration FullProxy()
{
    NEConfiguration configuration;
    configuration.identifier = "6F1D0C52-9E0B-4F57-A4C1-3B0E3C1D2A77";
    configuration.kind = NEConfigurationKind::TransparentProxy;
    configuration.localizedDescription = "Corvantis Data";
    configuration.enabled = true;
    NETunnelProviderProtocol protocol;
    // A non-ASCII username checks that text keeps its UTF-8 bytes through the encoding.
    protocol.username = "ünïcode user";
    protocol.serverAddress = "localhost";
    protocol.providerBundleIdentifier = "com.velmar.corvantis.v3.macos.CorvantisExtension";
    // The second entry's key is empty, and the round trip must keep it as its own entry.
    protocol.providerConfiguration = { { "a", "1" }, { "", "empty key" } };
    protocol.excludeLocalNetworks = true;
    protocol.includeAllNetworks = true;
    protocol.disconnectOnSleep = true;
    configuration.tunnelProtocol = protocol;
    return configuration;
}

// Each case is encoded, checked to be a pure property list, decoded, and compared with the
// original through ConfigurationText.
TEST(SupervisorProtocolTest, ConfigurationsSurviveTheTrip)
{
    NEConfiguration dns;
    dns.kind = NEConfigurationKind::DnsProxy;
    dns.dnsProtocol = NEDNSProxyProviderProtocol { "com.velmar.corvantis.v3.macos.CorvantisExtension" };
    NEConfiguration filter;
    filter.kind = NEConfigurationKind::ContentFilter;
    filter.enabled = true;
    filter.filterConfiguration = NEFilterProviderConfiguration { true, false };
    // bare is default-constructed, so each of its optional protocols is unset, and decoding must
    // not create one.
    NEConfiguration bare;
    const struct {
        const char* name;
        NEConfiguration configuration;
    } cases[] = {
        { "a transparent proxy with every field", FullProxy() },
        { "a new DNS proxy (no identifier yet)", dns },
        { "a content filter", filter },
        { "no protocol at all", bare },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const XpcObject value = ConfigurationToXpc(c.configuration);
        // What goes over the wire must be a pure property list.
        ASSERT_TRUE(value.toPlist().has_value());
        const auto decoded = ConfigurationFromXpc(value);
        ASSERT_TRUE(decoded.ok()) << decoded.status().message();
        // A mismatch in any field prints both whole configurations, the expected one and the
        // decoded one.
        EXPECT_EQ(test::ConfigurationText(decoded.value()), test::ConfigurationText(c.configuration));
    }
}

// Each case replaces one entry of the encoded full proxy, at the top level through with or inside
// the tunnel dictionary through withTunnel. Decoding must then fail with a message that contains
// the case's reason text.
TEST(SupervisorProtocolTest, MalformedConfigurationsAreRefusedWithTheField)
{
    const auto with = [](const std::string& key, XpcObject value) {
        // A fresh encoding for every case keeps the other fields valid, so only the replaced value
        // can make decoding fail.
        XpcDict dict = *ConfigurationToXpc(FullProxy()).dict();
        dict[key] = std::move(value);
        return XpcObject(std::move(dict));
    };
    const auto withTunnel = [](const std::string& key, XpcObject value) {
        // This reaches into the tunnel dictionary, which is there because FullProxy sets the
        // tunnel protocol.
        XpcDict dict = *ConfigurationToXpc(FullProxy()).dict();
        (*dict["tunnelProtocol"].dict())[key] = std::move(value);
        return XpcObject(std::move(dict));
    };
    // For the kind cases, the reason is the offending value itself, so the message must quote the
    // number and not only name the field.
    const struct {
        const char* name;
        XpcObject value;
        const char* reason;
    } cases[] = {
        { "not a dictionary", XpcObject("text"), "not a dictionary" },
        { "a kind out of range", with("kind", XpcObject(3)), "kind 3" },
        { "a negative kind", with("kind", XpcObject(-1)), "kind -1" },
        { "enabled as text", with("enabled", XpcObject("yes")), "enabled" },
        { "the identifier as a number", with("identifier", XpcObject(7)), "identifier" },
        { "a protocol that is no dictionary", with("tunnelProtocol", XpcObject(1)), "tunnelProtocol" },
        { "a provider configuration value that is no text",
            withTunnel("providerConfiguration", XpcObject(XpcDict { { "k", XpcObject(1) } })), "entry k" },
        { "a tunnel flag as a number", withTunnel("includeAllNetworks", XpcObject(1)), "includeAllNetworks" },
        { "a filter that is no dictionary", with("filterConfiguration", XpcObject(XpcArray {})),
            "filterConfiguration" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = ConfigurationFromXpc(c.value);
        ASSERT_FALSE(decoded.ok());
        // Only a substring is matched, so the wording around the field name may change without
        // failing the test.
        EXPECT_NE(decoded.status().message().find(c.reason), std::string::npos) << decoded.status().message();
    }
}

// After a round trip each field is checked, then a boolean sent as text and a value that is no
// dictionary must both be refused.
TEST(SupervisorProtocolTest, PropertiesSurviveTheTripAndWrongTypesAreRefused)
{
    SystemExtensionProperties properties { "com.velmar.corvantis.v3.macos.CorvantisExtension", "3.12.2", true, false };
    const auto decoded = PropertiesFromXpc(PropertiesToXpc(properties));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().bundleIdentifier, properties.bundleIdentifier);
    EXPECT_EQ(decoded.value().bundleShortVersion, "3.12.2");
    EXPECT_TRUE(decoded.value().isEnabled);
    EXPECT_FALSE(decoded.value().isAwaitingUserApproval);

    // It starts from a valid encoding, so the string in isEnabled is its only fault.
    XpcDict wrong = *PropertiesToXpc(properties).dict();
    wrong["isEnabled"] = XpcObject("true");
    EXPECT_FALSE(PropertiesFromXpc(XpcObject(wrong)).ok());
    EXPECT_FALSE(PropertiesFromXpc(XpcObject(1)).ok());
}

// A thread still calling the supervisor while the program exits (a retry handed to the pool, say) makes its
// connection then: the interfaces it takes must still be there after the program's own statics have gone.
TEST(SupervisorProtocolDeathTest, TheInterfacesOutliveTheStaticsOfAProgramThatExits)
{
    // The threadsafe style runs the test binary again for the child instead of forking the current
    // process as it stands. The child therefore starts with fresh statics and no other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends with std::exit(1), which runs the atexit handlers and static destructors. The
    // test passes only if the handler ran and saw both interfaces intact; otherwise the code stays
    // 1 or the process dies.
    EXPECT_EXIT(
        {
            // Registered before the interfaces are first made, so it runs after whatever their making left for
            // the exit to undo.
            std::atexit([] {
                // Both interfaces are fetched again here, after the exit has already begun
                // destroying the program's statics.
                const XpcInterfacePtr supervisor = SupervisorInterface();
                const XpcInterfacePtr client = SupervisorClientInterface();
                // _Exit ends the process without running further handlers or destructors, so the
                // parent sees only this check's result: 0 when both names match, 3 otherwise.
                std::_Exit(supervisor->name() == "Supervisor" && client->name() == "SupervisorClient" ? 0 : 3);
            });
            (void)SupervisorInterface();
            (void)SupervisorClientInterface();
            std::exit(1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace corvantis
