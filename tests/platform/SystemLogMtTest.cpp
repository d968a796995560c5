// The system log from several threads: replacing the sink waits for the line being written to the old one, a
// line below the least level never waits for the log's lock, lines come out whole in the lock's order also when
// standard error blocks, and a child forked while the log writes can log and end.

#include "platform/SystemLog.h"
#include "platform/UniqueFd.h"
#include "tests/platform/StandardErrorPipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// A sink that holds the log's lock (it runs under it) from the moment a line reaches it until released.
class BlockingSink final {
public:
    BlockingSink()
    {
        m_previous = SetSystemLogSink([this, released = m_release.get_future().share()](const SystemLogLine&) {
            if (m_entered.exchange(true))
                return;
            m_enteredPromise.set_value();
            released.wait();
            m_finished = true;
        });
    }
    ~BlockingSink()
    {
        release();
        SetSystemLogSink(std::move(m_previous));
    }
    BlockingSink(const BlockingSink&) = delete;
    BlockingSink& operator=(const BlockingSink&) = delete;

    void waitEntered() { m_enteredPromise.get_future().wait(); }
    void release()
    {
        if (!m_released.exchange(true))
            m_release.set_value();
    }
    bool finished() const { return m_finished; }

private:
    std::promise<void> m_enteredPromise;
    std::promise<void> m_release;
    std::atomic<bool> m_entered { false };
    std::atomic<bool> m_released { false };
    std::atomic<bool> m_finished { false };
    SystemLogSink m_previous;
};

TEST(SystemLogMtTest, ReplacingTheSinkWaitsForTheLineBeingWritten)
{
    BlockingSink sink;
    std::thread writer([] { SystemLog(SystemLogLevel::Default, SystemLogCategory::Ipc, "a line"); });
    sink.waitEntered();

    auto replaced = std::async(std::launch::async, [] { return SetSystemLogSink({}); });
    // The old sink still runs: the replacement must not return yet.
    EXPECT_EQ(replaced.wait_for(100ms), std::future_status::timeout);
    sink.release();
    replaced.get();
    EXPECT_TRUE(sink.finished()) << "SetSystemLogSink returned while the replaced sink still ran";
    writer.join();
}

TEST(SystemLogMtTest, ALineBelowTheLeastLevelDoesNotWaitForTheLock)
{
    const SystemLogLevel least = SetSystemLogLevel(SystemLogLevel::Default);
    BlockingSink sink;
    std::thread writer([] { SystemLog("a line that holds the lock"); });
    sink.waitEntered();

    auto debug = std::async(std::launch::async, [] {
        SystemLog(SystemLogLevel::Debug, "Corvantis tcp would block at processDownstream() ");
        SystemLog(SystemLogLevel::Debug, SystemLogCategory::Ipc, "a debug line of the IPC layer");
    });
    // Generous: the lines only wait when they queue behind the blocked one, which then never ends by itself.
    EXPECT_EQ(debug.wait_for(20s), std::future_status::ready) << "a debug line waited for the log with debug off";
    sink.release();
    debug.get();
    writer.join();
    SetSystemLogLevel(least);
}

// The lines the sink gets while the object lives, in the order the log took them.
class RecordingSink final {
public:
    RecordingSink()
    {
        m_previous = SetSystemLogSink([this](const SystemLogLine& line) {
            m_lines.emplace_back(line.text);
            m_bytes += line.text.size();
        });
    }
    ~RecordingSink() { SetSystemLogSink(std::move(m_previous)); }
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    // The texts' bytes so far; any thread.
    std::size_t bytes() const { return m_bytes; }
    // Only once no line is logged any more.
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    SystemLogSink m_previous;
    std::vector<std::string> m_lines; // under the log's lock
    std::atomic<std::size_t> m_bytes { 0 };
};

// Lines of several lengths from `threads` threads at once.
std::vector<std::thread> LogFromThreads(int threads, int linesEach)
{
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([t, linesEach] {
            for (int i = 0; i < linesEach; ++i)
                SystemLog("Corvantis test: thread " + std::to_string(t) + " line " + std::to_string(i) + " "
                    + std::string(static_cast<std::size_t>((i * 37 + t * 11) % 300), 'x'));
        });
    return running;
}

