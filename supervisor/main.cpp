// The supervisor that plays the system for the programs: it runs in the foreground as root, logs to standard
// error (the extension's lines with its own) and serves its socket in the runtime folder until SIGTERM, SIGINT or
// SIGHUP.
//
//   corvantis-supervisor               serve
//   corvantis-supervisor allow USER    add USER (a login name or a numeric uid) to the allow list, and tell a
//                                      running supervisor, so that the user's waiting activation completes
//
// The state folder (allow list, configurations) is /var/lib/corvantis-supervisor, or the folder
// $CORVANTIS_SUPERVISOR_STATE_DIR names; the runtime folder is $CORVANTIS_RUNTIME_DIR, else /run/corvantis. Both,
// and the folders above them, must be root's and writable by nobody else (root's sticky folders, as /tmp, pass).

#include "os/sysext/SupervisorClient.h"
#include "os/sysext/SupervisorProtocol.h"
#include "os/xpc/XpcSocketAddress.h"
#include "platform/Capabilities.h"
#include "platform/InfoOptions.h"
#include "platform/SystemLog.h"
#include "supervisor/AllowList.h"
#include "supervisor/Manifest.h"
#include "supervisor/Supervisor.h"
#include "supervisor/TreeCheck.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace corvantis;

namespace {

constexpr const char* kUsage = R"(usage: corvantis-supervisor               serve, in the foreground, as root
       corvantis-supervisor allow USER    add USER (a login name or a numeric uid) to the allow list
       corvantis-supervisor --help | -h | --version

Starts the connection engine for the users on its allow list (root is always allowed) and stops it again. It logs
to standard error and serves its socket in $CORVANTIS_RUNTIME_DIR, else /run/corvantis, until SIGTERM, SIGINT or
SIGHUP. Its state (the allow list, the network configurations) is in $CORVANTIS_SUPERVISOR_STATE_DIR, else
/var/lib/corvantis-supervisor. It runs only an engine whose files and folders, up to /, belong to root and nobody
else may write.
)";

// Answers --help, -h and --version before anything else runs: no folder made, no socket.
std::optional<int> AnswerInfoOptions(int argc, char** argv)
{
    const InfoOption option = FindInfoOption(std::vector<std::string>(argv + 1, argv + argc));
    if (option == InfoOption::None)
        return std::nullopt;
    return PrintInfoOption(option, "corvantis-supervisor", kUsage);
}

constexpr const char* kDefaultStateFolder = "/var/lib/corvantis-supervisor";
constexpr const char* kStateFolderVariable = "CORVANTIS_SUPERVISOR_STATE_DIR";

std::filesystem::path StateFolder()
{
    const char* folder = std::getenv(kStateFolderVariable);
    return folder && *folder ? std::filesystem::path(folder) : std::filesystem::path(kDefaultStateFolder);
}

// Makes `folder` (and what is missing above it) with `mode` when it does not exist. A folder that exists is left
// as it is: whoever made it chose its mode.
bool MakeFolder(const std::filesystem::path& folder, mode_t mode)
{
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec))
        return true;
    std::filesystem::create_directories(folder, ec);
    if (ec || ::chmod(folder.c_str(), mode) != 0) {
        WriteStandardErrorLine("Cannot make " + folder.string() + ": " + (ec ? ec.message() : "chmod failed"));
        return false;
    }
    return true;
}

// Root binds sockets and replaces files in the state and runtime folders: a folder another user owns or may
// write (or one below such a folder) would let that user swap their entries for links between two of root's
// steps, so it is refused with the reason.
bool TrustedFolder(const std::filesystem::path& folder)
{
    if (Status trusted = TreeCheck::check(folder, ::geteuid()); !trusted.ok()) {
        WriteStandardErrorLine("Refused to use " + folder.string() + ": " + trusted.message());
        return false;
    }
    return true;
}

