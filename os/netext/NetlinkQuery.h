#pragma once

#include "platform/Result.h"

#include <array>
#include <cstdint>
#include <linux/inet_diag.h>
#include <optional>
#include <sys/socket.h>
#include <vector>

namespace corvantis {

// One request to a netlink service of the kernel (sock_diag, connection tracking) and the one message that
// answers it. `request` is a whole netlink message, its header first; its sequence number is set here. The
// answer is the first message that carries that number, its header included; messages for other numbers (late
// answers to earlier requests that timed out) are passed over.
//
// Errors: the kernel's error answer with its errno (ENOENT, or an end of dump, when it has no such object),
// ETIMEDOUT when no answer comes within a second, and the errno of the socket calls (EMFILE or ENFILE when no
// socket can be made, ENOBUFS when the kernel had to drop answers).
//
// Thread-safe: each thread keeps one socket per protocol, which a failed exchange replaces with a fresh one, so
// that an answer still on its way never reaches the next request.
[[nodiscard]] Result<std::vector<char>> AskNetlink(int protocol, std::vector<char> request);

// One inet socket looked up through sock_diag by `query` (family, protocol, states and the socket's ends): the
// kernel's description of it, or nothing when it has no such socket. Errors are AskNetlink's, and EBADMSG for an
// answer too short to hold a description.
[[nodiscard]] Result<std::optional<inet_diag_msg>> AskSocketDiag(const inet_diag_req_v2& query);

// One end of a socket in the form sock_diag takes it: the family, the address's bytes and the port, in network
// byte order.
struct DiagEndpoint {
    int family = AF_UNSPEC;
    std::array<uint32_t, 4> address {};
    uint16_t port = 0;
};

// `storage` as sock_diag takes it, nothing for a family other than IPv4 and IPv6. IPv4-mapped IPv6 addresses come
// back as IPv4: an IPv4 lookup also finds dual-stack IPv6 sockets (the kernel's TCP and UDP tables match on
// addresses and ports, not on the socket's family), so one request covers both.
std::optional<DiagEndpoint> ToDiagEndpoint(const sockaddr_storage& storage);

// AskSocketDiag for the socket of `protocol`, in one of `states` (a mask of 1 << state), whose request names
// `source` and `destination` as its ends (the family is theirs; the two must share it).
[[nodiscard]] Result<std::optional<inet_diag_msg>> AskSocketDiag(
    int protocol, uint32_t states, const DiagEndpoint& source, const DiagEndpoint& destination);

// While one lives, AskNetlink on its thread never waits: an answer that is not there as soon as the request has
// been sent is EWOULDBLOCK. The kernel answers sock_diag and connection tracking requests while it takes them,
// so the answer is there at once unless something is wrong; a thread that must never block (one that accepts
// connections) asks this way and leaves the rest to a thread that may wait.
class NetlinkWithoutWaiting final {
public:
    NetlinkWithoutWaiting();
    ~NetlinkWithoutWaiting();
    NetlinkWithoutWaiting(const NetlinkWithoutWaiting&) = delete;
    NetlinkWithoutWaiting& operator=(const NetlinkWithoutWaiting&) = delete;

private:
    const bool m_before;
};

} // namespace corvantis