TEST(SystemLogMtTest, LinesFromManyThreadsComeOutWholeInTheOrderTheLogTookThem)
{
    // Short limits, so that the log's thread, the writes at once and the logging threads' own writes all take
    // turns.
    const struct {
        const char* name;
        SystemLogBatching batching;
    } cases[] = {
        { "the log's thread writes", { .flushInterval = 1ms } },
        { "long queues", { .flushInterval = 1ms, .writeAtOnceBytes = 1024, .maxQueuedBytes = 4096 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandardErrorPipe stderrPipe(c.batching);
        RecordingSink sink;
        // Read as it comes, so that standard error never blocks.
        auto read = std::async(std::launch::async, [&stderrPipe] { return stderrPipe.readLines(8 * 300, 60s); });
        for (std::thread& thread : LogFromThreads(8, 300))
            thread.join();
        FlushSystemLog();
        EXPECT_EQ(LoggedTexts(read.get()), sink.lines());
    }
}

TEST(SystemLogMtTest, AStandardErrorThatBlocksHoldsTheLoggingThreadsAndLosesNoLine)
{
    const SystemLogBatching batching { .flushInterval = 1ms, .writeAtOnceBytes = 2048, .maxQueuedBytes = 8192 };
    StandardErrorPipe stderrPipe(batching, 4096);
    RecordingSink sink;
    std::vector<std::thread> threads = LogFromThreads(4, 200); // some 150 KiB
    // Nobody reads: once the pipe is full the log may hold its queue, its batch under way and a line per thread,
    // no more (generous: the pipe may hold more than asked for).
    std::this_thread::sleep_for(300ms);
    const std::size_t bound = 64 * 1024 + 2 * batching.maxQueuedBytes + 2 * batching.writeAtOnceBytes + 4 * 400;
    EXPECT_LT(sink.bytes(), bound) << "the queue grew while standard error was blocked";
    // Read now: every line comes out, whole and in order.
    const std::string text = stderrPipe.readLines(4 * 200, 60s);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(LoggedTexts(text), sink.lines());
}

TEST(SystemLogMtTest, AChildForkedWhileTheLogWritesLogsAndEndsWithoutWaitingForIt)
{
    // Standard error is a full pipe, and a thread is stuck writing the log's queue to it when the process forks.
    StandardErrorPipe stderrPipe({ .flushInterval = 1ms, .maxQueuedBytes = 0 }, 4096);
    std::promise<void> stuckPromise;
    std::atomic<bool> seen { false };
    SystemLogSink previous = SetSystemLogSink([&](const SystemLogLine& line) {
        if (line.text.find("stuck") != std::string_view::npos && !seen.exchange(true))
            stuckPromise.set_value();
    });
    {
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '.');
        while (::write(STDERR_FILENO, filler.data(), filler.size()) > 0) { }
        ::fcntl(STDERR_FILENO, F_SETFL, flags);
    }
    std::thread stuck([] { SystemLog("Corvantis test: stuck"); });
    // The line went to the sink under the log's lock, which the thread keeps until its write is under way; the
    // fork takes that lock first. (A log that wrote before the sink would never get there: fork all the same.)
    stuckPromise.get_future().wait_for(5s);

    const ChildRun run = RunInAChild(
        [] {
            SystemLog("Corvantis test: the child's line");
            FlushSystemLog();
            SystemLog("Corvantis test: the child's last line");
        },
        30s);
    EXPECT_TRUE(run.ended && run.exitCode == 0) << "the child hung";
    EXPECT_EQ(LoggedTexts(run.text),
        (std::vector<std::string> { "Corvantis test: the child's line", "Corvantis test: the child's last line" }));

    // Let the stuck thread go.
    auto drained = std::async(std::launch::async, [&stderrPipe] { return stderrPipe.readLines(1, 60s); });
    stuck.join();
    SetSystemLogSink(std::move(previous));
    FlushSystemLog();
    EXPECT_NE(drained.get().find("Corvantis test: stuck\n"), std::string::npos);
}

} // namespace
} // namespace corvantis
