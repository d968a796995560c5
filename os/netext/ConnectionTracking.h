#pragma once

#include "platform/Result.h"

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

} // namespace corvantis
