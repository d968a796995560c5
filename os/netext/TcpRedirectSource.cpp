#include "os/netext/TcpRedirectSource.h"

#include "os/netext/AuditToken.h"
#include "os/netext/ConnectionTracking.h"
#include "os/netext/NetlinkQuery.h"
#include "os/netext/SocketAddress.h"
#include "os/netext/SocketOwner.h"
#include "platform/IdleWait.h"
#include "platform/SystemLog.h"
#include "platform/ThreadName.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace corvantis {

namespace {

// The socket options of connection tracking that give a redirected connection's original destination
// (<linux/netfilter_ipv4.h> and <linux/netfilter_ipv6/ip6_tables.h>, whose headers clash with the C library's).
constexpr int kSoOriginalDst = 80;
constexpr int kIp6tSoOriginalDst = 80;

// `shared`: other listeners of the process's account are to listen on the same port and address, each taking a
// share of the connections.
UniqueFd listenOn(int family, uint16_t port, bool shared, int& err)
{
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        err = errno;
        return fd;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (shared && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        err = errno;
        fd.reset();
        return fd;
    }
    sockaddr_storage address {};
    socklen_t length;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0
        || ::listen(fd.get(), SOMAXCONN) != 0) {
        err = errno;
        fd.reset();
    }
    return fd;
}

// How long the listener waits for descriptors to come free when the process has none left.
constexpr auto kDescriptorWait = std::chrono::milliseconds(50);
// Connections accepted from one listener before the loop serves its other sockets: a burst must not hold up the
// handshakes of the connections before it.
constexpr int kAcceptsPerTurn = 16;

// The socket's own address; all zero (no family, port 0) when it cannot be read.
sockaddr_storage LocalOf(int fd)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// An endpoint as its text names it (an IPv4-mapped IPv6 address names the IPv4 one), in bytes.
struct EndpointBytes {
    bool v6 = false;
    std::array<uint8_t, 16> address {};
    uint16_t port = 0;

    bool operator==(const EndpointBytes&) const = default;
};

EndpointBytes BytesOf(const sockaddr_storage& storage)
{
    EndpointBytes bytes;
    bytes.port = SocketPort(storage);
    if (storage.ss_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
        bytes.v6 = !IN6_IS_ADDR_V4MAPPED(&in6);
        if (bytes.v6)
            std::memcpy(bytes.address.data(), &in6, sizeof in6);
        else
            std::memcpy(bytes.address.data(), &in6.s6_addr[12], 4);
    } else {
        std::memcpy(bytes.address.data(), &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, 4);
    }
    return bytes;
}

// Compared for every connection, so without writing either out as text.
bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b)
{
    return BytesOf(a) == BytesOf(b);
}

} // namespace

std::optional<sockaddr_storage> OriginalDestination(int socket, const sockaddr_storage& local)
{
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
        return std::nullopt; // its own address could not be read
    sockaddr_storage original {};
    socklen_t length = sizeof original;
    const bool found = local.ss_family == AF_INET6
        ? ::getsockopt(socket, IPPROTO_IPV6, kIp6tSoOriginalDst, &original, &length) == 0
        : ::getsockopt(socket, IPPROTO_IP, kSoOriginalDst, &original, &length) == 0;
    if (!found)
        return std::nullopt;
    return original;
}

Result<std::unique_ptr<TcpRedirectSource>> TcpRedirectSource::open(
    const TcpRedirectOptions& options, Identify identify, Offer offer, IdentifyAtOnce identifyAtOnce)
{
    std::vector<ConnectLoop*> loops = options.loops;
    if (loops.empty())
        loops.push_back(&ConnectLoop::instance());
    const bool shared = loops.size() > 1;
    std::vector<LoopShare> shares(loops.size());
    uint16_t port = options.port;
    bool v6 = true;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        LoopShare& share = shares[i];
        share.loop = loops[i];
        int err = 0;
        UniqueFd v4 = listenOn(AF_INET, port, shared, err);
        if (!v4)
            return Status::error(err, "the TCP flow listener cannot listen on port " + std::to_string(port));
        if (i == 0) // 0 when the listener cannot tell its own address
            port = SocketPort(LocalOf(v4.get()));
        share.listeners.push_back(std::move(v4));
        // A machine without IPv6 captures IPv4 alone.
        if (UniqueFd listener = v6 ? listenOn(AF_INET6, port, shared, err) : UniqueFd())
            share.listeners.push_back(std::move(listener));
        else if (i == 0 && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL))
            v6 = false;
        else if (v6)
            return Status::error(err, "the TCP flow listener cannot listen on [::1]:" + std::to_string(port));
        for (const UniqueFd& listener : share.listeners)
            share.addresses.push_back(LocalOf(listener.get()));
        share.retry.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        if (!share.retry)
            return Status::error(errno, "the TCP flow listener cannot wait");
    }
    auto relay = SpliceRelay::open(options.ownMark, options.makeSocket);
    if (!relay.ok())
        return relay.status();
    auto source = std::make_unique<TcpRedirectSource>(PrivateTag {}, std::move(shares), port, std::move(relay.value()),
        options, std::move(identify), std::move(offer), std::move(identifyAtOnce));
    if (!source->startAccepting())
        return Status::error(errno, "the TCP flow listener cannot wait for connections");
    return source;
}

