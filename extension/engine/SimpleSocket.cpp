/*
 * A UDP socket for one flow that resolves destination names, sends datagrams to them and reads the
 * datagrams that come back. createAndSetDefaultHostname builds it with a default host, an events
 * manager and an application name. writeDatagram turns the destination into an address through
 * getResolvedHostForName, which caches resolved names in m_hosts, and sends on the socket of that
 * address family. getSocketForFamily creates that socket lazily and registers it with the events
 * manager, whose callback tells the owner to call readDatagram. m_mutex guards the hosts, sockets
 * and flags, and every result callback runs without it.
 */
#include "extension/engine/SimpleSocket.h"

#include "core/foundation/LogMessage.h"
#include "core/profile/AddressUtils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>

namespace corvantis {

namespace {

// The largest UDP payload plus one, so that a datagram never arrives cut.
constexpr size_t kDatagramBuffer = 65536;

// strtoll reads the leading digits and the cast wraps modulo 65536: "53x" gives 53, "" gives 0,
// and "70000" gives 4464.
std::uint16_t portFromText(const std::string& text)
{
    // The leading integer of the text, as the flow code's endpoints give it; anything else counts as 0.
    return static_cast<std::uint16_t>(std::strtoll(text.c_str(), nullptr, 10));
}

std::string destinationText(const CHost& host)
{
    return HostPortText(SockAddrToString(host.GetSockAddr()), GetSockAddrPort(host.GetSockAddr()));
}

// snprintf always terminates the buffer, so output longer than 511 characters is cut rather than
// overflowing.
std::string formatText(const char* format, auto... values)
{
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, format, values...);
    return buffer;
}

} // namespace

// The resolver may be empty; resolveHost then fails every host that is not already an address.
SimpleSocket::SimpleSocket(HostResolver resolver)
    : m_resolver(std::move(resolver))
{
}

SimpleSocket::~SimpleSocket() = default;

// The socket is owned by a shared_ptr from the start because later resolves and writes call
// shared_from_this to keep it alive in their callbacks. A missing hostname or port becomes "".
std::shared_ptr<SimpleSocket> SimpleSocket::createAndSetDefaultHostname(
    const std::optional<SimpleSocketEndpoint>& endpoint, SocketEventsManagerPtr eventsManager,
    std::shared_ptr<const AppNameSource> appName, bool isUdp, HostResolver resolver)
{
    std::shared_ptr<SimpleSocket> socket(new SimpleSocket(std::move(resolver)));
    const std::string host = endpoint && endpoint->hostname ? *endpoint->hostname : "";
    const std::string port = endpoint && endpoint->port ? *endpoint->port : "";
    socket->setDefaultHost(host, port, isUdp);
    socket->setEventsManager(std::move(eventsManager));
    socket->setM_appName(std::move(appName));
    return socket;
}

// The default host is also entered in m_hosts under its own text, so a later write naming it is
// answered from there. Any earlier entry of that name is replaced.
void SimpleSocket::setDefaultHost(const std::string& host, const std::string& port, bool isUdp)
{
    auto defaultHost = std::make_shared<CHost>(host, portFromText(port), isUdp);
    MutexLock lock(m_mutex);
    closed = false;
    mPort = port;
    m_hostPtr = defaultHost;
    m_hosts[host] = defaultHost;
}

// Clearing closed here, as in setDefaultHost, lets close() shut the sockets again after the socket
// is set up anew.
void SimpleSocket::setEventsManager(SocketEventsManagerPtr eventsManager)
{
    MutexLock lock(m_mutex);
    closed = false;
    m_eventsManager = std::move(eventsManager);
}

void SimpleSocket::setM_appName(std::shared_ptr<const AppNameSource> appName)
{
    MutexLock lock(m_mutex);
    m_appNamePtr = std::move(appName);
}

std::shared_ptr<const AppNameSource> SimpleSocket::m_appName() const
{
    MutexLock lock(m_mutex);
    return m_appNamePtr;
}

// The other socket's names are copied under its lock before this socket's lock is taken. The two
// mutexes are never held together, so two sockets comparing each other at once cannot deadlock.
bool SimpleSocket::isSameHostContained(const SimpleSocket& other) const
{
    if (&other == this) {
        MutexLock lock(m_mutex);
        return !m_hosts.empty();
    }
    std::vector<std::string> names;
    {
        MutexLock lock(other.m_mutex);
        for (const auto& [name, host] : other.m_hosts) {
            names.push_back(name);
        }
    }
    MutexLock lock(m_mutex);
    for (const std::string& name : names) {
        if (m_hosts.count(name) != 0) {
            return true;
        }
    }
    return false;
}

// A nonzero family means the host already holds an address, so it is reported at once without
// asking the resolver.
void SimpleSocket::resolveHost(const CHost& host, HostResultProcessor resultProcessor)
{
    if (host.m_AddressFamily != 0) {
        resultProcessor(true, host);
        return;
    }
    if (!m_resolver) {
        resultProcessor(false, host);
        return;
    }
    m_resolver(host, std::move(resultProcessor));
}

