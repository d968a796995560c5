/*
 * Starts child processes with posix_spawnp, ends them, and talks to them over pipes. spawnChild
 * wires stdin, stdout and stderr to given descriptors or to /dev/null, merges the environment, and
 * resets signal state. stopChild sends SIGTERM, then SIGKILL once the grace period has passed,
 * optionally to the whole process group, and reaps the child. ScopedChild, runCommand and
 * LineReadingChild all end their children through stopChild. runCommand feeds a command's input
 * and gathers its output through one poll loop, and runInChild runs a function in a forked copy of
 * the test.
 */
#include "tests/support/Subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/UniqueFd.h"
#include "tests/support/Wait.h"

extern char** environ;

namespace corvantis::test {

namespace {

// The test's own environment with `env`'s variables in place of any of the same name.
std::vector<std::string> childEnvironment(const Environment& env)
{
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Any variable in `env` drops the inherited entry of the same name, and the new value is
        // appended after the kept entries. For example, PATH=/x in `env` and PATH=/usr/bin in
        // environ leave only PATH=/x.
        for (const auto& [key, value] : env)
            replaced = replaced || key == name;
        if (!replaced)
            entries.push_back(entry);
    }
    for (const auto& [key, value] : env)
        entries.push_back(key + "=" + value);
    return entries;
}

// The pointers point into `texts`, so that vector must outlive the result and must not change
// size. The trailing null ends the array as exec requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137. It gives -1
// for a status that is neither an exit nor a signal.
int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

} // namespace

