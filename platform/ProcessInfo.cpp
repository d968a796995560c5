#include "platform/ProcessInfo.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace corvantis {

namespace {

// The longest command name the kernel keeps; a longer one is cut to it.
constexpr size_t kCommandNameLength = 15;
// How long a name lookup waits for a process that is still starting to show its arguments.
constexpr int kExecWindowTries = 20;
constexpr std::chrono::milliseconds kExecWindowPause { 1 };

// The first field after the command name (field 2).
constexpr int kFirstFieldAfterName = 3;

// The number of fields after the command name in a stat file of today's kernels.
constexpr std::size_t kUsualFieldsAfterName = 50;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// A missing /proc entry means the process is gone.
Status procError(int err, const std::string& what)
{
    if (err == ENOENT)
        err = ESRCH;
    return Status::error(err, what + ": " + std::strerror(err));
}

// One of the process's own /proc files, read whole.
Result<std::string> readProcFile(pid_t pid, const char* entry)
{
    if (pid < 1)
        return Status::error(EINVAL, "invalid process id " + std::to_string(pid));
    return readProcessFile(procPath(pid, entry));
}

} // namespace

std::string procPath(pid_t pid, std::string_view entry)
{
    std::string path = "/proc/" + std::to_string(pid);
    path += '/';
    path += entry;
    return path;
}

Result<std::string> readProcessFile(const std::string& path)
{
    UniqueFd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd)
        return procError(errno, "cannot open " + path);
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = retryOnEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0)
            return procError(errno, "cannot read " + path);
        content.append(buffer, static_cast<size_t>(n));
        // The kernel hands these files out in as large pieces as asked for, so a short piece is the last: the
        // read that would only confirm the end is spared.
        if (static_cast<size_t>(n) < sizeof buffer)
            break;
    }
    return content;
}

Result<std::string> readProcessName(pid_t pid)
{
    Result<std::string> text = readProcFile(pid, "comm");
    if (text && !text->empty() && text->back() == '\n')
        text->pop_back();
    return text;
}

Result<std::string> readProcessExePath(pid_t pid)
{
    if (pid < 1)
        return Status::error(EINVAL, "invalid process id " + std::to_string(pid));
    const std::string path = procPath(pid, "exe");
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            return procError(errno, "cannot read " + path);
        // A result that fills the buffer may have been cut: try again with more room.
        // The path is kept with each flow of the process: hand out an exact copy, not the whole buffer.
        if (static_cast<size_t>(n) < target.size())
            return std::string(target.data(), static_cast<size_t>(n));
        target.resize(target.size() * 2);
    }
}

Result<std::vector<std::string>> readProcessCmdline(pid_t pid)
{
    Result<std::string> text = readProcFile(pid, "cmdline");
    if (!text)
        return text.status();
    // Each argument ends with a NUL; a process that rewrote its arguments may leave the last one unterminated.
    std::vector<std::string> args;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\0', start);
        if (end == std::string::npos)
            end = text->size();
        args.emplace_back(*text, start, end - start);
        start = end + 1;
    }
    return args;
}

bool IsProcessGone(int err)
{
    return err == ENOENT || err == ESRCH || err == EACCES || err == EPERM;
}

Result<std::string> lookUpProcessBsdName(pid_t pid)
{
    for (int attempt = 0;; ++attempt) {
        std::string name;
        Result<std::string> comm = readProcessName(pid);
        if (comm)
            name = std::move(comm.value());
        else if (!IsProcessGone(comm.status().errnum()))
            return comm.status();
        auto args = readProcessCmdline(pid);
        if (!args && !IsProcessGone(args.status().errnum()))
            return args.status();
        if (args && !args.value().empty()) {
            // The kernel cuts command names at 15 characters; the first argument holds the whole name.
            if (!name.empty() && name.size() < kCommandNameLength)
                return name;
            const std::string& first = args.value().front();
            const size_t slash = first.rfind('/');
            const std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
            return base.empty() ? name : base;
        }
        // No arguments: a process met in the middle of its start (it still has its parent's name, or already
        // its new program's name, cut, but not yet its arguments; they follow within moments), or one that
        // will never show any (it has ended, or is a kernel thread), which keeps the name it has.
        if (name.empty() || !args || attempt >= kExecWindowTries)
            return name;
        std::this_thread::sleep_for(kExecWindowPause);
    }
}

std::string readProcessBsdName(pid_t pid)
{
    Result<std::string> name = lookUpProcessBsdName(pid);
    return name ? std::move(name.value()) : std::string();
}

std::optional<uint64_t> ProcessStat::field(int number) const
{
    if (number < kFirstFieldAfterName)
        return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(number - kFirstFieldAfterName);
    if (index >= fieldsAfterName.size())
        return std::nullopt;
    const std::string_view text = fieldsAfterName[index];
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<ProcessStat> ParseProcessStat(std::string_view stat)
{
    const std::size_t open = stat.find('(');
    // The last ')' is near the start, after the name: the search from the end goes by the library's word-wide
    // scan, not a character at a time.
    const void* const last = stat.empty() ? nullptr : ::memrchr(stat.data(), ')', stat.size());
    const std::size_t close
        = last ? static_cast<std::size_t>(static_cast<const char*>(last) - stat.data()) : std::string_view::npos;
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    ProcessStat parsed;
    parsed.command = stat.substr(open + 1, close - open - 1);
    // Read for every captured connection: one plain walk over the characters, where a search for any of a set of
    // characters would look the set up again for each one.
    parsed.fieldsAfterName.reserve(kUsualFieldsAfterName);
    const char* at = stat.data() + close + 1;
    const char* const end = stat.data() + stat.size();
    for (;;) {
        while (at != end && IsBlank(*at))
            ++at;
        if (at == end)
            break;
        const char* const word = at;
        while (at != end && !IsBlank(*at))
            ++at;
        parsed.fieldsAfterName.emplace_back(word, static_cast<std::size_t>(at - word));
    }
    return parsed;
}

Result<uint64_t> ReadProcessStartTime(pid_t pid)
{
    if (pid <= 0)
        return Status::error(EINVAL, "invalid process id " + std::to_string(pid));
    try {
        Result<std::string> stat = readProcessFile(procPath(pid, "stat"));
        if (!stat)
            return stat.status();
        std::optional<ProcessStat> parsed = ParseProcessStat(*stat);
        std::optional<uint64_t> startTime = parsed ? parsed->field(ProcessStat::kStartTimeField) : std::nullopt;
        if (!startTime)
            return Status::error(EBADMSG, "no start time in " + procPath(pid, "stat"));
        return *startTime;
    } catch (...) {
        return Status::error(ENOMEM, "out of memory reading " + procPath(pid, "stat"));
    }
}

std::optional<uint64_t> ProcessStartTime(pid_t pid)
{
    Result<uint64_t> startTime = ReadProcessStartTime(pid);
    if (!startTime)
        return std::nullopt;
    return startTime.value();
}

} // namespace corvantis
