#include "extension/engine/ClientProcessorWrapper.h"

#include "core/foundation/FakeAddressRange.h"
#include "core/foundation/Log.h"
#include "core/foundation/LogMessage.h"
#include "core/foundation/SafeSocket.h"
#include "core/foundation/SystemUtils.h"
#include "core/profile/ConnRecord.h"
#include "core/profile/RuleLookup.h"
#include "core/proxy/HttpTraffic.h"
#include "extension/engine/AppNameWrapper.h"
#include "extension/engine/BurstMemoryRelease.h"
#include "extension/engine/CorvantisAppProxy.h"
#include "platform/ConnectLoop.h"
#include "platform/LifoWaiters.h"
#include "platform/Mutex.h"
#include "platform/ThreadName.h"
#include "platform/ThreadStack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace corvantis {

namespace {

// The threads the connects run on. A connect may block for seconds (a slow proxy, the connection throttle), so
// each gets a thread no other work waits behind; a thread that finished its connect stays a while for the next
// one, so a stream of connections does not start a thread for each. None is kept for good: a thread that finds
// no connect within the idle time ends, so after a burst the process goes back to its former size, and no idle
// thread holds on to the allocator's per-thread cache of what its last connects freed.
class ConnectThreads final {
public:
    static ConnectThreads& instance()
    {
        // Never destroyed: connect threads may still run while the process exits.
        static ConnectThreads* threads = new ConnectThreads();
        return *threads;
    }

    // Runs `task` on a free thread, or on a new one; throws std::system_error when none can be started.
    void run(std::function<void()> task)
    {
        LifoWaiters::Waiter* woken = nullptr;
        {
            MutexLock lock(m_mutex);
            if (m_idle > m_tasks.size()) {
                m_tasks.push_back(std::move(task));
                task = nullptr;
                woken = m_waiters.wakeNewest(m_mutex);
            } else {
                ++m_threads; // counted before it starts, so that no waiting thread ends on its account
            }
            m_busyPeak = std::max(m_busyPeak, m_threads - m_idle + m_tasks.size());
        }
        if (!task) {
            // Once the lock is free: a thread woken while it is held would only wake to wait for it.
            if (woken)
                woken->wake();
            return;
        }
        try {
            std::thread([this, task = std::move(task)]() mutable { loop(std::move(task)); }).detach();
        } catch (...) {
            MutexLock lock(m_mutex);
            --m_threads;
            throw;
        }
    }

    void setIdleTime(std::chrono::milliseconds idle)
    {
        MutexLock lock(m_mutex);
        m_idleTime = idle;
        m_waiters.wakeAll(m_mutex); // waiting threads take the new time from now on
    }

    std::size_t threadCount() const
    {
        MutexLock lock(m_mutex);
        return m_threads;
    }

private:
    // How long a thread waits for the next connect before it gives back the stack pages the last one touched:
    // connects that follow each other closely reuse them instead of faulting them in anew each time.
    static constexpr std::chrono::milliseconds kReleaseStackAfter { 100 };

