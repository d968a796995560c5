// How the daemon reads its capture options from its command line.

#include "extension/daemon/ExtensionStartup.h"
#include "platform/DefaultsStore.h"

#include <gtest/gtest.h>

namespace corvantis::test {
namespace {

// Sets the command line for one case and leaves none behind.
class CaptureOptionsTest : public ::testing::Test {
protected:
    // Clears the arguments on the shared standard store, so the next test starts from an empty
    // command line.
    void TearDown() override { DefaultsStore::standard().setArguments({}); }
    // Sets `arguments` on the standard store and parses them; setting must come first, because the
    // parse takes no arguments of its own.
    Result<SystemCaptureOptions> Read(const std::vector<std::string>& arguments)
    {
        DefaultsStore::standard().setArguments(arguments);
        return CaptureOptionsFromArguments();
    }
};

TEST_F(CaptureOptionsTest, TheDefaultsAndTheNumbersGiven)
{
    // With no arguments, the routes take the capture's tproxy mark, and the route table takes the
    // value of the socket mark.
    const auto defaults = Read({});
    ASSERT_TRUE(defaults.ok()) << defaults.status().message();
    EXPECT_EQ(defaults.value().capture.ownMark, 0x5a17u);
    EXPECT_EQ(defaults.value().capture.tproxyMark, 0x5a18u);
    EXPECT_EQ(defaults.value().routes.tproxyMark, 0x5a18u);
    EXPECT_EQ(defaults.value().routes.table, 0x5a17u);
    EXPECT_EQ(defaults.value().routes.protocol, 0x5a);
    EXPECT_FALSE(defaults.value().external);
    EXPECT_EQ(defaults.value().listenPort, 0);
    EXPECT_EQ(defaults.value().accountShare, 0.5);

    // Numbers are read in hex ("0x77") or decimal ("120"). A single "-TproxyMark" sets both the
    // capture mark and the route mark. "-AccountShare" 80 is read as a percentage and gives 0.8.
    const auto given = Read({ "-SocketMark", "0x77", "-TproxyMark", "120", "-RouteTable", "0x10000", "-RouteProtocol",
        "200", "-FlowCapture", "external", "-FlowListen", "41000", "-AllowedUid", "1000", "-AccountShare", "80" });
    ASSERT_TRUE(given.ok()) << given.status().message();
    EXPECT_EQ(given.value().capture.ownMark, 0x77u);
    EXPECT_EQ(given.value().capture.tproxyMark, 120u);
    EXPECT_EQ(given.value().routes.tproxyMark, 120u);
    EXPECT_EQ(given.value().routes.table, 0x10000u);
    EXPECT_EQ(given.value().routes.protocol, 200);
    EXPECT_TRUE(given.value().external);
    EXPECT_EQ(given.value().listenPort, 41000);
    EXPECT_EQ(given.value().accountShare, 0.8);
    // The allowed uid is read from the same store, apart from the options result.
    EXPECT_EQ(AllowedUidFromArguments(), 1000u);
}

TEST_F(CaptureOptionsTest, AnOptionThatDoesNotFitIsAnErrorNamingIt)
{
    struct Case {
        std::vector<std::string> arguments;
        const char* named;
    };
    // Each case gives one option and one value that the parse refuses: text, a negative number, a
    // value wider than 32 bits, zero, a value with a trailing letter, an unknown capture mode, or
    // values outside the accepted range.
    const Case cases[] = {
        { { "-SocketMark", "mark" }, "-SocketMark" },
        { { "-SocketMark", "-1" }, "-SocketMark" },
        { { "-SocketMark", "0x1ffffffff" }, "-SocketMark" },
        { { "-SocketMark", "0" }, "-SocketMark" },
        { { "-TproxyMark", "0x5a17" }, "-TproxyMark" },
        { { "-RouteTable", "254" }, "-RouteTable" },
        { { "-RouteTable", "0" }, "-RouteTable" },
        { { "-RouteProtocol", "256" }, "-RouteProtocol" },
        { { "-RouteProtocol", "4" }, "-RouteProtocol" },
        { { "-FlowListen", "65536" }, "-FlowListen" },
        { { "-FlowListen", "80x" }, "-FlowListen" },
        { { "-FlowCapture", "internal" }, "-FlowCapture" },
        { { "-AccountShare", "0" }, "-AccountShare" },
        { { "-AccountShare", "101" }, "-AccountShare" },
    };
    for (const Case& c : cases) {
        // Each case has two elements, so the trace reads as the option and then its value.
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        const auto read = Read(c.arguments);
        ASSERT_FALSE(read.ok());
        // The error message must name the option that failed.
        EXPECT_NE(read.status().message().find(c.named), std::string::npos) << read.status().message();
    }
}

} // namespace
} // namespace corvantis::test
