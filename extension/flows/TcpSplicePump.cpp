#include "extension/flows/TcpSplicePump.h"

#include "extension/engine/ClientProcessorWrapper.h"
#include "extension/engine/CorvantisCoreWrapper.h"
#include "platform/Assert.h"
#include "platform/IdleWait.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace corvantis {

namespace {

// The epoll key of the wake-up descriptor. A flow's sockets are keyed by its id times two, plus one for the
// remote's.
constexpr uint64_t kWakeKey = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxId = kWakeKey / 2 - 1;
// Emptied pipes kept for reuse; more are closed.
constexpr std::size_t kPooledPipes = 32;
// How long a flow that found no pipe (the process is out of descriptors) waits before it tries again.
constexpr int kNoPipeRetryMs = 20;
// What every socket's registration asks for; EPOLLOUT joins once a write to it had to wait.
constexpr uint32_t kWatched = EPOLLIN | EPOLLRDHUP | EPOLLET;

ssize_t spliceRetrying(int from, int to, std::size_t length)
{
    ssize_t n;
    do
        n = ::splice(from, nullptr, to, nullptr, length, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t recvRetrying(int fd, uint8_t* buffer, std::size_t length)
{
    ssize_t n;
    do
        n = ::recv(fd, buffer, length, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t sendRetrying(int fd, const uint8_t* data, std::size_t length)
{
    ssize_t n;
    do
        n = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

// Keeps what did not go of `length` bytes at `data` as the direction's held bytes, `taken` having gone; `data` may
// be the held bytes themselves.
void keepRest(std::vector<uint8_t>& held, const uint8_t* data, std::size_t length, std::size_t taken)
{
    if (!held.empty() && data == held.data()) {
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
    } else {
        held.assign(data + taken, data + length);
    }
    // A flow that waits idle afterwards holds no buffer.
    if (held.empty())
        std::vector<uint8_t>().swap(held);
}

} // namespace

Result<std::shared_ptr<TcpSplicePump>> TcpSplicePump::open(MakePipe makePipe)
{
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll)
        return Status::error(errno, "the splice pump cannot wait for sockets");
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake)
        return Status::error(errno, "the splice pump cannot wait for sockets");
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0)
        return Status::error(errno, "the splice pump cannot wait for sockets");
    return std::make_shared<TcpSplicePump>(PrivateTag {}, std::move(epoll), std::move(wake), std::move(makePipe));
}

TcpSplicePump::TcpSplicePump(PrivateTag, UniqueFd epoll, UniqueFd wake, MakePipe makePipe)
    : m_epoll(std::move(epoll))
    , m_wake(std::move(wake))
    , m_pipes(kPooledPipes, kChunk, std::move(makePipe))
    , m_copy(std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk))
{
    m_thread = std::thread([this] { run(); });
}

TcpSplicePump::~TcpSplicePump()
{
    stop();
    // Destroyed in its own thread: the last owner let go of the pump while it heard of a flow's end. The thread
    // cannot wait for itself; it returns as soon as the telling is over and touches nothing of the pump's then.
    if (m_thread.joinable())
        m_thread.detach();
}

void TcpSplicePump::wake()
{
    const uint64_t one = 1;
    (void)::write(m_wake.get(), &one, sizeof one);
}

void TcpSplicePump::assertNotUnderOwnLock(const char* entryPoint) const
{
    // Only the pump's thread reads the flag: another thread's call is never under the pump's lock by this rule.
    CORVANTIS_ASSERT(!m_loop.isLoopThread() || m_telling, entryPoint,
        " runs on the splice pump's thread only within spliceEnded(): elsewhere it holds the pump's lock");
}

void TcpSplicePump::stop()
{
    assertNotUnderOwnLock("TcpSplicePump::stop");
    {
        MutexLock lock(m_mutex);
        m_stopping = true;
    }
    wake();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    // The flows left let go of their owners here, outside the lock: an owner's end may take other locks.
    std::unordered_map<uint64_t, std::unique_ptr<Flow>> left;
    {
        MutexLock lock(m_mutex);
        left.swap(m_flows);
    }
}

bool TcpSplicePump::add(
    uint64_t id, int appFd, std::shared_ptr<ClientProcessorWrapper> remote, std::shared_ptr<Client> client)
{
    assertNotUnderOwnLock("TcpSplicePump::add");
    const int remoteFd = remote ? remote->getNativeHandler() : -1;
    if (appFd < 0 || remoteFd < 0 || id > kMaxId)
        return false;
    auto flow = std::make_unique<Flow>();
    flow->id = id;
    flow->appFd = appFd;
    flow->remoteFd = remoteFd;
    flow->remote = std::move(remote);
    flow->client = std::move(client);

    Endings ended;
    MutexLock lock(m_mutex);
    if (m_stopping || m_flows.count(id) != 0)
        return false;
    // The first bytes move here at once (most often the application's request, waiting already), sparing them
    // the hand-over to the pump's thread, whose wake-up would find nothing left to do. The registration comes
    // after: it reports what is ready then, so a flow with more to move wakes the pump.
    // One round only, and only from the application: what is left to read on either socket then, or still
    // comes, the registrations report (an edge-triggered registration reports a socket that is ready already), so
    // calls that would only find nothing are not made here. The remote has just answered the proxy handshake;
    // its first bytes most often come after the application's request.
    Flow& added = *m_flows.emplace(id, std::move(flow)).first->second;
    added.remoteReadable = false;
    const Progress progress = serve(added, 1);
    if (progress == Progress::NoPipe) {
        m_retry.push_back(id);
        wake();
    } else {
        added.appReadable = false;
    }
    if (!added.done) {
        // Edge-triggered on both sockets, never re-armed; room is asked for where a write had to wait already.
        // The remote side goes last: its answer is what most often comes next, and the pump's thread it wakes
        // then finds the lock about to be let go of, not held for another registration.
        added.registered = true;
        epoll_event event {};
        event.events = kWatched | (added.appWatchedForRoom ? uint32_t { EPOLLOUT } : 0u);
        event.data.u64 = id * 2;
        if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, appFd, &event) != 0) {
            finish(added, PosixFlowError(errno));
        } else {
            event.events = kWatched | (added.remoteWatchedForRoom ? uint32_t { EPOLLOUT } : 0u);
            event.data.u64 = id * 2 + 1;
            if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, remoteFd, &event) != 0) {
                finish(added, PosixFlowError(errno));
                (void)::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, appFd, nullptr);
            }
        }
    }
    // Only this flow can have ended here: the pump's thread tells its own before it lets go of the lock.
    ended.swap(m_ended);
    lock.unlock();
    for (auto& [endedClient, error] : ended)
        endedClient->spliceEnded(std::move(error));
    return true;
}

