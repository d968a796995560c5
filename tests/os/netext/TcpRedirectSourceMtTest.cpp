#include "os/netext/TcpRedirectSource.h"

#include "os/netext/AuditToken.h"
#include "os/netext/OwnerLookupCodec.h"
#include "os/netext/OwnerLookupHelper.h"
#include "os/netext/SocketAddress.h"
#include "os/netext/SocketOwner.h"
#include "platform/ConnectLoop.h"
#include "platform/SystemLog.h"
#include "platform/UniqueFd.h"
#include "tests/support/Loopback.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SocketOwnerProbes.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test::NetNamespace;
using test::waitUntil;

constexpr uint32_t kOwnMark = 0x5a19;
constexpr uint16_t kEchoPort = 7777; // the peer's server
constexpr uint16_t kClosedPort = 7778; // nobody listens
constexpr uint16_t kTakenPort = 80; // only the flow code answers

sockaddr_storage localOf(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// `size` bytes no two runs of which line up with a shifted copy, so that a lost or repeated chunk shows.
std::vector<uint8_t> pattern(std::size_t size, uint32_t seed)
{
    std::vector<uint8_t> data(size);
    uint32_t state = seed;
    for (uint8_t& byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

// Everything `fd` (blocking) receives until its peer's orderly end; nothing on a reset, an error or when the end
// does not come in time.
std::optional<std::vector<uint8_t>> readToEnd(int fd)
{
    std::vector<uint8_t> data;
    const auto deadline = test::deadlineIn(test::kPatience);
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, test::millisLeft(deadline)) != 1)
            return std::nullopt;
        uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return data;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        data.insert(data.end(), buffer, buffer + n);
    }
}

// Exactly `size` bytes from blocking `fd`; fewer when the connection ends first or they do not come in time.
std::string readExactly(int fd, std::size_t size)
{
    std::string data;
    const auto deadline = test::deadlineIn(test::kPatience);
    while (data.size() < size) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, test::millisLeft(deadline)) != 1)
            break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - data.size()), 0);
        if (n <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// Makes the send buffer of `fd` hold a whole exchange, so that a send of it completes with nobody reading.
bool bufferAll(int fd)
{
    const int size = 32 << 20;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0;
}

// How a connection the test holds ended: "end" (orderly), "reset", or "open" when it had not ended in time.
std::string endOf(int fd, std::chrono::milliseconds patience = test::kPatience)
{
    const auto deadline = test::deadlineIn(patience);
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, test::millisLeft(deadline)) != 1)
            return "open";
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return "end";
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return "reset";
    }
}

// One read of the flow: its data (empty at the application's end), or nothing on an error or when it takes too
// long.
std::optional<std::vector<uint8_t>> ReadFlow(const NEAppProxyTCPFlowPtr& flow)
{
    auto done = std::make_shared<std::promise<std::optional<std::vector<uint8_t>>>>();
    flow->readDataWithCompletionHandler(
        [done](std::optional<std::vector<uint8_t>> data, std::optional<FlowError> error) {
            done->set_value(error ? std::nullopt : std::move(data));
        });
    auto future = done->get_future();
    if (future.wait_for(test::kPatience) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

// Runs `start` with a completion and waits for it; true when it completed without an error.
bool Complete(const std::function<void(NEAppProxyFlow::Completion)>& start)
{
    auto done = std::make_shared<std::promise<bool>>();
    start([done](std::optional<FlowError> error) { done->set_value(!error); });
    auto future = done->get_future();
    return future.wait_for(test::kPatience) == std::future_status::ready && future.get();
}

// What the source asked and offered, in order.
class Calls {
public:
    struct Identified {
        sockaddr_storage client;
        sockaddr_storage destination;
    };

    // The identify callback: records the question and answers `metaData`.
    TcpRedirectSource::Identify identify(FlowMetaData metaData = {})
    {
        return [this, metaData](const sockaddr_storage& client, const sockaddr_storage& destination) {
            std::lock_guard lock(m_mutex);
            m_identified.push_back({ client, destination });
            return metaData;
        };
    }
    // The callback that tells an owner at once: records the question and answers `metaData`.
    TcpRedirectSource::IdentifyAtOnce identifyAtOnce(std::optional<FlowMetaData> metaData)
    {
        return [this, metaData](const sockaddr_storage& client, const sockaddr_storage& destination) {
            std::lock_guard lock(m_mutex);
            m_identifiedAtOnce.push_back({ client, destination });
            return metaData;
        };
    }
    // The offer callback: records the flow and the thread it came on, and answers `take`.
    TcpRedirectSource::Offer offer(bool take)
    {
        return [this, take](const NEAppProxyTCPFlowPtr& flow) {
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            std::lock_guard lock(m_mutex);
            m_offers.push_back(flow);
            m_offerThreads.emplace_back(name);
            return take;
        };
    }
    std::vector<Identified> identifiedAtOnce()
    {
        std::lock_guard lock(m_mutex);
        return m_identifiedAtOnce;
    }
    std::vector<std::string> offerThreads()
    {
        std::lock_guard lock(m_mutex);
        return m_offerThreads;
    }
    std::size_t offers()
    {
        std::lock_guard lock(m_mutex);
        return m_offers.size();
    }
    std::vector<Identified> identified()
    {
        std::lock_guard lock(m_mutex);
        return m_identified;
    }
    // The `index`th offered flow once it came; nothing when it does not come.
    NEAppProxyTCPFlowPtr flow(std::size_t index)
    {
        if (!waitUntil([&] { return offers() > index; }))
            return nullptr;
        std::lock_guard lock(m_mutex);
        return m_offers[index];
    }

private:
    std::mutex m_mutex;
    std::vector<Identified> m_identified;
    std::vector<Identified> m_identifiedAtOnce;
    std::vector<NEAppProxyTCPFlowPtr> m_offers;
    std::vector<std::string> m_offerThreads;
};

// A TCP server of the peer namespace on [address]:kEchoPort that runs `serve` on a thread of each connection's
// own.
class PeerServer {
public:
    using Serve = std::function<void(UniqueFd connection)>;

    PeerServer(UniqueFd listener, Serve serve)
        : m_listener(std::move(listener))
        , m_serve(std::move(serve))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~PeerServer()
    {
        m_running = false;
        m_thread.join();
        for (std::thread& thread : m_connections)
            thread.join();
    }
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

private:
    void run()
    {
        while (m_running) {
            pollfd p { m_listener.get(), POLLIN, 0 };
            if (::poll(&p, 1, 20) != 1)
                continue;
            UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection)
                m_connections.emplace_back(
                    [this, connection = std::move(connection)]() mutable { m_serve(std::move(connection)); });
        }
    }

    const UniqueFd m_listener;
    const Serve m_serve;
    std::atomic<bool> m_running { true };
    std::thread m_thread;
    std::vector<std::thread> m_connections;
};

// Echoes until the client's end, then ends too.
void Echo(UniqueFd connection)
{
    char buffer[65536];
    for (;;) {
        pollfd p { connection.get(), POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(test::kPatience).count())) != 1)
            return;
        const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
        if (n <= 0 || !test::sendAll(connection.get(), buffer, static_cast<std::size_t>(n)))
            return;
    }
}

