#include "os/netext/SystemCapture.h"

#include "extension/daemon/FilterDataProvider.h"
#include "os/netext/NEProviderHost.h"
#include "os/netext/NflogReader.h"
#include "os/netext/NftTable.h"
#include "os/netext/PolicyRoutes.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Wait.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvantis {
namespace {

using test::NetNamespace;

// The routes and rules that carry the capture's route protocol (0x5a), and its table, as the kernel lists them.
constexpr const char* kOurRoutes = "{ ip rule; ip -6 rule; } | grep -w 'proto 90'; ip route show table all proto 90; "
                                   "ip -6 route show table all proto 90";
constexpr const char* kOurTable = "nft list tables | grep -w corvantis";

// A daemon that runs: its owned table with the DNS proxy's chains, its policy routing and its placeholder routes,
// all made through one handle that stays open while `body` runs. Runs on the calling thread, which is inside `ns`.
void WhileADaemonRuns(const SystemCaptureOptions& options, const std::function<void()>& body)
{
    NftCapture capture = options.capture;
    capture.tcpPort = 41001;
    capture.udpPort = 41002;
    auto table = NftTable::open(capture);
    ASSERT_TRUE(table.ok()) << table.status().message();
    ASSERT_TRUE(InstallPolicyRouting(options.routes).ok());
    ASSERT_TRUE(InstallPlaceholderRoutes(options.routes, 33).ok());
    const Status loaded = table.value()->setSection("dns", CompileDnsProxyChains(capture));
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    body();
}

// A cleanup, and a second daemon's start, while a daemon runs leave that daemon's table and routes alone: without
// its routes its captured datagrams and its placeholder addresses would go nowhere. Once it has ended, both take
// what it left.
TEST(SystemCapture, LeavesARunningDaemonsTableAndRoutesAlone)
{
    enum class Step { Cleanup, Open };
    for (const Step step : { Step::Cleanup, Step::Open }) {
        SCOPED_TRACE(step == Step::Cleanup ? "cleanup" : "open");
        NetNamespace ns("capture");
        if (!ns.valid())
            GTEST_SKIP() << "needs root";
        const SystemCaptureOptions options;
        NEProviderHost host;
        ASSERT_TRUE(ns.runInside([&] {
            WhileADaemonRuns(options, [&] {
                if (step == Step::Cleanup) {
                    const Status cleaned = SystemCapture::cleanup(options);
                    EXPECT_FALSE(cleaned.ok());
                    EXPECT_EQ(cleaned.errnum(), EBUSY) << cleaned.message();
                } else {
                    auto second = SystemCapture::open(options, host);
                    EXPECT_FALSE(second.ok());
                    EXPECT_EQ(second.status().errnum(), EBUSY) << second.status().message();
                }
                EXPECT_NE(ns.output(kOurRoutes).find("fwmark 0x5a18"), std::string::npos) << ns.output(kOurRoutes);
                EXPECT_NE(ns.output(kOurRoutes).find("33.0.0.0/8"), std::string::npos) << ns.output(kOurRoutes);
                EXPECT_FALSE(ns.output(kOurTable).empty());
            });
            // The daemon has ended: the kernel took its table, and a cleanup takes its routes.
            const Status cleaned = SystemCapture::cleanup(options);
            EXPECT_TRUE(cleaned.ok()) << cleaned.message();
        }));
        EXPECT_EQ(ns.output(kOurRoutes), "");
        EXPECT_EQ(ns.output(kOurTable), "");
    }
}

// A table no running process owns (loaded by hand, say) goes with a cleanup, and so do the routes beside it.
TEST(SystemCapture, CleanupTakesALeftTableAndTheRoutes)
{
    NetNamespace ns("capture");
    if (!ns.valid())
        GTEST_SKIP() << "needs root";
    const SystemCaptureOptions options;
    ASSERT_TRUE(ns.run("nft add table inet corvantis"));
    ASSERT_TRUE(ns.runInside([&] {
        ASSERT_TRUE(InstallPolicyRouting(options.routes).ok());
        const Status cleaned = SystemCapture::cleanup(options);
        EXPECT_TRUE(cleaned.ok()) << cleaned.message();
    }));
    EXPECT_EQ(ns.output(kOurRoutes), "");
    EXPECT_EQ(ns.output(kOurTable), "");
}

// A DNS proxy whose flow code holds each TCP flow it is offered until the test lets go, then declines it.
class HoldingDnsProxy final : public NEAppProxyProvider {
public:
    void startProxy(Completion completion) override { completion(std::nullopt); }
    void stopProxy(int, std::function<void()> completion) override
    {
        if (completion)
            completion();
    }
    bool handleNewFlow(const std::shared_ptr<NEAppProxyFlow>&) override
    {
        offered = true;
        test::waitUntil([&] { return released.load(); });
        return false;
    }
    bool handleNewUDPFlow(const NEAppProxyUDPFlowPtr&, const NWEndpoint&) override { return false; }

