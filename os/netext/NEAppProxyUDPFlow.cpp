/*
 * Models one application socket's UDP traffic as a flow. The source pushes datagrams in with
 * deliver and deliverEnd, the flow code pulls them in batches with
 * readDatagramsWithCompletionHandler, and its writes go out through the reply sink. Every public
 * operation posts a block onto the flow's serial queue, and all mutable state is read and changed
 * only inside those blocks; the two readers are the exception and sync onto the queue. Each block
 * holds the flow through shared_from_this, so a flow stays alive until its queued work has run.
 * completeRead is where a pending read meets waiting datagrams, and it is called after each change
 * that could satisfy the read.
 */
#include "os/netext/NEAppProxyUDPFlow.h"

#include "platform/SystemLog.h"

#include <cerrno>

namespace corvantis {

// Every flow is owned by a shared_ptr, which the blocks' shared_from_this needs; the private tag
// keeps other code from calling the constructor directly.
NEAppProxyUDPFlowPtr NEAppProxyUDPFlow::create(
    std::optional<std::string> remoteHostname, FlowMetaData metaData, ReplySink sink)
{
    return std::make_shared<NEAppProxyUDPFlow>(
        PrivateTag {}, std::move(remoteHostname), std::move(metaData), std::move(sink));
}

NEAppProxyUDPFlow::NEAppProxyUDPFlow(
    PrivateTag, std::optional<std::string> remoteHostname, FlowMetaData metaData, ReplySink sink)
    : NEAppProxyFlow(NWEndpoint::Other(), std::move(remoteHostname), std::move(metaData))
    , m_queue(DispatchQueue::create("udp flow " + std::to_string(hash())))
    , m_sink(std::move(sink))
{
}

void NEAppProxyUDPFlow::openWithLocalEndpoint(Completion completion)
{
    m_queue->async([self = shared_from_this(), completion = std::move(completion)] {
        // Opening fails only when both directions are already closed; a flow closed in just one
        // direction still opens.
        if (self->m_closeState.readClosed && self->m_closeState.writeClosed) {
            completion(PosixFlowError(ENOTCONN));
            return;
        }
        self->m_opened = true;
        completion(std::nullopt);
    });
}

void NEAppProxyUDPFlow::readDatagramsWithCompletionHandler(ReadCompletion completion)
{
    m_queue->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        // A second read while one is waiting is refused with EBUSY rather than queued, and the
        // waiting read is left intact.
        if (self->m_readCompletion) {
            completion(std::nullopt, PosixFlowError(EBUSY));
            return;
        }
        if (self->m_closeState.readClosed) {
            completion(std::nullopt, PosixFlowError(ENOTCONN));
            return;
        }
        self->m_readCompletion = std::move(completion);
        // Completes at once when datagrams are already waiting or the end has been delivered;
        // otherwise the completion stays stored until deliver or deliverEnd calls completeRead.
        self->completeRead();
    });
}

void NEAppProxyUDPFlow::completeRead()
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    // Nothing to hand over yet. Once m_ended is set, an empty queue still completes, so this read
    // and every later read get an empty batch.
    if (!m_readCompletion || (m_incoming.empty() && !m_ended))
        return;
    std::vector<FlowDatagram> batch(
        std::make_move_iterator(m_incoming.begin()), std::make_move_iterator(m_incoming.end()));
    m_incoming.clear();
    m_incomingBytes = 0;
    // The stored completion is cleared before it runs, so a completion that starts a new read
    // finds no read pending.
    auto completion = std::move(m_readCompletion);
    m_readCompletion = nullptr;
    completion(std::move(batch), std::nullopt);
}

void NEAppProxyUDPFlow::writeDatagrams(std::vector<FlowDatagram> datagrams, Completion completion)
{
    m_queue->async([self = shared_from_this(), datagrams = std::move(datagrams), completion = std::move(completion)] {
        if (self->m_closeState.writeClosed) {
            completion(PosixFlowError(EPIPE));
            return;
        }
        if (self->m_sink) {
            for (const FlowDatagram& datagram : datagrams)
                self->m_sink(datagram);
        }
        completion(std::nullopt);
    });
}

void NEAppProxyUDPFlow::noteClose(const std::optional<FlowError>& error)
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    if (error && !m_closeState.error)
        m_closeState.error = error;
}

void NEAppProxyUDPFlow::closeReadWithError(std::optional<FlowError> error)
{
    m_queue->async([self = shared_from_this(), error = std::move(error)] {
        self->noteClose(error);
        self->m_closeState.readClosed = true;
        // Waiting datagrams are discarded, and a pending read ends with Aborted rather than with
        // the error given to the close.
        self->m_incoming.clear();
        self->m_incomingBytes = 0;
        if (auto completion = std::move(self->m_readCompletion)) {
            self->m_readCompletion = nullptr;
            completion(std::nullopt, NEAppProxyFlowError(kNEAppProxyFlowErrorAborted));
        }
    });
}

void NEAppProxyUDPFlow::closeWriteWithError(std::optional<FlowError> error)
{
    m_queue->async([self = shared_from_this(), error = std::move(error)] {
        self->noteClose(error);
        self->m_closeState.writeClosed = true;
    });
}

void NEAppProxyUDPFlow::deliver(FlowDatagram datagram)
{
    m_queue->async([self = shared_from_this(), datagram = std::move(datagram)]() mutable {
        // Datagrams that arrive after the read side closed or after the end are ignored without
        // logging.
        if (self->m_closeState.readClosed || self->m_ended)
            return;
        // The byte test subtracts from the limit so the sum cannot overflow, and m_incomingBytes
        // never exceeds kMaxWaitingBytes, so the subtraction cannot wrap. With 512000 bytes
        // waiting, a 20000-byte datagram is dropped because 524288 - 512000 = 12288.
        if (self->m_incoming.size() >= kMaxWaitingDatagrams
            || datagram.data.size() > kMaxWaitingBytes - self->m_incomingBytes) {
            // Logged only once per flow: m_dropLogged is never reset, so later drops stay silent.
            if (!self->m_dropLogged)
                SystemLog("udp flow " + std::to_string(self->hash()) + " of "
                    + self->metaData().sourceAppSigningIdentifier
                    + ": datagrams dropped, the flow code reads slower than the application sends");
            self->m_dropLogged = true;
            return;
        }
        self->m_incomingBytes += datagram.data.size();
        self->m_incoming.push_back(std::move(datagram));
        self->completeRead();
    });
}

void NEAppProxyUDPFlow::deliverEnd()
{
    m_queue->async([self = shared_from_this()] {
        self->m_ended = true;
        self->completeRead();
    });
}

bool NEAppProxyUDPFlow::isOpened() const
{
    bool opened = false;
    m_queue->sync([&] { opened = m_opened; });
    return opened;
}

NEAppProxyUDPFlow::CloseState NEAppProxyUDPFlow::closeState() const
{
    CloseState state;
    m_queue->sync([&] { state = m_closeState; });
    return state;
}

} // namespace corvantis
