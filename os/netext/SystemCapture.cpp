#include "os/netext/SystemCapture.h"

#include "os/netext/AuditToken.h"
#include "os/netext/ConnectionTracking.h"
#include "os/netext/FilterTapFlows.h"
#include "os/netext/NflogReader.h"
#include "os/netext/NftTable.h"
#include "os/netext/SocketOwner.h"
#include "os/netext/TcpRedirectSource.h"
#include "os/netext/UdpTproxySource.h"
#include "platform/Mutex.h"
#include "platform/SystemLog.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace corvantis {

namespace {

constexpr const char* kProxySection = "proxy";
constexpr const char* kDnsSection = "dns";
constexpr const char* kFilterSection = "filter";
const char* sectionOf(ProviderKind kind)
{
    switch (kind) {
    case ProviderKind::TransparentProxy:
        return kProxySection;
    case ProviderKind::DnsProxy:
        return kDnsSection;
    case ProviderKind::ContentFilter:
        return kFilterSection;
    }
    return kProxySection;
}

bool IsOwnFlow(const FlowMetaData& metaData)
{
    const auto token
        = metaData.sourceAppAuditToken ? AuditToken::FromBytes(*metaData.sourceAppAuditToken) : std::nullopt;
    return token && token->pid == ::getpid();
}

std::optional<FlowError> asFlowError(const Status& status)
{
    if (status.ok())
        return std::nullopt;
    SystemLog(status.message());
    return FlowError { kPosixErrorDomain, status.errnum(), status.message() };
}

// Whether `local` is the flow listener's own address at `port`: 127.0.0.1 or ::1, where the table redirects to.
bool IsListenerAddress(const sockaddr_storage& local, uint16_t port)
{
    if (local.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
        return v4.sin_port == htons(port) && v4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    }
    if (local.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(local);
        return v6.sin6_port == htons(port) && IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

// Shuts down this process's TCP sockets at the flow listener's address `port`: its listeners (`listeners`), or
// the connections the table redirected to them. Their descriptors stay open for their owners to close: nothing
// here closes what another thread holds.
void ShutDownListenerSockets(uint16_t port, bool listeners)
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        char* rest = nullptr;
        const long fd = std::strtol(name.c_str(), &rest, 10);
        if (!rest || *rest != '\0' || fd < 0 || fd > INT_MAX)
            continue;
        int type = 0;
        int accepting = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
            continue;
        length = sizeof accepting;
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0
            || (accepting != 0) != listeners)
            continue;
        sockaddr_storage local {};
        length = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) == 0
            && IsListenerAddress(local, port))
            (void)::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
}

// Ends the connections the table redirected to the listeners at `port` while the table still translates their
// addresses, and then takes the table and the routes out with `remove`. The order matters: the kernel translates
// a redirected connection's packets only while the table is there, so a connection still open when it goes would
// never learn of its end (its program would wait for good), and a connection-tracking entry left behind would
// send a later connection that happens to reuse its addresses and ports to the closed port. The listeners are
// shut first (`listenersToo`), so that a connection arriving meanwhile is refused, not taken and then left.
template <typename Remove> void EndRedirectedFlows(uint16_t port, bool listenersToo, Remove&& remove)
{
    if (port != 0) {
        if (listenersToo)
            ShutDownListenerSockets(port, true);
        ShutDownListenerSockets(port, false);
    }
    remove();
    if (port == 0)
        return;
    const auto forgotten = ForgetRedirectedConnections(port);
    if (!forgotten.ok())
        SystemLog("Corvantis capture: the redirected connections stay tracked: " + forgotten.status().message());
}

} // namespace

struct SystemCapture::Impl {
    explicit Impl(const SystemCaptureOptions& options, NEProviderHost& host)
        : options(options)
        , host(host)
        , finder(options.ownerLookup)
        , taps([&host] { return host.runningFilter(); })
    {
    }

