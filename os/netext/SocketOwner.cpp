#include "os/netext/SocketOwner.h"

#include "os/netext/NetlinkQuery.h"
#include "platform/ProcessInfo.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvantis {

namespace {

// The answer must be the socket asked for: a TCP lookup falls back on a listener bound to the local port, and
// a UDP one accepts a socket that is not connected (its peer port reads 0).
bool IsTheClient(int protocol, const inet_diag_msg& message, const DiagEndpoint& local, const DiagEndpoint& remote)
{
    if (message.idiag_inode == 0)
        return false; // closed by its process (a TCP socket still finishing); nobody owns it
    if (message.id.idiag_sport != local.port)
        return false;
    if (protocol == IPPROTO_UDP && message.id.idiag_dport == 0)
        return true;
    return message.id.idiag_dport == remote.port;
}

} // namespace

Result<std::optional<SocketIdentity>> LookUpSocket(
    int protocol, const sockaddr_storage& clientLocal, const sockaddr_storage& clientRemote)
{
    if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP)
        return std::optional<SocketIdentity>();
    std::optional<DiagEndpoint> local = ToDiagEndpoint(clientLocal);
    std::optional<DiagEndpoint> remote = ToDiagEndpoint(clientRemote);
    if (!local || !remote || local->family != remote->family)
        return std::optional<SocketIdentity>();

    // The kernel looks TCP sockets up as a packet from the peer would find them, with the request's source as
    // the socket's own end, but UDP ones with the request's source as the packet's sender: the peer.
    const DiagEndpoint& source = protocol == IPPROTO_TCP ? *local : *remote;
    const DiagEndpoint& destination = protocol == IPPROTO_TCP ? *remote : *local;
    Result<std::optional<inet_diag_msg>> answer = AskSocketDiag(protocol, ~0u, source, destination);
    if (!answer)
        return answer.status();
    if (!answer->has_value())
        return std::optional<SocketIdentity>();
    const inet_diag_msg& message = **answer;
    if (!IsTheClient(protocol, message, *local, *remote))
        return std::optional<SocketIdentity>();
    return std::optional(SocketIdentity { static_cast<uid_t>(message.idiag_uid), message.idiag_inode });
}

bool SocketExists(
    int protocol, const sockaddr_storage& clientLocal, const sockaddr_storage& clientRemote, uint64_t inode)
{
    // A lookup that failed cannot tell: the socket counts as there until a later check finds it gone.
    Result<std::optional<SocketIdentity>> socket = LookUpSocket(protocol, clientLocal, clientRemote);
    if (!socket.ok())
        return true;
    return socket.value() && (inode == 0 || socket.value()->inode == inode);
}

namespace {

template <typename Number> std::optional<Number> ParseNumber(std::string_view text)
{
    Number value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The inode a descriptor link names ("socket:[12345]"), or nothing for any other kind of descriptor.
std::optional<uint64_t> SocketInodeOfLink(int directory, const char* name)
{
    // The longest socket link ("socket:[" + 20 digits + "]") fits well; anything longer is not one.
    char target[64];
    ssize_t length = ::readlinkat(directory, name, target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target)
        return std::nullopt;
    constexpr std::string_view kPrefix = "socket:[";
    std::string_view link(target, static_cast<std::size_t>(length));
    if (link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']')
        return std::nullopt;
    return ParseNumber<uint64_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1));
}

bool HoldsSocket(pid_t pid, int fd, uint64_t inode)
{
    return SocketInodeOfLink(AT_FDCWD, procPath(pid, "fd/" + std::to_string(fd)).c_str()) == inode;
}

// Whether `uid` is the real or effective user of process `pid` (the "Uid:" line of its status lists the real,
// effective, saved and file-system user ids); false for a process that has gone.
Result<bool> RunsAs(pid_t pid, uid_t uid)
{
    Result<std::string> status = readProcessFile(procPath(pid, "status"));
    if (!status) {
        if (IsProcessGone(status.status().errnum()))
            return false;
        return status.status();
    }
    constexpr std::string_view kUidLine = "\nUid:";
    std::size_t start = status->find(kUidLine);
    if (start == std::string::npos)
        return false;
    std::string_view line(*status);
    line.remove_prefix(start + kUidLine.size());
    line = line.substr(0, line.find('\n'));
    for (int field = 0; field < 2; ++field) {
        std::size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string_view::npos)
            return false;
        line.remove_prefix(begin);
        std::size_t end = line.find_first_of(" \t");
        std::string_view word = line.substr(0, end);
        if (ParseNumber<uid_t>(word) == uid)
            return true;
        line.remove_prefix(word.size());
    }
    return false;
}

