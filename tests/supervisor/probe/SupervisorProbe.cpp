// Plays a program towards the supervisor from a process of its own, so that a test can run it as another user
// (setpriv). The runtime folder comes from CORVANTIS_RUNTIME_DIR. Prints one line per event on standard output:
//   supervisor_probe activate|deactivate|properties <extension id>
//        "2" (needs approval), "3 <old> <new>" (replacing; answered Replace), "properties <n>", then "0"
//        (finished) or "failed <text>"
//   supervisor_probe timed-activate <extension id>   as activate, then "ms <n>": the time from submitting the
//                                            request to its answer
//   supervisor_probe save-proxy <description> <enabled 0|1> [<identifier>]   "saved <identifier>" or "error <text>"
//   supervisor_probe save-dns|save-filter <enabled 0|1>                    as save-proxy
//   supervisor_probe save-proxies <count>    saves that many new disabled transparent proxies, one after another,
//                                            until one is refused; "saved <n>", then "end" or "error <text>"
//   supervisor_probe load <kind>             "<identifier> <enabled> <description>" per configuration, then "end"
//   supervisor_probe start <identifier>      "ok" or "error <text>", then "status <n>" until 3 or 1
//   supervisor_probe stop <identifier>       "status <n>" until 1
//   supervisor_probe status <identifier>     "status <n>"
//   supervisor_probe message <identifier> wake|kill   "reply <bytes>" or "no reply data"
//   supervisor_probe hello <program path>    the extension's hello answer
//   supervisor_probe idle <links>            opens that many links that send nothing; "ready <n>" with the
//                                            number connected, then holds them until killed
//   supervisor_probe flood <links> <announced> <sent>   opens links that each send a frame header announcing
//                                            <announced> payload bytes and then up to <sent> of them, as far as
//                                            the supervisor reads; "ready <n>" with the bytes written in all,
//                                            then holds the links until killed
// "<no reply>" when nothing answered in time (60 s).

#include "ipc/IPCMessage.h"
#include "ipc/XPCClientForExtension.h"
#include "os/sysext/SupervisorClient.h"
#include "os/sysext/SupervisorProtocol.h"

#include "os/xpc/XpcSocketAddress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace corvantis;

namespace {

constexpr auto kPatience = std::chrono::seconds(60);

// Lines printed in order from any thread; the main thread waits for the one that ends the run.
class Output final {
public:
    void print(const std::string& line, bool last = false)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_holding)
            m_held.emplace_back(line, last);
        else
            printLocked(line, last);
    }
    // Lines printed from now on wait until release(), which prints `first` before them: a session's states may
    // arrive before the start's own answer.
    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = true;
    }
    void release(const std::string& first, bool last)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        printLocked(first, last);
        for (const auto& [line, end] : m_held)
            printLocked(line, end);
        m_held.clear();
    }
    void waitForEnd()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, kPatience, [&] { return m_done; })) {
            std::printf("<no reply>\n");
            std::fflush(stdout);
        }
    }

private:
    void printLocked(const std::string& line, bool last)
    {
        if (m_done)
            return;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        m_done = last;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_holding = false;
    std::deque<std::pair<std::string, bool>> m_held;
};

class Delegate final : public SystemExtensionRequestDelegate {
public:
    explicit Delegate(Output& output)
        : m_output(output)
    {
    }
    SystemExtensionReplacementAction actionForReplacingExtension(
        const std::string& existingVersion, const std::string& newVersion) override
    {
        m_output.print("3 " + existingVersion + " " + newVersion);
        return SystemExtensionReplacementAction::Replace;
    }
    void requestNeedsUserApproval() override { m_output.print("2"); }
    void didFinishWithResult(SystemExtensionRequestResult result) override
    {
        m_output.print(std::to_string(static_cast<int>(result)), true);
    }
    void didFailWithError(const std::string& text) override { m_output.print("failed " + text, true); }
    void foundProperties(const std::vector<SystemExtensionProperties>& properties) override
    {
        m_output.print("properties " + std::to_string(properties.size()));
    }

private:
    Output& m_output;
};

std::vector<uint8_t> MessageNamed(const std::string& name)
{
    IPCMessage message;
    if (name == "wake")
        message.launchStub = MessageSimpleRequest {};
    if (name == "kill")
        message.forceQuit = MessageSimpleRequest {};
    auto bytes = IPCMessage::encode(message);
    return bytes.ok() ? bytes.value() : std::vector<uint8_t>();
}

