#include "extension/flows/TcpFlowsManager.h"

#include "extension/engine/ClientProcessorWrapper.h"
#include "extension/flows/FlowProcessor.h"

namespace corvantis {

TcpFlowsManager::TcpFlowsManager(TcpFlowSettings settings)
    : FlowsManager<TcpFlowProcessor>("TcpFlowProcessor")
    , m_settings(std::move(settings))
{
}

bool TcpFlowsManager::handleNewFlow(const NEAppProxyTCPFlowPtr& flow, const TcpFlowQueues& queues)
{
    const NWEndpoint endpoint = flow->remoteEndpoint().isHost ? flow->remoteEndpoint() : NWEndpoint::Other();
    if (RefuseUnidentifiedFlow(flow->metaData(), endpoint)) {
        flow->closeWriteWithError(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
        return true;
    }
    std::shared_ptr<TcpFlowProcessor> processor;
    bool registered = false;
    try {
        processor = TcpFlowProcessor::create(flow, shared_from_this(), queues, m_settings);
        switch (processor->matchFlow(endpoint, flow->remoteHostname())) {
        case ClientProcessorWrapper::kRefused:
            flow->closeWriteWithError(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
            return true;
        case ClientProcessorWrapper::kTaken:
            // Registered before the connect is started, so that its result, on whatever thread, finds the id.
            processor->setFlowId(addFlow(processor));
            registered = true;
            processor->connectRemote();
            return true;
        default:
            return false;
        }
    } catch (const std::exception& error) {
        LogFlowNotTakenUp(endpoint, error);
        // A registered flow ends the usual way, which also closes its record and takes it out of the registry.
        if (registered)
            processor->close(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
        else
            flow->closeWriteWithError(NEAppProxyFlowError(kNEAppProxyFlowErrorPeerReset));
        return true;
    }
}

} // namespace corvantis
