/*
 * Carries calls and replies as framed dictionaries over a Unix stream socket. A call has kind 1,
 * an id and a selector and its arguments; a reply has kind 2 and the id of the call it answers. A
 * service or endpoint connection stays Idle until the first send after resume() connects it. When
 * its link breaks it returns to Idle and posts the interruption handler, and the next send
 * connects again. An accepted connection starts Connected and is invalidated when its link ends.
 * All state is guarded by m_mutex. Reads run on a read source on the connection's serial queue,
 * and writes go out without blocking, with a buffer that a write source drains. Closures that are
 * dropped are collected in a dead list and destroyed after the lock is released.
 */
#include "os/xpc/XpcConnection.h"

#include "os/xpc/XpcLog.h"
#include "os/xpc/XpcSocketAddress.h"
#include "platform/Utf8.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace corvantis {

namespace {

// These are the values of a message's "kind" field; handleMessage treats any other value as a
// violation and drops the link.
constexpr int64_t kCallKind = 1;
constexpr int64_t kReplyKind = 2;
// Bytes read in one run of the read handler; the source runs again for more.
constexpr size_t kReadBurst = 1024 * 1024;
// However small the frames, a peer's unread replies may take this much before the link is dropped.
constexpr size_t kMinUnsentBytes = 64 * 1024;

// Turns an errno value into the system's message text for log lines and failure reasons.
std::string errnoText(int err)
{
    return std::system_category().message(err);
}

// Who owns a listener is never taken from the bytes: an endpoint that arrives belongs to the sender.
void stampOwner(XpcObject& value, uid_t uid)
{
    // Walks arrays and dictionaries to any depth and overwrites the owner of every endpoint with
    // the sending peer's uid, so whatever owner the sender wrote into the bytes is replaced.
    if (XpcEndpoint* e = value.endpoint())
        e->owner = uid;
    else if (XpcArray* items = value.array())
        for (XpcObject& item : *items)
            stampOwner(item, uid);
    else if (XpcDict* entries = value.dict())
        for (auto& entry : *entries)
            stampOwner(entry.second, uid);
}

// Returns a pointer into `message`, which is valid only as long as the message is alive and
// unchanged.
XpcObject* findField(XpcDict& message, const char* key)
{
    auto it = message.find(key);
    return it == message.end() ? nullptr : &it->second;
}

// Keeps what a dropped call or reply block captured until the caller's lock is released: its destructors may
// call back into the connection.
template <typename T> void bury(std::vector<std::function<void()>>& dead, T&& value)
{
    // The value moves into a lambda that does nothing; the value is destroyed only when the dead
    // list itself is destroyed. Callers declare the DeadList before their MutexLock, so the lock
    // is released first.
    dead.push_back([v = std::forward<T>(value)] {});
}

// Text the peer chose, as it goes into a log line. A control character in it would let the peer end the line and
// write lines of its own into the log, or steer the terminal that shows it: each is shown as an escape instead,
// and so is a backslash, so that an escape the peer wrote cannot pass for one of these.
std::string loggableText(std::string_view text)
{
    // Escapes C0 controls below 0x20 and the range 0x7F to 0x9F byte by byte, escapes invalid
    // UTF-8 one byte at a time, and doubles each backslash. Example: "a\nb" becomes "a\x0Ab", the
    // two-byte U+0085 becomes "\xC2\x85", and a lone 0xFF byte becomes "\xFF".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](size_t at, size_t bytes) {
        for (size_t k = at; k < at + bytes; ++k) {
            const auto byte = static_cast<unsigned char>(text[k]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    };
    for (size_t i = 0; i < text.size();) {
        uint32_t codePoint = 0;
        const size_t n = decodeUtf8(text, i, codePoint);
        if (n == 0) {
            escape(i, 1);
            ++i;
            continue;
        }
        if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F))
            escape(i, n);
        else if (codePoint == '\\')
            out += "\\\\";
        else
            out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string describePeer(const ucred& peer)
{
    return "client pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

} // namespace

// Each connection gets its own serial queue, so its read, write, idle and handler tasks never run
// at the same time as each other.
XpcConnection::XpcConnection(PrivateTag, Kind kind, std::string description, XpcLimits limits)
    : m_kind(kind)
    , m_description(std::move(description))
    , m_queue(DispatchQueue::create("XPC connection"))
    , m_limits(limits)
{
}

// This is a compare-and-swap loop. On failure compare_exchange_weak reloads `used` and the check
// runs again. The min keeps the subtraction from wrapping when `used` is already above the limit.
// Example: with a limit of 100 and 90 used, taking 20 fails because 20 > 10, and taking 10
// succeeds.
bool XpcReceiveBudget::take(size_t bytes)
{
    size_t used = m_used.load();
    do {
        if (bytes > m_limit - std::min(used, m_limit))
            return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    return true;
}

void XpcReceiveBudget::give(size_t bytes)
{
    m_used.fetch_sub(bytes);
}

XpcConnection::~XpcConnection() = default;

// Nothing connects here: the socket is opened on the first send after resume().
XpcConnectionPtr XpcConnection::createForService(const std::string& serviceName, uint64_t options, XpcLimits limits)
{
    auto c = std::make_shared<XpcConnection>(PrivateTag {}, Kind::Service, "service \"" + serviceName + "\"", limits);
    c->m_serviceName = serviceName;
    c->m_options = options;
    return c;
}

XpcConnectionPtr XpcConnection::createWithEndpoint(const XpcEndpoint& endpoint, XpcLimits limits)
{
    auto c = std::make_shared<XpcConnection>(PrivateTag {}, Kind::Endpoint, "endpoint @" + endpoint.name, limits);
    c->m_endpoint = endpoint;
    return c;
}

// The peer is already connected, so this starts at link 1, and the idle clock starts now. The lock
// is taken only because these fields are guarded by it.
XpcConnectionPtr XpcConnection::createAccepted(UniqueFd fd, const ucred& peer, XpcLimits limits)
{
    auto c = std::make_shared<XpcConnection>(PrivateTag {}, Kind::Accepted, describePeer(peer), limits);
    MutexLock lock(c->m_mutex);
    c->m_fd = std::move(fd);
    c->m_peer = peer;
    c->m_state = State::Connected;
    c->m_link = 1;
    c->m_lastMessage = std::chrono::steady_clock::now();
    return c;
}

// On a budget change, the bytes charged to the old budget go back to it, and the new budget is
// charged from zero on the next read. Bumping m_idleGeneration makes earlier idle checks do
// nothing. The new check is set to the time that is left: with a 30 s timeout after 12 s of
// silence it fires in 18 s, and once the silence has exceeded the timeout it fires at once.
void XpcConnection::setPeerBounds(XpcPeerBounds bounds)
{
    MutexLock lock(m_mutex);
    m_limits = bounds.limits;
    m_logLimit = std::move(bounds.logLimit);
    if (bounds.budget != m_budget) {
        if (m_budget)
            m_budget->give(m_charged);
        m_charged = 0;
        m_budget = std::move(bounds.budget);
    }
    m_idleTimeout = bounds.idleTimeout;
    ++m_idleGeneration;
    if (m_idleTimeout.count() > 0 && m_state == State::Connected) {
        const auto silent = std::chrono::steady_clock::now() - m_lastMessage;
        armIdleCheckLocked(
            std::max<std::chrono::nanoseconds>(m_idleTimeout - silent, std::chrono::nanoseconds(0)), m_idleGeneration);
    }
}

void XpcConnection::armIdleCheckLocked(std::chrono::nanoseconds delay, uint64_t generation)
{
    // The timer holds only a weak reference, so a pending check never keeps the connection alive.
    m_queue->after(delay, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock())
            self->onIdleCheck(generation);
    });
}

void XpcConnection::onIdleCheck(uint64_t generation)
{
    std::chrono::milliseconds timeout;
    {
        MutexLock lock(m_mutex);
        // A check from an older generation, a disabled timeout, or a link that is not connected
        // does nothing.
        if (generation != m_idleGeneration || m_idleTimeout.count() <= 0 || m_state != State::Connected
            || !m_fd.valid())
            return;
        const auto silent = std::chrono::steady_clock::now() - m_lastMessage;
        // A whole message arrived after this check was set, so the check is set again for the time
        // that is left.
        if (silent < m_idleTimeout) {
            armIdleCheckLocked(m_idleTimeout - silent, generation);
            return;
        }
        timeout = m_idleTimeout;
    }
    // breakLink takes m_mutex itself, so it is called after the scope above has released it.
    breakLink("Link to " + m_description + " dropped: no whole message for " + std::to_string(timeout.count()) + " ms");
}

void XpcConnection::logAboutPeerLocked(const std::string& text)
{
    if (const auto line = peerLineLocked(text))
        XpcLog::error(*line);
}

std::optional<std::string> XpcConnection::peerLineLocked(const std::string& text)
{
    // Without a log limit or peer credentials every line is logged; otherwise the limiter decides
    // by the peer's uid and may return nothing.
    if (!m_logLimit || !m_peer)
        return text;
    return m_logLimit->admitFromUid(m_peer->uid, text);
}

void XpcConnection::setRemoteObjectInterface(XpcInterfacePtr interface)
{
    MutexLock lock(m_mutex);
    m_remoteInterface = std::move(interface);
}

XpcInterfacePtr XpcConnection::remoteObjectInterface() const
{
    MutexLock lock(m_mutex);
    return m_remoteInterface;
}

void XpcConnection::setExportedInterface(XpcInterfacePtr interface)
{
    MutexLock lock(m_mutex);
    m_exportedInterface = std::move(interface);
}

// The swap leaves the previous object in the parameter, which is destroyed after the lock is
// released. Once invalidated, the connection refuses new handlers and objects.
void XpcConnection::setExportedObject(XpcExportedObjectPtr object)
{
    MutexLock lock(m_mutex);
    if (m_state == State::Invalidated)
        return; // it would never be called, and could hold this connection forever
    std::swap(m_exportedObject, object);
}

void XpcConnection::setInterruptionHandler(Handler handler)
{
    MutexLock lock(m_mutex);
    if (m_state == State::Invalidated)
        return;
    std::swap(m_interruptionHandler, handler);
}

void XpcConnection::setInvalidationHandler(Handler handler)
{
    MutexLock lock(m_mutex);
    if (m_state == State::Invalidated)
        return;
    std::swap(m_invalidationHandler, handler);
}

// Only the first call does anything. An accepted connection starts reading here. A client
// connection sends the calls queued before resume, in their order, and the first of them connects.
void XpcConnection::resume()
{
    DeadList dead;
    MutexLock lock(m_mutex);
    if (m_resumed)
        return;
    m_resumed = true;
    if (m_state == State::Invalidated)
        return;
    if (m_kind == Kind::Accepted) {
        if (!startReadingLocked())
            invalidateLocked(dead);
        return;
    }
    // The vector is cleared after the move because a moved-from vector's contents are unspecified.
    std::vector<Queued> queued = std::move(m_queued);
    m_queued.clear();
    for (Queued& q : queued)
        sendLocked(q.selector, std::move(q.interface), std::move(q.arguments), std::move(q.reply), dead);
}

void XpcConnection::invalidate()
{
    DeadList dead;
    MutexLock lock(m_mutex);
    invalidateLocked(dead);
}

// Outstanding reply handlers are dropped without ever being called; a waiting caller learns of the
// end only through the invalidation handler.
void XpcConnection::invalidateLocked(DeadList& dead)
{
    if (m_state == State::Invalidated)
        return;
    m_state = State::Invalidated;
    for (auto& entry : m_pending)
        bury(dead, std::move(entry.second.handler));
    m_pending.clear();
    for (Queued& q : m_queued)
        bury(dead, std::move(q.reply));
    m_queued.clear();
    if (m_fd.valid()) {
        // With a reader, only shutdown is done here, so that the socket is closed in breakLink
        // after its sources are cancelled.
        if (m_readSource)
            ::shutdown(m_fd.get(), SHUT_RDWR); // the read handler sees the end and closes the socket
        else
            m_fd.reset(); // an accepted connection that was never resumed has no reader
    }
    // The interruption handler and the exported object are destroyed only after the lock is
    // released, because their destructors may call back in.
    dead.push_back(std::move(m_interruptionHandler));
    dead.push_back([object = std::move(m_exportedObject)] {});
    m_interruptionHandler = nullptr;
    m_exportedObject = nullptr;
    Handler invalidation = std::move(m_invalidationHandler);
    m_invalidationHandler = nullptr;
    postHandler(std::move(invalidation));
}

// The posted task holds a strong reference, so the connection lives until the handler has run.
void XpcConnection::postHandler(Handler handler)
{
    if (!handler)
        return;
    m_queue->async([self = shared_from_this(), handler = std::move(handler)] { handler(); });
}

void XpcConnection::sendMessage(const std::string& selector, XpcArray arguments, ReplyHandler reply)
{
    // Checks the call against the remote interface without the lock. A call that is dropped is
    // only logged: its reply handler is never called.
    const XpcInterfacePtr interface = remoteObjectInterface();
    const XpcSelector* declared = interface ? interface->find(selector) : nullptr;
    if (!declared) {
        XpcLog::error("Call of \"" + selector + "\" on " + m_description + " dropped: the remote interface "
            + (interface ? "\"" + interface->name() + "\" does not have it" : "is not set"));
        return;
    }
    std::string why;
    if (!XpcInterface::matches(declared->arguments, arguments, why)) {
        XpcLog::error("Call of \"" + selector + "\" on " + m_description + " dropped: " + why);
        return;
    }
    DeadList dead;
    MutexLock lock(m_mutex);
    sendLocked(declared, interface, std::move(arguments), std::move(reply), dead);
}

void XpcConnection::sendLocked(
    const XpcSelector* selector, XpcInterfacePtr interface, XpcArray arguments, ReplyHandler reply, DeadList& dead)
{
    // Invalidated: the call is dropped and its reply handler destroyed without being called. Not
    // resumed yet: the call waits in m_queued.
    if (m_state == State::Invalidated) {
        bury(dead, std::move(reply));
        return;
    }
    if (!m_resumed) {
        m_queued.push_back(Queued { selector, std::move(interface), std::move(arguments), std::move(reply) });
        return;
    }
    // A failed connect invalidates the connection through `fail`, so no later send tries again.
    if (m_state == State::Idle && !connectLocked(dead)) {
        bury(dead, std::move(reply));
        return;
    }
    // Ids increase per connection, and the peer's replies are matched to outstanding calls by this
    // id.
    const int64_t id = m_nextId++;
    auto frame = XpcFrameCodec::encode(
        XpcDict { { "kind", XpcObject(static_cast<long long>(kCallKind)) },
            { "id", XpcObject(static_cast<long long>(id)) }, { "selector", XpcObject(selector->name) },
            { "arguments", XpcObject(std::move(arguments)) } },
        m_limits);
    // Encoding failed, so the link is ended. Its outstanding calls are dropped when the read
    // handler sees the end and calls breakLink, which then posts the interruption handler.
    if (!frame.ok()) {
        XpcLog::error(
            "Call of \"" + selector->name + "\" cannot be sent to " + m_description + ": " + frame.status().message());
        bury(dead, std::move(reply));
        shutLinkLocked(); // the caller learns of it from the broken link
        return;
    }
    // A handler is kept only when the selector declares a reply; for a one-way call it is
    // destroyed at once.
    if (selector->reply)
        m_pending.emplace(id, Pending { selector, std::move(interface), std::move(reply) });
    else
        bury(dead, std::move(reply));
    writeLocked(std::move(frame.value()));
}

bool XpcConnection::connectLocked(DeadList& dead)
{
    auto fail = [&](const std::string& why) {
        m_mutex.assertHeld();
        XpcLog::error("Cannot connect to " + m_description + ": " + why);
        invalidateLocked(dead);
        return false;
    };
    // Each attempt gets a new socket. A service name and an endpoint's abstract name resolve
    // differently.
    auto address = m_kind == Kind::Service ? XpcSocketAddress::forService(m_serviceName)
                                           : XpcSocketAddress::forAbstractName(m_endpoint->name);
    if (!address.ok())
        return fail(address.status().message());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(std::string("socket: ") + errnoText(errno));
    // A listener whose backlog is full makes connect wait; this bounds the wait.
    timeval limit { static_cast<time_t>(kConnectTimeout.count()), 0 };
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (;;) {
        if (::connect(fd.get(), address->get(), address->length()) == 0)
            break;
        const int err = errno;
        if (err == EINTR)
            continue;
        // EISCONN means a connect that was interrupted and retried had already completed, so it
        // counts as success.
        if (err == EISCONN)
            break;
        return fail(address->description() + ": " + errnoText(err));
    }
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return fail(std::string("no peer credentials: ") + errnoText(errno));
    // kPrivileged requires a root server. An endpoint with a recorded owner must be served by that
    // uid; stampOwner set that owner from whoever sent the endpoint.
    if ((m_options & kPrivileged) && peer.uid != 0)
        return fail("the server runs as uid " + std::to_string(peer.uid) + ", not as root");
    if (m_endpoint && m_endpoint->owner && peer.uid != *m_endpoint->owner)
        return fail("the listener belongs to uid " + std::to_string(peer.uid) + ", not to uid "
            + std::to_string(*m_endpoint->owner) + ", who handed it over");
    // The send timeout only bounded connect. After that the socket is non-blocking, so writes
    // never block while m_mutex is held.
    timeval none {};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(std::string("fcntl: ") + errnoText(errno));
    m_fd = std::move(fd);
    m_peer = peer;
    m_state = State::Connected;
    // The link number goes up with each connect, so a reply prepared on an earlier link is refused
    // in sendReply.
    ++m_link;
    if (!startReadingLocked()) {
        m_fd.reset();
        return fail("the socket cannot be watched");
    }
    return true;
}

bool XpcConnection::startReadingLocked()
{
    const int fd = m_fd.get();
    // A new decoder for each link, so bytes left from a previous link never mix with this one.
    auto decoder = std::make_shared<XpcFrameDecoder>(m_limits);
    // The handler holds the connection: an open link keeps it alive. breakLink() cancels the source, which
    // lets go of the handler and so of the connection.
    m_readSource = DispatchSource::create(DispatchSource::Kind::Read, fd, m_queue,
        [self = shared_from_this(), fd, decoder] { self->onReadable(fd, *decoder); });
    Status st = m_readSource->resume();
    if (!st.ok()) {
        XpcLog::error("Cannot watch the socket of " + m_description + ": " + st.message());
        m_readSource.reset();
        return false;
    }
    return true;
}

// Only this side's writing stops here. m_linkShut makes writes and incoming messages be ignored
// until breakLink, run by the read handler at end of stream, clears it.
void XpcConnection::shutLinkLocked()
{
    ::shutdown(m_fd.get(), SHUT_RDWR); // the read handler sees the end and ends the link
    m_linkShut = true;
    m_outbuf.clear();
    m_outbuf.shrink_to_fit();
    m_outStart = 0;
}

void XpcConnection::writeLocked(std::vector<uint8_t> frame)
{
    if (m_linkShut)
        return; // nothing more goes out on a link this side has ended
    size_t offset = 0;
    // Nothing is waiting to go out, so the frame is sent directly. If anything were waiting,
    // sending now would put the frame ahead of it and break the order.
    if (m_outStart == m_outbuf.size()) {
        m_outbuf.clear();
        m_outStart = 0;
        ssize_t n;
        do
            n = ::send(m_fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(frame.size()))
            return;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            shutLinkLocked();
            return;
        }
        // A partial send leaves the rest, starting at `offset`, to be buffered.
        offset = n > 0 ? static_cast<size_t>(n) : 0;
    }
    m_outbuf.insert(m_outbuf.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset), frame.end());
    const size_t waiting = m_outbuf.size() - m_outStart;
    // The limit is the larger of four frames and 64 KiB. With an 8 KiB frame limit, 4 × 8 KiB is
    // 32 KiB, so the limit is 64 KiB.
    if (waiting > std::max<size_t>(4 * m_limits.maxFrameBytes, kMinUnsentBytes)) {
        logAboutPeerLocked("The link to " + m_description + " is dropped: the peer does not read");
        shutLinkLocked();
        return;
    }
    // One write source drains the whole buffer; later frames are only appended.
    if (m_writeSource)
        return;
    m_writeSource = DispatchSource::create(DispatchSource::Kind::Write, m_fd.get(), m_queue, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->onWritable();
    });
    if (!m_writeSource->resume().ok())
        shutLinkLocked();
}