Status Failed(int err, const std::string& what)
{
    return Status::error(err, what + ": " + std::strerror(err));
}

struct DirCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::optional<int> NumericName(const char* name)
{
    std::optional<int> number = ParseNumber<int>(name);
    if (!number || *number < 0)
        return std::nullopt;
    return number;
}

} // namespace

SocketProcessFinder::SocketProcessFinder(std::size_t capacity, std::chrono::milliseconds handOverWait)
    : m_capacity(capacity == 0 ? 1 : capacity)
    , m_handOverWait(handOverWait)
{
}

SocketProcessFinder::SocketProcessFinder(std::shared_ptr<SocketHolders> holders, std::chrono::milliseconds handOverWait)
    : m_capacity(holders ? 1 : kDefaultCapacity)
    , m_handOverWait(handOverWait)
    , m_holders(std::move(holders))
    , m_identities(ProcessIdentityCache::kDefaultCapacity, ProcessIdentityCache::kDefaultSweepInterval,
          m_holders
              ? ProcessIdentityCache::MarksReader([holders = m_holders](pid_t pid) { return holders->marks(pid); })
              : ProcessIdentityCache::MarksReader())
{
}

namespace {

// The processes looked at first for a socket opened since the last scan.
constexpr std::size_t kRecentProcesses = 16;
// The latest holders IdentifyKnownFlowOwner looks among: an application opening one connection after another is
// the latest, and a miss costs its caller no more than a few link checks.
constexpr std::size_t kHoldersKnownAtOnce = 4;
// The longest pause between two looks for a socket that no process holds: a socket handed over is mostly taken
// within a few milliseconds, caught by the first rounds; one that nobody takes costs a look at its user's
// processes four times a second.
constexpr std::chrono::milliseconds kLongestHandOverPause { 256 };

// What a descriptor folder showed: nothing (it has gone, or is not ours to read), no descriptor, or some.
enum class Folder { Unread, Empty, Listed };

// Adds the sockets listed in the descriptor folder `path` of process `pid` to `scanned`.
template <typename Sockets> Status ScanDescriptors(pid_t pid, const std::string& path, Sockets& scanned, Folder& seen)
{
    seen = Folder::Unread;
    DirPtr fds(::opendir(path.c_str()));
    if (!fds)
        return IsProcessGone(errno) ? Status() : Failed(errno, "cannot open " + path);
    seen = Folder::Empty;
    for (;;) {
        errno = 0;
        const dirent* fdEntry = ::readdir(fds.get());
        if (!fdEntry)
            return errno == 0 || IsProcessGone(errno) ? Status() : Failed(errno, "cannot read " + path);
        std::optional<int> fd = NumericName(fdEntry->d_name);
        if (!fd)
            continue;
        seen = Folder::Listed;
        if (std::optional<uint64_t> socket = SocketInodeOfLink(::dirfd(fds.get()), fdEntry->d_name))
            scanned.emplace(*socket, typename Sockets::mapped_type { pid, *fd }); // a shared socket keeps the first
    }
}

// Adds the sockets process `pid` holds to `scanned`; a process that has gone (or is not ours to read) adds none.
template <typename Sockets> Status ScanProcess(pid_t pid, Sockets& scanned)
{
    Folder seen = Folder::Unread;
    if (Status status = ScanDescriptors(pid, procPath(pid, "fd"), scanned, seen); !status.ok() || seen != Folder::Empty)
        return status;
    // A process whose main thread has ended lists no descriptor in its own folder, though its other threads
    // still hold them: each thread that runs lists them in its own. The threads share one table, so the first
    // that lists any is enough.
    const std::string path = procPath(pid, "task");
    DirPtr tasks(::opendir(path.c_str()));
    if (!tasks)
        return IsProcessGone(errno) ? Status() : Failed(errno, "cannot open " + path);
    for (;;) {
        errno = 0;
        const dirent* taskEntry = ::readdir(tasks.get());
        if (!taskEntry)
            return errno == 0 || IsProcessGone(errno) ? Status() : Failed(errno, "cannot read " + path);
        const std::optional<int> thread = NumericName(taskEntry->d_name);
        if (!thread || *thread == pid)
            continue;
        if (Status status = ScanDescriptors(pid, path + "/" + taskEntry->d_name + "/fd", scanned, seen);
            !status.ok() || seen == Folder::Listed)
            return status;
    }
}

} // namespace

