/*
 * Opens the outgoing side of one connection: a rule decides whether the connection is blocked,
 * goes direct, or passes through one proxy or the enabled entries of a chain, whose hops become
 * pointers into the profile's proxy list. ConnectPrepare computes that chain and says whether the
 * first hop needs a name resolution first. ConnectEstablish then blocks through a TCP connect and
 * one proxy handshake per hop. The Begin/Continue/EndEstablish steps do the same without waiting,
 * for no proxy or a single SOCKS5 proxy. Each hop runs under a deadline set by StartHop and
 * cleared by EndHop, and failure causes gather in m_ErrorText behind words naming the hop that
 * failed.
 */
#include "extension/engine/Tunnel.h"

#include "core/foundation/SafeSocket.h"
#include "core/foundation/StringUtils.h"
#include "core/profile/AddressUtils.h"
#include "core/profile/Chain.h"
#include "core/profile/ProfileData.h"
#include "core/profile/Proxy.h"
#include "core/profile/Rule.h"
#include "core/proxy/ProxyConnection.h"
#include "platform/Assert.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvantis {

namespace {

// The hop the tunnel connects to directly is named with its family; hops reached through a proxy are not.
std::string DirectHopText(const CHost& host)
{
    std::string text = host.ToString(false);
    if (host.m_AddressFamily == AF_INET6)
        text += " (IPv6)";
    return text;
}

std::string HopText(const CHost& host)
{
    return host.ToString(false);
}

// Builds the connect address from the host's family and returns the length that goes with it; any
// family other than AF_INET6 is filled as IPv4, so callers check the family first.
socklen_t HopAddress(const CHost& host, CHost::SockAddr& address)
{
    // Zeroing the whole union leaves the bytes the chosen family does not set (sin_zero, the
    // unused part of the union) at zero.
    address = {};
    if (host.m_AddressFamily == AF_INET6) {
        address.v6 = host.m_Addr.v6; // keeps the flow information and the scope id
        address.v6.sin6_family = AF_INET6;
        // The address bytes come from m_Ip, overwriting those copied from m_Addr above, while the
        // flow information and scope id taken from m_Addr stay.
        std::memcpy(&address.v6.sin6_addr, host.m_Ip.data(), sizeof address.v6.sin6_addr);
        address.v6.sin6_port = htons(host.m_Port);
        return sizeof address.v6;
    }
    address.v4.sin_family = AF_INET;
    address.v4.sin_port = htons(host.m_Port);
    address.v4.sin_addr.s_addr = host.GetIPv4();
    return sizeof address.v4;
}

} // namespace

CTunnel::CTunnel(const CHost& target, const CProfileData& profile, const CRule& rule)
    : m_Profile(profile)
    , m_Rule(rule)
    , m_Target(target)
{
}

// m_Held is true only between a successful hold in BeginEstablish and EndEstablish, which clears
// it, so the hold is released once whichever of the two runs.
CTunnel::~CTunnel()
{
    if (m_Held)
        m_Socket->ReleaseHold();
}

std::vector<const CProxy*> CTunnel::CalculateConnectionChain(std::string& error) const
{
    // Cleared first so that an empty `error` on return means success even when the caller passes a
    // string it reuses.
    error.clear();
    std::vector<const CProxy*> chain;
    if (m_Rule.m_Action == kActionProxy) {
        // Ids come from profile files and other processes: one that does not exist fails this connection only.
        const int proxyIndex = GetProxyIndexById(m_Profile.m_Proxies, m_Rule.m_ProxyId);
        if (proxyIndex == -1) {
            error = "Rule \"" + m_Rule.m_Name
                + "\" refers to nonexistent proxy (id = " + std::to_string(m_Rule.m_ProxyId) + ")";
            return {};
        }
        // A pointer into the profile's vector, valid for as long as that vector is not resized.
        chain.push_back(&m_Profile.m_Proxies[static_cast<size_t>(proxyIndex)]);
    } else if (m_Rule.m_Action == kActionChain) {
        const int chainIndex = GetChainIndexById(m_Profile.m_Chains, m_Rule.m_ProxyId);
        if (chainIndex == -1) {
            error = "Rule \"" + m_Rule.m_Name
                + "\" refers to nonexistent proxy chain (id = " + std::to_string(m_Rule.m_ProxyId) + ")";
            return {};
        }
        const CChain& found = m_Profile.m_Chains[static_cast<size_t>(chainIndex)];
        for (const CChainEntry& entry : found.m_Entries) {
            // Disabled entries are dropped, so a chain whose entries are all disabled yields an
            // empty list and the connection goes direct.
            if (!entry.m_Enabled)
                continue;
            const int proxyIndex = GetProxyIndexById(m_Profile.m_Proxies, entry.m_ProxyId);
            // One unknown id discards the whole chain instead of skipping that entry, so no
            // connection runs through part of a chain.
            if (proxyIndex == -1) {
                error = "Chain \"" + found.m_Name + "\": incorrect proxy server ID found.";
                return {};
            }
            chain.push_back(&m_Profile.m_Proxies[static_cast<size_t>(proxyIndex)]);
        }
    }
    // Block, Direct and any other action reach here with the empty list.
    return chain;
}