int Allow(const std::string& user)
{
    if (::geteuid() != 0) {
        WriteStandardErrorLine("Only root may allow users.");
        return EXIT_FAILURE;
    }
    if (!MakeFolder(StateFolder(), 0700) || !TrustedFolder(StateFolder()))
        return EXIT_FAILURE;
    AllowList list(StateFolder() / AllowList::kFileName);
    const auto uid = list.add(user);
    if (!uid.ok()) {
        WriteStandardErrorLine(uid.status().message());
        return EXIT_FAILURE;
    }
    // A running supervisor rereads the list and completes the user's waiting activation; one that is not
    // running reads the list when it starts.
    const auto socket = XpcSocketAddress::forService(kSupervisorServiceName);
    if (socket.ok() && ::access(socket.value().name().c_str(), F_OK) == 0) {
        const auto client = SupervisorClient::create();
        std::promise<std::optional<std::string>> answer;
        client->allowUser(uid.value(), [&](std::optional<std::string> error) { answer.set_value(error); });
        auto future = answer.get_future();
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            WriteStandardErrorLine(
                "Allowed uid " + std::to_string(uid.value()) + "; the running supervisor did not answer.");
            return EXIT_SUCCESS;
        }
        if (const auto error = future.get())
            WriteStandardErrorLine(
                "Allowed uid " + std::to_string(uid.value()) + "; the running supervisor: " + *error);
        client->disconnect();
    }
    std::printf("Allowed uid %u\n", uid.value());
    return EXIT_SUCCESS;
}

// Every caller's link takes a descriptor: the soft limit goes up to the hard one, so that the bounds on guests'
// links (a share of this limit) leave room for root and allowed users whatever guests open.
void RaiseFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max)
        return;
    const rlim_t before = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) == 0)
        SystemLog("Open-file limit raised from " + std::to_string(before) + " to " + std::to_string(files.rlim_cur));
}

int Serve()
{
    if (::geteuid() != 0) {
        WriteStandardErrorLine("corvantis-supervisor runs as root.");
        return EXIT_FAILURE;
    }
    // The stop signals are taken by the main thread alone (below); every thread started from here inherits the
    // mask, and so does nothing else: the extension's signals are reset when it starts. A hangup (the terminal
    // it was started from closes) is a stop as well: dying of it would leave the extension, in a process group of
    // its own, running and capturing with nobody left to stop it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Before any thread starts (each keeps the set it was started with): what is left is only what the engine
    // gets and the means to give it no more.
    if (const Status limited = LimitOwnCapabilities(SupervisorCapabilities(), SupervisorEffectiveCapabilities());
        !limited.ok()) {
        WriteStandardErrorLine(limited.message());
        return EXIT_FAILURE;
    }

    RaiseFileLimit();
    const auto tree = ExtensionTree::ofThisProcess();
    if (!tree.ok()) {
        WriteStandardErrorLine(tree.status().message());
        return EXIT_FAILURE;
    }
    if (!MakeFolder(StateFolder(), 0700) || !MakeFolder(XpcSocketAddress::runtimeDir(), 0755)
        || !TrustedFolder(StateFolder()) || !TrustedFolder(XpcSocketAddress::runtimeDir()))
        return EXIT_FAILURE;
    Supervisor::Options options;
    options.tree = tree.value();
    options.stateFolder = StateFolder();
    options.serviceName = kSupervisorServiceName;
    options.trustedUid = ::geteuid();
    auto supervisor = Supervisor::start(std::move(options));
    if (!supervisor.ok()) {
        SystemLog("Cannot serve " + std::string(kSupervisorServiceName) + ": " + supervisor.status().message());
        return EXIT_FAILURE;
    }
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) { }
    SystemLog("Stopping (signal " + std::to_string(received) + ")");
    supervisor.value()->stop();
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> answered = AnswerInfoOptions(argc, argv))
        return *answered;
    // Broken connections are reported by the sends themselves.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty())
        return Serve();
    if (arguments.size() == 2 && arguments[0] == "allow")
        return Allow(arguments[1]);
    WriteStandardErrorLine(std::string("usage: ") + argv[0] + " [allow USER]; " + argv[0] + " --help tells more");
    return 2;
}
