#include "platform/Allocator.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

// Bytes the allocator counts as in use: what a thread's cache holds is among them, for the arena has not got it.
// Signed, so that memory another thread still holds makes a difference negative instead of huge.
std::ptrdiff_t BytesInUse()
{
    return static_cast<std::ptrdiff_t>(::mallinfo2().uordblks);
}

TEST(ThreadCache, ReturnThreadCacheGivesBackTheChunksTheThreadFreedLast)
{
    if (!kCLibraryAllocator)
        GTEST_SKIP() << "a sanitizer's allocator replaces the one this is about";
    struct Case {
        const char* name;
        std::size_t size;
    };
    // The smallest size the cache holds, one in between, and the largest.
    const Case cases[] = { { "small", 24 }, { "middle", 500 }, { "largest cached", 1032 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ptrdiff_t held = 0;
        std::ptrdiff_t returned = 0;
        // On a thread of its own, so that its cache holds nothing else of this size to begin with.
        std::thread([&] {
            // Once beforehand: a helper's first arena and stack stay for the next one, and are not what this is
            // about.
            ReturnThreadCache();
            std::array<void*, 7> chunks {};
            for (void*& chunk : chunks)
                chunk = std::malloc(c.size);
            const std::ptrdiff_t allocated = BytesInUse();
            for (void* chunk : chunks)
                std::free(chunk);
            held = allocated - BytesInUse();
            ReturnThreadCache();
            returned = allocated - BytesInUse();
        }).join();
        // Freed into the thread's cache, the chunks still count as in use; given back, they do not.
        EXPECT_LT(held, static_cast<std::ptrdiff_t>(c.size));
        EXPECT_GE(returned, static_cast<std::ptrdiff_t>(7 * c.size));
    }
}

TEST(ThreadCache, AThreadWaitingForWorkGivesItsCacheBackOnceAfterABurstOfWork)
{
    struct Case {
        const char* name;
        unsigned work;
        bool burstEnded;
        bool owed; // the idle time bounds the next wait
        bool dueAfterBurst;
    };
    const Case cases[] = {
        { "no work", 0, true, false, false },
        { "a little work, no burst ended", 1, false, false, false },
        { "a little work, then a burst ended", 1, true, false, true },
        { "almost a burst of work", kWorkBeforeCacheReturn - 1, false, false, false },
        { "a burst of work, no burst ended", kWorkBeforeCacheReturn, false, true, false },
        { "a burst of work, then a burst ended", kWorkBeforeCacheReturn, true, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdleCacheReturn cache;
        EXPECT_EQ(cache.pollTimeout(), -1);
        // Counted one piece at a time and in one amount alike.
        for (unsigned i = 0; i < c.work / 2; ++i)
            cache.worked();
        cache.worked(c.work - c.work / 2);
        EXPECT_EQ(cache.owed(), c.owed);
        EXPECT_EQ(cache.pollTimeout(), c.owed ? static_cast<int>(cache.idleTime().count()) : -1);
        if (c.burstEnded)
            ReleaseBurstMemory();
        EXPECT_EQ(cache.dueAfterBurst(), c.dueAfterBurst);
        cache.foundNoWork();
        // Given back after the engine's burst: nothing more until the thread works again.
        EXPECT_FALSE(cache.dueAfterBurst());
        EXPECT_EQ(cache.owed(), c.owed && !c.dueAfterBurst);
        cache.waitedIdle();
        EXPECT_FALSE(cache.owed());
        EXPECT_EQ(cache.pollTimeout(), -1);
        if (c.owed || c.dueAfterBurst) {
            // Given back: work counts anew.
            cache.worked(kWorkBeforeCacheReturn - 1);
            EXPECT_FALSE(cache.owed());
        }
    }
}

// Free memory is given back from whichever threads end a burst or an idle wait, and these may do so at the same
// moment as the first ones in the process. Run in a process of its own, so that nothing has given any back yet.
TEST(FreeMemory, ManyThreadsGiveItBackAtOnceInAFreshProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int kThreads = 16;
            std::atomic<int> ready { 0 };
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&ready] {
                    ++ready;
                    while (ready.load() < kThreads)
                        std::this_thread::yield();
                    ReleaseFreeMemory();
                });
            for (auto& thread : threads)
                thread.join();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace corvantis
