#include "platform/LifoWaiters.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// Threads that wait one after another in the line: each says which it is when it wakes.
class LineOfThreads {
public:
    explicit LineOfThreads(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this, i] {
                MutexLock lock(m_mutex);
                LifoWaiters::Waiter& waiter = m_waiters.join(m_mutex);
                const bool woken = m_waiters.waitUntil(m_mutex, waiter, std::chrono::steady_clock::now() + 60s);
                m_order.push_back(woken ? i : -1 - i);
                m_waiters.leave(m_mutex, waiter);
            });
            // Each stands in the line before the next starts.
            EXPECT_TRUE(test::waitUntil([&] { return waiting() == static_cast<std::size_t>(i + 1); }));
        }
    }
    ~LineOfThreads()
    {
        {
            MutexLock lock(m_mutex);
            m_waiters.wakeAll(m_mutex);
        }
        for (auto& thread : m_threads)
            thread.join();
    }

    std::size_t waiting()
    {
        MutexLock lock(m_mutex);
        return m_waiters.waiting(m_mutex);
    }
    // Wakes the newest waiter outside the lock, as a pool does; returns whether one waited.
    bool wakeOne()
    {
        LifoWaiters::Waiter* woken;
        {
            MutexLock lock(m_mutex);
            woken = m_waiters.wakeNewest(m_mutex);
        }
        if (woken)
            woken->wake();
        return woken != nullptr;
    }
    std::vector<int> order()
    {
        MutexLock lock(m_mutex);
        return m_order;
    }

    Mutex m_mutex;
    LifoWaiters m_waiters;

private:
    std::vector<int> m_order;
    std::vector<std::thread> m_threads;
};

TEST(LifoWaitersMtTest, TheThreadThatCameLastIsWokenFirst)
{
    LineOfThreads line(4);
    ASSERT_TRUE(line.wakeOne());
    ASSERT_TRUE(test::waitUntil([&] { return line.order().size() == 1; }));
    ASSERT_TRUE(line.wakeOne());
    ASSERT_TRUE(test::waitUntil([&] { return line.order().size() == 2; }));
    EXPECT_EQ(line.order(), (std::vector<int> { 3, 2 }));
    EXPECT_EQ(line.waiting(), 2u) << "the longest waiting still wait";
}

TEST(LifoWaitersMtTest, AWaitThatTimesOutLeavesTheLineAndNoWakeIsLost)
{
    Mutex mutex;
    LifoWaiters waiters;
    MutexLock lock(mutex);
    LifoWaiters::Waiter& waiter = waiters.join(mutex);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiters.waitUntil(mutex, waiter, start + 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(waiters.waiting(mutex), 0u);
    EXPECT_EQ(waiters.wakeNewest(mutex), nullptr) << "no thread waits";

    // Another thread picks the waiter as soon as it stands in the line: the lock keeps the pick from coming
    // before the wait, where it would find no one.
    std::thread waker([&] {
        MutexLock inner(mutex);
        if (LifoWaiters::Waiter* woken = waiters.wakeNewest(mutex))
            woken->wake();
    });
    EXPECT_TRUE(waiters.waitUntil(mutex, waiter, std::chrono::steady_clock::now() + 60s));
    lock.unlock();
    waker.join();
    lock.lock();
    waiters.leave(mutex, waiter);
    EXPECT_EQ(&waiters.join(mutex), &waiter) << "a thread that ends leaves its waiter for the next";
}

} // namespace
} // namespace corvantis