void XpcConnection::onWritable()
{
    // Declared before the lock so that the source is cancelled and released after the lock is
    // released.
    DispatchSourcePtr finished;
    MutexLock lock(m_mutex);
    if (!m_writeSource)
        return;
    if (!m_fd.valid()) {
        finished = std::move(m_writeSource);
        return;
    }
    while (m_outStart < m_outbuf.size()) {
        const ssize_t n = ::send(
            m_fd.get(), m_outbuf.data() + m_outStart, m_outbuf.size() - m_outStart, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outStart += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Already-sent bytes are erased only once they are more than half the buffer, so the
            // erase is not repeated on every short write.
            if (m_outStart > m_outbuf.size() / 2) {
                m_outbuf.erase(m_outbuf.begin(), m_outbuf.begin() + static_cast<std::ptrdiff_t>(m_outStart));
                m_outStart = 0;
            }
            return; // runs again when the socket can take more
        }
        shutLinkLocked();
        break;
    }
    m_outbuf.clear();
    m_outStart = 0;
    finished = std::move(m_writeSource); // cancelled, from inside its own handler, when `finished` goes
}

void XpcConnection::onReadable(int fd, XpcFrameDecoder& decoder)
{
    // This buffer is on the stack; each recv is further limited to `chunk`.
    uint8_t buffer[65536];
    std::shared_ptr<XpcReceiveBudget> budget;
    size_t chunk = sizeof buffer;
    {
        MutexLock lock(m_mutex);
        // The limits are taken again on every run, because setPeerBounds may have changed them
        // since the last run.
        decoder.setLimits(m_limits);
        budget = m_budget;
        // Never more at once than a frame can hold: an oversize header fails before much is read behind it.
        chunk = std::min(chunk, m_limits.maxFrameBytes + XpcFrameCodec::kHeaderBytes);
    }
    bool ended = false;
    std::string reason;
    size_t total = 0;
    // At most kReadBurst bytes per run, so one busy peer cannot hold the queue; the source runs
    // again for more.
    while (total < kReadBurst && !ended) {
        const ssize_t n = ::recv(fd, buffer, chunk, MSG_DONTWAIT);
        if (n > 0) {
            decoder.feed(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
            total += static_cast<size_t>(n);
        } else if (n == 0) {
            ended = true;
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ended = true;
                // A reset by the peer ends the link without a reason, so nothing is logged for it.
                if (errno != ECONNRESET)
                    reason = "Receiving from " + m_description + " failed: " + errnoText(errno);
            }
            if (!ended)
                break;
        }
        // Whole frames are decoded after every recv, and also after the end of stream, so messages
        // that arrived before the end are still handled.
        for (;;) {
            auto outcome = decoder.next();
            if (outcome.state == XpcFrameDecoder::State::NeedMore)
                break;
            if (outcome.state == XpcFrameDecoder::State::Error) {
                breakLink("Bad data from " + m_description + ", link dropped: " + outcome.error);
                return;
            }
            {
                MutexLock lock(m_mutex);
                // Only a whole message counts as activity for the idle timeout; partial bytes do
                // not.
                m_lastMessage = std::chrono::steady_clock::now();
            }
            const std::string violation = handleMessage(std::move(outcome.message));
            if (!violation.empty()) {
                breakLink("Link to " + m_description + " dropped: " + violation);
                return;
            }
        }
    }
    if (ended) {
        decoder.discard();
        breakLink(reason);
        return;
    }
    // The bytes held in the decoder for unfinished frames are charged to the shared budget, and
    // only the difference from m_charged is taken or given back. Example: charged 4000 with 10000
    // held takes 6000 more, while 1000 held gives 3000 back. A budget replaced meanwhile is
    // skipped, because setPeerBounds has already settled it.
    if (budget) {
        MutexLock lock(m_mutex);
        if (budget == m_budget) {
            const size_t held = decoder.buffered();
            if (held > m_charged && !budget->take(held - m_charged)) {
                // The lock is released before breakLink, which takes it again.
                lock.unlock();
                decoder.discard();
                breakLink("Link to " + m_description + " dropped: the bytes held for such peers are used up ("
                    + std::to_string(budget->limit()) + ")");
                return;
            }
            if (held < m_charged)
                budget->give(m_charged - held);
            m_charged = held;
        }
    }
}

