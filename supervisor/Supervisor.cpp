#include "supervisor/Supervisor.h"

#include "os/sysext/SupervisorProtocol.h"
#include "os/xpc/XpcExportedObject.h"
#include "os/xpc/XpcFrameCodec.h"
#include "os/xpc/XpcSocketAddress.h"
#include "platform/AtomicFile.h"
#include "platform/SystemLog.h"
#include "supervisor/TreeCheck.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace corvantis {

namespace {

constexpr const char* kNotAllowed
    = "This user may not use the network extension until an administrator allows it (corvantis-supervisor allow).";
constexpr const char* kNotActivated = "The network extension is not activated.";
// The reason a transparent proxy's provider is stopped for: the user asked.
constexpr int kUserInitiated = 1;

// Puts a waitpid status into words: a normal exit with code 3 gives "exit status 3", a death by
// signal 9 gives "signal 9", and any other status, such as a stop, falls back to the raw number.
std::string DescribeWaitStatus(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// An empty string means the service name has no socket address; each caller treats that as having
// no path, so RemoveDeadServiceSockets skips the service and ExtensionRecordPath returns an empty
// path.
std::string SocketPath(const std::string& serviceName)
{
    auto address = XpcSocketAddress::forService(serviceName);
    return address.ok() ? address.value().name() : std::string();
}

// Where the running extension's pid and start time are kept, beside the supervisor's socket, so that the next
// supervisor finds an extension this one could not stop because it was killed.
std::filesystem::path ExtensionRecordPath(const std::string& serviceName)
{
    const std::string socket = SocketPath(serviceName);
    // For a socket at S the record lives at "S.extension".
    return socket.empty() ? std::filesystem::path() : std::filesystem::path(socket + ".extension");
}

// Removes the socket files of the services of `serviceName` that a dead extension left in the runtime folder. Only
// this supervisor starts an extension on them, and its extension has ended, so nobody listens there: the next
// extension would otherwise have to tell that itself, from files the user it served owns and it may not open.
void RemoveDeadServiceSockets(const std::string& serviceName)
{
    if (serviceName.empty())
        return;
    // Covers both sockets of the extension: its own service and its provider control service.
    for (const std::string& service : { serviceName, ProviderControlServiceName(serviceName) }) {
        const std::string path = SocketPath(service);
        struct stat st { };
        // lstat does not follow a link, so only a socket file itself is removed; ENOENT means it
        // went away in the meantime and is not worth a log line.
        if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0
            && errno != ENOENT)
            SystemLog("Cannot remove " + path + ": " + std::system_category().message(errno));
    }
}

// Names a configuration kind for log lines and for save's error; a value outside the three kinds
// reads "network".
const char* KindText(NEConfigurationKind kind)
{
    switch (kind) {
    case NEConfigurationKind::TransparentProxy:
        return "transparent proxy";
    case NEConfigurationKind::DnsProxy:
        return "DNS proxy";
    case NEConfigurationKind::ContentFilter:
        return "content filter";
    }
    return "network";
}

} // namespace

// What a reply adds around its values (its kind and call id), with room to spare.
constexpr size_t kReplyEnvelopeBytes = 64;

// A guest's calls that may wait for the supervisor's queue at once: more is a flood, and the link goes.
constexpr int kGuestCallsWaiting = 4;

// One caller's connection: its calls go to the supervisor's queue with the uid its credentials gave.
class Supervisor::CallerObject final : public XpcExportedObject {
public:
    // `guest` is the same flag that admitLink set and that releaseGuest and allowUser clear, so a
    // user allowed later loses the call limit on this link without a new connection.
    CallerObject(std::weak_ptr<Supervisor> supervisor, std::weak_ptr<XpcConnection> connection, uid_t uid,
        std::shared_ptr<std::atomic<bool>> guest)
        : m_supervisor(std::move(supervisor))
        , m_connection(std::move(connection))
        , m_uid(uid)
        , m_guest(std::move(guest))
    {
    }

    // Runs outside the supervisor's queue and only counts and forwards. The counter rises for
    // every call and falls when the queued block begins, so it counts calls still waiting for the
    // queue. With kGuestCallsWaiting at 4, a guest's fifth call while four still wait drops the
    // link; a member's count rises the same way but never drops anything.
    void handleCall(const XpcSelector& selector, const XpcArray& arguments, XpcReplySender reply) override
    {
        const auto supervisor = m_supervisor.lock();
        const auto connection = m_connection.lock();
        // Once the supervisor or the connection is gone the call is dropped, and its reply is
        // never sent.
        if (!supervisor || !connection)
            return;
        if (m_waiting->fetch_add(1) >= kGuestCallsWaiting && m_guest->load()) {
            supervisor->logAbout(m_uid,
                "Dropped a link of uid " + std::to_string(m_uid) + ": more than " + std::to_string(kGuestCallsWaiting)
                    + " calls waiting");
            connection->invalidate();
            return;
        }
        // The block holds strong references, so the supervisor and the connection live until the
        // call has been handled on the queue.
        supervisor->m_queue->async([supervisor, connection, uid = m_uid, name = selector.name, arguments,
                                       reply = std::move(reply), waiting = m_waiting] {
            waiting->fetch_sub(1);
            supervisor->handleCall(connection, uid, name, arguments, reply);
        });
    }

private:
    const std::weak_ptr<Supervisor> m_supervisor;
    const std::weak_ptr<XpcConnection> m_connection;
    const uid_t m_uid;
    const std::shared_ptr<std::atomic<bool>> m_guest;
    // Calls on this link that have been queued but not yet begun; each queued block holds the same
    // counter.
    const std::shared_ptr<std::atomic<int>> m_waiting = std::make_shared<std::atomic<int>>(0);
};

