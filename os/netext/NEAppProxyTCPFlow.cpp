/*
 * Carries one application's TCP connection over a non-blocking socket, with all state confined to
 * the flow's serial queue. Public calls post blocks, or run them inline when the queue is idle,
 * and each block captures a shared reference, so the flow lives until its blocks finish. Receives
 * and sends are tried at once; on EAGAIN a one-shot dispatch source is armed, and its handler
 * retries. Sources are cancelled and released through retire. Writes drain in order before an
 * orderly FIN. The socket closes once reads are closed and the FIN is out, or at once on a reset.
 */
#include "os/netext/NEAppProxyTCPFlow.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

namespace corvantis {

namespace {

// Linger on with a zero timeout makes close() abort the connection with a RST instead of a FIN, so
// the application sees a reset.
void resetOnClose(int fd)
{
    const linger abort { 1, 0 };
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

} // namespace

NEAppProxyTCPFlowPtr NEAppProxyTCPFlow::create(UniqueFd socket, NWEndpoint remoteEndpoint,
    std::optional<std::string> remoteHostname, FlowMetaData metaData, SocketMode mode)
{
    // Flags are only touched for a present socket of unknown mode; a failed F_GETFL leaves it as
    // it is. Every recv and send also passes MSG_DONTWAIT.
    if (socket && mode != SocketMode::NonBlocking) {
        const int flags = ::fcntl(socket.get(), F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0)
            (void)::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    }
    return std::make_shared<NEAppProxyTCPFlow>(
        PrivateTag {}, std::move(socket), std::move(remoteEndpoint), std::move(remoteHostname), std::move(metaData));
}

// The base is constructed first, so hash() already holds this flow's number when the queue is
// named after it.
NEAppProxyTCPFlow::NEAppProxyTCPFlow(PrivateTag, UniqueFd socket, NWEndpoint remoteEndpoint,
    std::optional<std::string> remoteHostname, FlowMetaData metaData)
    : NEAppProxyFlow(std::move(remoteEndpoint), std::move(remoteHostname), std::move(metaData))
    , m_queue(DispatchQueue::create("flow " + std::to_string(hash())))
    , m_socket(std::move(socket))
{
}

NEAppProxyTCPFlow::~NEAppProxyTCPFlow()
{
    // No block of the queue holds the flow any more, so the state is this thread's. Cancel before the close:
    // the sources must never see the descriptor number once it is free for reuse.
    if (m_readSource)
        m_readSource->cancel();
    if (m_writeSource)
        m_writeSource->cancel();
    // Only a flow whose FIN never went out resets here. resetNow sets m_finSent and drops the
    // socket, so a reset flow is not reset again.
    if (m_socket && !m_finSent)
        resetOnClose(m_socket.get());
}

void NEAppProxyTCPFlow::openWithLocalEndpoint(Completion completion)
{
    m_queue->asyncInline([self = shared_from_this(), completion = std::move(completion)] {
        // An open after a reset, or after closeSocketWhenDone or takeUnusedSocket emptied
        // m_socket, fails with ENOTCONN.
        if (self->m_reset || !self->m_socket) {
            completion(PosixFlowError(ENOTCONN));
            return;
        }
        self->m_opened = true;
        completion(std::nullopt);
    });
}

void NEAppProxyTCPFlow::readDataWithCompletionHandler(ReadCompletion completion)
{
    m_queue->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        // One read at a time: a second read gets EBUSY, and the pending read keeps its completion.
        if (self->m_readCompletion) {
            completion(std::nullopt, PosixFlowError(EBUSY));
            return;
        }
        if (self->m_readClosed || self->m_reset || !self->m_socket) {
            completion(std::nullopt, PosixFlowError(ENOTCONN));
            return;
        }
        self->m_readCompletion = std::move(completion);
        self->tryRead();
    });
}

