/*
 * Tests local identity and network change detection: merging own host names, splitting local
 * address texts into IPv4 and IPv6 lists, and numeric address order. It also runs CNetworkWatcher
 * inside a private network namespace. The fixture builds a veth pair and a resolver file, and the
 * watcher tests make real kernel changes with ip commands. They then poll the CoreTestApp with
 * waitUntil until the watching thread has applied each change. One test calls NetworkChanged
 * directly instead of starting the thread, so each call is one detection pass, read and cleared
 * with TakeNetworkChange.
 */
#include "core/profile/NetworkWatcher.h"

#include "platform/HostNames.h"
#include "tests/profile/CoreAppTestSupport.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>

namespace corvantis {
namespace {

using test::CoreTestApp;
using test::waitUntil;

// inet_pton fills the address in network byte order; the EXPECT reports bad test text without
// stopping the test.
uint32_t v4(const char* text)
{
    uint32_t address = 0;
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address;
}

IPv6Addr v6(const char* text)
{
    IPv6Addr address {};
    EXPECT_EQ(inet_pton(AF_INET6, text, address.data()), 1) << text;
    return address;
}

// The machine's short host name in lower case, as the own-name list holds it.
std::string shortHostNameForTest()
{
    // Each byte is lowered through unsigned char, because std::tolower on a negative char value is
    // undefined.
    std::string name = shortHostName(kernelHostName());
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// MergeOwnNames lowers each candidate, drops empty texts and a trailing dot, and keeps the first
// occurrence of each name in input order. A name with an extra label counts as a separate entry.
TEST(LocalIdentity, OwnNamesAreLowerCaseAndEnterOnce)
{
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases {
        { "host name and its short form", { "Box.Example.Org", "Box", "" }, { "box.example.org", "box" } },
        { "same name from two sources in other case", { "box", "BOX", "Box" }, { "box" } },
        { "a trailing dot names the same host", { "box", "box." }, { "box" } },
        { "a longer name is another name", { "box", "box.lan" }, { "box", "box.lan" } },
        { "pretty name kept", { "box", "box", "Jane's Laptop" }, { "box", "jane's laptop" } },
        { "nothing known", { "", "", "" }, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MergeOwnNames(c.candidates), c.expected);
    }
}

TEST(LocalIdentity, AddressTextsAreSortedByFamilyAndUnknownOnesSkipped)
{
    const OwnAddresses out = SortLocalAddresses({ "127.0.0.1", "::1", "fe80::1", "10.1.2.3", "not-an-address", "" });
    EXPECT_EQ(out.ipv4, (std::vector<uint32_t> { v4("127.0.0.1"), v4("10.1.2.3") }));
    EXPECT_EQ(out.ipv6, (std::vector<IPv6Addr> { v6("::1"), v6("fe80::1") }));
}

TEST(LocalIdentity, UpdateFillsTheCoreObjectFromTheMachine)
{
    CoreTestApp app;
    EXPECT_FALSE(app.IsOwnIPv4(v4("127.0.0.1")));
    // The path argument does not exist, yet the call returns 1 and still records the loopback
    // address and the host name.
    EXPECT_EQ(UpdateLocalIdentity(app, "/nonexistent"), 1);
    EXPECT_TRUE(app.IsOwnIPv4(v4("127.0.0.1")));
    EXPECT_TRUE(app.IsOwnHostName(shortHostNameForTest()));
}

TEST(AddressOrder, NumericOrder)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    for (const Case& c : std::vector<Case> {
             { "1.2.3.4", "1.2.3.5", true },
             { "1.2.3.5", "1.2.3.4", false },
             { "9.0.0.0", "10.0.0.0", true }, // by value, not by the bytes of a little-endian word
             { "0.0.0.255", "0.0.1.0", true },
             { "10.0.0.1", "10.0.0.1", false },
         }) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(LessIPv4(v4(c.a), v4(c.b)), c.less);
    }
    // ::ff00:0:0:0 expands to 0:0:0:0:ff00:0:0:0 and ::1:0:0:0:0 to 0:0:0:1:0:0:0:0. The fourth
    // group, 0 against 1, decides "less" despite the larger later group.
    for (const Case& c : std::vector<Case> {
             { "::1", "::2", true },
             { "::2", "::1", false },
             { "1::", "::ffff:ffff:ffff:ffff", false }, // the first half decides
             { "0:0:0:1::", "0:0:0:0:ffff::", false },
             { "fe80::1", "fe80::1", false },
             { "::ff00:0:0:0", "::1:0:0:0:0", true },
         }) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(LessIPv6(v6(c.a), v6(c.b)), c.less);
    }
}

