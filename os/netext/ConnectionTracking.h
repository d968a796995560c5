#pragma once

#include "platform/Result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <sys/socket.h>

namespace corvantis {

// Where a redirected connection really came from. The capture rules redirect an application's connection to the
// flow listener, and when two captured connections would then look the same from the listener's side (one
// client port to two destinations), connection tracking gives the later one another client port. The listener
// sees that port; the application's socket keeps its own, which is what the owner lookup must ask for.
//
// `local` and `peer` are the accepted connection's own address and its peer's, as getsockname and getpeername
// give them. The answer is the client's address and port as the application's socket has them, which equals
// `peer` when nothing was changed. Errors: ENOENT when connection tracking knows no such connection, and those of
// AskNetlink. Thread-safe.
[[nodiscard]] Result<sockaddr_storage> OriginalSource(
    int protocol, const sockaddr_storage& local, const sockaddr_storage& peer);

// Forgets the connections that connection tracking redirected to the flow listener at `port` (127.0.0.1 or ::1):
// once the listener's table is gone nothing translates their packets any more, and a new connection that happens
// to reuse one's addresses and ports would still be sent to the closed port (and refused) for as long as the entry
// lives, days for one that never saw its end. Returns how many were forgotten; errors: those of the netlink socket
// (EPERM without CAP_NET_ADMIN). Thread-safe.
[[nodiscard]] Result<std::size_t> ForgetRedirectedConnections(uint16_t port);

// Forgets the redirected connections whose loopback port nobody listens on any more: those a daemon that ended
// without its stop (killed, crashed) left, whose listener port is not known. Thread-safe.
[[nodiscard]] Result<std::size_t> ForgetAbandonedRedirections();

// The local ports of this network namespace's listening TCP sockets, as /proc/net/tcp and tcp6 show them;
// nothing when a table cannot be read.
[[nodiscard]] std::optional<std::set<uint16_t>> ListeningPorts();

} // namespace corvantis
