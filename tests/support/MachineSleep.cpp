#include "tests/support/MachineSleep.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace corvantis::test {

namespace {

constexpr int kCannotSleep = 77;

// Enters a fresh time namespace whose boot-time clock runs `offset` seconds ahead of the machine's. The offsets
// of a namespace count from the machine's clocks, so each jump writes the sum of all jumps so far.
bool EnterBootOffset(int64_t offset)
{
    if (unshare(CLONE_NEWTIME) != 0)
        return false;
    const int offsets = open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    if (offsets == -1)
        return false;
    char line[64];
    const int length = std::snprintf(line, sizeof line, "boottime %lld 0\n", static_cast<long long>(offset));
    const bool written = write(offsets, line, static_cast<size_t>(length)) == length;
    close(offsets);
    if (!written)
        return false;
    const int space = open("/proc/self/ns/time_for_children", O_RDONLY | O_CLOEXEC);
    if (space == -1)
        return false;
    const bool entered = setns(space, CLONE_NEWTIME) == 0;
    close(space);
    return entered;
}

int64_t WholeSeconds(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return now.tv_sec;
}

} // namespace

void AwaitNextSecond()
{
    const int64_t monotonic = WholeSeconds(CLOCK_MONOTONIC);
    const int64_t boot = WholeSeconds(CLOCK_BOOTTIME);
    while (WholeSeconds(CLOCK_MONOTONIC) == monotonic || WholeSeconds(CLOCK_BOOTTIME) == boot)
        usleep(10'000);
}

std::optional<std::string> RunAcrossMachineSleep(const std::function<std::string(const SleepMachine& sleep)>& body)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return std::nullopt;
    const pid_t child = fork();
    if (child == -1) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        close(pipeEnds[0]);
        int64_t slept = 0;
        const SleepMachine sleep = [&slept](int64_t seconds) {
            slept += seconds;
            if (!EnterBootOffset(slept))
                _exit(kCannotSleep);
        };
        // Nothing may leave this copy of the test process but its exit: an escaping exception would run the
        // rest of the tests a second time here.
        std::string text;
        try {
            text = body(sleep);
        } catch (...) {
            _exit(1);
        }
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(pipeEnds[1], text.data() + done, text.size() - done);
            if (n <= 0 && errno != EINTR)
                _exit(1);
            if (n > 0)
                done += static_cast<size_t>(n);
        }
        // No exit handlers: they belong to the test process, not to this copy of it.
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) { }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSleep)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child ended with status " + std::to_string(status);
    return text;
}

} // namespace corvantis::test
