/*
 * Asks the kernel's connection tracking table over netfilter netlink, on raw byte buffers that are
 * built with Nest and Put and parsed with Find. OriginalSource sends one lookup keyed on an
 * accepted connection's reply tuple through AskNetlink and takes the source of the original tuple
 * from the answer. ForgetRedirected opens its own netlink socket, dumps the whole table, keeps
 * each destination-NATed TCP entry whose reply comes from a loopback address at a port the
 * caller's predicate accepts, and then deletes those entries one at a time. ListeningPorts reads
 * /proc to give the predicate that ForgetAbandonedRedirections uses.
 */
#include "os/netext/ConnectionTracking.h"

#include "os/netext/NetlinkQuery.h"
#include "platform/UniqueFd.h"

#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace corvantis {

namespace {

// Appends one attribute; a nested one is given its contents by `fill` and gets its length afterwards.
template <typename Fill> void Nest(std::vector<char>& message, uint16_t type, Fill&& fill)
{
    const std::size_t start = message.size();
    // The header's length is known only once the children are in, so room is reserved here and the
    // header is written last; the children start at the aligned offset because NLA_HDRLEN is
    // already aligned.
    message.resize(start + NLA_HDRLEN);
    fill();
    nlattr header {};
    header.nla_type = static_cast<uint16_t>(type | NLA_F_NESTED);
    // The length covers the header and every child with its padding. For example, one child Put
    // with 4 bytes of data adds 8, so the nest's nla_len is 4 + 8 = 12.
    header.nla_len = static_cast<uint16_t>(message.size() - start);
    std::memcpy(message.data() + start, &header, sizeof header);
}

void Put(std::vector<char>& message, uint16_t type, const void* data, std::size_t length)
{
    const std::size_t start = message.size();
    nlattr header {};
    header.nla_type = type;
    // nla_len keeps the unpadded size, while the buffer grows to the aligned size with zero
    // padding. For example, a 2-byte port gives nla_len 6 but adds 8 bytes, and a 1-byte protocol
    // gives nla_len 5 and also adds 8.
    header.nla_len = static_cast<uint16_t>(NLA_HDRLEN + length);
    message.resize(start + NLA_ALIGN(header.nla_len), 0);
    std::memcpy(message.data() + start, &header, sizeof header);
    std::memcpy(message.data() + start + NLA_HDRLEN, data, length);
}

// The attribute of `type` among those in `attributes`; empty when there is none.
std::optional<std::string_view> Find(std::string_view attributes, uint16_t type)
{
    // Only the siblings at this level are searched, not nested attributes. The result is the
    // payload without its header.
    while (attributes.size() >= NLA_HDRLEN) {
        nlattr header;
        std::memcpy(&header, attributes.data(), sizeof header);
        // A length shorter than a header or longer than what remains ends the search as not found,
        // so a broken answer never reads past the view.
        if (header.nla_len < NLA_HDRLEN || header.nla_len > attributes.size())
            return std::nullopt;
        // The flag bits, such as NLA_F_NESTED, are masked off so that a nested attribute matches
        // its plain type.
        if ((header.nla_type & NLA_TYPE_MASK) == type)
            return attributes.substr(NLA_HDRLEN, header.nla_len - NLA_HDRLEN);
        // The minimum lets the last attribute end the loop even when its trailing padding is
        // missing from the buffer.
        attributes.remove_prefix(std::min<std::size_t>(NLA_ALIGN(header.nla_len), attributes.size()));
    }
    return std::nullopt;
}

struct Endpoint {
    // Points into the sockaddr_storage it was made from, so it stays valid only while that storage
    // lives.
    const void* address = nullptr;
    std::size_t addressLength = 0;
    uint16_t port = 0; // network byte order
};

std::optional<Endpoint> EndpointOf(const sockaddr_storage& storage, int family)
{
    // Any family other than AF_INET is read as IPv6, so the caller must first limit `family` to
    // the two internet families.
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
    // The peer's family decides the family, and `local` must match it.
    const int family = peer.ss_family;
    if (family != AF_INET && family != AF_INET6)
        return Status::error(EAFNOSUPPORT, "connection tracking: not an internet address");
    const std::optional<Endpoint> from = EndpointOf(local, family);
    const std::optional<Endpoint> to = EndpointOf(peer, family);
    if (!from || !to)
        return Status::error(EAFNOSUPPORT, "connection tracking: mixed address families");
    const bool v4 = family == AF_INET;

    // The zeroed vector holds the netlink header and the nfgenmsg, and the attributes are appended
    // after them.
    std::vector<char> request(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
    nlmsghdr header {};
    // The nfnetlink type carries the subsystem in the high byte and the command in the low byte.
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
            // `local` is the reply's source and `peer` its destination: the reply tuple leaves the
            // listener and goes back to the client.
            Put(request, v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, from->address, from->addressLength);
            Put(request, v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST, to->address, to->addressLength);
        });
        Nest(request, CTA_TUPLE_PROTO, [&] {
            // CTA_PROTO_NUM holds a single byte, so the protocol number (for example 6 for TCP) is
            // narrowed to one byte.
            const uint8_t number = static_cast<uint8_t>(protocol);
            Put(request, CTA_PROTO_NUM, &number, sizeof number);
            // The ports are copied as the sockaddr holds them, which is in network byte order.
            Put(request, CTA_PROTO_SRC_PORT, &from->port, sizeof from->port);
            Put(request, CTA_PROTO_DST_PORT, &to->port, sizeof to->port);
        });
    });

    // A failure keeps AskNetlink's errno and puts the module's prefix before its message.
    Result<std::vector<char>> answer = AskNetlink(NETLINK_NETFILTER, std::move(request));
    if (!answer)
        return Status::error(answer.status().errnum(), "connection tracking: " + answer.status().message());
    // The answer's attributes start after the same two headers that the request carried.
    const std::size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (answer->size() < head)
        return Status::error(EBADMSG, "connection tracking: short answer");
    const std::string_view attributes(answer->data() + head, answer->size() - head);
    // An absent attribute reads as empty, which no address or port is.
    std::string_view address;
    std::string_view port;
    // The address is read from ORIG, then IP, then the source address, and the port from ORIG,
    // then PROTO, then the source port, because the original tuple's source is the client as the
    // application's socket has it.
    if (const auto original = Find(attributes, CTA_TUPLE_ORIG)) {
        if (const auto ip = Find(*original, CTA_TUPLE_IP))
            address = Find(*ip, v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC).value_or(std::string_view {});
        if (const auto proto = Find(*original, CTA_TUPLE_PROTO))
            port = Find(*proto, CTA_PROTO_SRC_PORT).value_or(std::string_view {});
    }
    // This check also covers a missing attribute, whose empty view never equals 4 or 16 address
    // bytes or 2 port bytes.
    if (address.size() != to->addressLength || port.size() != sizeof(uint16_t))
        return Status::error(EBADMSG, "connection tracking: answer without the original source");

    // Copying `peer` keeps its family and every other field, and only the address and the port are
    // overwritten.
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

