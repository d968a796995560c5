#include "platform/SystemLog.h"

#include "platform/Mutex.h"
#include "platform/ThreadName.h"
#include "platform/ThreadSignals.h"
#include "platform/Utf8.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace corvantis {

namespace {

// The pid, read once: every line carries it, and a system call per line is dear where each one costs a trip
// through the hypervisor. A forked child reads its own again.
std::atomic<pid_t> g_pid { 0 };

pid_t OwnPid()
{
    static const int forgetInChildren = ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); });
    (void)forgetInChildren;
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// The decimal digits of `value`, at least `width` of them, leading zeros added.
void AppendNumber(std::string& text, uint64_t value, std::size_t width)
{
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < width)
        digits[count++] = '0';
    while (count > 0)
        text += digits[--count];
}

void AppendProgramPrefix(std::string& text)
{
    // The date and time to the second, made once a second per thread: a busy daemon writes many lines a second,
    // and the local time's conversion and its formatting cost more than the rest of a line.
    struct Stamp {
        std::time_t second = -1;
        char text[32] = {};
        std::size_t length = 0;
    };
    thread_local Stamp t_stamp;
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (seconds != t_stamp.second) {
        std::tm local {};
        ::localtime_r(&seconds, &local);
        t_stamp.length = std::strftime(t_stamp.text, sizeof t_stamp.text, "%Y-%m-%d %H:%M:%S", &local);
        t_stamp.second = seconds;
    }
    text.append(t_stamp.text, t_stamp.length);
    const int pid = static_cast<int>(OwnPid());
    if (millis < 0 || pid < 0) {
        // A clock set before 1970 gives a negative millisecond count: printed as it always was.
        char rest[48];
        const int length = std::snprintf(rest, sizeof rest, ".%03lld [%d] ", static_cast<long long>(millis), pid);
        text.append(rest, static_cast<std::size_t>(length));
        return;
    }
    text += '.';
    AppendNumber(text, static_cast<uint64_t>(millis), 3);
    text += " [";
    AppendNumber(text, static_cast<uint64_t>(pid), 1);
    text += "] ";
}

// All of standard error's `bytes`, in as few writes as it takes. Standard error may have been left non-blocking
// by whoever set it up: then this waits until it takes more. A descriptor that fails otherwise (closed, the
// reader gone) loses the rest, as a line written to it always did.
void WriteAll(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd writable { STDERR_FILENO, POLLOUT, 0 };
            ::poll(&writable, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            return;
        }
    }
}

// Set while this thread runs the sink, under the log's lock, which it must not take again.
thread_local bool t_inSink = false;

// The queue of lines and whoever writes it. At most one batch is being written at a time (`writing`), by the
// log's thread or by a logging thread that drains the queue itself; lines taken later wait for it, so the order
// holds. Made once and never destroyed: threads still running at exit and other exit handlers may log.
struct Queue {
    explicit Queue(bool inForkedChild)
        : synchronous(inForkedChild)
    {
    }

    // Writes the lines up to number `through`, or waits for whoever writes them.
    void drain(uint64_t through) REQUIRES(mutex);
    // Starts the log's thread; false when it could not be made.
    bool startWriter() REQUIRES(mutex);
    void writerMain();
    static void flushAtExit();

    // The child has a copy of the queue as it was when the forking thread held the lock, but not the log's
    // thread: it leaves the queued lines to the parent, which writes them, and writes its own at once. A writer
    // might have waited on the copied mutex and condition variables: they are made anew, not used.
    void resetInChild() NO_THREAD_SAFETY_ANALYSIS;

    Mutex mutex;
    CondVar lineQueued; // the writer waits on it
    CondVar batchWritten; // whoever waits for `writing` to end
    SystemLogSink sink GUARDED_BY(mutex);
    SystemLogBatching batching GUARDED_BY(mutex);
    std::string queued GUARDED_BY(mutex); // lines not yet taken for a write
    uint64_t linesQueued GUARDED_BY(mutex) = 0; // lines ever queued; numbers them
    uint64_t linesWritten GUARDED_BY(mutex) = 0; // lines written (or given up on), in order
    bool writing GUARDED_BY(mutex) = false; // a batch is being written outside the lock
    bool writerStarted GUARDED_BY(mutex) = false;
    // A line is written by its own thread: the process is exiting (the writer may be gone any moment), it is a
    // forked child, or no writer could be made.
    bool synchronous GUARDED_BY(mutex);
    // The batch being written: only whoever set `writing` touches it, outside the lock. Kept between batches so
    // that the two buffers take turns and a steady load allocates nothing.
    std::string batch;
};

