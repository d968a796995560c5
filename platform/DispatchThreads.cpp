#include "platform/DispatchThreads.h"

#include "platform/IdleWait.h"
#include "platform/Mutex.h"
#include "platform/SystemLog.h"
#include "platform/ThreadName.h"
#include "platform/ThreadSignals.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <map>
#include <pthread.h>
#include <thread>
#include <utility>

namespace corvantis::dispatch_detail {

void prepareLayerThread(const std::string& name)
{
    setCurrentThreadName(name);
    const sigset_t program = ProgramSignals();
    pthread_sigmask(SIG_BLOCK, &program, nullptr);
}

void runGuarded(const std::function<void()>& block, const std::string& where) noexcept
{
    try {
        block();
    } catch (const std::exception& e) {
        // After the log's lines, which are queued. With fprintf, not WriteStandardErrorLine, which builds a
        // string: the exception may be a failed allocation.
        FlushSystemLog();
        std::fprintf(stderr, "Corvantis: exception left a block of \"%s\": %s\n", where.c_str(), e.what());
    } catch (...) {
        FlushSystemLog();
        std::fprintf(stderr, "Corvantis: unknown exception left a block of \"%s\"\n", where.c_str());
    }
}

namespace {

// One thread that fires delayed calls in deadline order. Lives for the whole process (never destroyed, so
// no exit-time join races with calls still pending).
class TimerThread final {
public:
    static TimerThread& instance()
    {
        static TimerThread* timers = new TimerThread();
        return *timers;
    }

    ScheduledCall add(std::chrono::steady_clock::time_point deadline, std::function<void()> fire)
    {
        MutexLock lock(m_mutex);
        const ScheduledCall call { deadline, m_nextSeq++ };
        m_entries.emplace(Key { deadline, call.seq }, std::move(fire));
        if (!m_started) {
            m_started = true;
            std::thread([this] { run(); }).detach();
        }
        m_cv.signal();
        return call;
    }

    void cancel(const ScheduledCall& call)
    {
        std::function<void()> dropped;
        {
            MutexLock lock(m_mutex);
            const auto found = m_entries.find(Key { call.deadline, call.seq });
            if (found == m_entries.end())
                return;
            dropped = std::move(found->second);
            m_entries.erase(found);
        }
        // What the call held (a queue, perhaps its last reference) goes outside the lock.
        dropped = nullptr;
    }

private:
    // The deadline, then the sequence number, which keeps equal deadlines in submission order.
    using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    void run()
    {
        prepareLayerThread("Corvantis timer");
        // Nothing due within the idle time: the calls fired so far may give their memory back.
        IdleWait waits;
        MutexLock lock(m_mutex);
        for (;;) {
            const auto deadline
                = m_entries.empty() ? std::chrono::steady_clock::time_point::max() : m_entries.begin()->first.first;
            if (std::chrono::steady_clock::now() < deadline) {
                if (!waits.returnAfterBurst(m_mutex))
                    waits.waitUntil(m_cv, m_mutex, deadline);
                continue;
            }
            const auto first = m_entries.begin();
            auto fire = std::move(first->second);
            m_entries.erase(first);
            lock.unlock();
            runGuarded(fire, "a delayed call");
            fire = nullptr;
            waits.worked();
            lock.lock();
        }
    }

    Mutex m_mutex;
    CondVar m_cv;
    std::map<Key, std::function<void()>> m_entries GUARDED_BY(m_mutex);
    std::uint64_t m_nextSeq GUARDED_BY(m_mutex) = 0;
    bool m_started GUARDED_BY(m_mutex) = false;
};

} // namespace

ScheduledCall scheduleAt(std::chrono::steady_clock::time_point deadline, std::function<void()> fire)
{
    return TimerThread::instance().add(deadline, std::move(fire));
}

void cancelScheduled(const ScheduledCall& call)
{
    TimerThread::instance().cancel(call);
}

} // namespace corvantis::dispatch_detail