std::optional<pid_t> SocketProcessFinder::knownHolder(uid_t uid, uint64_t inode, std::size_t processes)
{
    if (m_holders)
        return m_holders->knownHolder(uid, inode, processes);
    if (inode == 0)
        return std::nullopt;
    std::optional<Holder> cached;
    {
        MutexLock lock(m_mutex);
        auto found = m_cache.find(inode);
        if (found != m_cache.end())
            cached = found->second;
    }
    if (cached) {
        if (HoldsSocket(cached->pid, cached->fd, inode))
            return cached->pid;
        MutexLock lock(m_mutex);
        auto found = m_cache.find(inode);
        // Another thread may have put a fresher answer there meanwhile; only the one checked goes.
        if (found != m_cache.end() && found->second.pid == cached->pid && found->second.fd == cached->fd)
            m_cache.erase(found);
    }

    std::vector<Recent> recent;
    {
        MutexLock lock(m_mutex);
        recent.assign(m_recent.begin(), m_recent.begin() + std::min(processes, m_recent.size()));
    }
    // One link check per process and number first: a look at a process's descriptors reads its user, lists
    // the directory and reads every link in it. Only processes found for this very user (for any, when asked
    // for root) are taken without a look at their user.
    for (const int step : { 0, 1 }) {
        for (const Recent& latest : recent) {
            if (uid != 0 && latest.uid != uid)
                continue;
            const Holder holder { latest.holder.pid, latest.holder.fd + step };
            if (HoldsSocket(holder.pid, holder.fd, inode)) {
                noteRecent(holder, uid);
                return holder.pid;
            }
        }
    }
    return std::nullopt;
}

Result<std::optional<pid_t>> SocketProcessFinder::lookUp(uid_t uid, uint64_t inode, Reach reach)
{
    if (m_holders)
        return m_holders->lookUp(uid, inode, reach == Reach::UserThenEveryone);
    if (inode == 0)
        return std::optional<pid_t>();
    const bool everyone = reach == Reach::UserThenEveryone && uid != 0;
    if (std::optional<pid_t> known = knownHolder(uid, inode))
        return known;
    // The link checks among every latest holder, whatever its user: two system calls each.
    if (everyone) {
        if (std::optional<pid_t> known = knownHolder(0, inode))
            return known;
    }
    Result<std::optional<pid_t>> recent = lookAmongRecent(uid, inode);
    if (!recent || recent.value())
        return recent;
    return walkProcesses(uid, inode, everyone);
}

Result<std::optional<pid_t>> SocketProcessFinder::lookAmongRecent(uid_t uid, uint64_t inode)
{
    std::vector<Recent> recent;
    {
        MutexLock lock(m_mutex);
        recent.assign(m_recent.begin(), m_recent.end());
    }
    for (const Recent& latest : recent) {
        const pid_t pid = latest.holder.pid;
        if (uid != 0) {
            Result<bool> runsAs = RunsAs(pid, uid);
            if (!runsAs)
                return runsAs.status();
            if (!runsAs.value())
                continue;
        }
        Sockets scanned;
        if (Status status = ScanProcess(pid, scanned); !status.ok())
            return status;
        if (auto found = scanned.find(inode); found != scanned.end()) {
            noteRecent(found->second, uid);
            remember(scanned, inode);
            return std::optional(pid);
        }
    }
    return std::optional<pid_t>();
}

Result<std::optional<pid_t>> SocketProcessFinder::walkProcesses(uid_t uid, uint64_t inode, bool everyone)
{
    // Every process, read to the end: a process skipped for an error could be the very one that holds it. The
    // processes of other users are read only when none of the user's holds it, but listed on the same walk.
    Sockets scanned;
    std::vector<pid_t> others;
    DirPtr proc(::opendir("/proc"));
    if (!proc)
        return Failed(errno, "cannot open /proc");
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(proc.get());
        if (!entry) {
            if (errno != 0)
                return Failed(errno, "cannot read /proc");
            break;
        }
        std::optional<int> pid = NumericName(entry->d_name);
        if (!pid)
            continue;
        if (uid != 0) {
            Result<bool> runsAs = RunsAs(*pid, uid);
            if (!runsAs)
                return runsAs.status();
            if (!runsAs.value()) {
                if (everyone)
                    others.push_back(*pid);
                continue;
            }
        }
        if (Status status = ScanProcess(*pid, scanned); !status.ok())
            return status;
    }
    if (everyone && !scanned.contains(inode)) {
        for (const pid_t pid : others) {
            if (Status status = ScanProcess(pid, scanned); !status.ok())
                return status;
        }
    }
    remember(scanned, inode);
    auto found = scanned.find(inode);
    if (found == scanned.end())
        return std::optional<pid_t>();
    noteRecent(found->second, uid);
    return std::optional(found->second.pid);
}

