// The extension daemon: prepares the process, starts the service the application talks to, and leaves the
// main thread parked; everything else runs on dispatch queues and the engine's threads.

#include "core/foundation/CoreHooks.h"
#include "core/foundation/Log.h"
#include "core/foundation/Prefs.h"
#include "core/foundation/SystemUtils.h"
#include "core/profile/CorvantisApp.h"
#include "extension/daemon/AppProxyProvider.h"
#include "extension/daemon/CorvantisWorker.h"
#include "extension/daemon/DNSProxyProvider.h"
#include "extension/daemon/ExtensionStartup.h"
#include "extension/daemon/FilterDataProvider.h"
#include "extension/daemon/ProviderControlServer.h"
#include "extension/daemon/ProxyOwners.h"
#include "extension/daemon/XPCServerInExtension.h"
#include "extension/engine/ClientProcessor.h"
#include "extension/engine/CorvantisAppProxy.h"
#include "extension/engine/CorvantisCoreWrapper.h"
#include "ipc/GssHelperClient.h"
#include "os/netext/NEProvider.h"
#include "os/netext/NEProviderHost.h"
#include "os/netext/OwnerLookupHelper.h"
#include "os/netext/SystemCapture.h"
#include "platform/Allocator.h"
#include "platform/Capabilities.h"
#include "platform/DefaultsStore.h"
#include "platform/EngineAccount.h"
#include "platform/InfoOptions.h"
#include "platform/ProgramHome.h"
#include "platform/SocketMark.h"
#include "platform/SystemLog.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <linux/capability.h>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace corvantis;

namespace {

constexpr const char* kUsage = R"(usage: CorvantisExtension [-Name value ...]
       CorvantisExtension --cleanup [-RouteTable N] [-RouteProtocol N]
       CorvantisExtension --help | -h | --version

The connection engine, a daemon that the supervisor starts as root for the application, and which runs as the
account $CORVANTIS_EXTENSION_USER, else corvantis-extension, once its sockets are made: it takes the machine's
TCP and UDP flows, decides by the rules of the profile the application sends, connects directly or through
proxies, and answers DNS. It serves the application on its sockets in $CORVANTIS_RUNTIME_DIR, else
/run/corvantis, until SIGTERM or SIGINT.

Options are a name after one dash and a value (numbers decimal, or hexadecimal after 0x):
  -AllowedUid N             the one user besides root whom its services admit
  -SocketMark N             the mark of every socket it opens (default 0x5a17)
  -TproxyMark N             the mark of the UDP it diverts (default 0x5a18)
  -RouteTable N             the routing table of its TPROXY routes (default 23063)
  -RouteProtocol N          the protocol its routes and rules carry (default 90)
  -FlowCapture external     install no capture rules: the caller redirects to its listener
  -FlowListen PORT          the port of its TCP listener (default: a free one)
  --cleanup                 remove what an engine that ended left of its capture, and exit

Files: $CORVANTIS_EXTENSION_HOME, else /var/lib/corvantis-extension: Logs/, Traffic/,
Preferences/CorvantisExtension.plist.
)";

// Answers --help, -h and --version before anything else runs: no capture, no socket, no file.
std::optional<int> AnswerInfoOptions(int argc, char** argv)
{
    const InfoOption option = FindInfoOption(std::vector<std::string>(argv + 1, argv + argc));
    if (option == InfoOption::None)
        return std::nullopt;
    return PrintInfoOption(option, "CorvantisExtension", kUsage);
}

// The machine's flows for the providers. Without them (no privileges, no kernel support) the service still runs,
// and a provider's settings fail with the reason, so that nobody believes traffic is captured.
std::unique_ptr<SystemCapture> StartCapture(SystemCaptureOptions options, std::shared_ptr<SocketHolders> ownerLookup)
{
    options.ownerLookup = std::move(ownerLookup);
    options.placeholderSubnet
        = [] { return static_cast<uint8_t>(CorvantisWorker::sharedWorker()->coreWrapper().getInternalSubnetNumber()); };
    auto capture = SystemCapture::open(options, NEProviderHost::shared());
    if (!capture.ok()) {
        const std::string reason = "Corvantis capture unavailable: " + capture.status().message();
        SystemLog(reason);
        const FlowError error { kPosixErrorDomain, capture.status().errnum(), reason };
        NEProviderHost::shared().setSettingsSinks(
            [error](ProviderKind, const std::optional<NETransparentProxyNetworkSettings>& settings) {
                return settings ? std::optional<FlowError>(error) : std::nullopt;
            },
            [error](const std::optional<NEFilterSettings>& settings) {
                return settings ? std::optional<FlowError>(error) : std::nullopt;
            });
        return nullptr;
    }
    // The daemon's own traffic carries the mark the capture rules let pass, so it never loops back here.
    if (!options.external)
        SetOwnSocketMark(options.capture.ownMark);
    SystemLog("Corvantis capture - TCP port " + std::to_string(capture.value()->tcpPort()) + ", UDP port "
        + std::to_string(capture.value()->udpPort()));
    return std::move(capture.value());
}

