/*
 * Keeps running byte totals and a per-second history of sent and received bytes for a graph.
 * AddSent, AddReceived and GetSeries each take the mutex and roll the second first. When the
 * clock's whole second has changed, the finished second is appended if it had traffic, and samples
 * that have grown too old are dropped. GetSeries places each kept sample by its age. The
 * connection counters, test-write counters, start time and last-sample tick are separate atomics
 * and need no lock.
 */
#include "core/profile/TrafficStatistics.h"

#include <time.h>

namespace corvantis {

namespace {

int64_t ToTicks(std::chrono::steady_clock::time_point time)
{
    // The count is in steady_clock duration units, so IsIntervalPassed and IsSampleDue can rebuild
    // a time_point from the stored m_LastSample.
    return time.time_since_epoch().count();
}

uint64_t WholeSeconds(std::chrono::steady_clock::time_point time)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // A clock reading before its epoch counts as second 0, so the unsigned value never wraps.
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

} // namespace

CTrafficStatistics::CTrafficStatistics(Clock clock, std::chrono::milliseconds sampleInterval)
    : m_Clock(std::move(clock))
    , m_SampleInterval(sampleInterval)
    , m_StartTime(time(nullptr))
    , m_LastSample(ToTicks(Now()))
{
    // This leaves m_CurrentSecond at 0 with empty counters. The first roll therefore stores
    // nothing and jumps straight to the real second.
    ClearHistory();
}

// The boot-time clock, which keeps counting while the machine sleeps: after a night's suspend the graph must
// show the seconds before it as hours old, not as the last moments. Readings are only compared with each other.
std::chrono::steady_clock::time_point CTrafficStatistics::Now() const
{
    if (m_Clock)
        return m_Clock();
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

void CTrafficStatistics::RollSecondLocked()
{
    const uint64_t now = WholeSeconds(Now());
    if (now == m_CurrentSecond)
        return;
    // A second without traffic is not stored: idle time costs nothing.
    if (m_SentThisSecond != 0 || m_ReceivedThisSecond != 0)
        m_History.push_back(Sample { m_CurrentSecond, m_SentThisSecond, m_ReceivedThisSecond });
    m_SentThisSecond = 0;
    m_ReceivedThisSecond = 0;
    m_CurrentSecond = now;
    // Ageing runs only when a second changes, and it is measured against the new second.
    DropOldSamplesLocked(now);
}

void CTrafficStatistics::DropOldSamplesLocked(uint64_t now)
{
    // The first test keeps a sample stamped after `now` from wrapping into a huge age. With now
    // 7000, second 999 (age 6001) is dropped and second 1000 (age 6000) stays.
    while (!m_History.empty() && now >= m_History.front().second && now - m_History.front().second >= kHistorySeconds)
        m_History.pop_front();
}

void CTrafficStatistics::AddSent(uint64_t bytes)
{
    MutexLock lock(m_Lock);
    RollSecondLocked();
    m_SentThisSecond += bytes;
    m_TotalSent += bytes;
}

void CTrafficStatistics::AddReceived(uint64_t bytes)
{
    MutexLock lock(m_Lock);
    RollSecondLocked();
    m_ReceivedThisSecond += bytes;
    m_TotalReceived += bytes;
}

CTrafficStatistics::Series CTrafficStatistics::GetSeries()
{
    Series series { std::vector<uint64_t>(kSeriesLength, 0), std::vector<uint64_t>(kSeriesLength, 0) };
    MutexLock lock(m_Lock);
    RollSecondLocked();
    for (const Sample& sample : m_History) {
        // Samples later than the current second have no slot and are skipped.
        if (sample.second > m_CurrentSecond)
            continue;
        const uint64_t age = m_CurrentSecond - sample.second;
        if (age < kSeriesLength) {
            // With current second 1000, a sample from second 995 (age 5) lands at index 5994. A
            // sample of age 6000 is still held but falls outside the series.
            series[kSeriesUp][kSeriesLength - 1 - age] = sample.sent;
            series[kSeriesDown][kSeriesLength - 1 - age] = sample.received;
        }
    }
    return series;
}

// Takes the mutex: additions may run at the same time, and a total must never be seen half cleared.
void CTrafficStatistics::Clear()
{
    {
        MutexLock lock(m_Lock);
        m_TotalSent = 0;
        m_TotalReceived = 0;
    }
    m_TotalConnections.store(0, std::memory_order_relaxed);
    m_FailedConnections.store(0, std::memory_order_relaxed);
    m_StartTime.store(time(nullptr), std::memory_order_relaxed);
}

void CTrafficStatistics::ClearHistory()
{
    MutexLock lock(m_Lock);
    m_History = {};
    m_CurrentSecond = 0;
    m_SentThisSecond = 0;
    m_ReceivedThisSecond = 0;
}

bool CTrafficStatistics::IsIntervalPassed() const
{
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_LastSample.load(std::memory_order_relaxed)));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - last) >= m_SampleInterval;
}

bool CTrafficStatistics::IsSampleDue()
{
    const auto now = Now();
    int64_t last = m_LastSample.load(std::memory_order_relaxed);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last)));
    // With a 1000 ms interval, a last sample 2.5 s ago gives 2500 ms elapsed, so the exchange is
    // tried. If another thread already moved m_LastSample, `last` no longer matches and the result
    // is false.
    if (elapsed < m_SampleInterval)
        return false;
    // Of several threads asking at once, one starts the next interval and is told the sample is due.
    return m_LastSample.compare_exchange_strong(last, ToTicks(now), std::memory_order_relaxed);
}

uint64_t CTrafficStatistics::GetTotalSent() const
{
    MutexLock lock(m_Lock);
    return m_TotalSent;
}

uint64_t CTrafficStatistics::GetTotalReceived() const
{
    MutexLock lock(m_Lock);
    return m_TotalReceived;
}

size_t CTrafficStatistics::GetHistoryLength() const
{
    MutexLock lock(m_Lock);
    return m_History.size();
}

void CTrafficStatistics::AddCountAndBytes(uint64_t bytes)
{
    m_TestWriteCount.fetch_add(1, std::memory_order_relaxed);
    m_TestWriteBytes.fetch_add(bytes, std::memory_order_relaxed);
}

std::pair<uint64_t, uint64_t> CTrafficStatistics::TakeCountAndBytes()
{
    const uint64_t count = m_TestWriteCount.exchange(0, std::memory_order_relaxed);
    const uint64_t bytes = m_TestWriteBytes.exchange(0, std::memory_order_relaxed);
    return { count, bytes };
}

} // namespace corvantis
