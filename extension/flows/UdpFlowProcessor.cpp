/*
 * Carries one UDP flow from the system's app proxy. A flow whose endpoint is not port 53 is taken
 * only when the engine refuses it, and its datagrams are then dropped. A DNS flow hands plain
 * questions to the engine's DNS processor, relays the others through an external UDP socket, and
 * writes back only replies from peers it sent to. Calls on the flow object run on the api queue
 * and the processor's state lives on the processing queue. Control moves from prepare() through
 * start() and hostResolved(), which opens the flow, into the upstream and downstream loops, and
 * ends in close().
 */
#include "extension/flows/UdpFlowProcessor.h"

#include "core/foundation/LogEventWrap.h"
#include "extension/engine/ClientProcessorWrapper.h"
#include "extension/engine/CorvantisCoreWrapper.h"
#include "extension/engine/DnsCodec.h"
#include "extension/engine/DnsResolveProcessor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvantis {

namespace {

// An address in one canonical text form ("::1" and "[::1]" alike); a name in lower case.
std::string canonicalHost(std::string host)
{
    // Strips one pair of brackets so a bracketed IPv6 literal parses: "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Sized for an in6_addr, which also holds an in_addr, so one buffer serves both tries.
    unsigned char binary[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN] = {};
    // Parsing and printing again gives one spelling per address, e.g. "::0:1" and "::1" both print
    // as "::1"; IPv4 is tried first.
    if (::inet_pton(AF_INET, host.c_str(), binary) == 1 && ::inet_ntop(AF_INET, binary, text, sizeof text))
        return text;
    if (::inet_pton(AF_INET6, host.c_str(), binary) == 1 && ::inet_ntop(AF_INET6, binary, text, sizeof text))
        return text;
    // Text that is not an address literal is lowercased byte by byte, so "Example.COM" and
    // "example.com" compare equal.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
}

uint16_t portNumber(const std::string& text)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    // Gives 0 on empty text, trailing characters or a value above 65535: "53" gives 53, while
    // "53x" and "70000" give 0.
    return end != text.c_str() && *end == '\0' && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// One request to the placeholder server the engine is answering; it leaves the count when the engine lets go of
// the request's answer handler, which holds it, whether the handler was called or not (and however long after the
// flow and its registry are gone).
class PendingLookup final {
public:
    // fetch_add returns the count before this take; when that already reached `limit` the add is
    // undone and null returned. With limit 3 and 3 pending, the take sees 3 and fails; with limit
    // 0 every take fails.
    static std::shared_ptr<PendingLookup> take(std::shared_ptr<std::atomic<std::size_t>> count, std::size_t limit)
    {
        if (count->fetch_add(1) >= limit) {
            count->fetch_sub(1);
            return nullptr;
        }
        return std::make_shared<PendingLookup>(std::move(count));
    }
    explicit PendingLookup(std::shared_ptr<std::atomic<std::size_t>> count)
        : m_count(std::move(count))
    {
    }
    // Frees the slot when the last holder lets go, which is the answer handler that captured it.
    ~PendingLookup() { m_count->fetch_sub(1); }
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;

private:
    // Shared, so the count outlives any single processor or lookup.
    const std::shared_ptr<std::atomic<std::size_t>> m_count;
};

std::optional<SimpleSocketEndpoint> socketEndpoint(const NWEndpoint& endpoint)
{
    // Only a host endpoint becomes a socket endpoint; any other gives nullopt.
    if (!endpoint.isHost)
        return std::nullopt;
    return SimpleSocketEndpoint { endpoint.hostname, endpoint.port };
}

} // namespace

