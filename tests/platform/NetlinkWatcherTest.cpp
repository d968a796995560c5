/*
 * Tests NetlinkWatcher inside a throwaway network namespace. findBaseInterface must pick the
 * default route of the main table, preferring IPv4 and then the lowest metric. The change callback
 * must fire for address, route, link and resolver-file changes, including files reached through a
 * symbolic link. A missing watched folder must make open fail. The same file also checks the
 * host-name helpers. The namespace tests skip themselves when the namespace cannot be built.
 */
#include "platform/NetlinkWatcher.h"

#include "platform/HostNames.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <thread>

namespace corvantis {
namespace {

using test::waitUntil;
// A namespace with a veth pair "va"/"vb", both up, each with an address, and no default route.
class VethNamespace {
public:
    // ready stays false unless the namespace is valid and every command succeeds. The && chain
    // stops at the first failing command. nodad skips duplicate address detection, so the IPv6
    // addresses can be used at once.
    VethNamespace()
        : ns("nlw")
    {
        if (!ns.valid())
            return;
        ready = ns.run("ip link add name va type veth peer name vb") && ns.run("ip link set va up")
            && ns.run("ip link set vb up") && ns.run("ip addr add 10.71.0.1/24 dev va")
            && ns.run("ip addr add 10.72.0.1/24 dev vb") && ns.run("ip -6 addr add fd71::1/64 dev va nodad")
            && ns.run("ip -6 addr add fd72::1/64 dev vb nodad");
    }
    test::NetNamespace ns;
    bool ready = false;
};

// Writes a sibling file and renames it over path, so a watcher sees the file replaced rather than
// rewritten in place. Keeping the temporary file in the same folder keeps the rename on one
// filesystem.
void writeReplacing(const std::filesystem::path& path, const std::string& text)
{
    const auto temp = path.parent_path() / (path.filename().string() + ".new");
    std::ofstream(temp) << text;
    std::filesystem::rename(temp, path);
}

TEST(NetlinkWatcher, DefaultRouteIsTheLowestMetricOfItsFamily)
{
    VethNamespace net;
    if (!net.ready)
        GTEST_SKIP() << "needs root and iproute2 network namespaces";

    struct Case {
        const char* name;
        std::vector<std::string> commands;
        std::optional<std::string> expectedIf; // of findBaseInterface
        int expectedFamily;
    };
    // In "lower metric wins", vb with metric 50 beats va with metric 200. In "IPv4 before IPv6",
    // the IPv4 route on va wins even though an IPv6 default on vb exists.
    const std::vector<Case> cases {
        { "no default route", {}, std::nullopt, 0 },
        { "one IPv4 default", { "ip route add default dev va" }, "va", AF_INET },
        { "lower metric wins", { "ip route add default dev va metric 200", "ip route add default dev vb metric 50" },
            "vb", AF_INET },
        { "IPv4 before IPv6", { "ip route add default dev va", "ip -6 route add default dev vb" }, "va", AF_INET },
        { "IPv6 alone", { "ip -6 route add default dev vb" }, "vb", AF_INET6 },
        { "other tables do not count", { "ip route add default dev va table 100" }, std::nullopt, 0 },
        { "a host route is no default", { "ip route add 10.9.9.9/32 dev va" }, std::nullopt, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears every route a case may have added. "ip route del default" appears twice because
        // one case adds two IPv4 defaults. The trailing "true" keeps the line from failing when
        // some of the routes are absent.
        net.ns.run("ip route flush table 100; ip route del default; ip route del default; ip -6 route del default; "
                   "ip route del 10.9.9.9/32; true");
        for (const std::string& command : c.commands)
            ASSERT_TRUE(net.ns.run(command)) << command;
        // findBaseInterface must run inside the namespace to see that namespace's routing tables,
        // and if_nametoindex below must resolve names there too.
        ASSERT_TRUE(net.ns.runInside([&] {
            const std::optional<DefaultRoute> base = findBaseInterface();
            ASSERT_EQ(base.has_value(), c.expectedIf.has_value());
            if (!base)
                return;
            EXPECT_EQ(base->ifname, *c.expectedIf);
            EXPECT_EQ(base->family, c.expectedFamily);
            EXPECT_EQ(base->ifindex, static_cast<int>(if_nametoindex(c.expectedIf->c_str())));
        }));
    }
}

TEST(NetlinkWatcher, NoticesAddressRouteAndWatchedFileChanges)
{
    VethNamespace net;
    if (!net.ready)
        GTEST_SKIP() << "needs root and iproute2 network namespaces";
    test::TempDir dir;
    const auto resolv = dir / "resolv.conf";
    std::ofstream(resolv) << "nameserver 10.71.0.53\n";

    ASSERT_TRUE(net.ns.runInside([&] {
        std::atomic<int> changes { 0 };
        // changes is atomic because the callback may run on the thread that start creates, not on
        // the test's thread.
        NetlinkWatcher watcher(NetlinkWatcher::Config { { resolv.string() } }, [&] { ++changes; });
        std::string reason;
        // open and start return an empty optional on success and fill reason otherwise.
        ASSERT_FALSE(watcher.open(reason)) << reason;
        ASSERT_FALSE(watcher.start(reason)) << reason;

        const std::vector<std::pair<const char*, std::function<void()>>> steps {
            { "IPv4 address added", [&] { net.ns.run("ip addr add 10.71.0.9/24 dev va"); } },
            { "IPv4 address removed", [&] { net.ns.run("ip addr del 10.71.0.9/24 dev va"); } },
            { "IPv6 address added", [&] { net.ns.run("ip -6 addr add fd71::9/64 dev va nodad"); } },
            { "default route added", [&] { net.ns.run("ip route add default dev vb"); } },
            { "link down", [&] { net.ns.run("ip link set vb down"); } },
            { "resolver file replaced", [&] { writeReplacing(resolv, "nameserver 10.72.0.53\n"); } },
            { "resolver file rewritten in place", [&] { std::ofstream(resolv) << "nameserver 10.72.0.54\n"; } },
            { "resolver file deleted", [&] { std::filesystem::remove(resolv); } },
        };
        // The steps build on each other: the address is removed only after it was added, and vb
        // goes down while it carries the default route. Each step must raise the count above its
        // value just before that step.
        for (const auto& [name, step] : steps) {
            SCOPED_TRACE(name);
            const int before = changes.load();
            step();
            EXPECT_TRUE(waitUntil([&] { return changes.load() > before; }));
        }
        watcher.stop();
        EXPECT_FALSE(watcher.running());
    }));
}

// A watched resolver file that is a link to a stub file in another folder, with the watcher started.
class LinkedResolverFile : public ::testing::Test {
protected:
    // The link target "run/stub.conf" is relative, so it resolves against dir, where the link
    // itself stands.
    void SetUp() override
    {
        std::filesystem::create_directory(dir / "run");
        std::ofstream(dir / "run" / "stub.conf") << "nameserver 127.0.0.53\n";
        std::filesystem::create_symlink("run/stub.conf", dir / "resolv.conf");
        std::string reason;
        ASSERT_FALSE(watcher.open(reason)) << reason;
        ASSERT_FALSE(watcher.start(reason)) << reason;
    }

    test::TempDir dir;
    std::atomic<int> changes { 0 };
    // Members are initialised in declaration order, so dir and changes already exist when this
    // config and callback are built.
    NetlinkWatcher watcher { NetlinkWatcher::Config { { (dir / "resolv.conf").string() } }, [this] { ++changes; } };
};

TEST_F(LinkedResolverFile, FollowsTheTargetOfALinkedFile)
{
    // Only the link's target is replaced, so a change can be noticed only if the target's folder
    // is watched.
    writeReplacing(dir / "run" / "stub.conf", "nameserver 127.0.0.54\n");
    EXPECT_TRUE(waitUntil([&] { return changes.load() > 0; }));
}

// A resolver manager switched on or off points the link elsewhere: the new target's folder is followed from then on.
TEST_F(LinkedResolverFile, FollowsALinkedFileToItsNewTarget)
{
    std::filesystem::create_directory(dir / "other");
    std::ofstream(dir / "other" / "resolv.conf") << "nameserver 127.0.0.54\n";
    std::filesystem::create_symlink("other/resolv.conf", dir / "resolv.conf.new");
    // The new link replaces the old one in a single rename, so resolv.conf never goes missing
    // during the switch.
    std::filesystem::rename(dir / "resolv.conf.new", dir / "resolv.conf");
    EXPECT_TRUE(waitUntil([&] { return changes.load() > 0; }));
    // Let the burst of the switch pass before counting on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int before = changes.load();

    // Only the new target's folder can report this write.
    writeReplacing(dir / "other" / "resolv.conf", "nameserver 127.0.0.55\n");
    EXPECT_TRUE(waitUntil([&] { return changes.load() > before; }));
}

TEST(NetlinkWatcher, AMissingWatchedFolderFailsTheSubscriptionAndLeavesNothingOpen)
{
    test::TempDir dir;
    // The parent folder of the watched file does not exist.
    NetlinkWatcher watcher(NetlinkWatcher::Config { { (dir / "absent" / "resolv.conf").string() } }, [] {});
    std::string reason;
    const auto failure = watcher.open(reason);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, NetlinkWatcher::Failure::Subscribe);
    // The reason names the missing folder.
    EXPECT_NE(reason.find("absent"), std::string::npos) << reason;
    // After a failed open, start fails with Thread and nothing keeps running.
    EXPECT_EQ(watcher.start(reason), NetlinkWatcher::Failure::Thread);
    EXPECT_FALSE(watcher.running());
}

TEST(HostNames, ShortNameAndPrettyName)
{
    struct ShortCase {
        const char* full;
        const char* shortName;
    };
    // The short name is the text before the first dot, so ".odd" gives an empty name.
    for (const ShortCase& c :
        std::vector<ShortCase> { { "box", "box" }, { "box.example.org", "box" }, { "", "" }, { ".odd", "" } }) {
        SCOPED_TRACE(c.full);
        EXPECT_EQ(shortHostName(c.full), c.shortName);
    }

    struct PrettyCase {
        const char* name;
        const char* file; // nullptr: no file
        const char* expected;
    };
    test::TempDir dir;
    // The value of PRETTY_HOSTNAME is returned with its quotes removed and backslash escapes
    // resolved. A missing key or a missing file gives "".
    for (const PrettyCase& c : std::vector<PrettyCase> {
             { "double quotes", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Jane's Laptop\"\n", "Jane's Laptop" },
             { "single quotes", "PRETTY_HOSTNAME='Lab \"A\"'\n", "Lab \"A\"" },
             { "escaped", "PRETTY_HOSTNAME=My\\ Box\n", "My Box" },
             { "no value", "CHASSIS=server\n", "" },
             { "no file", nullptr, "" },
         }) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file named after the case. "no file" writes nothing, so the path
        // does not exist.
        const auto path = dir / c.name;
        if (c.file)
            std::ofstream(path) << c.file;
        EXPECT_EQ(prettyHostName(path.string()), c.expected);
    }
    EXPECT_FALSE(kernelHostName().empty());
}

} // namespace
} // namespace corvantis
