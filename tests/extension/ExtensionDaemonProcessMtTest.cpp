// The extension daemon as a program: its start-up steps, and its service as the application's client meets it.

#include "core/profile/ConnRecord.h"
#include "extension/daemon/ExtensionStartup.h"
#include "ipc/XPCClientForExtension.h"
#include "os/xpc/XpcListener.h"
#include "platform/SystemLog.h"
#include "tests/extension/DaemonProcess.h"
#include "tests/extension/FlowTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/KernelNetworkState.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <future>
#include <grp.h>
#include <linux/capability.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace corvantis::test {
namespace {

// A flow costs the daemon two sockets, so the limit covers two for each connection the engine takes, as many
// again for the flows the connection limit does not count, and a margin for pipes and the daemon's own.
TEST(ExtensionStartupTest, TheOpenFileLimitItAsksFor)
{
    EXPECT_EQ(FileBudget(1500), 8048u);
    EXPECT_EQ(FileBudget(3000), 14048u);
    struct Case {
        FileLimit original;
        uint64_t connections;
        rlim_t soft;
    };
    const Case cases[] = {
        { { 256, 20000 }, 1500, 8048 },
        { { 1024, 4096 }, 1500, 4096 },
        { { 5500, 5500 }, 1500, 5500 },
        { { 8048, 8048 }, 1500, 8048 },
        { { 8049, 8049 }, 1500, 8048 },
        { { 256, RLIM_INFINITY }, 1500, 8048 },
        { { RLIM_INFINITY, RLIM_INFINITY }, 1500, 8048 },
        { { 256, 20000 }, 3000, 14048 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.original.soft) + ":" + std::to_string(c.original.hard) + " for "
            + std::to_string(c.connections));
        EXPECT_EQ(ChooseFileLimit(c.original, c.connections), (FileLimit { c.soft, c.original.hard }));
    }
    EXPECT_LT(FileBudget(UINT64_MAX), RLIM_INFINITY);

    // An unlimited hard limit, which Linux never reports, through the seam.
    SystemLogLines lines;
    FileLimit inForce { 256, RLIM_INFINITY };
    const FileLimitCalls calls { [&] { return inForce; }, [&](const FileLimit& wanted) { inForce = wanted; } };
    const FileLimit result = RaiseFileLimit(1500, calls);
    EXPECT_EQ(result.soft, 8048u);
    EXPECT_EQ(lines.lines(),
        (std::vector<std::string> { "Corvantis Extension - fileLimit original = 256 (9223372036854775807)",
            "Corvantis Extension - fileLimit result = 8048 (9223372036854775807)" }));

    // A connection limit raised later raises the soft limit with it, never lowers it, and says so only when it
    // changed.
    EXPECT_EQ(FitFileLimit(1500, calls).soft, 8048u);
    EXPECT_EQ(FitFileLimit(3000, calls).soft, 14048u);
    EXPECT_EQ(FitFileLimit(1500, calls).soft, 14048u);
    EXPECT_EQ(lines.lines().size(), 3u);
    EXPECT_EQ(lines.lines().back(), "Corvantis Extension - fileLimit result = 14048 (9223372036854775807)");
}