    // The table and the routes are in the kernel only while some provider runs: the first section brings the
    // policy routing in, the last one to go takes the table and every route of ours out.
    Status setSection(ProviderKind kind, std::string chains)
    {
        if (!table)
            return Status();
        MutexLock lock(sectionMutex);
        if (ended)
            return chains.empty() ? Status() : Status::error(ESHUTDOWN, "the capture has ended");
        if (!chains.empty()) {
            // The filter sees traffic only through its taps: without them it would run blind.
            if (kind == ProviderKind::ContentFilter) {
                if (const Status taps = openTaps(); !taps.ok())
                    return taps;
            }
            if (table->empty()) {
                const Status routing = InstallPolicyRouting(options.routes);
                if (!routing.ok()) {
                    (void)RemoveOwnRoutes(options.routes);
                    return routing;
                }
            }
            if (kind != ProviderKind::ContentFilter) {
                const uint8_t subnet = options.placeholderSubnet ? options.placeholderSubnet() : 0;
                const Status routes = InstallPlaceholderRoutes(options.routes, subnet);
                if (!routes.ok())
                    SystemLog("Corvantis placeholder routes: " + routes.message());
                placeholderRoutes = true;
            }
        }
        Status status;
        if (chains.empty() && table->holdsOnly(sectionOf(kind))) {
            // The last provider goes, and the table with it: the connections it redirected end first, while it
            // still translates their ends. The listeners stay for the next start.
            EndRedirectedFlows(
                tcp ? tcp->port() : 0, false, [&] { status = table->setSection(sectionOf(kind), std::string()); });
        } else {
            status = table->setSection(sectionOf(kind), std::move(chains));
        }
        if (table->empty()) {
            placeholderRoutes = false;
            const Status removed = RemoveOwnRoutes(options.routes);
            if (!removed.ok())
                SystemLog("Corvantis capture: routes stay: " + removed.message());
        }
        return status;
    }

    Status followPlaceholderRange()
    {
        if (!table)
            return Status();
        MutexLock lock(sectionMutex);
        if (ended || !placeholderRoutes)
            return Status();
        const uint8_t subnet = options.placeholderSubnet ? options.placeholderSubnet() : 0;
        return InstallPlaceholderRoutes(options.routes, subnet);
    }

    // Opens the reader of the taps' log group unless it is open: the group may have been freed since the start.
    Status openTaps() REQUIRES(sectionMutex)
    {
        if (nflog)
            return Status();
        auto opened = NflogReader::open(options.nflogGroup, [this](const NflogPacket& packet) { taps.packet(packet); });
        if (!opened.ok())
            return Status::error(
                opened.status().errnum(), "Corvantis content filter taps cannot be read: " + opened.status().message());
        nflog = std::move(opened.value());
        return Status();
    }

    // Opens the TCP listener the table redirects to.
    Status openTcp()
    {
        TcpRedirectOptions tcpOptions;
        tcpOptions.port = options.listenPort;
        tcpOptions.ownMark = options.capture.ownMark;
        tcpOptions.identifyRound = [this](FlowOwnerLookup& lookup) { return IdentifyFlowOwnerRound(finder, lookup); };
        tcpOptions.socketAccount
            = [](const sockaddr_storage& client, const sockaddr_storage& destination) -> std::optional<uid_t> {
            Result<std::optional<SocketIdentity>> socket = LookUpSocket(IPPROTO_TCP, client, destination);
            if (!socket || !socket.value())
                return std::nullopt;
            return socket.value()->uid;
        };
        tcpOptions.handOverWait = finder.handOverWait();
        tcpOptions.accountShare = options.accountShare;
        tcpOptions.relayLimit = options.relayLimit;
        tcpOptions.askOwnerAtOnce = [this](const sockaddr_storage& client, const sockaddr_storage& destination) {
            auto asked
                = std::make_shared<KnownFlowOwnerQuestion>(AskKnownFlowOwner(finder, IPPROTO_TCP, client, destination));
            OwnerAtOnce atOnce;
            atOnce.owner = std::move(asked->owner);
            if (asked->question)
                atOnce.question = OwnerQuestion { asked->question->fd,
                    [this, asked] { return finder.holders()->answerCame(*asked->question); },
                    [this, asked] { return KnownFlowOwnerAnswer(finder, *asked); } };
            return atOnce;
        };
        tcpOptions.ownerAnswerWait = OwnerLookupClient::kDefaultAtOnceWait;
        auto opened = TcpRedirectSource::open(
            tcpOptions,
            [this](const sockaddr_storage& client, const sockaddr_storage& destination) {
                return IdentifyFlowOwner(finder, IPPROTO_TCP, client, destination);
            },
            [this](const NEAppProxyTCPFlowPtr& flow) { return source.offerTcp(flow); });
        if (!opened.ok())
            return opened.status();
        tcp = std::move(opened.value());
        return Status();
    }

