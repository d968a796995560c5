#include "os/netext/FilterTapFlows.h"

#include "os/netext/NflogReader.h"

#include <utility>

namespace corvantis {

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
    const auto filter = m_runningFilter ? m_runningFilter() : nullptr;
    if (!filter)
        return;
    const Key outbound { packet.protocol, packet.sourceAddress, packet.sourcePort, packet.destinationAddress,
        packet.destinationPort };
    const Key inbound { packet.protocol, packet.destinationAddress, packet.destinationPort, packet.sourceAddress,
        packet.sourcePort };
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
        isOutbound = it == m_flows.end() && packet.sourcePort != 53;
        if (it == m_flows.end())
            it = addFlow(*filter, isOutbound ? outbound : inbound);
    }
    Tap& tap = it->second;
    tap.lastSeen = current;
    if (!tap.filterData || packet.payload.empty())
        return;
    if (isOutbound) {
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

std::map<FilterTapFlows::Key, FilterTapFlows::Tap>::iterator FilterTapFlows::addFlow(
    NEFilterDataProvider& filter, const Key& key)
{
    if (m_flows.size() >= m_options.maxFlows) {
        sweepIdleLocked(filter, now());
        if (m_flows.size() >= m_options.maxFlows) {
            auto oldest = m_flows.begin();
            for (auto it = m_flows.begin(); it != m_flows.end(); ++it)
                if (it->second.lastSeen < oldest->second.lastSeen)
                    oldest = it;
            endFlowLocked(filter, oldest);
        }
    }
    const auto& [protocol, localAddress, localPort, remoteAddress, remotePort] = key;
    (void)protocol;
    Tap tap;
    tap.flow = std::make_shared<NEFilterSocketFlow>(NWEndpoint::Host(localAddress, std::to_string(localPort)),
        NWEndpoint::Host(remoteAddress, std::to_string(remotePort)));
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

std::map<FilterTapFlows::Key, FilterTapFlows::Tap>::iterator FilterTapFlows::endFlowLocked(
    NEFilterDataProvider& filter, std::map<Key, Tap>::iterator it)
{
    if (it->second.filterData) {
        filter.handleOutboundDataComplete(it->second.flow);
        filter.handleInboundDataComplete(it->second.flow);
    }
    return m_flows.erase(it);
}

} // namespace corvantis