// Two namespaces joined by a veth pair: the machine under test (10.0.0.1, fd00::1), where the source runs behind
// the redirect rules the daemon installs, and a peer (10.0.0.2, fd00::2) whose server listens on kEchoPort.
// Connections to the peer's kEchoPort and kClosedPort and to 10.9.0.0/16 / fd00::9 port 80 (which exist nowhere)
// are redirected to the source, except those carrying kOwnMark.
class TcpRedirectSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!m_host.valid() || !m_peer.valid())
            GTEST_SKIP() << "needs root";
        ASSERT_TRUE(m_host.linkTo(m_peer));
    }

    // Opens the source in the host namespace and installs the rules that redirect connections to its port.
    std::unique_ptr<TcpRedirectSource> open(TcpRedirectSource::Identify identify, TcpRedirectSource::Offer offer,
        TcpRedirectSource::IdentifyAtOnce identifyAtOnce = {}, TcpRedirectOptions options = {})
    {
        options.ownMark = kOwnMark;
        options.makeSocket = [this](int domain, int type) { return m_host.socket(domain, type); };
        // A loop of the test's own, whose thread starts inside the host namespace: a thread keeps the namespace it
        // started in, and the process's loop may have started in another test's.
        if (options.loops.empty())
            options.loops = { &m_loop };
        Result<std::unique_ptr<TcpRedirectSource>> opened = Status::error(EINVAL, "not run");
        EXPECT_TRUE(m_host.runInside([&] {
            opened = TcpRedirectSource::open(options, std::move(identify), std::move(offer), std::move(identifyAtOnce));
        }));
        if (!opened.ok()) {
            ADD_FAILURE() << opened.status().message();
            return nullptr;
        }
        const std::string port = std::to_string(opened.value()->port());
        std::ostringstream ruleset;
        // Replaces the rules of a source opened before in the same test.
        ruleset << "table inet capture\n"
                << "delete table inet capture\n"
                << "table inet capture {\n"
                << "    chain tcp_capture {\n"
                << "        type nat hook output priority -100; policy accept;\n"
                << "        meta mark " << kOwnMark << " return\n"
                << "        meta l4proto tcp ip daddr 10.9.0.0/16 tcp dport " << kTakenPort << " redirect to :" << port
                << "\n"
                << "        meta l4proto tcp ip6 daddr fd00::9 tcp dport " << kTakenPort << " redirect to :" << port
                << "\n"
                << "        meta l4proto tcp ip daddr 10.0.0.2 tcp dport { " << kEchoPort << ", " << kClosedPort
                << " } redirect to :" << port << "\n"
                << "        meta l4proto tcp ip6 daddr fd00::2 tcp dport { " << kEchoPort << ", " << kClosedPort
                << " } redirect to :" << port << "\n"
                << "    }\n"
                << "}\n";
        EXPECT_TRUE(m_host.run("nft -f - <<'EOF'\n" + ruleset.str() + "EOF\n"));
        return std::move(opened.value());
    }

    // A source whose flows are identified by the real owner lookup over `finder`, as the daemon's are: a known
    // owner at once, any other on an identity thread.
    std::unique_ptr<TcpRedirectSource> openIdentifying(
        SocketProcessFinder& finder, TcpRedirectSource::Offer offer, TcpRedirectOptions options = {})
    {
        options.identifyRound = [&finder](FlowOwnerLookup& lookup) { return IdentifyFlowOwnerRound(finder, lookup); };
        options.socketAccount
            = [](const sockaddr_storage& client, const sockaddr_storage& destination) -> std::optional<uid_t> {
            const std::optional<SocketIdentity> socket = test::FindSocket(IPPROTO_TCP, client, destination);
            return socket ? std::optional(socket->uid) : std::nullopt;
        };
        options.handOverWait = finder.handOverWait();
        return open(
            [&finder](const sockaddr_storage& client, const sockaddr_storage& destination) {
                return IdentifyFlowOwner(finder, IPPROTO_TCP, client, destination);
            },
            std::move(offer),
            [&finder](const sockaddr_storage& client, const sockaddr_storage& destination) {
                return IdentifyKnownFlowOwner(finder, IPPROTO_TCP, client, destination);
            },
            std::move(options));
    }

    // A blocking connection of the host namespace to host:port; an empty descriptor when it fails.
    UniqueFd connectTo(const std::string& host, uint16_t port)
    {
        const auto address = test::socketAddress(host, port);
        if (!address)
            return {};
        UniqueFd fd(m_host.socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC));
        if (!fd
            || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), test::addressLength(*address)) != 0)
            return {};
        return fd;
    }

    // Serves [address]:kEchoPort of the peer namespace with `serve` until the test ends.
    void serve(const std::string& address, PeerServer::Serve serve)
    {
        const auto local = test::socketAddress(address, kEchoPort);
        ASSERT_TRUE(local);
        UniqueFd fd(m_peer.socket(local->ss_family, SOCK_STREAM | SOCK_CLOEXEC));
        ASSERT_TRUE(fd);
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*local), test::addressLength(*local)), 0);
        ASSERT_EQ(::listen(fd.get(), 16), 0);
        m_servers.push_back(std::make_unique<PeerServer>(std::move(fd), std::move(serve)));
    }

    // The host namespace's established connections to the peer's kEchoPort, one line each (`ss -tenH`).
    std::vector<std::string> connectionsToPeer()
    {
        std::istringstream lines(
            m_host.output("ss -tenH state established '( dport = :" + std::to_string(kEchoPort) + " )'"));
        std::vector<std::string> found;
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                found.push_back(line);
        return found;
    }

    NetNamespace m_host { "tredir" };
    NetNamespace m_peer { "trpeer" };
    ConnectLoop m_loop;
    // Destroyed first: their connection threads end before the namespaces go.
    std::vector<std::unique_ptr<PeerServer>> m_servers;
};

struct Family {
    const char* name;
    int family;
    const char* target; // answered by nobody but the flow code
    const char* peer; // the peer's address
    const char* loopback; // the listener's own address
};

