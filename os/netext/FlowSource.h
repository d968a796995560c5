#pragma once

#include "os/netext/NEAppProxyTCPFlow.h"
#include "os/netext/NEAppProxyUDPFlow.h"
#include "platform/LifeGate.h"
#include "platform/Mutex.h"

#include <functional>
#include <memory>

namespace corvantis {

// Where the flows of other applications come from. A source offers each new flow to its handlers and learns from
// the answer whether the flow code took it (false: the flow is left to the system); each source says whether its
// offers may come at once.
class FlowSource {
public:
    struct Handlers {
        std::function<bool(const NEAppProxyTCPFlowPtr& flow)> tcp;
        // `remoteEndpoint`: where the flow's first datagram goes.
        std::function<bool(const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& remoteEndpoint)> udp;
    };

    virtual ~FlowSource() = default;
    // Offers flows to `handlers` from now on, until stop().
    virtual void start(Handlers handlers) = 0;
    // Offers no more flows; returns once no offer is under way.
    virtual void stop() = 0;
};

// A source whose offers come from several threads at once (a listener's identity threads, the queue of one UDP
// client): each offer runs the handlers on its caller's thread, in parallel with the other offers, so that a
// slow decision holds up no other flow. stop() lets no offer in any more and returns once those under way are
// over, so no handler runs after it; a start() after it offers to the new handlers.
//
// Thread-safety: every member may be called from any thread; start() and stop() never from within a handler
// (they wait for the offers under way).
class ConcurrentFlowSource final : public FlowSource {
public:
    void start(Handlers handlers) override;
    void stop() override;

    // Offers `flow` to the handlers; true when they took it, false when not or while the source is stopped.
    bool offerTcp(const NEAppProxyTCPFlowPtr& flow);
    bool offerUdp(const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& remoteEndpoint);

private:
    // What one start() offers to until the stop: the handlers, and the gate of the offers under way.
    struct Session {
        Handlers handlers;
        std::shared_ptr<LifeGate> gate = std::make_shared<LifeGate>();
    };

    // The session offers enter now; null while stopped.
    std::shared_ptr<const Session> current();
    // Ends `session` (null: none): no offer enters it any more, and those inside are over.
    static void end(const std::shared_ptr<const Session>& session);

    Mutex m_mutex; // held only to take or swap the session, never while a handler runs
    std::shared_ptr<const Session> m_session GUARDED_BY(m_mutex);
};

} // namespace corvantis
