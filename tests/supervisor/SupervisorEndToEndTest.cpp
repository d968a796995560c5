// The supervisor as a program, end to end: it runs the real extension of a tree of the test's own (copied from the
// build tree into a folder of root's, so that the tree check passes wherever the clone lies), with its own state and
// runtime folders, and programs talk to it through the probe, as root or as other users. The binary runs wholly
// inside network and mount namespaces of its own (tests/support/in-netns): the extension installs its capture
// rules there.

#include "tests/support/FileText.h"
#include "tests/support/KernelNetworkState.h"
#include "tests/support/Loopback.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/ProgramTree.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corvantis::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBuildTree = CORVANTIS_BUILD_DIR;
const char* const kExtensionId = "com.velmar.corvantis.v3.macos.CorvantisExtension";
constexpr uid_t kNobody = 65534;
// A user with no account, allowed by number.
constexpr uid_t kBareUid = 4242;
// The account of the engine's owner lookup helper, as the install makes one: a user no process runs as.
constexpr uid_t kEngineAccountUid = 4243;
const char* const kAnotherUser = "failed The network extension is running for another user.";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The arguments of process `pid`.
std::vector<std::string> ArgumentsOf(pid_t pid)
{
    std::vector<std::string> arguments;
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
    for (std::string argument; std::getline(in, argument, '\0');)
        arguments.push_back(argument);
    return arguments;
}

// The value of the -AllowedUid option process `pid` was started with; "<none>" without one.
std::string AllowedUidOf(pid_t pid)
{
    const auto arguments = ArgumentsOf(pid);
    const auto option = std::find(arguments.begin(), arguments.end(), "-AllowedUid");
    return option == arguments.end() || std::next(option) == arguments.end() ? "<none>" : *std::next(option);
}

// A folder made with mkdtemp under `parent`, open to everyone's reading as the real ones are; removed at the end.
class OwnFolder final {
public:
    explicit OwnFolder(const fs::path& parent)
    {
        std::string pattern = (parent / "supervisor-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
        ::chmod(m_path.c_str(), 0755);
    }
    ~OwnFolder()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The supervisor of a tree of the test's own, its state and runtime folders, and the programs that call it.
class SupervisorEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK("the supervisor");
        m_tree = std::make_unique<ProgramTree>(kBuildTree,
            std::vector<fs::path> { "libexec/corvantis/corvantis-supervisor", "libexec/corvantis/CorvantisExtension",
                "share/corvantis/SystemExtensions/CorvantisExtension/Info.plist" });
        m_log = m_state.path().parent_path() / (m_state.path().filename().string() + ".log");
    }
    void TearDown() override
    {
        stopSupervisor();
        std::error_code ec;
        fs::remove(m_log, ec);
    }

    fs::path supervisorProgram() const { return m_tree->supervisor(); }
    fs::path extension() const { return m_tree->extension(); }
    Environment environment() const
    {
        return { { "CORVANTIS_RUNTIME_DIR", m_runtime.path().string() },
            { "CORVANTIS_SUPERVISOR_STATE_DIR", (m_state.path() / "state").string() },
            { "CORVANTIS_EXTENSION_HOME", (m_state.path() / "home").string() },
            { "CORVANTIS_EXTENSION_USER", std::to_string(kEngineAccountUid) } };
    }

    bool startSupervisor()
    {
        const int log = ::open(m_log.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        SpawnOptions options;
        options.argv = m_launcher;
        options.argv.push_back(supervisorProgram().string());
        options.env = environment();
        options.out = log;
        options.err = log;
        m_supervisor = ScopedChild(spawnChild(options), false, std::chrono::seconds(60));
        ::close(log);
        return waitUntil(
                   [&] {
                       return canConnectLocal((m_runtime.path() / "corvantis-supervisor").string())
                           || hasExited(m_supervisor.pid());
                   },
                   deadlineIn(std::chrono::seconds(60)))
            && !hasExited(m_supervisor.pid());
    }
    // SIGTERM; the supervisor's exit code.
    int stopSupervisor() { return m_supervisor.stop(); }
    std::string log() const { return ReadFile(m_log); }
    // Whether the log holds `text` within `limit`: a line reaches it a moment after it was logged.
    bool logShows(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, deadlineIn(limit));
    }