// Made with the first line; a forked child may have to make it while another thread of its parent made it at the
// moment of the fork, which a static's guard would leave taken in the child for good.
std::atomic<Queue*> g_queue { nullptr };
// Set in a forked child, whether or not the parent had made the queue yet.
std::atomic<bool> g_forkedChild { false };
// The queue whose lock the forking thread took before the fork.
thread_local Queue* t_lockedForFork = nullptr;

Queue& TheQueue()
{
    Queue* queue = g_queue.load(std::memory_order_acquire);
    if (queue)
        return *queue;
    auto made = std::make_unique<Queue>(g_forkedChild.load());
    if (!g_queue.compare_exchange_strong(queue, made.get(), std::memory_order_acq_rel))
        return *queue;
    return *made.release();
}

// Before main, so that every fork finds them, also one before the first line.
const int g_forkHandlers = ::pthread_atfork(
    []() NO_THREAD_SAFETY_ANALYSIS {
        t_lockedForFork = g_queue.load(std::memory_order_acquire);
        if (t_lockedForFork)
            t_lockedForFork->mutex.lock();
    },
    []() NO_THREAD_SAFETY_ANALYSIS {
        if (t_lockedForFork)
            t_lockedForFork->mutex.unlock();
        t_lockedForFork = nullptr;
    },
    [] {
        t_lockedForFork = nullptr;
        g_forkedChild.store(true);
        if (Queue* queue = g_queue.load(std::memory_order_acquire))
            queue->resetInChild();
    });

void Queue::drain(uint64_t through)
{
    while (linesWritten < through) {
        if (writing) {
            batchWritten.wait(mutex);
            continue;
        }
        batch.swap(queued);
        const uint64_t batchEnd = linesQueued;
        writing = true;
        mutex.unlock();
        WriteAll(batch);
        mutex.lock();
        // A burst's buffer is not kept for good.
        if (batch.capacity() > batching.writeAtOnceBytes)
            std::string().swap(batch);
        else
            batch.clear();
        writing = false;
        linesWritten = batchEnd;
        batchWritten.signalAll();
    }
}

bool Queue::startWriter()
{
    // What the writer has not written when the process ends is written by this handler. It is refused once the
    // exit handlers have run (a first line from a thread that outlives them): then no writer.
    if (std::atexit(&Queue::flushAtExit) != 0)
        return false;
    // The writer takes no signal meant for the program (a program that waits for SIGTERM with sigwait blocks it
    // in its own threads only); it is blocked from the start, not from the writer's first instruction.
    const sigset_t program = ProgramSignals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &program, &previous);
    try {
        std::thread([this] { writerMain(); }).detach();
        writerStarted = true;
    } catch (const std::system_error&) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return writerStarted;
}

void Queue::writerMain()
{
    setCurrentThreadName("Corvantis slog");
    MutexLock lock(mutex);
    for (;;) {
        // Nothing queued: no time-out, no cost. The buffers a burst grew go back before the wait, which may last:
        // a quiet daemon keeps no burst-sized block. The batch is touched only while nobody writes it.
        constexpr std::size_t kKeptBytes = 4096;
        if (queued.empty() && queued.capacity() > kKeptBytes)
            std::string().swap(queued);
        if (!writing && batch.capacity() > kKeptBytes)
            std::string().swap(batch);
        while (queued.empty())
            lineQueued.wait(mutex);
        // Let more lines join the first for up to the interval, unless the queue is long already.
        const auto since = std::chrono::steady_clock::now();
        while (!queued.empty() && queued.size() < batching.writeAtOnceBytes) {
            const auto deadline = since + batching.flushInterval;
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            lineQueued.waitUntil(mutex, deadline);
        }
        if (!queued.empty())
            drain(linesQueued);
    }
}

void Queue::flushAtExit()
{
    Queue& queue = TheQueue();
    MutexLock lock(queue.mutex);
    queue.synchronous = true;
    queue.drain(queue.linesQueued);
}

void Queue::resetInChild()
{
    new (&mutex) Mutex;
    new (&lineQueued) CondVar;
    new (&batchWritten) CondVar;
    queued.clear();
    batch.clear();
    linesWritten = linesQueued;
    writing = false;
    writerStarted = false;
    synchronous = true;
}

// Appends `line` with each control character (C0, DEL, C1) written as "\xNN" escapes of its bytes. The daemon's
// lines carry names other users chose (a process name, a host name): a line feed in one would end the line and
// start a forged one, a terminal escape would steer the terminal that shows the log. Other bytes stay as they
// are, so a line without control characters is written unchanged.
void AppendOnOneLine(std::string& text, std::string_view line)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t plain = 0; // start of the bytes not appended yet
    for (std::size_t i = 0; i < line.size();) {
        const Utf8Character character = characterAt(line, i);
        if (character.control) {
            text.append(line, plain, i - plain);
            for (std::size_t k = i; k < i + character.length; ++k) {
                const auto escaped = static_cast<unsigned char>(line[k]);
                text += "\\x";
                text += kHex[escaped >> 4];
                text += kHex[escaped & 15];
            }
            plain = i + character.length;
        }
        i += character.length;
    }
    text.append(line, plain, line.size() - plain);
}

