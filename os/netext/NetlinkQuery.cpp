/*
 * Sends netlink requests and waits for the single message that answers each one, and uses this to
 * look up one socket through sock_diag by its endpoints. AskNetlink keeps up to two sockets per
 * thread, one per protocol. It stamps each request with the thread's next sequence number and
 * reads datagrams until ReadDatagram finds the message with that number, skipping the rest. A
 * failed send or receive drops the socket, so the next call opens a fresh one.
 * NetlinkWithoutWaiting switches the calling thread to non-blocking sends and receives for its
 * lifetime.
 */
#include "os/netext/NetlinkQuery.h"

#include "platform/UniqueFd.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace corvantis {

namespace {

// Guards against a kernel that never answers; an answer normally takes microseconds.
constexpr timeval kAnswerTimeout { 1, 0 };
// Large enough for one object's answer with every attribute the kernel adds unasked.
constexpr std::size_t kAnswerBuffer = 8192;

// A cached socket and the netlink protocol it was opened for; an empty socket marks a free slot.
struct Channel {
    int protocol = -1;
    UniqueFd socket;
};

// What one datagram says about request `sequence`: its answer (offset and length of the message), an error, or
// nothing about it.
enum class Reading { Answer, Error, Other };
// Walks the netlink messages packed into one datagram. A message with another sequence number is
// skipped, and the first one carrying `sequence` decides the result.
Reading ReadDatagram(const char* data, std::size_t length, uint32_t sequence, std::size_t& offset,
    std::size_t& messageLength, int& error)
{
    std::size_t at = 0;
    while (length - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        // A length shorter than a header or running past the datagram makes the rest unreadable,
        // so the whole datagram counts as an error.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - at) {
            error = EBADMSG;
            return Reading::Error;
        }
        if (header.nlmsg_seq == sequence) {
            // NLMSG_DONE for this request means the dump ended without an object, which is
            // reported as ENOENT.
            if (header.nlmsg_type == NLMSG_DONE) {
                error = ENOENT;
                return Reading::Error;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr answer {};
                if (header.nlmsg_len < sizeof header + sizeof answer) {
                    error = EBADMSG;
                    return Reading::Error;
                }
                std::memcpy(&answer, data + at + sizeof header, sizeof answer);
                // An acknowledgement (error 0) carries no object.
                error = answer.error < 0 ? -answer.error : ENOENT;
                return Reading::Error;
            }
            offset = at;
            messageLength = header.nlmsg_len;
            return Reading::Answer;
        }
        // Messages start on 4-byte boundaries, so a 70-byte message moves the walk on by 72.
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return Reading::Other;
}

// Per-thread flag read by AskNetlink; it is set only through NetlinkWithoutWaiting.
thread_local bool t_withoutWaiting = false;

Status Failure(int err, const std::string& what)
{
    return Status::error(err, what + ": " + std::strerror(err));
}

} // namespace

// Saves the thread's previous setting so that nested scopes restore it in turn.
NetlinkWithoutWaiting::NetlinkWithoutWaiting()
    : m_before(t_withoutWaiting)
{
    t_withoutWaiting = true;
}

NetlinkWithoutWaiting::~NetlinkWithoutWaiting()
{
    t_withoutWaiting = m_before;
}

Result<std::vector<char>> AskNetlink(int protocol, std::vector<char> request)
{
    // Sockets and sequence numbers are per thread, so calls on different threads never share a
    // socket or see each other's answers.
    thread_local std::array<Channel, 2> t_channels;
    thread_local uint32_t t_sequence = 0;
    if (request.size() < sizeof(nlmsghdr))
        return Failure(EINVAL, "netlink request");
    Channel* channel = nullptr;
    for (Channel& candidate : t_channels)
        if (candidate.protocol == protocol && candidate.socket)
            channel = &candidate;
    // When no socket is open for this protocol, a free slot is used; with both slots taken, the
    // last slot's socket is replaced.
    if (!channel) {
        for (Channel& candidate : t_channels)
            if (!candidate.socket)
                channel = &candidate;
        if (!channel)
            channel = &t_channels.back();
        UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
        if (!fd)
            return Failure(errno, "netlink socket");
        // The receive timeout bounds each recv, and running out of it becomes ETIMEDOUT below.
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kAnswerTimeout, sizeof kAnswerTimeout) != 0)
            return Failure(errno, "netlink socket");
        channel->protocol = protocol;
        channel->socket = std::move(fd);
    }

    nlmsghdr header;
    std::memcpy(&header, request.data(), sizeof header);
    // The caller's sequence number and length are overwritten, so the length always matches the
    // buffer that is sent.
    header.nlmsg_seq = ++t_sequence;
    header.nlmsg_len = static_cast<uint32_t>(request.size());
    std::memcpy(request.data(), &header, sizeof header);
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    const int noWait = t_withoutWaiting ? MSG_DONTWAIT : 0;
    const ssize_t sent = retryOnEintr([&] {
        return ::sendto(channel->socket.get(), request.data(), request.size(), noWait,
            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    });
    // After a failed or short send the socket is dropped, and the next call opens a new one.
    if (sent != static_cast<ssize_t>(request.size())) {
        const int err = sent < 0 ? errno : EIO;
        channel->socket.reset();
        return Failure(err, "netlink request");
    }

    // Kept aligned for nlmsghdr, though every field is copied out with memcpy.
    alignas(nlmsghdr) std::array<char, kAnswerBuffer> buffer;
    for (;;) {
        const ssize_t got
            = retryOnEintr([&] { return ::recv(channel->socket.get(), buffer.data(), buffer.size(), noWait); });
        if (got <= 0) {
            const bool nothingYet = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            // A read of 0 gives EIO. No data yet gives EWOULDBLOCK when not waiting, and ETIMEDOUT
            // when the one-second timeout ran out. Any other failure keeps recv's errno.
            const int err = got == 0 ? EIO : nothingYet ? (noWait ? EWOULDBLOCK : ETIMEDOUT) : errno;
            // An answer that comes later must not be taken for the next request's: the socket goes.
            channel->socket.reset();
            return Failure(err, "netlink answer");
        }
        std::size_t offset = 0;
        std::size_t length = 0;
        int error = 0;
        // Other means the datagram answers an earlier request, so it is skipped and the loop reads
        // the next one.
        switch (ReadDatagram(buffer.data(), static_cast<std::size_t>(got), header.nlmsg_seq, offset, length, error)) {
        case Reading::Answer:
            // Only the matching message is copied out, header included.
            return std::vector<char>(buffer.data() + offset, buffer.data() + offset + length);
        case Reading::Error:
            // An error answer leaves the socket open for the next request.
            return Failure(error, "netlink answer");
        case Reading::Other:
            break;
        }
    }
}

