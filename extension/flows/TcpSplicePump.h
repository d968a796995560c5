#pragma once

#include "os/netext/NEAppProxyFlow.h"
#include "platform/ConnectLoop.h"
#include "platform/Mutex.h"
#include "platform/PipePool.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

struct epoll_event;

namespace corvantis {

class ClientProcessorWrapper;

// Moves the bytes of TCP flows that the engine has nothing left to prepare (connected, no request for a plain
// HTTP proxy, no traffic dumps) between the application's socket and the remote's. Each direction copies its first
// kCopyUpTo bytes through one buffer of the pump's, then splices through a pipe: the bulk never enters the process,
// a short flow needs no pipe, and no chunk crosses a thread. A direction holds a pipe only while bytes are on their
// way; emptied pipes go back to a small pool, so idle flows cost no descriptor beyond their sockets. A flow that
// finds no pipe (the process is out of descriptors) reads nothing and tries again shortly. The pump has no thread
// of its own: its flows are served on the thread of a connect loop, the one the connections are accepted and
// connected on, which watches the pump's epoll instance (edge-triggered, so a flow costs no system call to
// re-arm) along with its own sockets; a connection then goes from its accept to its close on one thread. A turn
// serves each ready flow for a few rounds; a flow with more to move gets its next turn after the loop's other
// ready work. A socket is watched for room only from the first write to it that had to wait, so a flow whose
// writes go through at once never wakes the loop for room it did not need. The remote side goes through the
// engine's wrapper, which counts the bytes in the connection's record and the statistics, as its send and
// receive do.
//
// Each direction reads only into an empty pipe, so the slower side paces the faster, and one direction's end is
// seen only once every byte before it has been passed on. The application's end of stream becomes the remote's
// send shutdown; the remote's end, or any failure, ends the flow (the Client hears it once, and nothing moves for
// that flow afterwards). A send the remote refuses ends only the application's direction: what the remote sent
// before still reaches the application, and the flow then ends with the reset.
//
// Ownership: the pump holds each flow's Client until remove() (or stop()), and while it tells the Client of the
// flow's end, so a Client never goes while the pump may call it. A flow's owner may hold the last reference to
// the pump and let go of it while it hears of the flow's end: the pump then goes on the loop's thread, once the
// telling is over. The loop's watch keeps the pump's descriptors until the loop has let go of them.
//
// Thread-safety: add(), remove(), count() and stop() may be called from any thread, but never from under the
// pump's own lock: the Client's calls other than spliceEnded() come under it (on the loop's thread, or add()'s),
// and may only note or schedule, never call back into the pump (each entry point checks it). spliceEnded() comes
// outside the lock, so the flow's owner may end the flow there at once (remove() included) instead of handing it
// to another thread.
class TcpSplicePump final {
    struct PrivateTag { };

public:
    // What the pump tells the flow's owner.
    class Client {
    public:
        virtual ~Client() = default;
        // The application ended its sending side and the remote's was shut down after the bytes before it.
        virtual void spliceApplicationEnded() = 0;
        // Bytes came from the remote.
        virtual void spliceRemoteData() = 0;
        // The flow ends: no error when the remote ended its stream and every byte reached the application;
        // otherwise the error the application is to see. Once per flow; the pump moves none of its bytes after.
        virtual void spliceEnded(std::optional<FlowError> error) = 0;
    };

    // Most bytes one splice moves: what a pipe holds.
    static constexpr std::size_t kChunk = 1 << 20;
    // Each direction copies its first bytes, up to this many, through the pump's buffer instead of splicing them:
    // a short flow (a request and its answer) then needs no pipe at all, and a copy of a few bytes costs less
    // than two splices and the pipe's return to the pool. From then on the bytes are spliced.
    static constexpr std::size_t kCopyUpTo = 64 * 1024;
    // Most bytes one copy moves.
    static constexpr std::size_t kCopyChunk = 16 * 1024;

    // Makes a pipe like pipe2(ends, O_NONBLOCK | O_CLOEXEC): 0, or -1 with errno.
    using MakePipe = PipePool::MakePipe;

    // `makePipe` makes the pipes (empty: pipe2); called under the pump's lock. The flows are served on `loop`'s
    // thread, which must outlive the pump.
    static Result<std::shared_ptr<TcpSplicePump>> open(
        MakePipe makePipe = nullptr, ConnectLoop& loop = ConnectLoop::instance());
    struct Watched;
    TcpSplicePump(PrivateTag, std::shared_ptr<Watched> watched, ConnectLoop& loop, MakePipe makePipe);
    ~TcpSplicePump();
    TcpSplicePump(const TcpSplicePump&) = delete;
    TcpSplicePump& operator=(const TcpSplicePump&) = delete;

