/*
 * Runs the handshake that turns a socket already connected to a proxy into a tunnel to the target.
 * Connect picks the routine by proxy type: SOCKS5 is a stage machine in which each step names the
 * bytes to send and how many to read back, SOCKS4 is one request and one fixed-size reply, HTTPS
 * goes to Https, and plain HTTP needs nothing here. SendRequest and RecvReply write an error text
 * and then throw CProxyConnectionException, which Socks5 and Socks4 catch and turn into false.
 * Messages, warnings included, pile up in m_ErrorText until TakeErrorText hands them out.
 */
#include "core/proxy/ProxyConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/CoreHooks.h"
#include "core/foundation/LogTrace.h"
#include "core/foundation/SafeSocket.h"
#include "core/foundation/StringUtils.h"
#include "core/profile/Host.h"
#include "core/profile/Proxy.h"
#include "core/proxy/Socks4Codec.h"
#include "core/proxy/Socks5Codec.h"
#include "core/proxy/TargetHostName.h"

namespace corvantis {

namespace {

// ---- What the handshakes read of the proxy and the target records. ----

struct TargetFacts {
    uint16_t port = 0;
    // Points into the CHost it was read from, so it is valid only as long as that record lives.
    const std::string* hostName = nullptr;
    bool hasDnsName = false;
    bool resolved = false;
    bool placeholder = false;
    bool ipv6 = false;
    // Sixteen bytes hold an IPv6 address; the IPv4 form uses the first four, which is all Socks4
    // copies out.
    std::array<uint8_t, 16> address {};
};

// Called afresh at each use, so every decision reads the target record as it is at that moment.
TargetFacts FactsOf(const CHost& host)
{
    TargetFacts facts;
    facts.port = host.m_Port;
    facts.hostName = &host.m_Name;
    facts.hasDnsName = host.m_HasDnsName;
    facts.resolved = host.m_Resolved;
    facts.placeholder = host.m_FakeIp;
    facts.ipv6 = host.m_AddressFamily == AF_INET6;
    facts.address = host.m_Ip;
    return facts;
}

} // namespace

// The socket is only borrowed: the defaulted destructor neither closes nor frees it.
CProxyConnection::CProxyConnection(const CProxy& proxy, const CHost& target, CSafeSocket* socket)
    : m_Proxy(proxy)
    , m_Target(target)
    , m_Socket(socket)
{
}

CProxyConnection::~CProxyConnection() = default;

std::string CProxyConnection::TakeErrorText()
{
    // Hands back the accumulated text and leaves the member empty, so a second call returns an
    // empty string.
    return std::exchange(m_ErrorText, std::string());
}

bool CProxyConnection::Connect()
{
    TimingLine("Connect", __LINE__);
    // Plain HTTP returns true without sending anything on the socket.
    switch (m_Proxy.m_Type) {
    case kProxySocks5:
        return Socks5();
    case kProxySocks4:
        return Socks4();
    case kProxyHttps:
        return Https();
    case kProxyHttp:
        return true;
    default:
        StrAppendCStr(m_ErrorText, "Unsupported proxy protocol");
        TimingLine("Connect", __LINE__);
        return false;
    }
}

void CProxyConnection::SendFailed(int error)
{
    // The StrAppend helpers return the string they extend, so the calls nest, giving for example
    // "...failed with error 104".
    StrAppendInt(StrAppendCStr(m_ErrorText, "Sending a connection request to proxy failed with error "), error);
}

void CProxyConnection::ReceiveFailed(int error)
{
    // RecvReply passes 0 when the receive returned 0, meaning the proxy closed in order, as
    // opposed to a receive error with its code.
    if (error == 0)
        StrAppendCStr(m_ErrorText, "Proxy closed the connection unexpectedly.");
    else
        StrAppendInt(
            StrAppendCStr(m_ErrorText, "Reading proxy reply on a connection request failed with error "), error);
}

void CProxyConnection::SendRequest(const uint8_t* buffer, size_t length)
{
    size_t sent = 0;
    // Loops until every byte is out. A negative result records the error and throws, unwinding
    // straight to the catch in Socks5 or Socks4.
    while (sent < length) {
        int error = 0;
        const ssize_t n = m_Socket->Send(buffer + sent, length - sent, 0, error);
        if (n < 0) {
            SendFailed(error);
            throw CProxyConnectionException();
        }
        // A blocking stream socket never accepts 0 of a non-empty buffer; if it ever did, trying again is right.
        sent += static_cast<size_t>(n);
    }
}

void CProxyConnection::RecvReply(uint8_t* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        int error = 0;
        const ssize_t n = m_Socket->Recv(buffer + got, length - got, 0, error);
        // Reads exactly `length` bytes and no more, so nothing that belongs to the tunnel after
        // the reply is consumed here.
        if (n <= 0) {
            ReceiveFailed(n == 0 ? 0 : error);
            throw CProxyConnectionException();
        }
        got += static_cast<size_t>(n);
    }
}