// The order is fixed: exit observer, allow list, listener (created but not resumed), leftover
// recovery on the queue, then the delegate and resume(). A caller can therefore never reach a
// supervisor that is still cleaning up after the previous one.
Result<std::shared_ptr<Supervisor>> Supervisor::start(Options options)
{
    auto self = std::make_shared<Supervisor>(PrivateTag {}, std::move(options));
    const std::weak_ptr<Supervisor> weak = self;
    // ExtensionProcess was given m_queue, so this runs on the supervisor's queue and may touch its
    // state directly.
    self->m_process->setExitObserver([weak](pid_t pid, int status) {
        const auto supervisor = weak.lock();
        // Only the end of the running extension counts. A child stopped because it never became
        // ready, or one that stopExtension already reported (which leaves m_runPid at 0), is
        // ignored here.
        if (!supervisor || pid == 0 || pid != supervisor->m_runPid)
            return;
        supervisor->extensionEnded(
            "The network extension (pid " + std::to_string(pid) + ") ended: " + DescribeWaitStatus(status));
    });
    // A bad allow list is logged, and the supervisor starts anyway; refusal() then decides on
    // whatever the list holds.
    if (Status loaded = self->m_allowList.reload(); !loaded.ok())
        SystemLog("Allow list: " + loaded.message());

    // The socket first: while another supervisor serves it, its extension runs, and a cleanup would take that
    // extension's routes away. Callers wait in the backlog until the listener is resumed below.
    auto listener = self->listen();
    if (!listener.ok()) {
        // Nothing of this supervisor's to stop or clean up.
        self->m_stopped = true;
        return listener.status();
    }
    // The call blocks until leftovers are handled, because recovery touches state owned by the
    // queue and no caller may be admitted before it has finished.
    self->m_queue->sync([&] { self->recoverLeftovers(); });
    // Returning false refuses the connection; once the supervisor is gone, every connection is
    // refused.
    listener.value()->setDelegate([weak](const XpcConnectionPtr& connection) {
        const auto supervisor = weak.lock();
        return supervisor && supervisor->acceptCaller(connection);
    });
    // On failure the supervisor is released here, and its destructor's stop() runs the cleanup,
    // because m_stopped is still false.
    if (Status resumed = listener.value()->resume(); !resumed.ok())
        return resumed;
    self->m_listener = listener.value();
    SystemLog(
        "Corvantis supervisor - pid " + std::to_string(::getpid()) + ", serving " + self->m_listener->description());
    return self;
}

// Worked example: with a soft limit of 1024 descriptors, guests get at most 256 links, or
// guestConnections when that is lower. With no limit, guestConnections alone applies.
Result<XpcListenerPtr> Supervisor::listen()
{
    // Guests' links are bounded below the open-file limit, so that root and allowed users always find room.
    rlimit files {};
    m_guestConnectionLimit = m_options.guestConnections;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        m_guestConnectionLimit = std::min<size_t>(m_guestConnectionLimit, files.rlim_cur / 4);

    XpcListener::Options listenerOptions;
    // Everyone may connect: the supervisor answers each caller by its uid itself, and an unknown user's activation
    // must reach it to wait for approval, whatever that user's uid and whether an account names it.
    listenerOptions.admitsEveryUid = true;
    // Any local user may open the socket; access is decided per call from the peer's uid.
    listenerOptions.socketMode = 0666;
    // Every connection starts with the guest frame limit; acceptCaller then sets bounds for each
    // peer by its status.
    listenerOptions.limits.maxFrameBytes = m_options.guestFrameBytes;
    listenerOptions.logLimit = m_logLimit;
    return XpcListener::createForService(m_options.serviceName, std::move(listenerOptions));
}

// The leftover extension is stopped first, so that the cleanup that follows does not remove rules
// and routes from an extension that is still running.
void Supervisor::recoverLeftovers()
{
    // A supervisor that ended without its stop (killed, a crash of the machine) left what the extension had: the
    // extension itself, when it still runs, and then its rules and routes.
    stopLeftExtension();
    runCleanup();
    auto configurations = m_configurations.load();
    if (!configurations.ok()) {
        SystemLog(configurations.status().message());
        return;
    }
    // Every stored transparent proxy starts as Disconnected, so it appears in status replies and
    // sendMessage accepts its identifier.
    for (const NEConfiguration& configuration : configurations.value())
        if (configuration.kind == NEConfigurationKind::TransparentProxy)
            m_sessions[configuration.identifier] = NEVPNStatus::Disconnected;
}

// A connection without peer credentials, or one that admitLink refuses, is turned away. Whether
// the link is a guest's is decided once, here, and changes only through allowUser or when the link
// ends.
bool Supervisor::acceptCaller(const XpcConnectionPtr& connection)
{
    const auto peer = connection->peerCredentials();
    if (!peer)
        return false;
    const uid_t uid = peer->uid;
    auto guest = std::make_shared<std::atomic<bool>>(false);
    if (!admitLink(uid, guest))
        return false;
    // A guest gets the shared guest bounds (not yet waiting for approval); a member gets the
    // larger frame limit.
    connection->setPeerBounds(guest->load() ? guestBounds(false) : memberBounds());
    const std::weak_ptr<Supervisor> weak = weak_from_this();
    const std::weak_ptr<XpcConnection> weakConnection = connection;
    connection->setExportedInterface(SupervisorInterface());
    connection->setRemoteObjectInterface(SupervisorClientInterface());
    connection->setExportedObject(std::make_shared<CallerObject>(weak, weakConnection, uid, guest));
    // When the link ends, its guest slot is given back and its entries in the caller and pending
    // lists are dropped.
    connection->setInvalidationHandler([weak, weakConnection, uid, guest] {
        if (const auto supervisor = weak.lock())
            supervisor->callerEnded(weakConnection, uid, guest);
    });
    // m_callers belongs to the queue, so the link is added there rather than on this thread.
    m_queue->async([self = shared_from_this(), weakConnection, uid, guest] {
        self->m_callers.push_back(Caller { weakConnection, uid, guest });
    });
    // Every handler and both interfaces are set before resume().
    connection->resume();
    return true;
}