    void loop(std::function<void()> task)
    {
        LifoWaiters::Waiter* waiter = nullptr;
        for (;;) {
            task();
            task = nullptr; // what the connect held goes now, not when the next one comes
            MutexLock lock(m_mutex);
            if (!waiter)
                waiter = &m_waiters.join(m_mutex);
            ++m_idle;
            if (m_idle == m_threads && m_tasks.empty() && m_busyPeak > 0) {
                // The last connect of a burst is done: what the burst's connects used is free now, while the
                // connections they made may live on for long.
                const std::size_t burst = std::exchange(m_busyPeak, 0);
                lock.unlock();
                CBurstMemoryRelease::Engine().ConnectThreadsDone(burst);
                lock.lock();
            }
            const auto idleSince = std::chrono::steady_clock::now();
            bool stackReleased = false;
            while (m_tasks.empty()) {
                if (!stackReleased) {
                    if (m_waiters.waitUntil(m_mutex, *waiter,
                            idleSince + std::min<std::chrono::milliseconds>(kReleaseStackAfter, m_idleTime))
                        || !m_tasks.empty())
                        continue;
                    // A connect runs deep (proxy handshakes, log lines); the wait for the next one is shallow and
                    // may last until the thread ends, so the stack pages the connect touched go back meanwhile.
                    // Outside the lock: a connect handed over meanwhile is found by the loop.
                    lock.unlock();
                    releaseUnusedStack();
                    lock.lock();
                    stackReleased = true;
                    continue;
                }
                if (std::chrono::steady_clock::now() - idleSince >= m_idleTime) {
                    --m_idle;
                    --m_threads;
                    m_ended += 1;
                    m_waiters.leave(m_mutex, *waiter);
                    if (m_threads == 0) {
                        // The last of a burst's threads: each gave its allocator cache back on its way out.
                        const std::size_t ended = std::exchange(m_ended, 0);
                        lock.unlock();
                        CBurstMemoryRelease::Engine().ConnectThreadsDone(ended);
                    }
                    return;
                }
                (void)m_waiters.waitUntil(m_mutex, *waiter, idleSince + m_idleTime);
            }
            --m_idle;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
    }

    mutable Mutex m_mutex;
    // Under m_mutex. Woken newest first: after a burst, the threads it started beyond what a trickle of connects
    // needs really wait out their idle time.
    LifoWaiters m_waiters;
    std::deque<std::function<void()>> m_tasks GUARDED_BY(m_mutex);
    std::size_t m_idle GUARDED_BY(m_mutex) = 0;
    std::size_t m_threads GUARDED_BY(m_mutex) = 0;
    std::size_t m_busyPeak GUARDED_BY(m_mutex) = 0; // the most threads busy at once since all were last idle
    std::size_t m_ended GUARDED_BY(m_mutex) = 0; // threads ended since the count last fell to none
    std::chrono::milliseconds m_idleTime GUARDED_BY(m_mutex) = ClientProcessorWrapper::kConnectThreadIdleTime;
};

} // namespace

std::shared_ptr<ClientProcessorWrapper> ClientProcessorWrapper::create(
    CCorvantisAppProxy& app, DnsResolverSettings resolver, std::chrono::milliseconds connectTimeout)
{
    auto wrapper = std::make_shared<ClientProcessorWrapper>(PrivateTag {}, app, std::move(resolver));
    wrapper->m_clientProcessor.SetConnectTimeout(connectTimeout);
    return wrapper;
}

std::shared_ptr<ClientProcessorWrapper> ClientProcessorWrapper::create(std::chrono::milliseconds connectTimeout)
{
    return create(GetAppProxy(), {}, connectTimeout);
}

void ClientProcessorWrapper::SetConnectThreadIdleTime(std::chrono::milliseconds idle)
{
    ConnectThreads::instance().setIdleTime(idle);
}

std::size_t ClientProcessorWrapper::ConnectThreadCount()
{
    return ConnectThreads::instance().threadCount();
}

DispatchSemaphorePtr ClientProcessorWrapper::MakeConnectSemaphore(long limit)
{
    return std::make_shared<DispatchSemaphore>(limit);
}

ClientProcessorWrapper::ClientProcessorWrapper(PrivateTag, CCorvantisAppProxy& app, DnsResolverSettings resolver)
    : m_app(app)
    , m_resolver(std::move(resolver))
    , m_clientProcessor(app)
{
    if (!m_resolver.storage && !m_resolver.withoutTable)
        m_resolver.storage = &app.GetDnsStorage();
}

ClientProcessorWrapper::~ClientProcessorWrapper() = default;

int ClientProcessorWrapper::createNewConnection(
    const AppNameWrapper* app, const char* hostname, const char* endpoint, const char* port, bool isUdp)
{
    const CLogContext identity = app ? app->getName() : CLogContext {};
    switch (m_clientProcessor.ProcessConnectionRequest(identity, hostname, endpoint, port, isUdp)) {
    case CClientProcessor::kRefused:
        return kRefused;
    case CClientProcessor::kTaken:
        return kTaken;
    default:
        return kNotTaken;
    }
}

bool ClientProcessorWrapper::closedBeforeConnect(const ConnectResultProcessor& resultProcessor) const
{
    // Closed already, or its flow ended (while its connect waited): the flow's close line is written or on its
    // way, and there is no one to connect for. A connect now would reach a target the application gave up on, or
    // fail on the closed socket and be logged and counted as a failure after the close.
    const auto record = m_clientProcessor.GetConnection();
    if (!m_ended.load(std::memory_order_acquire) && !(record && record->IsClosed()))
        return false;
    if (resultProcessor)
        resultProcessor(false);
    return true;
}

bool ClientProcessorWrapper::startConnectThread(const char* threadName, std::optional<CHost> resolved,
    const DispatchSemaphorePtr& semaphore, const ConnectResultProcessor& resultProcessor, bool unitTaken)
{
    if (!unitTaken) {
        // Looked at before and after the wait for a unit, which may be long: a flow ended meanwhile neither holds
        // the queue for a unit nor takes one.
        if (closedBeforeConnect(resultProcessor))
            return false;
        semaphore->wait();
        if (closedBeforeConnect(resultProcessor)) {
            semaphore->signal();
            return false;
        }
    }
    if (!resolved && m_clientProcessor.CanConnectWithoutWaiting()) {
        connectWithoutWaiting(semaphore, resultProcessor);
        return true;
    }
    try {
        ConnectThreads::instance().run([self = shared_from_this(), name = std::string(threadName),
                                           resolved = std::move(resolved), semaphore, resultProcessor] {
            setCurrentThreadName(name);
            const bool connected = self->m_clientProcessor.ConnectTargetHost(resolved);
            if (resultProcessor)
                resultProcessor(connected);
            semaphore->signal();
        });
    } catch (const std::system_error& e) {
        // No thread: the unit goes back and the connection fails like any other that could not connect.
        semaphore->signal();
        m_clientProcessor.FailConnection(std::string("connect thread cannot be started: ") + e.what());
        if (resultProcessor)
            resultProcessor(false);
        return false;
    }
    return true;
}

void ClientProcessorWrapper::connectWithoutWaiting(
    const DispatchSemaphorePtr& semaphore, const ConnectResultProcessor& resultProcessor)
{
    auto self = shared_from_this();
    auto finish = [self, semaphore, resultProcessor] {
        const bool connected = self->m_clientProcessor.FinishConnect();
        if (resultProcessor)
            resultProcessor(connected);
        semaphore->signal();
    };
    // A failed connect may wait in the connection throttle, which the loop must not: it ends on a connect thread.
    auto finishFailed = [finish] {
        try {
            ConnectThreads::instance().run([finish] {
                setCurrentThreadName("Corvantis connect thread (IP)");
                finish();
            });
        } catch (const std::system_error&) {
            finish();
        }
    };
    // The connect itself starts on a loop's thread too: on the loop that took the connection, after the loop's
    // other ready work, with nothing handed over; from any other thread, that thread is free for its next
    // connection at once.
    auto begin = [self, finish, finishFailed] { self->beginWithoutWaiting(finish, finishFailed); };
    if (!ConnectLoop::forThisThread().post(begin))
        begin();
}

void ClientProcessorWrapper::beginWithoutWaiting(
    const std::function<void()>& finish, const std::function<void()>& finishFailed)
{
    auto self = shared_from_this();
    const int fd = m_clientProcessor.BeginConnectWithoutWaiting();
    if (fd < 0) {
        finishFailed();
        return;
    }
    const bool watched = ConnectLoop::forThisThread().watch(
        fd, m_clientProcessor.ConnectDeadline(),
        [self](bool deadlinePassed) {
            return self->m_clientProcessor.ContinueConnect(deadlinePassed) != CTunnel::Progress::Waiting;
        },
        [self, finish, finishFailed] {
            // The connect is over: asked again, it answers how it ended.
            if (self->m_clientProcessor.ContinueConnect(false) == CTunnel::Progress::Done)
                finish();
            else
                finishFailed();
        });
    if (!watched) {
        m_clientProcessor.AbandonConnect("the socket cannot be watched: error " + std::to_string(errno));
        finishFailed();
    }
}

bool ClientProcessorWrapper::tryStartConnectNow(
    const DispatchSemaphorePtr& semaphore, const ConnectResultProcessor& resultProcessor)
{
    const auto record = m_clientProcessor.GetConnection();
    if (m_prepared || m_ended.load(std::memory_order_acquire) || (record && record->IsClosed())
        || !semaphore->waitFor(std::chrono::nanoseconds(0)))
        return false;
    const CTunnel::SConnectPrepare prepared = m_clientProcessor.ConnectionTargetHostPrepare();
    if (prepared.kind != CTunnel::kConnectNow) {
        // A resolution first, or a failure (which may wait in the connection throttle): the connect queue's.
        semaphore->signal();
        m_prepared = std::make_unique<CTunnel::SConnectPrepare>(prepared);
        return false;
    }
    return startConnectThread("Corvantis connect thread (IP)", std::nullopt, semaphore, resultProcessor, true);
}

bool ClientProcessorWrapper::establishRemoteConnection(const SocketEventsManagerPtr& eventManager,
    const std::shared_ptr<const AppNameSource>& appName, const DispatchQueuePtr& queue,
    const DispatchSemaphorePtr& semaphore, ConnectResultProcessor resultProcessor)
{
    if (closedBeforeConnect(resultProcessor)) {
        m_prepared.reset();
        return false;
    }
    const CTunnel::SConnectPrepare prepared
        = m_prepared ? *std::exchange(m_prepared, nullptr) : m_clientProcessor.ConnectionTargetHostPrepare();
    if (prepared.kind == CTunnel::kConnectNow)
        return startConnectThread("Corvantis connect thread (IP)", std::nullopt, semaphore, resultProcessor);

    if (prepared.kind == CTunnel::kBlocked || !prepared.host) {
        m_clientProcessor.FailConnection("connection cannot be established");
        if (resultProcessor)
            resultProcessor(false);
        return false;
    }

    const CHost host = *prepared.host;
    auto self = shared_from_this();
    // The resolver reports on the event loop's thread. Failing a connection reports it to the connection
    // throttle, which may sleep, so both outcomes move to the connect queue before anything else happens.
    auto onResolved = [self, queue, semaphore, resultProcessor, host](bool success, const CHost& resolved) {
        queue->async([self, semaphore, resultProcessor, host, success, resolved] {
            if (!success) {
                if (self->closedBeforeConnect(resultProcessor))
                    return;
                self->m_clientProcessor.FailConnection("Could not resolve " + host.GetHostName());
                if (resultProcessor)
                    resultProcessor(false);
                return;
            }
            self->startConnectThread("Corvantis connect thread (resolved IP)", resolved, semaphore, resultProcessor);
        });
    };
    // A resolver that could not start has already reported its failure through onResolved.
    DnsResolveProcessor::resolveHost(host, eventManager, appName, std::move(onResolved), m_resolver);
    return true;
}

bool ClientProcessorWrapper::needDownstreamNow() const
{
    const auto record = m_clientProcessor.GetConnection();
    return !(record && record->HasDataPath());
}

bool ClientProcessorWrapper::prepateDataForRemote(const std::vector<uint8_t>& data,
    std::optional<std::vector<uint8_t>>& answer, std::optional<std::vector<uint8_t>>& replacedData)
{
    answer.reset();
    replacedData.reset();
    const auto record = m_clientProcessor.GetConnection();
    if (!record || !record->HasDataPath())
        return false;
    // From here on the data belongs to the forwarding: an application's origin-form request must never reach
    // the proxy unchanged.
    replacedData.emplace();
    const std::shared_ptr<CSafeSocket> remote = record->GetRemoteSocket();
    if (!m_httpTraffic) {
        const CProxy* proxy = record->GetDataPath();
        if (!proxy || !remote)
            return true; // no connection to forward over: the send of nothing fails and ends the flow
        m_httpTraffic = std::make_unique<CHttpTraffic>(*proxy, remote.get());
    }
    std::string answerText;
    std::string rest;
    // The forwarding writes the rewritten request (and any authentication exchange) to the proxy itself, and for
    // NTLM reads the proxy's replies; those bytes went towards the remote side or came from it and count like
    // every other byte. The receive path does not read before the request has gone, so the socket's own counters
    // tell them apart.
    const uint64_t sentBefore = remote ? remote->GetBytesSent() : 0;
    const uint64_t receivedBefore = remote ? remote->GetBytesReceived() : 0;
    const bool processed = m_httpTraffic->ProcessRequest(data.data(), data.size(), answerText, rest);
    if (remote) {
        const uint64_t sentHere = remote->GetBytesSent() - sentBefore;
        if (sentHere > 0) {
            record->AddBytesSent(sentHere);
            m_app.GetStatistics().AddSent(sentHere);
        }
        const uint64_t receivedHere = remote->GetBytesReceived() - receivedBefore;
        if (receivedHere > 0) {
            record->AddBytesReceived(receivedHere);
            m_app.GetStatistics().AddReceived(receivedHere);
        }
    }
    if (!processed) {
        CLogMessage(kLogError, record->GetContext())
            << FormatConnEndpoint(*record, false) << " HTTP connection error: " << m_httpTraffic->TakeText();
        if (!record->IsClosed())
            record->MarkClosed();
        record->SetDataPath(nullptr);
        m_httpTraffic.reset();
        return true;
    }
    // The dump holds the request as the application wrote it: the proxy's form may carry the proxy's credentials.
    // What follows the header block goes on through the send path, which dumps it there.
    if (rest.size() <= data.size())
        dump(true, data.data(), data.size() - rest.size());
    replacedData->assign(rest.begin(), rest.end());
    if (!m_httpTraffic->IsForwarded())
        return true; // the header is not complete yet
    // The request is with the proxy: the pending mark clears, so later data goes unchanged and the flow may read
    // the reply. The answer, empty unless the forwarding already read the proxy's reply header, says so.
    record->SetDataPath(nullptr);
    m_httpTraffic.reset();
    // A reply header the forwarding read goes to the application first; the FROM dump holds it in that place.
    dump(false, reinterpret_cast<const uint8_t*>(answerText.data()), answerText.size());
    answer.emplace(answerText.begin(), answerText.end());
    return true;
}

void ClientProcessorWrapper::openDumpsOnce()
{
    m_dumpOnce.run([this] {
        if (!m_app.GetSettings().TrafficLogEnabled)
            return;
        const auto record = m_clientProcessor.GetConnection();
        const std::string folder = GetTrafficDir();
        if (!record || folder.empty())
            return;
        // Whoever writes into the folder makes it, and only the engine writes here. The file names tell which
        // applications went where, so no one else may read the folder. One that exists keeps its mode; one that
        // cannot be made leaves the connection undumped.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno == ENOENT) {
            std::error_code ignored;
            std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
            ::mkdir(folder.c_str(), 0700);
        }
        TrafficDumpFiles files = OpenTrafficDumpFiles(folder, GetTrafficDumpApplication(record->GetContext()),
            record->GetTarget().ToString(false), MakeTrafficDumpStamp());
        if (files.to || files.from)
            m_dumps = std::make_unique<TrafficDumpFiles>(std::move(files));
    });
}

