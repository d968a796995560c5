/*
 * Finds the extension's service name from the installed tree and builds a shared client that
 * reaches the extension's service through one connection at a time. The connection pointer is
 * guarded by m_mutex. Connection changes and request dispatch are funnelled through
 * m_requestQueue, so the in-progress flag is touched only there. Each request checks the
 * connection and the flag, marks the flag, and sends. The reply's clear() queues the flag's reset,
 * and connect() also resets it. The ended handlers drop a connection only when it is still the
 * current one.
 */
#include "ipc/XPCClientForExtension.h"

#include "ipc/IPCInterfaces.h"
#include "ipc/IPCRemoteObject.h"
#include "os/xpc/XpcLog.h"
#include "platform/PlistXml.h"
#include "platform/SystemLog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace corvantis {

namespace {

// create() compares failure texts with this one to tell a manifest fault from the others.
// readMachServiceName must return exactly this text for it to be logged through XpcLog as well.
constexpr const char* kMissingServiceName = "Mach service name is missing from the Info.plist";

// Never returns, so create() cannot build a client without a service name.
[[noreturn]] void fatal(const std::string& text)
{
    // After the lines logged before, which the abort would drop.
    WriteStandardErrorLine("Fatal error: " + text);
    std::abort();
}

// The file URL of `path` as a URL prints it: "file://", the path with bytes outside the URL's path characters
// percent-encoded, and "/" after a folder.
std::string fileUrl(const std::filesystem::path& path, bool folder)
{
    static const std::string kPlain = "-._~/!$&'()*+,;=:@";
    std::string url = "file://";
    for (unsigned char c : path.string()) {
        // The c < 0x80 test stops a locale that counts high bytes as letters from letting them
        // through unencoded.
        if (std::isalnum(c) && c < 0x80) {
            url += static_cast<char>(c);
        } else if (kPlain.find(static_cast<char>(c)) != std::string::npos) {
            url += static_cast<char>(c);
        } else {
            char hex[4];
            // hex holds '%', two uppercase digits and the terminator, e.g. 0xC3 gives "%C3".
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            url += hex;
        }
    }
    if (folder && (url.empty() || url.back() != '/'))
        url += '/';
    return url;
}

Result<std::string> missing()
{
    return Status::error(ENOENT, kMissingServiceName);
}

} // namespace

Result<std::string> XPCClientForExtension::findMachServiceName(const std::filesystem::path& programPath)
{
    // <tree>/bin/<program> → <tree>/share/corvantis/SystemExtensions
    const std::filesystem::path folder
        = programPath.parent_path().parent_path() / "share" / "corvantis" / "SystemExtensions";
    // Errors land in ec instead of throwing, so a missing or unreadable folder becomes a Status
    // carrying the folder's URL.
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    std::filesystem::directory_iterator it(folder, ec);
    // increment(ec) ends the loop on a read error partway through; the entries gathered so far are
    // then thrown away by the ec check below.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Entries starting with '.' are skipped, so a folder holding only such entries counts as
        // having no extensions.
        if (!name.empty() && name[0] != '.')
            entries.push_back(it->path());
    }
    if (ec)
        return Status::error(
            ec.value(), "Failed to get the contents of " + fileUrl(folder, true) + ": " + ec.message());
    if (entries.empty())
        return Status::error(ENOENT, "Failed to find any system extensions");
    // The system ships one extension; should there be several, the first by name is taken.
    std::sort(entries.begin(), entries.end());
    const std::filesystem::path& bundle = entries.front();
    // The chosen entry must be a folder the process can read and enter. Otherwise the result is
    // ENOTDIR, and the URL carries no trailing slash because the entry is not known to be a
    // folder.
    if (!std::filesystem::is_directory(bundle, ec) || ::access(bundle.c_str(), R_OK | X_OK) != 0)
        return Status::error(ENOTDIR, "Failed to create a bundle with URL " + fileUrl(bundle, false));

    // The manifest sits at the top level of the chosen entry: <entry>/Info.plist.
    return readMachServiceName(bundle / "Info.plist");
}

