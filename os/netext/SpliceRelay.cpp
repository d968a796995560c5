#include "os/netext/SpliceRelay.h"

#include "os/netext/SocketAddress.h"

#include "platform/Assert.h"
#include "platform/IdleWait.h"
#include "platform/Mutex.h"
#include "platform/PipePool.h"
#include "platform/ThreadName.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <vector>

namespace corvantis {

namespace {

constexpr std::size_t kPipeChunk = 65536;
// Rounds of one direction per event, so that one fast connection cannot hold the others up.
constexpr int kRoundsPerEvent = 16;
// Emptied pipes kept for the next direction with bytes to move; more are closed.
constexpr std::size_t kPooledPipes = 32;
// How long a direction that found no pipe (the process is out of descriptors) waits before it tries again.
constexpr int kNoPipeRetryMs = 20;

// Closes `fd` so that its peer sees a reset instead of an orderly end.
void resetSocket(UniqueFd& fd)
{
    if (!fd)
        return;
    const linger reset { 1, 0 };
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    fd.reset();
}

} // namespace

UniqueFd MarkedSocket(int family, int type, uint32_t mark, const SpliceRelay::MakeSocket& makeSocket)
{
    const int flags = type | SOCK_NONBLOCK | SOCK_CLOEXEC;
    UniqueFd fd(makeSocket ? makeSocket(family, flags) : ::socket(family, flags, 0));
    if (fd && mark != 0 && ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        const int err = errno;
        fd.reset();
        errno = err;
    }
    return fd;
}

// One direction of a connection: bytes read from `from` wait in the pipe until `to` takes them. The pipe is
// lent by the relay's pool only while bytes wait in it, so an idle connection holds its two sockets alone.
struct Direction {
    int from = -1;
    int to = -1;
    std::optional<PipePool::Pipe> pipe;
    std::size_t pending = 0; // bytes in the pipe
    bool ended = false; // `from` sent its end, and it was passed on to `to`
    bool starved = false; // found no pipe to read into: reading waits for the retry, not for `from`

    bool wantsRead() const { return !ended && pending == 0 && !starved; }
    bool wantsWrite() const { return pending > 0; }
    bool done() const { return ended; }
};

struct Connection {
    UniqueFd client;
    UniqueFd server;
    bool connecting = true;
    // Whether each socket is in the epoll set, and whether it reported that it hung up.
    bool clientWatched = false;
    bool serverWatched = false;
    bool clientHungUp = false;
    bool serverHungUp = false;
    Direction up; // client → server
    Direction down; // server → client
    std::shared_ptr<void> hold; // what the caller keeps with the connection while it lasts
};

// A connection handed to the relay and not yet admitted by its thread.
struct Incoming {
    UniqueFd client;
    sockaddr_storage destination;
    std::shared_ptr<void> hold;
};

struct SpliceRelay::Impl {
    explicit Impl(SpliceRelay& relay)
        : owner(relay)
    {
    }

    // The relay thread's steps.
    // Watches `fd` for `events`, or takes it out of the set when it hung up and nothing is wanted of it.
    void watch(int fd, bool& watched, bool hungUp, uint32_t events);
    // Ends the connection: both sockets out of the set and closed (reset after an error), its pipes and its hold
    // given back. By value: the connection is dropped from byFd here, and the caller's pointer may be the one
    // held there.
    void forget(std::shared_ptr<Connection> connection, bool reset);
    // Watches the connection's sockets for what it waits for now.
    void rearm(const std::shared_ptr<Connection>& connection);
    // Starts the connect to the destination of a connection handed over, and watches it.
    void admit(Incoming incoming);
    // Moves what the connection can move now, and ends it or watches it for what it waits for.
    void serve(const std::shared_ptr<Connection>& connection);
    // One event of a connection's socket.
    void onEvent(const epoll_event& event);
    // Serves again the connections that found no pipe.
    void retryStarved();
    // Admits the connections handed over; false when the relay stops, after every connection has ended.
    bool admitIncoming();

    SpliceRelay& owner;
    Mutex mutex;
    std::vector<Incoming> incoming GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    // The thread's own state.
    std::map<int, std::shared_ptr<Connection>> byFd;
    PipePool pipes { kPooledPipes };
    // Connections a direction of which found no pipe, tried again after kNoPipeRetryMs.
    std::vector<std::weak_ptr<Connection>> starved;
};

Result<std::unique_ptr<SpliceRelay>> SpliceRelay::open(uint32_t ownMark, MakeSocket makeSocket)
{
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll)
        return Status::error(errno, "the relay cannot wait for sockets");
    UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake)
        return Status::error(errno, "the relay cannot wait for sockets");
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = wake.get();
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0)
        return Status::error(errno, "the relay cannot wait for sockets");
    return std::make_unique<SpliceRelay>(
        PrivateTag {}, std::move(epoll), std::move(wake), ownMark, std::move(makeSocket));
}