    std::atomic<bool> offered { false };
    std::atomic<bool> released { false };
};

// The capture's end takes its table out before it waits for its flows to end: a connection made meanwhile goes
// where it was going, not to a listener that no longer takes connections.
TEST(SystemCapture, ItsEndTakesTheTableOutBeforeWaitingForTheFlows)
{
    NetNamespace ns("capture");
    if (!ns.valid())
        GTEST_SKIP() << "needs root";
    auto proxy = std::make_shared<HoldingDnsProxy>();
    NEProviderHost host;
    host.setFactories(
        [proxy](ProviderKind kind) -> std::shared_ptr<NEAppProxyProvider> {
            return kind == ProviderKind::DnsProxy ? proxy : nullptr;
        },
        nullptr);
    std::unique_ptr<SystemCapture> capture;
    pid_t client = -1;
    ASSERT_TRUE(ns.runInside([&] {
        auto opened = SystemCapture::open(SystemCaptureOptions(), host);
        ASSERT_TRUE(opened.ok()) << opened.status().message();
        capture = std::move(opened.value());
        host.start(ProviderKind::DnsProxy, [](std::optional<FlowError> error) { EXPECT_FALSE(error); });
        // A DNS connection of another process (the capture's own are never offered), caught and offered to the
        // flow code, which holds it. The process makes system calls only, and waits to be ended.
        client = ::fork();
        if (client == 0) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in server {};
            server.sin_family = AF_INET;
            server.sin_port = htons(53);
            server.sin_addr.s_addr = htonl(0x7f000009);
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
            for (;;)
                ::pause();
        }
    }));
    ASSERT_GT(client, 0);
    const auto endClient = [client] {
        ::kill(client, SIGKILL);
        ::waitpid(client, nullptr, 0);
    };
    if (!capture || !test::waitUntil([&] { return proxy->offered.load(); })) {
        endClient();
        proxy->released = true;
        FAIL() << "the connection was not offered: " << ns.output("nft list ruleset; ss -tanp");
    }
    EXPECT_FALSE(ns.output(kOurTable).empty());

    std::thread ending([&] { ns.runInside([&] { capture.reset(); }); });
    EXPECT_TRUE(test::waitUntil([&] { return ns.output(kOurTable).empty(); }))
        << "the table stayed while the capture waited for its flows";
    proxy->released = true;
    ending.join();
    endClient();
    EXPECT_EQ(ns.output(kOurTable), "");
    EXPECT_EQ(ns.output(kOurRoutes), "");
}

// A capture opened inside a namespace of the test's own, with a host whose providers the test starts there.
class CaptureStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ns.valid())
            GTEST_SKIP() << "needs root";
    }
    // The capture ends inside the namespace however the test ends: its end takes routes out where it runs.
    void TearDown() override
    {
        for (const ProviderKind kind : { ProviderKind::DnsProxy, ProviderKind::ContentFilter })
            host.stop(kind, 0, nullptr);
        ns.runInside([&] { capture.reset(); });
    }

    // Opens the capture inside the namespace after `before` ran there.
    bool openCapture(const std::function<void()>& before)
    {
        ns.runInside([&] {
            before();
            auto opened = SystemCapture::open(options, host);
            ASSERT_TRUE(opened.ok()) << opened.status().message();
            capture = std::move(opened.value());
        });
        return capture != nullptr;
    }
    // What the start's completion of the provider of `kind`, started inside the namespace, got; nothing when it
    // did not complete.
    std::optional<std::optional<FlowError>> start(ProviderKind kind)
    {
        std::optional<std::optional<FlowError>> result;
        ns.runInside([&] { host.start(kind, [&](std::optional<FlowError> error) { result = error; }); });
        return result;
    }

    NetNamespace ns { "capture" };
    const SystemCaptureOptions options;
    NEProviderHost host;
    std::unique_ptr<SystemCapture> capture;
};