std::string XpcConnection::handleMessage(XpcDict message)
{
    const XpcObject* kind = findField(message, "kind");
    const XpcObject* idField = findField(message, "id");
    // Ids start at 1, so an id of 0 or less is a violation.
    if (!kind || !kind->integer() || !idField || !idField->integer() || *idField->integer() < 1)
        return "a message without a valid kind and id";
    const int64_t id = *idField->integer();

    uid_t peerUid = 0;
    uint64_t link = 0;
    {
        MutexLock lock(m_mutex);
        // Messages still in the decoder after invalidation or shutLinkLocked are dropped quietly,
        // not treated as violations.
        if (m_state != State::Connected || m_linkShut)
            return {}; // invalidated, or the link ended by this side: what is still buffered is dropped
        peerUid = m_peer ? m_peer->uid : 0;
        link = m_link;
    }
    if (*kind->integer() == kCallKind)
        return handleCall(message, id, peerUid, link);
    if (*kind->integer() == kReplyKind)
        return handleReply(message, id, peerUid);
    return "a message of unknown kind " + std::to_string(*kind->integer());
}

std::string XpcConnection::handleCall(XpcDict& message, int64_t id, uid_t peerUid, uint64_t link)
{
    XpcObject* selectorField = findField(message, "selector");
    XpcObject* argumentsField = findField(message, "arguments");
    if (!selectorField || !selectorField->string() || !argumentsField || !argumentsField->array())
        return "a call without a selector or arguments";
    const std::string& selector = *selectorField->string();
    XpcInterfacePtr interface;
    XpcExportedObjectPtr object;
    {
        MutexLock lock(m_mutex);
        interface = m_exportedInterface;
        object = m_exportedObject;
    }
    const XpcSelector* declared = interface ? interface->find(selector) : nullptr;
    // The selector is not declared, so its text is whatever the peer sent and is escaped before it
    // goes into the log line. The later messages quote a selector that was found in the interface.
    if (!declared)
        return "a call of \"" + loggableText(selector) + "\", which is not exported";
    if (!object)
        return "a call of \"" + selector + "\" with no exported object";
    std::string why;
    if (!XpcInterface::matches(declared->arguments, *argumentsField->array(), why))
        return "a call of \"" + selector + "\" whose " + why;
    // Endpoints in the arguments are stamped only after the types have matched.
    stampOwner(*argumentsField, peerUid);
    XpcReplySender reply;
    if (declared->reply)
        reply = replySender(link, id, declared, interface);
    // An exception from the exported object becomes a violation, and the caller then drops the
    // link.
    try {
        object->handleCall(*declared, *argumentsField->array(), std::move(reply));
    } catch (const std::exception& e) {
        return "the exported object failed on \"" + selector + "\": " + e.what();
    } catch (...) {
        return "the exported object failed on \"" + selector + "\"";
    }
    return {};
}

