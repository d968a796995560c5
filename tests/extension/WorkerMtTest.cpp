#include "tests/extension/WorkerTestSupport.h"

#include "tests/peers/EchoServer.h"

#include "core/foundation/AppSettings.h"
#include "core/foundation/SystemUtils.h"
#include "core/profile/ProfileFile.h"
#include "core/profile/ProfileStorage.h"
#include "extension/engine/CorvantisCoreWrapper.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvantis::test {
namespace {

// A profile text with one direct rule named `ruleName`.
std::string ProfileText(const std::string& ruleName)
{
    CProfileData profile;
    profile.m_Rules = { RuleWith(ruleName, kActionDirect) };
    profile.m_HandleDirectConnections = true;
    std::string text;
    EXPECT_TRUE(ProfileToXmlString(profile, text));
    return text;
}

std::string FirstRuleName(CCorvantisAppProxy& app)
{
    CProfileData profile;
    app.GetProfile(profile, false);
    return profile.m_Rules.empty() ? std::string() : profile.m_Rules.front().m_Name;
}

// A provider starting (which reloads the settings on the worker queue) while the application switches the
// traffic dumps on and off: once an update has answered, and the bring-up then running has ended, the switch
// the application sent last is the one in force.
TEST_F(WorkerTest, BringUpsDuringSettingsUpdatesKeepTheTrafficDumpSwitch)
{
    CorvantisWorker worker;
    ASSERT_TRUE(BringUp(worker));
    const std::string profile = ProfileText("Rule");
    std::atomic<bool> done { false };
    std::thread provider([&] {
        while (!done)
            (void)BringUp(worker);
    });
    int lost = 0;
    for (int i = 0; i < 100; ++i) {
        const bool dump = i % 2 == 0;
        PlistDict settings;
        settings["TrafficDump"] = PlistValue(int64_t { dump ? 1 : 0 });
        EXPECT_EQ(CorvantisCoreWrapper::settingsUpdateNotification(settings, profile), "");
        worker.mainQueue()->sync([] {});
        if (app.GetSettings().TrafficLogEnabled != dump)
            ++lost;
    }
    done = true;
    provider.join();
    EXPECT_EQ(lost, 0) << "updates whose traffic-dump switch a bring-up undid";
    CorvantisCoreWrapper::resetForTests();
}

// The application's profile arriving while the engine's first start loads the stored one: the update answered
// that its profile is in force, so it must be the one the engine runs with, not the older stored file.
TEST_F(WorkerTest, ProfileSentDuringTheFirstStartStaysInForce)
{
    CAppSettings settings;
    LoadSettings(settings);
    std::filesystem::create_directories(GetProfilesDir());
    std::ofstream(GetProfileFilePath(settings.ActiveProfile)) << ProfileText("Stored");
    const std::string sent = ProfileText("Sent");
    int lost = 0;
    for (int round = 0; round < 100; ++round) {
        CorvantisCoreWrapper::resetForTests();
        CorvantisCoreWrapper wrapper;
        std::atomic<int> ready { 0 };
        std::string answer = "<none>";
        std::thread application([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) { }
            answer = CorvantisCoreWrapper::settingsUpdateNotification(std::nullopt, sent);
        });
        ready.fetch_add(1);
        while (ready.load() < 2) { }
        EXPECT_TRUE(wrapper.initInstance());
        application.join();
        EXPECT_EQ(answer, "");
        if (FirstRuleName(app) != "Sent")
            ++lost;
    }
    EXPECT_EQ(lost, 0) << "starts that put the stored profile over the one the application sent";
    CorvantisCoreWrapper::resetForTests();
}

