/*
 * Decides how the engine treats an application's DNS request and builds the reply bytes for the
 * cases it answers itself. processDnsRequest parses the request into a Question and checks for a
 * DNS loop. An A or AAAA question first tries answerWithPlaceholder, which replies at once.
 * Failing that, a request to the engine's own server goes to resolveForApplication, whose callback
 * builds the reply through resolvedAnswer, addressForQuestion and makeAnswer or makeEmptyAnswer.
 * The static processDnsAnswer goes the other way: it stores the addresses of responses that
 * reached applications in the proxy's address table, which addressForQuestion reads under the
 * table's own mutex.
 */
#include "extension/engine/DnsRequestHandler.h"

#include "core/foundation/FakeAddressRange.h"
#include "core/foundation/LogMessage.h"
#include "core/profile/AddressUtils.h"
#include "core/profile/ProfileData.h"
#include "core/profile/RuleLookup.h"
#include "extension/engine/AppNameWrapper.h"
#include "extension/engine/CorvantisAppProxy.h"
#include "extension/engine/DnsCodec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <utility>

namespace corvantis {

namespace {

// Room the made-up answer may take beyond the request.
constexpr size_t kAnswerRoom = 1000;

// Drops one trailing dot only, so "ab.cd." becomes "ab.cd" and the root name "." becomes "".
std::string WithoutFinalDot(std::string name)
{
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

// The buffer starts zeroed, so an address of any other family yields "". INET6_ADDRSTRLEN is large
// enough for both text forms.
std::string AddressText(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

} // namespace

DnsRequestHandler::DnsRequestHandler(CCorvantisAppProxy& app, DnsResolverSettings resolver)
    : m_app(app)
    , m_resolver(std::move(resolver))
{
}

// The profile is fetched again on every call, so a rule change applies to the next connection. The
// rules are matched against the lower-cased identity.
bool DnsRequestHandler::processDnsConnection(const AppNameWrapper& app)
{
    CProfileData profile;
    m_app.GetProfile(profile, true);
    const CLogContext identity = app.getName();
    if (RulesNeedDnsForApp(profile, LowerCaseContext(identity)))
        return true;
    CLogMessage(kLogVerbose, identity) << "DNS request bypassed (According to Rules)";
    return false;
}

// The copy grows by kAnswerRoom so that AppendDnsAnswer has room to write, then shrinks to the
// length it reports. For an A answer, the codec drops whatever followed the question and appends
// 16 bytes: a 2-byte name pointer, type 2, class 2, TTL 4, RDLENGTH 2 and a 4-byte address. An
// AAAA answer appends 28 bytes. On failure the reply is nullopt and `length` is left unreliable.
std::optional<std::vector<uint8_t>> DnsRequestHandler::makeAnswer(
    const std::vector<uint8_t>& request, const sockaddr* address, size_t& length) const
{
    std::vector<uint8_t> message(request);
    message.resize(request.size() + kAnswerRoom);
    length = request.size();
    if (!AppendDnsAnswer(message.data(), length, message.size(), address, kAnswerTtl))
        return std::nullopt;
    message.resize(length);
    return message;
}

// No extra room is needed because MakeDnsEmptyAnswer only rewrites the header and cuts the message
// after the question.
std::optional<std::vector<uint8_t>> DnsRequestHandler::makeEmptyAnswer(const std::vector<uint8_t>& request) const
{
    std::vector<uint8_t> message(request);
    size_t length = message.size();
    if (!MakeDnsEmptyAnswer(message.data(), length))
        return std::nullopt;
    message.resize(length);
    return message;
}

// The family follows the question type, not the resolved host. An AAAA question that the resolver
// answered with an IPv4 host gets an IPv6 address from the table, or nothing.
std::optional<sockaddr_storage> DnsRequestHandler::addressForQuestion(
    const std::string& name, uint16_t qtype, const CHost& resolved) const
{
    const int family = qtype == kDnsTypeA ? AF_INET : (qtype == kDnsTypeAAAA ? AF_INET6 : AF_UNSPEC);
    if (family == AF_UNSPEC)
        return std::nullopt;
    sockaddr_storage address {};
    if (resolved.GetSockAddr().sa_family == family) {
        std::memcpy(&address, &resolved.GetSockAddr(), resolved.GetSockAddrLen());
        return address;
    }
    // Every address the resolver learnt went into the table, the other family's too.
    CDnsStorage* const table = m_resolver.table();
    if (!table)
        return std::nullopt;
    CDnsStorage& storage = *table;
    // The lock covers FindRecord and the Pick calls together, so the record cannot change between
    // them. It is released on every return.
    MutexLock lock(storage.Mutex());
    const CDnsStorage::RecordPtr record = storage.FindRecord(name, false);
    if (!record)
        return std::nullopt;
    uint64_t ttl = 0;
    if (family == AF_INET) {
        uint32_t v4 = 0;
        if (!storage.PickRealIPv4(*record, v4, ttl) || v4 == 0 || IsIPv4InFakeRange(v4))
            return std::nullopt;
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = v4;
        return address;
    }
    CDnsStorage::IPv6Bytes v6 {};
    if (!storage.PickRealIPv6(*record, v6, ttl))
        return std::nullopt;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, v6.data(), v6.size());
    if (IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) || IsIPv6InFakeRange(in6.sin6_addr))
        return std::nullopt;
    return address;
}

// What the handler learnt of one request: the parsed question, its name without the final dot, and the log's
// identity and server text.
struct DnsRequestHandler::Question {
    DnsMessageInfo info;
    std::string name;
    CLogContext identity;
    std::string server;
};

bool DnsRequestHandler::processDnsRequest(const std::vector<uint8_t>& request, const AppNameWrapper& app,
    const std::string& serverHost, uint16_t serverPort, bool internalServer, const SocketEventsManagerPtr& eventManager,
    DnsResultProcessor resultProcessor)
{
    Question question;
    std::string error;
    // Any result other than Accepted, including HeaderRejected and QuestionRejected, returns
    // false, so the caller relays the request unchanged.
    if (ParseDnsRequest(request.data(), request.size(), question.info, error) != DnsParseResult::Accepted) {
        CLogMessage(kLogDebug) << "DNS request cannot be parsed";
        return false;
    }
    const DnsMessageInfo& info = question.info;
    question.identity = app.getName();
    question.server = HostPortText(serverHost, serverPort);
    CLogMessage(kLogDebug, question.identity)
        << question.server << " DNS request: AF = " << static_cast<int>(info.family) << "/" << info.qtype
        << ", Name = " << info.name;

    const CHost serverAddress(serverHost, serverPort, true);
    CProfileData profile;
    m_app.GetProfile(profile, true);
    // The dotless name is used for the loop check, the placeholder lookup and the resolution.
    // info.name keeps the dot for logs and for the result processor.
    question.name = WithoutFinalDot(info.name);

    if (profile.m_ConnectionLoopDetection
        && m_app.CheckDnsLoop(question.identity, app.pid(), info.family, question.name))
        return false;
    // Only A and AAAA questions can get a placeholder. When none is made, a request to an outside
    // server is relayed (false), while one to the engine's own server is resolved.
    if ((info.qtype == kDnsTypeA || info.qtype == kDnsTypeAAAA)
        && answerWithPlaceholder(request, question, serverAddress, internalServer, profile, resultProcessor))
        return true;
    if (!internalServer)
        return false;
    // Returns true before the answer exists; the result processor is called when the resolution
    // ends, possibly from another thread.
    resolveForApplication(request, std::move(question), app, eventManager, std::move(resultProcessor));
    return true;
}

bool DnsRequestHandler::answerWithPlaceholder(const std::vector<uint8_t>& request, const Question& question,
    const CHost& serverAddress, bool internalServer, const CProfileData& profile,
    const DnsResultProcessor& resultProcessor)
{
    // The application's own request is kept with the name, so a later resolution can replay it. A server
    // given by name, and the engine's own placeholder server, have no socket address worth keeping.
    const sockaddr* serverSocket = serverAddress.m_Resolved && !internalServer ? &serverAddress.GetSockAddr() : nullptr;
    uint64_t ttl = 0;
    sockaddr_storage placeholder {};
    // The caller has already limited qtype to A or AAAA, so the else branch is always AAAA.
    if (question.info.qtype == kDnsTypeA) {
        const uint32_t address = m_app.GetFakeIpv4ForName(question.identity, question.name, serverAddress, profile,
            false, request.data(), request.size(), serverSocket, ttl);
        // A zero address means no placeholder applies to this name. The request then falls back to
        // relaying or resolving.
        if (address == 0)
            return false;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&placeholder);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = address;
    } else {
        const in6_addr address = m_app.GetFakeIpv6ForName(question.identity, question.name, serverAddress, profile,
            false, request.data(), request.size(), serverSocket, ttl);
        if (IN6_IS_ADDR_UNSPECIFIED(&address))
            return false;
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&placeholder);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = address;
    }
    size_t length = 0;
    auto answer = makeAnswer(request, reinterpret_cast<const sockaddr*>(&placeholder), length);
    if (!answer)
        return false;
    CLogMessage(kLogDebug, question.identity)
        << question.server << " DNS fake IP: Name = " << question.info.name
        << ", IP = " << AddressText(reinterpret_cast<const sockaddr*>(&placeholder)) << ", ttl = " << ttl;
    // With no result processor, the request still counts as answered, so it is neither relayed nor
    // resolved.
    if (resultProcessor)
        resultProcessor(question.info.name, std::move(answer));
    return true;
}

