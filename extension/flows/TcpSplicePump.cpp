#include "extension/flows/TcpSplicePump.h"

#include "extension/engine/ClientProcessorWrapper.h"
#include "extension/engine/CorvantisCoreWrapper.h"
#include "platform/Assert.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace corvantis {

namespace {

// The epoll key of the wake-up descriptor. A flow's sockets are keyed by its id times two, plus one for the
// remote's.
constexpr uint64_t kWakeKey = std::numeric_limits<uint64_t>::max();
// The epoll key of the starved flows' retry timer.
constexpr uint64_t kRetryKey = kWakeKey - 1;
constexpr uint64_t kMaxId = kWakeKey / 2 - 2;
// Emptied pipes kept for reuse; more are closed.
constexpr std::size_t kPooledPipes = 32;
// How long a flow that found no pipe (the process is out of descriptors) waits before it tries again.
constexpr auto kNoPipeRetry = std::chrono::milliseconds(20);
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

// What the loop's watch of the pump holds. Its descriptors stay open until the loop has let go of the watch, as
// the loop takes the epoll instance's registration off by its number: a pump that goes first (its last owner let
// go of it on the loop's thread) must not leave that number free for another descriptor meanwhile.
struct TcpSplicePump::Watched {
    UniqueFd epoll;
    UniqueFd wake; // an eventfd: a stop, a flow added without a pipe, or a flow with more to move
    UniqueFd retry; // a timerfd: the starved flows' next try
    std::weak_ptr<TcpSplicePump> pump;
    Mutex mutex;
    CondVar over;
    bool loopLetGo GUARDED_BY(mutex) = false;
};

namespace {

// Held by the loop's step and finish: once the loop has let go of both (the watch ended, or the loop went), a stop
// waiting for the watch's end goes on.
class LoopHold final {
public:
    explicit LoopHold(std::shared_ptr<TcpSplicePump::Watched> watched)
        : m_watched(std::move(watched))
    {
    }
    ~LoopHold()
    {
        MutexLock lock(m_watched->mutex);
        m_watched->loopLetGo = true;
        m_watched->over.signalAll();
    }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;