void SocketProcessFinder::named(uid_t uid, uint64_t inode)
{
    // Once per connection: one hold of the lock for both steps.
    MutexLock lock(m_mutex);
    const auto found = m_cache.find(inode);
    if (found == m_cache.end())
        return;
    const Holder holder = found->second;
    m_cache.erase(found);
    noteRecentLocked(holder, uid);
}

bool SocketProcessFinder::remembers(uint64_t inode) const
{
    MutexLock lock(m_mutex);
    return m_cache.contains(inode);
}

void SocketProcessFinder::noteRecent(const Holder& holder, uid_t uid)
{
    MutexLock lock(m_mutex);
    noteRecentLocked(holder, uid);
}

void SocketProcessFinder::noteRecentLocked(const Holder& holder, uid_t uid)
{
    std::erase_if(m_recent, [&](const Recent& recent) { return recent.holder.pid == holder.pid; });
    m_recent.push_front({ holder, uid });
    if (m_recent.size() > kRecentProcesses)
        m_recent.pop_back();
}

void SocketProcessFinder::remember(const Sockets& scanned, uint64_t inode)
{
    MutexLock lock(m_mutex);
    if (m_cache.size() + scanned.size() > m_capacity)
        m_cache.clear();
    // Where not all fit, the holder of the socket asked for comes first: a program that opened one connection
    // is the likeliest to open the next, and another scan of every process would be the price of missing it.
    std::optional<pid_t> holderPid;
    if (auto wanted = scanned.find(inode); wanted != scanned.end()) {
        m_cache.insert_or_assign(wanted->first, wanted->second);
        holderPid = wanted->second.pid;
    }
    for (const bool theHolders : { true, false }) {
        for (const auto& [socket, holder] : scanned) {
            if (m_cache.size() >= m_capacity)
                return;
            if ((holder.pid == holderPid) == theHolders)
                m_cache.insert_or_assign(socket, holder);
        }
    }
}

FlowMetaData OwnerLookupFailed(const Status& status)
{
    FlowMetaData metaData;
    const char* name = ::strerrorname_np(status.errnum());
    metaData.ownerLookupError = status.message() + (name ? std::string(" (") + name + ")" : std::string());
    return metaData;
}

std::optional<FlowMetaData> IdentifyFlowOwnerRound(SocketProcessFinder& finder, FlowOwnerLookup& lookup)
{
    try {
        Result<std::optional<SocketIdentity>> socket
            = LookUpSocket(lookup.protocol, lookup.clientLocal, lookup.clientRemote);
        if (!socket)
            return OwnerLookupFailed(socket.status());
        if (!socket.value())
            return FlowMetaData {}; // closed: nobody to name
        lookup.socket = socket.value();
        const uid_t uid = socket.value()->uid;
        const uint64_t inode = socket.value()->inode;
        // A socket handed to a process of another user is held there: the descriptor alone proves the holder.
        // Every process is looked at once for a flow, in its second round: the first looks among the user's own
        // processes, where nearly every socket is, and tells soon whether the socket is on its way. A socket
        // still on its way after that is looked for among its user's processes, so that a socket nobody takes
        // costs no walk of every process's descriptors in each round.
        const bool everyone = !lookup.walkedEveryone && lookup.mayWait && lookup.rounds > 0;
        ++lookup.rounds;
        Result<std::optional<pid_t>> pid = finder.lookUp(
            uid, inode, everyone ? SocketProcessFinder::Reach::UserThenEveryone : SocketProcessFinder::Reach::User);
        if (everyone && uid != 0)
            lookup.walkedEveryone = true;
        if (!pid)
            return OwnerLookupFailed(pid.status());
        if (pid.value()) {
            Result<std::optional<FlowMetaData>> owner = finder.identities().identify(*pid.value(), uid, inode);
            if (!owner)
                return OwnerLookupFailed(owner.status());
            if (owner.value()) {
                finder.named(uid, inode);
                return std::move(*owner.value());
            }
        }
        // The socket is there, but no process holds it just now: it is on its way to another (a descriptor
        // passed over a local socket, as servers hand connections to their workers), or its holder ended
        // and a process that shares it holds it still. Asked again until it arrives or is closed.
        if (!lookup.mayWait)
            return OwnerLookupFailed(Status::error(EAGAIN, "no process holds the socket, " + lookup.noWaitReason));
        const auto now = std::chrono::steady_clock::now();
        // Not before every process has been looked at once, however long the first round took.
        const bool everywhere = lookup.walkedEveryone || uid == 0;
        if (now >= lookup.deadline && everywhere)
            return OwnerLookupFailed(Status::error(ETIMEDOUT, "no process took over the socket in time"));
        lookup.nextRound = now
            + std::clamp<std::chrono::steady_clock::duration>(
                lookup.deadline - now, std::chrono::steady_clock::duration::zero(), lookup.pause);
        lookup.pause = std::min(lookup.pause * 2, kLongestHandOverPause);
        return std::nullopt;
    } catch (...) {
        return OwnerLookupFailed(Status::error(ENOMEM, "out of memory reading /proc"));
    }
}

