// The system log from several threads: replacing the sink waits for the line being written to the old one, and a
// line below the least level never waits for the log's lock.

#include "platform/SystemLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

} // namespace
} // namespace corvantis