// Walks the first name after the 12-byte header. True only when a zero length ends it within the
// message, with every label at most 63 bytes and printable. A message of 12 bytes or fewer gives
// false, and so does a compression pointer, whose length byte exceeds 63.
bool IsPlainDnsQuestion(const std::vector<uint8_t>& message)
{
    constexpr std::size_t kHeaderSize = 12;
    constexpr uint8_t kMaxLabel = 63;
    for (std::size_t pos = kHeaderSize; pos < message.size();) {
        const uint8_t length = message[pos];
        if (length == 0)
            return true;
        // pos < size here, so the subtraction cannot wrap; a label of 5 with only 3 bytes left
        // gives false.
        if (length > kMaxLabel || message.size() - pos - 1 < length)
            return false;
        for (std::size_t i = pos + 1; i <= pos + length; ++i) {
            const uint8_t c = message[i];
            // Rejects control bytes, space, DEL and a dot inside a label.
            if (c <= ' ' || c == 0x7F || c == '.')
                return false;
        }
        pos += 1 + static_cast<std::size_t>(length);
    }
    // The message ended before the name's terminating zero.
    return false;
}

std::shared_ptr<UdpFlowProcessor> UdpFlowProcessor::create(const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& endpoint,
    const std::shared_ptr<UdpFlowsManager>& manager, const UdpFlowQueues& queues, const std::string& dnsFakeIp,
    const UdpFlowSettings& settings, std::shared_ptr<std::atomic<std::size_t>> pendingLookups)
{
    return std::make_shared<UdpFlowProcessor>(
        PrivateTag {}, flow, endpoint, manager, queues, dnsFakeIp, settings, std::move(pendingLookups));
}

UdpFlowHandlerFactory UdpFlowProcessor::factory(UdpFlowSettings settings)
{
    // One counter is captured per factory and shared by every processor it creates, so
    // maxPendingLookups bounds lookups across all of those flows together.
    return [settings = std::move(settings), shared = std::make_shared<std::atomic<std::size_t>>(0)](
               const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& endpoint,
               const std::shared_ptr<UdpFlowsManager>& manager, const UdpFlowQueues& queues,
               const std::string& dnsFakeIp) -> std::shared_ptr<UdpFlowHandler> {
        return create(flow, endpoint, manager, queues, dnsFakeIp, settings, shared);
    };
}

UdpFlowProcessor::UdpFlowProcessor(PrivateTag, const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& endpoint,
    const std::shared_ptr<UdpFlowsManager>& manager, const UdpFlowQueues& queues, const std::string& dnsFakeIp,
    const UdpFlowSettings& settings, std::shared_ptr<std::atomic<std::size_t>> pendingLookups)
    : FlowProcessor(flow->metaData())
    , m_udpFlowNeedSync(flow)
    , m_apiSyncQueue(queues.api)
    , m_udpQueue(queues.processing)
    , m_socketEventsManager(queues.socketEvents)
    , m_flowManager(manager)
    , m_dnsProcessor(settings.makeConnection ? settings.makeConnection() : ClientProcessorWrapper::create())
    , m_dnsFakeIp(dnsFakeIp)
    , m_settings(settings)
    , m_pendingLookups(pendingLookups ? std::move(pendingLookups) : std::make_shared<std::atomic<std::size_t>>(0))
    , m_isDnsFlow(endpoint.isHost && endpoint.port == "53")
{
    m_externalUdpSession = SimpleSocket::createAndSetDefaultHostname(socketEndpoint(endpoint), m_socketEventsManager,
        m_appNameWrapper, true, DnsResolveProcessor::hostResolver(m_socketEventsManager, m_appNameWrapper, {}));
}

UdpFlowProcessor::~UdpFlowProcessor() = default;

// ---- Preparing ----