    // Opens the UDP listener the table sends datagrams to through TPROXY.
    Status openUdp()
    {
        UdpTproxyOptions udpOptions;
        udpOptions.ownMark = options.capture.ownMark;
        udpOptions.idleLimit = options.udpIdleLimit;
        udpOptions.checkInterval = options.udpCheckInterval;
        udpOptions.identifyRound = [this](FlowOwnerLookup& lookup) { return IdentifyFlowOwnerRound(finder, lookup); };
        udpOptions.handOverWait = finder.handOverWait();
        auto opened = UdpTproxySource::open(
            udpOptions,
            [this](const sockaddr_storage& client, const sockaddr_storage& destination) {
                return IdentifyFlowOwner(finder, IPPROTO_UDP, client, destination);
            },
            [](const sockaddr_storage& client, const sockaddr_storage& destination, uint64_t socketInode) {
                return SocketExists(IPPROTO_UDP, client, destination, socketInode);
            },
            [this](const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& endpoint) {
                // The daemon's own datagrams are never given to the flow code, which would only send them back
                // here.
                return !IsOwnFlow(flow->metaData()) && source.offerUdp(flow, endpoint);
            });
        if (!opened.ok())
            return opened.status();
        udp = std::move(opened.value());
        return Status();
    }

    // Opens the table, still without rules, and the reader of the taps.
    Status openTable()
    {
        auto opened = NftTable::open(capture());
        if (!opened.ok())
            return opened.status();
        table = std::move(opened.value());
        // A filter started later fails with the reason while the taps cannot be read.
        MutexLock lock(sectionMutex);
        if (const Status taps = openTaps(); !taps.ok())
            SystemLog(taps.message());
        return Status();
    }

    // Makes the providers' settings and stops change the table's sections. The host outlives the capture: what
    // it keeps holds the capture weakly.
    static void followHost(const std::shared_ptr<Impl>& impl)
    {
        const std::weak_ptr<Impl> weak = impl;
        impl->host.setSettingsSinks(
            [weak](ProviderKind kind, const std::optional<NETransparentProxyNetworkSettings>& settings) {
                const auto self = weak.lock();
                if (!self)
                    return std::optional<FlowError>(FlowError { kPosixErrorDomain, ESHUTDOWN, "no capture" });
                std::string chains;
                if (settings)
                    chains = kind == ProviderKind::DnsProxy ? CompileDnsProxyChains(self->capture())
                                                            : CompileTransparentProxyChains(*settings, self->capture());
                return asFlowError(self->setSection(kind, std::move(chains)));
            },
            [weak](const std::optional<NEFilterSettings>& settings) {
                const auto self = weak.lock();
                if (!self)
                    return std::optional<FlowError>(FlowError { kPosixErrorDomain, ESHUTDOWN, "no capture" });
                return asFlowError(self->setSection(ProviderKind::ContentFilter,
                    settings ? CompileFilterChains(*settings, self->capture(), self->options.nflogGroup)
                             : std::string()));
            });
        // A provider's stop takes its rules out.
        impl->host.addStatusObserver([weak](ProviderKind kind, SessionStatus status) {
            const auto self = weak.lock();
            if (!self)
                return;
            if (status == SessionStatus::Disconnected)
                (void)asFlowError(self->setSection(kind, std::string()));
            // A stopped filter let go of its flows itself; the next one starts with none.
            if (kind == ProviderKind::ContentFilter && status == SessionStatus::Disconnected)
                self->taps.clear();
        });
    }

    NftCapture capture() const
    {
        NftCapture capture = options.capture;
        capture.tcpPort = tcp ? tcp->port() : 0;
        capture.udpPort = udp ? udp->port() : 0;
        return capture;
    }

