/*
 * Answers "which process holds this socket" and "what marks this process's run" across a socket
 * pair: the engine side sends one fixed request per channel and reads one reply, and the forked
 * helper side answers each channel on its own thread with SocketProcessFinder and
 * ReadProcessMarks. Channels sit in two pools, quick and general, held in free and owing lists
 * under one mutex and condition variable. A holder's reply carries that holder's marks, which are
 * parked in a thread-local slot so that the next marks() call for that pid on the same thread and
 * client needs no second question. Known-holder questions may be given up; their channel then owes
 * a late answer, which is read and thrown away before the channel is used again. The first notice
 * of a closed or broken channel sets m_ended, wakes every waiter and runs onEnded once.
 */
#include "os/netext/OwnerLookupHelper.h"

#include "os/netext/SocketOwner.h"
#include "platform/Capabilities.h"
#include "platform/SystemLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace corvantis {

namespace {

using owner_lookup::Kind;
using owner_lookup::Outcome;
using owner_lookup::Reply;
using owner_lookup::Request;

// The marks that came with the latest holder's answer on this thread, for the marks() that follows it.
struct MarksSlot {
    // The slot serves only a marks() call on the same client for the same pid; when marks is
    // empty, status holds the reason the helper could not read them.
    const OwnerLookupClient* client = nullptr;
    pid_t pid = 0;
    std::optional<ProcessMarks> marks;
    Status status;
};
// The slot is per thread, so a lookup on one thread never hands its marks to another. lookUp,
// conclude and a knownHolder that could not ask all clear it first.
thread_local std::optional<MarksSlot> t_slot;

ProcessMarks MarksFrom(const owner_lookup::Marks& marks)
{
    ProcessMarks out;
    out.startTime = marks.startTime;
    out.command = marks.command;
    out.layout = marks.layout;
    out.executable = marks.executable;
    return out;
}

owner_lookup::Marks MarksOf(const ProcessMarks& marks)
{
    owner_lookup::Marks out;
    out.startTime = marks.startTime;
    out.command = marks.command;
    out.layout = marks.layout;
    out.executable = marks.executable;
    return out;
}

Reply Failed(Kind kind, const Status& status)
{
    Reply reply;
    reply.kind = kind;
    reply.outcome = Outcome::Failed;
    // A status with no positive errnum still goes out as EIO, so a Failed reply always carries a
    // positive errnum.
    reply.errnum = status.errnum() > 0 ? status.errnum() : EIO;
    reply.message = status.message();
    return reply;
}

// A holder found: its marks, or why they could not be read.
Reply Found(Kind kind, pid_t pid)
{
    Reply reply;
    reply.kind = kind;
    reply.outcome = Outcome::Found;
    reply.pid = pid;
    // Failing to read the marks does not fail the answer: the pid is still returned, with errnum
    // and message saying why the marks are missing.
    Result<ProcessMarks> marks = ReadProcessMarks(pid);
    if (marks) {
        reply.marks = MarksOf(marks.value());
    } else {
        reply.errnum = marks.status().errnum() > 0 ? marks.status().errnum() : EIO;
        reply.message = marks.status().message();
    }
    return reply;
}

Status HelperEnded()
{
    return Status::error(ECONNRESET, "the owner lookup helper has ended");
}

} // namespace

// A quick count at or above the channel count becomes 0. For example, 3 channels with 3 quick
// gives 0 quick, so the general pool always keeps a channel.
OwnerLookupClient::OwnerLookupClient(
    std::vector<UniqueFd> channels, pid_t helper, std::size_t quickChannels, std::chrono::milliseconds atOnceWait)
    : m_helper(helper)
    , m_channels(std::move(channels))
    , m_quickCount(quickChannels < m_channels.size() ? quickChannels : 0)
    , m_atOnceWait(atOnceWait)
{
    // The lists are guarded by m_mutex, so they are filled under it even though no other thread
    // can see the object yet.
    MutexLock lock(m_mutex);
    for (std::size_t i = 0; i < m_channels.size(); ++i)
        (i < m_quickCount ? m_freeQuick : m_free).push_back(m_channels[i].get());
}

