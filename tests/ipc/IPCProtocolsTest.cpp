/*
 * Tests the typed IPC protocols end to end over an anonymous in-process listener. serve exports an
 * object under one protocol's interface and returns a resumed client connection whose remote
 * interface may be another, and IPCRemoteObject::proxyAs turns that connection into a typed proxy.
 * FakeExtension records what arrived in latches and answers with fixed values, while BothHellos
 * implements two protocols through one helloWithVersion. The tests check that arguments and
 * replies keep their types across the link, that the sixth tick value keeps absent apart from
 * empty, which proxy types each remote interface admits, and that a selector the object lacks ends
 * the link.
 */
#include "ipc/IPCExportedObject.h"
#include "ipc/IPCInterfaces.h"
#include "ipc/IPCRemoteObject.h"
#include "tests/os/xpc/XpcTestSupport.h"

#include <gtest/gtest.h>

namespace corvantis {
namespace {

using test::Latch;

// An extension stand-in that answers from fields the test sets.
class FakeExtension final : public IPCExtension {
public:
    void helloWithVersion(const std::string& version, StringReply reply) override
    {
        // The latch records the argument so the test thread can check what the serving side
        // received; the reply is a fixed version string.
        lastVersion.set(version);
        reply("3.12.2");
    }
    void updateSettingWithSettings(const PlistDict& settings, const std::string& profile, StringReply reply) override
    {
        receivedSettings.set(settings);
        // The reply carries the entry count and the profile so the test confirms both arguments
        // arrived; four settings and "<profile/>" give "settings 4 <profile/>".
        reply("settings " + std::to_string(settings.size()) + " " + profile);
    }
    void retriveTickDataWithReply(TickDataReply reply) override
    {
        // loop is read when the request arrives, so the test can change it between calls to vary
        // only the sixth value.
        reply("stat", "log", "conn", PlistData { 1 }, PlistData { 2, 3 }, loop);
    }
    void setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint& endpoint, BoolReply reply) override
    {
        // The endpoint is kept as received so the test can compare its owner with the sender's
        // uid.
        receivedEndpoint.set(endpoint);
        reply(true);
    }

    std::optional<std::string> loop;
    Latch<std::string> lastVersion;
    Latch<PlistDict> receivedSettings;
    Latch<XpcEndpoint> receivedEndpoint;
};

// One object for both hellos: the base protocol's and the GSS protocol's have the same selector and signature.
class BothHellos final : public IPCBaseProtcol, public GssIPCProtcol {
public:
    // One override serves both bases because their signatures match; the "both:" prefix shows the
    // call reached this object.
    void helloWithVersion(const std::string& version, IPCBaseProtcol::StringReply reply) override
    {
        reply("both:" + version);
    }
    void retriveTokenWithProxyHostname(const std::string& host, TokenReply reply) override
    {
        // A failed answer with empty data, so the test sees the boolean, the text and the data all
        // cross.
        reply(false, "no token for " + host, {});
    }
};

class IPCProtocolsTest : public ::testing::Test {
protected:
    // A listener exporting `object` with `protocol`'s interface; returns a connected client's connection with
    // `remote` as its remote interface.
    XpcConnectionPtr serve(XpcExportedObjectPtr object, IPCProtocol exported, IPCProtocol remote)
    {
        // The listener admits only the clients that test::ownUidOnly allows.
        auto listener = XpcListener::createAnonymous(test::ownUidOnly());
        EXPECT_TRUE(listener.ok());
        (*listener)->setDelegate([object, exported](const XpcConnectionPtr& connection) {
            // Interface and object are set before resume so the first incoming call already finds
            // them.
            connection->setExportedInterface(IPCInterfaces::interfaceWithProtocol(exported));
            connection->setExportedObject(object);
            connection->resume();
            return true;
        });
        EXPECT_TRUE((*listener)->resume().ok());
        // Kept so TearDown can invalidate every listener and connection once the test ends.
        m_listeners.push_back(*listener);
        auto connection = XpcConnection::createWithEndpoint(*(*listener)->endpoint());
        connection->setRemoteObjectInterface(IPCInterfaces::interfaceWithProtocol(remote));
        connection->resume();
        m_connections.push_back(connection);
        return connection;
    }

    void TearDown() override
    {
        for (auto& listener : m_listeners)
            listener->invalidate();
        for (auto& connection : m_connections)
            connection->invalidate();
    }