XpcReplySender XpcConnection::replySender(
    uint64_t link, int64_t id, const XpcSelector* declared, XpcInterfacePtr interface)
{
    // The atomic flag lets the sender send once; further calls do nothing. The weak reference
    // means a sender kept by the object does not keep the connection alive. The captured link
    // drops the reply if the link has changed meanwhile.
    return [weak = weak_from_this(), link, id, declared, interface = std::move(interface),
               sent = std::make_shared<std::atomic<bool>>(false)](XpcArray values) {
        if (sent->exchange(true))
            return;
        if (auto self = weak.lock())
            self->sendReply(link, id, declared, std::move(values));
    };
}

std::string XpcConnection::handleReply(XpcDict& message, int64_t id, uid_t peerUid)
{
    XpcObject* valuesField = findField(message, "values");
    if (!valuesField || !valuesField->array())
        return "a reply without values";
    Pending pending;
    {
        MutexLock lock(m_mutex);
        if (m_state != State::Connected || m_linkShut)
            return {};
        // A reply to an unknown id, or one that does not match the declared reply types, is a
        // violation. The pending entry is removed only once the reply matches.
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return "a reply to call " + std::to_string(id) + ", which is not outstanding";
        std::string why;
        if (!XpcInterface::matches(*it->second.selector->reply, *valuesField->array(), why))
            return "the reply to \"" + it->second.selector->name + "\" whose " + why;
        pending = std::move(it->second);
        m_pending.erase(it);
    }
    stampOwner(*valuesField, peerUid);
    try {
        // The reply handler runs outside the lock, so it may send more calls on this connection.
        pending.handler(std::move(*valuesField->array()));
    } catch (const std::exception& e) {
        return "the reply block of \"" + pending.selector->name + "\" failed: " + e.what();
    } catch (...) {
        return "the reply block of \"" + pending.selector->name + "\" failed";
    }
    return {};
}