TEST(ExtensionProcessTest, TheOpenFileLimitUnderPrlimit)
{
    struct Case {
        const char* limit;
        const char* original;
        const char* result;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        { "256:20000", "fileLimit original = 256 (20000)", "fileLimit result = 8048 (20000)", {} },
        { "1024:4096", "fileLimit original = 1024 (4096)", "fileLimit result = 4096 (4096)", {} },
        { "5500:5500", "fileLimit original = 5500 (5500)", "fileLimit result = 5500 (5500)", {} },
        // A connection limit above the default, among the settings, is covered from the start.
        { "256:20000", "fileLimit original = 256 (20000)", "fileLimit result = 14048 (20000)",
            { "-MaxConnCount", "3000" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Daemon daemon({ "prlimit", std::string("--nofile=") + c.limit }, kDaemon, ::getuid(), c.arguments);
        ASSERT_TRUE(daemon.waitForLine("Starting XPC listener for mach service")) << daemon.log();
        EXPECT_NE(daemon.log().find(c.original), std::string::npos) << daemon.log();
        EXPECT_NE(daemon.log().find(c.result), std::string::npos) << daemon.log();
        EXPECT_NE(daemon.log().find("Corvantis Extension - pid "), std::string::npos);
    }
}

TEST(ExtensionProcessTest, AManifestWithoutTheServiceNameEndsTheProcess)
{
    TempDir tree;
    const auto program = tree / "libexec/corvantis/CorvantisExtension";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(kDaemon, program);
    const auto manifest = tree / "share/corvantis/SystemExtensions/CorvantisExtension/Info.plist";
    std::filesystem::create_directories(manifest.parent_path());
    std::ofstream(manifest) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>NetworkExtension</key>"
                               "<dict></dict></dict></plist>";
    Daemon daemon({}, program);
    ASSERT_TRUE(waitUntil([&] { return daemon.exited(); }));
    EXPECT_NE(daemon.stop(), 0);
    // The program's line, then the same text bare, in that order.
    EXPECT_NE(
        daemon.log().find(
            "] Mach service name is missing from the Info.plist\nMach service name is missing from the Info.plist\n"),
        std::string::npos)
        << daemon.log();
}

// The application's side of the service.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_runtime.emplace("CORVANTIS_RUNTIME_DIR", daemon.runtime().str());
        ASSERT_TRUE(daemon.waitForLine("Starting XPC listener")) << daemon.log();
        // The line comes just before the socket: wait for the socket itself.
        ASSERT_TRUE(daemon.waitForSocket());
        XPCClientForExtension::Options options;
        options.programPath = kBuildTree / "bin" / "Corvantis";
        client = XPCClientForExtension::create(options);
        client->connect();
    }
    void TearDown() override
    {
        if (client)
            client->closeConnection();
        client.reset();
    }

    std::string Hello()
    {
        std::promise<std::string> reply;
        client->helloWithVersion("3.12.2", [&](std::string text) { reply.set_value(std::move(text)); });
        auto future = reply.get_future();
        return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? future.get() : "<no reply>";
    }
    std::string Settings(const std::string& profile)
    {
        std::promise<std::string> reply;
        client->updateSettingWithSettings({}, profile, [&](std::string text) { reply.set_value(std::move(text)); });
        auto future = reply.get_future();
        return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? future.get() : "<no reply>";
    }

    Daemon daemon;
    std::shared_ptr<XPCClientForExtension> client;

private:
    std::optional<ScopedEnv> m_runtime;
};

std::string ProfileXml()
{
    std::ifstream in(std::filesystem::path(CORVANTIS_TEST_DATA_DIR) / "profiles" / "small-written.ppx");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ServiceTest, HelloSettingsTicksAndTheGssEndpoint)
{
    EXPECT_EQ(Hello(), "3.12.2");

    const std::string profile = ProfileXml();
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(Settings(profile), "");
    const std::string refusal = Settings("<<< not a profile");
    EXPECT_FALSE(refusal.empty());
    EXPECT_NE(refusal, "<no reply>");

    struct Tick {
        std::string statistics, log, connections;
        PlistData up, down;
        std::optional<std::string> loop;
    };
    for (int round = 0; round < 2; ++round) {
        std::promise<Tick> tick;
        client->retriveTickDataWithReply([&](std::string statistics, std::string log, std::string connections,
                                             PlistData up, PlistData down, std::optional<std::string> loop) {
            tick.set_value({ statistics, log, connections, up, down, loop });
        });
        auto future = tick.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const Tick got = future.get();
        EXPECT_TRUE(got.loop.has_value()) << "the sixth value is always there";
        (void)ParseConnList(got.connections);
    }

    XpcListener::Options options;
    options.allowedUids = { 0, ::getuid() };
    auto listener = XpcListener::createAnonymous(options);
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(listener.value()->resume().ok());
    const auto endpoint = listener.value()->endpoint();
    ASSERT_TRUE(endpoint);
    std::promise<bool> stored;
    client->setGssServerEndpointWithGssServerEndpoint(*endpoint, [&](bool ok) { stored.set_value(ok); });
    auto future = stored.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    listener.value()->invalidate();
}

