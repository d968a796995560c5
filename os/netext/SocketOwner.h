#pragma once

#include "os/netext/NEAppProxyFlow.h"
#include "os/netext/OwnerLookupHelper.h"
#include "os/netext/ProcessIdentityCache.h"
#include "platform/Mutex.h"
#include "platform/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unordered_map>

namespace corvantis {

// The kernel's view of an application's socket: the user that created it and its inode (the number that
// /proc/PID/fd links name as "socket:[inode]").
struct SocketIdentity {
    uid_t uid = 0;
    uint64_t inode = 0;
};

// Asks the kernel (one sock_diag round trip) for the client socket of a captured flow: the IPPROTO_TCP or IPPROTO_UDP
// socket whose local address and port are `clientLocal` and whose peer is `clientRemote`, the address the application
// sent to. An unconnected UDP socket bound to `clientLocal` counts. IPv4 addresses, also when written as IPv4-mapped
// IPv6 ones, find IPv4 and dual-stack sockets alike. Nothing when no such socket exists, when it has been closed by
// its processes (a TCP socket closed but not yet gone), or for mixed or unknown address families; an error when the
// kernel could not be asked or did not answer (AskNetlink's errors: no descriptor left, dropped answers, a
// time-out). Waits at most about a second for the kernel's answer. Thread-safe: each thread keeps a netlink socket of
// its own.
Result<std::optional<SocketIdentity>> LookUpSocket(
    int protocol, const sockaddr_storage& clientLocal, const sockaddr_storage& clientRemote);

// Whether the client socket of a flow still exists and is held by a process (LookUpSocket finds it). With `inode`
// (not 0) only that very socket counts: one that took over its port after it was closed (of another process,
// say) is not it. True when the kernel could not be asked (LookUpSocket's error): a flow whose socket may still
// be in use is not taken for ended.
bool SocketExists(
    int protocol, const sockaddr_storage& clientLocal, const sockaddr_storage& clientRemote, uint64_t inode = 0);

// Finds the process that holds a socket, by its inode, through /proc/PID/fd. A scan reads the descriptors of
// every process whose real or effective user is the socket's user (every process for root) and remembers all
// the sockets it saw, so that the next flows of the same processes cost one link check instead of a scan. A
// remembered answer is checked against /proc before use and dropped when the process no longer holds the
// socket at that descriptor; one that holds up is given whatever the `uid` asked with, since the descriptor
// alone proves the holder. A socket opened since the last scan is looked for first among the processes that
// held the latest sockets found, since an application tends to open one connection after another: first one
// link check at the descriptor number each of them got its latest socket at and at the number after it (a socket
// closed before the next one opens leaves its number to it; one kept open leaves the next), then a look at their
// own descriptors, and only then a scan of every process. Those processes are looked at only for a user they run
// as; the link checks take only those found for that very user (any, when asked for root).
//
// Thread-safety: every member may be called from several threads at once; the cache is guarded by a mutex
// that no /proc scan holds, so concurrent misses may each scan.
class SocketProcessFinder final {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;
    static constexpr std::chrono::milliseconds kDefaultHandOverWait { 2000 };

    // `capacity` bounds how many sockets the cache remembers (at least one); once a scan would exceed it, the
    // cache starts over with that scan's sockets. `handOverWait` bounds how long IdentifyFlowOwner waits for a
    // process to take over a socket that none holds.
    explicit SocketProcessFinder(
        std::size_t capacity = kDefaultCapacity, std::chrono::milliseconds handOverWait = kDefaultHandOverWait);
    // A finder whose holders and process marks come from `holders` (the owner lookup helper, which may read
    // other users' processes): lookUp, knownHolder and the identities' marks ask it, and it keeps the cache of
    // sockets seen; remembers() is then always false and named() changes nothing here. Without `holders`, the
    // finder of the default capacity.
    explicit SocketProcessFinder(
        std::shared_ptr<SocketHolders> holders, std::chrono::milliseconds handOverWait = kDefaultHandOverWait);
    SocketProcessFinder(const SocketProcessFinder&) = delete;
    SocketProcessFinder& operator=(const SocketProcessFinder&) = delete;

    // Where a look for a socket's holder may go: the processes that run as the socket's user (every process for
    // root), or those first and then, on the same walk of /proc, every other process (a socket may have been
    // handed to a process of another user).
    enum class Reach { User, UserThenEveryone };