const Family kFamilies[] = {
    { "IPv4", AF_INET, "10.9.9.9", "10.0.0.2", "127.0.0.1" },
    { "IPv6", AF_INET6, "fd00::9", "fd00::2", "::1" },
};

TEST_F(TcpRedirectSourceTest, TakenConnectionBecomesAFlowToItsOriginalDestination)
{
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        Calls calls;
        auto source = open(calls.identify({ "probe", std::nullopt }), calls.offer(true));
        ASSERT_TRUE(source);
        UniqueFd app = connectTo(f.target, kTakenPort);
        ASSERT_TRUE(app);
        ASSERT_TRUE(test::sendAll(app.get(), "hello from the application"));

        const NEAppProxyTCPFlowPtr flow = calls.flow(0);
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->remoteEndpoint(), NWEndpoint::Host(f.target, std::to_string(kTakenPort)));
        EXPECT_EQ(flow->metaData().sourceAppSigningIdentifier, "probe");
        const auto identified = calls.identified();
        ASSERT_EQ(identified.size(), 1u);
        const sockaddr_storage own = localOf(app.get());
        EXPECT_EQ(SocketAddressText(identified[0].client), SocketAddressText(own));
        EXPECT_EQ(SocketPort(identified[0].client), SocketPort(own));
        EXPECT_EQ(SocketAddressText(identified[0].destination), f.target);
        EXPECT_EQ(SocketPort(identified[0].destination), kTakenPort);

        ASSERT_TRUE(Complete([&](auto done) { flow->openWithLocalEndpoint(std::move(done)); }));
        std::string received;
        while (received.size() < std::string("hello from the application").size()) {
            const auto data = ReadFlow(flow);
            ASSERT_TRUE(data && !data->empty());
            received.append(data->begin(), data->end());
        }
        EXPECT_EQ(received, "hello from the application");
        const std::string answer = "answer from the flow code";
        ASSERT_TRUE(Complete(
            [&](auto done) { flow->writeData(std::vector<uint8_t>(answer.begin(), answer.end()), std::move(done)); }));
        EXPECT_EQ(readExactly(app.get(), answer.size()), answer);
        EXPECT_EQ(source->relayedCount(), 0u);

        // The ends pass both ways too.
        ASSERT_EQ(::shutdown(app.get(), SHUT_WR), 0);
        const auto end = ReadFlow(flow);
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->empty());
        flow->closeReadWithError(std::nullopt);
        flow->closeWriteWithError(std::nullopt);
        EXPECT_EQ(endOf(app.get()), "end");
        EXPECT_EQ(calls.offers(), 1u);
    }
}

// An owner told at once is offered from the thread of the loop that took the connection (the loop that runs the
// engine's connects too), with no identity thread woken; one that cannot be told at once goes to an identity
// thread, which asks who it is. Either way the question carries the application's own end and the original
// destination.
TEST_F(TcpRedirectSourceTest, KnownOwnerIsOfferedWithoutAnIdentityThread)
{
    struct Case {
        const char* name;
        std::optional<FlowMetaData> atOnce;
        const char* offeredOn; // the thread's name
        std::size_t identifiedOnIdentityThread;
    };
    const Case cases[] = {
        { "known", FlowMetaData { "known", std::nullopt }, "Corvantis conne", 0 },
        { "not known", std::nullopt, "Corvantis ident", 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        auto source
            = open(calls.identify({ "looked up", std::nullopt }), calls.offer(true), calls.identifyAtOnce(c.atOnce));
        ASSERT_TRUE(source);
        UniqueFd app = connectTo("10.9.9.9", kTakenPort);
        ASSERT_TRUE(app);
        const NEAppProxyTCPFlowPtr flow = calls.flow(0);
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->metaData().sourceAppSigningIdentifier, c.atOnce ? "known" : "looked up");
        EXPECT_EQ(calls.offerThreads(), std::vector<std::string> { c.offeredOn });
        EXPECT_EQ(calls.identified().size(), c.identifiedOnIdentityThread);
        const auto atOnce = calls.identifiedAtOnce();
        ASSERT_EQ(atOnce.size(), 1u);
        const sockaddr_storage own = localOf(app.get());
        EXPECT_EQ(SocketAddressText(atOnce[0].client), SocketAddressText(own));
        EXPECT_EQ(SocketPort(atOnce[0].client), SocketPort(own));
        EXPECT_EQ(SocketAddressText(atOnce[0].destination), "10.9.9.9");
        EXPECT_EQ(SocketPort(atOnce[0].destination), kTakenPort);
        for (const auto& asked : calls.identified())
            EXPECT_EQ(SocketPort(asked.client), SocketPort(own));
    }
}

// Who ends its sending side first in a relayed exchange of a few megabytes each way.
struct Exchange {
    const char* name;
    bool clientEndsFirst; // the client uploads and ends, then the server answers; else the reverse
};

const Exchange kExchanges[] = {
    { "client ends first", true },
    { "server ends first", false },
};