TcpRedirectSource::TcpRedirectSource(PrivateTag, std::vector<LoopShare> shares, uint16_t port,
    std::unique_ptr<SpliceRelay> relay, const TcpRedirectOptions& options, Identify identify, Offer offer,
    IdentifyAtOnce identifyAtOnce)
    : m_shares(std::move(shares))
    , m_port(port)
    , m_relay(std::move(relay))
    , m_ownPid(::getpid())
    , m_identify(std::move(identify))
    , m_offer(std::move(offer))
    , m_identifyAtOnce(std::move(identifyAtOnce))
    , m_options(options)
    , m_relayShares(std::make_shared<AccountShares>(options.accountShare, options.accountPresence))
    , m_pendingShares(options.accountShare, options.accountPresence)
{
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.identityThreads); ++i)
        m_identityThreads.emplace_back([this] { identityLoop(); });
}

TcpRedirectSource::~TcpRedirectSource()
{
    stop();
}

void TcpRedirectSource::stop()
{
    {
        MutexLock lock(m_mutex);
        m_stopping.store(true, std::memory_order_release);
        m_accounts.clear();
        m_turns.clear();
        m_waiting.clear();
    }
    m_ready.signalAll();
    // A listener shut down reports its hang-up, and a timer due at once its expiry: each watch then sees the stop
    // and ends.
    const itimerspec now { {}, { 0, 1 } };
    for (const LoopShare& share : m_shares) {
        for (const UniqueFd& listener : share.listeners)
            (void)::shutdown(listener.get(), SHUT_RDWR);
        (void)::timerfd_settime(share.retry.get(), 0, &now, nullptr);
    }
    {
        MutexLock lock(m_loopMutex);
        while (m_onLoop > 0)
            m_loopIdle.wait(m_loopMutex);
    }
    for (std::thread& thread : m_identityThreads)
        if (thread.joinable())
            thread.join();
    m_relay->stop();
}

bool TcpRedirectSource::startAccepting()
{
    for (LoopShare& share : m_shares) {
        for (std::size_t i = 0; i < share.listeners.size(); ++i)
            if (!watchOnLoop(*share.loop, share.listeners[i].get(), [this, &share, i] { return acceptTurn(share, i); }))
                return false;
        if (!watchOnLoop(*share.loop, share.retry.get(), [this, &share] { return retryTurn(share); }))
            return false;
    }
    return true;
}

bool TcpRedirectSource::watchOnLoop(ConnectLoop& loop, int fd, std::function<bool()> ready)
{
    {
        MutexLock lock(m_loopMutex);
        ++m_onLoop;
    }
    // No deadline: a listener is watched until it ends.
    if (loop.watch(
            fd, std::chrono::steady_clock::time_point::max(), [ready = std::move(ready)](bool) { return ready(); },
            [this] { leftLoop(); }))
        return true;
    const int error = errno;
    leftLoop();
    errno = error;
    return false;
}

void TcpRedirectSource::postOnLoop(ConnectLoop& loop, std::function<void()> task)
{
    {
        MutexLock lock(m_loopMutex);
        ++m_onLoop;
    }
    if (!loop.post([this, task = std::move(task)] {
            task();
            leftLoop();
        }))
        leftLoop();
}