bool CProxyConnection::CheckNameForRequest()
{
    // Appends its reason to m_ErrorText and returns false when the target has no DNS name or when
    // CheckTargetHostName reports a problem with it.
    const TargetFacts target = FactsOf(m_Target);
    // A target may reach us without the name its placeholder address stands for (for example after the
    // placeholder table forgot it). That fails this one connection, not the process.
    if (!target.hasDnsName) {
        StrAppendCStr(m_ErrorText, "Target host name is not known.");
        return false;
    }
    const std::string problem = CheckTargetHostName(*target.hostName);
    if (!problem.empty()) {
        StrAppendStr(m_ErrorText, problem);
        return false;
    }
    return true;
}

bool CProxyConnection::ChooseTargetForm(bool& useHostName)
{
    const TargetFacts target = FactsOf(m_Target);
    // A placeholder address or an unresolved target must go by name. A resolved one goes by name
    // only when the proxy asks for host names and the target has one. For a resolved target with
    // the option off, useHostName is false, the address is sent, and the name is never checked.
    useHostName = target.placeholder || !target.resolved
        || ((m_Proxy.m_Options & ProxyOptionUseHostname) != 0 && target.hasDnsName);
    if (useHostName)
        return CheckNameForRequest();
    return true;
}

bool CProxyConnection::Socks5()
{
    TimingLine("Socks5", __LINE__);
    try {
        Socks5Step step = Socks5Start();
        std::vector<uint8_t> reply;
        // A step that asks to read nothing ends the exchange. In the reply-rest stage the step's
        // send is empty, so SendRequest does nothing and only the read happens.
        while (!step.failed && step.receive > 0) {
            SendRequest(step.send.data(), step.send.size());
            reply.resize(step.receive);
            RecvReply(reply.data(), reply.size());
            step = Socks5Received(reply);
        }
        if (step.failed)
            return false;
        TimingLine("Socks5", __LINE__);
        return true;
    } catch (const CProxyConnectionException&) {
        return false;
    }
}

// With `failed` set, the loop in Socks5 stops before sending anything more.
CProxyConnection::Socks5Step CProxyConnection::Failed()
{
    Socks5Step step;
    step.failed = true;
    return step;
}

CProxyConnection::Socks5Step CProxyConnection::Socks5Start()
{
    // Resetting the stage makes every call to Socks5Start begin at method selection, whatever an
    // earlier exchange left behind.
    m_Socks5Stage = Socks5Stage::Method;
    Socks5Step step;
    // The greeting offers user/password authentication only when the proxy record has it enabled,
    // and the method reply is always a short reply.
    step.send = socks5::EncodeGreeting(m_Proxy.m_AuthEnabled);
    step.receive = socks5::kShortReplySize;
    return step;
}

