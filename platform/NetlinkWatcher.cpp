/*
 * Finds the default route with a one-shot routing-table dump, and watches network and file changes
 * on a background thread. findDefaultRoute sends an RTM_GETROUTE dump request and walks every
 * reply datagram until NLMSG_DONE. It keeps the lowest-metric route that passes the filters and
 * names its interface at the end. NetlinkWatcher::open() binds a routing socket to the link,
 * address and route groups and puts inotify watches on the watched files' folders; start() then
 * runs a thread that polls a wake-up eventfd, the socket and inotify, drains whatever is ready and
 * calls the handler once per round that saw a relevant change. stop() writes the eventfd, joins
 * the thread, then closes everything, so open(), start() and stop() can be repeated.
 */
#include "platform/NetlinkWatcher.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace corvantis {

namespace {

// Large enough for any single datagram the kernel sends on a routing socket.
constexpr size_t kReceiveBuffer = 64 * 1024;

// The message's payload (NLMSG_DATA without its C casts).
const void* payload(const nlmsghdr* header)
{
    // NLMSG_HDRLEN is the header size rounded up to netlink's alignment, so the payload starts
    // there.
    return reinterpret_cast<const char*>(header) + NLMSG_HDRLEN;
}

std::string errnoText(const char* what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

// Reads the attributes of one route message: the output interface (of the first hop for a multipath route),
// the metric and the table.
struct RouteFacts {
    int ifindex = 0;
    uint32_t metric = 0;
    uint32_t table = 0;
};

RouteFacts readRoute(const nlmsghdr* header, const rtmsg* route)
{
    RouteFacts facts;
    // rtm_table is a single byte; an RTA_TABLE attribute, when present, overwrites it with the
    // full 32-bit table id.
    facts.table = route->rtm_table;
    // RTM_PAYLOAD is the message length less the aligned rtmsg, so the attribute walk stays inside
    // this message, and RTA_OK stops at a truncated attribute.
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        const size_t size = RTA_PAYLOAD(attr);
        switch (attr->rta_type) {
        case RTA_OIF:
            // Each attribute is copied only when its payload is large enough. The copy uses memcpy
            // because attribute data need not be aligned for int.
            if (size >= sizeof(int))
                std::memcpy(&facts.ifindex, RTA_DATA(attr), sizeof(int));
            break;
        case RTA_PRIORITY:
            if (size >= sizeof(uint32_t))
                std::memcpy(&facts.metric, RTA_DATA(attr), sizeof(uint32_t));
            break;
        case RTA_TABLE:
            if (size >= sizeof(uint32_t))
                std::memcpy(&facts.table, RTA_DATA(attr), sizeof(uint32_t));
            break;
        case RTA_MULTIPATH:
            // An RTA_OIF seen earlier skips this, and one seen later overwrites the hop's index,
            // so the first hop counts only when the route names no single interface.
            if (facts.ifindex == 0 && size >= sizeof(rtnexthop)) {
                rtnexthop hop;
                std::memcpy(&hop, RTA_DATA(attr), sizeof hop);
                // The first rtnexthop's claimed length must cover the struct and must fit inside
                // the attribute.
                if (hop.rtnh_len >= sizeof(rtnexthop) && hop.rtnh_len <= size)
                    facts.ifindex = hop.rtnh_ifindex;
            }
            break;
        default:
            break;
        }
    }
    return facts;
}

std::optional<DefaultRoute> named(std::optional<DefaultRoute> route)
{
    if (route) {
        char name[IF_NAMESIZE] = {};
        // When the index no longer names an interface, because it vanished since the dump, ifname
        // stays empty.
        if (::if_indextoname(static_cast<unsigned>(route->ifindex), name))
            route->ifname = name;
    }
    return route;
}

} // namespace