OwnerLookupClient::~OwnerLookupClient() = default;

void OwnerLookupClient::setOnEnded(std::function<void()> onEnded)
{
    MutexLock lock(m_mutex);
    m_onEnded = std::move(onEnded);
}

// With no quick channels, both kinds of question share the general lists.
std::vector<int>& OwnerLookupClient::freeOf(bool quick)
{
    return quick && m_quickCount > 0 ? m_freeQuick : m_free;
}

std::vector<int>& OwnerLookupClient::owingOf(bool quick)
{
    return quick && m_quickCount > 0 ? m_owingQuick : m_owing;
}

// Waits on m_freed until the helper has ended or this pool has a free or owing channel, and
// prefers a free one. Example: free is empty and owing is {7}, so it takes 7 and then blocks
// outside the lock until 7's late answer is read.
int OwnerLookupClient::acquire(bool quick)
{
    int fd = -1;
    {
        MutexLock lock(m_mutex);
        m_freed.wait(m_mutex, [&] {
            m_mutex.assertHeld();
            return m_ended || !freeOf(quick).empty() || !owingOf(quick).empty();
        });
        if (m_ended)
            return -1;
        std::vector<int>& from = freeOf(quick).empty() ? owingOf(quick) : freeOf(quick);
        fd = from.back();
        from.pop_back();
        // The address comparison tells which of the two lists the channel came from.
        if (&from == &freeOf(quick))
            return fd;
    }
    // A caller that may wait takes a channel that owes an answer when no other is free: the helper answers its
    // questions in turn, so the answer owed comes before this caller's.
    return settleOwed(fd, true) ? fd : -1;
}

int OwnerLookupClient::tryAcquire(bool quick)
{
    MutexLock lock(m_mutex);
    if (m_ended)
        return -1;
    if (std::vector<int>& free = freeOf(quick); !free.empty()) {
        const int fd = free.back();
        free.pop_back();
        return fd;
    }
    std::vector<int>& owing = owingOf(quick);
    // Each owing channel is only peeked at with MSG_DONTWAIT. A channel whose answer has not come
    // stays in the list, and erasing is safe because the function returns at once.
    for (auto it = owing.begin(); it != owing.end(); ++it) {
        const int fd = *it;
        // Only a look whether the answer has come: no wait under the lock.
        if (settleOwed(fd, false)) {
            owing.erase(it);
            return fd;
        }
    }
    return -1;
}

bool OwnerLookupClient::settleOwed(int fd, bool wait)
{
    // The buffer holds any valid reply whole. Its contents are discarded unread, since the asker
    // that wanted them has already given up.
    uint8_t late[owner_lookup::kMaxReplySize + 1];
    const ssize_t received = retryOnEintr([&] { return ::recv(fd, late, sizeof late, wait ? 0 : MSG_DONTWAIT); });
    if (received > 0)
        return true;
    // Otherwise the answer has not come yet (only without waiting), or the channel has closed or broken: the
    // helper has ended. A look without waiting may be made under the lock, and leaves telling that to the next
    // question that waits.
    if (wait)
        ended();
    return false;
}

// Both pools share one condition variable, so every waiter wakes and checks its own pool again.
void OwnerLookupClient::release(int fd, bool quick)
{
    MutexLock lock(m_mutex);
    freeOf(quick).push_back(fd);
    m_freed.signalAll();
}

void OwnerLookupClient::owes(int fd, bool quick)
{
    MutexLock lock(m_mutex);
    owingOf(quick).push_back(fd);
    m_freed.signalAll();
}

// The m_ended check lets only the first caller take and run the callback, and it runs after the
// lock is released.
void OwnerLookupClient::ended()
{
    std::function<void()> onEnded;
    {
        MutexLock lock(m_mutex);
        if (m_ended)
            return;
        m_ended = true;
        onEnded = std::move(m_onEnded);
        m_freed.signalAll();
    }
    if (onEnded)
        onEnded();
}