void NEAppProxyTCPFlow::tryRead()
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    if (!m_readCompletion)
        return;
    // One receive buffer per pool thread: a waiting flow holds none, and a chunk costs one allocation of its
    // own size. Not zero-filled, so its pages become resident only as data comes: a thread that has only met
    // flows with nothing to read costs nothing for it.
    thread_local const std::unique_ptr<uint8_t[]> buffer = std::make_unique_for_overwrite<uint8_t[]>(kReadSize);
    for (;;) {
        const ssize_t n = ::recv(m_socket.get(), buffer.get(), kReadSize, MSG_DONTWAIT);
        // n == 0 means the application shut its sending side, so the waiter gets empty data rather
        // than an error. Only the n bytes read are copied: a 1200-byte recv gives a 1200-byte
        // vector.
        if (n >= 0) {
            std::vector<uint8_t> chunk(buffer.get(), buffer.get() + n);
            auto completion = std::move(m_readCompletion);
            // A moved-from std::function is not guaranteed empty, so it is cleared explicitly. The
            // EBUSY check and tryRead's guard rely on it being empty.
            m_readCompletion = nullptr;
            completion(std::move(chunk), std::nullopt);
            return;
        }
        if (errno == EINTR)
            continue;
        // No data yet: a read source is armed, and tryRead runs again when the socket becomes
        // readable.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            armRead();
            return;
        }
        // errno is saved before the completion or any other call can change it.
        const int err = errno;
        auto completion = std::move(m_readCompletion);
        m_readCompletion = nullptr;
        completion(std::nullopt, PosixFlowError(err));
        return;
    }
}

void NEAppProxyTCPFlow::armRead()
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    if (m_readSource)
        return;
    // The handler holds only a weak reference, so an armed source never keeps the flow alive. A
    // flow dropped while waiting is destroyed, and its destructor cancels the source.
    std::weak_ptr<NEAppProxyTCPFlow> weak = weak_from_this();
    m_readSource = DispatchSource::create(DispatchSource::Kind::Read, m_socket.get(), m_queue, [weak] {
        if (const auto self = weak.lock()) {
            // The source is used once: it is retired before the retry, and tryRead arms a fresh
            // one if the socket still has nothing.
            self->retire(std::move(self->m_readSource));
            self->tryRead();
        }
    });
    // If the source cannot start, the waiting read fails with that errno instead of waiting
    // forever.
    if (const Status status = m_readSource->resume(); !status.ok()) {
        retire(std::move(m_readSource));
        auto completion = std::move(m_readCompletion);
        m_readCompletion = nullptr;
        if (completion)
            completion(std::nullopt, PosixFlowError(status.errnum()));
    }
}

void NEAppProxyTCPFlow::writeData(std::vector<uint8_t> data, Completion completion)
{
    m_queue->async([self = shared_from_this(), data = std::move(data), completion = std::move(completion)]() mutable {
        if (self->m_reset || self->m_writeClosed || !self->m_socket) {
            completion(PosixFlowError(EPIPE));
            return;
        }
        self->m_writes.push_back({ std::move(data), 0, std::move(completion) });
        // Only the first queued write starts sending. Later writes wait, and trySend's loop takes
        // them in order.
        if (self->m_writes.size() == 1)
            self->trySend();
    });
}

void NEAppProxyTCPFlow::trySend()
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    while (!m_writes.empty()) {
        PendingWrite& write = m_writes.front();
        // An empty write sends nothing and completes at once, in its turn.
        if (write.offset < write.data.size()) {
            const ssize_t n = ::send(m_socket.get(), write.data.data() + write.offset, write.data.size() - write.offset,
                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    armWrite();
                    return;
                }
                // Any other send error, EPIPE after the application closed for example, fails this
                // write and every write queued behind it.
                failPending(PosixFlowError(errno));
                return;
            }
            write.offset += static_cast<std::size_t>(n);
            if (write.offset < write.data.size())
                continue;
        }
        Completion completion = std::move(write.completion);
        m_writes.pop_front();
        completion(std::nullopt);
    }
    // The queue is drained, so the write source is no longer needed.
    retire(std::move(m_writeSource));
    // An orderly end waits until the last pending write is in the socket. Then the FIN goes out,
    // and the socket closes if reads are closed too.
    if (m_writeClosed && !m_finSent && m_socket) {
        (void)::shutdown(m_socket.get(), SHUT_WR);
        m_finSent = true;
        closeSocketWhenDone();
    }
}

void NEAppProxyTCPFlow::armWrite()
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    if (m_writeSource)
        return;
    std::weak_ptr<NEAppProxyTCPFlow> weak = weak_from_this();
    m_writeSource = DispatchSource::create(DispatchSource::Kind::Write, m_socket.get(), m_queue, [weak] {
        if (const auto self = weak.lock()) {
            self->retire(std::move(self->m_writeSource));
            self->trySend();
        }
    });
    if (const Status status = m_writeSource->resume(); !status.ok()) {
        retire(std::move(m_writeSource));
        failPending(PosixFlowError(status.errnum()));
    }
}

