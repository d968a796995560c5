/*
 * Serves the provider-control XPC service. start wraps the host in a shared Object, registers a
 * status observer and installs a delegate that numbers each connection and gives it a LinkObject,
 * which forwards calls tagged with that number. Object::handleCall dispatches on the selector:
 * send a provider message, start, stop, read a status, or follow one. A follow is queued as a
 * Follower and answered by statusChanged once its kind reaches a status other than the one the
 * caller knew. The observer and invalidation handlers hold the Object only weakly, so they do
 * nothing once it is gone; destroying the server invalidates the listener.
 */
#include "extension/daemon/ProviderControlServer.h"

#include "extension/daemon/ExtensionStartup.h"
#include "ipc/ProviderControl.h"
#include "os/xpc/XpcExportedObject.h"
#include "os/xpc/XpcLog.h"
#include "os/xpc/XpcLogRateLimit.h"
#include "platform/Mutex.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace corvantis {

namespace {

// Only integers 0 to 2 become a kind; anything else, such as a string, -1 or 3, gives nullopt, and
// each selector has its own reply for that case.
std::optional<ProviderKind> kindOf(const XpcObject& value)
{
    const int64_t* number = value.integer();
    if (!number || *number < 0 || *number > 2)
        return std::nullopt;
    return static_cast<ProviderKind>(*number);
}

// Follows one link may have waiting. A client follows each kind once until it is answered; far more is a peer
// making the daemon hold its calls, and it loses its link.
constexpr size_t kFollowersPerLink = 16;

} // namespace

// The service's state, shared by its links; each link reaches it through a LinkObject naming that link.
class ProviderControlServer::Object final {
public:
    explicit Object(NEProviderHost& host)
        : m_host(host)
    {
    }

    // Answers the followers of `kind` waiting for a state other than `status`.
    void statusChanged(ProviderKind kind, SessionStatus status)
    {
        // Replies are collected under the lock and sent after it is released, so no reply runs
        // while m_mutex is held. Example: a follower that knew 1 is answered and removed when 3
        // arrives, and kept when 1 arrives.
        std::vector<XpcReplySender> due;
        {
            MutexLock lock(m_mutex);
            std::erase_if(m_followers, [&](const Follower& follower) {
                if (follower.kind != kind || follower.known == status)
                    return false;
                due.push_back(follower.reply);
                return true;
            });
        }
        for (const auto& reply : due)
            reply({ XpcObject(static_cast<int>(status)) });
    }

    void handleCall(uint64_t link, const std::weak_ptr<XpcConnection>& connection, const XpcSelector& selector,
        const XpcArray& arguments, XpcReplySender reply)
    {
        const std::string& name = selector.name;
        if (name == kSendProviderMessageSelector) {
            // The reply carries the host's bytes as data, or an empty object when the host returns
            // none.
            m_host.sendProviderMessage(*arguments.at(0).data(), [reply](std::optional<std::vector<uint8_t>> bytes) {
                if (reply)
                    reply({ bytes ? XpcObject(PlistData(*bytes)) : XpcObject() });
            });
            return;
        }
        const std::optional<ProviderKind> kind = kindOf(arguments.at(0));
        if (name == kStartProviderSelector) {
            if (!kind)
                return reply({ XpcObject(false), XpcObject(0), XpcObject("no provider of this kind") });
            m_host.start(*kind, [reply](std::optional<FlowError> error) {
                if (error)
                    reply({ XpcObject(false), XpcObject(static_cast<long long>(error->code)),
                        XpcObject(error->description) });
                else
                    reply({ XpcObject(true), XpcObject(0), XpcObject("") });
            });
        } else if (name == kStopProviderSelector) {
            if (!kind)
                return reply({ XpcObject(false) });
            const int64_t* reason = arguments.at(1).integer();
            // A non-integer reason is passed on as 0.
            m_host.stop(*kind, reason ? static_cast<int>(*reason) : 0, [reply] { reply({ XpcObject(true) }); });
        } else if (name == kProviderStatusSelector) {
            // An unknown kind is answered with 0 instead of a status.
            reply({ XpcObject(kind ? static_cast<int>(m_host.status(*kind)) : 0) });
        } else if (name == kFollowProviderStatusSelector) {
            if (!kind)
                return reply({ XpcObject(0) });
            const int64_t* known = arguments.at(1).integer();
            // A non-integer known value counts as 0.
            const auto knownStatus = static_cast<SessionStatus>(known ? *known : 0);
            bool flood = false;
            {
                MutexLock lock(m_mutex);
                const auto waiting = std::count_if(m_followers.begin(), m_followers.end(),
                    [link](const Follower& follower) { return follower.link == link; });
                // Example: with 16 follows already waiting on this link, waiting is 16 >= 16, so
                // the 17th is not queued and the link is dropped.
                flood = static_cast<size_t>(waiting) >= kFollowersPerLink;
                if (!flood)
                    m_followers.push_back({ link, *kind, knownStatus, reply });
            }
            if (flood)
                return dropFlood(link, connection);
            // A change between the caller's read and this call answers at once.
            statusChanged(*kind, m_host.status(*kind));
        }
    }

    size_t followersWaiting() const
    {
        MutexLock lock(m_mutex);
        return m_followers.size();
    }

