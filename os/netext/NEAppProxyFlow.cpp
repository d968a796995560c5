/*
 * Builds the flow layer's error values and their log text, prints host endpoints, and gives each
 * flow a number unique in the process from one atomic counter shared by all flows.
 */
#include "os/netext/NEAppProxyFlow.h"

#include <atomic>
#include <cstring>

namespace corvantis {

namespace {

// Starts at 1, so no flow's hash is 0. Relaxed order is enough: only the uniqueness of each number
// matters, not its order against other memory.
std::atomic<uint64_t> g_nextHash { 1 };

const char* flowErrorName(int64_t code)
{
    switch (code) {
    case kNEAppProxyFlowErrorPeerReset:
        return "the connection was reset";
    case kNEAppProxyFlowErrorHostUnreachable:
        return "the host is unreachable";
    case kNEAppProxyFlowErrorAborted:
        return "the flow was aborted";
    default:
        return "flow error";
    }
}

} // namespace

FlowError NEAppProxyFlowError(int64_t code)
{
    return { kNEAppProxyFlowErrorDomain, code, flowErrorName(code) };
}

FlowError PosixFlowError(int err)
{
    return { kPosixErrorDomain, err, std::strerror(err) };
}

std::string FlowErrorText(const std::optional<FlowError>& error)
{
    if (!error)
        return "nil";
    // For domain "NSPOSIXErrorDomain", code 12 and text "x", this gives: Error
    // Domain=NSPOSIXErrorDomain Code=12 "x".
    return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \"" + error->description + "\"";
}

std::string NWEndpoint::description() const
{
    if (!isHost)
        return {};
    // Any colon in the host is taken as an IPv6 address. So host "::1" with port "53" gives
    // "[::1]:53", and "example.org" with port "443" gives "example.org:443".
    const bool ipv6 = hostname.find(':') != std::string::npos;
    return (ipv6 ? "[" + hostname + "]" : hostname) + ":" + port;
}

NEAppProxyFlow::NEAppProxyFlow(
    NWEndpoint remoteEndpoint, std::optional<std::string> remoteHostname, FlowMetaData metaData)
    : m_remoteEndpoint(std::move(remoteEndpoint))
    , m_remoteHostname(std::move(remoteHostname))
    , m_metaData(std::move(metaData))
    , m_hash(g_nextHash.fetch_add(1, std::memory_order_relaxed))
{
}

} // namespace corvantis