const CHost& CTunnel::GetFirstHop() const
{
    // Before ConnectPrepare fills m_Chain this is always the target.
    if (m_Chain.empty())
        return m_Target;
    return *m_Chain.front();
}

CTunnel::SConnectPrepare CTunnel::ConnectPrepare()
{
    SConnectPrepare result;
    if (m_Rule.m_Action == kActionBlock) {
        result.kind = kBlocked;
        return result;
    }
    // The chain and its error are kept together; ConnectEstablish and CanEstablishWithoutWaiting
    // both read the error.
    m_Chain = CalculateConnectionChain(m_ChainError);
    if (!m_ChainError.empty())
        return result; // ConnectEstablish reports it
    const CHost& first = GetFirstHop();
    // A placeholder (fake) address counts as unusable as well, so its name is resolved before
    // connecting.
    if (!first.m_Resolved || first.m_FakeIp) {
        result.kind = kResolveFirst;
        result.host = first;
    }
    return result;
}

std::shared_ptr<CSafeSocket> CTunnel::ConnectEstablish(const std::optional<CHost>& resolved)
{
    if (!m_ChainError.empty()) {
        // The chain's message goes before any text already gathered.
        m_ErrorText = m_ChainError + m_ErrorText;
        return nullptr;
    }
    // The hop's words come first and the gathered causes after them, so the text reads from the
    // failing hop down to the innermost cause; the hop's deadline is cleared and the socket
    // dropped.
    auto fail = [this](std::string words) {
        m_ErrorText = std::move(words) + TakeErrorText();
        EndHop();
        m_Socket.reset();
        return nullptr;
    };
    // Moving the socket out leaves the tunnel without it, as the caller now owns the connection.
    auto handOver = [this] {
        EndHop();
        return std::move(m_Socket);
    };

    // The hop starts before the socket exists; DirectConnectNoWait finds m_HopDeadline set and
    // does not start a hop of its own.
    StartHop();
    if (m_Chain.empty()) {
        const CHost& host = resolved ? *resolved : m_Target;
        if (!DirectConnect(host))
            return fail(FirstHopFailureWords(host));
        return handOver();
    }

    // The first hop's TCP connect and its proxy's handshake share one hop's time.
    const CHost& first = resolved ? *resolved : static_cast<const CHost&>(*m_Chain.front());
    if (!DirectConnect(first))
        return fail(FirstHopFailureWords(first));
    // Proxy i opens the way to proxy i + 1. Example with A, B, C: A→B runs in the first hop's
    // time, B→C after a new StartHop, and C→target after the one below. With one proxy the loop
    // does not run, and the handshake to the target shares the first hop's time.
    for (size_t i = 0; i + 1 < m_Chain.size(); ++i) {
        if (i > 0)
            StartHop();
        if (!ProxyConnect(*m_Chain[i], *m_Chain[i + 1])) {
            return fail("Could not connect through proxy " + HopText(*m_Chain[i]) + " to the next proxy in the chain "
                + HopText(*m_Chain[i + 1]) + " - ");
        }
    }
    if (m_Chain.size() > 1)
        StartHop();
    const CProxy& last = *m_Chain.back();
    if (!ProxyConnect(last, m_Target))
        return fail(HandshakeFailureWords());
    // The copy of the last proxy stays here until TakeHttpProxy hands it over.
    if (last.m_Type == kProxyHttp) {
        m_Http = true;
        m_HttpProxy = std::make_unique<CProxy>(last);
    }
    return handOver();
}

std::string CTunnel::FirstHopFailureWords(const CHost& host) const
{
    // Example with a chain: "Could not connect to proxy " + the hop's text + " - ", after which
    // the gathered cause follows.
    return (m_Chain.empty() ? "Could not connect to " : "Could not connect to proxy ") + DirectHopText(host) + " - ";
}

std::string CTunnel::HandshakeFailureWords() const
{
    return "Could not connect through proxy " + HopText(*m_Chain.back()) + " - ";
}