namespace {

// The connections of one dump answer that were redirected to a loopback port `wanted` accepts: their original
// tuples as the kernel gave them (a whole CTA_TUPLE_ORIG attribute), with their address family.
template <typename Wanted>
void CollectRedirected(
    std::string_view message, const Wanted& wanted, std::vector<std::pair<uint8_t, std::string>>& out)
{
    // Messages too short for both headers are skipped without an error, as are entries that fail
    // any later check.
    const std::size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (message.size() < head)
        return;
    nfgenmsg generic {};
    // The message's own family is kept because the delete request must carry it.
    std::memcpy(&generic, message.data() + NLMSG_HDRLEN, sizeof generic);
    const std::string_view attributes = message.substr(head);
    // The reply tuple is checked because a redirected entry's reply comes from the redirect
    // target, so its source is the loopback address and port that the entry was sent to.
    const auto reply = Find(attributes, CTA_TUPLE_REPLY);
    if (!reply)
        return;
    const auto ip = Find(*reply, CTA_TUPLE_IP);
    const auto proto = Find(*reply, CTA_TUPLE_PROTO);
    if (!ip || !proto)
        return;
    const auto number = Find(*proto, CTA_PROTO_NUM);
    const auto source = Find(*proto, CTA_PROTO_SRC_PORT);
    uint16_t from = 0;
    // Only TCP entries pass, and only when the protocol attribute is one byte and the source port
    // two bytes.
    if (!number || number->size() != 1 || static_cast<uint8_t>((*number)[0]) != IPPROTO_TCP || !source
        || source->size() != sizeof from)
        return;
    std::memcpy(&from, source->data(), sizeof from);
    uint32_t status = 0;
    // A missing or odd-sized status reads as 0, which lacks IPS_DST_NAT, so such an entry is
    // skipped.
    if (const auto flags = Find(attributes, CTA_STATUS); flags && flags->size() == sizeof status)
        std::memcpy(&status, flags->data(), sizeof status);
    // The status and the port arrive in network byte order, and `wanted` is given the port in host
    // order.
    if (!(ntohl(status) & IPS_DST_NAT) || !wanted(ntohs(from)))
        return;
    bool loopback = false;
    if (const auto v4 = Find(*ip, CTA_IP_V4_SRC); v4 && v4->size() == sizeof(in_addr)) {
        in_addr address {};
        std::memcpy(&address, v4->data(), sizeof address);
        loopback = address.s_addr == htonl(INADDR_LOOPBACK);
    } else if (const auto v6 = Find(*ip, CTA_IP_V6_SRC); v6 && v6->size() == sizeof(in6_addr)) {
        in6_addr address {};
        std::memcpy(&address, v6->data(), sizeof address);
        loopback = IN6_IS_ADDR_LOOPBACK(&address);
    }
    if (!loopback)
        return;
    // The whole attribute, its header included, goes back to the kernel as the delete's key.
    for (std::string_view rest = attributes; rest.size() >= NLA_HDRLEN;) {
        nlattr header;
        std::memcpy(&header, rest.data(), sizeof header);
        // A broken attribute list drops this entry without recording anything.
        if (header.nla_len < NLA_HDRLEN || header.nla_len > rest.size())
            return;
        if ((header.nla_type & NLA_TYPE_MASK) == CTA_TUPLE_ORIG) {
            // The copy is nla_len bytes long, with the header but without the trailing padding.
            out.emplace_back(generic.nfgen_family, std::string(rest.substr(0, header.nla_len)));
            return;
        }
        rest.remove_prefix(std::min<std::size_t>(NLA_ALIGN(header.nla_len), rest.size()));
    }
}

} // namespace