FlowMetaData IdentifyFlowOwner(SocketProcessFinder& finder, int protocol, const sockaddr_storage& clientLocal,
    const sockaddr_storage& clientRemote)
{
    FlowOwnerLookup lookup(
        protocol, clientLocal, clientRemote, std::chrono::steady_clock::now() + finder.handOverWait());
    for (;;) {
        if (std::optional<FlowMetaData> owner = IdentifyFlowOwnerRound(finder, lookup))
            return std::move(*owner);
        std::this_thread::sleep_until(lookup.nextRound);
    }
}

namespace {

// The owner of the socket `inode` of `uid`, held by `pid`, when the finder's identities remember that process.
std::optional<FlowMetaData> RememberedOwner(SocketProcessFinder& finder, pid_t pid, uid_t uid, uint64_t inode)
{
    // Without the first argument's check: the kernel reads another process's arguments under that process's
    // memory-map lock, which its own threads may hold for long. A process named by its first argument is named by
    // a lookup round instead.
    std::optional<FlowMetaData> owner = finder.identities().remembered(pid, uid, inode, false);
    if (owner)
        finder.named(uid, inode);
    return owner;
}

} // namespace

std::optional<FlowMetaData> IdentifyKnownFlowOwner(SocketProcessFinder& finder, int protocol,
    const sockaddr_storage& clientLocal, const sockaddr_storage& clientRemote)
{
    try {
        Result<std::optional<SocketIdentity>> socket = LookUpSocket(protocol, clientLocal, clientRemote);
        if (!socket || !socket.value())
            return std::nullopt;
        const std::optional<pid_t> pid
            = finder.knownHolder(socket.value()->uid, socket.value()->inode, kHoldersKnownAtOnce);
        if (!pid)
            return std::nullopt;
        return RememberedOwner(finder, *pid, socket.value()->uid, socket.value()->inode);
    } catch (...) {
        return std::nullopt;
    }
}

KnownFlowOwnerQuestion AskKnownFlowOwner(SocketProcessFinder& finder, int protocol, const sockaddr_storage& clientLocal,
    const sockaddr_storage& clientRemote)
{
    KnownFlowOwnerQuestion asked;
    SocketHolders* holders = finder.holders();
    if (!holders) {
        // The finder reads the holders itself, with a few system calls and no other process to wait for.
        asked.owner = IdentifyKnownFlowOwner(finder, protocol, clientLocal, clientRemote);
        return asked;
    }
    try {
        Result<std::optional<SocketIdentity>> socket = LookUpSocket(protocol, clientLocal, clientRemote);
        if (!socket || !socket.value())
            return asked;
        asked.uid = socket.value()->uid;
        asked.inode = socket.value()->inode;
        asked.question = holders->askKnownHolder(asked.uid, asked.inode, kHoldersKnownAtOnce);
    } catch (...) {
    }
    return asked;
}

std::optional<FlowMetaData> KnownFlowOwnerAnswer(SocketProcessFinder& finder, KnownFlowOwnerQuestion& asked)
{
    SocketHolders* holders = finder.holders();
    if (!asked.question || !holders)
        return std::nullopt;
    try {
        const std::optional<pid_t> pid = holders->conclude(*asked.question);
        asked.question.reset();
        if (!pid)
            return std::nullopt;
        return RememberedOwner(finder, *pid, asked.uid, asked.inode);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace corvantis
