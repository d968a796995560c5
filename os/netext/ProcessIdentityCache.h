#pragma once

#include "os/netext/NEAppProxyFlow.h"
#include "platform/Mutex.h"
#include "platform/Result.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>

namespace corvantis {

// What tells one run of a program in a process from another: read afresh for every flow, where the rest of
// the identity is remembered. Reading it costs one small /proc file and one link.
struct ProcessMarks {
    // Clock ticks since boot: a pid handed on to a new process comes with another (unless within one tick).
    uint64_t startTime = 0;
    // The short command name the kernel keeps: set anew by every exec, and by a process that renames itself.
    std::string command;
    // Where exec laid out the code, the stack, the arguments and the environment (zero where this process may
    // not see them): laid out anew by every exec, mostly at other addresses.
    std::array<uint64_t, 10> layout {};
    // The executable (/proc/PID/exe); nothing where it cannot be read (a kernel thread, a process not ours to
    // see).
    std::optional<std::string> executable;

    bool operator==(const ProcessMarks&) const = default;
};

// The marks of process `pid`: ESRCH (or another error of /proc, EMFILE say) when they cannot be read. The
// executable is read first, so that a pid handed on meanwhile shows in the start time.
Result<ProcessMarks> ReadProcessMarks(pid_t pid);

// Who the processes behind flows are, remembered per process: a process that opens one connection after
// another is read once (its audit token's user ids, its names, its executable), and every later flow of the
// same pid reuses that while the process's marks (ProcessMarks) are the ones read with it, and the flow's
// socket was made by the same user. A pid now held by another process, or a process that has run exec() since,
// shows other marks and is read afresh; a process whose name the kernel cut short (15 bytes), whose name is
// taken from its first argument, has that argument read again too, as it may rewrite it. The user ids in the
// token are those read with the process: a process that changes its user makes its next sockets as that user,
// and is read again then.
//
// The cache keeps at most `capacity` processes, the ones used longest ago going first; a process found ended
// goes at once, and every `sweepInterval` the next read looks for ended processes among all it keeps.
//
// The marks come from `readMarks` (ReadProcessMarks unless another is given): a process without the privileges
// to read other users' executables asks one that has them. The rest of the identity is read from files any
// process may read.
//
// Thread-safe: /proc is read without the cache's lock, so that one slow read holds up no other lookup.
class ProcessIdentityCache final {
public:
    static constexpr std::size_t kDefaultCapacity = 2048;
    static constexpr std::chrono::milliseconds kDefaultSweepInterval { 30000 };
    using MarksReader = std::function<Result<ProcessMarks>(pid_t)>;

    explicit ProcessIdentityCache(std::size_t capacity = kDefaultCapacity,
        std::chrono::milliseconds sweepInterval = kDefaultSweepInterval, MarksReader readMarks = nullptr);
    ProcessIdentityCache(const ProcessIdentityCache&) = delete;
    ProcessIdentityCache& operator=(const ProcessIdentityCache&) = delete;

    // The metadata of a flow whose socket `inode`, made by `socketUid`, process `pid` holds: the audit token,
    // the executable's name (else the command name), its path and the process name; remembered or read.
    // Nothing when the process has ended meanwhile; an error when /proc could not be read (no descriptor
    // left, say). A process that cannot be named is not remembered.
    Result<std::optional<FlowMetaData>> identify(pid_t pid, uid_t socketUid, uint64_t inode);
    // identify from what is remembered alone: nothing unless the process is remembered and still the one it
    // was (checked as identify checks it). Without `readArguments`, a process named by its first argument, whose
    // check reads its arguments, is not told either.
    std::optional<FlowMetaData> remembered(pid_t pid, uid_t socketUid, uint64_t inode, bool readArguments = true);

    // Whether `pid` is remembered (whatever it now runs), and how many are.
    bool holds(pid_t pid) const;
    std::size_t size() const;

private:
    // What a flow's metadata says of a process, less the socket.
    struct Identity {
        uint32_t auid = 0;
        uint32_t uid = 0;
        std::string name;
        // With the path, the name the process goes by; neither when the executable could not be read.
        std::optional<std::string> codePath;
        std::string processName;
    };
    struct Entry {
        pid_t pid = -1;
        uid_t socketUid = 0;
        ProcessMarks marks;
        // The first argument, for a process whose name comes from it.
        std::optional<std::string> firstArgument;
        Identity identity;
    };
    using Entries = std::list<Entry>;

    // The entry of `pid` when it still describes the process whose marks are `marks`; drops it otherwise.
    std::optional<Entry> validEntry(pid_t pid, uid_t socketUid, const ProcessMarks& marks, bool readArguments = true);
    void remember(Entry entry);
    void sweepIfDue();
    // Drops the entry of `pid`: any, or only the one of the run that started at `startTime`.
    void forget(pid_t pid, std::optional<uint64_t> startTime);

    const std::size_t m_capacity;
    const std::chrono::milliseconds m_sweepInterval;
    const MarksReader m_readMarks;
    mutable Mutex m_mutex;
    Entries m_entries GUARDED_BY(m_mutex); // the latest used first
    std::unordered_map<pid_t, Entries::iterator> m_byPid GUARDED_BY(m_mutex);
    std::chrono::steady_clock::time_point m_lastSweep GUARDED_BY(m_mutex);
};

} // namespace corvantis