namespace {

// Original tuples of redirected connections with their address family, as CollectRedirected gathers them.
using RedirectedList = std::vector<std::pair<uint8_t, std::string>>;

Status TrackingError(int err)
{
    // The errno's system text follows the module's prefix.
    return Status::error(err, "connection tracking: " + std::system_category().message(err));
}

// Dumps the whole table through `socket` and keeps the connections redirected to a port `wanted` accepts.
template <typename Wanted>
Result<RedirectedList> DumpRedirected(const UniqueFd& socket, const Wanted& wanted, std::vector<char>& buffer)
{
    // The header and the nfgenmsg must be contiguous because the whole struct is sent as one
    // message of sizeof dump bytes.
    struct {
        nlmsghdr header;
        nfgenmsg generic;
    } dump {};
    dump.header.nlmsg_len = sizeof dump;
    dump.header.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET;
    // NLM_F_DUMP asks for every entry, which the kernel sends over several reads that end with
    // NLMSG_DONE.
    dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.generic.nfgen_family = AF_UNSPEC; // both families
    dump.generic.version = NFNETLINK_V0;
    if (::send(socket.get(), &dump, sizeof dump, 0) != static_cast<ssize_t>(sizeof dump))
        return TrackingError(errno);
    RedirectedList redirected;
    for (bool done = false; !done;) {
        // One read can hold several netlink messages, which the inner loop walks through.
        const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of zero bytes is reported as EPIPE.
        if (got <= 0)
            return TrackingError(got < 0 ? errno : EPIPE);
        const std::size_t size = static_cast<std::size_t>(got);
        for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
            nlmsghdr header {};
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            // The check is done on the header before the message is used, so no message runs past
            // the bytes read.
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset)
                return Status::error(EBADMSG, "connection tracking: a broken answer");
            if (header.nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error {};
                if (header.nlmsg_len >= NLMSG_HDRLEN + sizeof error)
                    std::memcpy(&error, buffer.data() + offset + NLMSG_HDRLEN, sizeof error);
                // The kernel sends a negative errno. When the error body is missing, error.error
                // stays 0 and the result is EBADMSG.
                return TrackingError(error.error < 0 ? -error.error : EBADMSG);
            }
            CollectRedirected(std::string_view(buffer.data() + offset, header.nlmsg_len), wanted, redirected);
            // A message is skipped by its aligned length, and a final offset past `size` ends the
            // inner loop.
            offset += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
    return redirected;
}

// Deletes the entry of one original tuple and waits for the kernel's acknowledgement: true when it was deleted,
// false when it had already ended.
Result<bool> DeleteEntry(
    const UniqueFd& socket, uint8_t family, const std::string& original, uint32_t sequence, std::vector<char>& buffer)
{
    std::vector<char> request(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), 0);
    // The request is the two headers followed by the saved CTA_TUPLE_ORIG attribute exactly as the
    // dump gave it, which becomes the delete's key.
    request.insert(request.end(), original.begin(), original.end());
    nlmsghdr header {};
    header.nlmsg_len = static_cast<uint32_t>(request.size());
    header.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
    // NLM_F_ACK makes the kernel answer with NLMSG_ERROR, whose error is 0 on success.
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header.nlmsg_seq = sequence;
    std::memcpy(request.data(), &header, sizeof header);
    nfgenmsg generic {};
    generic.nfgen_family = family;
    generic.version = NFNETLINK_V0;
    std::memcpy(request.data() + NLMSG_HDRLEN, &generic, sizeof generic);
    if (::send(socket.get(), request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        return TrackingError(errno);
    ssize_t got = 0;
    do
        got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    while (got < 0 && errno == EINTR);
    nlmsghdr answer {};
    nlmsgerr error {};
    // A failed read, including one timed out by ForgetRedirected's receive timeout, or an answer
    // too short for an error body, ends here.
    if (got < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof error))
        return TrackingError(got < 0 ? errno : EBADMSG);
    std::memcpy(&answer, buffer.data(), sizeof answer);
    std::memcpy(&error, buffer.data() + NLMSG_HDRLEN, sizeof error);
    if (answer.nlmsg_type != NLMSG_ERROR)
        return Status::error(EBADMSG, "connection tracking: a broken answer");
    if (error.error == 0)
        return true;
    // ENOENT means the entry had already left the table.
    if (error.error == -ENOENT)
        return false;
    return TrackingError(-error.error);
}

template <typename Wanted> Result<std::size_t> ForgetRedirected(const Wanted& wanted)
{
    // Each call opens its own socket, so concurrent calls share no state.
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!socket)
        return TrackingError(errno);
    // One 256 KiB buffer serves the dump and every acknowledgement.
    std::vector<char> buffer(256 * 1024);
    // The dump runs before the receive timeout is set, so only the waits for acknowledgements are
    // limited to one second.
    Result<RedirectedList> redirected = DumpRedirected(socket, wanted, buffer);
    if (!redirected)
        return redirected.status();