    SystemCaptureOptions options;
    NEProviderHost& host;
    SocketProcessFinder finder;
    // The listeners' flows go to the host's handlers while it is started: several identity threads (and UDP
    // clients) decide at once.
    ConcurrentFlowSource source;
    FilterTapFlows taps;
    std::unique_ptr<TcpRedirectSource> tcp;
    std::unique_ptr<UdpTproxySource> udp;
    std::unique_ptr<NftTable> table;
    // One section change at a time, so that the routes always follow the table.
    Mutex sectionMutex;
    std::unique_ptr<NflogReader> nflog GUARDED_BY(sectionMutex);
    // The capture's end has taken the table and the routes out: no section brings them back.
    bool ended GUARDED_BY(sectionMutex) = false;
    // A proxy provider's rules brought the placeholder routes in, and they stay until the table goes.
    bool placeholderRoutes GUARDED_BY(sectionMutex) = false;
};

SystemCapture::SystemCapture(std::shared_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

Status SystemCapture::cleanup(const SystemCaptureOptions& options)
{
    const Status table = NftTable::removeLeftover(options.capture.table);
    // The table's owner runs: the routes are its own, and without them its captured datagrams and its
    // placeholder addresses would go nowhere.
    if (table.errnum() == EBUSY)
        return table;
    const Status routes = RemoveOwnRoutes(options.routes);
    // A daemon that ended without its stop left connection-tracking entries that send the addresses and ports of
    // its redirected connections to its closed listener port; a later connection reusing them would be refused.
    if (const auto forgotten = ForgetAbandonedRedirections(); !forgotten.ok())
        SystemLog("Corvantis capture: what an earlier run redirected stays tracked: " + forgotten.status().message());
    return routes.ok() ? table : routes;
}

Result<std::unique_ptr<SystemCapture>> SystemCapture::open(const SystemCaptureOptions& options, NEProviderHost& host)
{
    auto impl = std::make_shared<Impl>(options, host);
    if (!options.external) {
        const Status left = cleanup(options);
        // Another daemon captures: this one could load no rules of its own, and its first failed attempt would
        // take the routes that daemon needs.
        if (left.errnum() == EBUSY)
            return left;
        if (!left.ok())
            SystemLog("Corvantis capture: what an earlier run left stays: " + left.message());
    }
    if (const Status tcp = impl->openTcp(); !tcp.ok())
        return tcp;
    if (const Status udp = impl->openUdp(); !udp.ok() && !options.external)
        return udp;
    if (!options.external) {
        if (const Status table = impl->openTable(); !table.ok())
            return table;
        Impl::followHost(impl);
    }
    host.attachFlowSource(impl->source);
    return std::make_unique<SystemCapture>(std::move(impl));
}

SystemCapture::~SystemCapture()
{
    // The table and the routes go before the flows stop: stopping them waits for the offers under way, and until
    // the table is out every new connection would be sent to listeners that take no more. The connections it
    // redirected end just before it goes (EndRedirectedFlows).
    std::unique_ptr<NflogReader> nflog;
    if (m_impl->table) {
        MutexLock lock(m_impl->sectionMutex);
        m_impl->ended = true;
        EndRedirectedFlows(m_impl->tcp ? m_impl->tcp->port() : 0, true, [&] {
            (void)m_impl->table->removeAll();
            (void)RemoveOwnRoutes(m_impl->options.routes);
        });
        nflog = std::move(m_impl->nflog);
    }
    m_impl->source.stop();
    if (nflog)
        nflog->stop();
    if (m_impl->tcp)
        m_impl->tcp->stop();
    if (m_impl->udp)
        m_impl->udp->stop();
}

uint16_t SystemCapture::tcpPort() const
{
    return m_impl->tcp ? m_impl->tcp->port() : 0;
}
uint16_t SystemCapture::udpPort() const
{
    return m_impl->udp ? m_impl->udp->port() : 0;
}

void SystemCapture::followPlaceholderRange()
{
    const Status routes = m_impl->followPlaceholderRange();
    if (!routes.ok())
        SystemLog("Corvantis placeholder routes: " + routes.message());
}

} // namespace corvantis
