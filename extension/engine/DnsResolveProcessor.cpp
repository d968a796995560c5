#include "extension/engine/DnsResolveProcessor.h"

#include "core/foundation/FakeAddressRange.h"
#include "core/foundation/LogMessage.h"
#include "core/profile/AddressUtils.h"
#include "extension/engine/CorvantisAppProxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvantis {

namespace {

// The largest datagram there is, so that no answer arrives cut.
constexpr size_t kAnswerBuffer = 65536;
// The most datagrams one readiness event reads: a peer that floods the socket with datagrams answering nothing
// would otherwise keep the loop thread reading for as long as it sends, and neither this resolution's timer nor
// any other socket of the loop would have its turn. What is left is read on the next readiness or timer event;
// a resolution's timer events alone empty a full receive buffer, so an answer behind a flood that ended is taken.
constexpr int kMaxDatagramsPerEvent = 64;
// How often a system resolution lets c-ares handle its own time-outs and checks its deadline.
constexpr std::chrono::milliseconds kSystemTick { 100 };

uint32_t clampTtl(int64_t ttl)
{
    return static_cast<uint32_t>(std::clamp<int64_t>(ttl, 10, 60));
}

std::string addressText(const sockaddr& address)
{
    return SockAddrToString(address);
}

std::string serverText(const CDnsStorage::dnsRequestData& data)
{
    if (!data.serverAddr) {
        return "";
    }
    const sockaddr& server = reinterpret_cast<const sockaddr&>(*data.serverAddr);
    return HostPortText(addressText(server), GetSockAddrPort(server));
}

// Whether a connection could be made to `address`: neither a placeholder nor the unspecified address (which a
// blocking name server answers with, and which a connection would take to this machine).
bool isUsableAddress(const sockaddr& address)
{
    if (address.sa_family == AF_INET) {
        const uint32_t v4 = reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
        return v4 != 0 && !IsIPv4InFakeRange(v4);
    }
    if (address.sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        return !IN6_IS_ADDR_UNSPECIFIED(&v6) && !IsIPv6InFakeRange(v6);
    }
    return false;
}

std::string withoutFinalDot(std::string name)
{
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

} // namespace

CDnsStorage* DnsResolverSettings::table() const
{
    if (withoutTable)
        return nullptr;
    return storage != nullptr ? storage : &GetAppProxy().GetDnsStorage();
}

DnsResolveProcessor::DnsResolveProcessor(CHost host, SocketEventsManagerPtr eventManager,
    std::optional<CLogContext> context, HostResultProcessor resultProcessor, const DnsResolverSettings& settings,
    int wantedFamily)
    : m_eventManager(std::move(eventManager))
    , m_context(std::move(context))
    , m_settings(settings)
    , m_resultProcessor(std::move(resultProcessor))
    , m_wantedFamily(wantedFamily)
    , m_host(std::move(host))
{
}

DnsResolveProcessor::~DnsResolveProcessor() = default;

bool DnsResolveProcessor::addSocket(
    int fd, bool readWrite, std::uint64_t timeoutMs, std::uint64_t& id, SocketEventProcessor processor)
{
    const SocketEventsManagerPtr manager = m_eventManager.lock();
    return manager && manager->AddSocket(fd, readWrite, timeoutMs, id, std::move(processor));
}

void DnsResolveProcessor::removeSocket(std::uint64_t id)
{
    if (const SocketEventsManagerPtr manager = m_eventManager.lock()) {
        manager->RemoveSocketId(id);
    }
}

std::string DnsResolveProcessor::logPrefix() const
{
    return "resolve " + m_host.GetHostName();
}

HostResolver DnsResolveProcessor::hostResolver(
    SocketEventsManagerPtr eventManager, std::shared_ptr<const AppNameSource> appName, DnsResolverSettings settings)
{
    return [eventManager, appName, settings](const CHost& host, HostResultProcessor resultProcessor) {
        (void)resolveHost(host, eventManager, appName, std::move(resultProcessor), settings);
    };
}

bool DnsResolveProcessor::resolveHost(CHost host, SocketEventsManagerPtr eventManager,
    const std::shared_ptr<const AppNameSource>& appName, HostResultProcessor resultProcessor,
    const DnsResolverSettings& given, int wantedFamily)
{
    DnsResolverSettings settings = given;
    settings.storage = given.table();
    std::optional<CLogContext> context;
    if (appName) {
        context = appName->getName();
    }
    const std::string name = host.GetHostName();
    StoredName stored;
    if (settings.storage != nullptr) {
        stored = lookUpStored(*settings.storage, name, wantedFamily);
    }

    if (stored.address) {
        const sockaddr& address = reinterpret_cast<const sockaddr&>(stored.address->first);
        host.SetResolvedAddress(address);
        CLogMessage(kLogDebug, context) << "resolve " << name << " - result from cache - " << addressText(address)
                                        << ", ttl = " << stored.address->second;
        resultProcessor(true, host);
        return true;
    }

    std::shared_ptr<DnsResolveProcessor> processor(new DnsResolveProcessor(
        host, std::move(eventManager), context, std::move(resultProcessor), settings, wantedFamily));

    if (stored.requests.empty()) {
        CLogMessage(kLogDebug, context) << "resolve " << name << " - start system resolve";
        return processor->ResolveHostnameUsingSystemResolver();
    }
    processor->repeatRequests(stored.requests);
    return true;
}

DnsResolveProcessor::StoredName DnsResolveProcessor::lookUpStored(
    CDnsStorage& storage, const std::string& name, int wantedFamily)
{
    StoredName stored;
    MutexLock lock(storage.Mutex());
    const CDnsStorage::RecordPtr record = storage.FindRecord(name, false);
    if (!record) {
        return stored;
    }
    uint32_t v4 = 0;
    CDnsStorage::IPv6Bytes v6 {};
    uint64_t ttl = 0;
    if (wantedFamily != AF_INET6 && storage.PickRealIPv4(*record, v4, ttl) && v4 != 0 && !IsIPv4InFakeRange(v4)) {
        sockaddr_storage address {};
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = v4;
        stored.address.emplace(address, ttl);
    } else if (wantedFamily != AF_INET && storage.PickRealIPv6(*record, v6, ttl)
        && std::any_of(v6.begin(), v6.end(), [](uint8_t b) { return b != 0; })) {
        sockaddr_storage address {};
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, v6.data(), v6.size());
        if (!IsIPv6InFakeRange(in6.sin6_addr)) {
            stored.address.emplace(address, ttl);
        }
    }
    if (stored.address) {
        return stored;
    }
    for (const auto& [family, request] : record->requests) {
        // A request can only be repeated to the server it went to.
        // An answer of the other type could only say that the wanted one is missing.
        const bool ofWantedType = wantedFamily == AF_UNSPEC || family == wantedFamily;
        if ((family == AF_INET || family == AF_INET6) && ofWantedType && !request.request.empty()
            && request.serverAddr) {
            stored.requests.emplace(family, request);
        }
    }
    return stored;
}