    // A probe command run as `uid`; the lines it printed.
    std::vector<std::string> probe(std::vector<std::string> arguments, uid_t uid = 0)
    {
        std::vector<std::string> argv = asUser(uid);
        argv.push_back(CORVANTIS_SUPERVISOR_PROBE);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Lines(runCommand(argv, {}, environment()).out);
    }
    std::string lastLine(std::vector<std::string> arguments, uid_t uid = 0)
    {
        const auto lines = probe(std::move(arguments), uid);
        return lines.empty() ? "<nothing>" : lines.back();
    }
    // A probe run as `uid` whose lines the test reads while it runs.
    std::unique_ptr<LineReadingChild> probeChild(std::vector<std::string> arguments, uid_t uid)
    {
        std::vector<std::string> argv = { "env" };
        for (const auto& [name, value] : environment())
            argv.push_back(name + "=" + value);
        for (const std::string& part : asUser(uid))
            argv.push_back(part);
        argv.push_back(CORVANTIS_SUPERVISOR_PROBE);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<LineReadingChild>(argv);
    }
    CommandResult allow(const std::string& user)
    {
        return runCommand({ supervisorProgram().string(), "allow", user }, {}, environment());
    }
    std::string hello() { return lastLine({ "hello", m_tree->program().string() }); }
    // Activates the extension as `uid`, says hello and starts a transparent proxy session saved as `uid`: the
    // session's identifier once it is connected, or empty (the failure recorded) when a step fails.
    std::string startedSession(uid_t uid = 0)
    {
        const bool ready = lastLine({ "activate", kExtensionId }, uid) == "0" && hello() == "3.12.2";
        const std::string saved = ready ? lastLine({ "save-proxy", "Corvantis Data", "1" }, uid) : std::string();
        const bool started = saved.rfind("saved ", 0) == 0
            && probe({ "start", saved.substr(6) }, uid) == std::vector<std::string> { "ok", "status 2", "status 3" };
        EXPECT_TRUE(started) << "activated and greeted: " << ready << ", " << saved << "\n" << log();
        return started ? saved.substr(6) : std::string();
    }
    std::vector<pid_t> extensionPids() const { return ProcessesOf(extension()); }
    pid_t extensionPid() const
    {
        const auto pids = extensionPids();
        return pids.size() == 1 ? pids.front() : -1;
    }

    static std::vector<std::string> asUser(uid_t uid)
    {
        if (uid == 0)
            return {};
        return { "setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups" };
    }

