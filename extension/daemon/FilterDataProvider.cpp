/*
 * A content filter that lets every flow pass but watches the UDP flows to port 53 and shows the
 * engine only the DNS answers it can match to a question. handleNewFlow asks to peek at both
 * directions of a flow only when both endpoints are hosts and the remote port is 53.
 * handleOutboundData records the id and lower-case name of each plain question under the flow's
 * identifier, and handleInboundData passes a parsed response on only when it removes one of those
 * records. m_queries and m_order change together under m_mutex, with forgetLocked keeping them in
 * step. A flow's entry goes when all its questions are answered, when its inbound data completes,
 * when the table is full or when the filter stops.
 */
#include "extension/daemon/FilterDataProvider.h"

#include "extension/daemon/LocalServicePorts.h"

#include "extension/engine/ClientProcessorWrapper.h"
#include "extension/engine/DnsCodec.h"
#include "extension/flows/UdpFlowProcessor.h"
#include "platform/SystemLog.h"

#include <unistd.h>

namespace corvantis {

namespace {

using Protocol = NENetworkRule::Protocol;
using Direction = NENetworkRule::Direction;
using Action = NEFilterRule::Action;

// An empty optional adds nothing, so a rule that remoteNetwork did not build is left out instead
// of being added broken.
void add(NEFilterSettings& settings, std::optional<NENetworkRule> rule, Action action)
{
    if (rule)
        settings.rules.push_back({ std::move(*rule), action });
}

// Yields the socket flow only when its remote endpoint is a host, which is the only kind with a
// port to compare against "53"; other flows yield null.
const NEFilterSocketFlow* dnsCapable(const std::shared_ptr<NEFilterFlow>& flow)
{
    const auto* socket = dynamic_cast<const NEFilterSocketFlow*>(flow.get());
    return socket && socket->remoteEndpoint().isHost ? socket : nullptr;
}

} // namespace

FilterDataProvider::FilterDataProvider(std::size_t maxFlows)
    : m_maxFlows(maxFlows)
{
}

// Caller holds m_mutex. The m_order node is erased through the iterator kept in the entry before
// the entry itself goes. An unknown identifier does nothing, so repeated or late calls are
// harmless.
void FilterDataProvider::forgetLocked(const std::string& identifier)
{
    const auto it = m_queries.find(identifier);
    if (it == m_queries.end())
        return;
    m_order.erase(it->second.order);
    m_queries.erase(it);
}

// When every rule is built and kLocalServiceUdpPorts holds two ports, the settings carry 3 peek
// rules plus 2 hosts × 2 ports = 4 allow rules, 7 in all.
NEFilterSettings FilterDataProvider::makeSettings()
{
    NEFilterSettings settings;
    settings.defaultAction = Action::Allow;
    add(settings, NENetworkRule::remoteNetwork(std::nullopt, 0, std::nullopt, 0, Protocol::UDP, Direction::Outbound),
        Action::FilterData);
    add(settings,
        NENetworkRule::remoteNetwork(
            NWEndpoint::Host("127.0.0.1", "0"), 8, std::nullopt, 0, Protocol::UDP, Direction::Any),
        Action::FilterData);
    add(settings,
        NENetworkRule::remoteNetwork(NWEndpoint::Host("::1", "0"), 64, std::nullopt, 0, Protocol::UDP, Direction::Any),
        Action::FilterData);
    for (const char* host : { "0.0.0.0", "::" })
        for (int port : kLocalServiceUdpPorts)
            add(settings,
                NENetworkRule::remoteNetwork(NWEndpoint::Host(host, std::to_string(port)), 0, std::nullopt, 0,
                    Protocol::UDP, Direction::Outbound),
                Action::Allow);
    return settings;
}

void FilterDataProvider::startFilter(Completion completion)
{
    SystemLog("Corvantis filter start - pid " + std::to_string(::getpid()) + ", fun startFilter(completionHandler:)");
    // A null completion is allowed; a failure is logged before it is handed on.
    applySettings(makeSettings(), [completion](std::optional<FlowError> error) {
        if (error)
            SystemLog("Corvantis filter failed to apply filter settings: " + error->description);
        if (completion)
            completion(error);
    });
}

void FilterDataProvider::stopFilter(int reason, std::function<void()> completion)
{
    SystemLog("Corvantis filter stop - pid " + std::to_string(::getpid())
        + ", fun stopFilter(with:completionHandler:), reason " + std::to_string(reason));
    {
        // Both tables are cleared under one lock, so no handler sees an m_order iterator whose map
        // entry is gone.
        MutexLock lock(m_mutex);
        m_queries.clear();
        m_order.clear();
    }
    if (completion)
        completion();
}

NEFilterNewFlowVerdict FilterDataProvider::handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow)
{
    // The filter sees every flow of the machine, and the data of its DNS flows: its lines are debug lines.
    SystemLog(SystemLogLevel::Debug, [&] { return "Corvantis filter flow UUID " + flow->identifier(); });
    const auto* socket = dynamic_cast<const NEFilterSocketFlow*>(flow.get());
    // Flows that are not socket flows with host endpoints at both ends are allowed at once and
    // never peeked at.
    if (!socket || !socket->remoteEndpoint().isHost || !socket->localEndpoint().isHost)
        return NEFilterNewFlowVerdict::allowVerdict();
    const std::string line = "Corvantis filter flow from " + socket->localEndpoint().description() + " to "
        + socket->remoteEndpoint().description();
    // Ports are compared as text, so only the exact string "53" leads to peeking.
    if (socket->remoteEndpoint().port != "53") {
        SystemLog(SystemLogLevel::Debug, [&] { return line + " allowed"; });
        return NEFilterNewFlowVerdict::allowVerdict();
    }
    SystemLog(SystemLogLevel::Debug, line);
    return NEFilterNewFlowVerdict::filterDataVerdict(true, kFilterPeekUnlimited, true, kFilterPeekUnlimited);
}