TEST_F(TcpRedirectSourceTest, DeclinedConnectionIsRelayedIntactWithItsHalfCloses)
{
    constexpr std::size_t kSize = 4 << 20;
    const std::vector<uint8_t> upload = pattern(kSize, 1);
    const std::vector<uint8_t> download = pattern(kSize + 12345, 2);
    for (const Family& f : kFamilies) {
        for (const Exchange& e : kExchanges) {
            SCOPED_TRACE(std::string(f.name) + ", " + e.name);
            m_servers.clear();
            // The server's side. Whoever ends first sends everything into a buffer large enough for all of it
            // and ends before the other side reads a byte: the relay then meets that end with the rest of the
            // data still waiting in it, and must not cut the rest off.
            auto uploadedPromise = std::make_shared<std::promise<std::optional<std::vector<uint8_t>>>>();
            auto serverDone = std::make_shared<std::promise<void>>();
            auto clientSent = std::make_shared<std::promise<void>>();
            std::shared_future<void> clientSentFuture = clientSent->get_future().share();
            // The server's end would take the relay's connection out of the established state that the mark
            // check looks for, so the server starts only after that check.
            auto marksChecked = std::make_shared<std::promise<void>>();
            std::shared_future<void> marksCheckedFuture = marksChecked->get_future().share();
            serve(f.peer, [&, uploadedPromise, serverDone, clientSentFuture, marksCheckedFuture](UniqueFd connection) {
                std::optional<std::vector<uint8_t>> received;
                if (e.clientEndsFirst) {
                    received = readToEnd(connection.get());
                    if (received && (!bufferAll(connection.get()) || !test::sendAll(connection.get(), download)))
                        received.reset();
                } else {
                    marksCheckedFuture.wait_for(test::kPatience);
                    const bool sent = test::sendAll(connection.get(), download);
                    ::shutdown(connection.get(), SHUT_WR);
                    if (sent && clientSentFuture.wait_for(test::kPatience) == std::future_status::ready)
                        received = readToEnd(connection.get());
                }
                connection.reset();
                uploadedPromise->set_value(std::move(received));
                serverDone->set_value();
            });
            Calls calls;
            auto source = open(calls.identify(), calls.offer(false));
            ASSERT_TRUE(source);
            UniqueFd app = connectTo(f.peer, kEchoPort);
            ASSERT_TRUE(app);
            ASSERT_TRUE(calls.flow(0));
            ASSERT_TRUE(waitUntil([&] { return source->relayedCount() == 1; }));

            // The relay's own connection to the peer carries the mark; the application's does not.
            std::vector<std::string> lines;
            waitUntil([&] {
                lines = connectionsToPeer();
                return lines.size() >= 2;
            });
            const std::string mark = "fwmark:" + [] {
                char text[16];
                std::snprintf(text, sizeof text, "%#x", kOwnMark);
                return std::string(text);
            }();
            const std::string appPort = ":" + std::to_string(SocketPort(localOf(app.get()))) + " ";
            ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
            for (const std::string& line : lines) {
                const bool isApp = line.find(appPort) != std::string::npos;
                EXPECT_EQ(line.find(mark) != std::string::npos, !isApp) << line;
            }
            marksChecked->set_value();

            std::optional<std::vector<uint8_t>> downloaded;
            if (e.clientEndsFirst) {
                ASSERT_TRUE(test::sendAll(app.get(), upload));
                ASSERT_EQ(::shutdown(app.get(), SHUT_WR), 0);
                ASSERT_EQ(serverDone->get_future().wait_for(test::kPatience), std::future_status::ready);
                downloaded = readToEnd(app.get());
            } else {
                downloaded = readToEnd(app.get());
                ASSERT_TRUE(bufferAll(app.get()));
                ASSERT_TRUE(test::sendAll(app.get(), upload));
                ASSERT_EQ(::shutdown(app.get(), SHUT_WR), 0);
                clientSent->set_value();
                ASSERT_EQ(serverDone->get_future().wait_for(test::kPatience), std::future_status::ready);
            }
            auto uploaded = uploadedPromise->get_future().get();
            ASSERT_TRUE(uploaded);
            EXPECT_TRUE(*uploaded == upload) << uploaded->size() << " bytes of " << upload.size();
            ASSERT_TRUE(downloaded);
            EXPECT_TRUE(*downloaded == download) << downloaded->size() << " bytes of " << download.size();
            EXPECT_TRUE(waitUntil([&] { return source->relayedCount() == 0; }));
            EXPECT_EQ(calls.offers(), 1u);
        }
    }
}

TEST_F(TcpRedirectSourceTest, DeclinedConnectionToAClosedPortIsResetPromptly)
{
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        Calls calls;
        auto source = open(calls.identify(), calls.offer(false));
        ASSERT_TRUE(source);
        const auto start = std::chrono::steady_clock::now();
        UniqueFd app = connectTo(f.peer, kClosedPort);
        ASSERT_TRUE(app) << "the listener accepts before the destination is tried";
        EXPECT_EQ(endOf(app.get()), "reset");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(calls.offers(), 1u);
        EXPECT_TRUE(waitUntil([&] { return source->relayedCount() == 0; }));
    }
}

// The pipes the test process holds open, by their ends.
std::size_t OpenPipeEnds()
{
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(it->path(), linkError).string().rfind("pipe:", 0) == 0)
            ++count;
    }
    return count;
}

// An idle relayed connection holds its two sockets and no pipe: a pipe is lent to a direction only while bytes
// wait in it, so many idle connections do not eat the daemon's descriptors.
TEST_F(TcpRedirectSourceTest, IdleDeclinedConnectionsHoldNoPipe)
{
    constexpr std::size_t kConnections = 100;
    serve(kFamilies[0].peer, Echo);
    Calls calls;
    auto source = open(calls.identify(), calls.offer(false));
    ASSERT_TRUE(source);
    const std::size_t before = OpenPipeEnds();
    std::vector<UniqueFd> apps;
    for (std::size_t i = 0; i < kConnections; ++i) {
        UniqueFd app = connectTo(kFamilies[0].peer, kEchoPort);
        ASSERT_TRUE(app);
        ASSERT_TRUE(test::sendAll(app.get(), "ping"));
        ASSERT_EQ(readExactly(app.get(), 4), "ping");
        apps.push_back(std::move(app));
    }
    EXPECT_EQ(source->relayedCount(), kConnections);
    const std::size_t held = OpenPipeEnds();
    EXPECT_LT(held - before, kConnections) << before << " before, " << held << " held";

    // They still carry bytes both ways after their pipes went back.
    for (UniqueFd& app : apps) {
        ASSERT_TRUE(test::sendAll(app.get(), "again"));
        EXPECT_EQ(readExactly(app.get(), 5), "again");
    }
}

// A connection whose offer fails (memory running out, say) is closed: relayed, an application whose rule blocks
// it or sends it through a proxy would reach its destination directly. The source goes on serving.
TEST_F(TcpRedirectSourceTest, ConnectionWhoseOfferFailsIsClosedNotRelayed)
{
    serve(kFamilies[0].peer, Echo);
    std::atomic<bool> failNext { true };
    Calls calls;
    auto source = open(calls.identify(), [&, declined = calls.offer(false)](const NEAppProxyTCPFlowPtr& flow) {
        if (failNext.exchange(false))
            throw std::bad_alloc();
        return declined(flow);
    });
    ASSERT_TRUE(source);
    UniqueFd failed = connectTo(kFamilies[0].peer, kEchoPort);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(test::sendAll(failed.get(), "ping"));
    EXPECT_NE(endOf(failed.get()), "open");
    EXPECT_EQ(source->relayedCount(), 0u);
    EXPECT_TRUE(connectionsToPeer().empty());

    UniqueFd declined = connectTo(kFamilies[0].peer, kEchoPort);
    ASSERT_TRUE(declined);
    ASSERT_TRUE(test::sendAll(declined.get(), "ping"));
    EXPECT_EQ(readExactly(declined.get(), 4), "ping");
    EXPECT_EQ(calls.offers(), 1u);
}