TEST_F(ServiceTest, AKilledDaemonAnswersNothing)
{
    EXPECT_EQ(Hello(), "3.12.2") << daemon.log();
    daemon.stop();
    // Once the client has seen its connection go, a request finds none.
    ASSERT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    EXPECT_EQ(Hello(), "<nil>");
}

TEST_F(ServiceTest, ASecondSettingsCallWhileBusyIsRefused)
{
    const std::string profile = ProfileXml();
    std::promise<std::string> first;
    std::promise<std::string> second;
    client->updateSettingWithSettings({}, profile, [&](std::string text) { first.set_value(std::move(text)); });
    client->updateSettingWithSettings({}, profile, [&](std::string text) { second.set_value(std::move(text)); });
    EXPECT_EQ(second.get_future().get(), "Other XPC task is in progress");
    EXPECT_EQ(first.get_future().get(), "");
}

// What a client run as `uid` gets for its hello: the version, "<nil>" when it found no service, "<no reply>"
// when nothing answered within `seconds`.
std::string HelloAs(uid_t uid, const Daemon& daemon, int seconds = 3)
{
    const auto result = runCommand(
        { "setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
            CORVANTIS_PROBE, (kBuildTree / "bin" / "Corvantis").string(), "hello", std::to_string(seconds) },
        {}, { { "CORVANTIS_RUNTIME_DIR", daemon.runtime().str() } });
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(ExtensionAdmissionTest, RootAndTheAllowedUserOnly)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "clients of other users need root";
    constexpr uid_t kNobody = 65534;
    constexpr uid_t kStranger = 65533;
    Daemon daemon({}, kDaemon, kNobody);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    EXPECT_EQ(HelloAs(kNobody, daemon), "3.12.2");
    EXPECT_NE(HelloAs(kStranger, daemon), "3.12.2");
    EXPECT_EQ(HelloAs(0, daemon), "3.12.2");

    // A user named only in the settings the application sends admits nobody, also after a restart.
    ScopedEnv runtime("CORVANTIS_RUNTIME_DIR", daemon.runtime().str());
    XPCClientForExtension::Options options;
    options.programPath = kBuildTree / "bin" / "Corvantis";
    auto client = XPCClientForExtension::create(options);
    client->connect();
    std::promise<std::string> stored;
    PlistDict settings;
    settings["AllowedUid"] = PlistValue(int64_t { kStranger });
    client->updateSettingWithSettings(
        settings, ProfileXml(), [&](std::string text) { stored.set_value(std::move(text)); });
    EXPECT_EQ(stored.get_future().get(), "");
    client->closeConnection();
    daemon.restart(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return HelloAs(0, daemon) == "3.12.2"; })) << daemon.log();
    EXPECT_NE(HelloAs(kStranger, daemon), "3.12.2");
    EXPECT_NE(HelloAs(kNobody, daemon), "3.12.2");
}