    // Starts moving the bytes of flow `id` between `appFd` (a non-blocking stream socket, lent: the caller keeps
    // it open until remove() returned) and the remote of `remote` (whose prepareSplice() said yes). `client`
    // is held until the flow leaves the pump. What can move at once moves in the calling thread, whose Client
    // calls come as they would on the pump's thread; a flow that ends meanwhile (its sockets cannot be watched,
    // among others) is told so through spliceEnded() before add() returns. False, with nothing started, when the
    // pump has stopped or has flow `id` already; the caller then moves the bytes itself.
    bool add(uint64_t id, int appFd, std::shared_ptr<ClientProcessorWrapper> remote, std::shared_ptr<Client> client);
    // Stops moving flow `id`'s bytes; once it returns the pump touches neither socket again. Returns the bytes
    // the remote sent that had not reached the application yet, for a caller that ends the flow in order.
    std::vector<uint8_t> remove(uint64_t id);
    // The flows being moved.
    std::size_t count() const;
    // Ends the loop's watch of the pump (waits for it, unless called on the loop's thread) and lets go of the flows
    // still in the pump; their sockets are left as they are. Also done by the destructor.
    void stop();

private:
    // Rounds of one flow per turn, so that one fast flow cannot hold the others up.
    static constexpr int kRoundsPerTurn = 16;

    struct Direction {
        std::optional<PipePool::Pipe> pipe; // only while bytes are pending
        std::size_t pending = 0; // bytes in the pipe
        // Bytes read so far, up to kCopyUpTo: until then the direction copies, and never holds a pipe.
        std::size_t carried = 0;
        // Copied bytes the other side has not taken yet; a new read waits until they went. Empty once splicing.
        std::vector<uint8_t> held;
        bool ended = false;

        bool copying() const { return carried < kCopyUpTo || !held.empty(); }
    };
    struct Flow {
        uint64_t id = 0;
        int appFd = -1;
        int remoteFd = -1;
        std::shared_ptr<ClientProcessorWrapper> remote;
        std::shared_ptr<Client> client;
        Direction up; // application → remote
        Direction down; // remote → application
        // What each socket may do without waiting, as far as the pump knows: set by its events, cleared when a
        // call would wait. Edge-triggered events come only after such a call, so nothing is missed, and a flow
        // moving bytes one way makes no calls the other way.
        bool appReadable = true;
        bool appWritable = true;
        bool remoteReadable = true;
        bool remoteWritable = true;
        // Whether the socket's registration asks for room (EPOLLOUT): from its first write that had to wait on.
        bool appWatchedForRoom = false;
        bool remoteWatchedForRoom = false;
        bool registered = false; // with epoll: add() serves a flow before it registers it
        bool uploadRefused = false; // the remote refused the application's bytes: the flow ends with a reset

        bool done = false;
        uint64_t lastTurn = 0; // the pump's turn that served it last
    };
    // Flows that ended, with the error each Client is to hear, told outside the lock.
    using Endings = std::vector<std::pair<std::shared_ptr<Client>, std::optional<FlowError>>>;
    enum class Progress {
        Idle, // waits for its sockets
        More, // still had bytes to move after its rounds
        NoPipe, // found no pipe to read into, and read nothing
        Done, // ended
    };