TEST_F(TcpRedirectSourceTest, DaemonsOwnConnectionIsRelayedWithoutAnOffer)
{
    const auto token = AuditToken::ForProcess(::getpid(), 0);
    ASSERT_TRUE(token);
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        m_servers.clear();
        serve(f.peer, Echo);
        Calls calls;
        auto source = open(calls.identify({ "daemon", token->Bytes() }), calls.offer(true));
        ASSERT_TRUE(source);
        UniqueFd app = connectTo(f.peer, kEchoPort);
        ASSERT_TRUE(app);
        ASSERT_TRUE(test::sendAll(app.get(), "ping"));
        EXPECT_EQ(readExactly(app.get(), 4), "ping");
        EXPECT_EQ(source->relayedCount(), 1u);
        EXPECT_EQ(calls.identified().size(), 1u);
        EXPECT_EQ(calls.offers(), 0u);
        app.reset();
        EXPECT_TRUE(waitUntil([&] { return source->relayedCount() == 0; }));
    }
}

TEST_F(TcpRedirectSourceTest, ConnectionStraightToTheListenerIsDropped)
{
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        Calls calls;
        auto source = open(calls.identify(), calls.offer(true));
        ASSERT_TRUE(source);
        UniqueFd app = connectTo(f.loopback, source->port());
        ASSERT_TRUE(app);
        // Closed by the source without a look at who made it.
        EXPECT_NE(endOf(app.get()), "open");
        EXPECT_EQ(calls.identified().size(), 0u);
        EXPECT_EQ(calls.offers(), 0u);
        EXPECT_EQ(source->relayedCount(), 0u);

        // The source goes on serving redirected connections.
        UniqueFd redirected = connectTo(f.target, kTakenPort);
        ASSERT_TRUE(redirected);
        const NEAppProxyTCPFlowPtr flow = calls.flow(0);
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->remoteEndpoint(), NWEndpoint::Host(f.target, std::to_string(kTakenPort)));
    }
}

TEST_F(TcpRedirectSourceTest, StopEndsTheRelayedConnectionsPromptly)
{
    serve("10.0.0.2", Echo);
    serve("fd00::2", Echo);
    Calls calls;
    auto source = open(calls.identify(), calls.offer(false));
    ASSERT_TRUE(source);
    std::vector<UniqueFd> apps;
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        apps.push_back(connectTo(f.peer, kEchoPort));
        ASSERT_TRUE(apps.back());
        ASSERT_TRUE(test::sendAll(apps.back().get(), "ping"));
        EXPECT_EQ(readExactly(apps.back().get(), 4), "ping");
    }
    EXPECT_EQ(source->relayedCount(), apps.size());

    const auto start = std::chrono::steady_clock::now();
    source->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(source->relayedCount(), 0u);
    for (const UniqueFd& app : apps)
        EXPECT_EQ(endOf(app.get(), 10s), "reset");
}

// Several processes of one program open many connections at once and hold them, as a browser's processes do:
// the real owner lookup must name every one, whatever the others' lookups and the processes' own opening do
// meanwhile.
TEST_F(TcpRedirectSourceTest, EveryConnectionOfManyProcessesOpenedAtOnceIsNamed)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 for the applications";
    struct Case {
        const char* name;
        int processes;
        int connections; // each
        bool blocking; // each connect waits for its handshake before the next one starts
        bool spread; // to as many targets as connections, else all to one
    };
    const Case cases[] = {
        { "1000 held by 4 processes", 4, 250, true, false },
        { "1000 to many targets held by 4 processes", 4, 250, true, true },
        { "2000 opened at once", 4, 500, false, false },
        { "2000 to many targets opened at once", 4, 500, false, true },
    };
    // The test holds every flow and the source's side of each.
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 8192));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t total = static_cast<std::size_t>(c.processes * c.connections);
        ASSERT_GE(limit.rlim_cur, 2 * total + 100);
        SocketProcessFinder finder;
        Calls calls;
        auto source = openIdentifying(finder, calls.offer(true));
        ASSERT_TRUE(source);
        const std::string script = std::string("import socket,sys,time\n"
                                               "held=[]\n"
                                               "for i in range(int(sys.argv[1])):\n")
            + (c.spread ? "    target=('10.9.%d.%d' % (i // 200, i % 200 + 1), 80)\n" : "    target=('10.9.9.9', 80)\n")
            + (c.blocking ? "    held.append(socket.create_connection(target))\n"
                          : "    s=socket.socket(); s.setblocking(False); s.connect_ex(target); held.append(s)\n")
            + "print('ready', flush=True)\n"
              "time.sleep(600)\n";
        std::vector<std::unique_ptr<test::LineReadingChild>> applications;
        std::set<pid_t> pids;
        for (int i = 0; i < c.processes; ++i) {
            applications.push_back(std::make_unique<test::LineReadingChild>(std::vector<std::string> { "ip", "netns",
                "exec", m_host.name(), "/usr/bin/python3", "-c", script, std::to_string(c.connections) }));
            pids.insert(applications.back()->pid());
        }
        for (auto& application : applications)
            ASSERT_EQ(application->readLine(test::kPatience), "ready");
        ASSERT_TRUE(waitUntil([&] { return calls.offers() == total; })) << calls.offers() << " of " << total;

        std::size_t unnamed = 0;
        std::size_t strangers = 0;
        for (std::size_t i = 0; i < total; ++i) {
            const NEAppProxyTCPFlowPtr flow = calls.flow(i);
            const auto& metaData = flow->metaData();
            const auto token
                = metaData.sourceAppAuditToken ? AuditToken::FromBytes(*metaData.sourceAppAuditToken) : std::nullopt;
            if (metaData.sourceAppSigningIdentifier.empty() || !token)
                ++unnamed;
            else if (!pids.count(token->pid))
                ++strangers;
        }
        EXPECT_EQ(unnamed, 0u);
        EXPECT_EQ(strangers, 0u);
        for (auto& application : applications)
            application->stop();
    }
}

