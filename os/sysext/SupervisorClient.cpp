/*
 * Talks to the supervisor service over one privileged XPC connection. Through it the client acts
 * as a configuration store (load, save, session state, start, stop, messages) and submits system
 * extension requests. connection() makes the link lazily, and each new link gets a generation
 * number. Pending calls and requests are filed under the generation they were sent on, so when a
 * link is invalidated connectionLost fails exactly those. Session states are cached in m_statuses,
 * filled by a full fetch on each new link and by the supervisor's change calls; observers hear of
 * changes on m_queue. Request delegates are called on the main thread.
 */
#include "os/sysext/SupervisorClient.h"

#include "os/sysext/SupervisorProtocol.h"
#include "os/xpc/XpcExportedObject.h"
#include "platform/NotificationCenter.h"

#include <future>

namespace corvantis {

namespace {

constexpr const char* kNotRunning = "The supervisor is not running.";
constexpr const char* kNoAnswer = "The supervisor did not answer.";

// Gives the string at `index` only when the array is long enough and that value is a string; a
// short array or another type reads as no text.
std::optional<std::string> OptionalText(const XpcArray& values, size_t index)
{
    if (values.size() > index && values[index].string())
        return *values[index].string();
    return std::nullopt;
}

} // namespace

// Hands the supervisor's calls to the client while it lives.
class SupervisorClient::Exported final : public XpcExportedObject {
public:
    explicit Exported(std::weak_ptr<SupervisorClient> client)
        : m_client(std::move(client))
    {
    }

