#pragma once

#include "platform/Result.h"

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

} // namespace corvantis
