#include "os/xpc/XpcListener.h"

#include "os/xpc/XpcLog.h"
#include "os/xpc/XpcSocketAddress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvantis {

namespace {

Status errnoStatus(int err, const std::string& what)
{
    return Status::error(err, what + ": " + std::system_category().message(err));
}

enum class Listening { Yes, No, CannotTell };

// Whether the attributes of one socket of a sock_diag answer name the file (device in the kernel's own numbering,
// inode).
bool boundTo(const char* attributes, std::size_t length, uint32_t device, ino_t inode)
{
    while (length >= sizeof(rtattr)) {
        rtattr header {};
        std::memcpy(&header, attributes, sizeof header);
        if (header.rta_len < sizeof header || header.rta_len > length)
            return false;
        const std::size_t payload = header.rta_len - RTA_ALIGN(sizeof header);
        if (header.rta_type == UNIX_DIAG_VFS && payload >= sizeof(unix_diag_vfs)) {
            unix_diag_vfs vfs {};
            std::memcpy(&vfs, attributes + RTA_ALIGN(sizeof header), sizeof vfs);
            return vfs.udiag_vfs_ino == inode && vfs.udiag_vfs_dev == device;
        }
        const std::size_t step = std::min<std::size_t>(RTA_ALIGN(header.rta_len), length);
        attributes += step;
        length -= step;
    }
    return false;
}

// Whether a listening Unix socket of this network namespace is bound to the file (device, inode): the kernel's
// socket table, asked through sock_diag, which needs no access to the file. Nothing when the table cannot be read.
std::optional<bool> listenerBoundTo(dev_t device, ino_t inode)
{
    UniqueFd diag(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag)
        return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query {};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = 1U << TCP_LISTEN;
    query.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof query))
        return std::nullopt;
    // The kernel gives the file's device as its own internal number: 12 bits of major above 20 of minor.
    const uint32_t wantedDevice = (major(device) << 20) | (minor(device) & 0xfffff);
    std::vector<char> buffer(64 * 1024);
    bool found = false;
    for (;;) {
        const ssize_t got = ::recv(diag.get(), buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        const std::size_t size = static_cast<std::size_t>(got);
        for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
            nlmsghdr header {};
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset)
                return std::nullopt;
            if (header.nlmsg_type == NLMSG_DONE)
                return found;
            if (header.nlmsg_type == NLMSG_ERROR)
                return std::nullopt;
            // The socket's attributes follow its header.
            const std::size_t attributes = NLMSG_ALIGN(sizeof header) + NLMSG_ALIGN(sizeof(unix_diag_msg));
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= attributes)
                found = found
                    || boundTo(buffer.data() + offset + attributes, header.nlmsg_len - attributes, wantedDevice, inode);
            offset += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

// Whether some process still accepts on the socket file at `address`, which is `file`. The probe never waits: a
// listener whose backlog is full (alive but stuck) answers EAGAIN at once, and counts as listening.
//
// Only a refusal means that nobody listens. A file this process may not open (the stale socket of a dead run,
// owned by the user it served, while this process lacks the power to override file modes) tells nothing by a
// connect, so the kernel's table of listening sockets decides. That table is this network namespace's: the
// runtime folder's services run in the namespace of the supervisor that starts them.
Listening someoneListens(const XpcSocketAddress& address, const struct stat& file)
{
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return Listening::CannotTell;
    if (::connect(probe.get(), address.get(), address.length()) == 0)
        return Listening::Yes;
    switch (errno) {
    case ECONNREFUSED:
        return Listening::No;
    case EAGAIN:
        return Listening::Yes;
    default:
        break;
    }
    const auto bound = listenerBoundTo(file.st_dev, file.st_ino);
    if (!bound)
        return Listening::CannotTell;
    return *bound ? Listening::Yes : Listening::No;
}

// Connections taken in one run of the accept handler; the source runs again for more, so a caller connecting
// in a loop never keeps the handler, and so invalidate(), waiting for it, busy for good.
constexpr int kAcceptBurst = 64;

} // namespace

XpcListener::XpcListener(PrivateTag, UniqueFd fd, std::string description, Options options)
    : m_description(std::move(description))
    , m_options(std::move(options))
    , m_queue(DispatchQueue::create("XPC listener"))
    , m_refusals(
          m_options.logLimit ? m_options.logLimit : std::make_shared<XpcLogRateLimit>(kRefusalBurst, kRefusalWindow))
    , m_fd(std::move(fd))
{
}

