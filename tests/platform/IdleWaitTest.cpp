/*
 * Checks how IdleWait cuts a wait down to its idle time once worked() has recorded
 * kWorkBeforeCacheReturn units, so that a cache return is owed, and when owed() clears again. A
 * descriptor wait goes through onDescriptors, which passes the timeout it chose to the given
 * callback and returns that callback's result. A condition wait goes through waitUntil.
 * returnAfterBurst pairs with ReleaseBurstMemory.
 */
#include "platform/IdleWait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// A descriptor wait is bounded by the idle time only while a return is owed, never beyond the loop's own bound,
// and only a wait that this bound ended gives the cache back.
TEST(IdleWait, ADescriptorWaitIsBoundedByTheIdleTimeOnlyWhileAReturnIsOwed)
{
    struct Case {
        const char* name;
        unsigned work;
        int loopBound; // -1: none
        int ready; // what the wait returns
        // The timeout the callback must receive. 250 is the idle time set below, and -1 means a
        // wait without bound.
        int expectedTimeout;
        bool owedAfter;
    };
    const Case cases[] = {
        { "no work: waits for ever", 0, -1, 0, -1, false },
        { "little work: the loop's bound", 1, 10, 0, 10, false },
        { "owed: the idle time, then given back", kWorkBeforeCacheReturn, -1, 0, 250, false },
        { "owed, woken by work: kept", kWorkBeforeCacheReturn, -1, 3, 250, true },
        { "owed, a shorter bound of the loop's: kept", kWorkBeforeCacheReturn, 10, 0, 10, true },
        { "owed, a bound of 0: kept", kWorkBeforeCacheReturn, 0, 0, 0, true },
        { "owed, a longer bound of the loop's: the idle time", kWorkBeforeCacheReturn, 5000, 0, 250, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleWait waits(250ms);
        waits.worked(c.work);
        // onDescriptors never passes -2, so a callback that was never called fails the check, even
        // in the case that expects -1.
        int given = -2;
        const int ready = waits.onDescriptors(
            [&](int timeout) {
                given = timeout;
                return c.ready;
            },
            c.loopBound);
        EXPECT_EQ(ready, c.ready);
        EXPECT_EQ(given, c.expectedTimeout);
        EXPECT_EQ(waits.owed(), c.owedAfter);
    }
}

TEST(IdleWait, AConditionWaitGivesTheCacheBackOnlyWhenItsIdleBoundEndedIt)
{
    Mutex mutex;
    CondVar cv;
    // With this far deadline, the idle bound is the only thing that can end the first wait,
    // because nothing notifies cv.
    const auto never = std::chrono::steady_clock::time_point::max();
    {
        SCOPED_TRACE("owed, nothing comes: given back after the idle time");
        IdleWait waits(20ms);
        waits.worked(kWorkBeforeCacheReturn);
        MutexLock lock(mutex);
        const auto start = std::chrono::steady_clock::now();
        waits.waitUntil(cv, mutex, never);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
        EXPECT_FALSE(waits.owed());
    }
    {
        SCOPED_TRACE("owed, but the loop finds work: kept");
        IdleWait waits(20ms);
        waits.worked(kWorkBeforeCacheReturn);
        MutexLock lock(mutex);
        // The extra callback always answers false. The case name reads this as the loop finding
        // work, and the return stays owed.
        waits.waitUntil(cv, mutex, never, [] { return false; });
        EXPECT_TRUE(waits.owed());
    }
    {
        SCOPED_TRACE("owed, a deadline within the idle time: kept");
        IdleWait waits(10s);
        waits.worked(kWorkBeforeCacheReturn);
        MutexLock lock(mutex);
        // The 20 ms deadline ends the wait long before the 10 s idle bound, so the debt is kept.
        waits.waitUntil(cv, mutex, std::chrono::steady_clock::now() + 20ms);
        EXPECT_TRUE(waits.owed());
    }
}

TEST(IdleWait, AfterSomeWorkTheEndOfABurstGivesTheCacheBackOnce)
{
    Mutex mutex;
    IdleWait waits;
    MutexLock lock(mutex);
    // returnAfterBurst is true only after ReleaseBurstMemory has been called and work has been
    // recorded, and it is true just once for that burst.
    EXPECT_FALSE(waits.returnAfterBurst(mutex)) << "no burst ended";
    ReleaseBurstMemory();
    EXPECT_FALSE(waits.returnAfterBurst(mutex)) << "no work";
    waits.worked();
    EXPECT_TRUE(waits.returnAfterBurst(mutex));
    EXPECT_FALSE(waits.returnAfterBurst(mutex)) << "given back already";
}

} // namespace
} // namespace corvantis