bool UdpFlowProcessor::prepare(
    bool fromDnsProxy, const NWEndpoint& endpoint, const std::optional<std::string>& hostname)
{
    // For a non-DNS flow a throwaway connection asks the engine. True only on refusal: the flow is
    // then taken and handleDatagram drops its datagrams.
    if (!m_isDnsFlow) {
        // Only a flow the engine refuses is taken, to drop its datagrams; anything else stays with the system.
        const auto temporary
            = m_settings.makeConnection ? m_settings.makeConnection() : ClientProcessorWrapper::create();
        const auto decision = temporary->createNewConnection(m_appNameWrapper.get(),
            hostname ? hostname->c_str() : nullptr, endpoint.isHost ? endpoint.hostname.c_str() : nullptr,
            endpoint.isHost ? endpoint.port.c_str() : nullptr, true);
        if (decision != ClientProcessorWrapper::kRefused)
            return false;
        m_isBlockedConnection = true;
        return true;
    }
    // A flow from the DNS proxy skips the engine's per-connection check.
    if (!fromDnsProxy && !m_dnsProcessor->processDnsConnection(*m_appNameWrapper))
        return false;
    // Past the global limit the flow is left to the system, not dropped.
    if (m_flowManager->flowCount() >= m_settings.globalLimit) {
        LogEventWrap::putLogErrorFromApp(m_appNameWrapper.get(), "DNS request bypassed - too many DNS requests");
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // Counts other flows that are unanswered, created within `freshness`, from the same pid, and
    // whose relay socket this session's isSameHostContained accepts.
    const std::size_t pending = m_flowManager->countFlows([&](const UdpFlowHandler& other) {
        const SimpleSocket* otherSocket = other.relaySocket();
        return !other.answered() && now - other.createdAt() <= m_settings.freshness && other.requestPid() == m_pid
            && otherSocket && m_externalUdpSession && m_externalUdpSession->isSameHostContained(*otherSocket);
    });
    if (pending >= m_settings.perProcessLimit) {
        LogEventWrap::putLogErrorFromApp(
            m_appNameWrapper.get(), "DNS request bypassed  - too many DNS requests from the same process");
        return false;
    }
    return true;
}

SocketEventCallback UdpFlowProcessor::socketEventHandler()
{
    // Weak, so a socket event after the processor is gone does nothing; otherwise the read hops
    // onto the processing queue.
    std::weak_ptr<UdpFlowProcessor> weak = weak_from_this();
    return [weak] {
        if (const auto self = weak.lock())
            self->m_udpQueue->async([self] { self->processDownstream(); });
    };
}

void UdpFlowProcessor::start()
{
    // Resolution starts on the processing queue and its result is brought back onto it.
    m_udpQueue->async([self = shared_from_this()] {
        self->m_externalUdpSession->resolveDefaultHostname(
            [self](bool resolved) { self->m_udpQueue->async([self, resolved] { self->hostResolved(resolved); }); },
            self->socketEventHandler());
    });
}

void UdpFlowProcessor::hostResolved(bool resolved)
{
    CORVANTIS_ASSERT_ON_QUEUE(m_udpQueue);
    if (!resolved) {
        closeFlow(NEAppProxyFlowError(kNEAppProxyFlowErrorHostUnreachable));
        return;
    }
    // The flow is opened on the api queue. Upstream reading waits for the open to succeed, while
    // downstream reading starts at once below.
    m_apiSyncQueue->async([self = shared_from_this()] {
        self->m_udpFlowNeedSync->openWithLocalEndpoint([self](std::optional<FlowError> error) {
            if (error)
                self->close(error);
            else
                self->m_udpQueue->async([self] { self->processUpstream(); });
        });
    });
    processDownstream();
}

// ---- Upstream ----

void UdpFlowProcessor::processUpstream()
{
    // Each batch is read on the api queue and handled on the processing queue, and only then is
    // the next read asked for. One read is outstanding at a time and datagrams are handled in
    // order.
    m_apiSyncQueue->async([self = shared_from_this()] {
        self->m_udpFlowNeedSync->readDatagramsWithCompletionHandler(
            [self](std::optional<std::vector<FlowDatagram>> datagrams, std::optional<FlowError> error) {
                if (error) {
                    self->close(error);
                    return;
                }
                // No datagrams (an empty batch, or none at all): the application closed the flow.
                if (!datagrams || datagrams->empty()) {
                    self->close(std::nullopt);
                    return;
                }
                self->m_udpQueue->async([self, datagrams = std::move(*datagrams)] {
                    for (const FlowDatagram& datagram : datagrams)
                        self->handleDatagram(datagram);
                    self->processUpstream();
                });
            });
    });
}

void UdpFlowProcessor::handleDatagram(const FlowDatagram& datagram)
{
    CORVANTIS_ASSERT_ON_QUEUE(m_udpQueue);
    const bool toPlaceholder = datagram.endpoint.isHost && datagram.endpoint.hostname == m_dnsFakeIp;
    // A refused flow drops every datagram.
    if (m_isBlockedConnection)
        return;
    if (m_isDnsFlow) {
        const std::string serverHost = datagram.endpoint.isHost ? datagram.endpoint.hostname : std::string();
        const uint16_t serverPort = datagram.endpoint.isHost ? portNumber(datagram.endpoint.port) : 0;
        std::weak_ptr<UdpFlowProcessor> weak = weak_from_this();
        const NWEndpoint server = datagram.endpoint;
        const bool plain = IsPlainDnsQuestion(datagram.data);
        // Only a request to the placeholder server may start a lookup; one to a real server is answered at once
        // or not at all.
        std::shared_ptr<PendingLookup> pending;
        // Only a plain question to the placeholder reserves a lookup slot. Without one the
        // datagram is dropped, and the log line is written once per flow.
        if (plain && toPlaceholder) {
            pending = PendingLookup::take(m_pendingLookups, m_settings.maxPendingLookups);
            if (!pending) {
                if (!m_lookupsFullLogged)
                    LogEventWrap::putLogErrorFromApp(
                        m_appNameWrapper.get(), "DNS request dropped - too many DNS requests being resolved");
                m_lookupsFullLogged = true;
                return;
            }
        }
        // `pending` rides in the answer handler, so the slot lasts as long as the engine keeps it.
        // The weak pointer drops the answer for a processor that is gone.
        const bool taken = plain
            && m_dnsProcessor->processDnsRequest(datagram.data, *m_appNameWrapper, serverHost, serverPort,
                toPlaceholder, m_socketEventsManager,
                [weak, server, pending](const std::string& name, std::optional<std::vector<uint8_t>> answer) {
                    if (const auto self = weak.lock())
                        self->dnsAnswer(server, name, answer);
                });
        // A request to the placeholder is never relayed, whether the engine took it or not.
        if (taken || toPlaceholder)
            return;
        DnsMessageInfo info;
        std::string warning;
        // Remembers the id and lowercased name of a relayed plain question, so processDownstream
        // shows only a matching response to the engine.
        if (plain
            && ParseDnsRequest(datagram.data.data(), datagram.data.size(), info, warning) == DnsParseResult::Accepted)
            m_outstandingQueries.remember({ info.id, info.nameLow });
        relay(datagram);
        return;
    }
    // Outside DNS, datagrams to the placeholder are dropped and the rest are relayed.
    if (!toPlaceholder)
        relay(datagram);
}

void UdpFlowProcessor::relay(const FlowDatagram& datagram)
{
    CORVANTIS_ASSERT_ON_QUEUE(m_udpQueue);
    // The canonical peer is recorded before sending, so its reply passes the check in
    // processDownstream.
    if (datagram.endpoint.isHost)
        m_peers.remember({ canonicalHost(datagram.endpoint.hostname), portNumber(datagram.endpoint.port) });
    m_externalUdpSession->writeDatagram(
        datagram.data, socketEndpoint(datagram.endpoint),
        [](const std::optional<std::string>& error) {
            if (error)
                LogEventWrap::putLogErrorFromApp(nullptr, "WriteDatagram failed: " + *error);
        },
        socketEventHandler());
}

void UdpFlowProcessor::dnsAnswer(
    const NWEndpoint& server, const std::string& name, const std::optional<std::vector<uint8_t>>& answer)
{
    // No answer means the lookup failed and is only logged; an empty answer writes nothing.
    if (!answer) {
        CorvantisCoreWrapper::putLog(true, false, "DNS resolve of " + name + " for " + appIdentifier() + " failed");
        return;
    }
    if (answer->empty())
        return;
    // The answer is written back as if sent by the server the question was addressed to.
    m_apiSyncQueue->async([self = shared_from_this(), server, answer = *answer] {
        self->m_udpFlowNeedSync->writeDatagrams({ { answer, server } }, [self](std::optional<FlowError> error) {
            LogEventWrap::putLogDebugFromApp(self->m_appNameWrapper.get(),
                error ? self->appIdentifier() + " - DNS answer injection failed: " + error->description
                      : self->appIdentifier() + " - DNS answer injected");
        });
    });
}

// ---- Downstream ----

void UdpFlowProcessor::processDownstream()
{
    CORVANTIS_ASSERT_ON_QUEUE(m_udpQueue);
    // Reads until no data is waiting, the session fails (the flow closes as aborted), or a write
    // is in flight. The flag keeps writes one at a time, and each write's completion clears it and
    // resumes the loop.
    while (!m_downstreamInProgress) {
        const std::optional<SimpleSocketReadResult> result = m_externalUdpSession->readDatagram();
        if (!result) {
            close(NEAppProxyFlowError(kNEAppProxyFlowErrorAborted));
            return;
        }
        if (result->data.empty())
            return; // nothing waiting; the next socket event calls again
        // Matching uses the same canonical form as relay(), so "[::1]" and "::1" are one peer.
        if (!m_peers.contains({ canonicalHost(result->host), result->port }))
            continue; // not from an address this flow sent to: neither written nor shown to the engine
        // A response is shown to the engine only if it matches a remembered query. erase() removes
        // the query, so a duplicate response is not shown twice.
        if (result->port == 53) {
            DnsMessageInfo info;
            std::vector<DnsAnswerAddress> answers;
            std::string warning;
            if (ParseDnsMessage(
                    result->data.data(), result->data.size(), DnsMessageKind::Response, info, answers, warning)
                    == DnsParseResult::Accepted
                && m_outstandingQueries.erase({ info.id, info.nameLow }))
                ClientProcessorWrapper::processDnsAnswer(result->data, m_appNameWrapper.get());
        }
        m_downstreamInProgress = true;
        m_downstreamDataSeen = true;
        const NWEndpoint sender = NWEndpoint::Host(result->host, std::to_string(result->port));
        m_apiSyncQueue->async([self = shared_from_this(), data = result->data, sender] {
            self->m_udpFlowNeedSync->writeDatagrams({ { data, sender } }, [self](std::optional<FlowError> error) {
                if (error) {
                    self->close(error);
                    return;
                }
                self->m_udpQueue->async([self] {
                    self->m_downstreamInProgress = false;
                    self->processDownstream();
                });
            });
        });
    }
}

// ---- Closing ----

void UdpFlowProcessor::close(std::optional<FlowError> error)
{
    // Closes on the processing queue: first the flow's ends, then the external session.
    m_udpQueue->async([self = shared_from_this(), error = std::move(error)] {
        self->closeFlow(error);
        self->m_externalUdpSession->close();
    });
}

void UdpFlowProcessor::closeFlow(std::optional<FlowError> error)
{
    CORVANTIS_ASSERT_ON_QUEUE(m_udpQueue);
    // Only a call for which removeFlow succeeds closes the flow; a later close returns here
    // without closing the ends again.
    if (!m_flowManager->removeFlow(m_flowId.load()))
        return;
    m_apiSyncQueue->async([self = shared_from_this(), error = std::move(error)] {
        // Both sides close with the same error, on the api queue.
        self->m_udpFlowNeedSync->closeReadWithError(error);
        self->m_udpFlowNeedSync->closeWriteWithError(error);
    });
}

} // namespace corvantis