// A server that hands each connection it makes to a worker process, as a proxy server does: while the socket
// travels between them no process holds it, and the lookup must wait for the one that takes it over.
TEST_F(TcpRedirectSourceTest, ConnectionHandedToAnotherProcessIsNamedByItsNewHolder)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 for the applications";
    constexpr int kConnections = 20;
    SocketProcessFinder finder;
    Calls calls;
    auto source = openIdentifying(finder, calls.offer(true));
    ASSERT_TRUE(source);
    // The maker connects and hands the socket over at once; the worker takes each one only a moment later.
    const std::string script = "import os,socket,sys,time\n"
                               "maker,worker=socket.socketpair()\n"
                               "if os.fork()==0:\n"
                               "    maker.close(); held=[]\n"
                               "    for i in range(int(sys.argv[1])):\n"
                               "        time.sleep(0.1)\n"
                               "        held+=socket.recv_fds(worker, 1, 1)[1]\n"
                               "    print('worker %d' % os.getpid(), flush=True)\n"
                               "    time.sleep(600)\n"
                               "worker.close()\n"
                               "for i in range(int(sys.argv[1])):\n"
                               "    s=socket.create_connection(('10.9.9.9', 80))\n"
                               "    socket.send_fds(maker, [b'x'], [s.fileno()]); s.close()\n"
                               "time.sleep(600)\n";
    test::LineReadingChild application(
        { "ip", "netns", "exec", m_host.name(), "/usr/bin/python3", "-c", script, std::to_string(kConnections) });
    const auto workerLine = application.readLine(test::kPatience);
    ASSERT_TRUE(workerLine && workerLine->rfind("worker ", 0) == 0);
    const pid_t worker = std::stoi(workerLine->substr(7));
    ASSERT_TRUE(waitUntil([&] { return calls.offers() == kConnections; })) << calls.offers();
    for (std::size_t i = 0; i < kConnections; ++i) {
        SCOPED_TRACE(i);
        const auto& metaData = calls.flow(i)->metaData();
        const auto token
            = metaData.sourceAppAuditToken ? AuditToken::FromBytes(*metaData.sourceAppAuditToken) : std::nullopt;
        ASSERT_TRUE(token);
        EXPECT_EQ(token->pid, worker);
    }
    application.stop();
    ::kill(worker, SIGKILL);
}

// The descriptors this process holds just now.
std::size_t OwnDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// One account passes the sockets it connects to a local socket pair whose other end never takes them: such a
// socket is held by no process, and its owner lookup waits for a taker that never comes. Meanwhile another
// account's freshly started program connects, again and again: its first connection is named and offered at
// once, and the sockets the lookups wait for hold no more descriptors than their bound.
TEST_F(TcpRedirectSourceTest, SocketsInFlightOfOneAccountNeitherStallAnothersNewProgramNorPileUp)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 for the applications";
    constexpr int kRate = 100; // sockets a second
    constexpr int kSeconds = 20;
    constexpr auto kOffered = 1s;
    // The pending lookups an account with sockets on their way may have, and what else the test holds besides.
    constexpr std::size_t kBound = 64;
    constexpr std::size_t kSlack = 32;
    SocketProcessFinder finder;
    TcpRedirectOptions options;
    options.pendingLookupsWhileWaiting = kBound;
    std::mutex mutex;
    std::vector<std::pair<NEAppProxyTCPFlowPtr, std::chrono::steady_clock::time_point>> victims;
    std::atomic<std::size_t> attackerFlows { 0 };
    auto source = openIdentifying(
        finder,
        [&](const NEAppProxyTCPFlowPtr& flow) {
            if (flow->remoteEndpoint().port == std::to_string(kEchoPort)) {
                std::lock_guard lock(mutex);
                victims.emplace_back(flow, std::chrono::steady_clock::now());
            } else {
                // Refused, as the daemon refuses an owner it could not read: the flow and its socket go.
                ++attackerFlows;
            }
            return true;
        },
        options);
    ASSERT_TRUE(source);
    const std::size_t before = OwnDescriptors();
    const std::string attack = "import resource,socket,sys,time\n"
                               "_,hard=resource.getrlimit(resource.RLIMIT_NOFILE)\n"
                               "resource.setrlimit(resource.RLIMIT_NOFILE,(hard,hard))\n"
                               "rate,seconds=int(sys.argv[1]),int(sys.argv[2]); pairs=[]; start=time.monotonic()\n"
                               "print('start', flush=True)\n"
                               "for i in range(rate*seconds):\n"
                               "    if i%50==0: pairs.append(socket.socketpair())\n"
                               "    try:\n"
                               "        s=socket.create_connection(('10.9.9.9', 80), timeout=1)\n"
                               "        socket.send_fds(pairs[-1][0], [b'x'], [s.fileno()]); s.close()\n"
                               "    except OSError: pass\n"
                               "    time.sleep(max(0, start+(i+1)/rate-time.monotonic()))\n"
                               "print('done', flush=True)\n"
                               "time.sleep(600)\n";
    test::LineReadingChild attacker({ "ip", "netns", "exec", m_host.name(), "setpriv", "--reuid=65534", "--regid=65534",
        "--clear-groups", "/usr/bin/python3", "-c", attack, std::to_string(kRate), std::to_string(kSeconds) });
    ASSERT_EQ(attacker.readLine(test::kPatience), "start");
    const auto attackStart = std::chrono::steady_clock::now();

    // Counted once the account's first lookups have found their sockets held by nobody: until then nothing tells
    // its lookups from those of a program that opens many connections at once, which only the bound of all
    // pending lookups holds. From then on its lookups stay under their bound however long it goes on.
    std::atomic<bool> attacking { true };
    std::atomic<std::size_t> most { before };
    std::thread counter([&] {
        std::this_thread::sleep_until(attackStart + 2 * finder.handOverWait());
        while (attacking) {
            most = std::max<std::size_t>(most, OwnDescriptors());
            std::this_thread::sleep_for(50ms);
        }
    });
    // A new program of another account, a few times over the attack: it prints when its connection was made.
    const std::string victim = "import os,socket,time\n"
                               "s=socket.create_connection(('10.0.0.2', "
        + std::to_string(kEchoPort)
        + "))\n"
          "print('%d %.6f' % (os.getpid(), time.monotonic()), flush=True)\n"
          "time.sleep(600)\n";
    std::vector<std::string> waits;
    for (int round = 1; round <= 3; ++round) {
        std::this_thread::sleep_until(attackStart + std::chrono::seconds(kSeconds) * round / 4);
        const std::size_t offeredBefore = [&] {
            std::lock_guard lock(mutex);
            return victims.size();
        }();
        test::LineReadingChild program({ "ip", "netns", "exec", m_host.name(), "setpriv", "--reuid=4242",
            "--regid=4242", "--clear-groups", "/usr/bin/python3", "-c", victim });
        const auto line = program.readLine(test::kPatience);
        ASSERT_TRUE(line);
        const pid_t pid = std::stoi(line->substr(0, line->find(' ')));
        const std::chrono::steady_clock::time_point connected(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(std::stod(line->substr(line->find(' ') + 1)))));
        const bool offered = waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return victims.size() > offeredBefore;
            },
            test::deadlineIn(5s));
        std::lock_guard lock(mutex);
        if (!offered) {
            waits.push_back("not offered within 5 s");
            continue;
        }
        const auto& [flow, when] = victims[offeredBefore];
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(when - connected);
        waits.push_back(std::to_string(waited.count()) + " ms");
        EXPECT_LT(waited, kOffered) << "round " << round;
        const auto& metaData = flow->metaData();
        EXPECT_EQ(metaData.ownerLookupError, std::nullopt) << *metaData.ownerLookupError;
        const auto token
            = metaData.sourceAppAuditToken ? AuditToken::FromBytes(*metaData.sourceAppAuditToken) : std::nullopt;
        ASSERT_TRUE(token);
        EXPECT_EQ(token->pid, pid);
        EXPECT_EQ(token->uid, 4242u);
        program.stop();
    }
    EXPECT_EQ(attacker.readLine(test::kPatience), "done");
    attacking = false;
    counter.join();
    EXPECT_LT(most - before, kBound + kSlack) << most << " descriptors at most, " << before << " before";
    for (const std::string& wait : waits)
        std::cout << "first connection offered after " << wait << "\n";
    std::cout << attackerFlows << " flows of the attacker, " << most - before << " descriptors more at most\n";
    attacker.stop();
}