    // The pid of a process holding the socket `inode` created by `uid`; nothing when no process within `reach`
    // holds it (it was closed, or /proc does not show it to this process). An error when /proc could not be read
    // to the end (no descriptor left, say): the holder may be among what was not read. One walk of /proc at
    // most, each process looked at once.
    Result<std::optional<pid_t>> lookUp(uid_t uid, uint64_t inode, Reach reach = Reach::User);
    // lookUp without a look at any process's descriptors: only a remembered holder and the link checks among
    // the latest `processes` holders (at most the 16 kept), two system calls for each at most. Nothing when
    // those do not find it.
    std::optional<pid_t> knownHolder(uid_t uid, uint64_t inode, std::size_t processes = SIZE_MAX);
    // Where the holders come from, when another process tells them (nullptr: this finder reads them itself).
    SocketHolders* holders() const { return m_holders.get(); }

    // The owner of the socket `inode`, found for `uid`, has been named: its remembered holder goes, and that
    // process becomes the latest holder. A socket is looked up once for each of its flows, so its entry has
    // served; kept, it would stay after the socket closed until the cache filled, holding memory after a burst.
    // The next flow of the same socket, or the process's next socket, is found among the latest holders by a
    // link check.
    void named(uid_t uid, uint64_t inode);
    // Whether the holder of the socket `inode` is remembered.
    bool remembers(uint64_t inode) const;

    std::chrono::milliseconds handOverWait() const { return m_handOverWait; }
    // Who the holders found are, remembered per process.
    ProcessIdentityCache& identities() { return m_identities; }

private:
    // Where a socket was seen: the process and the descriptor number within it.
    struct Holder {
        pid_t pid = -1;
        int fd = -1;
    };
    using Sockets = std::unordered_map<uint64_t, Holder>;

    // A process that held one of the latest sockets found: where it held it, and the user it was found for.
    struct Recent {
        Holder holder;
        uid_t uid = 0;
    };

    // lookUp among the descriptors of the latest holders that run as `uid` (any, for root).
    Result<std::optional<pid_t>> lookAmongRecent(uid_t uid, uint64_t inode);
    // lookUp by a walk of /proc: the processes of `uid` (every process for root), then with `everyone` those of
    // the other users.
    Result<std::optional<pid_t>> walkProcesses(uid_t uid, uint64_t inode, bool everyone);
    // Adds `scanned` to the cache, `inode` first so that a scan larger than the capacity still keeps it.
    void remember(const Sockets& scanned, uint64_t inode);
    // Puts the process of `holder` first among the latest holders.
    void noteRecent(const Holder& holder, uid_t uid);
    void noteRecentLocked(const Holder& holder, uid_t uid) REQUIRES(m_mutex);

    const std::size_t m_capacity;
    const std::chrono::milliseconds m_handOverWait;
    const std::shared_ptr<SocketHolders> m_holders;
    mutable Mutex m_mutex;
    Sockets m_cache GUARDED_BY(m_mutex);
    std::deque<Recent> m_recent GUARDED_BY(m_mutex); // latest first, each pid once
    ProcessIdentityCache m_identities;
};

// One flow's owner lookup, asked in rounds (IdentifyFlowOwnerRound): what it was asked and how far it got.
struct FlowOwnerLookup {
    FlowOwnerLookup(int protocol, const sockaddr_storage& clientLocal, const sockaddr_storage& clientRemote,
        std::chrono::steady_clock::time_point deadline)
        : protocol(protocol)
        , clientLocal(clientLocal)
        , clientRemote(clientRemote)
        , deadline(deadline)
    {
    }

