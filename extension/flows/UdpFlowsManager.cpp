/*
 * Decides, for the UDP registry, whether the extension carries each new UDP flow. Flows without a
 * host endpoint, or not on ports 53 or 443 outside the DNS proxy, are left to the system;
 * unidentified owners are refused. Otherwise the factory builds a processor, which must prepare,
 * then is registered, given its id and started.
 */
#include "extension/flows/UdpFlowsManager.h"

#include "extension/flows/FlowProcessor.h"
#include "platform/SystemLog.h"

namespace corvantis {

UdpFlowsManager::UdpFlowsManager(UdpFlowHandlerFactory makeProcessor)
    : FlowsManager<UdpFlowHandler>("UdpFlowProcessor")
    , m_makeProcessor(std::move(makeProcessor))
{
}

bool UdpFlowsManager::handleNewFlow(
    const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& endpoint, const UdpFlowQueues& queues, bool fromDnsProxy)
{
    const std::string& identifier = flow->metaData().sourceAppSigningIdentifier;
    if (!endpoint.isHost) {
        SystemLog(SystemLogLevel::Debug, [&] { return "Corvantis flow - UDP " + identifier + " nil host endpoint"; });
        return false;
    }
    // Every datagram flow of the machine passes here: a debug line, as the TCP flows' lines are.
    SystemLog(
        SystemLogLevel::Debug, [&] { return "Corvantis flow - UDP " + identifier + " " + endpoint.description(); });
    if (endpoint.port != "443" && endpoint.port != "53" && !fromDnsProxy)
        return false;
    // Refusing closes both directions with a peer reset and still reports true, so the system does
    // not carry the flow either.
    const auto refuse = [&flow] {
        flow->closeReadWithError(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
        flow->closeWriteWithError(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
        return true;
    };
    if (RefuseUnidentifiedFlow(flow->metaData(), endpoint))
        return refuse();
    if (!m_makeProcessor)
        return false;
    // Zero until addFlow returns, so the handler removes only a registered flow: if start() throws
    // after id 7 was assigned, flow 7 is removed, then refused.
    uint64_t id = 0;
    try {
        const std::shared_ptr<UdpFlowHandler> processor
            = m_makeProcessor(flow, endpoint, shared_from_this(), queues, dnsFakeIp());
        if (!processor || !processor->prepare(fromDnsProxy, endpoint, flow->remoteHostname()))
            return false;
        id = addFlow(processor);
        processor->setFlowId(id);
        processor->start();
        return true;
    } catch (const std::exception& error) {
        if (id != 0)
            removeFlow(id);
        LogFlowNotTakenUp(endpoint, error);
        return refuse();
    }
}

} // namespace corvantis