std::vector<uint8_t> TcpSplicePump::remove(uint64_t id)
{
    assertNotUnderOwnLock("TcpSplicePump::remove");
    std::vector<uint8_t> unsent;
    std::unique_ptr<Flow> removed; // let go of after the lock: its owner's end may take other locks
    MutexLock lock(m_mutex);
    const auto it = m_flows.find(id);
    if (it == m_flows.end())
        return unsent;
    Flow& flow = *it->second;
    // The application's socket stays open until the caller closes the flow, so its registration goes now. The
    // remote's goes with its descriptor, which the engine closes next: its number may be closed under us
    // already, and a number reused by another socket must not lose that socket's registration.
    (void)::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, flow.appFd, nullptr);
    if (!flow.down.held.empty()) {
        unsent.swap(flow.down.held);
    } else if (flow.down.pipe && flow.down.pending > 0) {
        unsent.resize(flow.down.pending);
        std::size_t got = 0;
        while (got < unsent.size()) {
            const ssize_t n = ::read(flow.down.pipe->read.get(), unsent.data() + got, unsent.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        unsent.resize(got);
    }
    releasePipes(flow);
    removed = std::move(it->second);
    m_flows.erase(it);
    lock.unlock();
    return unsent;
}

std::size_t TcpSplicePump::count() const
{
    assertNotUnderOwnLock("TcpSplicePump::count");
    MutexLock lock(m_mutex);
    return m_flows.size();
}

bool TcpSplicePump::takePipe(Direction& direction)
{
    if (!direction.pipe)
        direction.pipe = m_pipes.take();
    return direction.pipe.has_value();
}

void TcpSplicePump::releasePipe(Direction& direction)
{
    if (direction.pending == 0)
        m_pipes.give(direction.pipe);
}

void TcpSplicePump::releasePipes(Flow& flow)
{
    // Bytes left in a pipe are the flow's: the pool closes such a pipe instead of keeping it.
    m_pipes.give(flow.up.pipe);
    m_pipes.give(flow.down.pipe);
}

void TcpSplicePump::finish(Flow& flow, std::optional<FlowError> error)
{
    flow.done = true;
    m_ended.emplace_back(flow.client, std::move(error));
}

bool TcpSplicePump::waitForRoom(Flow& flow, bool remote)
{
    bool& writable = remote ? flow.remoteWritable : flow.appWritable;
    bool& watched = remote ? flow.remoteWatchedForRoom : flow.appWatchedForRoom;
    writable = false;
    if (watched)
        return true;
    watched = true;
    // Before add() registers the flow, the registration is yet to come and will ask for room itself.
    if (!flow.registered)
        return true;
    // A changed registration reports the room there is already, so room made since the write is not missed.
    epoll_event event {};
    event.events = kWatched | EPOLLOUT;
    event.data.u64 = flow.id * 2 + (remote ? 1 : 0);
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, remote ? flow.remoteFd : flow.appFd, &event) != 0)
        return false;
    return true;
}