    // Captures the IPC layer's log lines for the test that looks for a logged message.
    test::XpcLogCapture m_log;
    std::vector<XpcListenerPtr> m_listeners;
    std::vector<XpcConnectionPtr> m_connections;
};

TEST_F(IPCProtocolsTest, ExtensionCallsCrossWithTheirTypes)
{
    auto extension = std::make_shared<FakeExtension>();
    auto connection
        = serve(IPCExportedObject::forIPCExtension(extension), IPCProtocol::IPCExtension, IPCProtocol::IPCExtension);
    auto proxy = IPCRemoteObject::proxyAs<IPCExtension>(connection);
    ASSERT_TRUE(proxy);

    Latch<std::string> hello;
    proxy->helloWithVersion("3.12.2", [&](std::string v) { hello.set(v); });
    // The first check is the reply the client got, the second what the serving side saw.
    EXPECT_EQ(hello.wait(), "3.12.2");
    EXPECT_EQ(extension->lastVersion.wait(), "3.12.2");

    // Integer, nested dictionary holding data, real and array values show that each of these plist
    // types survives the trip.
    const PlistDict settings {
        { "SettingsLogLevelFile", PlistValue(3) },
        { "Profiles", PlistValue(PlistDict { { "default.ppx", PlistValue(PlistData { 1, 2 }) } }) },
        { "Ratio", PlistValue(0.25) },
        { "List", PlistValue(PlistArray { PlistValue("a"), PlistValue(true) }) },
    };
    Latch<std::string> status;
    proxy->updateSettingWithSettings(settings, "<profile/>", [&](std::string s) { status.set(s); });
    EXPECT_EQ(status.wait(), "settings 4 <profile/>");
    EXPECT_EQ(extension->receivedSettings.wait(), settings);

    // The owner claimed here is 12345; the check on received->owner shows the serving side
    // replaces it with the sender's effective uid.
    XpcEndpoint endpoint { "corvantis-xpc-00", 12345 };
    Latch<bool> stored;
    proxy->setGssServerEndpointWithGssServerEndpoint(endpoint, [&](bool ok) { stored.set(ok); });
    EXPECT_EQ(stored.wait(), true);
    auto received = extension->receivedEndpoint.wait();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->name, endpoint.name);
    EXPECT_EQ(received->owner, ::geteuid()); // the sender, not what the sender claimed
}

TEST_F(IPCProtocolsTest, SixthTickValueKeepsAbsentApartFromEmpty)
{
    struct Case {
        const char* name;
        std::optional<std::string> loop;
    };
    // Three cases separate nullopt, an empty string and a non-empty name; one connection serves
    // all three in turn.
    const Case cases[] = { { "absent", std::nullopt }, { "empty", std::string() }, { "name", std::string("app") } };
    auto extension = std::make_shared<FakeExtension>();
    auto connection
        = serve(IPCExportedObject::forIPCExtension(extension), IPCProtocol::IPCExtension, IPCProtocol::IPCExtension);
    auto proxy = IPCRemoteObject::proxyAs<IPCExtension>(connection);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the call because FakeExtension reads loop when the request arrives.
        extension->loop = c.loop;
        using Tick
            = std::tuple<std::string, std::string, std::string, PlistData, PlistData, std::optional<std::string>>;
        Latch<Tick> tick;
        proxy->retriveTickDataWithReply([&](std::string s, std::string l, std::string cn, PlistData up, PlistData down,
                                            std::optional<std::string> loop) {
            tick.set(Tick { s, l, cn, up, down, loop });
        });
        auto got = tick.wait();
        ASSERT_TRUE(got);
        // The expected sixth value is c.loop itself, so an empty string arriving as absent, or the
        // reverse, fails here.
        EXPECT_EQ(*got, Tick("stat", "log", "conn", PlistData { 1 }, PlistData { 2, 3 }, c.loop));
    }
}