void TcpRedirectSource::leftLoop()
{
    MutexLock lock(m_loopMutex);
    // Signalled under the lock: stop() may destroy the source as soon as it sees the count at zero.
    if (--m_onLoop == 0)
        m_loopIdle.signalAll();
}

bool TcpRedirectSource::acceptTurn(LoopShare& share, std::size_t index)
{
    for (int accepted = 0; accepted < kAcceptsPerTurn; ++accepted) {
        if (m_stopping.load(std::memory_order_acquire))
            return true;
        switch (acceptOne(share, index)) {
        case AcceptOutcome::Taken:
            continue;
        case AcceptOutcome::Empty:
            return false;
        case AcceptOutcome::OutOfDescriptors:
            armRetry(share);
            return false;
        case AcceptOutcome::Ended:
            return true;
        }
    }
    // More may be queued, and the watch reports only new edges: the rest are taken once the loop has served the
    // sockets that were ready meanwhile.
    postOnLoop(*share.loop, [this, &share, index] {
        if (!m_stopping.load(std::memory_order_acquire))
            (void)acceptTurn(share, index);
    });
    return false;
}

TcpRedirectSource::AcceptOutcome TcpRedirectSource::acceptOne(LoopShare& share, std::size_t index)
{
    // Non-blocking from the start, as the flow and the relay of declined flows both take it.
    Accepted accepted {};
    socklen_t length = sizeof accepted.client;
    accepted.socket.reset(::accept4(share.listeners[index].get(), reinterpret_cast<sockaddr*>(&accepted.client),
        &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted.socket) {
        switch (errno) {
        case EAGAIN:
            return AcceptOutcome::Empty;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // The connection stays queued until descriptors come free.
            if (!share.outOfDescriptors)
                SystemLog("Corvantis flow listener: no descriptor left for a new connection");
            share.outOfDescriptors = true;
            return AcceptOutcome::OutOfDescriptors;
        case EINVAL:
        case EBADF:
        case ENOTSOCK:
            // Shut down at the capture's end: it takes nothing more.
            return AcceptOutcome::Ended;
        default:
            // That connection went before it was taken (reset in the queue, among others); the next may not.
            return AcceptOutcome::Taken;
        }
    }
    share.outOfDescriptors = false;
    admit(std::move(accepted), share.addresses[index], *share.loop);
    return AcceptOutcome::Taken;
}

void TcpRedirectSource::armRetry(LoopShare& share)
{
    // Once until it fires: a stream of new connections, each failing, would otherwise push it out for good.
    if (share.retryArmed)
        return;
    share.retryArmed = true;
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(kDescriptorWait).count();
    const itimerspec due { {}, { nanoseconds / 1000000000, nanoseconds % 1000000000 } };
    (void)::timerfd_settime(share.retry.get(), 0, &due, nullptr);
}

bool TcpRedirectSource::retryTurn(LoopShare& share)
{
    uint64_t expirations = 0;
    if (::read(share.retry.get(), &expirations, sizeof expirations) != sizeof expirations)
        return false;
    share.retryArmed = false;
    if (m_stopping.load(std::memory_order_acquire))
        return true;
    for (std::size_t i = 0; i < share.listeners.size(); ++i)
        (void)acceptTurn(share, i);
    return false;
}

void TcpRedirectSource::admit(Accepted accepted, const sockaddr_storage& listenerAddress, ConnectLoop& loop)
{
    const sockaddr_storage local
        = listenerAddress.ss_family != AF_UNSPEC ? listenerAddress : LocalOf(accepted.socket.get());
    const auto destination = OriginalDestination(accepted.socket.get(), local);
    // A connection made to the listener itself (its original destination is where it arrived) carries no
    // destination to go to.
    if (!destination || SameEndpoint(*destination, local))
        return;
    accepted.destination = *destination;
    accepted.local = local;
    if ((m_identify || m_options.identifyRound) && (m_identifyAtOnce || m_options.askOwnerAtOnce)) {
        // Asked here only where the owner may be told here too; the identity thread asks otherwise. One it could
        // not ask is asked again there, and its error told. The kernel is asked without waiting for its answers.
        const NetlinkWithoutWaiting withoutWaiting;
        Result<sockaddr_storage> client = OriginalSource(IPPROTO_TCP, accepted.local, accepted.client);
        if (client) {
            accepted.client = client.value();
            accepted.tracked = true;
            if (m_options.askOwnerAtOnce) {
                OwnerAtOnce known = m_options.askOwnerAtOnce(accepted.client, accepted.destination);
                if (known.owner) {
                    deliver(std::move(accepted), std::move(*known.owner));
                    return;
                }
                if (known.question) {
                    awaitOwner(std::move(accepted), std::move(*known.question), loop);
                    return;
                }
            } else if (std::optional<FlowMetaData> known = m_identifyAtOnce(accepted.client, accepted.destination)) {
                deliver(std::move(accepted), std::move(*known));
                return;
            }
            enqueueForItsAccount(std::move(accepted));
            return;
        }
    }
    enqueue(std::move(accepted), kNoAccount);
}

void TcpRedirectSource::awaitOwner(Accepted accepted, OwnerQuestion question, ConnectLoop& loop)
{
    struct Waiting {
        Accepted accepted;
        OwnerQuestion question;
    };
    auto waiting = std::make_shared<Waiting>(Waiting { std::move(accepted), std::move(question) });
    // The answer or the wait's end: offered when the answer named the owner, queued for its owner lookup otherwise.
    const auto answered = [this, waiting] {
        std::optional<FlowMetaData> owner = waiting->question.conclude();
        if (m_stopping.load(std::memory_order_acquire))
            return;
        if (owner)
            deliver(std::move(waiting->accepted), std::move(*owner));
        else
            enqueueForItsAccount(std::move(waiting->accepted));
    };
    {
        MutexLock lock(m_loopMutex);
        ++m_onLoop;
    }
    if (loop.watch(
            waiting->question.fd, std::chrono::steady_clock::now() + m_options.ownerAnswerWait,
            [waiting](bool) { return waiting->question.arrived(); },
            [this, answered] {
                answered();
                leftLoop();
            },
            ConnectLoop::Readiness::Input))
        return;
    answered();
    leftLoop();
}

void TcpRedirectSource::enqueueForItsAccount(Accepted accepted)
{
    uid_t account = kNoAccount;
    if (m_options.socketAccount) {
        const NetlinkWithoutWaiting withoutWaiting;
        account = m_options.socketAccount(accepted.client, accepted.destination).value_or(kNoAccount);
    }
    enqueue(std::move(accepted), account);
}

void TcpRedirectSource::enqueue(Accepted accepted, uid_t account)
{
    std::string refused;
    {
        MutexLock lock(m_mutex);
        AccountLookups& lookups = m_accounts[account];
        const std::string user = "user " + (account == kNoAccount ? std::string("unknown") : std::to_string(account));
        if (m_pending >= m_options.pendingLookups) {
            refused = std::to_string(m_pending) + " connections wait for their owner lookup already";
        } else if (lookups.pending >= m_options.pendingLookupsWhileWaiting && handingOver(account)) {
            refused = user + " has " + std::to_string(lookups.handedOver)
                + " sockets on their way between processes and " + std::to_string(lookups.pending)
                + " connections waiting for their owner lookup already";
        } else if (!m_pendingShares.take(account, m_options.pendingLookups)) {
            refused = user + " has " + std::to_string(lookups.pending)
                + " connections waiting for their owner lookup already, its share while other users connect";
        } else {
            ++m_pending;
            ++lookups.pending;
            if (lookups.ready.empty())
                m_turns.push_back(account);
            lookups.ready.push_back(Pending { std::move(accepted), account, std::nullopt, false });
        }
        if (!refused.empty() && lookups.pending == 0)
            m_accounts.erase(account);
    }
    if (!refused.empty()) {
        // Refused, not left to wait: each would hold a descriptor for as long as it waits.
        deliver(std::move(accepted), OwnerLookupFailed(Status::error(EAGAIN, refused)));
        return;
    }
    // Once the lock is free, so that the woken identity thread does not wake only to wait for it; stop() joins
    // this thread before the condition goes.
    m_ready.signal();
}

bool TcpRedirectSource::handingOver(uid_t account)
{
    const auto found = m_handedOverAt.find(account);
    if (found == m_handedOverAt.end())
        return false;
    if (std::chrono::steady_clock::now() - found->second < m_options.handOverWait)
        return true;
    if (const auto lookups = m_accounts.find(account); lookups != m_accounts.end() && lookups->second.handedOver > 0)
        return true;
    m_handedOverAt.erase(found);
    return false;
}

std::optional<TcpRedirectSource::Pending> TcpRedirectSource::nextLookup(IdleWait& waits)
{
    MutexLock lock(m_mutex);
    for (;;) {
        if (m_stopping.load(std::memory_order_relaxed))
            return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        while (!m_waiting.empty() && m_waiting.begin()->first <= now) {
            Pending due = std::move(m_waiting.begin()->second);
            m_waiting.erase(m_waiting.begin());
            AccountLookups& lookups = m_accounts[due.account];
            if (lookups.ready.empty())
                m_turns.push_back(due.account);
            lookups.ready.push_back(std::move(due));
        }
        // The first account in turn that does not have its share of the threads already.
        const std::size_t threadsPerAccount = std::max<std::size_t>(1, m_options.identityThreads / 2);
        auto turn = m_turns.begin();
        while (turn != m_turns.end() && m_accounts[*turn].running >= threadsPerAccount)
            ++turn;
        if (turn != m_turns.end()) {
            const uid_t account = *turn;
            m_turns.erase(turn);
            AccountLookups& lookups = m_accounts[account];
            ++lookups.running;
            Pending next = std::move(lookups.ready.front());
            lookups.ready.pop_front();
            if (!lookups.ready.empty())
                m_turns.push_back(account);
            // A slot among the waiting lookups is kept for the round, so that it may wait when it must.
            if (!next.waitSlot && lookups.waiting < m_options.waitingLookupsPerAccount
                && m_waitingCount < m_options.waitingLookups) {
                next.waitSlot = true;
                ++lookups.waiting;
                ++m_waitingCount;
            }
            return next;
        }
        if (!m_turns.empty()) {
            // Every account with lookups ready has its share of the threads: a round's end wakes this one.
            m_ready.wait(m_mutex);
            continue;
        }
        // Nothing to do until a new lookup comes or a waiting one's next round is due.
        const auto due = m_waiting.empty() ? std::chrono::steady_clock::time_point::max() : m_waiting.begin()->first;
        waits.waitUntil(m_ready, m_mutex, due, [&] {
            m_mutex.assertHeld();
            return m_turns.empty() && !m_stopping.load(std::memory_order_relaxed);
        });
    }
}

void TcpRedirectSource::release(const Pending& pending)
{
    const auto found = m_accounts.find(pending.account);
    if (found == m_accounts.end())
        return; // stopped meanwhile
    --m_pending;
    --found->second.pending;
    --found->second.running;
    m_pendingShares.give(pending.account);
    if (pending.waitSlot) {
        --m_waitingCount;
        --found->second.waiting;
    }
    if (pending.handedOver)
        --found->second.handedOver;
    if (found->second.pending == 0)
        m_accounts.erase(found);
}

void TcpRedirectSource::runRound(Pending pending)
{
    if (!m_options.identifyRound) {
        {
            MutexLock lock(m_mutex);
            release(pending);
        }
        m_ready.signal();
        handle(std::move(pending.accepted));
        return;
    }
    Accepted& accepted = pending.accepted;
    if (!pending.lookup) {
        if (!accepted.tracked) {
            // Asked on this thread, not the loop's. A connection that tracking no longer knows has
            // ended; its owner lookup finds nothing either way.
            Result<sockaddr_storage> client = OriginalSource(IPPROTO_TCP, accepted.local, accepted.client);
            if (!client && client.status().errnum() != ENOENT) {
                {
                    MutexLock lock(m_mutex);
                    release(pending);
                }
                m_ready.signal();
                deliver(std::move(accepted), OwnerLookupFailed(client.status()));
                return;
            }
            if (client)
                accepted.client = client.value();
            accepted.tracked = true;
        }
        pending.lookup.emplace(IPPROTO_TCP, accepted.client, accepted.destination,
            std::chrono::steady_clock::now() + m_options.handOverWait);
    }
    if (!pending.waitSlot) {
        pending.lookup->mayWait = false;
        pending.lookup->noWaitReason = pending.account == kNoAccount
            ? std::to_string(m_options.waitingLookups) + " sockets are on their way between processes already"
            : "user " + std::to_string(pending.account) + " has sockets on their way between processes already";
    }
    std::optional<FlowMetaData> owner = m_options.identifyRound(*pending.lookup);
    if (owner) {
        {
            MutexLock lock(m_mutex);
            release(pending);
        }
        // A thread may wait for this account's share of the threads to come free.
        m_ready.signal();
        deliver(std::move(accepted), std::move(*owner));
        return;
    }
    {
        MutexLock lock(m_mutex);
        if (m_stopping.load(std::memory_order_relaxed))
            return;
        AccountLookups& lookups = m_accounts[pending.account];
        --lookups.running;
        if (!pending.handedOver) {
            pending.handedOver = true;
            ++lookups.handedOver;
        }
        m_handedOverAt[pending.account] = std::chrono::steady_clock::now();
        const auto due = pending.lookup->nextRound;
        m_waiting.emplace(due, std::move(pending));
    }
    // An idle identity thread may be waiting with no timer at all: it sets one for this round, in case this thread
    // is busy with another lookup when it is due.
    m_ready.signal();
}

void TcpRedirectSource::identityLoop()
{
    setCurrentThreadName("Corvantis identity");
    IdleWait waits;
    while (std::optional<Pending> pending = nextLookup(waits)) {
        runRound(std::move(*pending));
        waits.worked();
    }
}

void TcpRedirectSource::handle(Accepted accepted)
{
    FlowMetaData metaData;
    if (m_identify && accepted.tracked) {
        metaData = m_identify(accepted.client, accepted.destination);
    } else if (m_identify) {
        // Asked on this thread, not the loop's: one more exchange with the kernel per connection. A
        // connection that tracking no longer knows has ended; its owner lookup finds nothing either way.
        Result<sockaddr_storage> client = OriginalSource(IPPROTO_TCP, accepted.local, accepted.client);
        if (client || client.status().errnum() == ENOENT)
            metaData = m_identify(client ? client.value() : accepted.client, accepted.destination);
        else
            metaData = OwnerLookupFailed(client.status());
    }
    deliver(std::move(accepted), std::move(metaData));
}

void TcpRedirectSource::deliver(Accepted accepted, FlowMetaData metaData)
{
    const auto token
        = metaData.sourceAppAuditToken ? AuditToken::FromBytes(*metaData.sourceAppAuditToken) : std::nullopt;
    // The daemon's own connections are never given to the flow code, which would only send them back here.
    if (token && token->pid == m_ownPid) {
        m_relay->add(std::move(accepted.socket), accepted.destination);
        return;
    }
    // Relayed, the connection holds two descriptors for as long as it lasts: one account may hold only its share
    // of the relayed connections while another asks for some too.
    const uid_t account = token ? token->uid : kNoAccount;
    NEAppProxyTCPFlowPtr flow;
    try {
        flow = NEAppProxyTCPFlow::create(std::move(accepted.socket), EndpointOf(accepted.destination), std::nullopt,
            std::move(metaData), NEAppProxyTCPFlow::SocketMode::NonBlocking);
        // Read without the queue's lock, which the loop's thread and the identity threads want meanwhile: a stop
        // that begins after this look waits for the offer all the same (it waits for the loop's step or the identity
        // thread making it).
        if (m_stopping.load(std::memory_order_acquire))
            return;
        if (m_offer && m_offer(flow))
            return;
    } catch (const std::exception& error) {
        // Relayed, the connection would reach its destination whatever the rules say of its application: it is
        // closed instead (a flow the flow code holds already is its to end), and the thread serves on.
        SystemLog("Corvantis flow listener: offering a connection to " + EndpointOf(accepted.destination).description()
            + " failed, it is closed: " + error.what());
        if (flow)
            flow->takeUnusedSocket().reset();
        return;
    }
    // Declined: the kernel has diverted the connection already, so the source carries it where it was going.
    UniqueFd socket = flow->takeUnusedSocket();
    if (!socket)
        return;
    if (!m_relayShares->take(account, m_options.relayLimit)) {
        SystemLog("Corvantis flow listener: a connection of user " + std::to_string(account) + " to "
            + EndpointOf(accepted.destination).description() + " is closed: the user holds "
            + std::to_string(m_relayShares->held(account)) + " of the connections carried for the system, its share of "
            + std::to_string(m_options.relayLimit) + " while other users connect");
        return;
    }
    // Given back when the relay lets go of the connection.
    std::shared_ptr<void> hold(nullptr, [shares = m_relayShares, account](void*) { shares->give(account); });
    m_relay->add(std::move(socket), accepted.destination, std::move(hold));
}

} // namespace corvantis