void DnsResolveProcessor::repeatRequests(std::map<std::uint16_t, CDnsStorage::dnsRequestData>& requests)
{
    Result result;
    {
        MutexLock lock(m_mutex);
        // Both sockets are set up before either is registered, and the loop's events wait for this lock, so no
        // event sees one socket started and the other not yet.
        bool prepared4 = false;
        bool prepared6 = false;
        if (requests.count(AF_INET) != 0) {
            prepared4 = prepareSocket(ip4SocketInfo, AF_INET, requests[AF_INET]);
        }
        if (requests.count(AF_INET6) != 0) {
            prepared6 = prepareSocket(ip6SocketInfo, AF_INET6, requests[AF_INET6]);
        }
        if (prepared4) {
            startSocketProcessing(ip4SocketInfo);
        }
        if (prepared6) {
            startSocketProcessing(ip6SocketInfo);
        }
        if (checkFailedState()) {
            provideResult(false, CHost("", 0, false));
        }
        result = std::move(m_pending);
        m_pending.reset();
    }
    deliver(std::move(result));
}

bool DnsResolveProcessor::prepareSocket(
    socketInfo& info, std::uint16_t family, const CDnsStorage::dnsRequestData& request)
{
    const char* kind = family == AF_INET ? "Addr" : "AAAA";
    info.data = request;
    const sockaddr& server = reinterpret_cast<const sockaddr&>(*request.serverAddr);
    info.addressFamily = server.sa_family;
    std::string reason;
    if (ParseDnsRequest(request.request.data(), request.request.size(), info.question, reason)
        != DnsParseResult::Accepted) {
        CLogMessage(kLogError, m_context)
            << logPrefix() << " - resolve " << kind << " on " << serverText(request) << " cannot be started";
        return false;
    }
    std::shared_ptr<CSafeSocket> socket = CSafeSocket::Create(info.addressFamily, SOCK_DGRAM, IPPROTO_UDP);
    const socklen_t length = info.addressFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Non-blocking, so that a readiness report without a datagram never stalls the loop; connected, so that
    // only the server's own datagrams arrive.
    if (!socket || !socket->SetNonBlocking() || socket->Connect(&server, length, 0) != 0) {
        CLogMessage(kLogError, m_context)
            << logPrefix() << " - resolve " << kind << " on " << serverText(request) << " cannot be started";
        return false;
    }
    info.dnsSocket = std::move(socket);
    CLogMessage(kLogDebug, m_context) << logPrefix() << " - start resolve " << kind << " on " << serverText(request);
    return true;
}