CProxyConnection::Socks5Step CProxyConnection::Socks5Received(std::span<const uint8_t> bytes)
{
    switch (m_Socks5Stage) {
    case Socks5Stage::Method:
        return Socks5MethodChosen(bytes);
    case Socks5Stage::Authentication:
        // Any non-zero status from the proxy counts as a refused login.
        if (socks5::DecodeShortReply(bytes).value != 0) {
            StrAppendCStr(m_ErrorText, "Authentication failed.");
            return Failed();
        }
        return Socks5SendConnect();
    case Socks5Stage::ReplyHead:
        // Clearing here is what lets Socks5ConnectReply tell the head from later pieces: the head
        // is the piece that arrives into an empty buffer.
        m_Socks5Reply.clear();
        [[fallthrough]];
    case Socks5Stage::ReplyRest:
        return Socks5ConnectReply(bytes);
    }
    return Failed();
}

CProxyConnection::Socks5Step CProxyConnection::Socks5MethodChosen(std::span<const uint8_t> reply)
{
    const bool offerAuth = m_Proxy.m_AuthEnabled;
    const auto method = socks5::DecodeShortReply(reply);
    TimingLine("Socks5", __LINE__);
    // A wrong version only adds a warning to the text; the method byte is still acted on.
    if (method.version != socks5::kVersion)
        StrAppendCStr(StrAppendInt(StrAppendCStr(m_ErrorText, "Warning : proxy server returned an unexpected reply "),
                          method.version),
            " ");

    // When authentication is offered, a user/password choice sends the credentials and a
    // no-authentication choice goes straight to the connect request. Any other choice fails. When
    // it is not offered, a proxy that asks for user/password or accepts no method fails with an
    // authentication message.
    if (offerAuth) {
        if (method.value == socks5::kMethodUserPassword) {
            return Socks5Request(socks5::EncodeUserPassword(m_Proxy.m_UserName, m_Proxy.m_Password),
                Socks5Stage::Authentication, socks5::kShortReplySize);
        }
        if (method.value != socks5::kMethodNoAuthentication) {
            StrAppendCStr(m_ErrorText, "Proxy server uses unsupported methods.");
            return Failed();
        }
    } else if (method.value == socks5::kMethodUserPassword || method.value == socks5::kMethodNoneAcceptable) {
        StrAppendCStr(m_ErrorText, "Proxy server requires authentication.");
        return Failed();
    } else if (method.value != socks5::kMethodNoAuthentication) {
        StrAppendCStr(m_ErrorText, "Proxy server uses an unsupported protocol or authentication is required.");
        return Failed();
    }
    return Socks5SendConnect();
}

CProxyConnection::Socks5Step CProxyConnection::Socks5SendConnect()
{
    bool useHostName = false;
    if (!ChooseTargetForm(useHostName))
        return Failed();
    // The address is filled in even for the name form; the encoder decides by `kind` which one
    // goes out.
    const TargetFacts facts = FactsOf(m_Target);
    socks5::Target target;
    target.port = facts.port;
    target.address = facts.address;
    if (useHostName) {
        target.kind = socks5::Target::Kind::HostName;
        target.hostName = *facts.hostName;
    } else {
        target.kind = facts.ipv6 ? socks5::Target::Kind::IPv6 : socks5::Target::Kind::IPv4;
    }
    TimingLine("Socks5", __LINE__);
    // Only two bytes are read first, enough for the version and reply code checked on the head, so
    // a refusal ends before the variable-length rest is read.
    return Socks5Request(socks5::EncodeConnect(target), Socks5Stage::ReplyHead, 2);
}

CProxyConnection::Socks5Step CProxyConnection::Socks5Request(
    const EncodedRequest& request, Socks5Stage next, std::size_t replySize)
{
    // An encoder that rejects its input supplies the error text itself.
    if (!request.ok()) {
        StrAppendStr(m_ErrorText, request.error);
        return Failed();
    }
    m_Socks5Stage = next;
    Socks5Step step;
    step.send = request.bytes;
    step.receive = replySize;
    return step;
}