Status OwnerLookupClient::send(int fd, const Request& request)
{
    const std::optional<std::vector<uint8_t>> bytes = owner_lookup::EncodeRequest(request);
    if (!bytes)
        return Status::error(EINVAL, "invalid owner lookup question");
    // One question in flight on a channel: its buffer always has room for the next one.
    const ssize_t sent
        = retryOnEintr([&] { return ::send(fd, bytes->data(), bytes->size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
    // A failed or short send, including EPIPE from a closed peer (MSG_NOSIGNAL keeps that from
    // raising SIGPIPE), is reported as the helper having ended.
    if (sent != static_cast<ssize_t>(bytes->size()))
        return HelperEnded();
    return Status();
}

Result<Reply> OwnerLookupClient::decode(Kind kind, const std::vector<uint8_t>& answer, ssize_t received) const
{
    // Zero bytes means the helper closed its end, and a negative count means the channel broke;
    // both count as the helper having ended.
    if (received <= 0)
        return HelperEnded();
    std::optional<Reply> reply
        = owner_lookup::DecodeReply(std::span<const uint8_t>(answer.data(), static_cast<std::size_t>(received)));
    // A reply to a different kind of question fails like bytes that do not decode.
    if (!reply || reply->kind != kind)
        return Status::error(EBADMSG, "the owner lookup helper's answer does not decode");
    return std::move(*reply);
}

Result<Reply> OwnerLookupClient::exchange(int fd, const Request& request, int waitMs)
{
    if (Status status = send(fd, request); !status.ok())
        return status;
    if (waitMs >= 0) {
        pollfd answered { fd, POLLIN, 0 };
        // A poll that fails is taken for an answer that did not come: the question has gone, and a read now
        // could wait for it.
        if (retryOnEintr([&] { return ::poll(&answered, 1, waitMs); }) <= 0)
            return Status::error(ETIMEDOUT, "the owner lookup helper did not answer at once");
    }
    // One byte past the largest valid reply lets an oversized datagram come in longer than any
    // valid size, so the codec rejects it instead of decoding a cut-off prefix.
    std::vector<uint8_t> answer(owner_lookup::kMaxReplySize + 1);
    const ssize_t received = retryOnEintr([&] { return ::recv(fd, answer.data(), answer.size(), 0); });
    return decode(request.kind, answer, received);
}

// HolderOf may walk every process, so it alone takes the general pool. The channel is released
// even after a failure, because an unbounded wait means no answer is left owing on it.
Result<Reply> OwnerLookupClient::ask(const Request& request)
{
    const bool quick = request.kind != Kind::HolderOf;
    const int fd = acquire(quick);
    if (fd < 0)
        return HelperEnded();
    Result<Reply> reply = exchange(fd, request, -1);
    release(fd, quick);
    if (!reply && reply.status().errnum() == ECONNRESET)
        ended();
    return reply;
}

// Failed becomes an error status, None becomes an empty pid, and Found parks its marks, or the
// reason they are missing, in this thread's slot.
Result<std::optional<pid_t>> OwnerLookupClient::holderFrom(Result<Reply> reply)
{
    if (!reply)
        return reply.status();
    if (reply->outcome == Outcome::Failed)
        return Status::error(reply->errnum, reply->message);
    if (reply->outcome == Outcome::None)
        return std::optional<pid_t>();
    MarksSlot slot;
    slot.client = this;
    slot.pid = reply->pid;
    if (reply->marks)
        slot.marks = MarksFrom(*reply->marks);
    else
        slot.status = Status::error(reply->errnum, reply->message);
    t_slot = std::move(slot);
    return std::optional<pid_t>(reply->pid);
}

Result<std::optional<pid_t>> OwnerLookupClient::lookUp(uid_t uid, uint64_t inode, bool everyone)
{
    t_slot.reset();
    // Inode 0 is answered with no holder without asking, since the request layout forbids it.
    if (inode == 0)
        return std::optional<pid_t>();
    return holderFrom(ask(Request { Kind::HolderOf, uid, inode, 0, 0, everyone && uid != 0 }));
}

std::optional<pid_t> OwnerLookupClient::knownHolder(uid_t uid, uint64_t inode, std::size_t processes)
{
    std::optional<Question> question = askKnownHolder(uid, inode, processes);
    if (!question) {
        t_slot.reset();
        return std::nullopt;
    }
    pollfd answered { question->fd, POLLIN, 0 };
    // poll takes an int timeout, so the wait is clamped. The default of 20 ms passes through as
    // 20.
    const int waitMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(m_atOnceWait.count(), INT_MAX));
    // A poll that fails is taken for an answer that did not come: the channel then owes it.
    if (retryOnEintr([&] { return ::poll(&answered, 1, waitMs); }) > 0)
        (void)answerCame(*question);
    return conclude(*question);
}

std::optional<SocketHolders::Question> OwnerLookupClient::askKnownHolder(
    uid_t uid, uint64_t inode, std::size_t processes)
{
    if (inode == 0)
        return std::nullopt;
    // Counts above 32 bits are clamped to UINT32_MAX, which the helper turns back into SIZE_MAX.
    // For example, SIZE_MAX on a 64-bit build goes out as UINT32_MAX and comes back as SIZE_MAX.
    const uint32_t count = processes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(processes);
    const int fd = tryAcquire(true);
    if (fd < 0)
        return std::nullopt;
    // A failed send returns the channel to the free list, but the client is marked ended, so it is
    // never handed out again.
    if (!send(fd, Request { Kind::KnownHolderOf, uid, inode, 0, count, false }).ok()) {
        release(fd, true);
        ended();
        return std::nullopt;
    }
    return Question { fd, std::nullopt };
}

bool OwnerLookupClient::answerCame(Question& question)
{
    if (question.answer)
        return true;
    std::vector<uint8_t> answer(owner_lookup::kMaxReplySize + 1);
    const ssize_t received
        = retryOnEintr([&] { return ::recv(question.fd, answer.data(), answer.size(), MSG_DONTWAIT); });
    // Only EAGAIN or EWOULDBLOCK means "not yet". A close (0) or any other error stores an empty
    // answer, which decode turns into ECONNRESET.
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    answer.resize(received > 0 ? static_cast<std::size_t>(received) : 0);
    question.answer = std::move(answer);
    return true;
}

std::optional<pid_t> OwnerLookupClient::conclude(Question& question)
{
    // The slot is cleared first so that a failed or missing answer leaves no stale marks from an
    // earlier lookup.
    t_slot.reset();
    if (question.fd < 0)
        return std::nullopt;
    // Swapping in -1 ends the question: a second conclude on it returns nothing and touches no
    // channel.
    const int fd = std::exchange(question.fd, -1);
    if (!question.answer) {
        // Without an answer, the channel goes to the owing list instead of the free list, so the
        // next question on it reads the late answer first.
        owes(fd, true);
        return std::nullopt;
    }
    const std::vector<uint8_t> answer = std::move(*question.answer);
    Result<Reply> reply = decode(Kind::KnownHolderOf, answer, static_cast<ssize_t>(answer.size()));
    release(fd, true);
    if (!reply && reply.status().errnum() == ECONNRESET)
        ended();
    Result<std::optional<pid_t>> pid = holderFrom(std::move(reply));
    // Errors are folded into "no holder", but ended() has already run for a helper that is gone.
    return pid ? pid.value() : std::nullopt;
}

Result<ProcessMarks> OwnerLookupClient::marks(pid_t pid)
{
    // A parked slot is used once, then cleared, so a later marks() for the same pid asks the
    // helper again.
    if (t_slot && t_slot->client == this && t_slot->pid == pid) {
        MarksSlot slot = std::move(*t_slot);
        t_slot.reset();
        if (slot.marks)
            return std::move(*slot.marks);
        return slot.status;
    }
    // pid must be above 0 for MarksOf, so other values fail here without a question.
    if (pid <= 0)
        return Status::error(EINVAL, "invalid process id " + std::to_string(pid));
    Result<Reply> reply = ask(Request { Kind::MarksOf, 0, 0, pid, 0, false });
    if (!reply)
        return reply.status();
    if (reply->outcome != Outcome::Found || !reply->marks)
        return Status::error(reply->errnum > 0 ? reply->errnum : EBADMSG, reply->message);
    return MarksFrom(*reply->marks);
}

Reply AnswerOwnerLookup(const Request& request, SocketProcessFinder& finder)
{
    // Any exception while answering, such as from allocation, becomes a Failed reply, so the
    // serving loop never sees one.
    try {
        switch (request.kind) {
        case Kind::HolderOf: {
            Result<std::optional<pid_t>> pid = finder.lookUp(request.uid, request.inode,
                request.everyone ? SocketProcessFinder::Reach::UserThenEveryone : SocketProcessFinder::Reach::User);
            if (!pid)
                return Failed(request.kind, pid.status());
            if (!pid.value())
                return Reply { request.kind, Outcome::None, 0, {}, 0, std::nullopt };
            // The socket's entry has served: the engine names its owner next (SocketProcessFinder::named).
            finder.named(request.uid, request.inode);
            return Found(request.kind, *pid.value());
        }
        case Kind::KnownHolderOf: {
            // UINT32_MAX on the wire stands for "no bound" and maps back to SIZE_MAX.
            const std::size_t processes = request.processes == UINT32_MAX ? SIZE_MAX : request.processes;
            const std::optional<pid_t> pid = finder.knownHolder(request.uid, request.inode, processes);
            if (!pid)
                return Reply { request.kind, Outcome::None, 0, {}, 0, std::nullopt };
            finder.named(request.uid, request.inode);
            return Found(request.kind, *pid);
        }
        case Kind::MarksOf: {
            Result<ProcessMarks> marks = ReadProcessMarks(request.pid);
            if (!marks)
                return Failed(request.kind, marks.status());
            // MarksOf never answers None: either the marks are read, or the reply is Failed.
            Reply reply { request.kind, Outcome::Found, 0, {}, request.pid, MarksOf(marks.value()) };
            return reply;
        }
        }
    } catch (...) {
        return Failed(request.kind, Status::error(ENOMEM, "out of memory reading /proc"));
    }
    // Reached only for a kind value outside the three cases above.
    return Failed(request.kind, Status::error(EINVAL, "unknown question"));
}

void ServeOwnerLookups(int channel, SocketProcessFinder& finder)
{
    // The buffer is one byte larger than a request, so an oversized datagram arrives as 25 bytes
    // and fails to decode instead of passing as a truncated 24.
    std::vector<uint8_t> question(owner_lookup::kRequestSize + 1);
    for (;;) {
        const ssize_t received = retryOnEintr([&] { return ::recv(channel, question.data(), question.size(), 0); });
        if (received <= 0)
            return;
        const std::optional<Request> request = owner_lookup::DecodeRequest(
            std::span<const uint8_t>(question.data(), static_cast<std::size_t>(received)));
        if (!request)
            return;
        const Reply reply = AnswerOwnerLookup(*request, finder);
        std::optional<std::vector<uint8_t>> bytes = owner_lookup::EncodeReply(reply);
        // Error messages are cut to their bound by the codec, so this substitute reply encodes
        // even when the first could not.
        if (!bytes) // a name or path past the format's bounds
            bytes = owner_lookup::EncodeReply(
                Failed(request->kind, Status::error(ENAMETOOLONG, "a process's name or path is too long")));
        // A request that will not decode, a failed receive or a short send all end the loop, and
        // with it this channel's service.
        if (!bytes || retryOnEintr([&] {
                return ::send(channel, bytes->data(), bytes->size(), MSG_NOSIGNAL);
            }) != static_cast<ssize_t>(bytes->size()))
            return;
    }
}

namespace {

// In the forked child: becomes the helper and never returns.
[[noreturn]] void RunHelper(
    const std::optional<EngineAccount>& account, std::vector<int> channels, int argc, char** argv, pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The parent may have died before PR_SET_PDEATHSIG was set; then the parent pid no longer
    // matches, and the child leaves.
    if (::getppid() != parent)
        ::_exit(0);
    // Its channels become 3, 4, ...; everything else of the engine's but standard error goes. They are moved
    // above their final numbers first, so that no move overwrites a channel not yet moved.
    const int count = static_cast<int>(channels.size());
    // Example with 2 channels: each is first duplicated to some descriptor at 7 or above, and only
    // then placed on 3 and 4, so no dup2 lands on a channel still waiting to move.
    for (int& channel : channels)
        if ((channel = ::fcntl(channel, F_DUPFD, 3 + 2 * count)) < 0)
            ::_exit(127);
    for (int i = 0; i < count; ++i)
        if (::dup2(channels[static_cast<std::size_t>(i)], 3 + i) < 0)
            ::_exit(127);
    for (int i = 0; i < count; ++i)
        channels[static_cast<std::size_t>(i)] = 3 + i;
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::syscall(SYS_close_range, 3U + static_cast<unsigned>(channels.size()), ~0U, 0U);
    // Its command line and name tell it from the engine.
    if (argc > 0) {
        // The whole span from argv[0] to the end of the last argument is zeroed, then the name is
        // copied in, cut to the span if it is shorter.
        char* const start = argv[0];
        char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]);
        std::memset(start, 0, static_cast<std::size_t>(end - start));
        constexpr char kName[] = "corvantis-owner-lookup";
        std::memcpy(start, kName, std::min<std::size_t>(sizeof kName - 1, static_cast<std::size_t>(end - start)));
    }
    ::prctl(PR_SET_NAME, "owner-lookup", 0, 0, 0);
    const CapabilityMask own = OwnerLookupCapabilities();
    // With an account, the child switches user and keeps `own`; without one, it only narrows its
    // capabilities to `own`. Either failure is written to standard error and ends the child with
    // 126.
    const Status limited = account ? BecomeUser(account->uid, account->gid, own) : LimitOwnCapabilities(own, own);
    if (!limited.ok()) {
        WriteStandardErrorLine("corvantis-owner-lookup: " + limited.message());
        ::_exit(126);
    }
    // Nobody may attach to it or read its memory, its own user included.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The change of user cleared the signal that ends it with the engine.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent)
        ::_exit(0);

    SocketProcessFinder finder;
    std::vector<std::thread> servers;
    // Channels 1 and up each get a thread, and channel 0 is served on this thread. When that loop
    // returns, _exit ends the process along with the other threads.
    for (std::size_t i = 1; i < channels.size(); ++i)
        servers.emplace_back([&finder, fd = channels[i]] { ServeOwnerLookups(fd, finder); });
    ServeOwnerLookups(channels[0], finder);
    // The engine has ended (or broke the format): so does the helper.
    ::_exit(0);
}

} // namespace

