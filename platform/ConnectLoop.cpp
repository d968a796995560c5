#include "platform/ConnectLoop.h"

#include "platform/IdleWait.h"
#include "platform/ThreadName.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

namespace corvantis {

namespace {

// The wake-up's registration; the sockets' ids start at 1.
constexpr uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 64;

// The loop whose thread this is.
thread_local ConnectLoop* t_loop = nullptr;

} // namespace

ConnectLoop& ConnectLoop::instance()
{
    static ConnectLoop* loop = new ConnectLoop();
    return *loop;
}

ConnectLoop& ConnectLoop::forThisThread()
{
    return t_loop ? *t_loop : instance();
}

ConnectLoop::ConnectLoop(std::chrono::milliseconds idleTime)
    : m_idleTime(idleTime)
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    , m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_epoll.get() >= 0 && m_wake.get() >= 0) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u64 = kWakeId;
        if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, m_wake.get(), &event) != 0)
            m_wake.reset();
    }
}

ConnectLoop::~ConnectLoop()
{
    std::thread thread;
    {
        MutexLock lock(m_mutex);
        m_stopping = true;
        thread = std::move(m_thread);
    }
    if (m_wake.get() >= 0) {
        const uint64_t one = 1;
        (void)!::write(m_wake.get(), &one, sizeof one);
    }
    if (thread.joinable())
        thread.join();
}

std::size_t ConnectLoop::count() const
{
    MutexLock lock(m_mutex);
    return m_entries.size();
}

bool ConnectLoop::isLoopThread() const
{
    return t_loop == this;
}

bool ConnectLoop::admit()
{
    if (m_epoll.get() < 0 || m_wake.get() < 0) {
        errno = EMFILE;
        return false;
    }
    if (m_stopping) {
        errno = ESHUTDOWN;
        return false;
    }
    return startThread();
}

bool ConnectLoop::startThread()
{
    if (m_running)
        return true;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        errno = e.code().value();
        return false;
    }
    m_running = true;
    return true;
}

bool ConnectLoop::needsWake()
{
    if (!m_wakesAt || m_wakeSent)
        return false;
    m_wakeSent = true;
    return true;
}

void ConnectLoop::wake()
{
    const uint64_t one = 1;
    (void)!::write(m_wake.get(), &one, sizeof one);
}

bool ConnectLoop::post(std::function<void()> task)
{
    bool wakeNow = false;
    {
        MutexLock lock(m_mutex);
        if (!admit())
            return false;
        m_tasks.push_back(std::move(task));
        wakeNow = needsWake();
    }
    if (wakeNow)
        wake();
    return true;
}

bool ConnectLoop::watch(int fd, Clock::time_point deadline, Step step, Finish finish, Readiness readiness)
{
    auto entry = std::make_shared<Entry>();
    entry->fd = fd;
    entry->deadline = deadline;
    entry->step = std::move(step);
    entry->finish = std::move(finish);
    uint64_t id = 0;
    {
        MutexLock lock(m_mutex);
        if (!admit())
            return false;
        id = m_nextId++;
        entry->id = id;
        // Listed before it is registered: the loop finds the entry of every event it gets.
        m_entries.emplace(id, entry);
        m_deadlines.emplace(deadline, id);
    }
    // Registered outside the lock: the loop, woken by the socket at once, would otherwise wait for it.
    epoll_event event {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (readiness == Readiness::InputOrOutput ? EPOLLOUT : 0u);
    event.data.u64 = id;
    if (::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        const int error = errno;
        MutexLock lock(m_mutex);
        m_deadlines.erase({ deadline, id });
        m_entries.erase(id);
        errno = error;
        return false;
    }
    entry->armed.store(true, std::memory_order_release);
    bool wakeNow = false;
    {
        MutexLock lock(m_mutex);
        // A loop that sleeps past this deadline wakes for it.
        wakeNow = m_wakesAt && deadline < *m_wakesAt && needsWake();
    }
    if (wakeNow)
        wake();
    return true;
}

int ConnectLoop::waitTimeout(Clock::time_point now)
{
    const Clock::time_point until = m_deadlines.empty() ? now + m_idleTime : m_deadlines.begin()->first;
    m_wakesAt = until;
    if (until <= now)
        return 0;
    // Rounded up: a wait that ends before the deadline would only wait again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<int64_t>(left, 60000));
}

void ConnectLoop::run()
{
    setCurrentThreadName("Corvantis connect loop");
    t_loop = this;
    std::array<epoll_event, kEventsPerWait> events {};
    std::vector<EntryPtr> ready;
    std::vector<std::function<void()>> tasks;
    // A loop with sockets watched for good (a listener) never ends for want of work: it gives its allocator
    // cache back when idle instead.
    IdleWait waits;
    for (;;) {
        int timeout = 0;
        bool watching = false;
        {
            MutexLock lock(m_mutex);
            if (m_stopping)
                return;
            timeout = m_tasks.empty() ? waitTimeout(Clock::now()) : 0;
            watching = !m_entries.empty();
        }
        const auto wait = [&](int milliseconds) {
            return ::epoll_wait(m_epoll.get(), events.data(), kEventsPerWait, milliseconds);
        };
        const int count = watching ? waits.onDescriptors(wait, timeout) : wait(timeout);
        const Clock::time_point now = Clock::now();
        ready.clear();
        {
            MutexLock lock(m_mutex);
            m_wakesAt.reset();
            m_wakeSent = false;
            if (m_stopping)
                return;
            tasks.swap(m_tasks);
            for (int i = 0; i < count; ++i) {
                if (events[i].data.u64 == kWakeId) {
                    uint64_t value = 0;
                    (void)!::read(m_wake.get(), &value, sizeof value);
                    continue;
                }
                const auto found = m_entries.find(events[i].data.u64);
                if (found != m_entries.end())
                    ready.push_back(found->second);
            }
            for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first <= now; ++it) {
                const EntryPtr& entry = m_entries.at(it->second);
                if (entry->armed.load(std::memory_order_acquire))
                    ready.push_back(entry);
            }
            if (ready.empty() && tasks.empty() && m_entries.empty() && count == 0) {
                // Nothing watched for the idle time: the thread ends, and the next watch starts another. Nobody
                // waits for this one: it touches nothing of the loop's once it has let go of the lock.
                m_running = false;
                m_thread.detach();
                return;
            }
        }
        if (!ready.empty() || !tasks.empty())
            waits.worked(static_cast<unsigned>(ready.size() + tasks.size()));
        for (const EntryPtr& entry : ready)
            serve(entry, now);
        // What the steps and tasks hold (a connection's objects) goes now, not at the next wake-up.
        ready.clear();
        for (const auto& task : tasks)
            task();
        tasks.clear();
    }
}

void ConnectLoop::serve(const EntryPtr& entry, Clock::time_point now)
{
    // A socket both ready and past its deadline comes twice in one round; its wait may be over after the first.
    if (entry->over)
        return;
    const bool passed = entry->deadline <= now;
    if (!entry->step(passed) && !passed)
        return;
    entry->over = true;
    {
        MutexLock lock(m_mutex);
        m_deadlines.erase({ entry->deadline, entry->id });
        m_entries.erase(entry->id);
    }
    // Still open (its owner keeps it until the finish): the number is the socket's own.
    (void)::epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, entry->fd, nullptr);
    const Finish finish = std::move(entry->finish);
    entry->step = nullptr;
    finish();
}

} // namespace corvantis