// Connects `count` raw links to the supervisor's socket; the descriptors of those that connected.
std::vector<int> OpenLinks(size_t count)
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<int> links;
    auto address = XpcSocketAddress::forService(kSupervisorServiceName);
    if (!address.ok())
        return links;
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        // A supervisor that no longer accepts fills its backlog; then a connect waits this long and fails.
        timeval limit { 2, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, address->get(), address->length()) != 0) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        links.push_back(fd);
    }
    return links;
}

// Writes a header announcing `announced` bytes and then up to `sent` bytes on every link, as long as the
// other side takes them (or 30 s pass). The bytes written in all.
size_t Flood(const std::vector<int>& links, uint32_t announced, size_t sent)
{
    std::vector<size_t> written(links.size(), 0);
    std::vector<bool> done(links.size(), false);
    const uint8_t header[4] = { static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
        static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced) };
    const std::vector<uint8_t> filler(65536, 0x07);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    size_t total = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<size_t> which;
        for (size_t i = 0; i < links.size(); ++i) {
            if (done[i])
                continue;
            for (;;) {
                const size_t goal = 4 + sent;
                if (written[i] >= goal) {
                    done[i] = true;
                    break;
                }
                const uint8_t* from = written[i] < 4 ? header + written[i] : filler.data();
                const size_t length = written[i] < 4 ? 4 - written[i] : std::min(filler.size(), goal - written[i]);
                const ssize_t n = ::send(links[i], from, length, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    written[i] += static_cast<size_t>(n);
                    total += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    waiting.push_back(pollfd { links[i], POLLOUT, 0 });
                    which.push_back(i);
                } else {
                    done[i] = true; // the supervisor dropped the link
                }
                break;
            }
        }
        if (waiting.empty())
            break;
        // A link the supervisor stopped reading stays unwritable: after a quiet second, what it took is all.
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0)
            break;
    }
    return total;
}