Result<std::optional<DefaultRoute>> findDefaultRoute(int family)
{
    // A fresh socket per call; UniqueFd closes it on every return, which also ends any unread
    // dump.
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd)
        return Status::error(errno, errnoText("netlink socket", errno));

    struct {
        nlmsghdr header;
        rtmsg route;
    } request {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Replies carry this sequence number, so the loop below can skip messages that answer
    // something else.
    request.header.nlmsg_seq = 1;
    // Only the family is set in the rtmsg, which asks for every route of that family; the
    // filtering happens below.
    request.route.rtm_family = static_cast<unsigned char>(family);
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (retryOnEintr([&] {
            return ::sendto(
                fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        })
        < 0)
        return Status::error(errno, errnoText("route request", errno));

    std::optional<DefaultRoute> best;
    std::vector<char> buffer(kReceiveBuffer);
    // A dump may span many datagrams. The loop ends only on NLMSG_DONE, an error message or a
    // failed receive.
    for (;;) {
        sockaddr_nl from {};
        socklen_t fromLength = sizeof from;
        const ssize_t got = retryOnEintr([&] {
            return ::recvfrom(
                fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        });
        if (got < 0)
            return Status::error(errno, errnoText("route reply", errno));
        if (got == 0)
            return Status::error(EPROTO, "route reply: connection closed");
        if (from.nl_pid != 0)
            continue; // only the kernel answers a dump
        int length = static_cast<int>(got);
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (header->nlmsg_type == NLMSG_DONE)
                return named(best);
            // An error message with code 0 is an acknowledgement and ends the dump like
            // NLMSG_DONE. Otherwise its negated code is the errno, and a message too short to hold
            // nlmsgerr reports EPROTO.
            if (header->nlmsg_type == NLMSG_ERROR) {
                int err = EPROTO;
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                    err = -static_cast<const nlmsgerr*>(payload(header))->error;
                if (err == 0)
                    return named(best);
                return Status::error(err, errnoText("route dump", err));
            }
            if (header->nlmsg_type != RTM_NEWROUTE || header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                continue;
            const auto* route = static_cast<const rtmsg*>(payload(header));
            // Keeps only unicast routes of the asked family with prefix length 0, that is, default
            // routes.
            if (route->rtm_family != family || route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
                continue;
            const RouteFacts facts = readRoute(header, route);
            // Routes in tables other than main are skipped, and so are routes without an output
            // interface.
            if (facts.table != RT_TABLE_MAIN || facts.ifindex <= 0)
                continue;
            // The lower metric wins, and a tie keeps the route seen first. With metrics 600 then
            // 100 the result is the 100 route; with 100 and 100 it is the earlier one.
            if (best && best->metric <= facts.metric)
                continue;
            // The name stays empty until named() looks it up, once, at the end.
            best = DefaultRoute { family, facts.ifindex, {}, facts.metric };
        }
    }
}

std::optional<DefaultRoute> findBaseInterface()
{
    for (int family : { AF_INET, AF_INET6 }) {
        // A failed IPv4 dump is not reported; it falls through to IPv6 exactly like an absent
        // route.
        auto route = findDefaultRoute(family);
        if (route.ok() && route.value())
            return route.value();
    }
    return std::nullopt;
}

NetlinkWatcher::NetlinkWatcher(Config config, ChangeHandler handler)
    : m_config(std::move(config))
    , m_handler(std::move(handler))
{
}

NetlinkWatcher::~NetlinkWatcher()
{
    stop();
}

std::optional<NetlinkWatcher::Failure> NetlinkWatcher::open(std::string& reason)
{
    // Clearing any earlier state first lets a second open() start clean; a running thread is
    // joined before its descriptors close.
    stop();
    // Each failure path calls stop(), so descriptors opened before the failure are closed again.
    const auto fail = [&](Failure kind, std::string text) {
        reason = std::move(text);
        stop();
        return kind;
    };

    // Non-blocking, because drainNetlink reads until the queue is empty.
    m_netlink.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!m_netlink)
        return fail(Failure::Socket, errnoText("netlink socket", errno));
    m_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_wake)
        return fail(Failure::Setup, errnoText("eventfd", errno));
    m_inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!m_inotify)
        return fail(Failure::Setup, errnoText("inotify_init1", errno));

    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    // With these multicast groups the kernel sends link, address and route changes to this socket
    // unasked.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(m_netlink.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail(Failure::Subscribe, errnoText("netlink bind", errno));

    // Each listed file's folder must be watchable, or open() fails. Watching the folder rather
    // than the file catches a file that is replaced by a rename, created or deleted. A bare file
    // name has no parent path, so "." is used.
    for (const std::string& file : m_config.watchedFiles) {
        const std::filesystem::path path(file);
        std::string folder = path.parent_path().string();
        if (folder.empty())
            folder = ".";
        std::string error;
        addFolderWatch(folder, path.filename().string(), true, error);
        if (!error.empty())
            return fail(Failure::Subscribe, error);
    }
    // Link targets are best effort: a target whose folder cannot be watched is skipped without an
    // error.
    followLinks();
    return std::nullopt;
}

void NetlinkWatcher::followLinks()
{
    // A link (a resolver's stub file, say) changes where it points to; follow the target's folder too. Run again
    // after every change seen, so that a link pointed elsewhere is followed to its new target.
    for (const std::string& file : m_config.watchedFiles) {
        const std::filesystem::path path(file);
        std::error_code ec;
        // A missing file or an unreadable link just skips that file.
        if (!std::filesystem::is_symlink(path, ec))
            continue;
        std::filesystem::path target = std::filesystem::read_symlink(path, ec);
        if (ec)
            continue;
        // A relative target is resolved against the link's own folder, not the working directory.
        if (target.is_relative())
            target = path.parent_path() / target;
        const std::string targetFolder = target.parent_path().string();
        std::string error;
        addFolderWatch(targetFolder.empty() ? "." : targetFolder, target.filename().string(), false, error);
    }
}

void NetlinkWatcher::addFolderWatch(
    const std::string& folder, const std::string& name, bool required, std::string& error)
{
    // Catches an in-place write (CLOSE_WRITE), renames into or out of the folder, creation,
    // deletion and metadata changes such as permissions.
    const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
    // IN_ONLYDIR makes the call fail when the path is not a directory.
    const int wd = ::inotify_add_watch(m_inotify.get(), folder.c_str(), mask | IN_ONLYDIR);
    if (wd < 0) {
        if (required)
            error = errnoText(("watch " + folder).c_str(), errno);
        return;
    }
    // A folder already watched answers with its watch; the same file is listed once.
    for (const Watch& watch : m_watches) {
        if (watch.wd == wd && watch.name == name)
            return;
    }
    m_watches.push_back(Watch { wd, name });
}