    const std::shared_ptr<TcpSplicePump::Watched>& watched() const { return m_watched; }

private:
    const std::shared_ptr<TcpSplicePump::Watched> m_watched;
};

// The pump whose lock the calling thread holds while it serves flows (add()'s or a turn's), whose Clients may not
// call back into it.
thread_local const TcpSplicePump* t_serving = nullptr;

class Serving final {
public:
    explicit Serving(const TcpSplicePump* pump)
        : m_previous(std::exchange(t_serving, pump))
    {
    }
    ~Serving() { t_serving = m_previous; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

private:
    const TcpSplicePump* const m_previous;
};

} // namespace

Result<std::shared_ptr<TcpSplicePump>> TcpSplicePump::open(MakePipe makePipe, ConnectLoop& loop)
{
    auto watched = std::make_shared<Watched>();
    watched->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    watched->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    watched->retry = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!watched->epoll || !watched->wake || !watched->retry)
        return Status::error(errno, "the splice pump cannot wait for sockets");
    for (const auto& [fd, key] : { std::pair { watched->wake.get(), kWakeKey }, { watched->retry.get(), kRetryKey } }) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (::epoll_ctl(watched->epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            return Status::error(errno, "the splice pump cannot wait for sockets");
    }
    auto pump = std::make_shared<TcpSplicePump>(PrivateTag {}, watched, loop, std::move(makePipe));
    watched->pump = pump;
    const auto hold = std::make_shared<LoopHold>(watched);
    const bool watching = loop.watch(
        watched->epoll.get(), std::chrono::steady_clock::time_point::max(),
        [hold](bool) {
            bool over = false;
            {
                // The pump may go at the end of this block, when its last owner let go of it while it heard of
                // a flow's end: its stop() then finds itself on the loop's thread and does not wait for this.
                const std::shared_ptr<TcpSplicePump> pump = hold->watched()->pump.lock();
                over = !pump || !pump->serveReady();
            }
            return over;
        },
        [hold] {});
    // Refused, the watch's step and finish are gone already, and with them the hold: the pump's stop does not
    // wait for a step that never runs.
    if (!watching)
        return Status::error(errno, "the splice pump cannot wait for sockets");
    return pump;
}

TcpSplicePump::TcpSplicePump(PrivateTag, std::shared_ptr<Watched> watched, ConnectLoop& loop, MakePipe makePipe)
    : m_watched(std::move(watched))
    , m_connectLoop(loop)
    , m_pipes(kPooledPipes, kChunk, std::move(makePipe))
    , m_copy(std::make_unique_for_overwrite<uint8_t[]>(kCopyChunk))
    , m_events(64)
{
}

TcpSplicePump::~TcpSplicePump()
{
    stop();
}

void TcpSplicePump::wake()
{
    const uint64_t one = 1;
    (void)!::write(m_watched->wake.get(), &one, sizeof one);
}

void TcpSplicePump::assertNotUnderOwnLock(const char* entryPoint) const
{
    CORVANTIS_ASSERT(t_serving != this, entryPoint,
        " is called under the splice pump's own lock, from a call of its Client's other than spliceEnded(): it would "
        "wait for itself");
}

void TcpSplicePump::stop()
{
    assertNotUnderOwnLock("TcpSplicePump::stop");
    {
        MutexLock lock(m_mutex);
        m_stopping = true;
    }
    // The loop's step sees the stop at its next turn and ends the watch. On the loop's thread it cannot be waited
    // for; no turn runs there now but the one that may have called this, which ends the watch when it returns.
    wake();
    if (!m_connectLoop.isLoopThread()) {
        Watched& watched = *m_watched;
        MutexLock lock(watched.mutex);
        watched.over.wait(watched.mutex, [&] {
            watched.mutex.assertHeld();
            return watched.loopLetGo;
        });
    }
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
    std::optional<Serving> serving(std::in_place, this);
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
        if (::epoll_ctl(m_watched->epoll.get(), EPOLL_CTL_ADD, appFd, &event) != 0) {
            finish(added, PosixFlowError(errno));
        } else {
            event.events = kWatched | (added.remoteWatchedForRoom ? uint32_t { EPOLLOUT } : 0u);
            event.data.u64 = id * 2 + 1;
            if (::epoll_ctl(m_watched->epoll.get(), EPOLL_CTL_ADD, remoteFd, &event) != 0) {
                finish(added, PosixFlowError(errno));
                (void)::epoll_ctl(m_watched->epoll.get(), EPOLL_CTL_DEL, appFd, nullptr);
            }
        }
    }
    // Only this flow can have ended here: a turn tells of its own before it lets go of the lock.
    ended.swap(m_ended);
    serving.reset();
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
    (void)::epoll_ctl(m_watched->epoll.get(), EPOLL_CTL_DEL, flow.appFd, nullptr);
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
    if (::epoll_ctl(m_watched->epoll.get(), EPOLL_CTL_MOD, remote ? flow.remoteFd : flow.appFd, &event) != 0)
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
        if (events[i].data.u64 == kWakeKey || events[i].data.u64 == kRetryKey) {
            uint64_t value;
            (void)!::read(
                events[i].data.u64 == kWakeKey ? m_watched->wake.get() : m_watched->retry.get(), &value, sizeof value);
            if (events[i].data.u64 == kRetryKey)
                m_retryArmed = false;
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

void TcpSplicePump::tellEnded(Endings& ended)
{
    for (auto& [client, error] : ended)
        client->spliceEnded(std::move(error));
    // The Clients go now, not when the next flows end.
    ended.clear();
}

void TcpSplicePump::retryStarvedLater()
{
    if (m_retryArmed)
        return;
    itimerspec due {};
    due.it_value.tv_nsec = std::chrono::nanoseconds(kNoPipeRetry).count();
    // Without the timer the starved flows wait for the next event of any flow.
    m_retryArmed = ::timerfd_settime(m_watched->retry.get(), 0, &due, nullptr) == 0;
}

bool TcpSplicePump::serveReady()
{
    int count = 0;
    do
        count = ::epoll_wait(m_watched->epoll.get(), m_events.data(), static_cast<int>(m_events.size()), 0);
    while (count < 0 && errno == EINTR);
    count = std::max(count, 0);
    // Woken for nothing: an event already taken by the last turn.
    if (count == 0 && m_again.empty())
        return true;
    if (!turn(count))
        return false;
    // More to move, or more ready than one wait reports: another turn, once the loop has served its other ready
    // sockets, so that a fast flow cannot hold up the connections being accepted and connected meanwhile. The
    // loop's watch is edge-triggered: without this the events left would wait for the next new one.
    if (!m_again.empty() || count == static_cast<int>(m_events.size()))
        wake();
    return true;
}

bool TcpSplicePump::turn(int count)
{
    MutexLock lock(m_mutex);
    if (m_stopping)
        return false;
    {
        const Serving serving(this);
        m_turn.swap(m_again);
        m_again.clear();
        m_turn.insert(m_turn.end(), m_starved.begin(), m_starved.end());
        m_starved.clear();
        m_turn.insert(m_turn.end(), m_retry.begin(), m_retry.end());
        m_retry.clear();
        collectTurn(m_events.data(), count, m_turn);
        serveTurn(m_turn, ++m_turnNumber, m_again, m_starved);
        m_turn.clear();
        if (!m_starved.empty())
            retryStarvedLater();
        if (m_ended.empty())
            return true;
        m_telling.swap(m_ended);
    }
    // Told outside the lock, so that an owner may take its flow out (and end it) right here.
    lock.unlock();
    tellEnded(m_telling);
    return true;
}

} // namespace corvantis