int Usage(const char* program)
{
    std::fprintf(stderr, "usage: %s <command> <arguments> (see the source)\n", program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage(argv[0]);
    const std::string command = argv[1];
    const std::string argument = argv[2];
    Output output;
    if (command == "hello") {
        XPCClientForExtension::Options options;
        options.programPath = argument;
        const auto client = XPCClientForExtension::create(options);
        client->connect();
        client->helloWithVersion("3.12.2", [&](std::string text) { output.print(text, true); });
        output.waitForEnd();
        client->closeConnection();
        return 0;
    }
    if (command == "idle" || (command == "flood" && argc >= 5)) {
        const auto links = OpenLinks(static_cast<size_t>(std::atoll(argument.c_str())));
        size_t count = links.size();
        if (command == "flood")
            count = Flood(links, static_cast<uint32_t>(std::atoll(argv[3])), static_cast<size_t>(std::atoll(argv[4])));
        std::printf("ready %zu\n", count);
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    const auto client = SupervisorClient::create();
    if (command == "timed-activate") {
        const auto start = std::chrono::steady_clock::now();
        client->submitRequest(SystemExtensionRequestKind::Activation, argument, std::make_shared<Delegate>(output));
        output.waitForEnd();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        std::printf("ms %lld\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (command == "activate" || command == "deactivate" || command == "properties") {
        const auto kind = command == "activate" ? SystemExtensionRequestKind::Activation
            : command == "deactivate"           ? SystemExtensionRequestKind::Deactivation
                                                : SystemExtensionRequestKind::Properties;
        client->submitRequest(kind, argument, std::make_shared<Delegate>(output));
    } else if (command == "save-proxy" || command == "save-dns" || command == "save-filter") {
        NEConfiguration configuration;
        if (command == "save-proxy") {
            if (argc < 4)
                return Usage(argv[0]);
            configuration.kind = NEConfigurationKind::TransparentProxy;
            configuration.localizedDescription = argument;
            configuration.enabled = std::string(argv[3]) == "1";
            configuration.identifier = argc > 4 ? argv[4] : "";
            configuration.tunnelProtocol = NETunnelProviderProtocol {};
            configuration.tunnelProtocol->serverAddress = "localhost";
            configuration.tunnelProtocol->providerBundleIdentifier = "com.velmar.corvantis.v3.macos.CorvantisExtension";
        } else if (command == "save-dns") {
            configuration.kind = NEConfigurationKind::DnsProxy;
            configuration.enabled = argument == "1";
            configuration.dnsProtocol
                = NEDNSProxyProviderProtocol { "com.velmar.corvantis.v3.macos.CorvantisExtension" };
        } else {
            configuration.kind = NEConfigurationKind::ContentFilter;
            configuration.enabled = argument == "1";
            configuration.filterConfiguration = NEFilterProviderConfiguration { true, false };
        }
        client->save(configuration, [&](std::optional<NEConfiguration> stored, std::optional<std::string> error) {
            output.print(stored ? "saved " + stored->identifier : "error " + error.value_or(""), true);
        });
    } else if (command == "save-proxies") {
        const long count = std::atol(argument.c_str());
        long saved = 0;
        std::optional<std::string> refused;
        for (; saved < count && !refused; ++saved) {
            NEConfiguration configuration;
            configuration.kind = NEConfigurationKind::TransparentProxy;
            configuration.localizedDescription = "Proxy " + std::to_string(saved);
            configuration.tunnelProtocol = NETunnelProviderProtocol {};
            configuration.tunnelProtocol->serverAddress = "localhost";
            std::promise<std::optional<std::string>> answer;
            client->save(configuration, [&](std::optional<NEConfiguration> stored, std::optional<std::string> error) {
                answer.set_value(stored ? std::nullopt : std::optional<std::string>(error.value_or("")));
            });
            auto future = answer.get_future();
            if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
                refused = "<no reply>";
            else
                refused = future.get();
            if (refused)
                break;
        }
        output.print("saved " + std::to_string(saved));
        output.print(refused ? "error " + *refused : "end", true);
    } else if (command == "load") {
        client->load(static_cast<NEConfigurationKind>(std::atoi(argument.c_str())),
            [&](std::vector<NEConfiguration> configurations, std::optional<std::string> error) {
                for (const auto& configuration : configurations)
                    output.print(configuration.identifier + " " + (configuration.enabled ? "1" : "0") + " "
                        + configuration.localizedDescription);
                output.print(error ? "error " + *error : "end", true);
            });
    } else if (command == "start" || command == "stop") {
        const bool starting = command == "start";
        client->addStatusObserver([&, argument, starting](const std::string& identifier, NEVPNStatus status) {
            if (identifier != argument)
                return;
            const bool final = status == NEVPNStatus::Disconnected || (starting && status == NEVPNStatus::Connected);
            output.print("status " + std::to_string(static_cast<int>(status)), final);
        });
        // Subscribes before asking, so no change is missed.
        const NEVPNStatus before = client->status(argument);
        if (starting) {
            output.hold();
            const auto error = client->startTunnel(argument);
            output.release(error ? "error " + *error : "ok", error.has_value());
        } else {
            if (before == NEVPNStatus::Disconnected || before == NEVPNStatus::Invalid)
                output.print("status " + std::to_string(static_cast<int>(before)), true);
            client->stopTunnel(argument);
        }
    } else if (command == "restart") {
        // What the application does to apply new settings: a stop and, at once, a start, not waiting for the stop.
        // The states that follow, after the start's answer; the run ends once the session is up, or down again
        // after the start began.
        auto starting = std::make_shared<std::atomic<bool>>(false);
        client->addStatusObserver([&, argument, starting](const std::string& identifier, NEVPNStatus status) {
            if (identifier != argument)
                return;
            if (status == NEVPNStatus::Connecting)
                *starting = true;
            const bool final = status == NEVPNStatus::Connected || (*starting && status == NEVPNStatus::Disconnected);
            output.print("status " + std::to_string(static_cast<int>(status)), final);
        });
        if (client->status(argument) != NEVPNStatus::Connected)
            output.print("not running", true);
        output.hold();
        client->stopTunnel(argument);
        // The application starts only a session that does not read as connected.
        if (client->status(argument) == NEVPNStatus::Connected) {
            output.release("still connected", true);
        } else {
            const auto error = client->startTunnel(argument);
            output.release(error ? "error " + *error : "ok", error.has_value());
        }
    } else if (command == "status") {
        output.print("status " + std::to_string(static_cast<int>(client->status(argument))), true);
    } else if (command == "message" && argc >= 4) {
        const bool sent = client->sendProviderMessage(
            argument, MessageNamed(argv[3]), [&](std::optional<std::vector<uint8_t>> response) {
                output.print(response ? "reply " + std::to_string(response->size()) : "no reply data", true);
            });
        if (!sent)
            output.print("not sent", true);
    } else {
        return Usage(argv[0]);
    }
    output.waitForEnd();
    // The client's queue may still call the observers, which use `output`: end here, with nothing torn down.
    std::fflush(stdout);
    std::_Exit(0);
}
