/*
 * Tracks the machine's base interface, its own host names and addresses, and signals the app when
 * the observed network state changes. WatchForNetworkChanges opens and starts a NetlinkWatcher
 * whose callback runs NetworkChanged, and takes a first snapshot once the subscription stands. On
 * each notification the whole NetworkState is reread, and the base interface and the app's own
 * identity are updated every time. SetNetworkChanged is raised only when the snapshot differs from
 * the previous one. The base interface index is a file-level atomic that is read through
 * GetBaseInterfaceIndex.
 */
#include "core/profile/NetworkWatcher.h"

#include "core/foundation/CoreHooks.h"
#include "core/foundation/LogMessage.h"
#include "core/foundation/LogTrace.h"
#include "core/foundation/SystemUtils.h"
#include "core/profile/CorvantisApp.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileText.h"
#include "platform/HostNames.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/socket.h>

namespace corvantis {

namespace {

// Stays 0 until a route is first applied; in this file only ApplyBaseInterface writes it.
std::atomic<int32_t> baseInterfaceIndex { 0 };

// The longest interface name written to the log.
constexpr size_t kMaxLoggedName = 99;

// Logs a timing line only when the Sysev timing item is on.
void SysevTimingLine(const char* routine, int place)
{
    if (IsTimingOn(TimingItem::Sysev))
        LogTimingLine(routine, place);
}

// Folds bytes from..from+7 with the most significant first, so bytes 00 00 00 00 00 00 00 01 give
// 1.
uint64_t BigEndianHalf(const IPv6Addr& address, size_t from)
{
    uint64_t value = 0;
    for (size_t i = from; i < from + 8; ++i)
        value = (value << 8) | address[i];
    return value;
}

// Reads the whole file, or returns nullopt when it cannot be opened, so a file that was removed
// compares differently from one that was emptied.
std::optional<std::string> FileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// With no route, the previous index is kept and returned; otherwise it is stored and logged with
// the name cut to kMaxLoggedName characters.
int32_t ApplyBaseInterface(const std::optional<DefaultRoute>& route)
{
    if (!route)
        return GetBaseInterfaceIndex();
    CLogMessage(kLogVerbose) << (route->family == AF_INET ? "Base interface IPv4" : "Base interface IPv6");
    baseInterfaceIndex.store(route->ifindex, std::memory_order_relaxed);
    CLogMessage(kLogVerbose) << "Base interface is " << route->ifindex << " "
                             << route->ifname.substr(0, kMaxLoggedName);
    return route->ifindex;
}

} // namespace

int32_t GetBaseInterfaceIndex()
{
    return baseInterfaceIndex.load(std::memory_order_relaxed);
}

int32_t UpdateBaseInterface()
{
    return ApplyBaseInterface(findBaseInterface());
}

// Lowercases the names and drops empty ones and duplicates; a name equal to an earlier one plus a
// trailing dot is dropped too. Example: "Host", "host." gives ["host"], but "host." then "host"
// keeps both.
std::vector<std::string> MergeOwnNames(const std::vector<std::string>& candidates)
{
    std::vector<std::string> names;
    for (const std::string& candidate : candidates) {
        if (candidate.empty())
            continue;
        const std::string lower = profile_text::ToLower(candidate);
        bool known = false;
        for (const std::string& own : names) {
            if (lower == own || (lower.size() == own.size() + 1 && lower.back() == '.' && lower.starts_with(own)))
                known = true;
        }
        if (!known)
            names.push_back(lower);
    }
    return names;
}

// Empty candidates are filtered out later by MergeOwnNames.
std::vector<std::string> LocalHostNameCandidates(const std::string& machineInfoPath)
{
    const std::string host = kernelHostName();
    return { host, shortHostName(host), prettyHostName(machineInfoPath) };
}

// A text that parses as neither IPv4 nor IPv6 is logged and skipped.
OwnAddresses SortLocalAddresses(const std::vector<std::string>& texts)
{
    OwnAddresses out;
    for (const std::string& text : texts) {
        uint32_t ipv4 = 0;
        IPv6Addr ipv6 {};
        if (ParseIPv4(text, ipv4))
            out.ipv4.push_back(ipv4);
        else if (ParseIPv6(text, ipv6))
            out.ipv6.push_back(ipv6);
        else
            CLogMessage(kLogError) << "Unknown local address " << text;
    }
    return out;
}

// Always returns 1.
int UpdateLocalIdentity(CCorvantisApp& app, const std::string& machineInfoPath)
{
    std::vector<std::string> names = MergeOwnNames(LocalHostNameCandidates(machineInfoPath));
    OwnAddresses addresses = SortLocalAddresses(GetLocalIPs());
    app.SetOwnIdentity(std::move(names), std::move(addresses.ipv4), std::move(addresses.ipv6));
    return 1;
}

bool LessIPv4(uint32_t a, uint32_t b)
{
    // Converts from network byte order so the comparison is numeric across all four octets.
    return ntohl(a) < ntohl(b);
}

bool LessIPv6(const IPv6Addr& a, const IPv6Addr& b)
{
    // Comparing the high half and then the low half gives the numeric order of the 128-bit
    // address.
    const uint64_t aHigh = BigEndianHalf(a, 0);
    const uint64_t bHigh = BigEndianHalf(b, 0);
    if (aHigh != bHigh)
        return aHigh < bHigh;
    return BigEndianHalf(a, 8) < BigEndianHalf(b, 8);
}

void _UpdateDNSFromKernel(const CCorvantisApp& app)
{
    CProfileData profile;
    app.GetProfile(profile, false);
    if (IsTimingOn(TimingItem::Kipc))
        LogTimingLine("_UpdateDNSFromKernel", __LINE__);
}

bool CNetworkWatcher::NetworkState::operator==(const NetworkState& other) const
{
    // Two routes compare equal when both are absent, or when both are present with the same family
    // and index; the interface name is ignored.
    const auto sameRoute = [](const std::optional<DefaultRoute>& a, const std::optional<DefaultRoute>& b) {
        if (!a || !b)
            return !a == !b;
        return a->family == b->family && a->ifindex == b->ifindex;
    };
    return sameRoute(route, other.route) && names == other.names && addresses == other.addresses && links == other.links
        && files == other.files;
}

CNetworkWatcher::NetworkState CNetworkWatcher::ReadNetworkState() const
{
    NetworkState state;
    state.route = findBaseInterface();
    state.names = MergeOwnNames(LocalHostNameCandidates(m_machineInfoPath));
    // The kernel lists addresses in an order of its own, which a refresh may change.
    state.addresses = GetLocalIPs();
    // Sorting makes the comparison in NetworkChanged independent of the order the addresses were
    // listed in.
    std::sort(state.addresses.begin(), state.addresses.end());
    state.links = linkStates();
    std::sort(
        state.links.begin(), state.links.end(), [](const LinkState& a, const LinkState& b) { return a.name < b.name; });
    for (const std::string& path : m_watchedFiles)
        state.files.push_back(FileText(path));
    return state;
}

// The watcher's callback sends every notification to NetworkChanged on this object.
CNetworkWatcher::CNetworkWatcher(CCorvantisApp& app, NetlinkWatcher::Config config, std::string machineInfoPath)
    : m_app(app)
    , m_machineInfoPath(std::move(machineInfoPath))
    , m_watchedFiles(config.watchedFiles)
    , m_watcher(std::move(config), [this] { NetworkChanged(); })
{
}

CNetworkWatcher::~CNetworkWatcher()
{
    // Stop is called here because the watcher's callback captures this.
    Stop();
}

int CNetworkWatcher::WatchForNetworkChanges()
{
    SysevTimingLine("WatchForNetworkChanges", __LINE__);
    // A second call while the watcher is running returns kWatching without reopening it.
    if (m_watcher.running())
        return kWatching;

    std::string reason;
    if (const auto failure = m_watcher.open(reason)) {
        switch (*failure) {
        case NetlinkWatcher::Failure::Socket:
            CLogMessage(kLogError) << "Network watch socket failed: " << reason;
            return kSocketFailed;
        case NetlinkWatcher::Failure::Setup:
            CLogMessage(kLogError) << "Network watch setup failed: " << reason;
            return kSetupFailed;
        case NetlinkWatcher::Failure::Subscribe:
        // A Thread failure reported by open takes the same path as a Subscribe failure.
        case NetlinkWatcher::Failure::Thread:
            break;
        }
        // Without notifications the base interface is still worth knowing once.
        CLogMessage(kLogError) << "Network watch subscription failed: " << reason;
        UpdateBaseInterface();
        return kSubscribeFailed;
    }

    UpdateBaseInterface();
    // Taken once the subscription stands, so that no change after it goes unseen.
    m_lastState = ReadNetworkState();

    // A failed start stops the opened watcher again, so no subscription is left behind without a
    // thread.
    if (m_watcher.start(reason)) {
        CLogMessage(kLogError) << "Network watch thread failed: " << reason;
        m_watcher.stop();
        return kThreadFailed;
    }
    SysevTimingLine("WatchForNetworkChanges", __LINE__);
    return kWatching;
}

void CNetworkWatcher::Stop()
{
    m_watcher.stop();
}

void CNetworkWatcher::NetworkChanged()
{
    SysevTimingLine("NetworkChanged", __LINE__);
    // Identity and base interface are refreshed on every notification, even when nothing differs.
    NetworkState state = ReadNetworkState();
    ApplyBaseInterface(state.route);
    OwnAddresses addresses = SortLocalAddresses(state.addresses);
    m_app.SetOwnIdentity(state.names, std::move(addresses.ipv4), std::move(addresses.ipv6));
    // Each probe of the detection is a name lookup, and a series of them follows every change: a network whose
    // router refreshes its addresses every few seconds would have it probe for as long as the machine runs.
    if (m_lastState && *m_lastState == state)
        return;
    // The stored snapshot is the baseline for the next comparison.
    m_lastState = std::move(state);
    SysevTimingLine("SetNetworkChanged", __LINE__);
    m_app.SetNetworkChanged();
}

} // namespace corvantis