// The content filter sees traffic only through its taps' log group. While another socket holds the group the
// filter's start fails with the reason, loads no rules and stays stopped; once the group is free, the next start
// reads it.
TEST_F(CaptureStartTest, AFilterWhoseTapsCannotBeReadFailsToStart)
{
    host.setFactories(nullptr, [] { return std::make_shared<FilterDataProvider>(); });
    std::unique_ptr<NflogReader> holder;
    ASSERT_TRUE(openCapture([&] {
        auto held = NflogReader::open(options.nflogGroup, nullptr);
        ASSERT_TRUE(held.ok()) << held.status().message();
        holder = std::move(held.value());
    }));
    ASSERT_TRUE(holder);
    constexpr const char* kFilterChains = "nft list table inet corvantis | grep -c 'log group'";

    const auto refused = start(ProviderKind::ContentFilter);
    ASSERT_TRUE(refused.has_value());
    ASSERT_TRUE(refused->has_value()) << "the filter started while its taps could not be read";
    EXPECT_NE((*refused)->description.find("nflog group"), std::string::npos) << (*refused)->description;
    EXPECT_EQ(host.status(ProviderKind::ContentFilter), SessionStatus::Disconnected);
    EXPECT_EQ(ns.output(kFilterChains), "0\n");

    holder.reset();
    const auto started = start(ProviderKind::ContentFilter);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->has_value()) << (*started)->description;
    EXPECT_EQ(host.status(ProviderKind::ContentFilter), SessionStatus::Connected);
    EXPECT_NE(ns.output(kFilterChains), "0\n");
}

// The DNS proxy's rules are what bring it the machine's DNS traffic. When they cannot be loaded (here another
// process took the table meanwhile) its start fails with the reason and it stays stopped; once the table is
// free, the next start loads them.
TEST_F(CaptureStartTest, ADnsProxyWhoseRulesCannotLoadFailsToStart)
{
    auto proxy = std::make_shared<HoldingDnsProxy>();
    proxy->released = true;
    host.setFactories(
        [proxy](ProviderKind kind) -> std::shared_ptr<NEAppProxyProvider> {
            return kind == ProviderKind::DnsProxy ? proxy : nullptr;
        },
        nullptr);
    std::unique_ptr<NftTable> other;
    NftCapture taken = options.capture;
    taken.tcpPort = 41001;
    taken.udpPort = 41002;
    // Taken after the capture's start, which would have refused to run beside it.
    ASSERT_TRUE(openCapture([] {}));
    ns.runInside([&] {
        auto table = NftTable::open(taken);
        ASSERT_TRUE(table.ok()) << table.status().message();
        const Status loaded = table.value()->setSection("dns", CompileDnsProxyChains(taken));
        ASSERT_TRUE(loaded.ok()) << loaded.message();
        other = std::move(table.value());
    });
    ASSERT_TRUE(other);
    const auto redirectsTo = [&](uint16_t port) {
        return ns.output("nft list table inet corvantis").find("redirect to :" + std::to_string(port))
            != std::string::npos;
    };

    const auto refused = start(ProviderKind::DnsProxy);
    ASSERT_TRUE(refused.has_value());
    ASSERT_TRUE(refused->has_value()) << "the DNS proxy started while its rules were not loaded";
    EXPECT_NE((*refused)->description.find("nftables"), std::string::npos) << (*refused)->description;
    EXPECT_EQ(host.status(ProviderKind::DnsProxy), SessionStatus::Disconnected);
    EXPECT_TRUE(redirectsTo(taken.tcpPort)) << "the other process's table was changed";

    other.reset();
    const auto started = start(ProviderKind::DnsProxy);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->has_value()) << (*started)->description;
    EXPECT_EQ(host.status(ProviderKind::DnsProxy), SessionStatus::Connected);
    EXPECT_TRUE(redirectsTo(capture->tcpPort())) << ns.output("nft list ruleset");
}

} // namespace
} // namespace corvantis