// The guest slot is released at once under m_guestMutex; the list entries are removed later on the
// queue.
void Supervisor::callerEnded(
    const std::weak_ptr<XpcConnection>& connection, uid_t uid, const std::shared_ptr<std::atomic<bool>>& guest)
{
    releaseGuest(uid, guest);
    m_queue->async([self = shared_from_this(), connection] {
        // The owner comparison matches the same connection even after its pointer has expired;
        // entries of other links that have already expired are swept at the same time.
        const auto gone = [&](const std::weak_ptr<XpcConnection>& other) {
            return other.expired() || (!other.owner_before(connection) && !connection.owner_before(other));
        };
        std::erase_if(self->m_callers, [&](const Caller& caller) { return gone(caller.connection); });
        // A pending activation of this link is dropped and never answered.
        std::erase_if(self->m_pendingActivations, [&](const auto& entry) { return gone(entry.second.connection); });
    });
}

// m_process is given m_queue, so its exit observer runs on the queue that holds all of the
// supervisor's other state.
Supervisor::Supervisor(PrivateTag, Options options)
    : m_options(std::move(options))
    , m_queue(DispatchQueue::create("Supervisor"))
    , m_guestBudget(std::make_shared<XpcReceiveBudget>(m_options.guestBufferedBytes))
    , m_logLimit(std::make_shared<XpcLogRateLimit>(m_options.logBurst, m_options.logWindow))
    , m_allowList(m_options.stateFolder / AllowList::kFileName)
    , m_configurations(m_options.stateFolder / ConfigurationFile::kFileName)
    , m_process(std::make_unique<ExtensionProcess>(m_queue))
{
}

Supervisor::~Supervisor()
{
    stop();
}

// The listener is invalidated first, so no new caller arrives while the rest runs on the queue.
// m_stopped makes a second call (the destructor after an explicit stop) do nothing.
void Supervisor::stop()
{
    if (m_listener)
        m_listener->invalidate();
    m_queue->sync([&] {
        if (m_stopped)
            return;
        m_stopped = true;
        m_activated = false;
        // A running extension is stopped, and its end runs the cleanup through extensionEnded;
        // with no extension running, the cleanup runs directly.
        if (m_runPid != 0)
            stopExtension();
        else
            runCleanup();
        for (const Caller& caller : m_callers)
            if (const auto connection = caller.connection.lock())
                connection->invalidate();
        m_callers.clear();
        m_pendingActivations.clear();
    });
}

// Runs on the queue. After stop() every call is dropped without a reply.
void Supervisor::handleCall(
    const XpcConnectionPtr& connection, uid_t uid, const std::string& selector, const XpcArray& arguments, Reply reply)
{
    if (m_stopped)
        return;
    if (selector == kSubmitRequestSelector) {
        submitRequest(connection, uid, *arguments.at(0).integer(), static_cast<int>(*arguments.at(1).integer()),
            *arguments.at(2).string());
    } else if (selector == kLoadConfigurationsSelector) {
        load(uid, static_cast<int>(*arguments.at(0).integer()), reply);
    } else if (selector == kSaveConfigurationSelector) {
        save(uid, arguments.at(0), reply);
    } else if (selector == kStartSessionSelector) {
        startSession(uid, *arguments.at(0).string(), reply);
    } else if (selector == kStopSessionSelector) {
        stopSession(uid, *arguments.at(0).string(), reply);
    } else if (selector == kSessionStatusesSelector) {
        // Guests learn nothing of the sessions: not their names, not whether the proxy runs.
        XpcDict statuses;
        if (!isGuest(uid))
            for (const auto& [identifier, status] : m_sessions)
                statuses[identifier] = XpcObject(static_cast<int>(status));
        reply({ XpcObject(std::move(statuses)) });
    } else if (selector == kSessionMessageSelector) {
        sendMessage(uid, *arguments.at(0).string(), *arguments.at(1).data(), reply);
    } else if (selector == kAllowUserSelector) {
        const int64_t target = *arguments.at(0).integer();
        // Refuses negative values and values at or above (uid_t)-1; with a 32-bit uid_t that is
        // 4294967295 and up.
        if (target < 0 || target >= static_cast<int64_t>(static_cast<uid_t>(-1)))
            return reply({ XpcObject(false), XpcObject("No such uid: " + std::to_string(target)) });
        allowUser(uid, static_cast<uid_t>(target), reply);
    }
}

// Members are always admitted and never counted. A guest is first held to the per-user cap and
// then to the total; with guestConnectionsPerUser at 2, a user's third waiting link is refused.
bool Supervisor::admitLink(uid_t uid, const std::shared_ptr<std::atomic<bool>>& guest)
{
    if (!isGuest(uid))
        return true;
    std::string why;
    {
        MutexLock lock(m_guestMutex);
        // operator[] creates an entry for a new uid; the branch below removes it again when the
        // link is refused and the uid has no other links.
        size_t& links = m_guestLinks[uid];
        if (links >= m_options.guestConnectionsPerUser)
            why = "it has " + std::to_string(links) + " links waiting for approval";
        else if (m_guestTotal >= m_guestConnectionLimit)
            why = std::to_string(m_guestTotal) + " links of users not allowed are open";
        if (why.empty()) {
            ++links;
            ++m_guestTotal;
            // The flag marks the slot as held, and releaseGuest gives it back exactly when it
            // finds the flag set.
            guest->store(true);
        } else if (links == 0) {
            m_guestLinks.erase(uid);
        }
    }
    if (why.empty())
        return true;
    logAbout(uid, "Refused a link of uid " + std::to_string(uid) + ": " + why);
    return false;
}

void Supervisor::releaseGuest(uid_t uid, const std::shared_ptr<std::atomic<bool>>& guest)
{
    // exchange lets only the first of callerEnded and allowUser release a given link's slot, so
    // the counts never drop twice.
    if (!guest->exchange(false))
        return;
    MutexLock lock(m_guestMutex);
    --m_guestTotal;
    const auto it = m_guestLinks.find(uid);
    if (it != m_guestLinks.end() && --it->second == 0)
        m_guestLinks.erase(it);
}