CProxyConnection::Socks5Step CProxyConnection::Socks5ConnectReply(std::span<const uint8_t> bytes)
{
    const bool head = m_Socks5Reply.empty();
    m_Socks5Reply.insert(m_Socks5Reply.end(), bytes.begin(), bytes.end());
    const auto decoded = socks5::DecodeConnectReply(m_Socks5Reply);
    if (head) {
        TimingLine("Socks5", __LINE__);
        if (decoded.version != socks5::kVersion)
            StrAppendCStr(m_ErrorText, "Warning : proxy server returned an unexpected reply. ");
        if (decoded.reply != 0) {
            StrAppendCStr(StrAppendCStr(m_ErrorText, "Proxy server cannot establish a connection with the target"),
                socks5::ReplyCodeText(decoded.reply));
            return Failed();
        }
    }
    // The reply code is checked before the decoder's own error, so a refused connection reports
    // the proxy's reason first.
    if (decoded.state == DecodeState::Error) {
        StrAppendStr(m_ErrorText, decoded.error);
        return Failed();
    }
    Socks5Step step;
    if (decoded.state == DecodeState::NeedMore) {
        // Read by the lengths the reply announces, never further: what follows belongs to the tunnel.
        m_Socks5Stage = Socks5Stage::ReplyRest;
        // The next read asks only for the gap: if the decoder needs 10 bytes and 2 are held, it
        // reads 8.
        step.receive = decoded.needed - m_Socks5Reply.size();
    }
    // On a complete reply this step asks to read nothing, which ends the loop in Socks5 with
    // success.
    return step;
}

bool CProxyConnection::Socks4()
{
    TimingLine("Socks4", __LINE__);
    try {
        const TargetFacts facts = FactsOf(m_Target);
        bool useHostName = false;
        // A placeholder has no real address to send, so only the SOCKS4A name form can reach it,
        // and the option must be on.
        if (facts.placeholder) {
            if ((m_Proxy.m_Options & ProxyOptionSocks4A) == 0) {
                StrAppendCStr(m_ErrorText,
                    "Could not resolve the hostname through SOCKS4 proxy server. Please enable "
                    "SOCKS 4A extension or resolve names through a local DNS.");
                return false;
            }
            // A placeholder of either family only stands for its name, and the name is all SOCKS4A sends: an
            // application that took the IPv6 placeholder of a name reaches it as one that took the IPv4 one.
            useHostName = true;
            if (!CheckNameForRequest())
                return false;
        } else if (facts.ipv6) {
            StrAppendCStr(m_ErrorText, "SOCKS4 doesn't support IPv6 addresses.");
            return false;
        } else if (!ChooseTargetForm(useHostName)) {
            return false;
        }

        std::array<uint8_t, 4> address {};
        // The four address bytes are copied even when a name is sent; the encoder decides what the
        // request carries.
        std::copy_n(facts.address.begin(), 4, address.begin());
        std::optional<std::string_view> hostName;
        if (useHostName)
            hostName = *facts.hostName;
        const auto request = socks4::EncodeConnect(facts.port, address, m_Proxy.m_UserName, hostName);
        if (!request.ok()) {
            StrAppendStr(m_ErrorText, request.error);
            return false;
        }
        SendRequest(request.bytes.data(), request.bytes.size());

        std::array<uint8_t, socks4::kReplySize> reply {};
        RecvReply(reply.data(), reply.size());
        TimingLine("Socks4", __LINE__);
        // Only the reply code is checked; every code other than kGranted fails the connection.
        if (socks4::DecodeReply(reply).code != socks4::kGranted) {
            StrAppendCStr(m_ErrorText, "Proxy server cannot establish a connection with the target.");
            return false;
        }
        TimingLine("Socks4", __LINE__);
        return true;
    } catch (const CProxyConnectionException&) {
        return false;
    }
}

void CProxyConnection::TimingLine(const char* routine, int line, const char* suffix) const
{
    // Writes a line only when connect timing is switched on, so the calls spread through the
    // handshakes cost nothing otherwise.
    if (IsTimingOn(TimingItem::Connect))
        LogTimingLine(routine, line, suffix);
}

} // namespace corvantis