pid_t spawnChild(const SpawnOptions& options)
{
    if (options.argv.empty())
        throw std::runtime_error("no program to start");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor means /dev/null, so the child never shares the test's own standard
    // streams.
    const int streams[3] = { options.in, options.out, options.err };
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, streams[target], target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored dispositions survive exec, and runCommand ignores SIGPIPE, so these signals are
    // reset to their defaults and unblocked in the child.
    for (int sig : { SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD })
        sigaddset(&defaults, sig);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &noMask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // Process group 0 makes the child lead a new group whose id is its pid, which is what
    // stopChild's group mode signals as -pid.
    if (options.ownGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    // These are copies because pointersTo needs mutable char pointers.
    std::vector<std::string> argvTexts = options.argv;
    std::vector<std::string> envTexts = childEnvironment(options.env);
    const std::vector<char*> argv = pointersTo(argvTexts);
    const std::vector<char*> envp = pointersTo(envTexts);
    const std::string& program = options.path.empty() ? options.argv[0] : options.path;
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    return pid;
}

bool hasExited(pid_t pid)
{
    siginfo_t info {};
    // WNOWAIT leaves the child unreaped, so its pid cannot be reused while polling. ECHILD (not a
    // child of this process, or already reaped) counts as exited. With WNOHANG and the child still
    // running, si_pid stays 0.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

int stopChild(pid_t pid, bool group, std::chrono::milliseconds grace)
{
    // Zero or a negative pid would signal a group or every process, and -1 is what a moved-from or
    // already stopped ScopedChild passes.
    if (pid <= 0)
        return -1;
    const pid_t target = group ? -pid : pid;
    // An ended child is a zombie until reaped below, so the signal cannot reach another process.
    ::kill(target, SIGTERM);
    if (!waitUntil([&] { return hasExited(pid); }, deadlineIn(grace)))
        ::kill(target, SIGKILL);
    if (group) {
        waitUntil([&] { return hasExited(pid); }, deadlineIn(std::chrono::seconds(30)));
        // The leader is a zombie now, so the group id is still ours: end whatever it left behind.
        ::kill(-pid, SIGKILL);
    }
    int status = 0;
    // The result is -1 when waitpid fails.
    const int code = retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) == pid ? exitCodeOf(status) : -1;
    // Killed members linger until their new parent reaps them; callers expect them gone. The group id cannot
    // be reused while any of them exists, so probing it is safe.
    if (group)
        waitUntil([&] { return ::kill(-pid, 0) != 0; }, deadlineIn(std::chrono::seconds(10)));
    return code;
}

// The moved-from object keeps pid -1, so stopping it returns -1 without signalling anything.
ScopedChild::ScopedChild(ScopedChild&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_group(other.m_group)
    , m_grace(other.m_grace)
{
}

ScopedChild& ScopedChild::operator=(ScopedChild&& other) noexcept
{
    if (this != &other) {
        // The child this object already owns is ended before it takes over the other's.
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        m_group = other.m_group;
        m_grace = other.m_grace;
    }
    return *this;
}

int ScopedChild::stop(std::chrono::milliseconds grace)
{
    // The pid is cleared first, so a second stop returns -1.
    return stopChild(std::exchange(m_pid, -1), m_group, grace);
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input, const Environment& env)
{
    // A command that exits before reading all its input must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // The pipes are close-on-exec, but the copies that dup2 puts on descriptors 0 to 2 in the
    // child are not, so only those reach it.
    Pipe in, out, err;
    SpawnOptions options;
    options.argv = argv;
    options.env = env;
    options.in = in.read.get();
    options.out = out.write.get();
    options.err = err.write.get();
    const pid_t pid = spawnChild(options);
    // The parent's copies of the child's ends must close here; otherwise the reads would never see
    // end of file and the loop would not end.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    CommandResult result;
    size_t written = 0;
    // With no input the child sees end of file on its first read.
    if (input.empty())
        in.write.reset();
    while (out.read || err.read) {
        pollfd fds[3]
            = { { out.read.get(), POLLIN, 0 }, { err.read.get(), POLLIN, 0 }, { in.write.get(), POLLOUT, 0 } };
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents) {
            const ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A failed write (EPIPE here, since SIGPIPE is ignored) gives up the rest of the
            // input. The loop itself ends only when both outputs have closed.
            if (n < 0 || written == input.size())
                in.write.reset();
        }
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            Pipe& pipe = i == 0 ? out : err;
            // End of file or a read error closes that output and removes it from the loop's
            // condition.
            if (n <= 0)
                pipe.read.reset();
            else
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        }
    }
    // This covers the case where the outputs closed before all of the input was written.
    in.write.reset();
    int status = 0;
    if (retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) == pid)
        result.exitCode = exitCodeOf(status);
    return result;
}

int runInChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // 125 is returned when `body` throws. _exit keeps this copy from running the test
        // process's exit handlers.
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    return retryOnEintr([&] { return ::waitpid(pid, &status, 0); }) == pid ? exitCodeOf(status) : -1;
}

LineReadingChild::LineReadingChild(const std::vector<std::string>& argv)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    SpawnOptions options;
    options.argv = argv;
    options.out = fds[1];
    // On failure both ends are closed before rethrowing, so nothing leaks.
    try {
        m_pid = spawnChild(options);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    m_out = fds[0];
}

LineReadingChild::~LineReadingChild()
{
    stop();
}

std::optional<std::string> LineReadingChild::readLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Whole lines already buffered are returned without polling. For example, a buffer of
        // "a\nb" returns "a" and keeps "b" for later.
        const size_t newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A partial line stays buffered after a timeout and is completed by later reads.
        if (m_out < 0 || left.count() <= 0)
            return std::nullopt;
        pollfd fd { m_out, POLLIN, 0 };
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        // End of file returns nothing but leaves m_out open, so later calls see end of file again
        // straight away.
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(buffer, static_cast<size_t>(n));
    }
}

void LineReadingChild::stop()
{
    // Only the child itself is signalled, not a process group, with stopChild's default grace
    // period.
    if (m_pid > 0)
        stopChild(m_pid, false);
    m_pid = -1;
    if (m_out >= 0)
        ::close(m_out);
    m_out = -1;
}

} // namespace corvantis::test