// Settings updates that flip the log levels and the traffic dumps, each with a profile, while flows carry
// bytes and new flows arrive: every flow, older or newer than an update, carries its bytes whole.
TEST_F(WorkerTest, SettingsFlippedDuringTrafficLoseNoBytes)
{
    EchoServer echo;
    CorvantisWorker worker;
    FlowInjector injector;
    ASSERT_NO_FATAL_FAILURE(StartDirect(worker, injector));
    std::filesystem::create_directories(GetTrafficDir());
    const std::string profile = ProfileText("Direct");
    const NWEndpoint target = NWEndpoint::Host("127.0.0.1", std::to_string(echo.port()));
    std::atomic<bool> done { false };
    std::atomic<int> failures { 0 };
    std::atomic<int> roundTrips { 0 };
    std::vector<std::thread> applications;
    for (int a = 0; a < 8; ++a)
        applications.emplace_back([&, a] {
            // Each round a new flow, a few round trips over it, then its end.
            for (int round = 0; !done || round < 2; ++round) {
                auto tcp = injector.offerTcpOverLoopback(target, std::nullopt, { "curl", std::nullopt });
                if (!tcp.taken) {
                    ++failures;
                    return;
                }
                const std::string data(4096, static_cast<char>('a' + a));
                for (int trip = 0; trip < 4; ++trip) {
                    if (!sendAll(tcp.application.get(), data.data(), data.size())
                        || ReadAll(tcp.application.get(), data.size()).first.size() != data.size()) {
                        ++failures;
                        return;
                    }
                    ++roundTrips;
                }
            }
        });
    for (int i = 0; i < 30; ++i) {
        PlistDict settings;
        settings["LogLevelScreen"] = PlistValue(int64_t { i % 4 });
        settings["LogLevelFile"] = PlistValue(int64_t { (i + 1) % 4 });
        settings["TrafficDump"] = PlistValue(int64_t { i % 2 });
        EXPECT_EQ(CorvantisCoreWrapper::settingsUpdateNotification(settings, profile), "");
        EXPECT_TRUE(BringUp(worker));
    }
    done = true;
    for (auto& application : applications)
        application.join();
    injector.stop();
    EXPECT_EQ(failures.load(), 0) << "flows refused, or bytes lost on the way";
    EXPECT_GT(roundTrips.load(), 0);
    worker.stopAppProxy();
    EXPECT_TRUE(waitUntil([&] { return worker.tcpFlowsManager()->flowCount() == 0; }));
    CorvantisCoreWrapper::resetForTests();
}