// What the probe prints for `args` (run as `uid` when given).
std::string Probe(const Daemon& daemon, std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt)
{
    std::vector<std::string> argv;
    if (uid)
        argv = { "setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups" };
    argv.push_back(CORVANTIS_PROBE);
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = runCommand(argv, {}, { { "CORVANTIS_RUNTIME_DIR", daemon.runtime().str() } });
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

const std::string kServiceName = "com.velmar.corvantis.v3.macos.CorvantisExtension";

TEST(ExtensionProvidersTest, ProvidersThroughTheControlService)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    ASSERT_TRUE(daemon.waitForSocket(kServiceName + ".control")) << daemon.log();
    EXPECT_EQ(Probe(daemon, { kServiceName, "start", "0" }),
        "Corvantis Transparent Proxy cannot be initialized before hello message");
    EXPECT_EQ(Probe(daemon, { (kBuildTree / "bin" / "Corvantis").string(), "hello" }), "3.12.2");
    EXPECT_EQ(Probe(daemon, { kServiceName, "start", "0" }), "ok");
    EXPECT_EQ(Probe(daemon, { kServiceName, "start", "1" }), "ok");

    EXPECT_EQ(Probe(daemon, { kServiceName, "message", "wake" }), "message type not known");
    EXPECT_EQ(Probe(daemon, { kServiceName, "message", "garbage" }), "fail");
    EXPECT_EQ(Probe(daemon, { kServiceName, "message", "error-kill" }), "Error message cannot be processed");
    EXPECT_FALSE(daemon.exited()) << "an error with the kill does not end the daemon";
    EXPECT_EQ(Probe(daemon, { kServiceName, "message", "kill", "3" }), "<no reply>");
    ASSERT_TRUE(waitUntil([&] { return daemon.exited(); }));
    EXPECT_EQ(daemon.stop(), 0) << "the kill message ends the daemon with status 0";
}

TEST(ExtensionProvidersTest, TheExcludedPortsOfTheSettingsReachTheTransparentProxy)
{
    Daemon daemon;
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    ScopedEnv runtime("CORVANTIS_RUNTIME_DIR", daemon.runtime().str());
    XPCClientForExtension::Options options;
    options.programPath = kBuildTree / "bin" / "Corvantis";
    auto client = XPCClientForExtension::create(options);
    client->connect();
    std::promise<std::string> hello;
    client->helloWithVersion("3.12.2", [&](std::string text) { hello.set_value(std::move(text)); });
    ASSERT_EQ(hello.get_future().get(), "3.12.2");
    PlistDict settings;
    settings["SettingsExcludedTcpPorts"] = PlistValue(std::string("80,443"));
    settings["SettingsLogLevelScreen"] = PlistValue(int64_t { 4 });
    settings["SettingsLogLevelFile"] = PlistValue(int64_t { 4 });
    std::promise<std::string> stored;
    client->updateSettingWithSettings(
        settings, ProfileXml(), [&](std::string text) { stored.set_value(std::move(text)); });
    ASSERT_EQ(stored.get_future().get(), "");
    EXPECT_EQ(Probe(daemon, { kServiceName, "start", "0" }), "ok");
    // The engine's log lines reach the application with the ticks.
    std::string log;
    EXPECT_TRUE(waitUntil([&] {
        std::promise<std::string> tick;
        client->retriveTickDataWithReply([&](std::string, std::string lines, std::string, PlistData, PlistData,
                                             std::optional<std::string>) { tick.set_value(std::move(lines)); });
        auto future = tick.get_future();
        if (future.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
            log += future.get();
        return log.find("Current settings count 8 udp:  tcp: 80 443") != std::string::npos;
    })) << log;
    client->closeConnection();

    // The settings outlive the daemon: they are in its defaults file, in its home.
    const std::filesystem::path storedFile = daemon.home() / "Preferences" / "CorvantisExtension.plist";
    std::ifstream in(storedFile);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("<key>SettingsExcludedTcpPorts</key>"), std::string::npos) << storedFile;

    // With the file level on, the extension writes its own log file in its home.
    const std::filesystem::path logFile = daemon.home() / "Logs" / "Corvantis.0.log";
    std::string logText;
    EXPECT_TRUE(waitUntil([&] {
        std::ifstream log(logFile);
        std::ostringstream lines;
        lines << log.rdbuf();
        logText = lines.str();
        return logText.find("Current settings count 8 udp:  tcp: 80 443") != std::string::npos;
    })) << logFile
        << ": " << logText;
}