Result<std::shared_ptr<OwnerLookupClient>> StartOwnerLookupHelper(
    const std::optional<EngineAccount>& account, int argc, char** argv, std::size_t channels, std::size_t quickChannels)
{
    // Zero channels is taken as one.
    if (channels == 0)
        channels = 1;
    std::vector<UniqueFd> engineEnds;
    std::vector<int> helperEnds;
    // The parent's copies of the helper's ends close when this function returns, so each channel's
    // only peer is the helper and its death reads as a closed channel.
    std::vector<UniqueFd> helperHeld;
    for (std::size_t i = 0; i < channels; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return Status::error(errno, std::string("owner lookup helper: socketpair: ") + std::strerror(errno));
        engineEnds.emplace_back(pair[0]);
        helperHeld.emplace_back(pair[1]);
        helperEnds.push_back(pair[1]);
    }
    // The pid is taken before fork so the child can compare it with getppid.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return Status::error(errno, std::string("owner lookup helper: fork: ") + std::strerror(errno));
    if (pid == 0) {
        // In the child, the engine's ends are closed, and the helper's ends are given up by their
        // owners and handed to RunHelper as plain descriptors.
        for (UniqueFd& end : engineEnds)
            ::close(end.release());
        for (UniqueFd& end : helperHeld)
            (void)end.release();
        RunHelper(account, helperEnds, argc, argv, parent);
    }
    // The client waits the default atOnceWait for a known holder.
    return std::make_shared<OwnerLookupClient>(std::move(engineEnds), pid, quickChannels);
}

} // namespace corvantis