// All guest links share one receive budget and one log limit. A link waiting for approval gets an
// idle timeout of zero, which submitRequest uses so that its wait may last as long as the
// administrator takes.
XpcPeerBounds Supervisor::guestBounds(bool waitingForApproval) const
{
    XpcPeerBounds bounds;
    bounds.limits.maxFrameBytes = m_options.guestFrameBytes;
    bounds.idleTimeout = waitingForApproval ? std::chrono::milliseconds(0) : m_options.guestIdleTimeout;
    bounds.budget = m_guestBudget;
    bounds.logLimit = m_logLimit;
    return bounds;
}

// Members get the larger frame limit and only the shared log limit: no idle timeout and no shared
// receive budget.
XpcPeerBounds Supervisor::memberBounds() const
{
    XpcPeerBounds bounds;
    bounds.limits.maxFrameBytes = m_options.frameBytes;
    bounds.logLimit = m_logLimit;
    return bounds;
}

// Lines are rate-limited per uid, so one user's flood does not fill the system log.
void Supervisor::logAbout(uid_t uid, const std::string& text)
{
    if (const auto line = m_logLimit->admitFromUid(uid, text))
        SystemLog(*line);
}

// Root always passes. Anyone else must be on the allow list and, while an extension runs, must be
// the user it was started for.
std::optional<std::string> Supervisor::refusal(uid_t uid) const
{
    if (uid != 0 && !m_allowList.contains(uid))
        return std::string(kNotAllowed);
    if (uid != 0 && m_runPid != 0 && m_owner != uid)
        return std::string(kExtensionRunsForAnotherUser);
    return std::nullopt;
}

// A link that has already gone gets nothing, and no error is raised.
void Supervisor::send(const std::weak_ptr<XpcConnection>& connection, const std::string& selector, XpcArray arguments,
    XpcConnection::ReplyHandler reply)
{
    if (const auto link = connection.lock())
        link->sendMessage(selector, std::move(arguments), std::move(reply));
}

void Supervisor::failRequest(const std::weak_ptr<XpcConnection>& connection, int64_t requestId, const std::string& why)
{
    send(connection, kRequestFailedSelector, { XpcObject(static_cast<long long>(requestId)), XpcObject(why) });
}

void Supervisor::finishRequest(const std::weak_ptr<XpcConnection>& connection, int64_t requestId)
{
    send(connection, kRequestFinishedSelector,
        { XpcObject(static_cast<long long>(requestId)),
            XpcObject(static_cast<int>(SystemExtensionRequestResult::Completed)) });
}

// The identifier must equal the service name read from the tree's manifest; any other identifier
// fails without touching the extension.
void Supervisor::submitRequest(
    const XpcConnectionPtr& connection, uid_t uid, int64_t requestId, int kind, const std::string& identifier)
{
    const auto name = Manifest::readServiceName(m_options.tree.manifest());
    if (!name.ok())
        return failRequest(connection, requestId, name.status().message());
    if (identifier != name.value())
        return failRequest(
            connection, requestId, "No extension " + identifier + " in " + m_options.tree.root().string());
    const auto requestKind = static_cast<SystemExtensionRequestKind>(kind);
    if (requestKind == SystemExtensionRequestKind::Activation) {
        // Activation by an allowed user or by root goes through activate(), which does its own
        // owner check; a guest's activation waits for allowUser instead of being refused.
        if (isGuest(uid)) {
            // Only the newest activation of a user waits; the one it replaces is never answered, and its link
            // is a silent guest's again. The waiting one may wait as long as the administrator takes.
            const auto replaced = m_pendingActivations.find(uid);
            if (replaced != m_pendingActivations.end())
                if (const auto older = replaced->second.connection.lock(); older && older != connection)
                    older->setPeerBounds(guestBounds(false));
            m_pendingActivations[uid] = PendingActivation { connection, requestId };
            connection->setPeerBounds(guestBounds(true));
            logAbout(uid,
                "The activation by uid " + std::to_string(uid)
                    + " waits until an administrator allows that user (corvantis-supervisor allow)");
            send(connection, kRequestNeedsApprovalSelector, { XpcObject(static_cast<long long>(requestId)) });
            return;
        }
        return activate(connection, uid, requestId);
    }
    if (const auto why = refusal(uid))
        return failRequest(connection, requestId, *why);
    // Deactivation stops the extension and clears m_activated, so ensureExtension no longer
    // restarts it on demand.
    if (requestKind == SystemExtensionRequestKind::Deactivation) {
        m_activated = false;
        stopExtension();
        return finishRequest(connection, requestId);
    }
    if (requestKind == SystemExtensionRequestKind::Properties) {
        XpcArray records;
        // There is one record when activated and none otherwise; its version is the one recorded
        // at the last start and may be empty.
        if (m_activated) {
            SystemExtensionProperties properties;
            properties.bundleIdentifier = identifier;
            properties.bundleShortVersion = m_process->startedVersion();
            properties.isEnabled = true;
            records.push_back(PropertiesToXpc(properties));
        }
        send(connection, kRequestFoundPropertiesSelector,
            { XpcObject(static_cast<long long>(requestId)), XpcObject(std::move(records)) });
        return finishRequest(connection, requestId);
    }
    failRequest(connection, requestId, "Unknown request kind " + std::to_string(kind));
}