// A namespace with a veth pair "wa"/"wb", both up, and a temporary resolver file.
class NetworkWatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Creating the namespace or the veth pair needs privileges. Any failure skips the test
        // instead of failing it, and GTEST_SKIP in SetUp also skips the test body.
        ns = std::make_unique<test::NetNamespace>("netw");
        if (!ns->valid() || !ns->run("ip link add name wa type veth peer name wb") || !ns->run("ip link set wa up")
            || !ns->run("ip link set wb up"))
            GTEST_SKIP() << "needs root and iproute2 network namespaces";
        std::ofstream(resolv) << "nameserver 10.60.0.53\n";
    }

    // The watcher is given the temporary resolver file's path through this Config.
    NetlinkWatcher::Config config() const { return NetlinkWatcher::Config { { resolv.string() } }; }

    std::unique_ptr<test::NetNamespace> ns;
    test::TempDir dir;
    // Built from dir, so it must stay declared after dir for the initialization order to hold.
    std::filesystem::path resolv = dir / "resolv.conf";
};

// Everything runs inside the namespace, so the watcher sees only wa and wb. Each ip command is
// followed by waitUntil because the watcher applies changes on its own thread.
TEST_F(NetworkWatcherTest, OwnAddressesAndBaseInterfaceFollowTheNetwork)
{
    ASSERT_TRUE(ns->runInside([&] {
        CoreTestApp app;
        CNetworkWatcher watcher(app, config(), "/nonexistent");
        ASSERT_EQ(watcher.WatchForNetworkChanges(), CNetworkWatcher::kWatching);
        EXPECT_EQ(watcher.WatchForNetworkChanges(), CNetworkWatcher::kWatching); // a second start changes nothing
        const int32_t wa = static_cast<int32_t>(if_nametoindex("wa"));
        const int32_t wb = static_cast<int32_t>(if_nametoindex("wb"));
        ASSERT_GT(wa, 0);
        ASSERT_GT(wb, 0);

        ASSERT_TRUE(ns->run("ip addr add 10.60.0.1/24 dev wa"));
        EXPECT_TRUE(waitUntil([&] { return app.IsOwnIPv4(v4("10.60.0.1")); }));
        // Adding an IPv4 address also makes its IPv4-mapped IPv6 form an own address.
        EXPECT_TRUE(app.IsOwnIPv6(v6("::ffff:10.60.0.1")));
        EXPECT_TRUE(app.IsOwnHostName(shortHostNameForTest()));

        ASSERT_TRUE(ns->run("ip -6 addr add fd60::1/64 dev wb nodad"));
        EXPECT_TRUE(waitUntil([&] { return app.IsOwnIPv6(v6("fd60::1")); }));

        ASSERT_TRUE(ns->run("ip addr del 10.60.0.1/24 dev wa"));
        EXPECT_TRUE(waitUntil([&] { return !app.IsOwnIPv4(v4("10.60.0.1")); }));
        // Removing the IPv4 address on wa leaves the IPv6 address on wb as own.
        EXPECT_TRUE(app.IsOwnIPv6(v6("fd60::1")));

        ASSERT_TRUE(ns->run("ip route add default dev wa"));
        // The base interface follows the IPv4 default route as it moves from wa to wb.
        EXPECT_TRUE(waitUntil([&] { return GetBaseInterfaceIndex() == wa; }));
        ASSERT_TRUE(ns->run("ip route replace default dev wb"));
        EXPECT_TRUE(waitUntil([&] { return GetBaseInterfaceIndex() == wb; }));

        // Without any default route the last base interface stays; a change is still reported.
        app.TakeNetworkChange();
        // The mark was cleared just before, so the change seen after this deletion belongs to it.
        ASSERT_TRUE(ns->run("ip route del default"));
        EXPECT_TRUE(waitUntil([&] { return app.TakeNetworkChange(); }));
        EXPECT_EQ(GetBaseInterfaceIndex(), wb);

        // With no IPv4 default the IPv6 one decides.
        ASSERT_TRUE(ns->run("ip -6 route add default dev wa"));
        EXPECT_TRUE(waitUntil([&] { return GetBaseInterfaceIndex() == wa; }));

        // Stopped inside the lambda, before app and watcher are destroyed at its end.
        watcher.Stop();
    }));
}

// A new resolver file renamed over the watched path must count as a change. Setting the links down
// first gives a quiet state to measure from.
TEST_F(NetworkWatcherTest, AResolverFileChangeWakesTheDetection)
{
    ASSERT_TRUE(ns->runInside([&] {
        CoreTestApp app;
        CNetworkWatcher watcher(app, config(), "/nonexistent");
        ASSERT_EQ(watcher.WatchForNetworkChanges(), CNetworkWatcher::kWatching);
        // Let the link's own late messages pass, then start from a clear mark.
        ASSERT_TRUE(ns->run("ip link set wa down && ip link set wb down"));
        EXPECT_TRUE(waitUntil([&] { return app.TakeNetworkChange(); }));
        // The wait above cleared the mark once; this second take drops any mark set by later
        // messages from the links.
        app.TakeNetworkChange();

        const auto temp = dir / "resolv.conf.tmp";
        std::ofstream(temp) << "nameserver 10.60.0.54\n";
        // rename replaces the file in one step, so the watcher sees a new file at the path rather
        // than an edit in place.
        std::filesystem::rename(temp, resolv);
        EXPECT_TRUE(waitUntil([&] { return app.TakeNetworkChange(); }));
        watcher.Stop();
    }));
}

