/*
 * Runs offers concurrently against a session snapshot: start() puts in a fresh Session holding its
 * handlers and gate, and stop() clears it. Each offer copies the current session under the mutex,
 * then calls the handler only through an entry on that session's gate.
 */
#include "os/netext/FlowSource.h"

#include <utility>

namespace corvantis {

void ConcurrentFlowSource::start(Handlers handlers)
{
    auto session = std::make_shared<Session>();
    session->handlers = std::move(handlers);
    std::shared_ptr<const Session> previous;
    {
        MutexLock lock(m_mutex);
        previous = std::exchange(m_session, std::move(session));
    }
    // The old session's gate is closed after the mutex is released, so offers can still fetch the
    // current session while it closes.
    end(previous);
}

void ConcurrentFlowSource::stop()
{
    std::shared_ptr<const Session> previous;
    {
        MutexLock lock(m_mutex);
        previous = std::exchange(m_session, nullptr);
    }
    end(previous);
}

void ConcurrentFlowSource::end(const std::shared_ptr<const Session>& session)
{
    if (session)
        session->gate->close();
}

std::shared_ptr<const ConcurrentFlowSource::Session> ConcurrentFlowSource::current()
{
    MutexLock lock(m_mutex);
    return m_session;
}

bool ConcurrentFlowSource::offerTcp(const NEAppProxyTCPFlowPtr& flow)
{
    const auto session = current();
    // Without a session or a handler for the protocol, the flow is not taken.
    if (!session || !session->handlers.tcp)
        return false;
    // A stop that took the session meanwhile has closed the gate already, or waits for this offer to leave it.
    const LifeGate::Entry pass(session->gate);
    return pass && session->handlers.tcp(flow);
}

bool ConcurrentFlowSource::offerUdp(const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& remoteEndpoint)
{
    const auto session = current();
    if (!session || !session->handlers.udp)
        return false;
    const LifeGate::Entry pass(session->gate);
    return pass && session->handlers.udp(flow, remoteEndpoint);
}

} // namespace corvantis
