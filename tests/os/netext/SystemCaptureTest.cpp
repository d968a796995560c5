#include "os/netext/SystemCapture.h"

#include "os/netext/NEProviderHost.h"
#include "os/netext/NftTable.h"
#include "os/netext/PolicyRoutes.h"
#include "tests/support/NetNamespace.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <string>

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

} // namespace
} // namespace corvantis