void DnsResolveProcessor::startSocketProcessing(socketInfo& info)
{
    const bool ipv6 = &info == &ip6SocketInfo;
    auto self = shared_from_this();
    std::uint64_t id = 0;
    if (!addSocket(info.dnsSocket->GetSocket(), false, static_cast<std::uint64_t>(m_settings.resendInterval.count()),
            id, [self, ipv6](eventDescription event) { self->onSocketEvent(ipv6, event); })) {
        info.socketId = 0;
        removeSocket(id);
        return;
    }
    info.socketId = id;
    (void)processSocketTimeoutAndSendRequest(info);
}

void DnsResolveProcessor::onSocketEvent(bool ipv6, const eventDescription& event)
{
    Result result;
    {
        MutexLock lock(m_mutex);
        socketInfo& info = ipv6 ? ip6SocketInfo : ip4SocketInfo;
        if (info.socketId == 0 || info.socketId != event.socketId) {
            return; // a late event after the socket was closed
        }
        if (event.timeout) {
            // A busy loop (or a sweep) may hand out the time-out before the read event of an answer that has
            // already arrived: take that answer first, so that it is neither sent for again nor given up on.
            processSocketAnswer(info);
            if (info.socketId != 0 && !processSocketTimeoutAndSendRequest(info) && checkFailedState()) {
                provideFinalResult();
            }
        } else if (event.read) {
            processSocketAnswer(info);
        }
        result = std::move(m_pending);
        m_pending.reset();
    }
    deliver(std::move(result));
}

bool DnsResolveProcessor::processSocketTimeoutAndSendRequest(socketInfo& info)
{
    if (info.socketId == 0) {
        return false;
    }
    if (info.resolveCounter < m_settings.maxSends && !answerProvided) {
        ++info.resolveCounter;
        int error = 0;
        const ssize_t sent = info.dnsSocket->Send(info.data.request.data(), info.data.request.size(), 0, error);
        if (sent != static_cast<ssize_t>(info.data.request.size())) {
            CLogMessage(kLogDebug, m_context)
                << logPrefix() << " - cannot send to " << serverText(info.data) << ", error " << error;
            processSocketClosing(info);
            if (checkFailedState()) {
                provideFinalResult();
            }
            return false;
        }
        return true;
    }
    processSocketClosing(info);
    return false;
}