void XpcConnection::sendReply(uint64_t link, int64_t id, const XpcSelector* selector, XpcArray values)
{
    std::string why;
    // The values are checked before the lock is taken; a mismatch is logged and nothing is sent.
    if (!XpcInterface::matches(*selector->reply, values, why)) {
        XpcLog::error("Reply to \"" + selector->name + "\" from " + m_description + " dropped: " + why);
        return;
    }
    MutexLock lock(m_mutex);
    if (m_state != State::Connected || m_link != link || !m_fd.valid())
        return; // the caller's link is gone
    auto frame = XpcFrameCodec::encode(
        XpcDict { { "kind", XpcObject(static_cast<long long>(kReplyKind)) },
            { "id", XpcObject(static_cast<long long>(id)) }, { "values", XpcObject(std::move(values)) } },
        m_limits);
    if (!frame.ok()) {
        XpcLog::error(
            "Reply to \"" + selector->name + "\" cannot be sent to " + m_description + ": " + frame.status().message());
        shutLinkLocked();
        return;
    }
    writeLocked(std::move(frame.value()));
}

void XpcConnection::breakLink(const std::string& reason)
{
    DeadList dead;
    UniqueFd fd;
    DispatchSourcePtr readSource;
    DispatchSourcePtr writeSource;
    std::optional<std::string> line;
    {
        MutexLock lock(m_mutex);
        // Without a descriptor there is no link, so only the first of several callers does the
        // work.
        if (!m_fd.valid())
            return;
        fd = std::move(m_fd);
        readSource = std::move(m_readSource);
        writeSource = std::move(m_writeSource);
        m_outbuf.clear();
        m_outbuf.shrink_to_fit();
        m_outStart = 0;
        m_linkShut = false;
        if (m_budget)
            m_budget->give(m_charged);
        m_charged = 0;
        if (!reason.empty())
            line = peerLineLocked(reason);
        // The outstanding reply handlers are dropped without being called.
        for (auto& entry : m_pending)
            bury(dead, std::move(entry.second.handler));
        m_pending.clear();
        if (m_state == State::Connected) {
            // An accepted connection cannot reconnect, so it is invalidated. A client connection
            // goes back to Idle, so the next send connects again; its interruption handler is
            // posted as a copy and stays set for later breaks.
            if (m_kind == Kind::Accepted) {
                invalidateLocked(dead);
            } else {
                m_state = State::Idle;
                postHandler(m_interruptionHandler);
            }
        }
    }
    if (line)
        XpcLog::error(*line);
    // Sources first, then the descriptor: nothing may watch a number that the kernel can hand out again.
    if (writeSource)
        writeSource->cancel();
    if (readSource)
        readSource->cancel();
    // The descriptor is closed last, after the line is logged and both sources are cancelled.
    fd.reset();
}

bool XpcConnection::isValid() const
{
    MutexLock lock(m_mutex);
    return m_state != State::Invalidated;
}

std::optional<ucred> XpcConnection::peerCredentials() const
{
    MutexLock lock(m_mutex);
    return m_peer;
}

} // namespace corvantis