// The table and the routes are in the kernel exactly while a provider runs: a start refused before the hello
// installs nothing, and the last provider's stop leaves the namespace as the daemon found it.
TEST(ExtensionLeftoversTest, TheTableAndRoutesLiveOnlyWhileAProviderRuns)
{
    REQUIRE_PRIVATE_NETWORK("the daemon's table and routes");
    const std::string before = KernelNetworkState();
    Daemon daemon({}, kDaemon, 0);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    ASSERT_TRUE(daemon.waitForSocket(kServiceName + ".control")) << daemon.log();
    EXPECT_EQ(KernelNetworkState(), before) << daemon.log();

    EXPECT_EQ(Probe(daemon, { kServiceName, "start", "0" }),
        "Corvantis Transparent Proxy cannot be initialized before hello message");
    EXPECT_EQ(Probe(daemon, { kServiceName, "start", "1" }),
        "Corvantis DNS Proxy cannot be initialized before hello message");
    EXPECT_EQ(KernelNetworkState(), before) << "refused starts install nothing";

    ASSERT_EQ(Probe(daemon, { (kBuildTree / "bin" / "Corvantis").string(), "hello" }), "3.12.2");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(Probe(daemon, { kServiceName, "start", "0" }), "ok") << daemon.log();
        ASSERT_EQ(Probe(daemon, { kServiceName, "start", "1" }), "ok") << daemon.log();
        const std::string running = KernelNetworkState();
        EXPECT_NE(running.find("table inet corvantis"), std::string::npos) << running;
        EXPECT_NE(running.find("proto 90"), std::string::npos) << running;
        ASSERT_EQ(Probe(daemon, { kServiceName, "stop", "1" }), "ok");
        EXPECT_NE(KernelNetworkState().find("table inet corvantis"), std::string::npos) << "the proxy still runs";
        ASSERT_EQ(Probe(daemon, { kServiceName, "stop", "0" }), "ok");
        EXPECT_EQ(KernelNetworkState(), before) << daemon.log();
    }
    daemon.stop();
    EXPECT_EQ(KernelNetworkState(), before);
}

// SIGTERM removes the daemon's two socket files, but a file that took the place of one since stays.
// An orderly end removes the daemon's socket files, each only while it is still the one it made, where the daemon
// may: root's runtime folder is not writable by the daemon's account, so a daemon that runs as that account leaves
// them to the supervisor, and its next start replaces them.
TEST(ExtensionLeftoversTest, AnOrderlyEndRemovesItsOwnSocketFiles)
{
    namespace fs = std::filesystem;
    const auto exists
        = [](const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; };
    const bool root = ::geteuid() == 0;
    // Root that may not change its user stays root, as with no account named.
    const std::vector<std::string> staysRoot = { "setpriv", "--bounding-set=-setuid,-setgid" };
    struct Case {
        const char* name;
        bool replaceService; // another file sits where the service's socket was
        std::vector<std::string> prefix;
        bool removes;
    };
    for (const Case& c :
        { Case { "both ours", false, staysRoot, true }, Case { "the service's replaced", true, staysRoot, true },
            Case { "under its account", false, {}, !root } }) {
        SCOPED_TRACE(c.name);
        Daemon daemon(c.prefix);
        ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
        ASSERT_TRUE(daemon.waitForSocket(kServiceName + ".control")) << daemon.log();
        const fs::path service = daemon.runtime().path() / kServiceName;
        const fs::path control = daemon.runtime().path() / (kServiceName + ".control");
        if (c.replaceService) {
            fs::rename(service, daemon.runtime().path() / "moved-away");
            std::ofstream(service) << "someone else's";
        }
        daemon.stop();
        EXPECT_EQ(exists(service), c.replaceService || !c.removes) << daemon.log();
        EXPECT_EQ(exists(control), !c.removes) << daemon.log();
        if (c.replaceService) {
            EXPECT_EQ(ReadFile(service), "someone else's");
        }
        if (!c.removes) {
            daemon.restart(::getuid());
            EXPECT_TRUE(daemon.waitForSocket()) << daemon.log();
            EXPECT_TRUE(daemon.waitForSocket(kServiceName + ".control")) << daemon.log();
        }
    }
}