    // Deleted one at a time, each acknowledged: a dump holds no lock on the table, and an entry that ended by
    // itself meanwhile (ENOENT) needs no forgetting.
    const timeval bound { 1, 0 };
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::size_t forgotten = 0;
    // The sequence numbers the delete requests 1, 2, 3 and so on.
    uint32_t sequence = 0;
    for (const auto& [family, original] : *redirected) {
        Result<bool> deleted = DeleteEntry(socket, family, original, ++sequence, buffer);
        if (!deleted)
            return deleted.status();
        if (*deleted)
            ++forgotten;
    }
    return forgotten;
}

} // namespace

std::optional<std::set<uint16_t>> ListeningPorts()
{
    std::set<uint16_t> ports;
    // If either table cannot be opened, for example tcp6 without IPv6, the whole answer is
    // nothing.
    for (const char* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream in(table);
        if (!in)
            return std::nullopt;
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // The fourth column is the socket state in hex, and 0A is the listening state. Any
            // other state, or a line with fewer fields such as a blank one, is skipped.
            if (!(fields >> slot >> local >> remote >> state) || state != "0A")
                continue;
            // The local column is the hex address, a colon and the hex port, so everything after
            // the last colon is the port; "00000000:1F90" gives 8080.
            const auto colon = local.rfind(':');
            if (colon != std::string::npos)
                ports.insert(static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16)));
        }
    }
    return ports;
}

Result<std::size_t> ForgetRedirectedConnections(uint16_t port)
{
    // Only entries redirected to exactly `port` are deleted.
    return ForgetRedirected([port](uint16_t to) { return to == port; });
}

Result<std::size_t> ForgetAbandonedRedirections()
{
    const auto listening = ListeningPorts();
    // Without the listening ports nothing is deleted, and the call fails with EIO.
    if (!listening)
        return Status::error(EIO, "connection tracking: the listening sockets cannot be read");
    // Every redirected loopback port without a listener counts as abandoned.
    return ForgetRedirected([&](uint16_t to) { return !listening->count(to); });
}

} // namespace corvantis