std::optional<NetlinkWatcher::Failure> NetlinkWatcher::start(std::string& reason)
{
    // start() needs every descriptor open() makes; after a failed open() or a stop() they are all
    // closed.
    if (!m_netlink || !m_inotify || !m_wake) {
        reason = "not open";
        return Failure::Thread;
    }
    // A second start() keeps the running thread and reports success.
    if (m_thread.joinable())
        return std::nullopt;
    try {
        // std::thread reports a failure to create a thread as std::system_error.
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        reason = std::string("thread: ") + e.what();
        return Failure::Thread;
    }
    return std::nullopt;
}

void NetlinkWatcher::stop()
{
    if (m_thread.joinable()) {
        // A write makes the eventfd readable, which wakes poll() in run() and ends the loop. The
        // join must come before the descriptors are closed, because the thread still polls and
        // reads them.
        const uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
        m_thread.join();
    }
    m_netlink.reset();
    m_inotify.reset();
    m_wake.reset();
    // The watches end with the inotify descriptor, so their list is cleared along with it.
    m_watches.clear();
}

void NetlinkWatcher::run()
{
    for (;;) {
        std::array<pollfd, 3> fds {
            pollfd { m_wake.get(), POLLIN, 0 },
            pollfd { m_netlink.get(), POLLIN, 0 },
            pollfd { m_inotify.get(), POLLIN, 0 },
        };
        // Blocks with no timeout; only a descriptor event or a signal wakes it.
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return; // nothing sensible is left to wait on
        }
        // The wake-up is checked first, so stop() wins even when changes are pending; those
        // changes are dropped.
        if (fds[0].revents != 0)
            return;
        bool changed = false;
        if (fds[1].revents != 0)
            changed = drainNetlink() || changed;
        // followLinks runs only after a watched file changed, so a link pointed elsewhere gets its
        // new target's folder watched.
        if (fds[2].revents != 0 && drainInotify()) {
            changed = true;
            followLinks();
        }
        // One call per poll round, however many messages and events were drained in it.
        if (changed && m_handler) {
            try {
                m_handler();
            } catch (...) {
                // A handler's failure must not end the watch; the next change calls it again.
            }
        }
    }
}

bool NetlinkWatcher::drainNetlink()
{
    bool changed = false;
    // Allocated once per drain, not once per datagram.
    std::vector<char> buffer(kReceiveBuffer);
    for (;;) {
        sockaddr_nl from {};
        socklen_t fromLength = sizeof from;
        // Reads until the socket is empty. EAGAIN, or any error other than EINTR and ENOBUFS, ends
        // the drain.
        const ssize_t got = ::recvfrom(m_netlink.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            // ENOBUFS: the kernel dropped messages when our queue overflowed, so something changed unread.
            if (errno == ENOBUFS)
                changed = true;
            if (errno == EINTR || errno == ENOBUFS)
                continue;
            return changed;
        }
        if (from.nl_pid != 0)
            continue; // another process's message is no news from the kernel
        int length = static_cast<int>(got);
        // One datagram can hold several messages. Any of the six change types marks a change;
        // other types are ignored.
        for (const nlmsghdr* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR:
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                changed = true;
                break;
            default:
                break;
            }
        }
    }
}

bool NetlinkWatcher::drainInotify()
{
    bool changed = false;
    // Aligned for inotify_event. Events are still copied out with memcpy, because later ones start
    // at offsets that depend on name lengths.
    alignas(inotify_event) std::array<char, 16 * 1024> buffer;
    for (;;) {
        // Non-blocking: EAGAIN after the last event ends the drain.
        const ssize_t got = ::read(m_inotify.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return changed;
        }
        if (got == 0)
            return changed;
        // Each record is a fixed inotify_event followed by len bytes of NUL-padded name; a header
        // with len 16 moves at by sizeof(inotify_event) + 16. A record that runs past the bytes
        // read stops the walk.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer.data() + at, sizeof event);
            const char* name = buffer.data() + at + sizeof(inotify_event);
            const size_t nameRoom = event.len;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (at > got)
                break;
            // An overflow means events were lost, so it counts as a change.
            if (event.mask & IN_Q_OVERFLOW) {
                changed = true;
                continue;
            }
            // Events without a name concern the watched folder itself, not a file in it.
            if (nameRoom == 0)
                continue;
            // strnlen drops the NUL padding and is bounded by len in case the name fills all of
            // it.
            const std::string eventName(name, strnlen(name, nameRoom));
            // Only files listed in m_watches count; changes to other files in a watched folder are
            // ignored.
            for (const Watch& watch : m_watches) {
                if (watch.wd == event.wd && watch.name == eventName)
                    changed = true;
            }
        }
    }
}

} // namespace corvantis
