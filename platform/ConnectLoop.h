#pragma once

#include "platform/Mutex.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvantis {

// Waits, on one thread for all of them, for the sockets of connects that go on without a thread of their own: a
// non-blocking connect and its proxy's handshake, step by step as the socket becomes ready. A connect that waited
// on a thread of its own slept once for each reply of its proxy and handed its connection to that thread first;
// here the readiness of many connects comes in one wait. The listeners the connections come from may be watched
// here too (with no deadline): a connection is then taken, and its connect begun, on the thread that runs the
// connect, with nothing handed over on the way.
//
// Each watched socket has a step, called on the loop's thread whenever the socket may have become readable or
// writable (edge-triggered: the step reads and writes until the socket would wait), and once when its deadline
// passes; the step answers whether the wait is over. The loop then stops watching the socket and calls the
// socket's finish, which may hand the socket on or close it: from then on the loop never touches its number.
//
// The thread starts with the first socket to watch and ends after `idleTime` without any, so an idle engine holds
// none; while it watches sockets it gives its allocator cache back when idle.
//
// Whatever else waits for descriptors without blocking may be watched here as well, such as an epoll instance of
// its own: the splice pump's flows move their bytes on the thread their connects ran on.
//
// Thread-safety: watch() from any thread, the steps included. Steps and finishes run on the loop's thread, one at
// a time, outside the loop's lock.
class ConnectLoop final {
public:
    // The step: `deadlinePassed` when the socket's deadline has passed, and then the wait is over whatever it
    // answers. True when the wait is over.
    using Step = std::function<bool(bool deadlinePassed)>;
    using Finish = std::function<void()>;

    static constexpr std::chrono::milliseconds kIdleTime { 1000 };

    // The process's loop; never destroyed, as connects may still finish while the process exits.
    static ConnectLoop& instance();
    // The loop whose thread calls (from a step, a finish or a task), so that a connect begun there stays on that
    // thread; instance() from any other thread.
    static ConnectLoop& forThisThread();

    explicit ConnectLoop(std::chrono::milliseconds idleTime = kIdleTime);
    // Stops the thread; the steps and finishes of sockets still watched are dropped uncalled.
    ~ConnectLoop();
    ConnectLoop(const ConnectLoop&) = delete;
    ConnectLoop& operator=(const ConnectLoop&) = delete;

    // What makes a socket's step run: a connect and its handshake wait for room as well as for input; a socket
    // that only waits for an answer, for input alone, so that its room (there at once) costs no call.
    enum class Readiness { InputOrOutput, Input };

    // Watches `fd` (a non-blocking socket, which its owner keeps open until `finish` ran) until `step` says the
    // wait is over, then calls `finish`. False, with errno set and nothing called, when the socket cannot be
    // watched or the loop has no thread.
    bool watch(int fd, std::chrono::steady_clock::time_point deadline, Step step, Finish finish,
        Readiness readiness = Readiness::InputOrOutput);

    // Runs `task` on the loop's thread, before its next wait: a connect started there leaves the thread that
    // asked for it free for its next connection. False, with errno set and nothing run, when the loop has no thread.
    bool post(std::function<void()> task);

    // Sockets watched now.
    std::size_t count() const;

    // Whether the calling thread is the loop's: a step, a finish or a task runs now.
    bool isLoopThread() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        uint64_t id = 0;
        int fd = -1;
        Clock::time_point deadline;
        Step step;
        Finish finish;
        bool over = false;
        // Registered with epoll: only then may its deadline end it (its events come only then anyway).
        std::atomic<bool> armed { false };
    };
    using EntryPtr = std::shared_ptr<Entry>;

    // Whether the loop takes work: it has its descriptors, is not stopping, and its thread runs (started here
    // when it does not); false, with errno, when not.
    bool admit() REQUIRES(m_mutex);
    // Starts the loop's thread unless it runs; false, with errno, when it cannot.
    bool startThread() REQUIRES(m_mutex);
    // Wakes the loop from its wait, once, when it sleeps.
    bool needsWake() REQUIRES(m_mutex);
    void wake();
    void run();
    // The wait's time-out in milliseconds: until the nearest deadline, `idleTime` with nothing watched.
    int waitTimeout(Clock::time_point now) REQUIRES(m_mutex);
    // Calls the step of `entry` and, when its wait is over, forgets the socket and calls its finish.
    void serve(const EntryPtr& entry, Clock::time_point now);

    const std::chrono::milliseconds m_idleTime;
    UniqueFd m_epoll;
    UniqueFd m_wake; // an eventfd: a deadline nearer than the sleeping loop's own wake-up
    mutable Mutex m_mutex;
    std::unordered_map<uint64_t, EntryPtr> m_entries GUARDED_BY(m_mutex);
    std::set<std::pair<Clock::time_point, uint64_t>> m_deadlines GUARDED_BY(m_mutex);
    uint64_t m_nextId GUARDED_BY(m_mutex) = 1;
    bool m_running GUARDED_BY(m_mutex) = false;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    // When the sleeping loop wakes by itself; none while it does not sleep.
    std::optional<Clock::time_point> m_wakesAt GUARDED_BY(m_mutex);
    bool m_wakeSent GUARDED_BY(m_mutex) = false;
    std::vector<std::function<void()>> m_tasks GUARDED_BY(m_mutex);
    std::thread m_thread GUARDED_BY(m_mutex);
};

} // namespace corvantis