// The default host is read under the lock, but resolved without it. The resolved copy then
// replaces both m_hostPtr and the m_hosts entry that pointed at the same object. Status is true
// only when a socket for the resolved family exists or could be made.
void SimpleSocket::resolveDefaultHostname(std::function<void(bool)> status, SocketEventCallback socketEventProcessor)
{
    std::shared_ptr<CHost> defaultHost;
    {
        MutexLock lock(m_mutex);
        defaultHost = m_hostPtr;
    }
    if (!defaultHost) {
        status(false);
        return;
    }
    auto self = shared_from_this();
    resolveHost(*defaultHost, [self, status, socketEventProcessor](bool success, const CHost& resolved) {
        if (!success) {
            status(false);
            return;
        }
        auto resolvedPtr = std::make_shared<CHost>(resolved);
        {
            MutexLock lock(self->m_mutex);
            // The default host's own name answers later datagrams from memory too.
            const CHost* const previous = self->m_hostPtr.get();
            const auto known = std::find_if(self->m_hosts.begin(), self->m_hosts.end(),
                [&](const auto& entry) { return entry.second.get() == previous; });
            if (known != self->m_hosts.end()) {
                known->second = resolvedPtr;
            }
            self->m_hostPtr = resolvedPtr;
        }
        status(self->getSocketForFamily(resolvedPtr->m_AddressFamily, socketEventProcessor) != nullptr);
    });
}

// The lock is held across creation, so concurrent callers of one family share a single socket.
// Once a family has a socket, later calls get it back and their socketEventProcessor is ignored:
// only the first callback stays registered. A socket the events manager refuses is dropped.
std::shared_ptr<CSafeSocket> SimpleSocket::getSocketForFamily(int family, SocketEventCallback socketEventProcessor)
{
    MutexLock lock(m_mutex);
    const auto found = m_sockets.find(family);
    if (found != m_sockets.end()) {
        return found->second.socket;
    }
    if ((family != AF_INET && family != AF_INET6) || !m_eventsManager) {
        return nullptr;
    }
    std::shared_ptr<CSafeSocket> socket = CSafeSocket::Create(family, SOCK_DGRAM, IPPROTO_UDP);
    if (!socket || !socket->SetNonBlocking()) {
        return nullptr;
    }
    std::uint64_t socketId = 0;
    auto callback = std::move(socketEventProcessor);
    // The event's details are discarded; the callback only signals that something arrived and the
    // owner then reads with readDatagram.
    if (!m_eventsManager->AddSocket(socket->GetSocket(), false, 0, socketId, [callback](eventDescription) {
            if (callback) {
                callback();
            }
        })) {
        return nullptr;
    }
    m_sockets[family] = SockInfo { socket, socketId };
    return socket;
}

// Cases are tried in order: no name gives the default host (or an empty CHost); a name that
// already parses as an address is used as is; a name never seen or still unresolved is resolved
// and cached; a cached name is reused with the requested port. Example: "host1" cached as a v4
// address and port "53" gives that address with sin_port htons(53). isUdp always follows the
// default host.
void SimpleSocket::getResolvedHostForName(
    const std::optional<std::string>& name, const std::string& port, HostResultProcessor resultProcessor)
{
    std::shared_ptr<CHost> known;
    std::shared_ptr<CHost> defaultHost;
    {
        MutexLock lock(m_mutex);
        defaultHost = m_hostPtr;
        if (name) {
            const auto found = m_hosts.find(*name);
            if (found != m_hosts.end()) {
                known = found->second;
            }
        }
    }
    if (!name) {
        resultProcessor(true, defaultHost ? *defaultHost : CHost());
        return;
    }
    const bool isUdp = defaultHost ? defaultHost->m_isUdp : false;
    const std::uint16_t portNumber = portFromText(port);
    const CHost wanted(*name, portNumber, isUdp);
    if (wanted.m_AddressFamily != 0) {
        resultProcessor(true, wanted);
        return;
    }
    if (!known || known->m_AddressFamily == 0) {
        // Not seen yet, or entered (as the default host) before it was resolved: resolve it now.
        auto self = shared_from_this();
        const std::string key = *name;
        // Only a successful result is cached, so a failed name is resolved again on the next
        // write.
        resolveHost(wanted, [self, key, resultProcessor](bool success, const CHost& resolved) {
            if (success) {
                MutexLock lock(self->m_mutex);
                self->m_hosts[key] = std::make_shared<CHost>(resolved);
            }
            resultProcessor(success, resolved);
        });
        return;
    }
    if (known->m_AddressFamily == AF_INET6) {
        sockaddr_in6 address = known->m_Addr.v6;
        address.sin6_port = htons(portNumber);
        resultProcessor(true, CHost(address, isUdp));
    } else {
        sockaddr_in address = known->m_Addr.v4;
        address.sin_port = htons(portNumber);
        resultProcessor(true, CHost(address, isUdp));
    }
}

