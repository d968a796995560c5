#pragma once

#include "platform/Mutex.h"

#include <memory>

namespace corvantis {

// Whether an object still lives, and how many of its callbacks run now. Callbacks that may arrive on any thread
// after their owner began to go (IPC replies, manager completions, posted tasks, queued blocks) hold the gate by a
// std::shared_ptr and enter it for as long as they run; the owner closes it before it lets go of anything they
// reach: close() lets no callback in any more and waits for those inside, so none runs after it returns.
//
// Thread-safety: every member may be called from any thread. close() must not be called from inside an entry of
// the same gate (it would wait for itself), nor while a callback inside waits for the closing thread.
class LifeGate {
public:
    // One callback's stay inside the gate; false when the gate was closed before it came.
    class Entry {
    public:
        explicit Entry(std::shared_ptr<LifeGate> gate)
            : m_gate(std::move(gate))
        {
            MutexLock lock(m_gate->m_mutex);
            m_entered = m_gate->m_alive;
            if (m_entered)
                ++m_gate->m_active;
        }
        ~Entry()
        {
            if (!m_entered)
                return;
            MutexLock lock(m_gate->m_mutex);
            if (--m_gate->m_active == 0)
                m_gate->m_idle.signalAll();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        const std::shared_ptr<LifeGate> m_gate;
        bool m_entered = false;
    };

    // Lets no callback in any more and waits for the running ones. Later calls return at once.
    void close()
    {
        MutexLock lock(m_mutex);
        m_alive = false;
        m_idle.wait(m_mutex, [this] {
            m_mutex.assertHeld();
            return m_active == 0;
        });
    }

private:
    Mutex m_mutex;
    CondVar m_idle;
    bool m_alive GUARDED_BY(m_mutex) = true;
    int m_active GUARDED_BY(m_mutex) = 0;
};

} // namespace corvantis
