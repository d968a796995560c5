#include "os/netext/ConnectionTracking.h"

#include "os/netext/NetlinkQuery.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace corvantis {

namespace {

// Appends one attribute; a nested one is given its contents by `fill` and gets its length afterwards.
template <typename Fill> void Nest(std::vector<char>& message, uint16_t type, Fill&& fill)
{
    const std::size_t start = message.size();
    message.resize(start + NLA_HDRLEN);
    fill();
    nlattr header {};
    header.nla_type = static_cast<uint16_t>(type | NLA_F_NESTED);
    header.nla_len = static_cast<uint16_t>(message.size() - start);
    std::memcpy(message.data() + start, &header, sizeof header);
}

void Put(std::vector<char>& message, uint16_t type, const void* data, std::size_t length)
{
    const std::size_t start = message.size();
    nlattr header {};
    header.nla_type = type;
    header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    message.resize(start + NLA_ALIGN(header.nla_len), 0);
    std::memcpy(message.data() + start, &header, sizeof header);
    std::memcpy(message.data() + start + NLA_HDRLEN, data, length);
}

// The attribute of `type` among those in `attributes`; empty when there is none.
std::optional<std::string_view> Find(std::string_view attributes, uint16_t type)
{
    while (attributes.size() >= NLA_HDRLEN) {
        nlattr header;
        std::memcpy(&header, attributes.data(), sizeof header);
        if (header.nla_len < NLA_HDRLEN || header.nla_len > attributes.size())
            return std::nullopt;
        if ((header.nla_type & NLA_TYPE_MASK) == type)
            return attributes.substr(NLA_HDRLEN, header.nla_len - NLA_HDRLEN);
        attributes.remove_prefix(std::min<std::size_t>(NLA_ALIGN(header.nla_len), attributes.size()));
    }
    return std::nullopt;
}

struct Endpoint {
    const void* address = nullptr;
    std::size_t addressLength = 0;
    uint16_t port = 0; // network byte order
};

std::optional<Endpoint> EndpointOf(const sockaddr_storage& storage, int family)
{
    if (storage.ss_family != family)
        return std::nullopt;
    if (family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        return Endpoint { &v4.sin_addr, sizeof v4.sin_addr, v4.sin_port };
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    return Endpoint { &v6.sin6_addr, sizeof v6.sin6_addr, v6.sin6_port };
}

} // namespace

Result<sockaddr_storage> OriginalSource(int protocol, const sockaddr_storage& local, const sockaddr_storage& peer)
{
    const int family = peer.ss_family;
    if (family != AF_INET && family != AF_INET6)
        return Status::error(EAFNOSUPPORT, "connection tracking: not an internet address");
    const std::optional<Endpoint> from = EndpointOf(local, family);
    const std::optional<Endpoint> to = EndpointOf(peer, family);
    if (!from || !to)
        return Status::error(EAFNOSUPPORT, "connection tracking: mixed address families");
    const bool v4 = family == AF_INET;

    std::vector<char> request(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
    nlmsghdr header {};
    header.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
    header.nlmsg_flags = NLM_F_REQUEST;
    std::memcpy(request.data(), &header, sizeof header);
    nfgenmsg generic {};
    generic.nfgen_family = static_cast<uint8_t>(family);
    generic.version = NFNETLINK_V0;
    std::memcpy(request.data() + NLMSG_HDRLEN, &generic, sizeof generic);
    // The direction of the answers: from the listener back to the client, as the accepted connection sees it.
    Nest(request, CTA_TUPLE_REPLY, [&] {
        Nest(request, CTA_TUPLE_IP, [&] {
            Put(request, v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, from->address, from->addressLength);
            Put(request, v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST, to->address, to->addressLength);
        });
        Nest(request, CTA_TUPLE_PROTO, [&] {
            const uint8_t number = static_cast<uint8_t>(protocol);
            Put(request, CTA_PROTO_NUM, &number, sizeof number);
            Put(request, CTA_PROTO_SRC_PORT, &from->port, sizeof from->port);
            Put(request, CTA_PROTO_DST_PORT, &to->port, sizeof to->port);
        });
    });

    Result<std::vector<char>> answer = AskNetlink(NETLINK_NETFILTER, std::move(request));
    if (!answer)
        return Status::error(answer.status().errnum(), "connection tracking: " + answer.status().message());
    const std::size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (answer->size() < head)
        return Status::error(EBADMSG, "connection tracking: short answer");
    const std::string_view attributes(answer->data() + head, answer->size() - head);
    // An absent attribute reads as empty, which no address or port is.
    std::string_view address;
    std::string_view port;
    if (const auto original = Find(attributes, CTA_TUPLE_ORIG)) {
        if (const auto ip = Find(*original, CTA_TUPLE_IP))
            address = Find(*ip, v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC).value_or(std::string_view {});
        if (const auto proto = Find(*original, CTA_TUPLE_PROTO))
            port = Find(*proto, CTA_PROTO_SRC_PORT).value_or(std::string_view {});
    }
    if (address.size() != to->addressLength || port.size() != sizeof(uint16_t))
        return Status::error(EBADMSG, "connection tracking: answer without the original source");

    sockaddr_storage source = peer;
    if (v4) {
        auto& out = reinterpret_cast<sockaddr_in&>(source);
        std::memcpy(&out.sin_addr, address.data(), address.size());
        std::memcpy(&out.sin_port, port.data(), port.size());
    } else {
        auto& out = reinterpret_cast<sockaddr_in6&>(source);
        std::memcpy(&out.sin6_addr, address.data(), address.size());
        std::memcpy(&out.sin6_port, port.data(), port.size());
    }
    return source;
}

} // namespace corvantis