// The string handed to resultProcessor is the error text; nullopt means the whole datagram went
// out. A missing hostname is passed on as "" and looked up like any other name.
void SimpleSocket::writeDatagram(const std::vector<std::uint8_t>& data,
    const std::optional<SimpleSocketEndpoint>& destination, SendResultProcessor resultProcessor,
    SocketEventCallback socketEventProcessor)
{
    const std::string host = destination && destination->hostname ? *destination->hostname : "";
    const std::string port = destination && destination->port ? *destination->port : "";
    auto self = shared_from_this();
    getResolvedHostForName(
        host, port, [self, data, resultProcessor, socketEventProcessor](bool success, const CHost& resolved) {
            if (!success) {
                resultProcessor(std::string("hostname cannot be resolved"));
                return;
            }
            const auto socket = self->getSocketForFamily(resolved.m_AddressFamily, socketEventProcessor);
            if (!socket) {
                resultProcessor(std::string("socket cannot be created"));
                return;
            }
            // getSocketForFamily returns a socket only for AF_INET and AF_INET6, so every other
            // family has already failed before this point.
            const socklen_t length = resolved.m_AddressFamily == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            int error = 0;
            const ssize_t sent = socket->SendTo(data.data(), data.size(), 0, &resolved.GetSockAddr(), length, error);
            // A short send counts as a failure with error 0. Example: 1000 of 1200 bytes sent
            // gives "data size mismatch 1000/1200 with error 0 on send to …".
            if (sent >= 0 && static_cast<size_t>(sent) == data.size()) {
                resultProcessor(std::nullopt);
                return;
            }
            const std::string target = destinationText(resolved);
            if (sent < 0) {
                resultProcessor(formatText("cannot send data to %s with error %d", target.c_str(), error));
            } else {
                resultProcessor(formatText("data size mismatch %ld/%lu with error %d on send to %s",
                    static_cast<long>(sent), static_cast<unsigned long>(data.size()), 0, target.c_str()));
            }
        });
}

// The socket list is copied under the lock and read without it. Returns the first datagram found
// across the families' sockets, nullopt on a read error other than EINTR or EAGAIN, and an empty
// result once every socket is drained.
std::optional<SimpleSocketReadResult> SimpleSocket::readDatagram()
{
    std::vector<std::shared_ptr<CSafeSocket>> sockets;
    {
        MutexLock lock(m_mutex);
        for (const auto& [family, info] : m_sockets) {
            sockets.push_back(info.socket);
        }
    }
    std::vector<std::uint8_t> buffer(kDatagramBuffer);
    for (const auto& socket : sockets) {
        // A datagram that cannot be passed on is dropped and the same socket read on: readiness is reported once
        // per arrival, so answering "nothing waiting" while a datagram is queued behind it would strand that one.
        for (;;) {
            sockaddr_storage sender {};
            socklen_t senderLength = sizeof sender;
            // MSG_TRUNC makes the kernel report the datagram's real length, so a cut one is seen and never passed
            // on as if it were whole.
            const ssize_t received = socket->RecvFrom(buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (received < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                return std::nullopt;
            }
            // A zero-length datagram carries nothing to pass on, so the same socket is read again.
            if (received == 0) {
                continue;
            }
            // With MSG_TRUNC the reported length can exceed the 65536-byte buffer, and only then
            // is the datagram cut.
            if (static_cast<size_t>(received) > buffer.size()) {
                CLogMessage(kLogError) << "SimpleSocket: dropped a datagram of " << received << " bytes, larger than "
                                       << buffer.size();
                continue;
            }
            SimpleSocketReadResult result;
            result.data.assign(buffer.begin(), buffer.begin() + received);
            const sockaddr& from = *reinterpret_cast<const sockaddr*>(&sender);
            result.host = SockAddrToString(from);
            result.port = GetSockAddrPort(from);
            return result;
        }
    }
    return SimpleSocketReadResult {};
}

// The closed flag makes a second call do nothing. Shutdown and deregistration run on copies
// outside the lock. The sockets stay in m_sockets.
void SimpleSocket::close()
{
    std::vector<SockInfo> sockets;
    SocketEventsManagerPtr manager;
    {
        MutexLock lock(m_mutex);
        if (closed) {
            return;
        }
        closed = true;
        for (const auto& [family, info] : m_sockets) {
            sockets.push_back(info);
        }
        manager = m_eventsManager;
    }
    for (const SockInfo& info : sockets) {
        (void)info.socket->Shutdown();
        if (manager) {
            manager->RemoveSocketId(info.socketId);
        }
    }
}

// Each family's socket stops sending; failures are ignored.
void SimpleSocket::shutdownWrite()
{
    MutexLock lock(m_mutex);
    for (const auto& [family, info] : m_sockets) {
        (void)info.socket->ShutdownSend();
    }
}

// Each family's socket stops receiving; failures are ignored.
void SimpleSocket::shutdownRead()
{
    MutexLock lock(m_mutex);
    for (const auto& [family, info] : m_sockets) {
        (void)info.socket->ShutdownReceive();
    }
}

} // namespace corvantis
