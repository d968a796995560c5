#include "os/netext/ListenerOwner.h"

#include "os/netext/NetlinkQuery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace corvantis {

namespace {

bool SameAddress(const DiagEndpoint& a, const DiagEndpoint& b)
{
    const size_t length = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && std::memcmp(a.address.data(), b.address.data(), length) == 0;
}

// The listening socket a connection to `address` would reach: the kernel looks a socket up as an arriving packet
// would find it, and with a peer that has no connection there that is the listener.
Result<std::optional<SocketIdentity>> LookUpListener(const DiagEndpoint& address)
{
    // The socket's own end is the listener's address; the peer, the same address from port 0, which no
    // connection uses.
    DiagEndpoint peer = address;
    peer.port = 0;
    Result<std::optional<inet_diag_msg>> answer = AskSocketDiag(IPPROTO_TCP, 1u << TCP_LISTEN, address, peer);
    if (!answer)
        return answer.status();
    if (!answer->has_value())
        return std::optional<SocketIdentity>();
    const inet_diag_msg& message = **answer;
    if (message.idiag_state != TCP_LISTEN || message.id.idiag_sport != address.port || message.idiag_inode == 0)
        return std::optional<SocketIdentity>();
    return std::optional(SocketIdentity { static_cast<uid_t>(message.idiag_uid), message.idiag_inode });
}

} // namespace

bool IsOwnAddress(const sockaddr_storage& storage)
{
    const std::optional<DiagEndpoint> address = ToDiagEndpoint(storage);
    if (!address)
        return false;
    if (address->family == AF_INET && (ntohl(address->address[0]) >> 24) == 127)
        return true;
    if (address->family == AF_INET6) {
        in6_addr v6;
        std::memcpy(&v6, address->address.data(), sizeof v6);
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (const ifaddrs* entry = list; entry && !own; entry = entry->ifa_next) {
        if (!entry->ifa_addr || (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6))
            continue;
        sockaddr_storage interface {
        };
        std::memcpy(&interface, entry->ifa_addr,
            entry->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        const std::optional<DiagEndpoint> candidate = ToDiagEndpoint(interface);
        own = candidate && SameAddress(*candidate, *address);
    }
    ::freeifaddrs(list);
    return own;
}

FlowMetaData IdentifyListenerOwner(SocketProcessFinder& finder, const sockaddr_storage& storage)
{
    try {
        const std::optional<DiagEndpoint> address = ToDiagEndpoint(storage);
        // A listener on the wildcard address would answer for any address: only this machine's own are asked.
        if (!address || !IsOwnAddress(storage))
            return {};
        Result<std::optional<SocketIdentity>> socket = LookUpListener(*address);
        if (!socket)
            return OwnerLookupFailed(socket.status());
        if (!socket.value())
            return {};
        // A server may hand its listening socket to a process of another user (one that drops its privileges).
        Result<std::optional<pid_t>> pid
            = finder.lookUp(socket.value()->uid, socket.value()->inode, SocketProcessFinder::Reach::UserThenEveryone);
        if (!pid)
            return OwnerLookupFailed(pid.status());
        if (!pid.value())
            return {};
        Result<std::optional<FlowMetaData>> owner
            = finder.identities().identify(*pid.value(), socket.value()->uid, socket.value()->inode);
        if (!owner)
            return OwnerLookupFailed(owner.status());
        return owner.value() ? std::move(*owner.value()) : FlowMetaData {};
    } catch (...) {
        return OwnerLookupFailed(Status::error(ENOMEM, "out of memory reading /proc"));
    }
}

} // namespace corvantis
