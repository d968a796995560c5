#pragma once

// Helpers the dispatch layer's own threads share. Not for use outside platform/.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace corvantis::dispatch_detail {

// Names the calling thread, cut to the 15 bytes the kernel keeps (never inside a UTF-8 sequence), and blocks
// the asynchronous signals on it, so that process signals reach the program's own threads and never interrupt
// the layer's waits. Faults (SIGSEGV, SIGBUS, ...) stay unblocked so crash reports still work.
void prepareLayerThread(const std::string& name);

// Runs `block`; an exception it throws is written to standard error with the queue label `where`, never passed on.
void runGuarded(const std::function<void()>& block, const std::string& where) noexcept;

// A call scheduleAt took, for cancelScheduled.
struct ScheduledCall {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t seq = 0;
};

// Calls `fire` on the layer's timer thread once `deadline` has passed. `fire` must be short (it only submits).
ScheduledCall scheduleAt(std::chrono::steady_clock::time_point deadline, std::function<void()> fire);
// Drops the call unless it has been taken to fire: `fire` and what it holds are destroyed now, on the calling
// thread. Does nothing for a call that fired or is firing.
void cancelScheduled(const ScheduledCall& call);

} // namespace corvantis::dispatch_detail