// Started by root, the daemon runs as its account (not root) and keeps only the capabilities its work needs, and
// can gain no others; the one question about other users' processes is answered by its helper, which keeps the two
// capabilities that takes and nothing else, under the same account. Either gaining one more fails here.
TEST(ExtensionPrivilegesTest, RootsDaemonKeepsOnlyItsCapabilities)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the daemon has capabilities to drop only when root starts it";
    // What this machine gives root at all (a container may hold some back) limits the lists.
    const uint64_t machine = ProcessCapabilities(::getpid(), "CapBnd");
    const auto bit = [&](int capability) { return (uint64_t { 1 } << capability) & machine; };
    const uint64_t engine = bit(CAP_NET_ADMIN) | bit(CAP_NET_BIND_SERVICE);
    const uint64_t lookup = bit(CAP_SYS_PTRACE) | bit(CAP_DAC_READ_SEARCH);
    // What it was started with bounds both: the helper's, the means to run both under the account, and the means
    // to give the account its home and the allowed user the sockets.
    const uint64_t started = engine | lookup | bit(CAP_SETUID) | bit(CAP_SETGID) | bit(CAP_CHOWN);
    Daemon daemon({}, kDaemon, 65534);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    // The helper names itself once it runs, which may be after the daemon's socket is there.
    std::vector<pid_t> helpers;
    EXPECT_TRUE(waitUntil([&] {
        helpers = ChildrenRunning(daemon.pid(), "corvantis-owner-lookup");
        return !helpers.empty();
    }));
    ASSERT_EQ(helpers.size(), 1u) << daemon.log();
    const pid_t helper = helpers.front();
    const std::string account = std::to_string(kEngineAccountUid);
    const std::string accountIds = account + "\t" + account + "\t" + account + "\t" + account;
    struct Case {
        const char* name;
        pid_t pid;
        uint64_t capabilities;
    };
    for (const Case& c : { Case { "engine", daemon.pid(), engine }, Case { "owner lookup helper", helper, lookup } }) {
        SCOPED_TRACE(c.name);
        // The engine listens before it becomes the account: its socket says it is up, not yet that it has let
        // go of what it started with.
        EXPECT_TRUE(waitUntil([&] {
            return ProcessStatusField(c.pid, "Uid") == accountIds
                && (ProcessCapabilities(c.pid, "CapPrm") & ~c.capabilities) == 0;
        }));
        const std::string status = ReadFile("/proc/" + std::to_string(c.pid) + "/status");
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapPrm"), c.capabilities) << status;
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapEff"), c.capabilities) << status;
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapBnd"), started) << status;
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapInh"), 0u) << status;
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapAmb"), 0u) << status;
        EXPECT_EQ(ProcessStatusField(c.pid, "NoNewPrivs"), "1") << status;
        EXPECT_EQ(ProcessStatusField(c.pid, "Uid"), accountIds) << status;
        EXPECT_EQ(ProcessStatusField(c.pid, "Gid"), accountIds) << status;
        EXPECT_EQ(ProcessStatusField(c.pid, "Groups").find_first_not_of(' '), std::string::npos) << status;
    }
    // The engine may not read another user's descriptors any more; the helper may.
    EXPECT_EQ(ProcessCapabilities(daemon.pid(), "CapEff") & lookup, 0u);
    // A process of the engine's account, as the engine is, may not read the helper's memory (its environment is read
    // from there) nor attach to it.
    {
        const std::string environ = "/proc/" + std::to_string(helper) + "/environ";
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0
                || ::setresgid(kEngineAccountUid, kEngineAccountUid, kEngineAccountUid) != 0
                || ::setresuid(kEngineAccountUid, kEngineAccountUid, kEngineAccountUid) != 0)
                ::_exit(2);
            const int fd = ::open(environ.c_str(), O_RDONLY | O_CLOEXEC);
            ::_exit(fd < 0 && errno == EACCES ? 0 : 1);
        }
        int waited = 0;
        ASSERT_EQ(::waitpid(child, &waited, 0), child);
        EXPECT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << "the account may read " << environ;
    }
    // It gave its sockets to the user they admit while it could, and they report root as their server.
    struct stat socket { };
    ASSERT_EQ(::lstat((daemon.runtime().path() / kServiceName).c_str(), &socket), 0);
    EXPECT_EQ(socket.st_uid, 65534u);
    EXPECT_EQ(Probe(daemon, { (kBuildTree / "bin" / "Corvantis").string(), "hello" }), "3.12.2");
    // Its home is its account's alone.
    struct stat home { };
    ASSERT_EQ(::stat(daemon.home().c_str(), &home), 0);
    EXPECT_EQ(home.st_uid, kEngineAccountUid);
    EXPECT_EQ(home.st_mode & 07777, 0700u);
    // The helper ends with the engine.
    daemon.stop();
    EXPECT_TRUE(waitUntil([&] {
        const std::string state = ProcessStatusField(helper, "State");
        return state.empty() || state[0] == 'Z';
    }));
}