    // Resident memory of the supervisor, in bytes.
    size_t supervisorRss() const
    {
        std::istringstream in(ReadFile("/proc/" + std::to_string(m_supervisor.pid()) + "/status"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    // Probes run as `uids`, each `arguments`, until each printed its "ready" line; stopped when they go.
    std::vector<std::unique_ptr<LineReadingChild>> readyProbes(
        const std::vector<uid_t>& uids, const std::vector<std::string>& arguments)
    {
        std::vector<std::unique_ptr<LineReadingChild>> probes;
        for (const uid_t uid : uids)
            probes.push_back(probeChild(arguments, uid));
        for (const auto& child : probes) {
            const auto line = child->readLine(std::chrono::seconds(120));
            EXPECT_EQ(line.value_or("<nothing>").rfind("ready ", 0), 0u) << line.value_or("<nothing>");
        }
        return probes;
    }
    // Whether the extension's capture is in the kernel within `limit`: its table and its routes, which come a
    // moment after the session reports itself connected on a loaded machine.
    static bool capturingWithin(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        return waitUntil(
            [] {
                const std::string state = KernelNetworkState();
                return state.find("proto 90") != std::string::npos && state.find("corvantis") != std::string::npos;
            },
            deadlineIn(limit));
    }
    size_t linesWith(const std::string& text) const
    {
        size_t count = 0;
        for (const std::string& line : Lines(log()))
            count += line.find(text) != std::string::npos;
        return count;
    }

    // Started as a system service is: a soft open-file limit of 1024 below a high hard one.
    std::vector<std::string> m_launcher = { "prlimit", "--nofile=1024:" };
    // Declared first, so that it goes last: after the supervisor, and with whatever it left running.
    std::unique_ptr<ProgramTree> m_tree;
    OwnFolder m_state { "/tmp" };
    OwnFolder m_runtime { "/tmp" };
    fs::path m_log;
    ScopedChild m_supervisor;
};

TEST_F(SupervisorEndToEnd, ActivatesReplacesRefusesAndDeactivates)
{
    ASSERT_TRUE(startSupervisor()) << log();

    ASSERT_EQ(lastLine({ "activate", kExtensionId }), "0") << log();
    const pid_t first = extensionPid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(hello(), "3.12.2") << log();
    // Started by root, the extension serves root alone.
    const auto arguments = ArgumentsOf(first);
    EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "-AllowedUid"), arguments.end());

    // Again: the same process.
    EXPECT_EQ(lastLine({ "activate", kExtensionId }), "0") << log();
    EXPECT_EQ(extensionPid(), first);

    // Another build in the tree (a copy renamed over the running binary): both versions, a restart, done.
    fs::copy_file(extension(), extension().string() + ".new");
    fs::rename(extension().string() + ".new", extension());
    EXPECT_EQ(probe({ "activate", kExtensionId }), (std::vector<std::string> { "3 3.12.2 3.12.2", "0" })) << log();
    EXPECT_TRUE(waitUntil([&] { return extensionPid() > 0 && extensionPid() != first; })) << log();
    EXPECT_EQ(hello(), "3.12.2") << log();

    EXPECT_EQ(probe({ "properties", kExtensionId }), (std::vector<std::string> { "properties 1", "0" }));
    EXPECT_EQ(lastLine({ "deactivate", kExtensionId }), "0") << log();
    EXPECT_TRUE(extensionPids().empty());
    EXPECT_EQ(probe({ "properties", kExtensionId }), (std::vector<std::string> { "properties 0", "0" }));

    // A folder others may write, and a missing binary: refused, with the reason.
    const fs::path folder = extension().parent_path();
    ::chmod(folder.c_str(), 0777);
    const std::string refused = lastLine({ "activate", kExtensionId });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(refused.rfind("failed ", 0), 0u) << refused;
    EXPECT_NE(refused.find(folder.string() + " is writable by others"), std::string::npos) << refused;
    fs::rename(extension(), extension().string() + ".away");
    const std::string missing = lastLine({ "activate", kExtensionId });
    fs::rename(extension().string() + ".away", extension());
    EXPECT_EQ(missing.rfind("failed ", 0), 0u) << missing;
    EXPECT_NE(missing.find(extension().string()), std::string::npos) << missing;
    EXPECT_TRUE(extensionPids().empty());

    // Another extension than the tree's.
    EXPECT_EQ(lastLine({ "activate", "com.example.other" }).rfind("failed No extension com.example.other", 0), 0u);

    EXPECT_EQ(stopSupervisor(), 0) << log();
}

TEST_F(SupervisorEndToEnd, UsersWaitForApprovalAndTheExtensionServesOne)
{
    ASSERT_TRUE(startSupervisor()) << log();

    // Not on the allow list: answered 2, then 0 once root allows the user.
    auto waiting = probeChild({ "activate", kExtensionId }, kNobody);
    ASSERT_EQ(waiting->readLine(std::chrono::seconds(60)).value_or("<nothing>"), "2") << log();
    EXPECT_TRUE(extensionPids().empty());
    const CommandResult allowed = allow("nobody");
    ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_EQ(waiting->readLine(std::chrono::seconds(60)).value_or("<nothing>"), "0") << log();
    const pid_t pid = extensionPid();
    ASSERT_GT(pid, 0) << log();
    const auto arguments = ArgumentsOf(pid);
    const auto option = std::find(arguments.begin(), arguments.end(), "-AllowedUid");
    ASSERT_NE(option, arguments.end());
    EXPECT_EQ(*std::next(option), std::to_string(kNobody));

    // Another allowed user (a bare uid) while it runs for nobody: refused with the reason, which the log has too;
    // root's activation completes and leaves it running for nobody.
    ASSERT_EQ(allow(std::to_string(kBareUid)).exitCode, 0);
    EXPECT_EQ(lastLine({ "activate", kExtensionId }, kBareUid), kAnotherUser) << log();
    EXPECT_TRUE(logShows("The network extension is running for another user.")) << log();
    EXPECT_EQ(lastLine({ "activate", kExtensionId }), "0") << log();
    EXPECT_EQ(extensionPid(), pid);

    // A user not allowed may do nothing else.
    EXPECT_EQ(lastLine({ "load", "0" }, 4343).rfind("error This user may not use", 0), 0u);

    // An unknown login name, and a caller who is not root.
    const CommandResult unknown = allow("no-such-user-here");
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_NE(unknown.err.find("No such user: no-such-user-here"), std::string::npos) << unknown.err;
    const CommandResult notRoot = runCommand({ "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                 supervisorProgram().string(), "allow", "4343" },
        {}, environment());
    EXPECT_NE(notRoot.exitCode, 0);

    // A newer activation of a waiting user replaces the older one, which is never answered.
    EXPECT_EQ(lastLine({ "deactivate", kExtensionId }), "0");
    auto older = probeChild({ "activate", kExtensionId }, 4343);
    ASSERT_EQ(older->readLine(std::chrono::seconds(60)).value_or("<nothing>"), "2");
    auto newer = probeChild({ "activate", kExtensionId }, 4343);
    ASSERT_EQ(newer->readLine(std::chrono::seconds(60)).value_or("<nothing>"), "2");
    ASSERT_EQ(allow("4343").exitCode, 0);
    EXPECT_EQ(newer->readLine(std::chrono::seconds(60)).value_or("<nothing>"), "0") << log();
    EXPECT_EQ(older->readLine(std::chrono::milliseconds(500)), std::nullopt);

    EXPECT_EQ(stopSupervisor(), 0) << log();
    EXPECT_TRUE(extensionPids().empty());
}

// Any uid may ask for approval and, once allowed, use the supervisor: one beyond the first 65536 and with no
// account (as the users of a directory service, or of a container's mapped range, often are) included.
TEST_F(SupervisorEndToEnd, UsersOfAnyUidAskForApprovalAndAreServedOnceAllowed)
{
    ASSERT_TRUE(startSupervisor()) << log();
    for (const uid_t uid : { uid_t { 65536 }, uid_t { 1668601104 }, uid_t { 4294967294u } }) {
        SCOPED_TRACE(uid);
        auto waiting = probeChild({ "activate", kExtensionId }, uid);
        ASSERT_EQ(waiting->readLine(std::chrono::seconds(60)).value_or("<nothing>"), "2") << log();
        ASSERT_EQ(allow(std::to_string(uid)).exitCode, 0);
        EXPECT_EQ(waiting->readLine(std::chrono::seconds(60)).value_or("<nothing>"), "0") << log();
        EXPECT_EQ(AllowedUidOf(extensionPid()), std::to_string(uid)) << log();
        EXPECT_EQ(lastLine({ "deactivate", kExtensionId }, uid), "0") << log();
    }
    EXPECT_EQ(stopSupervisor(), 0) << log();
}

TEST_F(SupervisorEndToEnd, ConfigurationsSessionsAndProviderMessages)
{
    ASSERT_TRUE(startSupervisor()) << log();
    ASSERT_EQ(lastLine({ "activate", kExtensionId }), "0") << log();

    const std::string saved = lastLine({ "save-proxy", "Corvantis Data", "1" });
    ASSERT_EQ(saved.rfind("saved ", 0), 0u) << saved;
    const std::string identifier = saved.substr(6);

    // Kept across a restart of the supervisor, which stops the extension on its way out.
    ASSERT_EQ(stopSupervisor(), 0) << log();
    EXPECT_TRUE(extensionPids().empty());
    ASSERT_TRUE(startSupervisor()) << log();
    EXPECT_EQ(probe({ "load", "0" }), (std::vector<std::string> { identifier + " 1 Corvantis Data", "end" }));
    EXPECT_EQ(lastLine({ "status", identifier }), "status 1");
    // A restarted supervisor waits for an activation.
    EXPECT_EQ(lastLine({ "start", identifier }), "error The network extension is not activated.");
    ASSERT_EQ(lastLine({ "activate", kExtensionId }), "0") << log();

    // Before the application's hello the provider cannot start.
    EXPECT_EQ(probe({ "start", identifier }), (std::vector<std::string> { "ok", "status 2", "status 1" })) << log();
    ASSERT_EQ(hello(), "3.12.2") << log();
    EXPECT_EQ(probe({ "start", identifier }), (std::vector<std::string> { "ok", "status 2", "status 3" })) << log();
    const auto rules = [] { return runCommand({ "nft", "list", "ruleset" }).out; };
    EXPECT_TRUE(waitUntil([&] { return rules().find("proxy_tcp") != std::string::npos; })) << rules();

    EXPECT_EQ(lastLine({ "message", identifier, "wake" }).rfind("reply ", 0), 0u) << log();

    // New settings are applied by a stop and a start at once, the start not waiting for the stop: the session
    // comes up again and stays up, and the provider runs.
    EXPECT_EQ(probe({ "restart", identifier }), (std::vector<std::string> { "ok", "status 5", "status 2", "status 3" }))
        << log();
    EXPECT_EQ(lastLine({ "status", identifier }), "status 3") << log();
    EXPECT_TRUE(waitUntil([&] { return rules().find("proxy_tcp") != std::string::npos; })) << rules();

    EXPECT_EQ(probe({ "stop", identifier }), (std::vector<std::string> { "status 5", "status 1" })) << log();
    EXPECT_TRUE(waitUntil([&] { return rules().find("proxy_tcp") == std::string::npos; })) << rules();

    // A saved DNS proxy runs its provider while enabled.
    ASSERT_EQ(lastLine({ "save-dns", "1" }).rfind("saved ", 0), 0u);
    EXPECT_TRUE(waitUntil([&] { return rules().find("dns_udp") != std::string::npos; })) << log();
    ASSERT_EQ(lastLine({ "save-dns", "0" }).rfind("saved ", 0), 0u);
    EXPECT_TRUE(waitUntil([&] { return rules().find("dns_udp") == std::string::npos; })) << log();
    EXPECT_EQ(probe({ "load", "1" }).size(), 2u) << "one DNS proxy, replaced by the second save";

    // The kill message ends the extension before the provider replies: the handler runs with no data, and the
    // session goes down with the extension.
    ASSERT_EQ(probe({ "start", identifier }), (std::vector<std::string> { "ok", "status 2", "status 3" })) << log();
    EXPECT_EQ(lastLine({ "message", identifier, "kill" }), "no reply data") << log();
    EXPECT_TRUE(waitUntil([&] { return extensionPids().empty(); })) << log();
    EXPECT_TRUE(waitUntil([&] { return lastLine({ "status", identifier }) == "status 1"; })) << log();

    // A message to a session nobody knows is not sent.
    EXPECT_EQ(lastLine({ "message", "no-such-session", "wake" }), "not sent");

    // Started again by the next session; the stopped supervisor leaves no process and no rules.
    ASSERT_EQ(probe({ "start", identifier }).front(), "ok");
    EXPECT_TRUE(waitUntil([&] { return extensionPid() > 0; }));
    EXPECT_EQ(stopSupervisor(), 0) << log();
    EXPECT_TRUE(extensionPids().empty());
    EXPECT_EQ(rules().find("corvantis"), std::string::npos) << rules();
    EXPECT_EQ(runCommand({ "ip", "rule" }).out.find("proto 90"), std::string::npos);
}

// The configurations live in root's state folder: an allowed user who saves new ones in a loop is refused, with
// the reason, past a number far above what the application makes, instead of growing the file without bound; the
// ones kept may still be changed, and the single kinds still saved.
TEST_F(SupervisorEndToEnd, NewConfigurationsSavedInALoopAreRefusedPastALimit)
{
    ASSERT_TRUE(startSupervisor()) << log();
    ASSERT_EQ(allow(std::to_string(kBareUid)).exitCode, 0);
    const std::string kept = lastLine({ "save-proxy", "Corvantis Data", "1" }, kBareUid);
    ASSERT_EQ(kept.rfind("saved ", 0), 0u) << kept;

    const auto flood = probe({ "save-proxies", "300" }, kBareUid);
    ASSERT_EQ(flood.size(), 2u) << log();
    EXPECT_NE(flood[0], "saved 300") << "every new configuration was stored";
    EXPECT_NE(flood[0], "saved 0") << "the application's next one was refused";
    EXPECT_EQ(flood[1].rfind("error ", 0), 0u) << flood[1];
    EXPECT_NE(flood[1].find("transparent proxy configurations"), std::string::npos) << flood[1];

    EXPECT_EQ(lastLine({ "save-proxy", "Corvantis Data", "0", kept.substr(6) }, kBareUid), kept) << log();
    EXPECT_EQ(lastLine({ "save-dns", "0" }, kBareUid).rfind("saved ", 0), 0u) << log();
    const auto proxies = probe({ "load", "0" }, kBareUid);
    EXPECT_NE(std::find(proxies.begin(), proxies.end(), kept.substr(6) + " 0 Corvantis Data"), proxies.end());
    EXPECT_EQ(proxies.back(), "end") << log();
}

// While the extension runs for one user, another allowed user may not change what runs in it through a save
// either: disabling the running session's configuration, or enabling a DNS proxy or filter whose provider would
// start in it, is refused with the reason a session start or stop of that user gets, and the owner's stays.
TEST_F(SupervisorEndToEnd, AnotherUsersSavesLeaveTheRunningExtensionAlone)
{
    constexpr uid_t kOther = 4343;
    ASSERT_TRUE(startSupervisor()) << log();
    ASSERT_EQ(allow(std::to_string(kBareUid)).exitCode, 0);
    ASSERT_EQ(allow(std::to_string(kOther)).exitCode, 0);
    const std::string identifier = startedSession(kBareUid);
    ASSERT_FALSE(identifier.empty());

    const std::string refused = "error The network extension is running for another user.";
    EXPECT_EQ(lastLine({ "save-proxy", "Corvantis Data", "0", identifier }, kOther), refused) << log();
    EXPECT_EQ(lastLine({ "save-dns", "1" }, kOther), refused) << log();
    EXPECT_EQ(lastLine({ "status", identifier }, kBareUid), "status 3") << log();
    EXPECT_EQ(probe({ "load", "0" }, kOther), (std::vector<std::string> { identifier + " 1 Corvantis Data", "end" }));
    EXPECT_EQ(probe({ "load", "1" }, kOther), (std::vector<std::string> { "end" }));
    EXPECT_EQ(runCommand({ "nft", "list", "ruleset" }).out.find("dns_udp"), std::string::npos);

    // The owner's own saves go on as before.
    EXPECT_EQ(lastLine({ "save-proxy", "Corvantis Data", "0", identifier }, kBareUid), "saved " + identifier) << log();
    EXPECT_TRUE(waitUntil([&] { return lastLine({ "status", identifier }, kBareUid) == "status 1"; })) << log();

    // Once that extension has ended, a save that needs one starts it for the user who saved, not for the last one.
    ASSERT_EQ(lastLine({ "message", identifier, "kill" }, kBareUid), "no reply data") << log();
    ASSERT_TRUE(waitUntil([&] { return extensionPids().empty(); })) << log();
    ASSERT_EQ(lastLine({ "save-dns", "1" }, kOther).rfind("saved ", 0), 0u) << log();
    ASSERT_TRUE(waitUntil([&] { return extensionPid() > 0; })) << log();
    EXPECT_EQ(AllowedUidOf(extensionPid()), std::to_string(kOther)) << log();
    EXPECT_EQ(stopSupervisor(), 0) << log();
}

// Both root programs keep only the capabilities their work needs, and no program they run can gain more: the
// supervisor holds the engine's set only to hand it on (none of it effective); the engine, under an account of its
// own, keeps what its sockets, table and routes need, and its owner lookup helper, under the same account, only the
// two capabilities that reading other users' processes takes. The engine runs for another user, whose sockets the
// supervisor must still reach.
TEST_F(SupervisorEndToEnd, BothProgramsKeepOnlyTheirCapabilities)
{
    ASSERT_TRUE(startSupervisor()) << log();
    ASSERT_EQ(allow("nobody").exitCode, 0);
    ASSERT_EQ(lastLine({ "activate", kExtensionId }, kNobody), "0") << log();
    const pid_t engine = extensionPid();
    ASSERT_GT(engine, 0);
    const std::vector<pid_t> helpers = ChildrenRunning(engine, "corvantis-owner-lookup");
    ASSERT_EQ(helpers.size(), 1u) << log();
    // What this machine gives root at all (a container may hold some back) limits the lists.
    const uint64_t machine = ProcessCapabilities(::getpid(), "CapBnd");
    const auto bit = [&](int capability) { return (uint64_t { 1 } << capability) & machine; };
    const uint64_t engineOwn = bit(CAP_NET_ADMIN) | bit(CAP_NET_BIND_SERVICE);
    const uint64_t lookup = bit(CAP_DAC_READ_SEARCH) | bit(CAP_SYS_PTRACE);
    const uint64_t engineSet = engineOwn | lookup | bit(CAP_SETUID) | bit(CAP_SETGID) | bit(CAP_CHOWN);
    struct Case {
        const char* name;
        pid_t pid;
        uint64_t permitted;
        uint64_t effective;
        uint64_t bounding;
        uid_t uid;
    };
    const uint64_t supervisorOwn = bit(CAP_SETPCAP) | bit(CAP_DAC_OVERRIDE) | bit(CAP_KILL);
    for (const Case& c : {
             Case { "supervisor", m_supervisor.pid(), engineSet | supervisorOwn, supervisorOwn,
                 engineSet | supervisorOwn, 0 },
             Case { "engine", engine, engineOwn, engineOwn, engineSet, kEngineAccountUid },
             Case { "owner lookup helper", helpers.front(), lookup, lookup, engineSet, kEngineAccountUid },
         }) {
        SCOPED_TRACE(c.name);
        const std::string status = ReadFile("/proc/" + std::to_string(c.pid) + "/status");
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapPrm"), c.permitted) << status;
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapEff"), c.effective) << status;
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapBnd"), c.bounding) << status;
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapInh"), 0u) << status;
        EXPECT_EQ(ProcessCapabilities(c.pid, "CapAmb"), 0u) << status;
        EXPECT_EQ(ProcessStatusField(c.pid, "NoNewPrivs"), "1") << status;
        const std::string uid = std::to_string(c.uid);
        EXPECT_EQ(ProcessStatusField(c.pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid) << status;
    }
    // With them, the engine answers and its provider installs its rules.
    EXPECT_EQ(hello(), "3.12.2") << log();
    const std::string saved = lastLine({ "save-proxy", "Corvantis Data", "1" });
    ASSERT_EQ(saved.rfind("saved ", 0), 0u) << saved;
    EXPECT_EQ(probe({ "start", saved.substr(6) }), (std::vector<std::string> { "ok", "status 2", "status 3" }))
        << log();
    EXPECT_EQ(stopSupervisor(), 0) << log();
}

// A hangup (the terminal it was started from closes) stops the supervisor as SIGTERM does: the extension is
// stopped with it and its routes and rules go, instead of an extension left running with nobody to stop it.
TEST_F(SupervisorEndToEnd, AHangupStopsTheSupervisorAndItsExtension)
{
    ASSERT_TRUE(startSupervisor()) << log();
    ASSERT_FALSE(startedSession().empty());
    ASSERT_TRUE(capturingWithin()) << KernelNetworkState();

    ASSERT_EQ(::kill(m_supervisor.pid(), SIGHUP), 0);
    EXPECT_TRUE(waitUntil([&] { return hasExited(m_supervisor.pid()); }, deadlineIn(std::chrono::seconds(60))));
    EXPECT_EQ(stopSupervisor(), 0) << log();
    EXPECT_TRUE(extensionPids().empty()) << log();
    EXPECT_EQ(KernelNetworkState().find("proto 90"), std::string::npos) << KernelNetworkState();
}

// A supervisor killed without its stop (SIGKILL, a crash) leaves its extension running in a process group of its
// own. The next supervisor stops that extension before its cleanup: its rules and routes go, and the next
// activation gets a fresh extension that answers, instead of one that the leftover's sockets keep from starting.
TEST_F(SupervisorEndToEnd, TheNextSupervisorStopsWhatAKilledOneLeftRunning)
{
    ASSERT_TRUE(startSupervisor()) << log();
    ASSERT_EQ(allow(std::to_string(kBareUid)).exitCode, 0);
    ASSERT_FALSE(startedSession(kBareUid).empty());
    const pid_t left = extensionPid();
    ASSERT_GT(left, 0);

    ASSERT_EQ(::kill(m_supervisor.pid(), SIGKILL), 0);
    EXPECT_EQ(stopSupervisor(), 128 + SIGKILL);
    ASSERT_TRUE(startSupervisor()) << log();
    // Answered once it serves, which is after its cleanup.
    EXPECT_EQ(probe({ "properties", kExtensionId }), (std::vector<std::string> { "properties 0", "0" })) << log();
    EXPECT_TRUE(extensionPids().empty()) << log();
    EXPECT_EQ(KernelNetworkState().find("proto 90"), std::string::npos) << KernelNetworkState();

    ASSERT_EQ(lastLine({ "activate", kExtensionId }), "0") << log();
    const pid_t fresh = extensionPid();
    EXPECT_GT(fresh, 0) << log();
    EXPECT_NE(fresh, left);
    EXPECT_EQ(hello(), "3.12.2") << log();
    EXPECT_EQ(stopSupervisor(), 0) << log();
    EXPECT_TRUE(extensionPids().empty()) << log();
}

// An extension that dies without its stop (SIGKILL, a crash) leaves its socket files in the runtime folder, mode
// 0600 and owned by the user it served, where the next extension, which may not override file modes, cannot even
// connect to tell whether anyone still listens. The application's watchdog, which looks at the session every
// `kWatchdogInterval` and brings the extension up again once it is down, must find it back and capturing at its
// first turn after the death: once under the running supervisor, and once when the supervisor died too and a new
// one starts.
TEST_F(SupervisorEndToEnd, AKilledExtensionIsBackAtTheWatchdogsFirstTurn)
{
    constexpr auto kWatchdogInterval = std::chrono::milliseconds(200);
    const fs::path service = m_runtime.path() / kExtensionId;
    const fs::path control = m_runtime.path() / (std::string(kExtensionId) + ".control");
    ASSERT_TRUE(startSupervisor()) << log();
    ASSERT_EQ(allow(std::to_string(kBareUid)).exitCode, 0);
    const std::string identifier = startedSession(kBareUid);
    ASSERT_FALSE(identifier.empty());
    ASSERT_TRUE(capturingWithin()) << KernelNetworkState();

    for (const bool supervisorToo : { false, true }) {
        SCOPED_TRACE(supervisorToo ? "the supervisor killed too" : "the extension alone killed");
        const pid_t killed = extensionPid();
        ASSERT_GT(killed, 0) << log();
        for (const fs::path& socket : { service, control }) {
            struct stat st { };
            ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << socket;
            EXPECT_EQ(st.st_uid, kBareUid) << socket;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << socket;
        }
        if (supervisorToo) {
            ASSERT_EQ(::kill(m_supervisor.pid(), SIGKILL), 0);
            EXPECT_EQ(stopSupervisor(), 128 + SIGKILL);
        }
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        ASSERT_TRUE(waitUntil([&] { return extensionPids().empty(); }, deadlineIn(std::chrono::seconds(60))));
        if (supervisorToo) {
            // Nothing was left to remove them.
            EXPECT_TRUE(fs::is_socket(service) && fs::is_socket(control));
            ASSERT_TRUE(startSupervisor()) << log();
        }

        // The watchdog: the session down, the bring-up's steps once, as the application runs them.
        std::vector<std::string> turns;
        ASSERT_TRUE(waitUntil(
            [&] {
                std::this_thread::sleep_for(kWatchdogInterval);
                return lastLine({ "status", identifier }, kBareUid) == "status 1";
            },
            deadlineIn(std::chrono::seconds(60))))
            << log();
        turns.push_back(lastLine({ "activate", kExtensionId }, kBareUid));
        turns.push_back(hello());
        const auto started = probe({ "start", identifier }, kBareUid);
        turns.push_back(started.empty() ? "<nothing>" : started.back());
        EXPECT_EQ(turns, (std::vector<std::string> { "0", "3.12.2", "status 3" })) << log();
        EXPECT_TRUE(capturingWithin()) << KernelNetworkState();
        const pid_t back = extensionPid();
        EXPECT_GT(back, 0) << log();
        EXPECT_NE(back, killed);
        EXPECT_EQ(AllowedUidOf(back), std::to_string(kBareUid));
        EXPECT_EQ(log().find("is in use"), std::string::npos) << log();
    }
    EXPECT_EQ(stopSupervisor(), 0) << log();
    EXPECT_TRUE(extensionPids().empty()) << log();
}

// Root binds its socket and writes its files in the runtime and state folders: it refuses either when another
// user owns it or may write it, where that user could swap its entries for links between two of root's steps.
TEST_F(SupervisorEndToEnd, RefusesFoldersAnotherUserMayChange)
{
    const fs::path state = m_state.path() / "state";
    ASSERT_TRUE(fs::create_directory(state));
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    struct Case {
        const char* name;
        fs::path folder;
        uid_t owner;
        mode_t mode;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        { "a runtime folder of another user's", m_runtime.path(), kBareUid, 0755, {} },
        { "a runtime folder anyone may write", m_runtime.path(), 0, 0777, {} },
        { "a state folder of another user's", state, kBareUid, 0700, {} },
        { "an allow into a state folder of another user's", state, kBareUid, 0700, { "allow", "4343" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before { };
        ASSERT_EQ(::stat(c.folder.c_str(), &before), 0);
        ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
        // The bound only ends a supervisor that would serve there after all.
        std::vector<std::string> argv = { "timeout", "30", supervisorProgram().string() };
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        const CommandResult result = runCommand(argv, {}, environment());
        ::chown(c.folder.c_str(), before.st_uid, before.st_gid);
        ::chmod(c.folder.c_str(), before.st_mode & 07777);
        EXPECT_NE(result.exitCode, 0) << result.err;
        EXPECT_NE(result.exitCode, 124) << "it served: " << result.err;
        EXPECT_NE(result.err.find(c.folder.string()), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(state / "allowed-users"));
    }
}

// A second supervisor finds the first one's socket in use and leaves at once, without the cleanup that would take
// the running extension's routes and rules away.
TEST_F(SupervisorEndToEnd, ASecondSupervisorLeavesTheRunningOnesRoutesAlone)
{
    ASSERT_TRUE(startSupervisor()) << log();
    const std::string identifier = startedSession();
    ASSERT_FALSE(identifier.empty());
    ASSERT_TRUE(capturingWithin()) << KernelNetworkState();
    const std::string running = KernelNetworkState();

    const CommandResult second = runCommand({ supervisorProgram().string() }, {}, environment());
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("is in use"), std::string::npos) << second.err;
    EXPECT_EQ(KernelNetworkState(), running) << second.err;
    EXPECT_EQ(lastLine({ "status", identifier }), "status 3") << "the first one still serves";
    EXPECT_EQ(stopSupervisor(), 0) << log();
}

// Accounts not on the allow list ("guests") may reach the socket, which is open to all, to ask for approval; what
// they send must not make the supervisor grow, lock allowed users out, tell them about sessions or fill the log.

constexpr size_t kMiB = 1024 * 1024;

std::vector<uid_t> GuestUids(size_t count)
{
    std::vector<uid_t> uids;
    for (size_t i = 0; i < count; ++i)
        uids.push_back(static_cast<uid_t>(5000 + i));
    return uids;
}

TEST_F(SupervisorEndToEnd, GuestsSendingLargeFramesLeaveTheSupervisorSmall)
{
    ASSERT_TRUE(startSupervisor()) << log();
    const size_t before = supervisorRss();
    ASSERT_GT(before, 0u);

    // Ten accounts with four links each: whole 16 MiB frames, then frames that stop one byte short of their end.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } floods[] = {
        { "16 MiB frames", { "flood", "4", std::to_string(16 * kMiB), std::to_string(16 * kMiB) } },
        { "incomplete frames", { "flood", "4", "4000", "3999" } },
        { "incomplete 16 MiB frames", { "flood", "4", std::to_string(16 * kMiB), std::to_string(16 * kMiB - 1) } },
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        auto probes = readyProbes(GuestUids(10), flood.arguments);
        const size_t during = supervisorRss();
        EXPECT_LT(during, before + 64 * kMiB) << before / kMiB << " MiB before, " << during / kMiB << " MiB during";
        probes.clear();
        // Their links closed, what they took goes back.
        EXPECT_TRUE(
            waitUntil([&] { return supervisorRss() < before + 16 * kMiB; }, deadlineIn(std::chrono::seconds(30))))
            << before / kMiB << " MiB before, " << supervisorRss() / kMiB << " MiB after";
    }
    // Still serving.
    EXPECT_EQ(probe({ "properties", kExtensionId }), (std::vector<std::string> { "properties 0", "0" })) << log();
    EXPECT_EQ(stopSupervisor(), 0) << log();
}

TEST_F(SupervisorEndToEnd, IdleGuestsNeitherLockOutAllowedUsersNorFillTheLog)
{
    ASSERT_TRUE(startSupervisor()) << log();
    ASSERT_EQ(allow(std::to_string(kBareUid)).exitCode, 0);
    ASSERT_EQ(lastLine({ "activate", kExtensionId }, kBareUid), "0") << log();

    // More links than the descriptors a service starts with.
    auto idle = readyProbes({ kNobody }, { "idle", "1100" });
    for (int i = 0; i < 3; ++i) {
        const auto lines = probe({ "timed-activate", kExtensionId }, kBareUid);
        ASSERT_EQ(lines.size(), 2u) << log();
        EXPECT_EQ(lines[0], "0") << log();
        EXPECT_LT(std::stoi(lines[1].substr(3)), 1000) << lines[1];
    }
    idle.clear();
    EXPECT_EQ(stopSupervisor(), 0) << log();
    // The refusals of one account are a few lines, not one per link; nothing runs out of descriptors. Read once
    // the supervisor has ended and so written every line.
    EXPECT_LT(linesWith("uid " + std::to_string(kNobody)), 30u) << log();
    EXPECT_EQ(linesWith("Too many open files"), 0u) << log();
}

TEST_F(SupervisorEndToEnd, GuestsLearnNothingOfSessions)
{
    ASSERT_TRUE(startSupervisor()) << log();
    const std::string saved = lastLine({ "save-proxy", "Corvantis Data", "1" });
    ASSERT_EQ(saved.rfind("saved ", 0), 0u) << saved;
    const std::string identifier = saved.substr(6);
    EXPECT_EQ(lastLine({ "status", identifier }), "status 1");
    // The guest's client knows no such session (Invalid), and its properties request fails.
    EXPECT_EQ(lastLine({ "status", identifier }, kNobody), "status 0");
    EXPECT_EQ(lastLine({ "properties", kExtensionId }, kNobody).rfind("failed This user may not use", 0), 0u);
    EXPECT_EQ(stopSupervisor(), 0) << log();
}

} // namespace
} // namespace corvantis::test