Result<XpcListenerPtr> XpcListener::createForService(const std::string& serviceName, Options options)
{
    auto address = XpcSocketAddress::forService(serviceName);
    if (!address.ok())
        return address.status();
    const std::string& path = address->name();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return errnoStatus(errno, "socket");
    // The file takes the socket's mode when bind creates it, so it is never open wider than asked, not even
    // for the moment before the chmod below.
    ::fchmod(fd.get(), options.socketMode);
    if (::bind(fd.get(), address->get(), address->length()) != 0) {
        int err = errno;
        struct stat st { };
        const Listening listening = err == EADDRINUSE && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)
            ? someoneListens(*address, st)
            : Listening::Yes;
        if (listening == Listening::No) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                return errnoStatus(
                    errno, "the socket " + path + " is left from a run that ended, and removing it failed");
            err = ::bind(fd.get(), address->get(), address->length()) == 0 ? 0 : errno;
        }
        if (err == EADDRINUSE && listening == Listening::CannotTell)
            return Status::error(err, "the socket " + path + " exists, and whether it is in use cannot be told");
        if (err == EADDRINUSE)
            return Status::error(err, "the socket " + path + " is in use");
        if (err != 0)
            return errnoStatus(err, "bind " + path);
    }
    auto removeOnError = [&path](Status st) {
        ::unlink(path.c_str());
        return st;
    };
    if (::chmod(path.c_str(), options.socketMode) != 0)
        return removeOnError(errnoStatus(errno, "chmod " + path));
    if (options.socketOwner && ::lchown(path.c_str(), *options.socketOwner, static_cast<gid_t>(-1)) != 0)
        return removeOnError(errnoStatus(errno, "chown " + path));
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return removeOnError(errnoStatus(errno, "stat " + path));
    if (::listen(fd.get(), SOMAXCONN) != 0)
        return removeOnError(errnoStatus(errno, "listen " + path));
    auto listener = std::make_shared<XpcListener>(PrivateTag {}, std::move(fd), path, std::move(options));
    listener->m_path = path;
    listener->m_device = st.st_dev;
    listener->m_inode = st.st_ino;
    return listener;
}

Result<XpcListenerPtr> XpcListener::createAnonymous(Options options)
{
    for (int attempt = 0;; ++attempt) {
        const std::string name = XpcSocketAddress::randomAbstractName();
        auto address = XpcSocketAddress::forAbstractName(name);
        if (!address.ok())
            return address.status();
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return errnoStatus(errno, "socket");
        if (::bind(fd.get(), address->get(), address->length()) != 0) {
            if (errno == EADDRINUSE && attempt < 3)
                continue;
            return errnoStatus(errno, "bind " + address->description());
        }
        if (::listen(fd.get(), SOMAXCONN) != 0)
            return errnoStatus(errno, "listen " + address->description());
        auto listener
            = std::make_shared<XpcListener>(PrivateTag {}, std::move(fd), address->description(), std::move(options));
        listener->m_abstractName = name;
        return listener;
    }
}

XpcListener::~XpcListener()
{
    invalidate();
}

void XpcListener::setDelegate(Delegate delegate)
{
    MutexLock lock(m_mutex);
    if (!m_invalidated)
        std::swap(m_delegate, delegate);
}

Status XpcListener::resume()
{
    MutexLock lock(m_mutex);
    if (m_invalidated || m_source)
        return {};
    m_source = DispatchSource::create(DispatchSource::Kind::Read, m_fd.get(), m_queue, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->onAcceptable();
    });
    Status st = m_source->resume();
    if (!st.ok())
        m_source.reset();
    return st;
}

void XpcListener::invalidate()
{
    DispatchSourcePtr source;
    UniqueFd fd;
    Delegate delegate;
    {
        MutexLock lock(m_mutex);
        if (m_invalidated)
            return;
        m_invalidated = true;
        source = std::move(m_source);
        fd = std::move(m_fd);
        delegate = std::move(m_delegate);
    }
    if (source)
        source->cancel();
    fd.reset();
    struct stat st { };
    if (!m_path.empty() && ::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode)
        ::unlink(m_path.c_str());
}

std::optional<XpcEndpoint> XpcListener::endpoint() const
{
    if (!m_abstractName)
        return std::nullopt;
    return XpcEndpoint { *m_abstractName, ::geteuid() };
}

void XpcListener::onAcceptable()
{
    int listening = -1;
    {
        MutexLock lock(m_mutex);
        if (m_invalidated)
            return;
        listening = m_fd.get();
    }
    // The descriptor stays open while this runs: invalidate() cancels the source, which waits for this run,
    // before it closes the descriptor.
    for (int taken = 0; taken < kAcceptBurst; ++taken) {
        UniqueFd fd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED)
                continue;
            if (err == EAGAIN || err == EWOULDBLOCK)
                return;
            if (const auto line = m_acceptFailures.admit(
                    "accept", "Accepting on " + m_description + " failed: " + std::system_category().message(err)))
                XpcLog::error(*line);
            // Out of descriptors or memory: the socket stays readable, so pause instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
        }
        ucred peer {};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
            XpcLog::error("Refused a connection to " + m_description + ": no peer credentials");
            continue;
        }
        if (!m_options.admitsEveryUid && !m_options.allowedUids.count(peer.uid)) {
            const std::string text = "Refused a connection to " + m_description + " from uid "
                + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")";
            if (const auto line = m_refusals->admitFromUid(peer.uid, text))
                XpcLog::error(*line);
            continue;
        }
        XpcConnectionPtr connection = XpcConnection::createAccepted(std::move(fd), peer, m_options.limits);
        Delegate delegate;
        {
            MutexLock lock(m_mutex);
            if (m_invalidated)
                return;
            delegate = m_delegate;
        }
        bool kept = false;
        try {
            kept = delegate && delegate(connection);
        } catch (const std::exception& e) {
            XpcLog::error("The delegate of " + m_description + " failed: " + e.what());
        } catch (...) {
            XpcLog::error("The delegate of " + m_description + " failed");
        }
        if (!kept)
            connection->invalidate();
        // A delegate that invalidated this listener closed the descriptor under our feet.
        MutexLock lock(m_mutex);
        if (m_invalidated)
            return;
    }
}

} // namespace corvantis