// ---- The establishment in steps ----

bool CTunnel::CanEstablishWithoutWaiting() const
{
    if (!m_ChainError.empty() || m_Rule.m_Action == kActionBlock || m_Chain.size() > 1)
        return false;
    // Only the SOCKS5 handshake runs in steps (Socks5Start and Socks5Received), so a single proxy
    // of another type takes ConnectEstablish.
    if (m_Chain.size() == 1 && m_Chain.front()->m_Type != kProxySocks5)
        return false;
    const CHost& first = GetFirstHop();
    return first.m_Resolved && !first.m_FakeIp
        && (first.m_AddressFamily == AF_INET || first.m_AddressFamily == AF_INET6);
}

int CTunnel::BeginEstablish()
{
    CORVANTIS_ASSERT(CanEstablishWithoutWaiting(), "a step-wise establishment has no proxy or one SOCKS5 proxy");
    const CHost& first = GetFirstHop();
    StartHop();
    // Set before the socket exists, so IsIPv6 reflects the family even when creating the socket
    // fails.
    m_IPv6 = first.m_AddressFamily == AF_INET6;
    if (!CreateHopSocket(first.m_AddressFamily, true)) {
        FailEstablish(FirstHopFailureWords(first), true);
        return -1;
    }
    if (m_SocketCreated)
        m_SocketCreated(m_Socket);
    // Held from here: a close elsewhere (the record's) shuts the socket down, which the watching caller sees,
    // and the number stays the socket's until EndEstablish.
    m_Held = m_Socket->Hold();
    CHost::SockAddr address {};
    const socklen_t length = HopAddress(first, address);
    // For a non-blocking socket EINPROGRESS is the normal answer of a connect still under way; any
    // other error, or a hold that was refused, ends the start.
    if (!m_Held || (m_Socket->Connect(&address.any, length, 0) != 0 && errno != EINPROGRESS)) {
        m_ErrorText += ConnectAttemptText(first, errno);
        FailEstablish(FirstHopFailureWords(first), true);
        return -1;
    }
    // The caller watches this descriptor and calls ContinueEstablish when it becomes ready.
    return m_Socket->GetSocket();
}

CTunnel::Progress CTunnel::ContinueEstablish(bool deadlinePassed)
{
    // Once the establishment is over, further calls return the same outcome.
    if (m_Stage == Stage::Over)
        return m_Outcome;
    if (deadlinePassed) {
        if (m_Stage == Stage::Connecting)
            return FailConnect(ETIMEDOUT);
        // Whatever the handshake was waiting for when the time ran out, the hop timed out as a connect would.
        (void)m_Handshake->TakeErrorText();
        // Reported as a timed-out connect to the proxy, with failedHop false, so the failed-hop
        // handler is not called for it.
        m_ErrorText += ConnectAttemptText(*m_Chain.front(), ETIMEDOUT);
        return FailEstablish(HandshakeFailureWords(), false);
    }
    // With a proxy the stage goes straight to the handshake: the greeting's send is what finds out
    // whether the connect succeeded.
    if (m_Stage == Stage::Connecting && m_Chain.empty())
        return ContinueConnect();
    return ContinueHandshake();
}