void ClientProcessorWrapper::dump(bool towardsRemote, const uint8_t* data, size_t length)
{
    openDumpsOnce();
    if (!m_dumps)
        return;
    DumpFilePtr& file = towardsRemote ? m_dumps->to : m_dumps->from;
    if (!file || length == 0)
        return;
    // A file that missed bytes (a full disk, a size limit) ends there: bytes written after a gap, once there is
    // room again, would make it look like the whole stream. The connection goes on without it, and the log says
    // so, or the cut file would pass for all that went.
    if (std::fwrite(data, 1, length, file.get()) == length && std::fflush(file.get()) == 0)
        return;
    const int error = errno;
    file.reset();
    if (const auto record = m_clientProcessor.GetConnection())
        LogTrafficDumpCut(*record, towardsRemote ? m_dumps->toPath : m_dumps->fromPath, error);
}

template <typename Move> int64_t ClientProcessorWrapper::moveCounted(bool towardsRemote, const Move& move, int32_t& err)
{
    err = 0;
    const auto record = m_clientProcessor.GetConnection();
    const std::shared_ptr<CSafeSocket> remote = record ? record->GetRemoteSocket() : nullptr;
    if (!remote) {
        err = EBADF;
        return -1;
    }
    int error = 0;
    const ssize_t n = move(*remote, error);
    if (n < 0) {
        err = error;
        return -1;
    }
    const auto count = static_cast<uint64_t>(n);
    if (towardsRemote) {
        record->AddBytesSent(count);
        m_app.GetStatistics().AddSent(count);
    } else {
        record->AddBytesReceived(count);
        m_app.GetStatistics().AddReceived(count);
    }
    return n;
}