    int protocol;
    sockaddr_storage clientLocal;
    sockaddr_storage clientRemote;
    // The last moment a round may find the socket held by no process and still be asked again.
    std::chrono::steady_clock::time_point deadline;
    // False: the round after which a socket no process holds is not waited for (its user has too many such
    // sockets already); the lookup fails at once, and that round looks among the user's own processes alone.
    bool mayWait = true;
    // Why a lookup that may not wait fails when nobody holds its socket.
    std::string noWaitReason;
    // The rounds made, and whether the one walk of every process's descriptors this flow may cost has been made.
    int rounds = 0;
    bool walkedEveryone = false;
    // When the next round is due, once a round found the socket held by no process.
    std::chrono::steady_clock::time_point nextRound {};
    std::chrono::milliseconds pause { 1 };
    // The socket, once a round found it.
    std::optional<SocketIdentity> socket;
};

// One round of a flow's owner lookup: asks the kernel for the flow's socket, looks for its holder (one walk of
// /proc at most: the second round of a socket of a user other than root walks every process, the others only the
// processes of the socket's user) and reads who that holder is. The flow's metadata (as IdentifyFlowOwner gives
// it) when the round settles it; nothing when no process holds the socket just now (it is on its way from one
// process to another): the next round is due at `lookup.nextRound`, sooner at first and then at most every
// quarter second, the last one at the deadline. Never sleeps. Thread-safe as far as `finder` is.
std::optional<FlowMetaData> IdentifyFlowOwnerRound(SocketProcessFinder& finder, FlowOwnerLookup& lookup);
// One round of a flow's owner lookup, as the flow sources take it (IdentifyFlowOwnerRound over the daemon's finder):
// the metadata once settled, nothing when the socket must be looked for again at `lookup.nextRound`. Never sleeps.
using IdentifyRound = std::function<std::optional<FlowMetaData>(FlowOwnerLookup& lookup)>;

// Who opened a captured flow: finds the client socket, the process holding it and that process's audit token,
// executable name (the file name of /proc/PID/exe, else /proc/PID/comm), and with the executable's path (when it could
// be read) the name the process goes by (readProcessBsdName), which may wait a few milliseconds for a process in
// the middle of its start. The socket and its holder are found anew for every flow (a socket may be shared by
// the processes of a forking server, or handed on); who the holder is comes from the finder's identities. A socket that
// no process of its user holds is looked for among every process (it may have been handed to one of another user), and
// one that no process holds just now (passed to another process, which has not taken it yet) is asked for again until
// one does, for at most the finder's handOverWait: IdentifyFlowOwnerRound's rounds, slept between on the calling
// thread.
//
// An empty FlowMetaData (no token, no identifier, no error) when there is nobody to name: the socket has been
// closed, or its process has ended. When the owner could not be read because of an error (no descriptor left,
// a netlink failure, a time-out, a socket no process took over in time), the metadata carries only
// `ownerLookupError`, which names the cause. Thread-safe as far as `finder` is.
FlowMetaData IdentifyFlowOwner(SocketProcessFinder& finder, int protocol, const sockaddr_storage& clientLocal,
    const sockaddr_storage& clientRemote);

// IdentifyFlowOwner for a flow whose owner is named at once: its socket's holder is known to the finder
// (knownHolder, among the latest few holders) and that process to its identities
// (ProcessIdentityCache::remembered). Nothing otherwise, errors
// included, and IdentifyFlowOwner tells: it may scan /proc, read a process or wait for a hand-over. Costs a few
// system calls at most, and never waits.
std::optional<FlowMetaData> IdentifyKnownFlowOwner(SocketProcessFinder& finder, int protocol,
    const sockaddr_storage& clientLocal, const sockaddr_storage& clientRemote);

// IdentifyKnownFlowOwner for a caller that waits for many things at once and must not wait for another process:
// the owner told at once (`owner`), or a question to the finder's holders whose answer comes on
// `question->fd` (then KnownFlowOwnerAnswer), or neither, and IdentifyFlowOwner tells.
struct KnownFlowOwnerQuestion {
    std::optional<FlowMetaData> owner;
    std::optional<SocketHolders::Question> question;
    uid_t uid = 0;
    uint64_t inode = 0;
};
KnownFlowOwnerQuestion AskKnownFlowOwner(SocketProcessFinder& finder, int protocol, const sockaddr_storage& clientLocal,
    const sockaddr_storage& clientRemote);
// The owner the question's answer names, on the thread that asked it; nothing when the answer did not come
// (SocketHolders::answerCame) or names nobody known. The question is over either way.
std::optional<FlowMetaData> KnownFlowOwnerAnswer(SocketProcessFinder& finder, KnownFlowOwnerQuestion& asked);

// The metadata of a flow whose owner could not be read because of `status`: only `ownerLookupError`, which gives
// the error's text and its name ("... (EMFILE)").
FlowMetaData OwnerLookupFailed(const Status& status);

} // namespace corvantis