CTunnel::Progress CTunnel::ContinueConnect()
{
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the connect's pending error, 0 once it succeeded; when the query itself fails
    // its errno stands in.
    if (m_Socket->GetSockOpt(SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == EINPROGRESS || error == EALREADY)
        return Progress::Waiting;
    if (error != 0)
        return FailConnect(error);
    m_Stage = Stage::Over;
    m_Outcome = Progress::Done;
    return Progress::Done;
}

CTunnel::Progress CTunnel::FailConnect(int error)
{
    // failedHop is true, so EndEstablish reports the first hop to the failed-hop handler.
    m_ErrorText += ConnectAttemptText(GetFirstHop(), error);
    return FailEstablish(FirstHopFailureWords(GetFirstHop()), true);
}

CTunnel::Progress CTunnel::ContinueHandshake()
{
    if (m_Stage == Stage::Connecting) {
        // The first call after the connect creates the handshake; its first step gives the
        // greeting to send and the reply length to read.
        m_Handshake = std::make_unique<CProxyConnection>(*m_Chain.front(), m_Target, m_Socket.get());
        const CProxyConnection::Socks5Step step = m_Handshake->Socks5Start();
        m_Sending = step.send;
        // Sized to exactly the bytes the step expects; the read loop below fills it up to that
        // size.
        m_Received.assign(step.receive, 0);
        m_ReceivedCount = 0;
        m_Stage = Stage::Handshake;
    }
    // Runs step after step for as long as the socket neither refuses a send nor lacks a reply.
    for (;;) {
        const bool sending = !m_Sending.empty();
        while (!m_Sending.empty()) {
            int error = 0;
            const ssize_t sent = m_Socket->Send(m_Sending.data(), m_Sending.size(), MSG_DONTWAIT, error);
            // A socket still connecting takes no byte yet: the greeting goes once it is connected.
            if (sent < 0 && (error == EAGAIN || error == EWOULDBLOCK))
                return Progress::Waiting;
            // A connect that failed says so to its first send; a socket that never connected has no peer.
            if (sent < 0 && !m_Connected && !HasPeer())
                return FailConnect(error);
            if (sent < 0) {
                m_Handshake->SendFailed(error);
                return FailHandshake();
            }
            m_Connected = true;
            // A partial send leaves the remaining bytes for the next round.
            m_Sending.erase(m_Sending.begin(), m_Sending.begin() + sent);
        }
        // The answer comes after what just went, and its arrival wakes the caller (edge-triggered) however soon it
        // comes: a read now would mostly find nothing.
        if (sending)
            return Progress::Waiting;
        while (m_ReceivedCount < m_Received.size()) {
            int error = 0;
            const ssize_t got = m_Socket->Recv(
                m_Received.data() + m_ReceivedCount, m_Received.size() - m_ReceivedCount, MSG_DONTWAIT, error);
            if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK))
                return Progress::Waiting;
            // A read of 0 means the peer closed the connection, passed on as cause 0.
            if (got <= 0) {
                m_Handshake->ReceiveFailed(got == 0 ? 0 : error);
                return FailHandshake();
            }
            m_ReceivedCount += static_cast<std::size_t>(got);
        }
        // Only a complete reply of the requested length reaches the protocol.
        const CProxyConnection::Socks5Step step = m_Handshake->Socks5Received(m_Received);
        if (step.failed)
            return FailHandshake();
        if (step.done()) {
            // Warnings of a handshake that stood go where ConnectEstablish leaves them: nowhere.
            m_Stage = Stage::Over;
            m_Outcome = Progress::Done;
            return Progress::Done;
        }
        // The protocol's next request and reply length; the loop goes on with them.
        m_Sending = step.send;
        m_Received.assign(step.receive, 0);
        m_ReceivedCount = 0;
    }
}

CTunnel::Progress CTunnel::FailHandshake()
{
    m_ErrorText += m_Handshake->TakeErrorText();
    return FailEstablish(HandshakeFailureWords(), false);
}

CTunnel::Progress CTunnel::FailEstablish(const std::string& words, bool failedHop)
{
    // The words go before the causes gathered so far, as in ConnectEstablish's failures.
    m_ErrorText = words + TakeErrorText();
    m_ReportFailedHop = failedHop;
    m_Stage = Stage::Over;
    m_Outcome = Progress::Failed;
    return Progress::Failed;
}

void CTunnel::AbandonEstablish(const std::string& text)
{
    if (m_Stage == Stage::Over)
        return;
    m_ErrorText += text;
    // failedHop is false: a give-up imposed by the caller does not count against the hop.
    FailEstablish(m_Stage == Stage::Connecting ? FirstHopFailureWords(GetFirstHop()) : HandshakeFailureWords(), false);
}

std::chrono::steady_clock::time_point CTunnel::HopDeadline() const
{
    // With no hop running the deadline is now, so a caller waiting on it wakes at once.
    return m_HopDeadline.value_or(std::chrono::steady_clock::now());
}