Result<std::optional<inet_diag_msg>> AskSocketDiag(const inet_diag_req_v2& query)
{
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request {};
    // The request is one header followed by the query, with no attributes; AskNetlink sets the
    // sequence number.
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body = query;

    std::vector<char> bytes(sizeof request);
    std::memcpy(bytes.data(), &request, sizeof request);
    Result<std::vector<char>> answer = AskNetlink(NETLINK_SOCK_DIAG, std::move(bytes));
    if (!answer) {
        // ENOENT means the kernel has no such socket, which is returned as an empty result rather
        // than an error.
        if (answer.status().errnum() == ENOENT)
            return std::optional<inet_diag_msg>();
        return Status::error(answer.status().errnum(), "sock_diag: " + answer.status().message());
    }
    inet_diag_msg message;
    // NLMSG_HDRLEN is the aligned header size, and the inet_diag_msg follows it; memcpy copies it
    // out, so its alignment in the vector does not matter.
    if (answer->size() < NLMSG_HDRLEN + sizeof message)
        return Status::error(EBADMSG, "sock_diag: short answer");
    std::memcpy(&message, answer->data() + NLMSG_HDRLEN, sizeof message);
    return std::optional(message);
}

namespace {

bool IsV4Mapped(const in6_addr& address)
{
    // The first twelve bytes of an IPv4-mapped IPv6 address: ten zero bytes, then two 0xFF bytes.
    static constexpr uint8_t kPrefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
    return std::memcmp(address.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

} // namespace

// Converts a socket address into the endpoint that sock_diag matches on; address and port keep the
// network byte order of the sockaddr. Families other than IPv4 and IPv6 give no endpoint.
std::optional<DiagEndpoint> ToDiagEndpoint(const sockaddr_storage& storage)
{
    DiagEndpoint endpoint;
    if (storage.ss_family == AF_INET) {
        sockaddr_in address;
        std::memcpy(&address, &storage, sizeof address);
        endpoint.family = AF_INET;
        endpoint.address[0] = address.sin_addr.s_addr;
        endpoint.port = address.sin_port;
        return endpoint;
    }
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 address;
        std::memcpy(&address, &storage, sizeof address);
        // An IPv4-mapped IPv6 address becomes a plain IPv4 endpoint holding the address's last
        // four bytes.
        if (IsV4Mapped(address.sin6_addr)) {
            endpoint.family = AF_INET;
            std::memcpy(&endpoint.address[0], address.sin6_addr.s6_addr + 12, sizeof(uint32_t));
        } else {
            endpoint.family = AF_INET6;
            std::memcpy(endpoint.address.data(), address.sin6_addr.s6_addr, sizeof address.sin6_addr.s6_addr);
        }
        endpoint.port = address.sin6_port;
        return endpoint;
    }
    return std::nullopt;
}

Result<std::optional<inet_diag_msg>> AskSocketDiag(
    int protocol, uint32_t states, const DiagEndpoint& source, const DiagEndpoint& destination)
{
    inet_diag_req_v2 query {};
    // The family comes from the source alone, so both endpoints are taken to be of the same
    // family.
    query.sdiag_family = static_cast<uint8_t>(source.family);
    query.sdiag_protocol = static_cast<uint8_t>(protocol);
    query.idiag_states = states;
    query.id.idiag_sport = source.port;
    query.id.idiag_dport = destination.port;
    std::memcpy(query.id.idiag_src, source.address.data(), sizeof query.id.idiag_src);
    std::memcpy(query.id.idiag_dst, destination.address.data(), sizeof query.id.idiag_dst);
    // INET_DIAG_NOCOOKIE in both words tells the kernel to find the socket by its addresses and
    // ports, not by a cookie.
    query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return AskSocketDiag(query);
}

} // namespace corvantis