bool ClientProcessorWrapper::sendDataToRemote(const uint8_t* data, size_t length, int64_t& sent, int32_t& err)
{
    const auto send = [&](CSafeSocket& remote, int& error) {
        return remote.Send(data, length, MSG_DONTWAIT | MSG_NOSIGNAL, error);
    };
    const int64_t n = moveCounted(true, send, err);
    sent = std::max<int64_t>(n, 0);
    if (n < 0)
        return false;
    dump(true, data, static_cast<size_t>(sent));
    return true;
}

int ClientProcessorWrapper::getNativeHandler() const
{
    const auto record = m_clientProcessor.GetConnection();
    const std::shared_ptr<CSafeSocket> remote = record ? record->GetRemoteSocket() : nullptr;
    // A closed socket's number may already belong to another connection: nobody may poll or shut it down.
    return remote && !remote->IsClosed() ? remote->GetSocket() : -1;
}

int ClientProcessorWrapper::setRecvTimoutOnRemoteSocket()
{
    const auto record = m_clientProcessor.GetConnection();
    const std::shared_ptr<CSafeSocket> remote = record ? record->GetRemoteSocket() : nullptr;
    if (!remote)
        return EBADF;
    timeval timeout {};
    timeout.tv_sec = 0;
    timeout.tv_usec = 100;
    if (remote->SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        return errno;
    return 0;
}

std::optional<std::vector<uint8_t>> ClientProcessorWrapper::recvDataFromRemoteWithError(int32_t& err)
{
    // Received into one buffer per thread; what is handed on holds just the bytes that came. Not zero-filled, so
    // its pages become resident only as data comes: a thread that has only met idle connections costs nothing
    // for it.
    thread_local const std::unique_ptr<uint8_t[]> scratch = std::make_unique_for_overwrite<uint8_t[]>(kRecvChunk);
    const auto receive
        = [](CSafeSocket& remote, int& error) { return remote.Recv(scratch.get(), kRecvChunk, MSG_DONTWAIT, error); };
    const int64_t n = moveCounted(false, receive, err);
    if (n < 0)
        return std::nullopt;
    std::vector<uint8_t> buffer(scratch.get(), scratch.get() + n);
    dump(false, buffer.data(), buffer.size());
    return buffer;
}

bool ClientProcessorWrapper::prepareSplice()
{
    const auto record = m_clientProcessor.GetConnection();
    const std::shared_ptr<CSafeSocket> remote = record ? record->GetRemoteSocket() : nullptr;
    if (!remote || remote->IsClosed() || record->HasDataPath())
        return false;
    openDumpsOnce();
    if (m_dumps)
        return false;
    return remote->SetNonBlocking();
}

bool ClientProcessorWrapper::spliceToRemote(int pipeRead, size_t length, int64_t& sent, int32_t& err)
{
    const auto splice = [&](CSafeSocket& remote, int& error) { return remote.SpliceFromPipe(pipeRead, length, error); };
    const int64_t n = moveCounted(true, splice, err);
    sent = std::max<int64_t>(n, 0);
    return n >= 0;
}

int64_t ClientProcessorWrapper::spliceFromRemote(int pipeWrite, size_t length, int32_t& err)
{
    const auto splice = [&](CSafeSocket& remote, int& error) { return remote.SpliceToPipe(pipeWrite, length, error); };
    return moveCounted(false, splice, err);
}

int64_t ClientProcessorWrapper::copyFromRemote(uint8_t* buffer, size_t length, int32_t& err)
{
    const auto receive
        = [&](CSafeSocket& remote, int& error) { return remote.Recv(buffer, length, MSG_DONTWAIT, error); };
    return moveCounted(false, receive, err);
}

int ClientProcessorWrapper::shutdownRemoteSend()
{
    const auto record = m_clientProcessor.GetConnection();
    const std::shared_ptr<CSafeSocket> remote = record ? record->GetRemoteSocket() : nullptr;
    if (!remote)
        return ENOTCONN;
    return remote->ShutdownSend() == 0 ? 0 : errno;
}

void ClientProcessorWrapper::close()
{
    m_clientProcessor.CloseConnection();
    // Both pumps have stopped by now; what was written reaches the files.
    if (m_dumps && m_dumps->to)
        std::fflush(m_dumps->to.get());
    if (m_dumps && m_dumps->from)
        std::fflush(m_dumps->from.get());
}

// ---- DNS ----

DnsRequestHandler& ClientProcessorWrapper::dnsHandler()
{
    // Made on the first DNS call: most wrappers carry a TCP connection and never answer a name request, and each
    // held connection would otherwise keep a handler of its own.
    m_dnsOnce.run([this] { m_dns = std::make_shared<DnsRequestHandler>(m_app, m_resolver); });
    return *m_dns;
}

bool ClientProcessorWrapper::processDnsConnection(const AppNameWrapper& app)
{
    return dnsHandler().processDnsConnection(app);
}

bool ClientProcessorWrapper::processDnsRequest(const std::vector<uint8_t>& request, const AppNameWrapper& app,
    const std::string& serverHost, uint16_t serverPort, bool internalServer, const SocketEventsManagerPtr& eventManager,
    DnsResultProcessor resultProcessor)
{
    return dnsHandler().processDnsRequest(
        request, app, serverHost, serverPort, internalServer, eventManager, std::move(resultProcessor));
}

void ClientProcessorWrapper::processDnsAnswer(
    CCorvantisAppProxy& app, const std::vector<uint8_t>& answer, const AppNameWrapper* fromApp)
{
    DnsRequestHandler::processDnsAnswer(app, answer, fromApp);
}

void ClientProcessorWrapper::processDnsAnswer(const std::vector<uint8_t>& answer, const AppNameWrapper* fromApp)
{
    DnsRequestHandler::processDnsAnswer(GetAppProxy(), answer, fromApp);
}

} // namespace corvantis
