#pragma once

#include <atomic>
#include <utility>

namespace corvantis {

// Runs a piece of code once per object, however many threads ask at the same time.
//
// Made for objects there are many of, each asked once or twice in its life (a connection's lazily made
// parts): it is four bytes, and neither the first call nor the later ones make a system call unless another
// thread is waiting for the code at that moment. (The standard library's once flag wakes possible waiters with
// a system call on every first completion.)
//
// Thread-safety: run() may be called from any thread; callers that arrive while the code runs wait for it to
// finish, and see what it wrote. The object must outlive every call.
class Once final {
public:
    Once() = default;
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    // Calls `fn` if no earlier call of run() on this object completed it. If `fn` throws, the exception reaches
    // this caller and the next call of run() tries again (one of the callers waiting meanwhile, if any).
    template <typename F> void run(F&& fn)
    {
        int state = m_state.load(std::memory_order_acquire);
        for (;;) {
            if (state == kDone)
                return;
            if (state == kRunning) {
                m_state.wait(kRunning, std::memory_order_acquire);
                state = m_state.load(std::memory_order_acquire);
                continue;
            }
            if (m_state.compare_exchange_weak(state, kRunning, std::memory_order_acquire))
                break;
        }
        try {
            std::forward<F>(fn)();
        } catch (...) {
            finish(kIdle);
            throw;
        }
        finish(kDone);
    }

private:
    enum : int { kIdle, kRunning, kDone };

    void finish(int state)
    {
        m_state.store(state, std::memory_order_release);
        // Without waiters this is no system call.
        m_state.notify_all();
    }

    std::atomic<int> m_state { kIdle };
};

} // namespace corvantis