std::optional<TcpSplicePump::Progress> TcpSplicePump::copyToRemote(
    Flow& flow, const uint8_t* data, std::size_t length, std::size_t& taken)
{
    taken = 0;
    int64_t sent = 0;
    int32_t err = 0;
    bool full = false;
    if (flow.remote->sendDataToRemote(data, length, sent, err)) {
        taken = static_cast<std::size_t>(sent);
        full = taken < length;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
        full = true;
    } else if (err == ECONNRESET || err == EPIPE) {
        // As for spliced bytes: only this direction ends, and the flow ends with the reset once the remote's side
        // has been passed on.
        flow.up.ended = true;
        taken = length;
        flow.uploadRefused = true;
    } else {
        finish(flow, NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
        return Progress::Done;
    }
    if (full && !waitForRoom(flow, true)) {
        finish(flow, PosixFlowError(errno));
        return Progress::Done;
    }
    return std::nullopt;
}

std::optional<TcpSplicePump::Progress> TcpSplicePump::copyToApplication(
    Flow& flow, const uint8_t* data, std::size_t length, std::size_t& taken)
{
    taken = 0;
    const ssize_t n = sendRetrying(flow.appFd, data, length);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        finish(flow, PosixFlowError(errno));
        return Progress::Done;
    }
    if (n > 0) {
        taken = static_cast<std::size_t>(n);
        CorvantisCoreWrapper::incTestWriteCounter(static_cast<uint64_t>(n));
    }
    if (taken < length && !waitForRoom(flow, false)) {
        finish(flow, PosixFlowError(errno));
        return Progress::Done;
    }
    return std::nullopt;
}

std::optional<TcpSplicePump::Progress> TcpSplicePump::pass(
    Flow& flow, Direction& way, bool writable, CopyTo copyTo, const uint8_t* data, std::size_t length, bool& moved)
{
    std::size_t taken = 0;
    if (writable) {
        if (const auto ended = (this->*copyTo)(flow, data, length, taken))
            return ended;
    }
    moved = moved || taken > 0;
    keepRest(way.held, data, length, taken);
    return std::nullopt;
}

std::optional<TcpSplicePump::Progress> TcpSplicePump::copyUp(Flow& flow, bool& moved)
{
    Direction& up = flow.up;
    if (!up.held.empty() && flow.remoteWritable) {
        if (const auto ended
            = pass(flow, up, true, &TcpSplicePump::copyToRemote, up.held.data(), up.held.size(), moved))
            return ended;
    }
    if (!up.held.empty() || up.ended || !flow.appReadable)
        return std::nullopt;
    const ssize_t n = recvRetrying(flow.appFd, m_copy.get(), kCopyChunk);
    if (n > 0) {
        up.carried += static_cast<std::size_t>(n);
        moved = true;
        if (const auto ended = pass(flow, up, flow.remoteWritable, &TcpSplicePump::copyToRemote, m_copy.get(),
                static_cast<std::size_t>(n), moved))
            return ended;
    } else if (n == 0) {
        // Every byte before the end has reached the remote: it sees the end now, and may still answer.
        up.ended = true;
        (void)flow.remote->shutdownRemoteSend();
        flow.client->spliceApplicationEnded();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        flow.appReadable = false;
    } else {
        finish(flow, PosixFlowError(errno));
        return Progress::Done;
    }
    return std::nullopt;
}