Result<std::string> XPCClientForExtension::readMachServiceName(const std::filesystem::path& manifest)
{
    std::ifstream file(manifest, std::ios::binary);
    // A manifest that is absent or unreadable reports the same text as one without the key.
    if (!file)
        return missing();
    std::ostringstream text;
    text << file.rdbuf();
    auto info = PlistXml::parse(text.str());
    // Every level must be a dictionary and the name must be a string; a wrong type at any level
    // counts as a missing key.
    if (!info.ok() || !info->dict())
        return missing();
    auto extension = info->dict()->find("NetworkExtension");
    if (extension == info->dict()->end() || !extension->second.dict())
        return missing();
    auto name = extension->second.dict()->find("NEMachServiceName");
    if (name == extension->second.dict()->end() || !name->second.string())
        return missing();
    return *name->second.string();
}

std::shared_ptr<XPCClientForExtension> XPCClientForExtension::create(Options options)
{
    std::filesystem::path program = options.programPath;
    // If the link cannot be read, program stays empty. Its parents are then empty too, so the
    // search looks in the relative path share/corvantis/SystemExtensions.
    if (program.empty()) {
        std::error_code ec;
        program = std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    auto name = findMachServiceName(program);
    if (!name.ok()) {
        // Only the manifest fault is also written to the XPC log; every failure then ends the
        // program through fatal().
        if (name.status().message() == kMissingServiceName)
            XpcLog::error(kMissingServiceName);
        fatal(name.status().message());
    }
    // PrivateTag keeps outside code from calling the constructor, so each client is owned by a
    // shared_ptr and the weak_from_this and shared_from_this calls below work.
    return std::make_shared<XPCClientForExtension>(PrivateTag {}, std::move(name.value()), std::move(options));
}

// The queue made here carries every request and connection change for the client's whole life.
XPCClientForExtension::XPCClientForExtension(PrivateTag, std::string machServiceName, Options options)
    : m_machServiceName(std::move(machServiceName))
    , m_options(std::move(options))
    , m_requestQueue(DispatchQueue::create("XPC client to System Extension"))
{
}

bool XPCClientForExtension::isConnected() const
{
    MutexLock lock(m_mutex);
    return m_connection != nullptr;
}

void XPCClientForExtension::connect()
{
    // This first test takes no queue block. It is repeated inside the block because another thread
    // may connect between this test and the sync.
    if (isConnected())
        return;
    // sync waits for the blocks queued before it, so connect() returns with the connection stored.
    m_requestQueue->sync([this] {
        if (isConnected())
            return;
        auto connection = XpcConnection::createForService(m_machServiceName);
        // The client and the connection are both held weakly, so the handlers keep neither alive;
        // a handler firing after the client is gone does nothing.
        auto ended = [weak = weak_from_this(), which = std::weak_ptr<XpcConnection>(connection)] {
            if (auto self = weak.lock())
                self->connectionEnded(which);
        };
        // Interruption and invalidation are handled alike: either one makes the client drop this
        // connection.
        connection->setInterruptionHandler(ended);
        connection->setInvalidationHandler(ended);
        connection->setRemoteObjectInterface(IPCInterfaces::interfaceWithProtocol(IPCProtocol::IPCExtension));
        {
            MutexLock lock(m_mutex);
            // The connection is stored before resume(), so a handler that fires at once finds it
            // as the current connection and can drop it.
            m_connection = connection;
        }
        // A request left unanswered on an earlier connection does not block this one.
        m_isInProgress = false;
        connection->resume();
    });
}

void XPCClientForExtension::closeConnection()
{
    if (!isConnected())
        return;
    m_requestQueue->sync([this] {
        XpcConnectionPtr connection;
        {
            MutexLock lock(m_mutex);
            // The connection is taken out under the lock but invalidated outside it, because the
            // invalidation handler's path through connectionEnded takes m_mutex too.
            connection = std::move(m_connection);
            m_connection = nullptr;
        }
        // The block tolerates a null connection because another thread may have closed it after
        // the unlocked check above.
        if (connection)
            connection->invalidate();
    });
}

void XPCClientForExtension::connectionEnded(const std::weak_ptr<XpcConnection>& which)
{
    // Only the handler's own connection is dropped: a late handler of an earlier connection must not end the
    // one connect() made after it.
    auto connection = which.lock();
    // After closeConnection() the pointer is already cleared, so the invalidation that follows
    // returns here without waiting on the queue.
    if (!connection || !isConnected())
        return;
    // Capturing connection by reference is sound because sync does not return until the block has
    // run.
    m_requestQueue->sync([this, &connection] {
        {
            MutexLock lock(m_mutex);
            if (m_connection != connection)
                return;
            m_connection = nullptr;
        }
        // Invalidated outside the lock, as in closeConnection().
        connection->invalidate();
    });
}

std::function<void()> XPCClientForExtension::clearInProgress()
{
    // The client is held weakly while the reply is pending, so an unanswered request does not keep
    // it alive. Once locked, self is held strongly by the queued block until the reset has run.
    return [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->m_requestQueue->async([self] { self->m_isInProgress = false; });
    };
}

void XPCClientForExtension::request(std::function<void(IPCExtension& proxy)> send, std::function<void(Failure)> fail)
{
    // self is a strong reference, so the client lives until this block has run even if the caller
    // drops it meanwhile.
    m_requestQueue->async([self = shared_from_this(), send = std::move(send), fail = std::move(fail)] {
        XpcConnectionPtr connection;
        {
            MutexLock lock(self->m_mutex);
            connection = self->m_connection;
        }
        // The checks run in order, so a missing connection reports NotConnected even while a
        // request is in progress. Busy is reported only on a live connection.
        if (!connection)
            return fail(Failure::NotConnected);
        if (self->m_isInProgress)
            return fail(Failure::Busy);
        auto proxy = self->m_options.proxyCast ? self->m_options.proxyCast(connection)
                                               : IPCRemoteObject::proxyAs<IPCExtension>(connection);
        if (!proxy)
            return fail(Failure::ProtocolError);
        // The flag is set before send, so a request queued behind this one fails with Busy until
        // the reply's reset block runs.
        self->m_isInProgress = true;
        send(*proxy);
    });
}

void XPCClientForExtension::helloWithVersion(const std::string& version, StringReply reply)
{
    request(
        [version, reply, clear = clearInProgress()](IPCExtension& proxy) {
            proxy.helloWithVersion(version, [reply, clear](std::string answer) {
                // clear() is called before reply, so its reset block is queued ahead of any
                // request that reply itself makes.
                clear();
                if (reply)
                    reply(std::move(answer));
            });
        },
        [reply](Failure) {
            if (reply)
                DispatchQueue::asyncGlobal([reply] { reply("<nil>"); });
        });
}

void XPCClientForExtension::updateSettingWithSettings(
    const PlistDict& settings, const std::string& profile, StringReply reply)
{
    request(
        [settings, profile, reply, clear = clearInProgress()](IPCExtension& proxy) {
            proxy.updateSettingWithSettings(settings, profile, [reply, clear](std::string status) {
                clear();
                if (reply)
                    reply(std::move(status));
            });
        },
        [reply](Failure failure) {
            // Without a reply there is nothing to answer, so no block is queued.
            if (!reply)
                return;
            const char* text = failure == Failure::NotConnected ? "XPC connection lost"
                : failure == Failure::Busy                      ? "Other XPC task is in progress"
                                                                : "XPC protocol error";
            // text points at a string literal, so copying the pointer into the block stays valid
            // after this lambda returns.
            DispatchQueue::asyncGlobal([reply, text] { reply(text); });
        });
}

void XPCClientForExtension::retriveTickDataWithReply(TickDataReply reply)
{
    // On failure the request is dropped silently: no reply is made, and the flag is untouched
    // because send never ran.
    request(
        [reply, clear = clearInProgress()](IPCExtension& proxy) {
            proxy.retriveTickDataWithReply(
                [reply, clear](std::string statistics, std::string log, std::string connections, PlistData up,
                    PlistData down, std::optional<std::string> loop) {
                    clear();
                    if (reply)
                        reply(std::move(statistics), std::move(log), std::move(connections), std::move(up),
                            std::move(down), std::move(loop));
                });
        },
        [](Failure) {});
}

void XPCClientForExtension::settingsOwnerWithReply(StringReply reply)
{
    request(
        [reply, clear = clearInProgress()](IPCExtension& proxy) {
            proxy.settingsOwnerWithReply([reply, clear](std::string owner) {
                // A reply arriving after the client is destroyed still reaches reply; only the
                // flag reset is skipped, since clear's weak lock fails.
                clear();
                if (reply)
                    reply(std::move(owner));
            });
        },
        [](Failure) {});
}

void XPCClientForExtension::setGssServerEndpointWithGssServerEndpoint(const XpcEndpoint& endpoint, BoolReply reply)
{
    request(
        [endpoint, reply, clear = clearInProgress()](IPCExtension& proxy) {
            // ok is passed on as the service reports it; on failure nothing is called.
            proxy.setGssServerEndpointWithGssServerEndpoint(endpoint, [reply, clear](bool ok) {
                clear();
                if (reply)
                    reply(ok);
            });
        },
        [](Failure) {});
}

} // namespace corvantis
