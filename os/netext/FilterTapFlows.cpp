/*
 * Feeds the packets that taps copied to the running content filter as flows, one Tap for each
 * 5-tuple. Each packet is matched under its own key or under the reversed key, and which one
 * matched decides the direction its payload is shown in. Idle flows are swept at most every
 * quarter of the idle limit, and when the table is full the flow with the oldest packet number is
 * evicted. A forgotten flow whose data the filter wanted is reported as complete before it is
 * erased.
 */
#include "os/netext/FilterTapFlows.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvantis {

std::size_t FilterTapFlows::KeyHash::operator()(const Key& key) const
{
    // The key's bytes are all its value: equal keys hash alike.
    static_assert(std::has_unique_object_representations_v<Key>);
    // With no padding bytes, hashing the raw bytes gives equal hashes for equal keys.
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&key), sizeof key));
}

FilterTapFlows::Key FilterTapFlows::keyOf(const NflogPacket& packet)
{
    Key key;
    key.protocol = static_cast<uint8_t>(packet.protocol);
    key.family = static_cast<uint8_t>(packet.family);
    // The packet's source becomes the local end, and packet() builds the reversed key itself.
    key.localPort = packet.sourcePort;
    key.remotePort = packet.destinationPort;
    key.localAddress = packet.sourceAddress;
    key.remoteAddress = packet.destinationAddress;
    return key;
}

FilterTapFlows::FilterTapFlows(RunningFilter runningFilter)
    : FilterTapFlows(std::move(runningFilter), Options())
{
}

FilterTapFlows::FilterTapFlows(RunningFilter runningFilter, Options options)
    : m_runningFilter(std::move(runningFilter))
    , m_options(std::move(options))
{
}

std::chrono::steady_clock::time_point FilterTapFlows::now() const
{
    return m_options.clock ? m_options.clock() : std::chrono::steady_clock::now();
}

void FilterTapFlows::packet(const NflogPacket& packet)
{
    // The filter is fetched before the lock is taken, and a null filter drops the packet.
    const auto filter = m_runningFilter ? m_runningFilter() : nullptr;
    if (!filter)
        return;
    const Key outbound = keyOf(packet);
    Key inbound = outbound;
    std::swap(inbound.localAddress, inbound.remoteAddress);
    std::swap(inbound.localPort, inbound.remotePort);
    MutexLock lock(m_mutex);
    const auto current = now();
    // Flows end without a word (a lookup is one datagram each way): only silence tells, so look now and then.
    if (current - m_lastSweep >= m_options.idleLimit / 4) {
        m_lastSweep = current;
        sweepIdleLocked(*filter, current);
    }
    auto it = m_flows.find(outbound);
    bool isOutbound = true;
    if (it == m_flows.end()) {
        it = m_flows.find(inbound);
        // An unknown flow is stored with the packet's source as its local end, unless that source
        // port is 53. A packet from x:53 to y:40000 creates the flow y:40000 to x:53, and its
        // payload goes inbound.
        isOutbound = it == m_flows.end() && packet.sourcePort != 53;
        if (it == m_flows.end())
            it = addFlow(*filter, isOutbound ? outbound : inbound);
    }
    Tap& tap = it->second;
    tap.lastSeen = current;
    // The packet counter lets eviction tell apart flows whose times are equal.
    tap.lastPacket = ++m_packets;
    if (!tap.filterData || packet.payload.empty())
        return;
    if (isOutbound) {
        // The offset is the number of bytes already shown in that direction, and it grows by each
        // payload's size.
        filter->handleOutboundData(tap.flow, tap.outboundOffset, packet.payload);
        tap.outboundOffset += packet.payload.size();
    } else {
        filter->handleInboundData(tap.flow, tap.inboundOffset, packet.payload);
        tap.inboundOffset += packet.payload.size();
    }
}

void FilterTapFlows::clear()
{
    MutexLock lock(m_mutex);
    m_flows.clear();
}

std::size_t FilterTapFlows::size() const
{
    MutexLock lock(m_mutex);
    return m_flows.size();
}

FilterTapFlows::Flows::iterator FilterTapFlows::addFlow(NEFilterDataProvider& filter, const Key& key)
{
    // At capacity an idle sweep runs first, and only when no flow is idle is the oldest flow
    // evicted by a linear scan.
    if (m_flows.size() >= m_options.maxFlows) {
        sweepIdleLocked(filter, now());
        if (m_flows.size() >= m_options.maxFlows) {
            auto oldest = m_flows.begin();
            for (auto it = m_flows.begin(); it != m_flows.end(); ++it)
                if (it->second.lastPacket < oldest->second.lastPacket)
                    oldest = it;
            endFlowLocked(filter, oldest);
        }
    }
    Tap tap;
    tap.flow = std::make_shared<NEFilterSocketFlow>(
        NWEndpoint::Host(NflogAddressText(key.family, key.localAddress), std::to_string(key.localPort)),
        NWEndpoint::Host(NflogAddressText(key.family, key.remoteAddress), std::to_string(key.remotePort)));
    // The flow's data is shown only if the filter's verdict on the new flow asks for it.
    tap.filterData = filter.handleNewFlow(tap.flow).filterData;
    return m_flows.emplace(key, std::move(tap)).first;
}

void FilterTapFlows::sweepIdleLocked(NEFilterDataProvider& filter, std::chrono::steady_clock::time_point current)
{
    for (auto it = m_flows.begin(); it != m_flows.end();) {
        if (current - it->second.lastSeen > m_options.idleLimit)
            it = endFlowLocked(filter, it);
        else
            ++it;
    }
}

FilterTapFlows::Flows::iterator FilterTapFlows::endFlowLocked(NEFilterDataProvider& filter, Flows::iterator it)
{
    // A flow whose data the filter never wanted is erased without telling the filter.
    if (it->second.filterData) {
        filter.handleOutboundDataComplete(it->second.flow);
        filter.handleInboundDataComplete(it->second.flow);
    }
    return m_flows.erase(it);
}

} // namespace corvantis