void NEAppProxyTCPFlow::retire(DispatchSourcePtr source)
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    if (!source)
        return;
    // Cancelled now, so it never fires again; destroyed by a later block, as this may be its own handler.
    source->cancel();
    m_queue->async([retired = std::shared_ptr<DispatchSource>(std::move(source))] {});
}

void NEAppProxyTCPFlow::failPending(const FlowError& error)
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    std::list<PendingWrite> writes;
    // The list is swapped out before any completion runs, so m_writes is already empty if a
    // completion calls into the flow.
    writes.swap(m_writes);
    retire(std::move(m_writeSource));
    for (PendingWrite& write : writes)
        write.completion(error);
}

void NEAppProxyTCPFlow::closeWriteWithError(std::optional<FlowError> error)
{
    m_queue->asyncInline([self = shared_from_this(), error = std::move(error)] {
        // Any error means a reset: both directions end at once, whatever is pending.
        if (error) {
            self->resetNow();
            return;
        }
        if (self->m_writeClosed)
            return;
        self->m_writeClosed = true;
        // With writes pending, the FIN waits for trySend to drain them; with none, trySend sends
        // it now.
        if (self->m_writes.empty())
            self->trySend();
    });
}

void NEAppProxyTCPFlow::closeReadWithError(std::optional<FlowError> error)
{
    m_queue->asyncInline([self = shared_from_this(), error = std::move(error)] {
        if (error) {
            self->resetNow();
            return;
        }
        if (self->m_readClosed)
            return;
        self->m_readClosed = true;
        // The socket's read side is not shut: while the write side is in use, that would neither tell the
        // application anything nor refuse its bytes, and the socket closes as soon as the write side has ended
        // (at once if it has), which refuses them.
        self->retire(std::move(self->m_readSource));
        if (auto completion = std::move(self->m_readCompletion)) {
            self->m_readCompletion = nullptr;
            completion(std::nullopt, NEAppProxyFlowError(kNEAppProxyFlowErrorAborted));
        }
        // The socket closes here only if the FIN has already gone out.
        self->closeSocketWhenDone();
    });
}

int NEAppProxyTCPFlow::lendSocket()
{
    int fd = -1;
    m_queue->sync([&] {
        // Runs on the queue through sync, so the check sees the queue's state. The socket is lent
        // only when no read or write is pending, so the borrower's transfers never interleave with
        // the flow's own I/O.
        if (m_opened && !m_readClosed && !m_writeClosed && !m_reset && !m_readCompletion && m_writes.empty())
            fd = m_socket.get();
    });
    return fd;
}

UniqueFd NEAppProxyTCPFlow::takeUnusedSocket()
{
    UniqueFd socket;
    m_queue->sync([&] {
        // Only a flow never opened nor closed, with no source watching the descriptor, gives up
        // its socket. Afterwards m_socket is empty, so a later open fails with ENOTCONN and
        // destruction resets nothing.
        if (!m_opened && !m_readClosed && !m_writeClosed && !m_reset && !m_readSource && !m_writeSource)
            socket = std::move(m_socket);
    });
    return socket;
}

void NEAppProxyTCPFlow::resetNow()
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    if (m_reset)
        return;
    m_reset = true;
    m_readClosed = true;
    m_writeClosed = true;
    retire(std::move(m_readSource));
    retire(std::move(m_writeSource));
    if (m_socket) {
        // The aborting linger makes this close send a RST. The sources were cancelled first, so
        // they never see a reused descriptor number.
        resetOnClose(m_socket.get());
        m_socket.reset();
    }
    m_finSent = true; // nothing more to send, and nothing to reset at destruction
    // Pending writes and a waiting read fail with ECONNRESET only after the reset state is final,
    // so their completions see a fully reset flow.
    failPending(PosixFlowError(ECONNRESET));
    if (auto completion = std::move(m_readCompletion)) {
        m_readCompletion = nullptr;
        completion(std::nullopt, PosixFlowError(ECONNRESET));
    }
}

void NEAppProxyTCPFlow::closeSocketWhenDone()
{
    CORVANTIS_ASSERT_ON_QUEUE(m_queue);
    // Closes only when reads are closed and the FIN is out. For example, with closeRead first and
    // then closeWrite while writes are pending, the socket closes when trySend sends the FIN.
    if (!m_readClosed || !m_finSent || !m_socket)
        return;
    retire(std::move(m_readSource));
    retire(std::move(m_writeSource));
    m_socket.reset();
}

} // namespace corvantis