    // A link ended: its follows can never be answered.
    void forget(uint64_t link)
    {
        MutexLock lock(m_mutex);
        std::erase_if(m_followers, [link](const Follower& follower) { return follower.link == link; });
    }

private:
    // The flooding call's reply is never sent. A peer without credentials is logged as uid 0, and
    // lines are rate-limited per uid. Nothing happens if the connection is already gone.
    void dropFlood(uint64_t link, const std::weak_ptr<XpcConnection>& connection)
    {
        const auto peer = connection.lock();
        if (!peer)
            return;
        const uid_t uid = peer->peerCredentials() ? peer->peerCredentials()->uid : 0;
        if (const auto line = m_floodLines.admitFromUid(uid,
                "Dropped a link of uid " + std::to_string(uid) + " to the control service: more than "
                    + std::to_string(kFollowersPerLink) + " status follows waiting"))
            XpcLog::error(*line);
        // The connection is invalidated first, then its queued follows are removed, since they can
        // no longer be answered.
        peer->invalidate();
        forget(link);
    }

    // One waiting follow: the link it came on, the kind followed, the status the caller knew, and
    // where the answer goes.
    struct Follower {
        uint64_t link;
        ProviderKind kind;
        SessionStatus known;
        XpcReplySender reply;
    };
    NEProviderHost& m_host;
    mutable Mutex m_mutex;
    std::vector<Follower> m_followers GUARDED_BY(m_mutex);
    // Flood lines share the listener's refusal burst and window.
    XpcLogRateLimit m_floodLines { XpcListener::kRefusalBurst, XpcListener::kRefusalWindow };
};

// What one link calls: the service's state, told which link the call came on.
class ProviderControlServer::LinkObject final : public XpcExportedObject {
public:
    // The connection is held weakly; dropFlood must lock it before it can act.
    LinkObject(std::shared_ptr<Object> object, uint64_t link, std::weak_ptr<XpcConnection> connection)
        : m_object(std::move(object))
        , m_link(link)
        , m_connection(std::move(connection))
    {
    }

    void handleCall(const XpcSelector& selector, const XpcArray& arguments, XpcReplySender reply) override
    {
        m_object->handleCall(m_link, m_connection, selector, arguments, std::move(reply));
    }

private:
    const std::shared_ptr<Object> m_object;
    const uint64_t m_link;
    const std::weak_ptr<XpcConnection> m_connection;
};

Result<std::unique_ptr<ProviderControlServer>> ProviderControlServer::start(
    const std::string& serviceName, std::optional<uid_t> allowedUid, NEProviderHost& host)
{
    // Creates the listener, then hands it to the overload below; either failure is returned as a
    // status.
    auto listener = listen(serviceName, allowedUid);
    if (!listener.ok())
        return listener.status();
    return start(std::move(listener.value()), host);
}

Result<XpcListenerPtr> ProviderControlServer::listen(const std::string& serviceName, std::optional<uid_t> allowedUid)
{
    auto options = DaemonServiceOptions(allowedUid);
    // Starts, stops, states and provider messages, which the supervisor takes in frames of at most 64 KiB.
    options.limits.maxFrameBytes = 128 * 1024;
    return XpcListener::createForService(ProviderControlServiceName(serviceName), std::move(options));
}

Result<std::unique_ptr<ProviderControlServer>> ProviderControlServer::start(
    XpcListenerPtr listener, NEProviderHost& host)
{
    auto object = std::make_shared<Object>(host);
    // Registered before the listener resumes. If start then fails, the Object is released and the
    // observer's weak lock does nothing.
    host.addStatusObserver([weak = std::weak_ptr<Object>(object)](ProviderKind kind, SessionStatus status) {
        if (const auto self = weak.lock())
            self->statusChanged(kind, status);
    });
    const auto interface = ProviderControlInterface();
    listener->setDelegate(
        [object, interface, links = std::make_shared<std::atomic<uint64_t>>(0)](const XpcConnectionPtr& connection) {
            // Numbers start at 1: the first connection gets 0 + 1, the second 2.
            const uint64_t link = links->fetch_add(1) + 1;
            connection->setExportedInterface(interface);
            connection->setExportedObject(std::make_shared<LinkObject>(object, link, connection));
            // When a connection ends, its waiting follows are dropped, because they could never be
            // answered.
            connection->setInvalidationHandler([weak = std::weak_ptr<Object>(object), link] {
                if (const auto self = weak.lock())
                    self->forget(link);
            });
            // Resumed only after its interface, object and handler are set, so no call arrives
            // before they are in place.
            connection->resume();
            return true;
        });
    // The delegate is installed before the listener resumes, so every connection gets a
    // LinkObject.
    if (Status status = listener->resume(); !status.ok())
        return status;
    return std::unique_ptr<ProviderControlServer>(new ProviderControlServer(listener, std::move(object)));
}

ProviderControlServer::ProviderControlServer(XpcListenerPtr listener, std::shared_ptr<Object> object)
    : m_listener(std::move(listener))
    , m_object(std::move(object))
{
}

size_t ProviderControlServer::followersWaiting() const
{
    return m_object->followersWaiting();
}

ProviderControlServer::~ProviderControlServer()
{
    // No new connections are accepted once the server is destroyed.
    m_listener->invalidate();
}

} // namespace corvantis