SpliceRelay::SpliceRelay(PrivateTag, UniqueFd epoll, UniqueFd wake, uint32_t ownMark, MakeSocket makeSocket)
    : m_epoll(std::move(epoll))
    , m_wake(std::move(wake))
    , m_ownMark(ownMark)
    , m_makeSocket(std::move(makeSocket))
    , m_impl(std::make_unique<Impl>(*this))
{
    m_thread = std::thread([this] { run(); });
}

SpliceRelay::~SpliceRelay()
{
    stop();
}

void SpliceRelay::add(UniqueFd client, const sockaddr_storage& destination, std::shared_ptr<void> hold)
{
    {
        MutexLock lock(m_impl->mutex);
        if (m_impl->stopping) {
            resetSocket(client);
            return;
        }
        m_impl->incoming.push_back(Incoming { std::move(client), destination, std::move(hold) });
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake.get(), &one, sizeof one);
}

void SpliceRelay::stop()
{
    CORVANTIS_ASSERT(!m_loop.isLoopThread(), "never runs on the relay's thread, whose end it waits for");
    {
        MutexLock lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake.get(), &one, sizeof one);
    if (m_thread.joinable())
        m_thread.join();
}

namespace {

// Moves what `direction` can move now, with a pipe of `pipes` while bytes wait in it. False when the
// connection failed.
bool pumpThroughPipe(Direction& direction, PipePool& pipes)
{
    direction.starved = false;
    for (int round = 0; round < kRoundsPerEvent; ++round) {
        if (direction.pending > 0) {
            const ssize_t moved = ::splice(direction.pipe->read.get(), nullptr, direction.to, nullptr,
                direction.pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (moved < 0)
                return errno == EAGAIN || errno == EINTR;
            direction.pending -= static_cast<std::size_t>(moved);
            if (direction.pending > 0)
                continue;
        }
        if (direction.ended)
            return true;
        if (!direction.pipe) {
            direction.pipe = pipes.take();
            if (!direction.pipe) {
                direction.starved = true;
                return true;
            }
        }
        const ssize_t taken = ::splice(direction.from, nullptr, direction.pipe->write.get(), nullptr, kPipeChunk,
            SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (taken == 0) {
            // The pipe is empty, so the end goes on at once: read in the last round and left for later, it would
            // wait for an event that never comes.
            ::shutdown(direction.to, SHUT_WR);
            direction.ended = true;
            return true;
        }
        if (taken < 0)
            return errno == EAGAIN || errno == EINTR;
        direction.pending = static_cast<std::size_t>(taken);
    }
    return true;
}

bool pump(Direction& direction, PipePool& pipes)
{
    const bool ok = pumpThroughPipe(direction, pipes);
    // An emptied pipe goes back at once; one with bytes stays until they are passed on (or goes with them).
    if (direction.pending == 0)
        pipes.give(direction.pipe);
    return ok;
}

uint32_t interest(const Direction& out, const Direction& in)
{
    uint32_t events = 0;
    if (out.wantsRead())
        events |= EPOLLIN | EPOLLRDHUP;
    if (in.wantsWrite())
        events |= EPOLLOUT;
    return events;
}

} // namespace

void SpliceRelay::Impl::watch(int fd, bool& watched, bool hungUp, uint32_t events)
{
    // A socket whose peer has ended while the relay has ended its own sending is reported as hung up at every
    // wait, whatever it is watched for, although the data before the peer's end may still wait to be read (or
    // the other side may still be taking what was read). So such a socket leaves the set while the connection
    // wants nothing from it, instead of waking the thread again and again; any other socket stays in, so that
    // an error of an idle side still ends the connection.
    if (events == 0 && hungUp) {
        if (watched)
            ::epoll_ctl(owner.m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
        watched = false;
        return;
    }
    epoll_event event {};
    event.events = events;
    event.data.fd = fd;
    ::epoll_ctl(owner.m_epoll.get(), watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    watched = true;
}

void SpliceRelay::Impl::forget(std::shared_ptr<Connection> connection, bool reset)
{
    for (int fd : { connection->client.get(), connection->server.get() }) {
        if (fd >= 0) {
            ::epoll_ctl(owner.m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
            byFd.erase(fd);
        }
    }
    // After an error both sides see a reset: an orderly end would pass what arrived as the whole.
    if (reset) {
        resetSocket(connection->client);
        resetSocket(connection->server);
    }
    connection->client.reset();
    connection->server.reset();
    // A pipe still holding bytes of the connection is closed with them, never pooled.
    pipes.give(connection->up.pipe);
    pipes.give(connection->down.pipe);
    connection->hold.reset();
    --owner.m_count;
}

void SpliceRelay::Impl::rearm(const std::shared_ptr<Connection>& connection)
{
    // The application's side is watched once the connection to the destination is up.
    if (!connection->connecting)
        watch(connection->client.get(), connection->clientWatched, connection->clientHungUp,
            interest(connection->up, connection->down));
    watch(connection->server.get(), connection->serverWatched, connection->serverHungUp,
        connection->connecting ? EPOLLOUT : interest(connection->down, connection->up));
}

void SpliceRelay::Impl::admit(Incoming handedOver)
{
    auto connection = std::make_shared<Connection>();
    connection->client = std::move(handedOver.client);
    connection->hold = std::move(handedOver.hold);
    const sockaddr_storage& destination = handedOver.destination;
    connection->server = MarkedSocket(destination.ss_family, SOCK_STREAM, owner.m_ownMark, owner.m_makeSocket);
    if (!connection->server) {
        resetSocket(connection->client);
        return;
    }
    const int flags = ::fcntl(connection->client.get(), F_GETFL);
    ::fcntl(connection->client.get(), F_SETFL, flags | O_NONBLOCK);
    if (::connect(
            connection->server.get(), reinterpret_cast<const sockaddr*>(&destination), SocketAddressLength(destination))
            != 0
        && errno != EINPROGRESS) {
        resetSocket(connection->client);
        return;
    }
    connection->up.from = connection->client.get();
    connection->up.to = connection->server.get();
    connection->down.from = connection->server.get();
    connection->down.to = connection->client.get();
    ++owner.m_count;
    byFd[connection->client.get()] = connection;
    byFd[connection->server.get()] = connection;
    rearm(connection);
}

void SpliceRelay::Impl::serve(const std::shared_ptr<Connection>& connection)
{
    if (!pump(connection->up, pipes) || !pump(connection->down, pipes)) {
        forget(connection, true);
        return;
    }
    if (connection->up.done() && connection->down.done()) {
        forget(connection, false);
        return;
    }
    if (connection->up.starved || connection->down.starved)
        starved.push_back(connection);
    rearm(connection);
}

void SpliceRelay::Impl::onEvent(const epoll_event& event)
{
    const int fd = event.data.fd;
    const auto found = byFd.find(fd);
    if (found == byFd.end())
        return;
    const std::shared_ptr<Connection> connection = found->second;
    if (connection->connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(connection->server.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0 || (event.events & (EPOLLERR | EPOLLHUP))) {
            forget(connection, true);
            return;
        }
        connection->connecting = false;
    } else if (event.events & EPOLLERR) {
        forget(connection, true);
        return;
    }
    if (event.events & EPOLLHUP)
        (fd == connection->client.get() ? connection->clientHungUp : connection->serverHungUp) = true;
    serve(connection);
}

void SpliceRelay::Impl::retryStarved()
{
    std::vector<std::weak_ptr<Connection>> waiting;
    waiting.swap(starved);
    for (const auto& weak : waiting)
        if (const auto connection = weak.lock(); connection && connection->client)
            serve(connection);
}

bool SpliceRelay::Impl::admitIncoming()
{
    uint64_t count;
    [[maybe_unused]] const auto taken = ::read(owner.m_wake.get(), &count, sizeof count);
    std::vector<Incoming> handedOver;
    bool stop;
    {
        MutexLock lock(mutex);
        handedOver.swap(incoming);
        stop = stopping;
    }
    for (Incoming& connection : handedOver)
        admit(std::move(connection));
    if (!stop)
        return true;
    while (!byFd.empty())
        forget(byFd.begin()->second, true);
    return false;
}

void SpliceRelay::run()
{
    setCurrentThreadName("Corvantis relay");
    m_loop.enter("The splice relay");
    Impl& impl = *m_impl;
    epoll_event events[64];
    IdleWait waits;
    for (;;) {
        const bool retryStarved = !impl.starved.empty();
        const int ready
            = waits.onDescriptors([&](int timeout) { return ::epoll_wait(m_epoll.get(), events, 64, timeout); },
                retryStarved ? kNoPipeRetryMs : -1);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0 && !retryStarved)
            continue;
        waits.worked(static_cast<unsigned>(std::max(ready, 1)));
        // New connections are admitted once the whole batch is handled: a descriptor number a connection of
        // this batch freed may come back for a new one, and must not meet the old one's events.
        bool woken = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == m_wake.get())
                woken = true;
            else
                impl.onEvent(events[i]);
        }
        if (retryStarved)
            impl.retryStarved();
        if (woken && !impl.admitIncoming())
            break;
    }
    m_loop.leave();
}

} // namespace corvantis