void DnsResolveProcessor::processSocketAnswer(socketInfo& info)
{
    std::vector<std::uint8_t> buffer(kAnswerBuffer);
    for (int datagrams = 0; datagrams < kMaxDatagramsPerEvent; ++datagrams) {
        int error = 0;
        const ssize_t received = info.dnsSocket->Recv(buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC, error);
        if (received < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                return; // nothing (more) to read: keep waiting
            }
            // The server is unreachable (ICMP) or the socket failed: this way of resolving is over.
            CLogMessage(kLogDebug, m_context)
                << logPrefix() << " - receive from " << serverText(info.data) << " failed, error " << error;
            processSocketClosing(info);
            if (checkFailedState()) {
                provideFinalResult();
            }
            return;
        }
        if (static_cast<size_t>(received) > buffer.size()) {
            continue; // cannot happen with a buffer of the largest datagram; never parse a cut one
        }
        DnsMessageInfo answer;
        std::vector<DnsAnswerAddress> addresses;
        std::string reason;
        const auto parsed = ParseDnsMessage(
            buffer.data(), static_cast<size_t>(received), DnsMessageKind::Response, answer, addresses, reason);
        if (parsed == DnsParseResult::HeaderRejected || answer.id != info.question.id
            || answer.nameLow != info.question.nameLow || answer.qtype != info.question.qtype) {
            CLogMessage(kLogDebug, m_context) << logPrefix() << " - ignored a datagram from " << serverText(info.data)
                                              << " that answers no request of ours";
            continue;
        }
        bool empty = false;
        const bool usable = parsed == DnsParseResult::Accepted
            && updateHostDataFromDnsAnswer(buffer.data(), static_cast<size_t>(received), empty);
        if (answer.truncated && !(usable && !empty && m_wantedFound)) {
            // The server cut the reply short, so what it left out may be the address: it does not show that
            // the name has none.
            m_cutShort = true;
        }
        processSocketClosing(info);
        if (usable && !empty && m_wantedFound) {
            provideResult(true, m_host);
        } else if (checkFailedState()) {
            provideFinalResult();
        }
        return;
    }
}

bool DnsResolveProcessor::updateHostDataFromDnsAnswer(const std::uint8_t* data, size_t length, bool& empty)
{
    DnsMessageInfo info;
    std::vector<DnsAnswerAddress> answers;
    std::string reason;
    if (ParseDnsMessage(data, length, DnsMessageKind::Response, info, answers, reason) != DnsParseResult::Accepted) {
        return false;
    }
    empty = answers.empty();
    if (empty) {
        return true;
    }
    const std::string name = withoutFinalDot(info.name);
    for (const DnsAnswerAddress& answer : answers) {
        CLogMessage(kLogDebug, m_context)
            << "resolve " << name << " - address is " << addressText(reinterpret_cast<const sockaddr&>(answer.address))
            << ", ttl = " << answer.ttl;
    }
    if (m_settings.storage != nullptr) {
        m_settings.storage->AddAnswersToRecord(name, true, answers, true);
    }
    const bool v6First = m_wantedFamily == AF_INET6;
    for (const int family : { v6First ? AF_INET6 : AF_INET, v6First ? AF_INET : AF_INET6 }) {
        for (const DnsAnswerAddress& answer : answers) {
            const sockaddr& address = reinterpret_cast<const sockaddr&>(answer.address);
            if (address.sa_family == family && isUsableAddress(address)) {
                foundAddress(address);
                return true;
            }
        }
    }
    // Only placeholder or unspecified addresses: nothing a connection could use.
    empty = true;
    return true;
}

void DnsResolveProcessor::processSocketClosing(socketInfo& info)
{
    if (info.socketId == 0) {
        return;
    }
    (void)info.dnsSocket->Shutdown();
    const std::uint64_t id = info.socketId;
    info.socketId = 0;
    removeSocket(id);
}

bool DnsResolveProcessor::checkFailedState() const
{
    return !answerProvided && ip4SocketInfo.socketId == 0 && ip6SocketInfo.socketId == 0;
}

void DnsResolveProcessor::foundAddress(const sockaddr& address)
{
    const bool wanted = m_wantedFamily == AF_UNSPEC || address.sa_family == m_wantedFamily;
    if (!m_wantedFound && (wanted || !m_found)) {
        m_host.SetResolvedAddress(address);
    }
    m_found = true;
    m_wantedFound = m_wantedFound || wanted;
}