// The questions waiting on the helper's end of a channel, read without waiting.
std::vector<owner_lookup::Request> QuestionsWaiting(int helperEnd)
{
    std::vector<owner_lookup::Request> questions;
    for (;;) {
        uint8_t bytes[owner_lookup::kRequestSize + 1];
        const ssize_t received = ::recv(helperEnd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (received <= 0)
            return questions;
        if (auto request = owner_lookup::DecodeRequest(std::span<const uint8_t>(bytes, std::size_t(received))))
            questions.push_back(*request);
    }
}

// Answers the questions arriving on the helper's end of a channel, as the helper does, and counts them.
void ServeCounting(int helperEnd, SocketProcessFinder& finder, std::atomic<int>& answered)
{
    uint8_t bytes[owner_lookup::kRequestSize + 1];
    ssize_t received;
    while ((received = ::recv(helperEnd, bytes, sizeof bytes, 0)) > 0) {
        const auto request = owner_lookup::DecodeRequest(std::span<const uint8_t>(bytes, std::size_t(received)));
        const auto reply = owner_lookup::EncodeReply(AnswerOwnerLookup(request.value(), finder));
        ::send(helperEnd, reply->data(), reply->size(), MSG_NOSIGNAL);
        ++answered;
    }
}

// The listener asks the owner lookup helper whether a connection's owner is known, and must not wait on that other
// process: with a helper that does not answer, each connection is named on an identity thread all the same, and
// the listener asks again only once the answer it gave up on has come.
TEST_F(TcpRedirectSourceTest, TheListenerDoesNotWaitForAnOwnerLookupHelperThatDoesNotAnswer)
{
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 for the application";
    constexpr std::size_t kConnections = 3;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd helperEnd(pair[1]);
    std::vector<UniqueFd> engineEnds;
    engineEnds.emplace_back(pair[0]);
    // Ends the listener's wait on a version that waits for the answer, so that the source can stop.
    struct Unblock {
        int fd;
        ~Unblock() { ::shutdown(fd, SHUT_RDWR); }
    } unblock { helperEnd.get() };
    auto helper = std::make_shared<OwnerLookupClient>(std::move(engineEnds), 0, 0, 20ms);
    SocketProcessFinder asksTheHelper(helper);
    SocketProcessFinder looksItself;
    TcpRedirectOptions options;
    options.identifyRound
        = [&looksItself](FlowOwnerLookup& lookup) { return IdentifyFlowOwnerRound(looksItself, lookup); };
    Calls calls;
    auto source = open(
        calls.identify(), calls.offer(true),
        [&asksTheHelper](const sockaddr_storage& client, const sockaddr_storage& destination) {
            return IdentifyKnownFlowOwner(asksTheHelper, IPPROTO_TCP, client, destination);
        },
        options);
    ASSERT_TRUE(source);

    // The application connects kConnections times, and once more on SIGUSR1.
    const std::string script = "import os,signal,socket,sys\n"
                               "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
                               "held=[socket.create_connection(('10.9.9.9', 80)) for i in range(int(sys.argv[1]))]\n"
                               "print(os.getpid(), flush=True)\n"
                               "signal.sigwait([signal.SIGUSR1])\n"
                               "held.append(socket.create_connection(('10.9.9.9', 80)))\n"
                               "print('again', flush=True)\n"
                               "signal.sigwait([signal.SIGUSR1])\n";
    test::LineReadingChild application(
        { "ip", "netns", "exec", m_host.name(), "/usr/bin/python3", "-c", script, std::to_string(kConnections) });
    const auto pidLine = application.readLine(test::kPatience);
    ASSERT_TRUE(pidLine);
    const pid_t pid = std::stoi(*pidLine);
    ASSERT_TRUE(waitUntil([&] { return calls.offers() == kConnections; })) << calls.offers() << " offered";
    for (std::size_t i = 0; i < kConnections; ++i) {
        const auto& metaData = calls.flow(i)->metaData();
        const auto token
            = metaData.sourceAppAuditToken ? AuditToken::FromBytes(*metaData.sourceAppAuditToken) : std::nullopt;
        ASSERT_TRUE(token) << i;
        EXPECT_EQ(token->pid, pid);
    }
    // One question only: the channel owed its answer from then on.
    const auto asked = QuestionsWaiting(helperEnd.get());
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, owner_lookup::Kind::KnownHolderOf);

    // The answer comes late, and the helper serves on: the listener asks it again.
    SocketProcessFinder inTheHelper;
    const auto late = owner_lookup::EncodeReply(AnswerOwnerLookup(asked[0], inTheHelper));
    ASSERT_TRUE(late);
    ASSERT_EQ(::send(helperEnd.get(), late->data(), late->size(), 0), static_cast<ssize_t>(late->size()));
    std::atomic<int> answered { 0 };
    std::thread serving([&] { ServeCounting(helperEnd.get(), inTheHelper, answered); });
    ::kill(pid, SIGUSR1);
    EXPECT_EQ(application.readLine(test::kPatience), "again");
    EXPECT_TRUE(waitUntil([&] { return calls.offers() == kConnections + 1; }));
    // On a loaded machine the listener may give up on the answer before the serving thread has counted it: the
    // question must come all the same, and only once.
    EXPECT_TRUE(waitUntil([&] { return answered.load() >= 1; }));
    EXPECT_EQ(answered.load(), 1);
    source.reset();
    ::shutdown(helperEnd.get(), SHUT_RDWR);
    serving.join();
}

