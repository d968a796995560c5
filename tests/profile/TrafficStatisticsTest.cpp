/*
 * Tests a per-second traffic counter that reads an injected steady clock. Bytes sent and received
 * go into the second in progress, and GetSeries rolls each ended second into a history that stores
 * only seconds with traffic. It then returns an up series and a down series of fixed length, where
 * a second that is `age` seconds old sits at index kLast - age. Most tests build the counter on a
 * FakeSteadyClock so Advance sets ages to the millisecond; one uses the real clock and one runs
 * across a machine sleep. Totals, connection counts and test-write counters live apart from the
 * history, so Clear and ClearHistory each reset only one side.
 */
#include "core/profile/TrafficStatistics.h"

#include "tests/support/FakeSteadyClock.h"
#include "tests/support/MachineSleep.h"

#include <gtest/gtest.h>

#include <ctime>
#include <numeric>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test::FakeSteadyClock;

// The cases below show age 5999 as the oldest shown and 6000 as not shown, which puts kLast at
// 5999.
constexpr size_t kLast = CTrafficStatistics::kSeriesLength - 1;
constexpr size_t kUp = CTrafficStatistics::kSeriesUp;
constexpr size_t kDown = CTrafficStatistics::kSeriesDown;

// The 0ull start makes std::accumulate add in unsigned long long; a plain 0 would make the running
// sum an int and truncate large byte counts.
uint64_t Sum(const std::vector<uint64_t>& values)
{
    return std::accumulate(values.begin(), values.end(), 0ull);
}

class TrafficStatistics : public ::testing::Test {
protected:
    // The fake clock starts in the middle of a second, as a real one would.
    FakeSteadyClock m_clock { std::chrono::hours(1000) + 300ms };
    // Members are initialized in declaration order, so m_clock exists before its function is
    // handed to the counter.
    CTrafficStatistics m_stats { m_clock.AsFunction() };
};

TEST_F(TrafficStatistics, NoTrafficGivesZeroSeries)
{
    const auto series = m_stats.GetSeries();
    // Both series have their full length even with no traffic, so indexing kLast - age needs no
    // size check.
    ASSERT_EQ(series[kUp].size(), CTrafficStatistics::kSeriesLength);
    ASSERT_EQ(series[kDown].size(), CTrafficStatistics::kSeriesLength);
    EXPECT_EQ(Sum(series[kUp]), 0u);
    EXPECT_EQ(Sum(series[kDown]), 0u);
}

TEST_F(TrafficStatistics, CurrentSecondShowsOnlyOnceItHasEnded)
{
    m_stats.AddSent(100);
    m_stats.AddReceived(7);
    m_clock.Advance(500ms); // still the same second
    m_stats.AddSent(20);
    auto series = m_stats.GetSeries();
    // All 120 bytes sent are still in the open second, 800 ms into it, so neither series shows
    // them.
    EXPECT_EQ(Sum(series[kUp]), 0u);
    EXPECT_EQ(Sum(series[kDown]), 0u);

    // The clock is now 1800 ms into the start's second count, one second later: the traffic second
    // is 1 s old and goes to kLast - 1 as 100 + 20 = 120 up and 7 down.
    m_clock.Advance(1s);
    series = m_stats.GetSeries(); // the call itself rolls the ended second into the history
    EXPECT_EQ(series[kUp][kLast - 1], 120u);
    EXPECT_EQ(series[kDown][kLast - 1], 7u);
    EXPECT_EQ(series[kUp][kLast], 0u);
    EXPECT_EQ(Sum(series[kUp]), 120u);
    EXPECT_EQ(Sum(series[kDown]), 7u);
}