// Four cases: nothing runs, so the extension starts for this uid; it runs for another user and the
// caller is not root, so the request fails; it runs from an unchanged binary, so the request is
// done; or the binary changed, and the caller is asked whether to replace it.
void Supervisor::activate(const XpcConnectionPtr& connection, uid_t uid, int64_t requestId)
{
    if (m_runPid == 0) {
        const Status started = startExtension(uid);
        if (!started.ok()) {
            SystemLog("Activation failed: " + started.message());
            return failRequest(connection, requestId, started.message());
        }
        m_activated = true;
        return finishRequest(connection, requestId);
    }
    if (uid != 0 && m_owner != uid) {
        SystemLog("Activation by uid " + std::to_string(uid) + " refused: " + kExtensionRunsForAnotherUser);
        return failRequest(connection, requestId, kExtensionRunsForAnotherUser);
    }
    if (!m_process->identityChanged()) {
        m_activated = true;
        return finishRequest(connection, requestId);
    }
    // Another build of the extension sits in the tree: the caller decides whether it replaces the running one.
    const auto version = Manifest::readShortVersion(m_options.tree.manifest());
    const std::weak_ptr<XpcConnection> weakConnection = connection;
    const std::weak_ptr<Supervisor> weak = weak_from_this();
    send(connection, kRequestReplacingSelector,
        { XpcObject(static_cast<long long>(requestId)), XpcObject(m_process->startedVersion()),
            XpcObject(version.ok() ? version.value() : std::string()) },
        [weak, weakConnection, requestId, owner = m_owner.value_or(0)](XpcArray values) {
            const auto self = weak.lock();
            if (!self)
                return;
            // Only an integer equal to Replace goes ahead; an empty answer or any other value
            // cancels.
            const bool replace = !values.empty() && values[0].integer()
                && *values[0].integer() == static_cast<int>(SystemExtensionReplacementAction::Replace);
            // The answer arrives off the queue, so it moves there and checks for a stop that
            // happened in the meantime. If the link has gone by then, the request is neither
            // answered nor carried out.
            self->m_queue->async([self, weakConnection, requestId, owner, replace] {
                if (self->m_stopped)
                    return;
                if (!replace)
                    return self->failRequest(weakConnection, requestId, "The replacement was cancelled.");
                const auto connection = weakConnection.lock();
                if (connection)
                    self->replaceExtension(connection, requestId, owner);
            });
        });
}

// stopExtension runs the cleanup through extensionEnded before the new start. If the new start
// fails, no extension runs afterwards.
void Supervisor::replaceExtension(const XpcConnectionPtr& connection, int64_t requestId, uid_t owner)
{
    SystemLog("Replacing the network extension (pid " + std::to_string(m_runPid) + ")");
    stopExtension();
    const Status started = startExtension(owner);
    if (!started.ok()) {
        SystemLog("Replacement failed: " + started.message());
        return failRequest(connection, requestId, started.message());
    }
    m_activated = true;
    finishRequest(connection, requestId);
}

// Only root may call this; any other caller gets false and a reason, and nothing changes.
void Supervisor::allowUser(uid_t caller, uid_t uid, Reply reply)
{
    if (caller != 0)
        return reply({ XpcObject(false), XpcObject("Only root may allow users.") });
    // `corvantis-supervisor allow` stored the user already; adding again is harmless and covers a caller that
    // did not, and the reload picks up what other processes added.
    const auto added = m_allowList.add(std::to_string(uid));
    if (!added.ok())
        return reply({ XpcObject(false), XpcObject(added.status().message()) });
    if (Status reloaded = m_allowList.reload(); !reloaded.ok())
        SystemLog("Allow list: " + reloaded.message());
    SystemLog("Allowed uid " + std::to_string(uid));
    // The caller is answered before the user's links are promoted and the pending activations are
    // run.
    reply({ XpcObject(true), XpcObject("") });
    // Each guest link of the newly allowed uid gives back its slot and gets member bounds at once;
    // its calls no longer count toward the guest call limit.
    for (const Caller& link : m_callers) {
        if (link.uid != uid || !link.guest->load())
            continue;
        releaseGuest(link.uid, link.guest);
        if (const auto connection = link.connection.lock())
            connection->setPeerBounds(memberBounds());
    }
    // After the reload, every waiting activation whose uid is now on the list runs, including uids
    // another process added.
    for (auto it = m_pendingActivations.begin(); it != m_pendingActivations.end();) {
        if (!m_allowList.contains(it->first)) {
            ++it;
            continue;
        }
        const uid_t waiting = it->first;
        // The entry is copied before it is erased, because erase destroys it and activate() may
        // send replies on that link.
        const PendingActivation pending = it->second;
        it = m_pendingActivations.erase(it);
        if (const auto connection = pending.connection.lock())
            activate(connection, waiting, pending.requestId);
    }
}

// Configurations are matched on the kind's integer value; an unknown kind gives an empty list with
// no error.
void Supervisor::load(uid_t uid, int kind, Reply reply)
{
    if (uid != 0 && !m_allowList.contains(uid))
        return reply({ XpcObject(XpcArray {}), XpcObject(kNotAllowed) });
    const auto configurations = m_configurations.load();
    if (!configurations.ok())
        return reply({ XpcObject(XpcArray {}), XpcObject(configurations.status().message()) });
    XpcArray found;
    for (const NEConfiguration& configuration : configurations.value())
        if (static_cast<int>(configuration.kind) == kind)
            found.push_back(ConfigurationToXpc(configuration));
    reply({ XpcObject(std::move(found)), XpcObject() });
}

// ConfigurationFile::put returns the form that is stored. The size check runs before anything is
// written, so a configuration that would make load's answer too large is never kept.
void Supervisor::save(uid_t uid, const XpcObject& value, Reply reply)
{
    // A save reaches into the running extension (it stops a disabled configuration's session, starts or stops a
    // DNS proxy or filter), so another user's is refused as that user's session start or stop is.
    if (const auto why = refusal(uid))
        return reply({ XpcObject(), XpcObject(*why) });
    auto configuration = ConfigurationFromXpc(value);
    if (!configuration.ok())
        return reply({ XpcObject(), XpcObject(configuration.status().message()) });
    auto list = m_configurations.load();
    if (!list.ok())
        return reply({ XpcObject(), XpcObject(list.status().message()) });
    const NEConfiguration stored = ConfigurationFile::put(list.value(), std::move(configuration.value()));
    if (!fitsInLoadReply(list.value(), stored.kind))
        return reply({ XpcObject(),
            XpcObject("Cannot save the configuration: the " + std::string(KindText(stored.kind))
                + " configurations would no longer fit in one answer of " + std::to_string(m_options.frameBytes)
                + " bytes; an administrator may remove some from " + m_configurations.file().string()) });
    if (Status saved = m_configurations.save(list.value()); !saved.ok())
        return reply({ XpcObject(), XpcObject(saved.message()) });
    reply({ ConfigurationToXpc(stored), XpcObject() });
    // A new transparent proxy gets a Disconnected entry. A disabled one that is connecting or
    // connected is stopped as root (uid 0), which refusal() always lets through.
    if (stored.kind == NEConfigurationKind::TransparentProxy) {
        const auto session = m_sessions.find(stored.identifier);
        if (session == m_sessions.end())
            setSessionStatus(stored.identifier, NEVPNStatus::Disconnected);
        else if (!stored.enabled
            && (session->second == NEVPNStatus::Connected || session->second == NEVPNStatus::Connecting))
            stopSession(0, stored.identifier, [](XpcArray) {});
        return;
    }
    // DNS proxies and content filters are started or stopped in the running extension.
    applyProvider(stored, uid);
}