// A stop request is taken by the main thread alone (in main), so that the capture is taken down first; every thread
// started later inherits the mask.
sigset_t BlockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    return stopSignals;
}

// What the start-up does while the process may still do what its account may not: the owner lookup helper, the
// home, the service sockets.
struct PrivilegedStart {
    std::shared_ptr<OwnerLookupClient> ownerLookup;
    std::string ownerLookupAccount;
    std::string serviceName;
    XpcListenerPtr service;
    XpcListenerPtr control;
};

// Who opened a flow is read from other users' processes by a helper of its own, which keeps the two capabilities
// that reading takes and reads no byte from the network; this process, which parses what proxies, DNS servers and
// HTTP peers send, keeps neither. Started before any thread, as it is forked.
Status StartHelper(const std::optional<EngineAccount>& account, int argc, char** argv, PrivilegedStart& start)
{
    if (!HasEffectiveCapability(CAP_SYS_PTRACE))
        return {};
    auto helper = StartOwnerLookupHelper(account, argc, argv);
    if (!helper.ok())
        return Status::error(
            helper.status().errnum(), "Cannot start the owner lookup helper: " + helper.status().message());
    start.ownerLookup = std::move(helper.value());
    start.ownerLookupAccount = account ? "uid " + std::to_string(account->uid) : "root";
    return {};
}

// The service sockets are made in the runtime folder, which is root's, so before this process becomes its account;
// listening at once, they also report root as their server to the programs that connect (the credentials a socket
// shows are those of the process that made it listen). Callers wait in their backlogs until the services start.
// A failure has been logged.
bool ListenOnServices(const std::filesystem::path& program, std::optional<uid_t> allowedUid, PrivilegedStart& start)
{
    const auto name = ReadExtensionServiceName(program);
    if (!name.ok()) {
        SystemLog(SystemLogLevel::Error, name.status().message());
        // After the program's line, as a line of its own.
        WriteStandardErrorLine(name.status().message());
        return false;
    }
    start.serviceName = name.value();
    auto service = XPCServerInExtension::listen(name.value(), allowedUid);
    if (!service.ok()) {
        SystemLog("Cannot start the service " + name.value() + ": " + service.status().message());
        return false;
    }
    auto control = ProviderControlServer::listen(name.value(), allowedUid);
    if (!control.ok()) {
        SystemLog("Cannot start the control service of " + name.value() + ": " + control.status().message());
        return false;
    }
    start.service = std::move(service.value());
    start.control = std::move(control.value());
    return true;
}

// The home is fixed now, while the process is root: under its account the default would be that account's own
// data folder. A home that cannot be given to the account is logged, and the engine runs without its files rather
// than not at all.
void SettleHome(const std::optional<EngineAccount>& account)
{
    const std::string home = programHomeDir(Program::Extension);
    if (home.empty())
        return;
    ::setenv("CORVANTIS_EXTENSION_HOME", home.c_str(), 1);
    if (!account)
        return;
    if (const Status prepared = PrepareDaemonHome(home, account->uid, account->gid); !prepared.ok())
        SystemLog(SystemLogLevel::Error,
            "Cannot give the home to uid " + std::to_string(account->uid) + ": " + prepared.message());
}

