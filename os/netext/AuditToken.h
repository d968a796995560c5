#pragma once

#include "platform/ProcessInfo.h"
#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace corvantis {

// The identity of the process behind a flow, as the flow's metadata carries it: 32 bytes (the size the flow code
// checks) holding, in host byte order, the process id, its audit user id (/proc/PID/loginuid; 4294967295 when
// unset), its real user id, its start time (clock ticks since boot, field 22 of /proc/PID/stat) and the inode
// of the socket it opened, then four zero bytes. The start time pins the token to one process: once the process
// has exited and its pid was handed to another, the token no longer finds code.
struct AuditToken {
    static constexpr std::size_t kSize = 32;

    pid_t pid = -1;
    uint32_t auid = 0xFFFFFFFFu;
    uint32_t uid = 0xFFFFFFFFu;
    uint64_t startTime = 0;
    uint64_t socketInode = 0;

    // The token of the running process `pid` with the socket inode `inode`; nothing when the process cannot be
    // read (it has exited, or /proc does not show it).
    static std::optional<AuditToken> ForProcess(pid_t pid, uint64_t socketInode);
    // The same, telling why it failed: ESRCH when the process has ended, other errors (EMFILE, ENFILE, ENOMEM)
    // when it could not be read.
    static Result<AuditToken> Read(pid_t pid, uint64_t socketInode);
    // Read for a process whose start time the caller has just read: only the user ids are read here, unset for a
    // process that has gone, an error where they could not be read for another cause.
    static Result<AuditToken> Read(pid_t pid, uint64_t socketInode, uint64_t startTime);
    // The 32 bytes.
    std::vector<uint8_t> Bytes() const;
    // The token in `bytes`; nothing unless they are exactly kSize long.
    static std::optional<AuditToken> FromBytes(const std::vector<uint8_t>& bytes);

    // Whether the process with this pid is still the one the token was made for (its start time matches). What
    // was read of the pid before the check is that process's when it holds.
    bool StillRuns() const;
    // The path of the process's executable (/proc/PID/exe), while StillRuns(); nothing otherwise.
    std::optional<std::string> CodePath() const;
};

} // namespace corvantis