NEFilterDataVerdict FilterDataProvider::handleInboundData(
    const std::shared_ptr<NEFilterFlow>& flow, uint64_t, const std::vector<uint8_t>& bytes)
{
    const NEFilterSocketFlow* socket = dnsCapable(flow);
    if (!socket)
        return NEFilterDataVerdict::allowVerdict();
    if (socket->remoteEndpoint().port == "53") {
        DnsMessageInfo info;
        std::vector<DnsAnswerAddress> answers;
        std::string warning;
        bool asked = false;
        // Only an accepted response is looked up, and asked becomes true only if its (id, name)
        // pair was still pending on this same flow.
        if (ParseDnsMessage(bytes.data(), bytes.size(), DnsMessageKind::Response, info, answers, warning)
            == DnsParseResult::Accepted) {
            MutexLock lock(m_mutex);
            const auto it = m_queries.find(flow->identifier());
            asked = it != m_queries.end() && it->second.pending.erase({ info.id, info.nameLow });
            // A lookup is one query and its answer: once answered, nothing of the flow need stay.
            if (asked && it->second.pending.empty())
                forgetLocked(flow->identifier());
        }
        // Runs after the lock is released, so the engine's work never holds m_mutex.
        if (asked)
            ClientProcessorWrapper::processDnsAnswer(bytes, nullptr);
    }
    SystemLog(SystemLogLevel::Debug, [&] {
        return "Corvantis filter data in " + std::to_string(bytes.size()) + " flow UUID " + flow->identifier();
    });
    // Passing exactly the bytes seen lets them through and keeps peeking at whatever comes next.
    return NEFilterDataVerdict::dataVerdict(bytes.size(), kFilterPeekUnlimited);
}

NEFilterDataVerdict FilterDataProvider::handleOutboundData(
    const std::shared_ptr<NEFilterFlow>& flow, uint64_t, const std::vector<uint8_t>& bytes)
{
    if (const NEFilterSocketFlow* socket = dnsCapable(flow); socket && socket->remoteEndpoint().port == "53") {
        DnsMessageInfo info;
        std::string warning;
        if (IsPlainDnsQuestion(bytes)
            && ParseDnsRequest(bytes.data(), bytes.size(), info, warning) == DnsParseResult::Accepted) {
            MutexLock lock(m_mutex);
            auto it = m_queries.find(flow->identifier());
            if (it == m_queries.end()) {
                // Bounded: lookups whose flows never end for the filter cannot grow the table without end.
                if (m_queries.size() >= m_maxFlows && !m_order.empty()) {
                    // Copied, because forgetLocked erases the list node this string lives in.
                    const std::string oldest = m_order.front();
                    forgetLocked(oldest);
                }
                it = m_queries.emplace(flow->identifier(), FlowQueries {}).first;
                it->second.order = m_order.insert(m_order.end(), flow->identifier());
            } else {
                // splice moves the node without invalidating the iterator kept in FlowQueries, so
                // only the order changes.
                m_order.splice(m_order.end(), m_order, it->second.order);
            }
            it->second.pending.remember({ info.id, info.nameLow });
        }
    }
    SystemLog(SystemLogLevel::Debug, [&] {
        return "Corvantis filter data out " + std::to_string(bytes.size()) + " flow UUID " + flow->identifier();
    });
    return NEFilterDataVerdict::dataVerdict(bytes.size(), kFilterPeekUnlimited);
}

NEFilterDataVerdict FilterDataProvider::handleInboundDataComplete(const std::shared_ptr<NEFilterFlow>& flow)
{
    SystemLog(
        SystemLogLevel::Debug, [&] { return "Corvantis filter data in complete flow UUID " + flow->identifier(); });
    {
        MutexLock lock(m_mutex);
        // Answers arrive inbound, so once inbound data is complete nothing is left to match;
        // outbound completion keeps the entry.
        forgetLocked(flow->identifier());
    }
    return NEFilterDataVerdict::dataVerdict(0, kFilterPeekUnlimited);
}

NEFilterDataVerdict FilterDataProvider::handleOutboundDataComplete(const std::shared_ptr<NEFilterFlow>& flow)
{
    SystemLog(
        SystemLogLevel::Debug, [&] { return "Corvantis filter data out complete flow UUID " + flow->identifier(); });
    return NEFilterDataVerdict::dataVerdict(0, kFilterPeekUnlimited);
}

} // namespace corvantis
