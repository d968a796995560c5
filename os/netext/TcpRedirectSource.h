#pragma once

#include "os/netext/NEAppProxyTCPFlow.h"
#include "os/netext/SocketOwner.h"
#include "os/netext/SpliceRelay.h"
#include "platform/AccountShares.h"
#include "platform/ConnectLoop.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvantis {

class IdleWait;

// The user that made the application's socket of the connection from `client` to `originalDestination`, as the
// kernel tells it; nothing when it cannot be told without waiting. Runs on the loop's thread.
using SocketAccount
    = std::function<std::optional<uid_t>(const sockaddr_storage& client, const sockaddr_storage& originalDestination)>;

// A question about a connection's owner that the loop does not wait for: its answer comes on `fd`.
struct OwnerQuestion {
    int fd = -1; // readable once the answer may have come
    // Reads the answer if it has come, without waiting; true once it has (or never will).
    std::function<bool()> arrived;
    // The owner the answer names; nothing when it names nobody known or has not come (the question is then given
    // up). Called once, on the thread that asked.
    std::function<std::optional<FlowMetaData>()> conclude;
};
// What can be told of a connection's owner without waiting: the owner, or a question whose answer is to be
// waited for, or neither (the owner lookup then tells).
struct OwnerAtOnce {
    std::optional<FlowMetaData> owner;
    std::optional<OwnerQuestion> question;
};
using AskOwnerAtOnce
    = std::function<OwnerAtOnce(const sockaddr_storage& client, const sockaddr_storage& originalDestination)>;

struct TcpRedirectOptions {
    uint16_t port = 0; // the listeners' port, the same for IPv4 and IPv6; 0: a free one
    uint32_t ownMark = 0; // the mark of the relay's own connections (0: none)
    std::size_t identityThreads = 4; // threads that find who opened a connection
    // When set, owners are looked up in rounds on the identity threads, and `identify` is not asked; a socket
    // that no process holds waits for its next round on a timer, not on a thread.
    IdentifyRound identifyRound;
    // Tells the account (the socket's user) a connection's lookup is counted for; without it, or when it cannot
    // tell, all such lookups are counted for one account of their own.
    SocketAccount socketAccount;
    // How long a lookup waits for a process to take over a socket that none holds.
    std::chrono::milliseconds handOverWait { 2000 };
    // Each connection whose owner is being looked up holds its socket: at most `pendingLookups` in all, of which
    // one account may hold its share (`accountShare`) while another asks for some too, and only
    // `pendingLookupsWhileWaiting` while it has any socket on its way between processes. A
    // connection over a bound is refused at once, its owner unread. (An account has sockets on its way from the
    // first round that finds one held by no process until a hand-over wait after the last such round.) The
    // rounds of one account run on at most half the identity threads at once, so that another account's
    // lookup finds a thread free.
    std::size_t pendingLookups = 2048;
    std::size_t pendingLookupsWhileWaiting = 64;
    // Of those, the ones whose socket no process held at their last round, waiting for a hand-over: at most this
    // many in all and for one account. A lookup that finds its socket held by nobody over either bound fails
    // at once, and looks among its user's own processes only.
    std::size_t waitingLookups = 128;
    std::size_t waitingLookupsPerAccount = 32;
    // The connections the source relays for the system: an account may hold at most `accountShare` of
    // `relayLimit` while another account asks for some too (AccountShares), one alone any number.
    std::size_t relayLimit = 1500;
    double accountShare = 0.5;
    std::chrono::milliseconds accountPresence { 60000 };
    // Makes the relay's sockets to the destinations (empty: ::socket); see SpliceRelay::open.
    SpliceRelay::MakeSocket makeSocket;
    // The loops that accept the connections, each on listeners of its own that share the port (empty: the
    // process's own loop, which also runs the engine's connects). They must outlive the source. One loop does
    // the most for each connection's CPU time: more loops spread the connections over more threads, each woken
    // for fewer of them.
    std::vector<ConnectLoop*> loops;
    // Asked instead of `identifyAtOnce` when set (on the loop's thread): an owner whose answer is not there at
    // once is waited for on the loop, at most `ownerAnswerWait`, while the loop serves its other sockets.
    AskOwnerAtOnce askOwnerAtOnce;
    std::chrono::milliseconds ownerAnswerWait { 20 };
};