void DnsResolveProcessor::provideFinalResult()
{
    if (!answerProvided && !m_wantedFound && m_cutShort && !m_systemLookup) {
        // A reply too long for a datagram: the system resolver asks again in full (over a stream when it must)
        // and has the last word.
        CLogMessage(kLogDebug, m_context) << logPrefix() << " - the answer was cut short, start system resolve";
        if (startSystemLookup()) {
            return;
        }
    }
    provideResult(m_found, m_host);
}

void DnsResolveProcessor::provideResult(bool success, const CHost& host)
{
    if (answerProvided) {
        return;
    }
    answerProvided = true;
    m_pending.emplace(success, host);
}

void DnsResolveProcessor::deliver(Result result)
{
    if (result && m_resultProcessor) {
        m_resultProcessor(result->first, result->second);
    }
}

// The system resolver: the lookup calls back under m_mutex, from inside the calls made here and on loop events.

bool DnsResolveProcessor::ResolveHostnameUsingSystemResolver()
{
    Result result;
    bool started = false;
    {
        MutexLock lock(m_mutex);
        started = startSystemLookup();
        if (!started) {
            provideResult(false, m_host);
        }
        result = std::move(m_pending);
        m_pending.reset();
    }
    deliver(std::move(result));
    return started;
}

bool DnsResolveProcessor::startSystemLookup()
{
    SystemLookup::Handlers handlers;
    handlers.address = [this](const sockaddr* address, int ttl) {
        m_mutex.assertHeld();
        processSystemDnsAnswer(address, ttl);
        if (m_wantedFound) {
            // The first address found is the answer; the other lookup may still add addresses to the table.
            provideResult(true, m_host);
        }
    };
    handlers.log = [this](bool error, const std::string& text) {
        m_mutex.assertHeld();
        CLogMessage(error ? kLogError : kLogDebug, m_context) << logPrefix() << " - " << text;
    };
    handlers.finished = [this]() {
        m_mutex.assertHeld();
        provideFinalResult();
    };
    handlers.onLoop = [this](const std::function<void()>& step) { runSystemStep(step); };
    m_systemLookup = std::make_unique<SystemLookup>(m_mutex, m_eventManager, std::move(handlers), kSystemTick);

    bool started = false;
    std::string reason;
    m_systemLookup->assertOwnerMutexHeld();
    const std::string name = m_host.GetHostName();
    // The system resolver takes the name as a C string: a zero byte would end it early, and the address
    // found would be that of the name before it.
    if (name.find('\0') != std::string::npos) {
        reason = "the name holds a zero byte";
    } else {
        started = m_systemLookup->start(name, m_settings.systemServers, m_settings.systemFamilies,
            m_settings.systemTimeout, shared_from_this(), reason);
    }
    if (!started) {
        CLogMessage(kLogError, m_context) << logPrefix() << " - system resolve cannot be started: " << reason;
    }
    return started;
}

void DnsResolveProcessor::runSystemStep(const std::function<void()>& step)
{
    Result result;
    {
        MutexLock lock(m_mutex);
        step();
        result = std::move(m_pending);
        m_pending.reset();
    }
    deliver(std::move(result));
}

void DnsResolveProcessor::processSystemDnsAnswer(const sockaddr* address, int ttl)
{
    const std::string name = m_host.GetHostName();
    if (address == nullptr) {
        CLogMessage(kLogDebug, m_context) << "resolve " << name << " - address is NULL";
        return;
    }
    const uint32_t shortTtl = clampTtl(ttl);
    CLogMessage(kLogDebug, m_context) << "resolve " << name << " - address is " << addressText(*address)
                                      << ", ttl = " << shortTtl;
    const bool usable = isUsableAddress(*address);
    if (usable && m_settings.storage != nullptr) {
        if (address->sa_family == AF_INET) {
            m_settings.storage->AddRealIPv4(
                reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr, name, shortTtl, true);
        } else {
            m_settings.storage->AddRealIPv6(
                reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, name, shortTtl, true);
        }
    }
    if (usable) {
        // Every address goes into the table; the first usable one (of the wanted family) is the answer.
        foundAddress(*address);
    }
}

} // namespace corvantis
