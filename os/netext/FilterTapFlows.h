#pragma once

#include "os/netext/NEFilterDataProvider.h"
#include "os/netext/NflogReader.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace corvantis {

// The flows the content filter's taps saw, one per 5-tuple: the running filter is shown each new flow and, when
// it asks for the data, the payloads in both directions. Nothing is held back: the packets have passed already.
//
// The taps remember at most `maxFlows` flows; one silent for `idleLimit` has ended. A flow that is forgotten (idle,
// or the least recently seen one when a new flow needs its place) is shown to the filter as complete in both
// directions first, so that the filter lets go of what it kept for it.
//
// Thread-safety: packet() and clear() may be called from any thread; the filter's handlers run under the taps'
// lock, one call at a time, so a flow's data and its end reach the filter in order.
class FilterTapFlows final {
public:
    using RunningFilter = std::function<std::shared_ptr<NEFilterDataProvider>()>;

    struct Options {
        std::size_t maxFlows = 4096;
        std::chrono::nanoseconds idleLimit = std::chrono::seconds(60);
        SteadyNow clock; // default steady_clock
    };

    // `runningFilter` answers the filter that runs now, or null while none does.
    explicit FilterTapFlows(RunningFilter runningFilter);
    FilterTapFlows(RunningFilter runningFilter, Options options);
    FilterTapFlows(const FilterTapFlows&) = delete;
    FilterTapFlows& operator=(const FilterTapFlows&) = delete;

    // One packet a tap copied. Ignored while no filter runs.
    void packet(const NflogPacket& packet);
    // Forgets every flow without telling the filter (it stopped, and let go of everything itself).
    void clear();
    // How many flows are remembered.
    std::size_t size() const;

private:
    // One flow as the filter sees it, its local end first; ports in host byte order.
    struct Key {
        uint8_t protocol = 0;
        uint8_t family = 0;
        uint16_t localPort = 0;
        uint16_t remotePort = 0;
        NflogAddress localAddress {};
        NflogAddress remoteAddress {};

        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const;
    };
    struct Tap {
        std::shared_ptr<NEFilterSocketFlow> flow;
        bool filterData = false;
        uint64_t outboundOffset = 0;
        uint64_t inboundOffset = 0;
        std::chrono::steady_clock::time_point lastSeen;
        // The number of the packet last seen on the flow: the smallest is the least recently seen flow, also among
        // flows seen at the same time.
        uint64_t lastPacket = 0;
    };
    using Flows = std::unordered_map<Key, Tap, KeyHash>;

    // The key of `packet`'s flow with its source as the local end.
    static Key keyOf(const NflogPacket& packet);
    std::chrono::steady_clock::time_point now() const;
    Flows::iterator addFlow(NEFilterDataProvider& filter, const Key& key) REQUIRES(m_mutex);
    // Forgets the flows silent for longer than the idle limit, telling the filter of their end.
    void sweepIdleLocked(NEFilterDataProvider& filter, std::chrono::steady_clock::time_point current) REQUIRES(m_mutex);
    // Forgets one flow, telling the filter of its end when it was shown the flow's data.
    Flows::iterator endFlowLocked(NEFilterDataProvider& filter, Flows::iterator it) REQUIRES(m_mutex);

    const RunningFilter m_runningFilter;
    const Options m_options;
    mutable Mutex m_mutex;
    Flows m_flows GUARDED_BY(m_mutex);
    uint64_t m_packets GUARDED_BY(m_mutex) = 0;
    std::chrono::steady_clock::time_point m_lastSweep GUARDED_BY(m_mutex);
};

} // namespace corvantis
