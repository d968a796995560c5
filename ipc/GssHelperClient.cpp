/*
 * Connects the extension to the application's GSS service and offers a blocking token call on top
 * of that connection. Requests are serialized on the client's own queue, which alone touches
 * m_isInProgress, while m_connection and the proxy cast sit behind the mutex so that isConnected
 * and the connection handlers can read them from other threads. A request must follow connect;
 * sent without a connection, it fails at once. The static token entry builds a fresh client for
 * each call around a heap-held Call record, waits on that record's semaphore up to the limit, and
 * then decides on the Call's serial queue whether the answer or the time-out writes the caller's
 * buffers.
 */
#include "ipc/GssHelperClient.h"

#include "ipc/GssEndpointSlot.h"
#include "ipc/IPCInterfaces.h"
#include "ipc/IPCRemoteObject.h"
#include "platform/Utf8.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace corvantis {

namespace {

// Copies at most `*capacity` bytes of `bytes` to `out` and leaves the count in `*capacity`.
void copyCut(std::string_view bytes, size_t* capacity, void* out)
{
    // For example, a 10-byte text with a capacity of 4 copies 4 bytes and leaves 4; an empty
    // source or a zero capacity skips memcpy and leaves 0.
    const size_t n = std::min(bytes.size(), *capacity);
    if (n > 0)
        std::memcpy(out, bytes.data(), n);
    *capacity = n;
}

} // namespace

GssHelperClient::GssHelperClient(PrivateTag, XpcEndpoint endpoint, DispatchSemaphorePtr semaphore)
    : m_requestQueue(DispatchQueue::create("XPC client to GSS"))
    , m_dispatchSemaphore(std::move(semaphore))
    , m_endpoint(std::move(endpoint))
{
}

std::shared_ptr<GssHelperClient> GssHelperClient::create(XpcEndpoint endpoint, DispatchSemaphorePtr semaphore)
{
    return std::make_shared<GssHelperClient>(PrivateTag {}, std::move(endpoint), std::move(semaphore));
}

bool GssHelperClient::isConnected() const
{
    MutexLock lock(m_mutex);
    return m_connection != nullptr;
}

void GssHelperClient::setProxyCastForTesting(ProxyCast cast)
{
    MutexLock lock(m_mutex);
    m_proxyCast = std::move(cast);
}

void GssHelperClient::connect()
{
    // This cheap check runs outside the queue; the check repeated inside the queue covers two
    // callers that both got past this one.
    if (isConnected())
        return;
    m_requestQueue->sync([this] {
        if (isConnected())
            return;
        auto connection = XpcConnection::createWithEndpoint(m_endpoint);
        // The handler holds the client weakly, so the connection's handlers do not keep alive the
        // client that owns the connection. It holds the connection weakly too, so connectionEnded
        // can tell which connection ended.
        auto ended = [weak = weak_from_this(), which = std::weak_ptr<XpcConnection>(connection)] {
            if (auto self = weak.lock())
                self->connectionEnded(which);
        };
        connection->setInterruptionHandler(ended);
        connection->setInvalidationHandler(ended);
        connection->setRemoteObjectInterface(IPCInterfaces::interfaceWithProtocol(IPCProtocol::GssIPCProtcol));
        {
            MutexLock lock(m_mutex);
            m_connection = connection;
        }
        // The flag is reset here because a request sent on an earlier connection may never be
        // answered.
        m_isInProgress = false;
        // m_connection is set before resume, so a handler that fires at once finds this connection
        // current and closes it.
        connection->resume();
    });
}

void GssHelperClient::closeConnection()
{
    m_requestQueue->sync([this] { closeIf(nullptr); });
}

void GssHelperClient::closeConnectionLater()
{
    m_requestQueue->async([self = shared_from_this()] { self->closeIf(nullptr); });
}

void GssHelperClient::connectionEnded(const std::weak_ptr<XpcConnection>& which)
{
    // The handler's own connection is alive while its handler runs; only it may be closed here.
    auto connection = which.lock();
    if (!connection)
        return;
    // The locked connection is passed on, so closeIf acts only if this connection is still
    // m_connection.
    m_requestQueue->sync([this, &connection] { closeIf(connection); });
}

void GssHelperClient::closeIf(const XpcConnectionPtr& expected)
{
    XpcConnectionPtr victim;
    {
        MutexLock lock(m_mutex);
        // Example: connection A ends after connect has replaced it with B; m_connection is B, not
        // A, so the method returns without invalidating or signalling.
        if (expected && m_connection != expected)
            return;
        victim = std::move(m_connection);
        m_connection = nullptr;
    }
    // invalidate is called after the lock is released, so the mutex is not held across the
    // connection's call.
    if (victim)
        victim->invalidate();
    // With a null `expected`, this signal is reached even when there was no connection.
    m_dispatchSemaphore->signal();
}

void GssHelperClient::helloWithVersion(const std::string& version, StringReply reply)
{
    m_requestQueue->async([self = shared_from_this(), version, reply] {
        auto fail = [&reply] {
            if (reply)
                DispatchQueue::asyncGlobal([reply] { reply("<nil>"); });
        };
        XpcConnectionPtr connection;
        ProxyCast cast;
        {
            MutexLock lock(self->m_mutex);
            connection = self->m_connection;
            cast = self->m_proxyCast;
        }
        // Hello does not tell "not connected" apart from "busy": both answer "<nil>".
        if (!connection || self->m_isInProgress)
            return fail();
        auto proxy = cast ? cast(connection) : IPCRemoteObject::proxyAs<GssIPCProtcol>(connection);
        if (!proxy)
            return fail();
        // The flag is set before sending; the reply clears it through the request queue, because
        // only that queue's blocks may touch it.
        self->m_isInProgress = true;
        proxy->helloWithVersion(version, [weak = std::weak_ptr<GssHelperClient>(self), reply](std::string answer) {
            // If the client is already gone, the flag is left alone and only the caller's reply
            // runs.
            if (auto client = weak.lock())
                client->m_requestQueue->async([client] { client->m_isInProgress = false; });
            if (reply)
                reply(std::move(answer));
        });
    });
}

