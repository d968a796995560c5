#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvantis {

// Durations and time-outs are measured on the monotonic clock; wall-clock time is only ever printed.
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The seam through which a class reads the monotonic time, so tests can hand in a clock they move themselves
// (tests/support/FakeSteadyClock.h). An empty one means SteadyClock::now.
using SteadyNow = std::function<SteadyTime()>;

// Whole seconds of the boot-time clock (CLOCK_BOOTTIME): monotonic like SteadyClock, but it keeps counting while
// the machine sleeps, so that lifetimes measured on it (a DNS answer's, the pause between two prompts) run out
// across a suspend as they would awake.
uint64_t BootTimeSeconds();
// The seam through which a class reads BootTimeSeconds, so tests can hand in seconds they move themselves.
using BootSecondsNow = std::function<uint64_t()>;

} // namespace corvantis
