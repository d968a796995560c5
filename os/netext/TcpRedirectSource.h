#pragma once

#include "os/netext/NEAppProxyTCPFlow.h"
#include "os/netext/SpliceRelay.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace corvantis {

struct TcpRedirectOptions {
    uint16_t port = 0; // the listeners' port, the same for IPv4 and IPv6; 0: a free one
    uint32_t ownMark = 0; // the mark of the relay's own connections (0: none)
    std::size_t identityThreads = 4; // threads that find who opened a connection
    // Makes the relay's sockets to the destinations (empty: ::socket); see SpliceRelay::open.
    SpliceRelay::MakeSocket makeSocket;
};

// The TCP side of the machine's flow source: the listeners the capture rules redirect connections to
// (127.0.0.1 and ::1 on one port). Each accepted connection's original destination (kept by the kernel's
// connection tracking) becomes its flow's remote endpoint; then who opened it is found and the flow is offered.
// An owner that can be told at once (`identifyAtOnce`: an application already known) is told and offered on the
// listener's thread, with no other thread to wake; any other lookup runs on the source's identity threads, so
// that a slow one never holds up another connection's accept. A connection the flow code does not take, or one
// the daemon itself made, is relayed straight to its destination; one whose offer fails (throws) is closed.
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
    // leaves the connection to `identify` on an identity thread. Runs on the listener's thread.
    using IdentifyAtOnce = std::function<std::optional<FlowMetaData>(
        const sockaddr_storage& client, const sockaddr_storage& originalDestination)>;

    // `offer` may be called from the listener's thread and the identity threads at once.
    static Result<std::unique_ptr<TcpRedirectSource>> open(
        const TcpRedirectOptions& options, Identify identify, Offer offer, IdentifyAtOnce identifyAtOnce = {});
    TcpRedirectSource(PrivateTag, std::vector<UniqueFd> listeners, uint16_t port, UniqueFd wake,
        std::unique_ptr<SpliceRelay> relay, const TcpRedirectOptions& options, Identify identify, Offer offer,
        IdentifyAtOnce identifyAtOnce);
    ~TcpRedirectSource();
    TcpRedirectSource(const TcpRedirectSource&) = delete;
    TcpRedirectSource& operator=(const TcpRedirectSource&) = delete;

    uint16_t port() const { return m_port; }
    // Connections relayed without the flow code.
    std::size_t relayedCount() const { return m_relay->count(); }
    // Accepts and offers nothing more, and closes the relayed connections; returns once no offer is under way.
    void stop();

private:
    struct Accepted {
        UniqueFd socket;
        sockaddr_storage client; // as the listener sees it, until `tracked`
        bool tracked = false; // `client` is the application's own end, as connection tracking told it
        sockaddr_storage local; // the listener's address it arrived at
        sockaddr_storage destination;
    };
    void acceptLoop();
    void identityLoop();
    // Tells the owner, on an identity thread, then delivers.
    void handle(Accepted accepted);
    // Offers the flow, or relays the connection when it is the daemon's own or the flow code declines it; closes
    // it when the offer throws.
    void deliver(Accepted accepted, FlowMetaData metaData);

    const std::vector<UniqueFd> m_listeners;
    const uint16_t m_port;
    const UniqueFd m_wake;
    const std::unique_ptr<SpliceRelay> m_relay;
    // The daemon's own process id, read once rather than asked of the kernel for every connection.
    const pid_t m_ownPid;
    const Identify m_identify;
    const Offer m_offer;
    const IdentifyAtOnce m_identifyAtOnce;

    Mutex m_mutex;
    CondVar m_ready;
    std::deque<Accepted> m_queue GUARDED_BY(m_mutex);
    // Written under m_mutex, so that a wait for the queue cannot miss it; read without it where no wait follows.
    std::atomic<bool> m_stopping { false };
    std::thread m_acceptThread;
    std::vector<std::thread> m_identityThreads;
};

// The destination a redirected connection had before the redirect; nothing when `socket` was not redirected.
// `local` is the socket's own address (getsockname), which tells the family to ask for.
std::optional<sockaddr_storage> OriginalDestination(int socket, const sockaddr_storage& local);

} // namespace corvantis