// Two settings updates at once (an application that reconnected while its old connection's update still runs):
// the settings and the profile in force afterwards come from one and the same update.
TEST_F(WorkerTest, ConcurrentSettingsUpdatesLeaveSettingsAndProfileOfOneUpdate)
{
    struct Update {
        int64_t subnet;
        std::string rule;
        std::string profile;
    };
    const Update updates[] = { { 10, "Ten", ProfileText("Ten") }, { 20, "Twenty", ProfileText("Twenty") } };
    int mixed = 0;
    for (int round = 0; round < 60; ++round) {
        std::atomic<int> ready { 0 };
        std::vector<std::thread> senders;
        for (const Update& update : updates)
            senders.emplace_back([&ready, &update] {
                PlistDict settings;
                settings["InternalSubnetNumber"] = PlistValue(update.subnet);
                ready.fetch_add(1);
                while (ready.load() < 2) { }
                EXPECT_EQ(CorvantisCoreWrapper::settingsUpdateNotification(settings, update.profile), "");
            });
        for (auto& sender : senders)
            sender.join();
        const int subnet = app.GetSettings().InternalSubnetNumber;
        const std::string rule = FirstRuleName(app);
        const bool consistent = (subnet == 10 && rule == "Ten") || (subnet == 20 && rule == "Twenty");
        if (!consistent)
            ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "rounds that left the settings of one update with the profile of the other";
    CClientProcessor::SetConnectionLimit(CClientProcessor::kDefaultConnectionLimit);
    CorvantisCoreWrapper::resetForTests();
}

// A provider stopped and started again at once: the flows taken after the start are not closed by the stop,
// whatever is still in the way of its closing block.
TEST_F(WorkerTest, AFlowTakenAfterAQuickRestartStaysOpen)
{
    EchoServer echo;
    CorvantisWorker worker;
    FlowInjector injector;
    ASSERT_NO_FATAL_FAILURE(StartDirect(worker, injector));
    const NWEndpoint target = NWEndpoint::Host("127.0.0.1", std::to_string(echo.port()));
    const NWEndpoint dns = NWEndpoint::Host("127.0.0.1", "53");
    int tcpClosed = 0;
    int udpClosed = 0;
    for (int round = 0; round < 30; ++round) {
        std::vector<FlowInjector::OfferedTcp> oldTcp;
        std::vector<FlowInjector::OfferedUdp> oldUdp;
        for (int i = 0; i < 20; ++i) {
            oldTcp.push_back(injector.offerTcpOverLoopback(target, std::nullopt, { "curl", std::nullopt }));
            oldUdp.push_back(injector.offerUdp(dns, std::nullopt, { "dig", std::nullopt }, nullptr));
        }
        worker.stopAppProxy();
        worker.stopDnsProxy();
        ASSERT_TRUE(BringUp(worker));
        auto tcp = injector.offerTcpOverLoopback(target, std::nullopt, { "curl", std::nullopt });
        auto udp = injector.offerUdp(dns, std::nullopt, { "dig", std::nullopt }, nullptr);
        ASSERT_TRUE(tcp.taken);
        ASSERT_TRUE(udp.taken);
        if (!sendAll(tcp.application.get(), "hi", 2) || ReadAll(tcp.application.get(), 2).first.size() != 2)
            ++tcpClosed;
        // Once the old flows are gone the stop's block has run.
        EXPECT_TRUE(waitUntil([&] { return worker.udpFlowsManager()->flowCount() <= 1; }));
        if (udp.flow->closeState().writeClosed)
            ++udpClosed;
        worker.stopDnsProxy();
        EXPECT_TRUE(waitUntil([&] { return worker.udpFlowsManager()->flowCount() == 0; }));
    }
    injector.stop();
    EXPECT_EQ(tcpClosed, 0) << "TCP flows taken after the restart that the stop closed";
    EXPECT_EQ(udpClosed, 0) << "UDP flows taken after the restart that the stop closed";
}

// Each stop closes the flows of its own kind and leaves the other kind open.
TEST_F(WorkerTest, EachStopLeavesTheOtherKindOpen)
{
    EchoServer echo;
    CorvantisWorker worker;
    FlowInjector injector;
    ASSERT_NO_FATAL_FAILURE(StartDirect(worker, injector));
    auto tcp = injector.offerTcpOverLoopback(
        NWEndpoint::Host("127.0.0.1", std::to_string(echo.port())), std::nullopt, { "curl", std::nullopt });
    ASSERT_TRUE(tcp.taken);
    auto udp = injector.offerUdp(NWEndpoint::Host("127.0.0.1", "53"), std::nullopt, { "dig", std::nullopt }, nullptr);
    ASSERT_TRUE(udp.taken);
    // A round trip that leaves the application's side open.
    ASSERT_TRUE(sendAll(tcp.application.get(), "hi"));
    ASSERT_EQ(ReadAll(tcp.application.get(), 2).first.size(), 2u) << "the TCP flow carries";

    worker.stopDnsProxy();
    EXPECT_TRUE(waitUntil([&] { return worker.udpFlowsManager()->flowCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return udp.flow->closeState().writeClosed; }));
    EXPECT_EQ(worker.tcpFlowsManager()->flowCount(), 1u);

    worker.stopAppProxy();
    EXPECT_TRUE(waitUntil([&] { return worker.tcpFlowsManager()->flowCount() == 0; }));
    auto [rest, err] = ReadAll(tcp.application.get());
    EXPECT_EQ(err, 0) << "closed without an error";
    injector.stop();
}

} // namespace
} // namespace corvantis::test