// Everything that needs root's powers, then the drop to the account (when one is named and the process may change
// its user) with only EngineRunningCapabilities(). Before any thread starts: each thread keeps the capabilities
// and the user it was started with. A failure has been logged.
bool StartPrivileged(int argc, char** argv, bool cleanupRun, PrivilegedStart& start)
{
    std::optional<EngineAccount> account;
    if (HasEffectiveCapability(CAP_SETUID)) {
        auto named = EngineAccountFromEnvironment();
        if (!named.ok()) {
            WriteStandardErrorLine(named.status().message());
            return false;
        }
        account = named.value();
    }
    if (!cleanupRun) {
        if (const Status started = StartHelper(account, argc, argv, start); !started.ok()) {
            WriteStandardErrorLine(started.message());
            return false;
        }
        SettleHome(account);
        std::error_code ec;
        if (!ListenOnServices(std::filesystem::read_symlink("/proc/self/exe", ec), AllowedUidFromArguments(), start))
            return false;
    }
    const CapabilityMask running = EngineRunningCapabilities();
    const Status dropped
        = account ? BecomeUser(account->uid, account->gid, running) : LimitOwnCapabilities(running, running);
    if (!dropped.ok()) {
        WriteStandardErrorLine(dropped.message());
        return false;
    }
    const std::string home = programHomeDir(Program::Extension);
    if (account && !cleanupRun && !home.empty())
        if (const Status secured = SecureDaemonHome(home); !secured.ok())
            SystemLog(SystemLogLevel::Error, "Its home is not its own: " + secured.message());
    // Its settings, logs and traffic dumps are its account's alone.
    ::umask(077);
    return true;
}

// The settings the application sends are kept in the program's own defaults file, in its home.
void OpenHome()
{
    const std::string home = programHomeDir(Program::Extension);
    if (home.empty())
        return;
    DefaultsStore::standard().open(DefaultsStore::fileFor(home, programName(Program::Extension)));
    // The log file, when the settings turn it on, is the extension's: the application only shows the lines. They
    // are written by a thread of the log's own, so that no connection waits for the file; what is still queued
    // when the program ends goes to the file first.
    GetLog().StartFileWriter();
    std::atexit([] { GetLog().Flush(); });
    SetLogFolder(GetLogsDir());
}

// The engine's hooks, the loop check and the providers' factories.
void SetUpEngine(const std::shared_ptr<OwnerLookupClient>& ownerLookup)
{
    CoreHooks hooks;
    hooks.gssGetTokenForProxyHost = &GssHelperClient::gssGetTokenForProxyHost;
    SetCoreHooks(hooks);
    theApp = &GetAppProxy();
    // The loop check asks who serves the proxies that run on this machine. Never destroyed: connections may
    // still ask while the program ends.
    static ProxyOwners* const proxyOwners = new ProxyOwners(ownerLookup);
    GetAppProxy().SetProxyOwnerLookup(
        [](const std::string& host, uint16_t port) { return proxyOwners->ownerOf(host, port); });
    GetAppProxy().EnableAutoDnsModeDetection({});
    // The providers are made when they are first started (or, for the transparent proxy, sent a message).
    NEProviderHost::shared().setFactories(
        [](ProviderKind kind) -> std::shared_ptr<NEAppProxyProvider> {
            if (kind == ProviderKind::TransparentProxy)
                return std::make_shared<AppProxyProvider>();
            if (kind == ProviderKind::DnsProxy)
                return std::make_shared<DNSProxyProvider>();
            return nullptr;
        },
        [] { return std::make_shared<FilterDataProvider>(); });
}

// The connection limit the engine will apply: the settings' when they ask for more than the default.
uint64_t ConnectionLimit()
{
    const int64_t maxConnections = GetPrefInt(nullptr, nullptr, "MaxConnCount", 0);
    return std::max<uint64_t>(
        CClientProcessor::kDefaultConnectionLimit, maxConnections > 0 ? static_cast<uint64_t>(maxConnections) : 0);
}

void WatchHelper(const std::shared_ptr<OwnerLookupClient>& ownerLookup, const std::string& account)
{
    if (!ownerLookup)
        return;
    SystemLog("Corvantis owner lookup helper - pid " + std::to_string(ownerLookup->helperPid()) + ", " + account);
    // Without it no flow can be named, and every flow would be refused: the engine stops, in order, and is started
    // again.
    ownerLookup->setOnEnded([] {
        SystemLog(SystemLogLevel::Error, "Corvantis owner lookup helper has ended; stopping");
        ::kill(::getpid(), SIGTERM);
    });
}

// The application's service and the supervisor's control service, serving on the listeners made before the drop.
struct Services {
    std::shared_ptr<XPCServerInExtension> service;
    std::unique_ptr<ProviderControlServer> control;
};

