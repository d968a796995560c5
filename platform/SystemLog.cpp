#include "platform/SystemLog.h"

#include "platform/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace corvantis {

namespace {

Mutex g_mutex;
SystemLogSink g_sink GUARDED_BY(g_mutex);

// The process's pid, read once: every line carries it, and a system call per line is dear where each one
// costs a trip through the hypervisor. A forked child reads its own again.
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

void AppendProgramPrefix(std::string& text)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char prefix[64];
    const int prefixLength = std::snprintf(
        prefix, sizeof prefix, "%s.%03lld [%d] ", stamp, static_cast<long long>(millis), static_cast<int>(OwnPid()));
    text.append(prefix, static_cast<std::size_t>(prefixLength));
}

// Writes whatever the level: the callers have decided.
void Write(SystemLogLevel level, SystemLogCategory category, std::string_view line)
{
    // Put together before the lock, which then covers only the one write of the whole line.
    std::string text;
    text.reserve(64 + line.size());
    if (category == SystemLogCategory::Ipc)
        text += "Corvantis XPC: ";
    else
        AppendProgramPrefix(text);
    text += line;
    text += '\n';
    MutexLock lock(g_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (g_sink)
        g_sink(SystemLogLine { level, category, line });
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
    MutexLock lock(g_mutex);
    return std::exchange(g_sink, std::move(sink));
}

} // namespace corvantis