std::optional<TcpSplicePump::Progress> TcpSplicePump::copyDown(Flow& flow, bool& moved)
{
    Direction& down = flow.down;
    if (!down.held.empty() && flow.appWritable) {
        if (const auto ended
            = pass(flow, down, true, &TcpSplicePump::copyToApplication, down.held.data(), down.held.size(), moved))
            return ended;
    }
    if (!down.held.empty() || down.ended || !flow.remoteReadable)
        return std::nullopt;
    int32_t err = 0;
    const int64_t n = flow.remote->copyFromRemote(m_copy.get(), kCopyChunk, err);
    if (n > 0) {
        down.carried += static_cast<std::size_t>(n);
        moved = true;
        flow.client->spliceRemoteData();
        if (const auto ended = pass(flow, down, flow.appWritable, &TcpSplicePump::copyToApplication, m_copy.get(),
                static_cast<std::size_t>(n), moved))
            return ended;
    } else if (n == 0) {
        // Nothing was held: everything the remote sent has reached the application. After a refused upload the
        // end is the reset that refused it, whichever way the remote's socket reports it.
        down.ended = true;
        finish(flow,
            flow.uploadRefused ? std::optional(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset)) : std::nullopt);
        return Progress::Done;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
        flow.remoteReadable = false;
    } else {
        finish(flow, NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
        return Progress::Done;
    }
    return std::nullopt;
}