TEST_F(NetworkWatcherTest, OnlyARealChangeWakesTheDetection)
{
    // Routers and address leases refresh the lifetimes of addresses that stay as they are, and the kernel reports
    // each refresh; a resolver file is often rewritten with the same servers. None of them is a change of network.
    ASSERT_TRUE(ns->run("ip addr add 10.60.0.1/24 dev wa valid_lft 1000 preferred_lft 1000"));
    // nodad lets the IPv6 address be used at once, without waiting for duplicate detection.
    ASSERT_TRUE(ns->run("ip -6 addr add fd60::1/64 dev wb nodad valid_lft 1000 preferred_lft 1000"));
    ASSERT_TRUE(ns->runInside([&] {
        CoreTestApp app;
        // The watching thread is not started: each call stands for one burst of messages from the kernel or of
        // file events, and what follows it.
        CNetworkWatcher watcher(app, config(), "/nonexistent");
        // The first pass has nothing earlier to compare with, so it reports a change and records
        // the addresses present.
        watcher.NetworkChanged();
        ASSERT_TRUE(app.TakeNetworkChange()) << "the first look is news";
        ASSERT_TRUE(app.IsOwnIPv4(v4("10.60.0.1")));

        struct Case {
            const char* name;
            std::string command; // run in the namespace; empty for none
            const char* resolver; // written to the resolver file; nullptr for no write
            bool change;
        };
        const Case cases[] = {
            { "nothing", "", nullptr, false },
            { "IPv4 lifetime refresh", "ip addr change 10.60.0.1/24 dev wa valid_lft 2000 preferred_lft 2000", nullptr,
                false },
            { "IPv6 lifetime refresh", "ip -6 addr change fd60::1/64 dev wb valid_lft 2000 preferred_lft 2000", nullptr,
                false },
            { "resolver file rewritten as it was", "", "nameserver 10.60.0.53\n", false },
            { "address added", "ip addr add 10.60.0.2/24 dev wa", nullptr, true },
            { "address removed", "ip addr del 10.60.0.2/24 dev wa", nullptr, true },
            { "default route", "ip route add default dev wa", nullptr, true },
            { "default route moved", "ip route replace default dev wb", nullptr, true },
            { "default route gone", "ip route del default", nullptr, true },
            { "link down", "ip link set wa down", nullptr, true },
            { "link up", "ip link set wa up", nullptr, true },
            { "other name servers", "", "nameserver 10.60.0.54\n", true },
            { "resolver file gone", "rm " + resolv.string(), nullptr, true },
        };
        // Rows run in order, and each depends on the state the earlier ones left. The added
        // address is removed in the next row, the route is added, moved and removed, the link goes
        // down then up, and the last row deletes the resolver file.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (!c.command.empty()) {
                ASSERT_TRUE(ns->run(c.command));
            }
            if (c.resolver)
                std::ofstream(resolv) << c.resolver;
            watcher.NetworkChanged();
            // Lifetime refreshes and an unchanged resolver file must compare equal to the last
            // pass; every other row must differ from it.
            EXPECT_EQ(app.TakeNetworkChange(), c.change);
        }
        EXPECT_TRUE(app.IsOwnIPv4(v4("10.60.0.1")));
        EXPECT_FALSE(app.IsOwnIPv4(v4("10.60.0.2")));
    }));
}

// The resolver file's directory does not exist here, and the watch reports kSubscribeFailed. Even
// so the base interface is looked up once, finding wb through the default route made before the
// watcher.
TEST_F(NetworkWatcherTest, AFailedSubscriptionStillFindsTheBaseInterfaceOnce)
{
    ASSERT_TRUE(ns->run("ip route add default dev wb metric 7"));
    ASSERT_TRUE(ns->runInside([&] {
        CoreTestApp app;
        CNetworkWatcher watcher(app, NetlinkWatcher::Config { { (dir / "absent" / "resolv.conf").string() } });
        EXPECT_EQ(watcher.WatchForNetworkChanges(), CNetworkWatcher::kSubscribeFailed);
        EXPECT_EQ(GetBaseInterfaceIndex(), static_cast<int32_t>(if_nametoindex("wb")));
    }));
}

} // namespace
} // namespace corvantis