void DnsRequestHandler::resolveForApplication(const std::vector<uint8_t>& request, Question question,
    const AppNameWrapper& app, const SocketEventsManagerPtr& eventManager, DnsResultProcessor resultProcessor)
{
    // The application wrapper is copied into a shared pointer because the resolution outlives this
    // call.
    auto appName = std::make_shared<const AppNameWrapper>(app);
    // The name and family are copied before `question` is moved into the callback; read
    // afterwards, they would come from a moved-from object.
    const std::string name = question.name;
    const uint8_t family = question.info.family;
    // The callback keeps the handler alive through shared_from_this, so the handler must be owned
    // by a shared_ptr. The request is copied so it can still be turned into an answer once the
    // caller's buffer is gone.
    auto onResolved = [self = shared_from_this(), request, question = std::move(question),
                          resultProcessor = std::move(resultProcessor)](bool success, const CHost& host) {
        if (resultProcessor)
            resultProcessor(question.info.name, self->resolvedAnswer(request, question, success, host));
    };
    // A question of one type waits for an address of that type: the lookup of the other may end first.
    DnsResolveProcessor::resolveHost(
        CHost(name, 0, false), eventManager, appName, std::move(onResolved), m_resolver, family);
}

std::optional<std::vector<uint8_t>> DnsRequestHandler::resolvedAnswer(
    const std::vector<uint8_t>& request, const Question& question, bool success, const CHost& host) const
{
    // A failed resolution yields no answer at all. This differs from the empty answer below, which
    // says the name exists but has no address of the asked type.
    if (!success || !host.m_Resolved)
        return std::nullopt;
    const DnsMessageInfo& info = question.info;
    // The resolver delivers the first address it finds, of either family; the answer must carry the type
    // the application asked for, or none at all.
    const std::optional<sockaddr_storage> address = addressForQuestion(question.name, info.qtype, host);
    size_t length = 0;
    // For example, an AAAA question for a name with only IPv4 addresses in the table gets an empty
    // answer, not an IPv4 record.
    auto answer = address ? makeAnswer(request, reinterpret_cast<const sockaddr*>(&*address), length)
                          : makeEmptyAnswer(request);
    if (!answer)
        return std::nullopt;
    if (address)
        CLogMessage(kLogDebug, question.identity)
            << question.server << " DNS resolved IP: Name = " << info.name
            << ", IP = " << AddressText(reinterpret_cast<const sockaddr*>(&*address));
    else
        CLogMessage(kLogDebug, question.identity)
            << question.server << " DNS resolved IP: Name = " << info.name << ", no address of type " << info.qtype;
    return answer;
}