void GssHelperClient::retriveTokenWithProxyHostname(const std::string& proxyHostname, TokenReply reply)
{
    m_requestQueue->async([self = shared_from_this(), proxyHostname, reply] {
        auto fail = [&reply](const char* text) {
            if (reply)
                DispatchQueue::asyncGlobal([reply, message = std::string(text)] { reply(false, message, {}); });
        };
        XpcConnectionPtr connection;
        ProxyCast cast;
        {
            MutexLock lock(self->m_mutex);
            connection = self->m_connection;
            cast = self->m_proxyCast;
        }
        // The three texts tell apart no connection, a request in flight and a failed proxy cast.
        if (!connection)
            return fail("IPC error (1)");
        if (self->m_isInProgress)
            return fail("IPC error (2)");
        auto proxy = cast ? cast(connection) : IPCRemoteObject::proxyAs<GssIPCProtcol>(connection);
        if (!proxy)
            return fail("IPC error (3)");
        self->m_isInProgress = true;
        proxy->retriveTokenWithProxyHostname(proxyHostname,
            [weak = std::weak_ptr<GssHelperClient>(self), reply](bool ok, std::string text, PlistData token) {
                // The flag is cleared before the caller's block runs, so a request made inside it is accepted.
                if (auto client = weak.lock())
                    client->m_requestQueue->async([client] { client->m_isInProgress = false; });
                if (reply)
                    reply(ok, std::move(text), std::move(token));
            });
    });
}

bool GssHelperClient::gssGetTokenForProxyHost(
    const char* host, size_t* errorLength, char* errorBuffer, size_t* tokenLength, unsigned char* tokenBuffer)
{
    return getTokenForProxyHost(host, errorLength, errorBuffer, tokenLength, tokenBuffer, kTokenTimeout);
}

bool GssHelperClient::getTokenForProxyHost(const char* host, size_t* errorLength, char* errorBuffer,
    size_t* tokenLength, unsigned char* tokenBuffer, std::chrono::milliseconds limit)
{
    // The endpoint is loaded once; a store made during this call does not change the endpoint this
    // call uses.
    const std::shared_ptr<const XpcEndpoint> endpoint = GssEndpointSlot::load();
    if (!endpoint) {
        // The caller reads the returned lengths: leaving its capacities there would hand it unwritten bytes.
        *errorLength = 0;
        *tokenLength = 0;
        return false;
    }

    // Everything a late answer could touch lives here, on the heap, and the buffers are written only while
    // the caller still waits: the answer's copy and the time-out decision run on one serial queue.
    struct Call {
        DispatchQueuePtr queue = DispatchQueue::create("GSS client");
        DispatchSemaphorePtr semaphore = std::make_shared<DispatchSemaphore>(0);
        bool replied = false;
        bool result = false;
        bool timedOut = false;
        size_t* errorLength;
        char* errorBuffer;
        size_t* tokenLength;
        unsigned char* tokenBuffer;
    };
    auto call = std::make_shared<Call>();
    call->errorLength = errorLength;
    call->errorBuffer = errorBuffer;
    call->tokenLength = tokenLength;
    call->tokenBuffer = tokenBuffer;

    // A null or non-UTF-8 host is sent as an empty hostname.
    const std::string hostName = host && isValidUtf8(host) ? std::string(host) : std::string();
    // The client signals call->semaphore whenever it closes, so a broken link wakes the wait
    // early, before `limit`, with replied still false.
    auto client = create(*endpoint, call->semaphore);
    client->connect();
    client->retriveTokenWithProxyHostname(hostName, [call, client](bool ok, std::string text, PlistData token) {
        call->queue->async([call, client, ok, text = std::move(text), token = std::move(token)] {
            // Once the time-out has been decided, the answer is dropped and the buffers are not
            // touched.
            if (call->timedOut)
                return;
            call->replied = true;
            call->result = ok;
            copyCut(text, call->errorLength, call->errorBuffer);
            copyCut(std::string_view(reinterpret_cast<const char*>(token.data()), token.size()), call->tokenLength,
                call->tokenBuffer);
            call->semaphore->signal();
            // closeIf signals the same semaphore again when this connection closes.
            client->closeConnection();
        });
    });

    (void)call->semaphore->waitFor(limit);

    bool outcome = false;
    // Running this on the Call's serial queue orders it against the answer's block: either that
    // block has already written the buffers, or timedOut is set before it runs.
    call->queue->sync([&] {
        if (!call->replied) {
            call->timedOut = true;
            copyCut("internal timeout", call->errorLength, call->errorBuffer);
            *call->tokenLength = 0;
            // Not closeConnection(): the client's queue may still be inside the first send's connect, which waits
            // up to XpcConnection::kConnectTimeout for a listener that does not accept, and the caller was promised
            // an answer within `limit`.
            client->closeConnectionLater();
            outcome = false;
        } else {
            // The buffers and lengths were already written by the answer's block.
            outcome = call->result;
        }
    });
    return outcome;
}

} // namespace corvantis