// The TCP side of the machine's flow source: the listeners the capture rules redirect connections to
// (127.0.0.1 and ::1 on one port). Each accepted connection's original destination (kept by the kernel's
// connection tracking) becomes its flow's remote endpoint; then who opened it is found and the flow is offered.
// The listeners are watched by the loop that runs the engine's connects (TcpRedirectOptions::loops): an owner that
// can be told at once (`askOwnerAtOnce` or `identifyAtOnce`: an application already known) is told and offered on
// that loop's thread, whose connect then starts there too, with no other thread to wake on the way; the answer to
// a question that takes another process (the owner lookup helper) is waited for on the loop while it serves its
// other sockets. Any other lookup runs on the source's identity threads, so that a slow one never holds up another
// connection's accept. The loop never waits on the kernel's netlink answers (NetlinkWithoutWaiting) nor reads
// another process's arguments: what cannot be told that way goes to the identity threads. Lookups under way are bounded
// (TcpRedirectOptions), per account too, and the identity threads serve the accounts in turn, so that one account's
// lookups cannot hold up another's. A connection the flow code does not take, or one the daemon itself made, is relayed
// straight to its destination; one whose offer fails (throws) is closed.
//
// Thread-safety: every member may be called from any thread; stop() (and the destructor) from one at a time.
class TcpRedirectSource final {
    struct PrivateTag { };

public:
    // Who opened the connection from `client` to `originalDestination`. `client` is the address and port of the
    // application's own socket, which connection tracking may have shown the listener with another port.
    using Identify
        = std::function<FlowMetaData(const sockaddr_storage& client, const sockaddr_storage& originalDestination)>;
    // True: the flow code took the flow.
    using Offer = std::function<bool(const NEAppProxyTCPFlowPtr& flow)>;
    // Identify for an owner that can be told without waiting on anything (a few system calls at most); nothing
    // leaves the connection to `identify` on an identity thread. Runs on the loop's thread.
    using IdentifyAtOnce = std::function<std::optional<FlowMetaData>(
        const sockaddr_storage& client, const sockaddr_storage& originalDestination)>;

    // `offer` may be called from the loop's thread and the identity threads at once.
    static Result<std::unique_ptr<TcpRedirectSource>> open(
        const TcpRedirectOptions& options, Identify identify, Offer offer, IdentifyAtOnce identifyAtOnce = {});
    // One loop's listeners, one on each address and all on one port, so that the kernel spreads the connections
    // over the loops; and what that loop's thread alone keeps.
    struct LoopShare {
        ConnectLoop* loop = nullptr;
        std::vector<UniqueFd> listeners;
        // Each listener's own address: a listener bound to one address takes connections made to that address
        // alone, so each connection's own address is known without asking its socket.
        std::vector<sockaddr_storage> addresses;
        UniqueFd retry; // a timerfd: accepts go on after it when the process had no descriptor left
        bool outOfDescriptors = false; // the last accept found none, which is told once until one is taken
        bool retryArmed = false;
    };

    TcpRedirectSource(PrivateTag, std::vector<LoopShare> shares, uint16_t port, std::unique_ptr<SpliceRelay> relay,
        const TcpRedirectOptions& options, Identify identify, Offer offer, IdentifyAtOnce identifyAtOnce);
    ~TcpRedirectSource();
    TcpRedirectSource(const TcpRedirectSource&) = delete;
    TcpRedirectSource& operator=(const TcpRedirectSource&) = delete;

    uint16_t port() const { return m_port; }
    // Connections relayed without the flow code.
    std::size_t relayedCount() const { return m_relay->count(); }
    // Accepts and offers nothing more, and closes the relayed connections; returns once no offer is under way.
    // Never from the loop's thread, which it waits for.
    void stop();

