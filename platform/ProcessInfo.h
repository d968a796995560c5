#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace corvantis {

// What the kernel tells about a running process through /proc. The answers describe the process at the time of
// the call; a pid may be reused as soon as its process has been reaped, so callers that hold a pid for longer
// must expect a different process behind it.
//
// Errors carry the errno of the failed call; a pid with no process behind it (never started, or ended and
// reaped) fails with ESRCH, a pid below 1 with EINVAL. Processes of other users may refuse some answers
// (EACCES). All functions are thread-safe.

// "/proc/PID/entry".
std::string procPath(pid_t pid, std::string_view entry);

// The whole of one of the files the kernel writes in one piece for each process (/proc/PID/stat, status, comm,
// cmdline, loginuid): they show a size of zero, and are read until a read comes back short. Not for files that
// list many records (/proc/net/tcp and the like), whose reads may come back short before the end.
[[nodiscard]] Result<std::string> readProcessFile(const std::string& path);

// The short command name the kernel keeps (`comm`): at most 15 bytes, taken from the executable's file name or
// set by the process itself, so it may hold any byte but NUL. The kernel's closing line break is removed.
[[nodiscard]] Result<std::string> readProcessName(pid_t pid);

// The full path of the executable the process runs, as the kernel names it (a file replaced or deleted since
// the start carries the kernel's " (deleted)" mark).
[[nodiscard]] Result<std::string> readProcessExePath(pid_t pid);

// The process's argument list, argv[0] first, as it stands in its memory now (a process may have rewritten
// it). Empty for kernel threads and for processes that have ended but are not yet reaped.
[[nodiscard]] Result<std::vector<std::string>> readProcessCmdline(pid_t pid);

// Errors of /proc that say the process asked about has gone (or is not ours to see), not that the read failed
// (for want of a descriptor, say).
[[nodiscard]] bool IsProcessGone(int err);

// The name a process goes by: its command name, or, when that is empty or may have been cut (15 characters or
// more), the file name of its first argument. Empty when neither can be read because the process has gone (or is
// not ours to see); an error when one of its files could not be read for another cause (no descriptor left, say),
// as a name made of the other file alone would be another name. A process that shows no arguments (one met while
// it starts, before its new program's name and arguments are in place) is asked again for a few milliseconds,
// which the caller waits.
[[nodiscard]] Result<std::string> lookUpProcessBsdName(pid_t pid);
// lookUpProcessBsdName with an empty name for an error too.
[[nodiscard]] std::string readProcessBsdName(pid_t pid);

// A /proc/PID/stat text split into its fields: the command name (field 2), which may itself hold blanks and
// parentheses, so that only the last ')' ends it, and the fields after it, split at blanks. Views into the text.
struct ProcessStat {
    std::string_view command;
    // The field that holds the process's start time, in clock ticks since boot.
    static constexpr int kStartTimeField = 22;

    // Field 3 on.
    std::vector<std::string_view> fieldsAfterName;

    // Field `number`, counted from 1 as proc(5) counts them; nothing where the text lacks it or it is no number.
    std::optional<uint64_t> field(int number) const;
};
// Nothing when the text holds no command name.
std::optional<ProcessStat> ParseProcessStat(std::string_view stat);

// The start time of process `pid` in clock ticks since boot; nothing when it cannot be read.
std::optional<uint64_t> ProcessStartTime(pid_t pid);
// The same, telling why it failed: ESRCH when there is no such process (EINVAL for a pid below 1), EBADMSG when
// its stat file cannot be parsed, and the errno of the read otherwise.
Result<uint64_t> ReadProcessStartTime(pid_t pid);

} // namespace corvantis