// Builds exactly the array that load() would send for this kind and checks that it both encodes
// and decodes.
bool Supervisor::fitsInLoadReply(const std::vector<NEConfiguration>& list, NEConfigurationKind kind) const
{
    XpcArray found;
    for (const NEConfiguration& configuration : list)
        if (configuration.kind == kind)
            found.push_back(ConfigurationToXpc(configuration));
    // The frame must leave room for the reply's kind and id, and the reader must be able to take it in: many small
    // values decode to more memory than a frame of that size may.
    XpcLimits limits;
    // Worked example: a frameBytes of 65536 leaves 65472 for the values. std::min keeps the
    // subtraction from wrapping, so a frameBytes below 64 gives 0 rather than a huge limit.
    limits.maxFrameBytes = m_options.frameBytes - std::min(m_options.frameBytes, kReplyEnvelopeBytes);
    const auto frame = XpcFrameCodec::encode(
        XpcDict { { "values", XpcObject(XpcArray { XpcObject(std::move(found)), XpcObject() }) } }, limits);
    return frame.ok()
        && XpcFrameCodec::decodePayload(std::span<const uint8_t>(frame.value()).subspan(XpcFrameCodec::kHeaderBytes))
               .ok();
}

// A disabled provider is stopped only when a control link exists; an enabled one starts only while
// activated, either through the control link or by starting the extension.
void Supervisor::applyProvider(const NEConfiguration& configuration, uid_t caller)
{
    const int kind = static_cast<int>(configuration.kind);
    const std::string what = KindText(configuration.kind);
    if (!configuration.enabled) {
        if (!m_control)
            return;
        // The lost handler does nothing, so a timeout or the extension's end simply forgets the
        // stop; only an answer in time is logged.
        const uint64_t call = trackProviderCall([] {});
        m_control->stop(kind, kUserInitiated, [weak = weak_from_this(), call, what] {
            if (const auto self = weak.lock())
                self->m_queue->async([self, call, what] {
                    if (self->finishProviderCall(call))
                        SystemLog("Stopped the " + what);
                });
        });
        return;
    }
    // Not activated: it starts with the extension's next start.
    if (!m_activated)
        return;
    if (!m_control) {
        // Starting the extension starts every enabled provider.
        if (const auto why = ensureExtension(caller))
            SystemLog("Cannot start the " + what + ": " + *why);
        return;
    }
    const uint64_t call
        = trackProviderCall([what] { SystemLog("The " + what + " did not start: the network extension ended"); });
    // The answer moves onto the queue and is logged only while the call is still tracked, so an
    // answer that comes after the timeout is dropped.
    m_control->start(kind, [weak = weak_from_this(), call, what](std::optional<FlowError> error) {
        if (const auto self = weak.lock())
            self->m_queue->async([self, call, what, error] {
                if (!self->finishProviderCall(call))
                    return;
                SystemLog(error ? "The " + what + " did not start: " + error->description : "Started the " + what);
            });
    });
}

// The caller is answered with no error before the start is tried; how the session goes is reported
// through status changes. A session that is already connecting or connected is left alone.
void Supervisor::startSession(uid_t uid, const std::string& identifier, Reply reply)
{
    if (const auto why = refusal(uid))
        return reply({ XpcObject(*why) });
    const auto configurations = m_configurations.load();
    if (!configurations.ok())
        return reply({ XpcObject(configurations.status().message()) });
    const NEConfiguration* configuration = nullptr;
    for (const NEConfiguration& candidate : configurations.value())
        if (candidate.identifier == identifier && candidate.kind == NEConfigurationKind::TransparentProxy)
            configuration = &candidate;
    if (!configuration)
        return reply({ XpcObject("No transparent proxy configuration " + identifier) });
    if (!configuration->enabled)
        return reply({ XpcObject("The configuration " + identifier + " is disabled.") });
    if (!m_activated)
        return reply({ XpcObject(kNotActivated) });
    reply({ XpcObject() });
    // An identifier not yet in m_sessions gets an entry here through operator[].
    const NEVPNStatus current = m_sessions[identifier];
    if (current == NEVPNStatus::Connecting || current == NEVPNStatus::Connected)
        return;
    setSessionStatus(identifier, NEVPNStatus::Connecting);
    if (const auto why = ensureExtension(uid)) {
        SystemLog("The session " + identifier + " did not start: " + *why);
        return setSessionStatus(identifier, NEVPNStatus::Disconnected);
    }
    const std::weak_ptr<Supervisor> weak = weak_from_this();
    // If the provider never answers, or the extension ends first, the session falls back to
    // Disconnected.
    const uint64_t call = trackProviderCall([weak, identifier] {
        if (const auto self = weak.lock())
            self->setSessionStatus(identifier, NEVPNStatus::Disconnected);
    });
    m_control->start(static_cast<int>(NEConfigurationKind::TransparentProxy),
        [weak, call, identifier](std::optional<FlowError> error) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->m_queue->async([self, call, identifier, error] {
                if (!self->finishProviderCall(call))
                    return;
                if (error)
                    SystemLog("The session " + identifier + " did not start: " + error->description);
                // A stop asked for meanwhile has the last word.
                if (self->m_sessions[identifier] == NEVPNStatus::Connecting)
                    self->setSessionStatus(identifier, error ? NEVPNStatus::Disconnected : NEVPNStatus::Connected);
            });
        });
}