    // The account of connections whose socket's user could not be told.
    static constexpr uid_t kNoAccount = static_cast<uid_t>(-1);

private:
    struct Accepted {
        UniqueFd socket;
        sockaddr_storage client; // as the listener sees it, until `tracked`
        bool tracked = false; // `client` is the application's own end, as connection tracking told it
        sockaddr_storage local; // the listener's address it arrived at
        sockaddr_storage destination;
    };
    // A connection whose owner is being looked up.
    struct Pending {
        Accepted accepted;
        uid_t account = kNoAccount;
        std::optional<FlowOwnerLookup> lookup; // made at its first round
        bool waitSlot = false; // counted among the waiting lookups
        bool handedOver = false; // a round found its socket held by no process
    };
    // What one account's lookups hold.
    struct AccountLookups {
        std::deque<Pending> ready;
        std::size_t pending = 0;
        std::size_t waiting = 0;
        std::size_t handedOver = 0; // lookups a round of which found their socket held by no process
        std::size_t running = 0; // lookups in a round on an identity thread
    };
    // What one accept found.
    enum class AcceptOutcome { Taken, Empty, OutOfDescriptors, Ended };
    // Watches the listeners and the retry timers on their loops; false, with errno, when a loop cannot take them.
    bool startAccepting();
    // Watches `fd` on `loop` until `ready` (called at each of its edges) answers that the watch is over; each
    // watch and posted task counts until it is over, so that stop() can wait for the last.
    bool watchOnLoop(ConnectLoop& loop, int fd, std::function<bool()> ready);
    void postOnLoop(ConnectLoop& loop, std::function<void()> task);
    void leftLoop();
    // Accepts the connections waiting on the share's listener `index`, a bounded number before the loop's other
    // work; true when the listener takes nothing more (shut down). On the share's loop.
    bool acceptTurn(LoopShare& share, std::size_t index);
    // Accepts one connection waiting on the share's listener `index` and admits it.
    AcceptOutcome acceptOne(LoopShare& share, std::size_t index);
    // Out of descriptors: the next accepts wait for the retry timer, not for a connection that may never come.
    static void armRetry(LoopShare& share);
    bool retryTurn(LoopShare& share);
    // Finds where an accepted connection was going; offers it at once when its owner can be told on this thread
    // without waiting, and queues it for its owner lookup otherwise.
    void admit(Accepted accepted, const sockaddr_storage& listenerAddress, ConnectLoop& loop);
    // Waits on `loop` for the answer to the question about the connection's owner, then offers it or queues it
    // for its owner lookup.
    void awaitOwner(Accepted accepted, OwnerQuestion question, ConnectLoop& loop);
    // Queues the connection for its owner lookup, counted for the account that made its socket.
    void enqueueForItsAccount(Accepted accepted);
    void identityLoop();
    // Queues the connection for its owner lookup, or refuses it over the bounds.
    void enqueue(Accepted accepted, uid_t account);
    // The next lookup due, in the accounts' turn; waits for one. Nothing once stopping.
    std::optional<Pending> nextLookup(IdleWait& waits);
    // One round of a lookup, then delivers it or queues its next round.
    void runRound(Pending pending);
    void release(const Pending& pending) REQUIRES(m_mutex);
    // Whether `account` has sockets on their way between processes (see TcpRedirectOptions).
    bool handingOver(uid_t account) REQUIRES(m_mutex);
    // Tells the owner, on an identity thread, then delivers.
    void handle(Accepted accepted);
    // Offers the flow, or relays the connection when it is the daemon's own or the flow code declines it; closes
    // it when the offer throws.
    void deliver(Accepted accepted, FlowMetaData metaData);

    // Not resized after the construction; each share's flags belong to its loop's thread.
    std::vector<LoopShare> m_shares;
    const uint16_t m_port;
    const std::unique_ptr<SpliceRelay> m_relay;
    // The daemon's own process id, read once rather than asked of the kernel for every connection.
    const pid_t m_ownPid;
    const Identify m_identify;
    const Offer m_offer;
    const IdentifyAtOnce m_identifyAtOnce;
    const TcpRedirectOptions m_options;
    // What each account holds of the relayed connections; shared with the holds the relay keeps.
    const std::shared_ptr<AccountShares> m_relayShares;
    // What each account holds of the pending lookups.
    AccountShares m_pendingShares;

    Mutex m_mutex;
    CondVar m_ready;
    std::unordered_map<uid_t, AccountLookups> m_accounts GUARDED_BY(m_mutex);
    // The accounts with lookups ready for a round, in their turn; each once.
    std::deque<uid_t> m_turns GUARDED_BY(m_mutex);
    // When a round last found a socket of the account held by no process: its bound of pending lookups holds
    // until a hand-over wait after that, also between two of its waiting lookups.
    std::unordered_map<uid_t, std::chrono::steady_clock::time_point> m_handedOverAt GUARDED_BY(m_mutex);
    // Lookups waiting for their next round, by when it is due.
    std::multimap<std::chrono::steady_clock::time_point, Pending> m_waiting GUARDED_BY(m_mutex);
    std::size_t m_pending GUARDED_BY(m_mutex) = 0;
    std::size_t m_waitingCount GUARDED_BY(m_mutex) = 0;
    // Written under m_mutex, so that a wait for the queue cannot miss it; read without it where no wait follows.
    std::atomic<bool> m_stopping { false };
    std::vector<std::thread> m_identityThreads;
    Mutex m_loopMutex;
    CondVar m_loopIdle;
    // The watches and tasks of this source on the loop that are not over yet.
    std::size_t m_onLoop GUARDED_BY(m_loopMutex) = 0;
};

// The destination a redirected connection had before the redirect; nothing when `socket` was not redirected.
// `local` is the socket's own address (getsockname), which tells the family to ask for.
std::optional<sockaddr_storage> OriginalDestination(int socket, const sockaddr_storage& local);

} // namespace corvantis