std::optional<TcpSplicePump::Progress> TcpSplicePump::moveUp(Flow& flow, bool& moved)
{
    if (flow.up.copying())
        return copyUp(flow, moved);
    // A new read only into an empty pipe: the remote's pace holds the application's. What is read goes on in the
    // same round.
    Direction& up = flow.up;
    if (up.pending == 0 && !up.ended && flow.appReadable) {
        if (!takePipe(up))
            return Progress::NoPipe;
        const ssize_t n = spliceRetrying(flow.appFd, up.pipe->write.get(), kChunk);
        if (n > 0) {
            up.pending = static_cast<std::size_t>(n);
            moved = true;
        } else if (n == 0) {
            // Every byte before the end has reached the remote: it sees the end now, and may still answer.
            up.ended = true;
            (void)flow.remote->shutdownRemoteSend();
            flow.client->spliceApplicationEnded();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            flow.appReadable = false;
        } else {
            finish(flow, PosixFlowError(errno));
            return Progress::Done;
        }
    }
    if (up.pending > 0 && flow.remoteWritable) {
        int64_t sent = 0;
        int32_t err = 0;
        bool full = false;
        if (flow.remote->spliceToRemote(up.pipe->read.get(), up.pending, sent, err)) {
            up.pending -= static_cast<std::size_t>(sent);
            moved = sent > 0;
            // A part taken means the socket's buffer is full, and the kernel reports when it has room.
            full = up.pending > 0;
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            full = true;
        } else if (err == ECONNRESET || err == EPIPE) {
            // The remote refuses the application's bytes (it reset the connection), yet what it sent before,
            // most often its reason (a server that turns an upload down answers, then resets), is still to
            // reach the application: only this direction ends, and the flow ends with the reset once the
            // remote's side has been passed on.
            up.ended = true;
            up.pending = 0;
            m_pipes.give(up.pipe);
            flow.uploadRefused = true;
        } else {
            finish(flow, NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
            return Progress::Done;
        }
        if (full && !waitForRoom(flow, true)) {
            finish(flow, PosixFlowError(errno));
            return Progress::Done;
        }
    }
    releasePipe(up);
    return std::nullopt;
}

std::optional<TcpSplicePump::Progress> TcpSplicePump::moveDown(Flow& flow, bool& moved)
{
    if (flow.down.copying())
        return copyDown(flow, moved);
    Direction& down = flow.down;
    if (down.pending > 0 && flow.appWritable) {
        const ssize_t n = spliceRetrying(down.pipe->read.get(), flow.appFd, down.pending);
        bool full = false;
        if (n > 0) {
            down.pending -= static_cast<std::size_t>(n);
            moved = true;
            full = down.pending > 0;
            CorvantisCoreWrapper::incTestWriteCounter(static_cast<uint64_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            full = true;
        } else {
            finish(flow, PosixFlowError(n < 0 ? errno : EPIPE));
            return Progress::Done;
        }
        if (full && !waitForRoom(flow, false)) {
            finish(flow, PosixFlowError(errno));
            return Progress::Done;
        }
    }
    if (down.pending == 0 && !down.ended && flow.remoteReadable) {
        if (!takePipe(down))
            return Progress::NoPipe;
        int32_t err = 0;
        const int64_t n = flow.remote->spliceFromRemote(down.pipe->write.get(), kChunk, err);
        if (n > 0) {
            down.pending = static_cast<std::size_t>(n);
            moved = true;
            flow.client->spliceRemoteData();
        } else if (n == 0) {
            // The pipe was empty: everything the remote sent has reached the application. After a refused
            // upload the end is the reset that refused it, whichever way the remote's socket reports it.
            down.ended = true;
            releasePipe(down);
            finish(flow,
                flow.uploadRefused ? std::optional(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset)) : std::nullopt);
            return Progress::Done;
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            flow.remoteReadable = false;
        } else {
            finish(flow, NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
            return Progress::Done;
        }
    }
    releasePipe(down);
    return std::nullopt;
}

TcpSplicePump::Progress TcpSplicePump::serve(Flow& flow, int rounds)
{
    if (flow.done)
        return Progress::Idle;
    for (int round = 0; round < rounds; ++round) {
        bool moved = false;
        if (const auto ended = moveUp(flow, moved))
            return *ended;
        if (const auto ended = moveDown(flow, moved))
            return *ended;
        if (!moved)
            return Progress::Idle;
    }
    return Progress::More;
}

void TcpSplicePump::collectTurn(const epoll_event* events, int count, std::vector<uint64_t>& turn)
{
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            uint64_t value;
            (void)::read(m_wake.get(), &value, sizeof value);
            continue;
        }
        const uint64_t id = events[i].data.u64 / 2;
        const auto it = m_flows.find(id);
        if (it == m_flows.end())
            continue;
        // A hang-up or an error makes both calls fail at once, which ends the flow.
        const uint32_t what = events[i].events;
        const bool in = (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        const bool out = (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
        Flow& flow = *it->second;
        if (events[i].data.u64 % 2 == 0) {
            flow.appReadable |= in;
            flow.appWritable |= out;
        } else {
            flow.remoteReadable |= in;
            flow.remoteWritable |= out;
        }
        turn.push_back(id);
    }
}

void TcpSplicePump::serveTurn(const std::vector<uint64_t>& turn, uint64_t turnNumber, std::vector<uint64_t>& again,
    std::vector<uint64_t>& starved)
{
    for (const uint64_t id : turn) {
        const auto it = m_flows.find(id);
        // Both sockets of a flow may have reported: one service per turn covers both.
        if (it == m_flows.end() || it->second->lastTurn == turnNumber)
            continue;
        it->second->lastTurn = turnNumber;
        const Progress progress = serve(*it->second);
        if (progress == Progress::More)
            again.push_back(id);
        else if (progress == Progress::NoPipe)
            starved.push_back(id);
    }
}

bool TcpSplicePump::tellEnded(Endings& ended)
{
    // An owner may let go of the last hold on the pump meanwhile (its flow held it after everything else had let
    // go): the pump is kept until the telling is over, and goes in this thread when nothing else holds it then.
    const std::weak_ptr<TcpSplicePump> self = weak_from_this();
    m_telling = true;
    {
        const std::shared_ptr<TcpSplicePump> kept = self.lock();
        for (auto& [client, error] : ended)
            client->spliceEnded(std::move(error));
        // The Clients go now, not when the next flows end.
        ended.clear();
    }
    if (self.expired())
        return false;
    m_telling = false;
    return true;
}

void TcpSplicePump::run()
{
    setCurrentThreadName("Corvantis splice");
    m_loop.enter("The splice pump");
    // A signal never lands here: a write it cut short would look like a full socket, and the flow would wait
    // for room that is there already.
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<epoll_event> events(64);
    std::vector<uint64_t> turn;
    std::vector<uint64_t> again; // flows that used up their rounds and still had bytes to move
    std::vector<uint64_t> starved; // flows that found no pipe; nothing was read for them
    Endings ended; // kept across turns, so that its storage goes back and forth with m_ended's
    uint64_t turnNumber = 0;
    IdleWait waits;
    for (;;) {
        const int timeout = !again.empty() ? 0 : !starved.empty() ? kNoPipeRetryMs : -1;
        const int n = waits.onDescriptors(
            [&](int bound) {
                return ::epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()), bound);
            },
            timeout);
        // Idle since the last turn (a stop or new work would have woken the pump).
        if (n == 0 && again.empty() && starved.empty())
            continue;
        waits.worked(static_cast<unsigned>(std::max(n, 1)));
        MutexLock lock(m_mutex);
        if (m_stopping) {
            m_loop.leave();
            return;
        }
        turn.swap(again);
        again.clear();
        turn.insert(turn.end(), starved.begin(), starved.end());
        starved.clear();
        turn.insert(turn.end(), m_retry.begin(), m_retry.end());
        m_retry.clear();
        collectTurn(events.data(), n, turn);
        serveTurn(turn, ++turnNumber, again, starved);
        turn.clear();
        if (m_ended.empty())
            continue;
        // Told outside the lock, so that an owner may take its flow out (and end it) right here.
        ended.swap(m_ended);
        lock.unlock();
        if (!tellEnded(ended))
            return;
    }
}

} // namespace corvantis
