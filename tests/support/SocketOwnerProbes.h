#pragma once

// Shorter questions to the owner lookup for tests that only ask whether something was found: an error counts as
// not found. The engine itself always tells an error from an absence (LookUpSocket, SocketProcessFinder::lookUp).

#include "os/netext/SocketOwner.h"

#include <cstdint>
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>

namespace corvantis::test {

// LookUpSocket with nothing for an error too.
inline std::optional<SocketIdentity> FindSocket(
    int protocol, const sockaddr_storage& clientLocal, const sockaddr_storage& clientRemote)
{
    Result<std::optional<SocketIdentity>> socket = LookUpSocket(protocol, clientLocal, clientRemote);
    return socket ? socket.value() : std::nullopt;
}

// `finder`.lookUp among the processes of `uid`, with nothing for an error too.
inline std::optional<pid_t> PidOf(SocketProcessFinder& finder, uid_t uid, uint64_t inode)
{
    Result<std::optional<pid_t>> pid = finder.lookUp(uid, inode);
    return pid ? pid.value() : std::nullopt;
}

// The same asked of a finder that remembers nothing yet.
inline std::optional<pid_t> PidOfFresh(uid_t uid, uint64_t inode)
{
    SocketProcessFinder finder;
    return PidOf(finder, uid, inode);
}

} // namespace corvantis::test