// A question about the owner whose answer is on its way does not hold the loop up: the loop serves its other
// sockets meanwhile, and the connection is offered with the owner the answer names, on the loop's thread; an
// answer that does not come within the wait sends the connection to its owner lookup on an identity thread.
TEST_F(TcpRedirectSourceTest, TheLoopServesOnWhileAnOwnersAnswerIsOnItsWay)
{
    struct Case {
        const char* name;
        bool answered;
        std::chrono::milliseconds wait;
        const char* owner;
        const char* offeredOn;
    };
    const Case cases[] = {
        { "answered", true, std::chrono::milliseconds(test::kPatience), "answered", "Corvantis conne" },
        { "not answered in time", false, std::chrono::milliseconds(200), "looked up", "Corvantis ident" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        UniqueFd engineEnd(pair[0]);
        UniqueFd answerEnd(pair[1]);
        std::atomic<int> asked { 0 };
        std::atomic<int> concluded { 0 };
        TcpRedirectOptions options;
        options.ownerAnswerWait = c.wait;
        options.askOwnerAtOnce = [&](const sockaddr_storage&, const sockaddr_storage&) {
            ++asked;
            auto came = std::make_shared<bool>(false);
            return OwnerAtOnce { std::nullopt,
                OwnerQuestion { engineEnd.get(),
                    [fd = engineEnd.get(), came] {
                        char byte;
                        *came = *came || ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
                        return *came;
                    },
                    [&concluded, came]() -> std::optional<FlowMetaData> {
                        ++concluded;
                        if (!*came)
                            return std::nullopt;
                        return FlowMetaData { "answered", std::nullopt };
                    } } };
        };
        Calls calls;
        auto source = open(calls.identify({ "looked up", std::nullopt }), calls.offer(true), {}, options);
        ASSERT_TRUE(source);
        const auto connected = std::chrono::steady_clock::now();
        UniqueFd app = connectTo("10.9.9.9", kTakenPort);
        ASSERT_TRUE(app);
        ASSERT_TRUE(waitUntil([&] { return asked.load() == 1; }));
        // The loop runs other work while the answer is awaited.
        auto ran = std::make_shared<std::promise<void>>();
        ASSERT_TRUE(m_loop.post([ran] { ran->set_value(); }));
        EXPECT_EQ(ran->get_future().wait_for(test::kPatience), std::future_status::ready);
        if (c.answered) {
            ASSERT_EQ(::send(answerEnd.get(), "!", 1, 0), 1);
        }
        const NEAppProxyTCPFlowPtr flow = calls.flow(0);
        ASSERT_TRUE(flow);
        EXPECT_EQ(flow->metaData().sourceAppSigningIdentifier, c.owner);
        EXPECT_EQ(calls.offerThreads(), std::vector<std::string> { c.offeredOn });
        EXPECT_EQ(concluded.load(), 1);
        if (!c.answered) {
            EXPECT_GE(std::chrono::steady_clock::now() - connected, c.wait);
        }
    }
}

// A connection that comes while the process has no descriptor left waits in the listener's queue, and is taken
// once descriptors come free, with no other connection to wake the listener for it.
TEST_F(TcpRedirectSourceTest, AConnectionMetWithNoDescriptorLeftIsTakenOnceDescriptorsComeFree)
{
    Calls calls;
    auto source = open(calls.identify({ "looked up", std::nullopt }), calls.offer(true),
        calls.identifyAtOnce(FlowMetaData { "known", std::nullopt }));
    ASSERT_TRUE(source);
    const auto address = test::socketAddress("10.9.9.9", kTakenPort);
    ASSERT_TRUE(address);
    UniqueFd app(m_host.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC));
    ASSERT_TRUE(app);
    // The system log's writer starts with its first line, which would otherwise be the listener's complaint: a
    // thread that starts with no descriptor left is more than this test asks of the sanitizers' runtime.
    SystemLog("TcpRedirectSourceTest: the process's descriptors are about to run out");
    std::vector<UniqueFd> taken;
    for (UniqueFd fd(::dup(app.get())); fd; fd.reset(::dup(app.get())))
        taken.push_back(std::move(fd));
    ASSERT_EQ(errno, EMFILE);
    // The kernel completes the handshake; the listener finds no descriptor to take it with, for a while.
    const int connected
        = ::connect(app.get(), reinterpret_cast<const sockaddr*>(&*address), test::addressLength(*address));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t offeredMeanwhile = calls.offers();
    taken.clear();
    ASSERT_EQ(connected, 0) << std::strerror(errno);
    EXPECT_EQ(offeredMeanwhile, 0u);
    const NEAppProxyTCPFlowPtr flow = calls.flow(0);
    ASSERT_TRUE(flow);
    EXPECT_EQ(flow->metaData().sourceAppSigningIdentifier, "known");
}

// Listeners on several loops share the port: the kernel spreads the connections over the loops' threads, and each
// connection is offered on the loop that took it.
TEST_F(TcpRedirectSourceTest, ConnectionsSpreadOverTheLoopsSharingTheListeners)
{
    constexpr std::size_t kConnections = 32;
    ConnectLoop first;
    ConnectLoop second;
    TcpRedirectOptions options;
    options.loops = { &first, &second };
    std::mutex mutex;
    std::set<std::thread::id> offeredOn;
    Calls calls;
    const TcpRedirectSource::Offer record = calls.offer(true);
    auto source = open(
        calls.identify({ "looked up", std::nullopt }),
        [&](const NEAppProxyTCPFlowPtr& flow) {
            {
                std::lock_guard lock(mutex);
                offeredOn.insert(std::this_thread::get_id());
            }
            return record(flow);
        },
        calls.identifyAtOnce(FlowMetaData { "known", std::nullopt }), options);
    ASSERT_TRUE(source);
    std::vector<UniqueFd> apps;
    for (std::size_t i = 0; i < kConnections; ++i) {
        apps.push_back(connectTo(i % 2 ? "fd00::9" : "10.9.9.9", kTakenPort));
        ASSERT_TRUE(apps.back()) << i;
    }
    ASSERT_TRUE(waitUntil([&] { return calls.offers() == kConnections; })) << calls.offers() << " offered";
    EXPECT_TRUE(calls.identified().empty());
    std::lock_guard lock(mutex);
    // Each connection is hashed to one of two listeners: all on one would be a chance of 2 in 2^32.
    EXPECT_EQ(offeredOn.size(), 2u);
    source.reset();
}

} // namespace
} // namespace corvantis