TEST_F(TrafficStatistics, SeriesPositionFollowsTheAge)
{
    struct Case {
        const char* name;
        int64_t age; // seconds between the traffic and the series request
        bool shown;
        size_t historyLength;
    };
    // Display and storage differ by one second: at age 6000 the second is still stored but falls
    // before index 0, and from 6001 it is dropped.
    const Case cases[] = {
        { "one second old", 1, true, 1 },
        { "a minute old", 60, true, 1 },
        { "oldest shown", 5999, true, 1 },
        { "kept but no longer shown", 6000, false, 1 },
        { "dropped", 6001, false, 0 },
        { "long gone", 100000, false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ClearHistory gives each case an empty history, while the fake clock keeps moving forward
        // across cases.
        m_stats.ClearHistory();
        m_stats.AddSent(11);
        m_stats.AddReceived(22);
        m_clock.Advance(std::chrono::seconds(c.age));
        const auto series = m_stats.GetSeries();
        EXPECT_EQ(m_stats.GetHistoryLength(), c.historyLength);
        if (c.shown) {
            // kLast - c.age is computed only for shown cases, where age is at most 5999; for
            // larger ages the size_t index would wrap.
            EXPECT_EQ(series[kUp][kLast - c.age], 11u);
            EXPECT_EQ(series[kDown][kLast - c.age], 22u);
        }
        EXPECT_EQ(Sum(series[kUp]), c.shown ? 11u : 0u);
        EXPECT_EQ(Sum(series[kDown]), c.shown ? 22u : 0u);
    }
}

TEST_F(TrafficStatistics, OnlySecondsWithTrafficAreStoredAndOldOnesDropFirst)
{
    m_stats.AddSent(1); // t
    m_clock.Advance(10s);
    m_stats.AddReceived(2); // t + 10
    m_clock.Advance(3s);
    m_stats.AddSent(3); // t + 13
    m_clock.Advance(1s);
    auto series = m_stats.GetSeries(); // at t + 14
    EXPECT_EQ(m_stats.GetHistoryLength(), 3u);
    // At t + 14 the three stored seconds are 14, 4 and 1 s old.
    EXPECT_EQ(series[kUp][kLast - 14], 1u);
    EXPECT_EQ(series[kDown][kLast - 4], 2u);
    EXPECT_EQ(series[kUp][kLast - 1], 3u);

    m_clock.Advance(std::chrono::seconds(5997)); // now t + 6011: the first two are 6011 and 6001 s old
    series = m_stats.GetSeries();
    // Only the t + 13 second stays, 5998 s old and still within the shown range.
    EXPECT_EQ(m_stats.GetHistoryLength(), 1u);
    EXPECT_EQ(Sum(series[kDown]), 0u);
    EXPECT_EQ(series[kUp][kLast - 5998], 3u);
    EXPECT_EQ(Sum(series[kUp]), 3u);
}

TEST_F(TrafficStatistics, TotalsCountBothDirections)
{
    m_stats.AddSent(1000);
    m_clock.Advance(2s);
    m_stats.AddSent(24);
    m_stats.AddReceived(5);
    // Totals span seconds: 1000 in the first second and 24 two seconds later give 1024, unlike the
    // per-second series.
    EXPECT_EQ(m_stats.GetTotalSent(), 1024u);
    EXPECT_EQ(m_stats.GetTotalReceived(), 5u);
}

TEST_F(TrafficStatistics, ClearKeepsTheGraphAndClearHistoryKeepsTheTotals)
{
    m_stats.AddSent(40);
    m_stats.AddReceived(2);
    m_stats.AddConnection();
    m_stats.AddConnection();
    m_stats.AddFailedConnection();
    m_clock.Advance(1s);

    // The new start time is a wall-clock time_t, so it must fall between this reading and the one
    // taken after Clear.
    const time_t before = time(nullptr);
    m_stats.Clear();
    EXPECT_EQ(m_stats.GetTotalSent(), 0u);
    EXPECT_EQ(m_stats.GetTotalReceived(), 0u);
    EXPECT_EQ(m_stats.GetTotalConnections(), 0u);
    EXPECT_EQ(m_stats.GetFailedConnections(), 0u);
    EXPECT_GE(m_stats.GetStartTime(), before);
    EXPECT_LE(m_stats.GetStartTime(), time(nullptr));
    auto series = m_stats.GetSeries();
    // Clear reset only the totals; the 40 and 2 bytes of the ended second are still in the graph.
    EXPECT_EQ(series[kUp][kLast - 1], 40u);
    EXPECT_EQ(series[kDown][kLast - 1], 2u);

    m_stats.AddSent(9);
    m_stats.ClearHistory();
    // ClearHistory keeps the 9 bytes in the total though it drops them from the open second.
    EXPECT_EQ(m_stats.GetTotalSent(), 9u);
    EXPECT_EQ(m_stats.GetHistoryLength(), 0u);
    m_clock.Advance(1s);
    series = m_stats.GetSeries(); // the second being counted went with the history
    EXPECT_EQ(Sum(series[kUp]), 0u);
    EXPECT_EQ(Sum(series[kDown]), 0u);
}

TEST_F(TrafficStatistics, SampleDueOncePerInterval)
{
    // Asked every 250 ms, as the application's statistics thread does: due at every fourth call.
    for (int call = 1; call <= 16; ++call) {
        SCOPED_TRACE(call);
        m_clock.Advance(250ms);
        // Steps of 250 ms reach the 1000 ms interval on every fourth call, and each due call
        // restarts the interval, so the pattern repeats.
        EXPECT_EQ(m_stats.IsSampleDue(), call % 4 == 0);
    }
}

TEST_F(TrafficStatistics, SampleDueRestartsFromTheCallNotTheSchedule)
{
    m_clock.Advance(999ms);
    EXPECT_FALSE(m_stats.IsIntervalPassed());
    EXPECT_FALSE(m_stats.IsSampleDue());
    m_clock.Advance(1ms);
    EXPECT_TRUE(m_stats.IsIntervalPassed());
    EXPECT_TRUE(m_stats.IsIntervalPassed()); // does not restart the interval
    m_clock.Advance(2500ms); // a late call
    EXPECT_TRUE(m_stats.IsSampleDue());
    // IsSampleDue restarted the interval at 3500 ms, the time of the call, rather than at 2000 ms
    // on a fixed schedule; so it is not due at 4499 ms and is due at 4500 ms.
    EXPECT_FALSE(m_stats.IsIntervalPassed());
    m_clock.Advance(999ms);
    EXPECT_FALSE(m_stats.IsSampleDue());
    m_clock.Advance(1ms);
    EXPECT_TRUE(m_stats.IsSampleDue());
}

TEST(TrafficStatisticsInterval, IntervalIsAParameter)
{
    FakeSteadyClock clock;
    // The second argument sets the interval, here 100 ms: not due at 99 ms, due at exactly 100.
    CTrafficStatistics stats(clock.AsFunction(), 100ms);
    clock.Advance(99ms);
    EXPECT_FALSE(stats.IsSampleDue());
    clock.Advance(1ms);
    EXPECT_TRUE(stats.IsSampleDue());
}

TEST(TrafficStatisticsInterval, RealClockByDefault)
{
    // Without a clock argument the counter uses the real clock; right after construction the
    // interval cannot have passed.
    CTrafficStatistics stats;
    EXPECT_FALSE(stats.IsIntervalPassed());
    stats.AddSent(3);
    EXPECT_EQ(stats.GetTotalSent(), 3u);
}

// A laptop suspended overnight: the traffic of the evening is hours old in the morning, and the graph must not
// show it as the last moments, nor let it set the scale.
TEST(TrafficStatisticsSleep, SecondsBeforeASuspendAgeByTheTimeAsleep)
{
    // RunAcrossMachineSleep returns nothing when it cannot run the body, and the test is then
    // skipped, not failed.
    const std::optional<std::string> seen = test::RunAcrossMachineSleep([](const test::SleepMachine& sleep) {
        CTrafficStatistics stats; // the clock the programs use
        stats.AddSent(500);
        // Waiting for the next second ends the second the 500 bytes went into, so GetSeries shows
        // them.
        test::AwaitNextSecond();
        std::string text = "before: sent " + std::to_string(Sum(stats.GetSeries()[kUp]));
        sleep(8 * 3600);
        const auto series = stats.GetSeries();
        text += "; after the night: sent " + std::to_string(Sum(series[kUp])) + " in "
            + std::to_string(stats.GetHistoryLength()) + " stored seconds";
        stats.AddReceived(700);
        test::AwaitNextSecond();
        // Traffic after waking still lands in a second that shows once it has ended.
        text += "; then: received " + std::to_string(Sum(stats.GetSeries()[kDown]));
        return text;
    });
    if (!seen)
        GTEST_SKIP() << "time namespaces are not available here";
    EXPECT_EQ(*seen, "before: sent 500; after the night: sent 0 in 0 stored seconds; then: received 700");
}

TEST_F(TrafficStatistics, TestWritesAreTakenAndRestarted)
{
    // The calls are counted as well as the bytes: 100, 0 and 500 give a count of 3 and 600 bytes,
    // with the zero-byte call counted.
    m_stats.AddCountAndBytes(100);
    m_stats.AddCountAndBytes(0);
    m_stats.AddCountAndBytes(500);
    EXPECT_EQ(m_stats.TakeCountAndBytes(), std::make_pair(uint64_t { 3 }, uint64_t { 600 }));
    // TakeCountAndBytes resets both numbers, so a second take returns zeros.
    EXPECT_EQ(m_stats.TakeCountAndBytes(), std::make_pair(uint64_t { 0 }, uint64_t { 0 }));
    m_stats.Clear(); // the test writes are not statistics totals
    m_stats.AddCountAndBytes(8);
    // The test-write counters still work after Clear: one call gives a count of 1 and 8 bytes.
    EXPECT_EQ(m_stats.TakeCountAndBytes(), std::make_pair(uint64_t { 1 }, uint64_t { 8 }));
}

} // namespace
} // namespace corvantis
