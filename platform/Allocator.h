#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace corvantis {

// The C allocator's process-wide knobs that a program serving thousands of short-lived threads needs.
//
// By default the allocator gives each of up to eight arenas per CPU to the threads that allocate at once, and
// memory those threads freed stays in their arena, where trimming never returns it to the system (only the
// main arena is trimmed). After a burst of connections the process would keep the burst's memory for good.

// Lets all threads share at most `count` arenas (each thread keeps its small per-thread cache). Takes full
// effect only before the ninth thread allocates: call it early at program start. False when the allocator
// refused it.
bool LimitAllocatorArenas(int count);

// Returns the free memory of the allocator's arenas to the system. Takes the arenas' locks while it walks
// them: for the moment a burst has ended, not for every allocation.
void ReleaseFreeMemory();

// ReleaseFreeMemory once a burst of work has ended, and asks the threads that wait for work with an
// IdleCacheReturn to give their caches back at their next moment without work (foundNoWork), even those that
// never wait the whole idle time because a periodic task wakes them.
void ReleaseBurstMemory();

// Whether malloc and free are the C library's, whose per-thread caches ReturnThreadCache gives back. A sanitizer
// build replaces them with an allocator of its own, whose caches nothing here reaches: ReturnThreadCache then only
// returns the free memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCLibraryAllocator = false;
#else
inline constexpr bool kCLibraryAllocator = true;
#endif

// Gives the chunks the calling thread's own allocator cache holds back to their arena, then returns the free
// memory to the system (ReleaseFreeMemory). Each thread keeps the small chunks it freed last for its own next
// allocations, for as long as it lives: after a burst, each of them holds on to a page whose rest is free, and
// trimming cannot return those pages. A thread that ends gives its cache back by itself; one that lives on
// keeps it. Costs a few hundred allocations and a short-lived thread: for a thread gone idle, not a busy one.
void ReturnThreadCache();

// How long a thread that waits for work waits with nothing to do, after it last worked, before it gives its
// cache back (IdleCacheReturn).
inline constexpr std::chrono::milliseconds kThreadCacheIdleTime { 1000 };
// How much work (IdleCacheReturn::worked) a thread does between two returns of its cache. A return costs about a
// millisecond of CPU on a fragmented heap; a thread woken for a connection every few seconds would pay it for
// each connection to give back a few chunks.
inline constexpr unsigned kWorkBeforeCacheReturn = 64;

// For a thread that waits for work: gives its cache back (ReturnThreadCache) once it has waited the idle time
// with nothing to do after a burst of work of its own (kWorkBeforeCacheReturn), or when it finds no work after
// any work once a burst of the engine has ended (ReleaseBurstMemory: rare, and one block may free a burst's
// records), and not again until it has worked anew. The loop calls worked() after work, bounds its waits while
// owed() by idleTime() (pollTimeout() for poll and epoll_wait), calls waitedIdle() when such a wait ended with
// nothing to do, and may call foundNoWork() whenever it is about to wait. Belongs to one thread; never hold a lock
// across waitedIdle() or foundNoWork() that another thread may want meanwhile.
class IdleCacheReturn final {
public:
    explicit IdleCacheReturn(std::chrono::milliseconds idleTime = kThreadCacheIdleTime);

    // `amount` pieces of work done: connections accepted, events served, blocks run, calls fired.
    void worked(unsigned amount = 1)
    {
        m_work = std::min(kWorkBeforeCacheReturn, m_work + std::min(amount, kWorkBeforeCacheReturn));
    }
    bool owed() const { return m_work >= kWorkBeforeCacheReturn; }
    std::chrono::milliseconds idleTime() const { return m_idleTime; }
    // The idle time in milliseconds while owed, else -1: no limit.
    int pollTimeout() const;
    // Gives the cache back if owed.
    void waitedIdle();
    // Whether foundNoWork() would give the cache back: some work, and a burst has ended since the last return.
    bool dueAfterBurst() const;
    // Gives the cache back if dueAfterBurst().
    void foundNoWork();

private:
    void giveBack();

    const std::chrono::milliseconds m_idleTime;
    unsigned m_work = 0; // since the last return, up to kWorkBeforeCacheReturn
    uint64_t m_burstsSeen;
};

} // namespace corvantis