// A home that a daemon running as root wrote becomes the account's when the daemon next starts under it: its
// folders and files, with nobody else's permissions; what the account might have planted to be given a file of
// root's elsewhere (a hard link, a symbolic link) and what another user owns stay as they are. What the daemon
// writes from then on is the account's and readable by it alone.
TEST(ExtensionPrivilegesTest, AHomeThatRootWroteBecomesTheAccounts)
{
    namespace fs = std::filesystem;
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root's daemon runs under an account";
    const std::string program = (kBuildTree / "bin" / "Corvantis").string();
    const std::string profile
        = (std::filesystem::path(CORVANTIS_TEST_DATA_DIR) / "profiles" / "small-written.ppx").string();
    // A daemon from before the account: root, with its log file on.
    Daemon daemon(
        { "setpriv", "--bounding-set=-setuid,-setgid" }, kDaemon, ::getuid(), { "-SettingsLogLevelFile", "4" });
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    ASSERT_EQ(Probe(daemon, { program, "settings", profile }), "ok");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(daemon.home() / "Logs" / "Corvantis.0.log"); })) << daemon.log();
    daemon.stop();
    const fs::path home = daemon.home();
    std::ofstream(home / "Logs" / "Corvantis.1.log") << "an older root's log\n";
    fs::create_directories(home / "Traffic");
    std::ofstream(home / "Traffic" / "dump.txt") << "a root's traffic dump\n";
    ::chmod((home / "Traffic" / "dump.txt").c_str(), 0644);
    TempDir elsewhere;
    std::ofstream(elsewhere / "shadow") << "root's alone\n";
    ::chmod((elsewhere / "shadow").c_str(), 0600);
    fs::create_hard_link(elsewhere / "shadow", home / "Logs" / "linked");
    fs::create_symlink(elsewhere / "shadow", home / "Logs" / "pointer");
    std::ofstream(home / "Logs" / "someone's") << "another user's\n";
    ASSERT_EQ(::chown((home / "Logs" / "someone's").c_str(), 65534, 65534), 0);

    daemon.restart(::getuid());
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    ASSERT_EQ(Probe(daemon, { program, "settings", profile }), "ok");
    struct Case {
        fs::path path;
        uid_t owner;
        mode_t mode; // the permission bits; 0: only that nobody but the owner has any
    };
    for (const Case& c : {
             Case { home, kEngineAccountUid, 0700 },
             Case { home / "Logs", kEngineAccountUid, 0 },
             Case { home / "Logs" / "Corvantis.0.log", kEngineAccountUid, 0 },
             Case { home / "Logs" / "Corvantis.1.log", kEngineAccountUid, 0 },
             Case { home / "Traffic", kEngineAccountUid, 0 },
             Case { home / "Traffic" / "dump.txt", kEngineAccountUid, 0600 },
             Case { home / "Logs" / "linked", 0, 0600 },
             Case { home / "Logs" / "someone's", 65534, 0 },
             Case { elsewhere / "shadow", 0, 0600 },
         }) {
        SCOPED_TRACE(c.path.string());
        struct stat st { };
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        if (c.mode != 0) {
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        } else if (c.owner == kEngineAccountUid) {
            EXPECT_EQ(st.st_mode & 077, 0u);
        }
    }
    struct stat link { };
    ASSERT_EQ(::lstat((home / "Logs" / "pointer").c_str(), &link), 0);
    EXPECT_EQ(link.st_uid, 0u) << "a symbolic link is neither followed nor given";
    // The daemon's own log goes on, written by the account.
    EXPECT_TRUE(waitUntil([&] {
        const auto files = ReadFile(home / "Logs" / "Corvantis.0.log");
        return files.find("Corvantis") != std::string::npos;
    }));
}