// The reply says only whether the caller may stop sessions. It is true even when there is nothing
// to stop, and it is sent before the stop takes place.
void Supervisor::stopSession(uid_t uid, const std::string& identifier, Reply reply)
{
    if (const auto why = refusal(uid))
        return reply({ XpcObject(false) });
    reply({ XpcObject(true) });
    const auto session = m_sessions.find(identifier);
    if (session == m_sessions.end() || session->second == NEVPNStatus::Disconnected
        || session->second == NEVPNStatus::Disconnecting)
        return;
    setSessionStatus(identifier, NEVPNStatus::Disconnecting);
    // With no control link there is no provider to stop, so the session is marked Disconnected at
    // once.
    if (!m_control)
        return setSessionStatus(identifier, NEVPNStatus::Disconnected);
    const std::weak_ptr<Supervisor> weak = weak_from_this();
    const auto disconnected = [weak, identifier] {
        if (const auto self = weak.lock())
            self->setSessionStatus(identifier, NEVPNStatus::Disconnected);
    };
    const uint64_t call = trackProviderCall(disconnected);
    m_control->stop(static_cast<int>(NEConfigurationKind::TransparentProxy), kUserInitiated, [weak, call, identifier] {
        if (const auto self = weak.lock())
            self->m_queue->async([self, call, identifier] {
                // A start asked for meanwhile (new settings are applied by a stop and a start at once) has the
                // last word: its provider start follows this stop, and its own answer tells how the session ends.
                if (self->finishProviderCall(call) && self->m_sessions[identifier] == NEVPNStatus::Disconnecting)
                    self->setSessionStatus(identifier, NEVPNStatus::Disconnected);
            });
    });
}

// The identifier must name a known session; the message itself goes to the provider without it.
// Every path answers the caller exactly once: with false when refused, or, through the tracked
// call, with the response or with true and no data when the call is lost.
void Supervisor::sendMessage(uid_t uid, const std::string& identifier, const std::vector<uint8_t>& message, Reply reply)
{
    if (const auto why = refusal(uid)) {
        logAbout(uid, "A provider message from uid " + std::to_string(uid) + " refused: " + *why);
        return reply({ XpcObject(false), XpcObject() });
    }
    if (!m_sessions.count(identifier))
        return reply({ XpcObject(false), XpcObject() });
    if (const auto why = ensureExtension(uid)) {
        SystemLog("A provider message for " + identifier + " not sent: " + *why);
        return reply({ XpcObject(false), XpcObject() });
    }
    const uint64_t call = trackProviderCall([reply] { reply({ XpcObject(true), XpcObject() }); });
    m_control->sendProviderMessage(
        message, [weak = weak_from_this(), call, reply](std::optional<std::vector<uint8_t>> response) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->m_queue->async([self, call, reply, response] {
                if (self->finishProviderCall(call))
                    reply({ XpcObject(true), response ? XpcObject(PlistData(*response)) : XpcObject() });
            });
        });
}

// Returns success without doing anything when an extension already runs. The binary and the
// manifest must both pass TreeCheck against trustedUid before anything is run.
Status Supervisor::startExtension(uid_t owner)
{
    if (m_runPid != 0)
        return {};
    const auto binary = m_options.tree.extensionBinary();
    const auto manifest = m_options.tree.manifest();
    for (const auto& path : { binary, manifest })
        if (Status trusted = TreeCheck::check(path, m_options.trustedUid); !trusted.ok())
            return Status::error(trusted.errnum(), "Refused to run the network extension: " + trusted.message());
    const auto name = Manifest::readServiceName(manifest);
    if (!name.ok())
        return name.status();
    std::vector<std::string> arguments;
    // A non-root owner is passed as -AllowedUid; for root no argument is added.
    if (owner != 0)
        arguments = { "-AllowedUid", std::to_string(owner) };
    if (Status started = m_process->start(binary, arguments, {}, manifest); !started.ok())
        return started;
    const pid_t pid = m_process->pid();
    const auto deadline = std::chrono::steady_clock::now() + m_options.startBound;
    Status ready;
    // Both sockets share one deadline: with startBound at 5000 ms and the first socket ready after
    // 1200 ms, the second gets about 3800 ms, never less than zero.
    for (const std::string& service : { name.value(), ProviderControlServiceName(name.value()) }) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = m_process->waitUntilAccepting(SocketPath(service), std::max(left, std::chrono::milliseconds(0)));
        if (!ready.ok())
            break;
    }
    // m_runPid is still 0 at this point, so the exit observer ignores this child's end, and the
    // cleanup runs here instead.
    if (!ready.ok()) {
        m_process->stop(m_options.stopBound);
        runCleanup();
        return Status::error(ready.errnum(), "The network extension did not start: " + ready.message());
    }
    // Run state is set only once both sockets accept; m_lastOwner outlives the run, for
    // ensureExtension's restarts by root.
    m_runPid = pid;
    ++m_run;
    m_owner = owner;
    m_lastOwner = owner;
    m_serviceName = name.value();
    m_control = std::make_unique<ProviderControlClient>(m_serviceName);
    // The record lets a later supervisor find this extension if this one is killed.
    recordExtension(pid);
    SystemLog("Started the network extension (pid " + std::to_string(pid) + ")"
        + (owner != 0 ? " for uid " + std::to_string(owner) : std::string(" for root only")));
    // Enabled DNS proxies and filters run whenever the extension does.
    const auto configurations = m_configurations.load();
    if (!configurations.ok()) {
        SystemLog(configurations.status().message());
        return {};
    }
    for (const NEConfiguration& configuration : configurations.value())
        if (configuration.enabled && configuration.kind != NEConfigurationKind::TransparentProxy)
            applyProvider(configuration, owner);
    return {};
}

