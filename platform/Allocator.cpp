#include "platform/Allocator.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <malloc.h>
#include <system_error>
#include <thread>

namespace corvantis {

namespace {

std::atomic<uint64_t> g_burstsEnded { 0 };

} // namespace

bool LimitAllocatorArenas(int count)
{
    return ::mallopt(M_ARENA_MAX, count) == 1;
}

void ReleaseFreeMemory()
{
    // Under a sanitizer's allocator the C library's heap holds nothing to give back, and is never set up by an
    // allocation: the first calls to trim it set it up, and two of them at once find it half made and crash.
    if (kCLibraryAllocator)
        ::malloc_trim(0);
}

void ReleaseBurstMemory()
{
    ReleaseFreeMemory();
    g_burstsEnded.fetch_add(1, std::memory_order_relaxed);
}

void ReturnThreadCache()
{
    if (!kCLibraryAllocator) {
        ReleaseFreeMemory();
        return;
    }
    // The cache keeps up to 7 chunks of each of 64 sizes, from 32 to 1,040 bytes in steps of 16 (a request of
    // n bytes takes a chunk of n + 8 rounded up to 16), and hands out its own first: asking for 7 of each size
    // empties it. Those freed on a thread of their own do not come back to this thread's cache.
    constexpr std::size_t kSizes = 64;
    constexpr std::size_t kPerSize = 7;
    std::array<void*, kSizes * kPerSize> taken {};
    for (std::size_t size = 0; size < kSizes; ++size)
        for (std::size_t i = 0; i < kPerSize; ++i)
            taken[size * kPerSize + i] = std::malloc(24 + 16 * size);
    const auto freeAll = [&taken] {
        for (void* chunk : taken)
            std::free(chunk);
    };
    // Freed there, they land in the helper's own cache, which the C library gives back only as the thread ends,
    // after everything the thread runs itself: a helper that merely told it had freed them would leave them held
    // while the free memory is returned below. Its end is known only by joining it. A helper that has finished
    // but is not joined yet when the process exits counts as a leaked thread only to the thread sanitizer, whose
    // build has an allocator of its own and never gets here. The join allocates nothing on this thread, which
    // would land in the cache just emptied.
    std::thread helper;
    try {
        helper = std::thread(freeAll);
    } catch (const std::system_error&) {
        freeAll(); // no thread to be had: the chunks only go back where they were
    }
    if (helper.joinable())
        helper.join();
    ReleaseFreeMemory();
}

IdleCacheReturn::IdleCacheReturn(std::chrono::milliseconds idleTime)
    : m_idleTime(idleTime)
    , m_burstsSeen(g_burstsEnded.load(std::memory_order_relaxed))
{
}

int IdleCacheReturn::pollTimeout() const
{
    if (!owed())
        return -1;
    return static_cast<int>(
        std::min<std::chrono::milliseconds::rep>(m_idleTime.count(), std::numeric_limits<int>::max()));
}

void IdleCacheReturn::waitedIdle()
{
    if (owed())
        giveBack();
}

void IdleCacheReturn::giveBack()
{
    m_work = 0;
    m_burstsSeen = g_burstsEnded.load(std::memory_order_relaxed);
    ReturnThreadCache();
}

bool IdleCacheReturn::dueAfterBurst() const
{
    return m_work > 0 && g_burstsEnded.load(std::memory_order_relaxed) != m_burstsSeen;
}

void IdleCacheReturn::foundNoWork()
{
    if (dueAfterBurst())
        giveBack();
}

} // namespace corvantis