    void handleCall(const XpcSelector& selector, const XpcArray& arguments, XpcReplySender reply) override
    {
        // Held weakly, so the connection does not keep the client alive; calls arriving after the
        // client is gone are dropped without a reply.
        const auto client = m_client.lock();
        if (!client)
            return;
        if (selector.name == kSessionStatusChangedSelector) {
            const int64_t status = *arguments.at(1).integer();
            // Values outside 0 to Disconnecting are ignored rather than cast to an enum value the
            // code does not know.
            if (status >= 0 && status <= static_cast<int64_t>(NEVPNStatus::Disconnecting))
                client->setStatus(*arguments.at(0).string(), static_cast<NEVPNStatus>(status));
            return;
        }
        // Every other selector is taken as a request event; the reply sender is passed on because
        // the replacing question must be answered.
        client->onRequestEvent(selector.name, arguments, std::move(reply));
    }

private:
    const std::weak_ptr<SupervisorClient> m_client;
};

std::shared_ptr<SupervisorClient> SupervisorClient::create()
{
    return create(Options { kSupervisorServiceName });
}

std::shared_ptr<SupervisorClient> SupervisorClient::create(Options options)
{
    return std::make_shared<SupervisorClient>(PrivateTag {}, std::move(options));
}

SupervisorClient::SupervisorClient(PrivateTag, Options options)
    : m_options(std::move(options))
    , m_queue(DispatchQueue::create("SupervisorClient"))
{
}

SupervisorClient::~SupervisorClient()
{
    MutexLock lock(m_mutex);
    // The invalidation handler holds the client weakly, and the weak pointer no longer locks once
    // destruction has begun, so no connectionLost runs from here.
    if (m_connection)
        m_connection->invalidate();
}

XpcConnectionPtr SupervisorClient::connection()
{
    XpcConnectionPtr connection;
    {
        MutexLock lock(m_mutex);
        // An invalid link is replaced rather than reused, so the first call after a loss builds a
        // new one.
        if (m_connection && m_connection->isValid())
            return m_connection;
        connection = XpcConnection::createForService(m_options.serviceName, XpcConnection::kPrivileged);
        // The invalidation handler captures this generation, so a late invalidation of an older
        // link fails only that link's entries. m_statusesKnown stays false until the new link's
        // full status fetch merges.
        const uint64_t generation = ++m_generation;
        m_connection = connection;
        m_statusesKnown = false;
        const std::weak_ptr<SupervisorClient> weak = weak_from_this();
        connection->setRemoteObjectInterface(SupervisorInterface());
        connection->setExportedInterface(SupervisorClientInterface());
        connection->setExportedObject(std::make_shared<Exported>(weak));
        // A broken link means the supervisor went away: what it carried is lost, and the next call starts afresh
        // (and subscribes to the state changes again).
        const std::weak_ptr<XpcConnection> weakConnection = connection;
        // Interruption is turned into invalidation, so both kinds of loss end in connectionLost.
        connection->setInterruptionHandler([weakConnection] {
            if (const auto broken = weakConnection.lock())
                broken->invalidate();
        });
        connection->setInvalidationHandler([weak, generation] {
            if (const auto self = weak.lock())
                self->connectionLost(generation);
        });
        connection->resume();
    }
    // The first call also makes this client one that hears the state changes.
    call(
        kSessionStatusesSelector, {},
        [weak = weak_from_this()](XpcArray values) {
            const auto self = weak.lock();
            // A fetch that is lost leaves m_statusesKnown false, so status() fetches again later.
            if (self && !values.empty() && values[0].dict())
                self->mergeStatuses(*values[0].dict());
        },
        [] {});
    return connection;
}

void SupervisorClient::call(
    const std::string& selector, XpcArray arguments, std::function<void(XpcArray)> reply, std::function<void()> lost)
{
    // Called outside the lock, because connection() takes it itself and may send the status fetch
    // through call again.
    const XpcConnectionPtr link = connection();
    uint64_t id = 0;
    uint64_t generation = 0;
    {
        MutexLock lock(m_mutex);
        id = m_nextCall++;
        // If another thread replaced the link since connection() returned, the call is filed under
        // generation 0, which no live link has. The check below then fails it at once through
        // connectionLost(0), which skips the cache reset because m_generation is at least 1.
        generation = m_connection == link ? m_generation : 0;
        m_calls[id] = PendingCall { generation, std::move(lost) };
    }
    link->sendMessage(selector, std::move(arguments), [weak = weak_from_this(), id, reply](XpcArray values) {
        const auto self = weak.lock();
        if (!self)
            return;
        {
            MutexLock lock(self->m_mutex);
            // Whichever of the reply and connectionLost removes the entry first runs its handler,
            // so each call gets at most one of the two. The reply runs on the connection's thread,
            // not on m_queue.
            if (!self->m_calls.erase(id))
                return;
        }
        reply(std::move(values));
    });
    // A connect that failed invalidated the connection already; its handler may have run before the call was
    // recorded.
    if (!link->isValid() || generation == 0)
        connectionLost(generation);
}

void SupervisorClient::connectionLost(uint64_t generation)
{
    // Handlers and delegates are gathered under the lock and run after it is released, so they may
    // call back into the client.
    std::vector<std::function<void()>> lost;
    std::vector<std::shared_ptr<SystemExtensionRequestDelegate>> failed;
    std::vector<std::string> sessions;
    {
        MutexLock lock(m_mutex);
        for (auto it = m_calls.begin(); it != m_calls.end();) {
            // Only entries of the lost generation are failed; calls made on a newer link stay
            // pending.
            if (it->second.generation != generation) {
                ++it;
                continue;
            }
            lost.push_back(std::move(it->second.lost));
            it = m_calls.erase(it);
        }
        for (auto it = m_requests.begin(); it != m_requests.end();) {
            if (it->second.generation != generation) {
                ++it;
                continue;
            }
            failed.push_back(std::move(it->second.delegate));
            it = m_requests.erase(it);
        }
        // The cache is reset only when the lost link is the current one; a late loss of an older
        // link leaves the newer link's state alone.
        if (generation == m_generation) {
            if (m_connection && !m_connection->isValid())
                m_connection.reset();
            m_statusesKnown = false;
            // For example, sessions cached as Connected or Connecting are reported Disconnected,
            // while Disconnected and Invalid entries need no change.
            for (const auto& [identifier, status] : m_statuses)
                if (status != NEVPNStatus::Disconnected && status != NEVPNStatus::Invalid)
                    sessions.push_back(identifier);
        }
    }
    for (auto& handler : lost)
        if (handler)
            m_queue->async(std::move(handler));
    for (auto& delegate : failed)
        postToMain([delegate] { delegate->didFailWithError(kNotRunning); });
    // The supervisor stops the extension when it ends, and with it every provider.
    for (const auto& identifier : sessions)
        setStatus(identifier, NEVPNStatus::Disconnected);
}

void SupervisorClient::mergeStatuses(const XpcDict& statuses)
{
    for (const auto& [identifier, value] : statuses) {
        const int64_t* status = value.integer();
        // Entries that are not integers or are out of range are skipped. Passing false stores
        // identifiers seen for the first time silently; only changes to known identifiers reach
        // observers.
        if (status && *status >= 0 && *status <= static_cast<int64_t>(NEVPNStatus::Disconnecting))
            setStatus(identifier, static_cast<NEVPNStatus>(*status), false);
    }
    MutexLock lock(m_mutex);
    // Set even when some entries were skipped; status() then answers from the cache without
    // fetching.
    m_statusesKnown = true;
}

void SupervisorClient::setStatus(const std::string& identifier, NEVPNStatus status, bool announceNew)
{
    std::vector<std::shared_ptr<StatusObserver>> observers;
    {
        MutexLock lock(m_mutex);
        // emplace inserts only a missing identifier. A new identifier with announceNew false is
        // stored without notice. A known identifier with the same status changes nothing. A known
        // identifier with a different status is updated and its observers are told.
        auto [it, added] = m_statuses.emplace(identifier, status);
        if (added && !announceNew)
            return;
        if (!added) {
            if (it->second == status)
                return;
            it->second = status;
        }
        // Observers are copied under the lock and called on m_queue, so an observer added
        // afterwards misses this change, and observers may call back into the client.
        observers = m_observers;
    }
    m_queue->async([observers, identifier, status] {
        for (const auto& observer : observers)
            (*observer)(identifier, status);
    });
}

void SupervisorClient::postToMain(std::function<void()> task)
{
    NotificationCenter::defaultCenter().mainThreadExecutor()->post(std::move(task));
}

std::shared_ptr<SystemExtensionRequestDelegate> SupervisorClient::delegateOf(int64_t requestId, bool last)
{
    MutexLock lock(m_mutex);
    const auto it = m_requests.find(requestId);
    if (it == m_requests.end())
        return nullptr;
    auto delegate = it->second.delegate;
    // With `last`, the request is removed, so no event after Finished or Failed reaches its
    // delegate.
    if (last)
        m_requests.erase(it);
    return delegate;
}

void SupervisorClient::onRequestEvent(
    const std::string& selector, const XpcArray& arguments, std::function<void(XpcArray)> reply)
{
    const int64_t requestId = *arguments.at(0).integer();
    const bool last = selector == kRequestFinishedSelector || selector == kRequestFailedSelector;
    const auto delegate = delegateOf(requestId, last);
    if (selector == kRequestReplacingSelector) {
        // Even without a delegate the replacing question is answered, with Cancel, so the
        // supervisor always gets a reply.
        if (!delegate)
            return reply({ XpcObject(static_cast<int>(SystemExtensionReplacementAction::Cancel)) });
        // The delegate is asked on the main thread, and the reply is sent from there.
        postToMain([delegate, reply, existing = *arguments.at(1).string(), newer = *arguments.at(2).string()] {
            reply({ XpcObject(static_cast<int>(delegate->actionForReplacingExtension(existing, newer))) });
        });
        return;
    }
    if (!delegate)
        return;
    if (selector == kRequestNeedsApprovalSelector) {
        postToMain([delegate] { delegate->requestNeedsUserApproval(); });
    } else if (selector == kRequestFinishedSelector) {
        const auto result = static_cast<SystemExtensionRequestResult>(*arguments.at(1).integer());
        postToMain([delegate, result] { delegate->didFinishWithResult(result); });
    } else if (selector == kRequestFailedSelector) {
        postToMain([delegate, text = *arguments.at(1).string()] { delegate->didFailWithError(text); });
    } else if (selector == kRequestFoundPropertiesSelector) {
        std::vector<SystemExtensionProperties> found;
        // Records that fail to decode are skipped, so foundProperties may get fewer entries than
        // were sent.
        for (const XpcObject& record : *arguments.at(1).array()) {
            auto properties = PropertiesFromXpc(record);
            if (properties.ok())
                found.push_back(std::move(properties.value()));
        }
        postToMain([delegate, found] { delegate->foundProperties(found); });
    }
}

void SupervisorClient::submitRequest(SystemExtensionRequestKind kind, const std::string& identifier,
    std::shared_ptr<SystemExtensionRequestDelegate> delegate)
{
    const XpcConnectionPtr link = connection();
    int64_t requestId = 0;
    uint64_t generation = 0;
    {
        MutexLock lock(m_mutex);
        requestId = m_nextRequest++;
        generation = m_connection == link ? m_generation : 0;
        m_requests[requestId] = PendingRequest { generation, std::move(delegate) };
    }
    // No reply handler is given: outcomes come back as request events that carry requestId.
    link->sendMessage(kSubmitRequestSelector,
        { XpcObject(static_cast<long long>(requestId)), XpcObject(static_cast<int>(kind)), XpcObject(identifier) }, {});
    // As in call, a link that failed at once or was replaced meanwhile fails the request now,
    // through didFailWithError.
    if (!link->isValid() || generation == 0)
        connectionLost(generation);
}

void SupervisorClient::load(NEConfigurationKind kind, LoadCompletion completion)
{
    call(
        kLoadConfigurationsSelector, { XpcObject(static_cast<int>(kind)) },
        [queue = m_queue, completion](XpcArray values) {
            std::vector<NEConfiguration> configurations;
            std::optional<std::string> error = OptionalText(values, 1);
            if (!values.empty() && values[0].array()) {
                for (const XpcObject& value : *values[0].array()) {
                    auto configuration = ConfigurationFromXpc(value);
                    // A configuration that fails to decode is skipped, and its message replaces
                    // any error text, so the last failing record's message is the one reported.
                    if (!configuration.ok()) {
                        error = configuration.status().message();
                        continue;
                    }
                    configurations.push_back(std::move(configuration.value()));
                }
            }
            queue->async(
                [completion, configurations = std::move(configurations), error] { completion(configurations, error); });
        },
        [completion] { completion({}, std::string(kNotRunning)); });
}

void SupervisorClient::save(const NEConfiguration& configuration, SaveCompletion completion)
{
    call(
        kSaveConfigurationSelector, { ConfigurationToXpc(configuration) },
        [queue = m_queue, completion](XpcArray values) {
            std::optional<NEConfiguration> stored;
            std::optional<std::string> error = OptionalText(values, 1);
            if (!values.empty() && !values[0].isAbsent()) {
                auto decoded = ConfigurationFromXpc(values[0]);
                if (decoded.ok())
                    stored = std::move(decoded.value());
                else
                    error = decoded.status().message();
            }
            // A reply carrying neither a configuration nor text becomes an error, so the
            // completion always gets one of the two.
            if (!stored && !error)
                error = "The supervisor stored nothing.";
            queue->async([completion, stored = std::move(stored), error] { completion(stored, error); });
        },
        [completion] { completion(std::nullopt, std::string(kNotRunning)); });
}

NEVPNStatus SupervisorClient::status(const std::string& identifier)
{
    bool known = false;
    {
        MutexLock lock(m_mutex);
        // The cache is trusted only after a full fetch has merged on a current, valid link;
        // otherwise a fetch is made and waited for.
        known = m_statusesKnown && m_connection && m_connection->isValid();
    }
    if (!known) {
        auto done = std::make_shared<std::promise<void>>();
        call(
            kSessionStatusesSelector, {},
            [weak = weak_from_this(), done](XpcArray values) {
                const auto self = weak.lock();
                if (self && !values.empty() && values[0].dict())
                    self->mergeStatuses(*values[0].dict());
                done->set_value();
            },
            [done] { done->set_value(); });
        // Waits at most callBound. On timeout the answer comes from whatever is cached, and an
        // unknown identifier reads as Invalid. The promise is shared, so a late reply can still
        // set it.
        done->get_future().wait_for(m_options.callBound);
    }
    MutexLock lock(m_mutex);
    const auto it = m_statuses.find(identifier);
    return it == m_statuses.end() ? NEVPNStatus::Invalid : it->second;
}

std::optional<std::string> SupervisorClient::startTunnel(const std::string& identifier)
{
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    call(
        kStartSessionSelector, { XpcObject(identifier) },
        [answer](XpcArray values) { answer->set_value(OptionalText(values, 0)); },
        [answer] { answer->set_value(std::string(kNotRunning)); });
    auto future = answer->get_future();
    // Blocks the caller for up to callBound. No answer in time is reported as kNoAnswer, even
    // though the start may still take place.
    if (future.wait_for(m_options.callBound) != std::future_status::ready)
        return std::string(kNoAnswer);
    return future.get();
}

void SupervisorClient::stopTunnel(const std::string& identifier)
{
    // The session reads as going down from here on, as the supervisor will tell: a start asked for right after
    // this stop (new settings are applied so) must not find it still connected and do nothing, leaving it to stop.
    bool running = false;
    {
        MutexLock lock(m_mutex);
        const auto it = m_statuses.find(identifier);
        running = it != m_statuses.end()
            && (it->second == NEVPNStatus::Connecting || it->second == NEVPNStatus::Connected
                || it->second == NEVPNStatus::Reasserting);
    }
    if (running)
        setStatus(identifier, NEVPNStatus::Disconnecting);
    // Both the reply and a loss are ignored; the real state arrives as status changes.
    call(
        kStopSessionSelector, { XpcObject(identifier) }, [](XpcArray) {}, [] {});
}

bool SupervisorClient::sendProviderMessage(
    const std::string& identifier, const std::vector<uint8_t>& message, ResponseHandler response)
{
    // status() may block for up to callBound while it fetches. An identifier the supervisor does
    // not know is refused here, so `response` never runs.
    if (status(identifier) == NEVPNStatus::Invalid)
        return false;
    call(
        kSessionMessageSelector, { XpcObject(identifier), XpcObject(PlistData(message)) },
        [queue = m_queue, response](XpcArray values) {
            std::optional<std::vector<uint8_t>> data;
            // Only a reply of exactly true followed by data yields data; any other shape gives the
            // handler none.
            if (values.size() == 2 && values[0].boolean() && *values[0].boolean() && values[1].data())
                data = *values[1].data();
            queue->async([response, data = std::move(data)] { response(data); });
        },
        [response] { response(std::nullopt); });
    return true;
}

void SupervisorClient::addStatusObserver(StatusObserver observer)
{
    MutexLock lock(m_mutex);
    // Held through shared pointers, so the copies taken in setStatus share the function objects.
    m_observers.push_back(std::make_shared<StatusObserver>(std::move(observer)));
}

void SupervisorClient::allowUser(uid_t uid, std::function<void(std::optional<std::string> error)> completion)
{
    call(
        kAllowUserSelector, { XpcObject(static_cast<long long>(uid)) },
        [queue = m_queue, completion](XpcArray values) {
            const bool done = !values.empty() && values[0].boolean() && *values[0].boolean();
            std::optional<std::string> error;
            // A missing or false first value counts as a refusal. Its text comes from the second
            // value or falls back to a fixed message.
            if (!done)
                error = OptionalText(values, 1).value_or("The supervisor refused.");
            queue->async([completion, error] { completion(error); });
        },
        [completion] { completion(std::string(kNotRunning)); });
}

void SupervisorClient::disconnect()
{
    XpcConnectionPtr connection;
    {
        MutexLock lock(m_mutex);
        // Taken under the lock but invalidated outside it, because the invalidation handler ends
        // in connectionLost, which takes the same lock.
        connection = m_connection;
    }
    if (connection)
        connection->invalidate();
}

} // namespace corvantis