bool CTunnel::HasPeer() const
{
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    // getpeername succeeds only on a connected socket; this tells a connect that failed apart from
    // a send that failed later.
    return m_Socket->GetPeerName(reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

std::shared_ptr<CSafeSocket> CTunnel::EndEstablish()
{
    // The report waits until here because the handler may block, and the steps before must not.
    if (m_Outcome == Progress::Failed && m_ReportFailedHop && m_FailedHop)
        m_FailedHop(GetFirstHop(), m_Chain.empty());
    m_Handshake.reset();
    EndHop();
    // Clearing m_Held means the destructor does not release the hold a second time.
    if (std::exchange(m_Held, false))
        m_Socket->ReleaseHold();
    // After Failed, or Waiting on an abandoned call, the socket is dropped and null is returned.
    if (m_Outcome != Progress::Done)
        m_Socket.reset();
    return std::move(m_Socket);
}

void CTunnel::StartHop()
{
    // Example: with the default 20000 ms the deadline is now plus 20 s; a socket made later takes
    // it in DirectConnectNoWait.
    m_HopDeadline = std::chrono::steady_clock::now() + m_ConnectTimeout;
    if (m_Socket)
        m_Socket->SetDeadline(*m_HopDeadline);
}

void CTunnel::EndHop()
{
    m_HopDeadline.reset();
    if (m_Socket)
        m_Socket->ClearDeadline();
}

std::string CTunnel::ConnectAttemptText(const CHost& host, int error)
{
    std::string address;
    // An unresolved host is named by its host name, a resolved one by its address in its family's
    // notation.
    if (!host.m_Resolved)
        address = host.GetHostName(); // a proxy further down a chain may be known by name only
    else if (host.m_AddressFamily == AF_INET6)
        address = IPv6ToString(host.m_Ip);
    else
        address = IPv4ToString(host.GetIPv4());
    return "connection attempt to " + HostPortText(address, host.m_Port) + " failed with error "
        + std::to_string(error);
}

bool CTunnel::DirectConnect(const CHost& host)
{
    // An unusable host returns false without a text and without a failed-hop report.
    if (!host.m_Resolved || host.m_FakeIp)
        return false;
    if (DirectConnectNoWait(host))
        return true;
    if (m_FailedHop)
        m_FailedHop(host, m_Chain.empty());
    return false;
}

bool CTunnel::CreateHopSocket(int family, bool nonBlocking)
{
    // Only the first hop's direct connect creates a socket; proxies further on reuse it through
    // their handshakes.
    CSafeSocketPtr created = CSafeSocket::Create(family, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), IPPROTO_TCP);
    if (!created) {
        m_ErrorText += "Socket() failed with error " + GetErrnoText();
        return false;
    }
    // Replaces any socket held before.
    m_Socket = std::move(created);
    // Each write goes as it comes: the bytes are the application's, which chose its own pace, and a small write
    // held until the next hop acknowledges the one before waits for a delayed acknowledgement (40 ms and more)
    // wherever that hop has just answered (a proxy's handshake, a server's reply). A failure costs only that.
    const int noDelay = 1;
    (void)m_Socket->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return true;
}

bool CTunnel::DirectConnectNoWait(const CHost& host)
{
    if (!host.m_Resolved || host.m_FakeIp)
        return false;
    const int family = host.m_AddressFamily;
    if (family != AF_INET && family != AF_INET6)
        return false;
    // The flag is only ever set, never cleared, so it stays true once an IPv6 connect was tried.
    if (family == AF_INET6)
        m_IPv6 = true;
    if (!CreateHopSocket(family, false))
        return false;
    // Called on its own (not from ConnectEstablish), the connect is a hop of its own.
    const bool ownHop = !m_HopDeadline;
    if (ownHop)
        StartHop();
    // m_HopDeadline holds a value here: either the caller's running hop or the one just started.
    m_Socket->SetDeadline(*m_HopDeadline);
    if (m_SocketCreated)
        m_SocketCreated(m_Socket);

    CHost::SockAddr address {};
    const socklen_t length = HopAddress(host, address);
    // The socket's deadline bounds the connect.
    const bool connected = m_Socket->Connect(&address.any, length, 0) == 0;
    if (!connected)
        m_ErrorText += ConnectAttemptText(host, errno);
    if (ownHop)
        EndHop();
    return connected;
}

bool CTunnel::ProxyConnect(const CProxy& proxy, const CHost& next)
{
    // Without a socket from a direct connect there is nothing to run the handshake over.
    if (!m_Socket)
        return false;
    const bool ownHop = !m_HopDeadline;
    if (ownHop)
        StartHop();
    CProxyConnection connection(proxy, next, m_Socket.get());
    const bool connected = connection.Connect();
    if (!connected) {
        // The protocol's text is taken in every failure, even when the time-out text replaces it.
        std::string protocolText = connection.TakeErrorText();
        // Whatever the protocol was waiting for when the time ran out, the hop timed out as a connect would.
        if (m_Socket->DeadlinePassed())
            m_ErrorText += ConnectAttemptText(proxy, ETIMEDOUT);
        else
            m_ErrorText += protocolText;
    }
    if (ownHop)
        EndHop();
    return connected;
}

std::string CTunnel::TakeErrorText()
{
    // Leaves the tunnel's text empty, so a second call gets only what was gathered since.
    return std::exchange(m_ErrorText, std::string());
}

std::unique_ptr<CProxy> CTunnel::TakeHttpProxy()
{
    // Leaves null behind, so only the first call gets the proxy.
    return std::move(m_HttpProxy);
}

} // namespace corvantis
