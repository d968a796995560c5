#pragma once

#include "extension/flows/RecentlyUsed.h"
#include "os/netext/NEFilterDataProvider.h"
#include "platform/Mutex.h"

#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace corvantis {

// The extension's content filter: it lets every flow pass, peeks at UDP flows to port 53 and shows the engine
// the DNS answers that arrive on them, so that the engine learns which addresses belong to which names. Only an
// answer whose id and question match a query seen going out on the same flow is shown: anyone else on the
// network could otherwise plant names that host rules trust.
//
// What it keeps per flow (the queries not yet answered) goes when the last of them is answered, when the flow's
// inbound data is complete and when the filter stops; at most `maxFlows` flows are remembered, the one that asked
// least recently making way for a new one.
//
// Thread-safety: the handlers may run on any threads at once; the queries seen are kept under a lock.
class FilterDataProvider final : public NEFilterDataProvider {
public:
    // How many flows' queries are remembered at most.
    static constexpr std::size_t kMaxFlows = 4096;

    explicit FilterDataProvider(std::size_t maxFlows = kMaxFlows);

    // The filter's settings: peek at outbound UDP and at loopback UDP, leave the usual local-service ports alone.
    static NEFilterSettings makeSettings();

    void startFilter(Completion completion) override;
    void stopFilter(int reason, std::function<void()> completion) override;
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) override;
    NEFilterDataVerdict handleInboundData(
        const std::shared_ptr<NEFilterFlow>& flow, uint64_t offset, const std::vector<uint8_t>& bytes) override;
    NEFilterDataVerdict handleOutboundData(
        const std::shared_ptr<NEFilterFlow>& flow, uint64_t offset, const std::vector<uint8_t>& bytes) override;
    NEFilterDataVerdict handleInboundDataComplete(const std::shared_ptr<NEFilterFlow>& flow) override;
    NEFilterDataVerdict handleOutboundDataComplete(const std::shared_ptr<NEFilterFlow>& flow) override;

private:
    static constexpr std::size_t kMaxQueriesPerFlow = 256;
    struct FlowQueries {
        // The id and lower-case name of each query seen going out, not yet answered; bounded, so that a flow
        // that only asks cannot grow it without end.
        RecentlyUsed<std::pair<uint16_t, std::string>> pending { kMaxQueriesPerFlow };
        std::list<std::string>::iterator order; // the flow's place in m_order
    };

    // Forgets what was kept for the flow `identifier`.
    void forgetLocked(const std::string& identifier) REQUIRES(m_mutex);

    const std::size_t m_maxFlows;
    mutable Mutex m_mutex;
    // Per flow identifier.
    std::map<std::string, FlowQueries> m_queries GUARDED_BY(m_mutex);
    // The flow identifiers of m_queries, the one that asked least recently first.
    std::list<std::string> m_order GUARDED_BY(m_mutex);
};

} // namespace corvantis
