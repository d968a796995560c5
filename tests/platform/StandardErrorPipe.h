#pragma once

#include "platform/SystemLog.h"
#include "platform/UniqueFd.h"
#include "tests/support/Subprocess.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvantis {

// This process's standard error made the write end of a pipe whose read end the test holds, with the system
// log's batching set, while the object lives. Both are put back at the end, once the log has written what it
// queued meanwhile (to the pipe: the test must have read enough of it that the rest fits).
class StandardErrorPipe final {
public:
    explicit StandardErrorPipe(SystemLogBatching batching, int pipeBytes = 0)
    {
        FlushSystemLog();
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_readEnd = UniqueFd(fds[0]);
        UniqueFd writeEnd(fds[1]);
        if (pipeBytes > 0) {
            EXPECT_GE(::fcntl(writeEnd.get(), F_SETPIPE_SZ, pipeBytes), pipeBytes);
        }
        m_saved = UniqueFd(::dup(STDERR_FILENO));
        ::dup2(writeEnd.get(), STDERR_FILENO);
        m_previous = SetSystemLogBatching(batching);
    }
    ~StandardErrorPipe()
    {
        FlushSystemLog();
        ::dup2(m_saved.get(), STDERR_FILENO);
        SetSystemLogBatching(m_previous);
    }
    StandardErrorPipe(const StandardErrorPipe&) = delete;
    StandardErrorPipe& operator=(const StandardErrorPipe&) = delete;

    int readEnd() const { return m_readEnd.get(); }

    // What the pipe holds now, without waiting.
    std::string available()
    {
        std::string text;
        pollfd readable { m_readEnd.get(), POLLIN, 0 };
        char buffer[4096];
        while (::poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN)) {
            const ssize_t n = ::read(m_readEnd.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    // Reads until the text read holds `lines` newlines or `limit` passes; returns what it read.
    std::string readLines(std::size_t lines, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string text;
        char buffer[4096];
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd readable { m_readEnd.get(), POLLIN, 0 };
            if (::poll(&readable, 1, static_cast<int>(left.count())) != 1)
                continue;
            const ssize_t n = ::read(m_readEnd.get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    UniqueFd m_readEnd;
    UniqueFd m_saved;
    SystemLogBatching m_previous;
};

// The program's lines in `text`, each without the time and the pid before it; a line of another shape is kept
// whole, marked.
inline std::vector<std::string> LoggedTexts(const std::string& text)
{
    std::vector<std::string> texts;
    const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[\d+\] (.*))");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        std::smatch match;
        texts.push_back(std::regex_match(line, match, shape) ? match[1].str() : "(not a line: " + line + ")");
    }
    return texts;
}

// What a forked child that ran `log` with its standard error on a pipe wrote there, and how it ended.
struct ChildRun {
    pid_t pid = -1;
    bool ended = false; // false: it still ran when the limit passed, and was stopped
    int exitCode = -1;
    std::string text;
};

// Forks a child that runs `log` and ends; waits for it up to `limit` (stopping it then), and reads what it wrote.
inline ChildRun RunInAChild(const std::function<void()>& log, std::chrono::milliseconds limit)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    ChildRun run;
    run.pid = ::fork();
    if (run.pid == 0) {
        ::dup2(writeEnd.get(), STDERR_FILENO);
        log();
        ::_exit(0);
    }
    writeEnd.reset();
    // Read while the child runs: a child that writes more than the pipe holds would otherwise wait for room for
    // ever, and pass for hung. The pipe ends when the child does.
    const test::Deadline deadline = test::deadlineIn(limit);
    char buffer[4096];
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd readable { readEnd.get(), POLLIN, 0 };
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.text.append(buffer, static_cast<std::size_t>(n));
    }
    run.ended = test::waitUntil([&] { return test::hasExited(run.pid); }, deadline);
    run.exitCode = test::stopChild(run.pid, false, std::chrono::milliseconds(0));
    // What a child stopped at the limit wrote last.
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
        run.text.append(buffer, static_cast<std::size_t>(n));
    return run;
}

} // namespace corvantis