TEST_F(IPCProtocolsTest, OneObjectServesBothHellos)
{
    auto both = std::make_shared<BothHellos>();
    // Two listeners export the same object through different protocol wrappers; each hello must
    // reach BothHellos::helloWithVersion.
    auto base
        = serve(IPCExportedObject::forIPCBaseProtcol(both), IPCProtocol::IPCBaseProtcol, IPCProtocol::IPCBaseProtcol);
    auto gss = serve(IPCExportedObject::forGssIPCProtcol(both), IPCProtocol::GssIPCProtcol, IPCProtocol::GssIPCProtcol);
    Latch<std::string> fromBase;
    Latch<std::string> fromGss;
    IPCRemoteObject::proxyAs<IPCBaseProtcol>(base)->helloWithVersion("11", [&](std::string v) { fromBase.set(v); });
    IPCRemoteObject::proxyAs<GssIPCProtcol>(gss)->helloWithVersion("12", [&](std::string v) { fromGss.set(v); });
    EXPECT_EQ(fromBase.wait(), "both:11");
    EXPECT_EQ(fromGss.wait(), "both:12");

    using Token = std::tuple<bool, std::string, PlistData>;
    Latch<Token> token;
    IPCRemoteObject::proxyAs<GssIPCProtcol>(gss)->retriveTokenWithProxyHostname(
        "proxy.test", [&](bool ok, std::string text, PlistData data) {
            token.set(Token { ok, text, data });
        });
    // The hostname is echoed in the text, confirming the argument crossed along with the false
    // flag and empty data.
    EXPECT_EQ(token.wait(), Token(false, "no token for proxy.test", {}));
}

TEST_F(IPCProtocolsTest, TypedViewFollowsTheRemoteInterface)
{
    struct Case {
        IPCProtocol remote;
        bool base, extension, runHelper, gss;
    };
    // Each row lists which proxy types a remote interface admits: the extension and run-helper
    // interfaces also admit the base protocol, while the GSS interface admits only its own type.
    const Case cases[] = {
        { IPCProtocol::IPCExtension, true, true, false, false },
        { IPCProtocol::IPCRunHelperProtcol, true, false, true, false },
        { IPCProtocol::IPCBaseProtcol, true, false, false, false },
        { IPCProtocol::GssIPCProtcol, false, false, false, true },
    };
    for (const Case& c : cases) {
        // No call is made, so the service never needs to exist; proxyAs depends only on the remote
        // interface that was set.
        auto connection = XpcConnection::createForService("unused");
        connection->setRemoteObjectInterface(IPCInterfaces::interfaceWithProtocol(c.remote));
        EXPECT_EQ(IPCRemoteObject::proxyAs<IPCBaseProtcol>(connection) != nullptr, c.base);
        EXPECT_EQ(IPCRemoteObject::proxyAs<IPCExtension>(connection) != nullptr, c.extension);
        EXPECT_EQ(IPCRemoteObject::proxyAs<IPCRunHelperProtcol>(connection) != nullptr, c.runHelper);
        EXPECT_EQ(IPCRemoteObject::proxyAs<GssIPCProtcol>(connection) != nullptr, c.gss);
    }
    auto bare = XpcConnection::createForService("unused");
    // A connection with no remote interface yields no proxy at all.
    EXPECT_FALSE(IPCRemoteObject::proxyAs<IPCBaseProtcol>(bare));
}

TEST_F(IPCProtocolsTest, SelectorTheObjectDoesNotServeEndsTheLinkInsteadOfHanging)
{
    // Exported with the extension's interface, but the object only knows the hello.
    auto both = std::make_shared<BothHellos>();
    // The object is wrapped for the base protocol but exported under the extension interface, so
    // only hello has an implementation behind it.
    auto connection
        = serve(IPCExportedObject::forIPCBaseProtcol(both), IPCProtocol::IPCExtension, IPCProtocol::IPCExtension);
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared through a pointer so it stays alive if the handler runs after the test
    // body returns.
    connection->setInterruptionHandler([interrupted] { *interrupted = true; });
    auto proxy = IPCRemoteObject::proxyAs<IPCExtension>(connection);
    Latch<std::string> hello;
    proxy->helloWithVersion("x", [&](std::string v) { hello.set(v); });
    EXPECT_EQ(hello.wait(), "both:x");
    // A null reply suffices because no answer is expected; the test waits for the interruption
    // instead.
    proxy->retriveTickDataWithReply(nullptr);
    EXPECT_TRUE(test::waitUntil([&] { return interrupted->load(); }));
    // The log line names the unanswered selector; joined() prints the whole capture when the check
    // fails.
    EXPECT_TRUE(m_log.contains("no exported object answers \"retriveTickDataWithReply:\"")) << m_log.joined();
}

} // namespace
} // namespace corvantis
