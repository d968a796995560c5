#pragma once

#include "platform/Allocator.h"
#include "platform/Mutex.h"

#include <chrono>

namespace corvantis {

// The waits of a thread that waits for work, which give its allocator cache back when they find none
// (IdleCacheReturn owns the rule; this class applies it, so that a loop only says that it waits and that it
// worked). A wait is bounded by the idle time while a return is owed, and the cache goes back, never under the
// loop's lock, once such a wait has ended with nothing to do.
//
// Thread-safety: belongs to one thread, like the loop it serves.
class IdleWait final {
public:
    explicit IdleWait(std::chrono::milliseconds idleTime = kThreadCacheIdleTime)
        : m_cache(idleTime)
    {
    }
    IdleWait(const IdleWait&) = delete;
    IdleWait& operator=(const IdleWait&) = delete;

    // `amount` pieces of work done: connections accepted, events served, blocks run, calls fired.
    void worked(unsigned amount = 1) { m_cache.worked(amount); }
    // Whether the next idle wait is to give the cache back.
    bool owed() const { return m_cache.owed(); }

    // A wait on descriptors: returns `wait(timeoutMs)`, where `wait` is the loop's poll or epoll_wait and
    // `timeoutMs` the loop's own bound (-1: none), lowered to the idle time while a return is owed. When only that
    // lowered bound ended the wait (it returned 0), the cache goes back.
    template <typename Wait> int onDescriptors(Wait&& wait, int timeoutMs = -1)
    {
        const int idle = m_cache.pollTimeout();
        const bool bounded = idle >= 0 && (timeoutMs < 0 || timeoutMs > idle);
        const int ready = wait(bounded ? idle : timeoutMs);
        if (ready == 0 && bounded)
            m_cache.waitedIdle();
        return ready;
    }

    // For a loop that found no work under `mutex`: when a burst of the engine has ended since this thread last gave
    // its cache back, and it has worked meanwhile, gives the cache back with `mutex` let go meanwhile and returns
    // true; the loop then looks for work again before it waits.
    bool returnAfterBurst(Mutex& mutex) REQUIRES(mutex)
    {
        if (!m_cache.dueAfterBurst())
            return false;
        mutex.unlock();
        m_cache.foundNoWork();
        mutex.lock();
        return true;
    }

    // Waits on `cv` under `mutex` until woken or `deadline` (time_point::max(): no deadline), bounded by the idle
    // time while a return is owed. When that bound ended the wait and `stillIdle()` (called under `mutex`) agrees,
    // the cache goes back with `mutex` let go meanwhile. The loop checks for its work afterwards, as after any wait.
    template <typename StillIdle>
    void waitUntil(CondVar& cv, Mutex& mutex, std::chrono::steady_clock::time_point deadline, StillIdle stillIdle)
        REQUIRES(mutex)
    {
        const bool noDeadline = deadline == std::chrono::steady_clock::time_point::max();
        if (!m_cache.owed() || (!noDeadline && deadline - std::chrono::steady_clock::now() <= m_cache.idleTime())) {
            if (noDeadline)
                cv.wait(mutex);
            else
                (void)cv.waitUntil(mutex, deadline);
            return;
        }
        if (!cv.waitFor(mutex, m_cache.idleTime()) && stillIdle())
            waitedIdle(mutex);
    }
    void waitUntil(CondVar& cv, Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex)
    {
        waitUntil(cv, mutex, deadline, [] { return true; });
    }

    // For a loop that waits in a way of its own under `mutex`, after such a wait ended with nothing to do: gives the
    // cache back if a return is owed, with `mutex` let go meanwhile.
    void waitedIdle(Mutex& mutex) REQUIRES(mutex)
    {
        if (!m_cache.owed())
            return;
        mutex.unlock();
        m_cache.waitedIdle();
        mutex.lock();
    }

private:
    IdleCacheReturn m_cache;
};

} // namespace corvantis