// Returns the reason the extension cannot serve `uid`, or nothing when it runs for that user (or
// the caller is root) or has just been started.
std::optional<std::string> Supervisor::ensureExtension(uid_t uid)
{
    if (m_runPid != 0) {
        if (uid != 0 && m_owner != uid)
            return std::string(kExtensionRunsForAnotherUser);
        return std::nullopt;
    }
    if (!m_activated)
        return std::string(kNotActivated);
    // Root restarts the extension for the user it last served, so a restart by root keeps that
    // user's allowance.
    const Status started = startExtension(uid != 0 ? uid : m_lastOwner);
    if (!started.ok())
        return started.message();
    return std::nullopt;
}

void Supervisor::stopExtension()
{
    if (m_runPid == 0)
        return;
    // The pid is copied first because extensionEnded resets m_runPid.
    const pid_t pid = m_runPid;
    const auto status = m_process->stop(m_options.stopBound);
    extensionEnded("Stopped the network extension (pid " + std::to_string(pid) + ")"
        + (status ? ": " + DescribeWaitStatus(*status) : std::string()));
}

// Runs on the queue, both for a stop and for the exit observer. The record, the pid, the owner and
// the control link are cleared first, so the lost handlers and the status changes below already
// see no extension.
void Supervisor::extensionEnded(const std::string& why)
{
    SystemLog(why);
    recordExtension(0);
    m_runPid = 0;
    m_owner.reset();
    m_control.reset();
    // The map is moved out first, so each lost handler runs once and a handler cannot change the
    // map while it is being walked.
    auto calls = std::move(m_providerCalls);
    m_providerCalls.clear();
    for (auto& [id, lost] : calls)
        lost();
    // The loop walks a copy, because setSessionStatus writes m_sessions.
    for (const auto& [identifier, status] : std::map<std::string, NEVPNStatus>(m_sessions))
        if (status != NEVPNStatus::Disconnected && status != NEVPNStatus::Invalid)
            setSessionStatus(identifier, NEVPNStatus::Disconnected);
    // The dead extension's sockets are removed before the cleanup, so the next extension finds
    // none.
    RemoveDeadServiceSockets(m_serviceName);
    runCleanup();
}

// A pid of 0, or a process whose start time cannot be read, removes the record. Otherwise it is
// written atomically as "PID STARTTIME", for example "4321 987654".
void Supervisor::recordExtension(pid_t pid)
{
    const auto record = ExtensionRecordPath(m_options.serviceName);
    if (record.empty())
        return;
    const auto startTime = pid != 0 ? ExtensionProcess::startTimeOf(pid) : std::nullopt;
    if (!startTime) {
        ::unlink(record.c_str());
        return;
    }
    if (Status written
        = AtomicFile::replace(record, std::to_string(pid) + " " + std::to_string(*startTime) + "\n", 0644);
        !written.ok())
        SystemLog("Cannot record the network extension's pid: " + written.message());
}

// The pid is range-checked before the narrowing cast, and stopLeftOver acts only when the pid
// still names the process started at that time from the tree's binary. The record is removed
// whether or not anything was stopped.
void Supervisor::stopLeftExtension()
{
    const auto record = ExtensionRecordPath(m_options.serviceName);
    if (record.empty())
        return;
    std::ifstream in(record);
    long long pid = 0;
    uint64_t startTime = 0;
    if (in >> pid >> startTime && pid > 0 && pid <= std::numeric_limits<pid_t>::max()
        && ExtensionProcess::stopLeftOver(
            static_cast<pid_t>(pid), startTime, m_options.tree.extensionBinary(), m_options.stopBound))
        SystemLog(
            "Stopped the network extension (pid " + std::to_string(pid) + ") that a supervisor before left running");
    ::unlink(record.c_str());
}

// The binary must pass TreeCheck before it runs; any failure is only logged, and callers carry on.
void Supervisor::runCleanup()
{
    const auto binary = m_options.tree.extensionBinary();
    if (Status trusted = TreeCheck::check(binary, m_options.trustedUid); !trusted.ok()) {
        SystemLog("No cleanup: " + trusted.message());
        return;
    }
    if (Status cleaned = ExtensionProcess::runCleanup(binary, m_options.cleanupBound); !cleaned.ok())
        SystemLog("Cleanup: " + cleaned.message());
}

// Links that have expired are pruned first; only members are told of the change, because guests
// learn nothing of the sessions.
void Supervisor::setSessionStatus(const std::string& identifier, NEVPNStatus status)
{
    m_sessions[identifier] = status;
    std::erase_if(m_callers, [](const Caller& caller) { return caller.connection.expired(); });
    for (const Caller& caller : m_callers)
        if (!isGuest(caller.uid))
            send(caller.connection, kSessionStatusChangedSelector,
                { XpcObject(identifier), XpcObject(static_cast<int>(status)) });
}

// Ids only increase, so a late timer never finds a reused id. Whichever of the answer
// (finishProviderCall), this timer and extensionEnded first removes the id acts; for example, with
// providerBound at 3 s and an answer at 5 s, the timer has already run `lost` and the answer is
// ignored.
uint64_t Supervisor::trackProviderCall(std::function<void()> lost)
{
    const uint64_t id = m_nextProviderCall++;
    m_providerCalls[id] = std::move(lost);
    m_queue->after(m_options.providerBound, [weak = weak_from_this(), id] {
        const auto self = weak.lock();
        if (!self)
            return;
        const auto it = self->m_providerCalls.find(id);
        if (it == self->m_providerCalls.end())
            return;
        auto lost = std::move(it->second);
        self->m_providerCalls.erase(it);
        SystemLog("A call to the network extension's providers was not answered in time");
        lost();
    });
    return id;
}

// True only for the first to settle the call; the caller acts on the answer only then.
bool Supervisor::finishProviderCall(uint64_t id)
{
    return m_providerCalls.erase(id) != 0;
}

} // namespace corvantis