TEST(ExtensionProvidersTest, AControlClientOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "clients of other users need root";
    Daemon daemon({}, kDaemon, std::nullopt);
    ASSERT_TRUE(daemon.waitForSocket()) << daemon.log();
    EXPECT_NE(Probe(daemon, { kServiceName, "message", "wake", "3" }, 65534), "message type not known");
    EXPECT_EQ(Probe(daemon, { kServiceName, "message", "wake" }), "message type not known") << "root is admitted";
}

// Two applications, each a process of its own, against one engine: the settings sent last are in force, the
// engine logs the hand-over, and the application whose settings were replaced learns it when it asks.
TEST_F(ServiceTest, TheSettingsSentLastWinAndTheApplicationTheyReplacedLearnsIt)
{
    const auto owner = [this] {
        std::promise<std::string> reply;
        client->settingsOwnerWithReply([&](std::string text) { reply.set_value(std::move(text)); });
        auto future = reply.get_future();
        return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? future.get() : "<no reply>";
    };
    EXPECT_EQ(owner(), "") << "no settings yet: nothing replaced";
    ASSERT_EQ(Settings(ProfileXml()), "");
    EXPECT_EQ(owner(), "");

    const std::string profileFile
        = (std::filesystem::path(CORVANTIS_TEST_DATA_DIR) / "profiles" / "small-written.ppx").string();
    const std::string program = (kBuildTree / "bin" / "Corvantis").string();
    ASSERT_EQ(Probe(daemon, { program, "settings", profileFile }), "ok");
    const std::string replacedBy = owner();
    EXPECT_NE(replacedBy.find("the application process "), std::string::npos) << replacedBy;
    EXPECT_EQ(replacedBy.find("process " + std::to_string(::getpid()) + " "), std::string::npos) << replacedBy;
    EXPECT_TRUE(daemon.waitForLine("are no longer in force")) << daemon.log();
    EXPECT_NE(daemon.log().find("those of the application process " + std::to_string(::getpid()) + " of user "),
        std::string::npos)
        << daemon.log();
    // Any other process is told too: the settings in force are those of the one that sent them.
    EXPECT_NE(Probe(daemon, { program, "owner" }), "mine");

    // Sending again takes the engine back.
    ASSERT_EQ(Settings(ProfileXml()), "");
    EXPECT_EQ(owner(), "");
}

} // namespace
} // namespace corvantis::test
