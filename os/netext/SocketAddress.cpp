/*
 * Converts IPv4 and IPv6 socket addresses to the forms the flow code uses (length, port, map key,
 * text, endpoint) and back from an endpoint. Every family other than AF_INET6 is read as IPv4.
 */
#include "os/netext/SocketAddress.h"

#include "platform/AddressText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace corvantis {

socklen_t SocketAddressLength(const sockaddr_storage& address)
{
    // AF_UNSPEC or any other non-IPv6 family gets the IPv4 length.
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t SocketPort(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string SocketAddressKey(const sockaddr_storage& address)
{
    // Family byte, then the port's two bytes in host order, then the address: 7 bytes for IPv4, 19
    // for IPv6.
    std::string key(1, static_cast<char>(address.ss_family));
    const uint16_t port = SocketPort(address);
    key.append(reinterpret_cast<const char*>(&port), sizeof port);
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        key.append(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
    } else {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        key.append(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
    }
    return key;
}

std::string SocketAddressText(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6))
            return Ipv4Text(&in6.s6_addr[12]);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &in6, text, sizeof text);
        return text;
    }
    return Ipv4Text(&reinterpret_cast<const sockaddr_in&>(address).sin_addr);
}

NWEndpoint EndpointOf(const sockaddr_storage& address)
{
    return NWEndpoint::Host(SocketAddressText(address), std::to_string(SocketPort(address)));
}

std::optional<sockaddr_storage> SocketAddressOf(const NWEndpoint& endpoint, sa_family_t family)
{
    // Capping the port at five digits keeps the sum below within unsigned range; "99999" gets past
    // this check and is turned away by the range check.
    if (!endpoint.isHost || endpoint.port.empty() || endpoint.port.size() > 5)
        return std::nullopt;
    unsigned port = 0;
    for (char c : endpoint.port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535)
        return std::nullopt;
    sockaddr_storage address {};
    // Any family other than AF_INET is parsed as IPv6.
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        if (::inet_pton(AF_INET, endpoint.hostname.c_str(), &in.sin_addr) != 1)
            return std::nullopt;
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }
    std::string host = endpoint.hostname;
    // "[::1]" becomes "::1"; a lone "[" or an unmatched bracket is left as it is and fails to
    // parse.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1)
        return std::nullopt;
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    return address;
}

} // namespace corvantis