// Writes whatever the level: the callers have decided.
void Write(SystemLogLevel level, SystemLogCategory category, std::string_view line)
{
    // Put together before the lock, which then covers only the append.
    std::string text;
    text.reserve(64 + line.size());
    if (category == SystemLogCategory::Ipc)
        text += "Corvantis XPC: ";
    else
        AppendProgramPrefix(text);
    const std::size_t lineStart = text.size();
    AppendOnOneLine(text, line);
    const std::size_t lineLength = text.size() - lineStart;
    text += '\n';
    Queue& queue = TheQueue();
    MutexLock lock(queue.mutex);
    const std::size_t before = queue.queued.size();
    queue.queued += text;
    const uint64_t number = ++queue.linesQueued;
    if (queue.sink) {
        t_inSink = true;
        queue.sink(SystemLogLine { level, category, std::string_view(text).substr(lineStart, lineLength) });
        t_inSink = false;
    }
    const std::size_t writeAtOnce = queue.batching.writeAtOnceBytes;
    if (!queue.synchronous && !queue.writerStarted && !queue.startWriter())
        queue.synchronous = true;
    if (queue.synchronous || queue.queued.size() > queue.batching.maxQueuedBytes) {
        queue.drain(number);
        return;
    }
    // The writer sleeps only with nothing queued, or waits out the interval: it is woken for the first line, and
    // early once the queue is long enough to be written at once; not for each line.
    if (before == 0 || (before < writeAtOnce && queue.queued.size() >= writeAtOnce))
        queue.lineQueued.signal();
}

std::atomic<int>& LeastLevel()
{
    static std::atomic<int> least = [] {
        const char* name = std::getenv("CORVANTIS_LOG_LEVEL");
        if (!name || !*name)
            return static_cast<int>(SystemLogLevel::Default);
        const std::optional<SystemLogLevel> named = SystemLogLevelNamed(name);
        if (!named) {
            Write(SystemLogLevel::Error, SystemLogCategory::Program,
                "Unknown log level \"" + std::string(name)
                    + "\" in CORVANTIS_LOG_LEVEL (debug, default or error): the default level stays");
            return static_cast<int>(SystemLogLevel::Default);
        }
        return static_cast<int>(*named);
    }();
    return least;
}

} // namespace

bool SystemLogEnabled(SystemLogLevel level)
{
    return static_cast<int>(level) >= LeastLevel().load(std::memory_order_relaxed);
}

void SystemLog(std::string_view text)
{
    SystemLog(SystemLogLevel::Default, SystemLogCategory::Program, text);
}

void SystemLog(SystemLogLevel level, std::string_view text)
{
    SystemLog(level, SystemLogCategory::Program, text);
}

void SystemLog(SystemLogLevel level, SystemLogCategory category, std::string_view text)
{
    if (SystemLogEnabled(level))
        Write(level, category, text);
}

SystemLogLevel SetSystemLogLevel(SystemLogLevel least)
{
    return static_cast<SystemLogLevel>(LeastLevel().exchange(static_cast<int>(least)));
}

std::optional<SystemLogLevel> SystemLogLevelNamed(std::string_view name)
{
    if (name == "debug")
        return SystemLogLevel::Debug;
    if (name == "default")
        return SystemLogLevel::Default;
    if (name == "error")
        return SystemLogLevel::Error;
    return std::nullopt;
}

SystemLogSink SetSystemLogSink(SystemLogSink sink)
{
    // The sink runs under the lock, so once the lock is ours no call of the old one runs.
    Queue& queue = TheQueue();
    MutexLock lock(queue.mutex);
    return std::exchange(queue.sink, std::move(sink));
}

void FlushSystemLog()
{
    if (t_inSink)
        return;
    Queue& queue = TheQueue();
    MutexLock lock(queue.mutex);
    queue.drain(queue.linesQueued);
}

void WriteStandardErrorLine(std::string_view text)
{
    std::string line(text);
    line += '\n';
    if (t_inSink) {
        WriteAll(line);
        return;
    }
    Queue& queue = TheQueue();
    MutexLock lock(queue.mutex);
    queue.drain(queue.linesQueued);
    // A later batch may be under way already: the text waits for it rather than cut into it.
    while (queue.writing)
        queue.batchWritten.wait(queue.mutex);
    WriteAll(line);
}

SystemLogBatching SetSystemLogBatching(SystemLogBatching batching)
{
    Queue& queue = TheQueue();
    MutexLock lock(queue.mutex);
    // A writer waiting out the old interval takes the new one at once.
    queue.lineQueued.signal();
    return std::exchange(queue.batching, batching);
}

} // namespace corvantis
