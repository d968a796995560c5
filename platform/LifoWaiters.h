#pragma once

#include "platform/Mutex.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

namespace corvantis {

// The free threads of a pool, waiting for work, woken the last come first.
//
// A condition variable wakes its waiters in turn: under a light, steady load (a block a second, a connect now
// and then) every free thread is woken before its idle time is out, so none ever ends and a pool that grew in a
// burst stays grown for good. Woken newest first, the few threads that came back last take all the work and the
// rest really wait idle, so the idle time sees them.
//
// Every call but Waiter::wake() is made with the pool's mutex held, the one each wait waits on. Waiters live as
// long as this object (a thread that ends leaves its waiter for the next thread), so wake() may be called once
// the mutex is free: a woken thread should not wake only to wait for the mutex its waker still holds.
class LifoWaiters final {
public:
    class Waiter final {
    public:
        void wake() { m_cv.signal(); }

    private:
        friend class LifoWaiters;
        CondVar m_cv;
        bool m_woken = false; // under the pool's mutex
    };

    LifoWaiters() = default;
    LifoWaiters(const LifoWaiters&) = delete;
    LifoWaiters& operator=(const LifoWaiters&) = delete;

    // A waiter for a thread that joins the pool; give it back with leave() as the thread ends.
    Waiter& join([[maybe_unused]] Mutex& mutex) REQUIRES(mutex)
    {
        if (m_spare.empty())
            return m_all.emplace_back();
        Waiter& waiter = *m_spare.back();
        m_spare.pop_back();
        return waiter;
    }

    void leave([[maybe_unused]] Mutex& mutex, Waiter& waiter) REQUIRES(mutex) { m_spare.push_back(&waiter); }

    // Waits until wakeNewest() picks `waiter` or `deadline` passes; true when picked. The caller then looks for
    // work itself: another thread may have taken it first. Spurious wake-ups (a late wake() meant for the
    // waiter's earlier owner, say) do not end the wait.
    template <typename Clock, typename Duration>
    bool waitUntil(Mutex& mutex, Waiter& waiter, const std::chrono::time_point<Clock, Duration>& deadline)
        REQUIRES(mutex)
    {
        waiter.m_woken = false;
        m_line.push_back(&waiter);
        while (!waiter.m_woken)
            if (!waiter.m_cv.waitUntil(mutex, deadline))
                break;
        if (waiter.m_woken)
            return true;
        // Timed out: the longest waiting stand at the front of the line, so the search is short.
        m_line.erase(std::find(m_line.begin(), m_line.end(), &waiter));
        return false;
    }

    // Takes the thread that began waiting last out of the line; call wake() on what it returns (nullptr when no
    // thread waits), best once the mutex is free.
    Waiter* wakeNewest([[maybe_unused]] Mutex& mutex) REQUIRES(mutex)
    {
        if (m_line.empty())
            return nullptr;
        Waiter* waiter = m_line.back();
        m_line.pop_back();
        waiter->m_woken = true;
        return waiter;
    }

    // Wakes every waiting thread, under the mutex (rare: a changed setting each must look at).
    void wakeAll([[maybe_unused]] Mutex& mutex) REQUIRES(mutex)
    {
        for (Waiter* waiter : m_line) {
            waiter->m_woken = true;
            waiter->wake();
        }
        m_line.clear();
    }

    std::size_t waiting([[maybe_unused]] Mutex& mutex) const REQUIRES(mutex) { return m_line.size(); }

private:
    std::deque<Waiter> m_all; // stable addresses: waiters are handed out by reference
    std::vector<Waiter*> m_spare;
    std::vector<Waiter*> m_line; // the waiting threads, longest waiting first
};

} // namespace corvantis