// The static form takes the proxy explicitly, so it needs no handler instance.
void DnsRequestHandler::processDnsAnswer(
    CCorvantisAppProxy& app, const std::vector<uint8_t>& answer, const AppNameWrapper* fromApp)
{
    DnsMessageInfo info;
    std::vector<DnsAnswerAddress> answers;
    std::string error;
    // With no asking application, the log lines carry no identity.
    const std::optional<CLogContext> identity = fromApp ? std::optional<CLogContext>(fromApp->getName()) : std::nullopt;
    if (ParseDnsMessage(answer.data(), answer.size(), DnsMessageKind::Response, info, answers, error)
        != DnsParseResult::Accepted) {
        CLogMessage(kLogDebug, identity) << "DNS answer cannot be parsed";
        return;
    }
    // This also covers a response whose answers are all of other types, such as CNAME-only
    // replies, since only A and AAAA records are collected.
    if (answers.empty()) {
        CLogMessage(kLogDebug, identity) << "empty DNS response: AF = " << static_cast<int>(info.family) << "/"
                                         << info.qtype;
        return;
    }
    const std::string name = WithoutFinalDot(info.name);
    CDnsStorage& storage = app.GetDnsStorage();
    for (const DnsAnswerAddress& record : answers) {
        const auto* address = reinterpret_cast<const sockaddr*>(&record.address);
        CLogMessage(kLogDebug, identity) << "DNS response: AF = " << static_cast<int>(address->sa_family)
                                         << ", Name = " << info.name << ", IP = " << AddressText(address)
                                         << ", ttl = " << record.ttl;
        // Each address is stored under the dotless question name, not under the record's own name,
        // with the TTL as it came on the wire.
        if (address->sa_family == AF_INET)
            storage.AddRealIPv4(
                reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr, name, record.ttl, false);
        else if (address->sa_family == AF_INET6)
            storage.AddRealIPv6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, name, record.ttl, false);
    }
}

} // namespace corvantis