    // The loop's step: serves the flows whose sockets are ready, and those left from the last turn. False once the
    // pump stops: the loop's watch is then over.
    bool serveReady();
    // One turn over the `count` events in m_events; false when the pump stops.
    bool turn(int count);
    // Stops the program when the calling thread holds the pump's lock already (`entryPoint` names the call).
    void assertNotUnderOwnLock(const char* entryPoint) const;
    // Has the loop run the pump's step again soon: its epoll instance reports the wake-up as ready.
    void wake();
    // Moves what can move now, for up to `rounds` rounds; More when a flow should get another turn before the next
    // wait.
    Progress serve(Flow& flow, int rounds = kRoundsPerTurn) REQUIRES(m_mutex);
    // One round of one direction of serve(): application → remote, remote → application. Sets `moved` when bytes
    // moved; the flow's Progress when the round ends its service (no pipe, or the flow ended), else none.
    std::optional<Progress> moveUp(Flow& flow, bool& moved) REQUIRES(m_mutex);
    std::optional<Progress> moveDown(Flow& flow, bool& moved) REQUIRES(m_mutex);
    // The same rounds while the direction copies.
    std::optional<Progress> copyUp(Flow& flow, bool& moved) REQUIRES(m_mutex);
    std::optional<Progress> copyDown(Flow& flow, bool& moved) REQUIRES(m_mutex);
    // Passes `length` copied bytes on to the remote (the application): `taken` gets what went; a socket that took
    // less is watched for room. The flow's Progress when it ended.
    std::optional<Progress> copyToRemote(Flow& flow, const uint8_t* data, std::size_t length, std::size_t& taken)
        REQUIRES(m_mutex);
    std::optional<Progress> copyToApplication(Flow& flow, const uint8_t* data, std::size_t length, std::size_t& taken)
        REQUIRES(m_mutex);
    using CopyTo = std::optional<Progress> (TcpSplicePump::*)(Flow&, const uint8_t*, std::size_t, std::size_t&);
    // Passes `length` bytes of `way` on through `copyTo` while its receiver may take them (`writable`); what it did
    // not take, all of them while it may not, is held in `way`. Sets `moved` when some went.
    std::optional<Progress> pass(Flow& flow, Direction& way, bool writable, CopyTo copyTo, const uint8_t* data,
        std::size_t length, bool& moved) REQUIRES(m_mutex);
    // Notes what the `count` events say each flow's sockets may do, and adds their flows to `turn`.
    void collectTurn(const epoll_event* events, int count, std::vector<uint64_t>& turn) REQUIRES(m_mutex);
    // Serves each flow of `turn` once, noting those with more to move in `again` and those without a pipe in
    // `starved`.
    void serveTurn(const std::vector<uint64_t>& turn, uint64_t turnNumber, std::vector<uint64_t>& again,
        std::vector<uint64_t>& starved) REQUIRES(m_mutex);
    // Tells the Clients of the flows that ended in this turn, `ended`, and lets go of them; called without the lock.
    void tellEnded(Endings& ended);
    // Has the loop serve the starved flows again after kNoPipeRetry.
    void retryStarvedLater() REQUIRES(m_mutex);
    // Marks the flow done; its Client hears of it once the turn is over, outside the lock.
    void finish(Flow& flow, std::optional<FlowError> error) REQUIRES(m_mutex);
    // Notes that a write to the flow's application socket (or remote one) had to wait, and from the first time
    // on has the kernel report that socket's room; false when its registration cannot be changed.
    bool waitForRoom(Flow& flow, bool remote) REQUIRES(m_mutex);
    // Gives `direction` a pipe from the pool or a new one; false when the system has none to give.
    bool takePipe(Direction& direction) REQUIRES(m_mutex);
    // Returns an emptied pipe to the pool.
    void releasePipe(Direction& direction) REQUIRES(m_mutex);
    // Gives the pipes of a flow leaving the pump back to the pool; one with bytes left is closed with them.
    void releasePipes(Flow& flow) REQUIRES(m_mutex);

    // The pump's epoll instance, its wake-up and its retry timer, shared with the loop's watch.
    const std::shared_ptr<Watched> m_watched;
    ConnectLoop& m_connectLoop;
    mutable Mutex m_mutex;
    std::unordered_map<uint64_t, std::unique_ptr<Flow>> m_flows GUARDED_BY(m_mutex);
    PipePool m_pipes GUARDED_BY(m_mutex); // empty pipes to reuse
    // The copying directions' buffer (kCopyChunk): bytes pass through it within one call, never stay.
    const std::unique_ptr<uint8_t[]> m_copy GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    // Flows add() left with more to move at once, or without a pipe: the pump serves them in its next turn.
    std::vector<uint64_t> m_retry GUARDED_BY(m_mutex);
    // Flows ended in the current turn, whose Clients are told after it.
    Endings m_ended GUARDED_BY(m_mutex);
    bool m_retryArmed GUARDED_BY(m_mutex) = false; // the timer runs for the starved flows

    // The loop's thread's alone, kept across turns so that their storage is reused.
    std::vector<epoll_event> m_events;
    std::vector<uint64_t> m_turn;
    std::vector<uint64_t> m_again; // flows that used up their rounds and still had bytes to move
    std::vector<uint64_t> m_starved; // flows that found no pipe; nothing was read for them
    Endings m_telling; // goes back and forth with m_ended's storage
    uint64_t m_turnNumber = 0;
};

} // namespace corvantis
