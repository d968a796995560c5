#pragma once

#include "platform/Mutex.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corvantis::test {

// A named pipe nobody writes to: opening it for reading waits for a writer for ever. So that a test whose code
// waits there fails instead of hanging, the object opens the pipe for writing itself once `patience` has passed
// without done() (which frees the reader), and records that it had to.
class StuckFifo final {
public:
    StuckFifo(std::filesystem::path path, std::chrono::milliseconds patience)
        : m_path(std::move(path))
    {
        EXPECT_EQ(::mkfifo(m_path.c_str(), 0600), 0) << m_path;
        m_rescuer = std::thread([this, patience] {
            MutexLock lock(m_mutex);
            m_cond.waitFor(m_mutex, patience, [this] { return m_done; });
            if (m_done)
                return;
            // Succeeds only while a reader waits in its open.
            UniqueFd writer(::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            m_rescued = writer.valid();
        });
    }
    ~StuckFifo() { done(); }
    StuckFifo(const StuckFifo&) = delete;
    StuckFifo& operator=(const StuckFifo&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // The code under test has returned; true when it returned only because the pipe was opened for it.
    bool done()
    {
        {
            MutexLock lock(m_mutex);
            m_done = true;
        }
        m_cond.signalAll();
        if (m_rescuer.joinable())
            m_rescuer.join();
        return m_rescued;
    }

private:
    const std::filesystem::path m_path;
    Mutex m_mutex;
    CondVar m_cond;
    bool m_done GUARDED_BY(m_mutex) = false;
    std::atomic<bool> m_rescued { false };
    std::thread m_rescuer;
};

} // namespace corvantis::test