// Starts accepting on both services; nothing (the failure logged) when either cannot.
std::optional<Services> StartServices(const PrivilegedStart& privileged)
{
    SystemLog("Starting XPC listener for mach service " + privileged.serviceName);
    auto service = XPCServerInExtension::start(privileged.service, CorvantisWorker::sharedWorker());
    if (!service.ok()) {
        SystemLog("Cannot start the service " + privileged.serviceName + ": " + service.status().message());
        return std::nullopt;
    }
    auto control = ProviderControlServer::start(privileged.control, NEProviderHost::shared());
    if (!control.ok()) {
        SystemLog("Cannot start the control service of " + privileged.serviceName + ": " + control.status().message());
        return std::nullopt;
    }
    return Services { std::move(service.value()), std::move(control.value()) };
}

// Waits for SIGTERM or SIGINT, takes the capture down first, then the services, and ends by that signal.
[[noreturn]] void ServeUntilStopped(
    const sigset_t& stopSignals, std::unique_ptr<SystemCapture> capture, Services services)
{
    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) { }
    // The table and the routes go first, so that nothing is redirected to listeners that are closing.
    CorvantisCoreWrapper::setAddressRangeObserver({});
    capture.reset();
    // Their socket files go with them (each only while it is still the one this process made, and only where this
    // process may still remove it: under its account the supervisor removes them once it has ended).
    services.control.reset();
    services.service->stop();
    // Ended by the signal, the program runs no exit handlers.
    GetLog().Flush();
    std::signal(received, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    ::raise(received);
    ::_exit(EXIT_FAILURE);
}

} // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> answered = AnswerInfoOptions(argc, argv))
        return *answered;
    // Broken connections are reported by the sends themselves.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t stopSignals = BlockStopSignals();
    // Root's other powers go before any thread starts (each thread keeps the set it was started with), and
    // nothing run from here can gain them back.
    if (const Status limited = LimitOwnCapabilities(EngineCapabilities(), EngineCapabilities()); !limited.ok()) {
        WriteStandardErrorLine(limited.message());
        return EXIT_FAILURE;
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    // "--cleanup": remove what a daemon that ended left of its capture, and end.
    const auto cleanup = std::find(arguments.begin(), arguments.end(), "--cleanup");
    const bool cleanupOnly = cleanup != arguments.end();
    if (cleanupOnly)
        arguments.erase(cleanup);
    DefaultsStore::standard().setArguments(arguments);
    setCurrentProgram(Program::Extension);
    PrivilegedStart privileged;
    if (!StartPrivileged(argc, argv, cleanupOnly, privileged))
        return EXIT_FAILURE;
    // Connections come and go on thousands of threads. With one arena per thread group, what a burst of them
    // freed would stay in arenas that are never trimmed; with one shared arena (each thread keeps its small
    // cache) the release after a burst returns it (CBurstMemoryRelease). It takes effect only if set before
    // other threads allocate.
    LimitAllocatorArenas(1);
    if (!cleanupOnly)
        OpenHome();
    const auto captureOptions = CaptureOptionsFromArguments();
    if (!captureOptions.ok()) {
        WriteStandardErrorLine(captureOptions.status().message());
        return EXIT_FAILURE;
    }
    if (cleanupOnly) {
        const Status cleaned = SystemCapture::cleanup(captureOptions.value());
        if (!cleaned.ok())
            WriteStandardErrorLine(cleaned.message());
        return cleaned.ok() ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    SetUpEngine(privileged.ownerLookup);
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    SystemLog("Corvantis Extension - pid " + std::to_string(::getpid()) + ", fun " + program.filename().string());
    // Sized for the connection limit the engine will apply.
    const uint64_t connectionLimit = ConnectionLimit();
    RaiseFileLimit(connectionLimit);
    // One account's part of the connection limit, and of what the capture holds, while another asks too.
    CClientProcessor::SetAccountShare(captureOptions.value().accountShare);
    ::srandom(static_cast<unsigned>(std::time(nullptr)));
    NEProvider::startSystemExtensionMode();
    WatchHelper(privileged.ownerLookup, privileged.ownerLookupAccount);
    SystemCaptureOptions sized = captureOptions.value();
    sized.relayLimit = static_cast<std::size_t>(std::min<uint64_t>(connectionLimit, SIZE_MAX));
    auto capture = StartCapture(std::move(sized), privileged.ownerLookup);
    if (capture) {
        SystemCapture* const routes = capture.get();
        CorvantisCoreWrapper::setAddressRangeObserver([routes] { routes->followPlaceholderRange(); });
    }
    auto services = StartServices(privileged);
    if (!services)
        return EXIT_FAILURE;
    ServeUntilStopped(stopSignals, std::move(capture), std::move(*services));
}
