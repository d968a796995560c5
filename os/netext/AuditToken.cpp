#include "os/netext/AuditToken.h"

#include "platform/ProcessInfo.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace corvantis {

namespace {

constexpr uint32_t kUnsetId = 0xFFFFFFFFu;
// The field of /proc/PID/stat that holds the start time.
constexpr int kStartTimeField = 22;
// The first field after the command name (field 2).
constexpr int kFirstFieldAfterName = 3;

template <typename Number> std::optional<Number> ParseNumber(std::string_view text)
{
    Number value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

std::string_view NextWord(std::string_view& text)
{
    std::size_t start = text.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    std::size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string_view::npos)
        end = text.size();
    std::string_view word = text.substr(start, end - start);
    text.remove_prefix(end);
    return word;
}

uint32_t LoginUid(pid_t pid)
{
    Result<std::string> text = readProcessFile(procPath(pid, "loginuid"));
    if (!text)
        return kUnsetId;
    std::string_view rest = *text;
    return ParseNumber<uint32_t>(NextWord(rest)).value_or(kUnsetId);
}

uint32_t RealUid(pid_t pid)
{
    Result<std::string> text = readProcessFile(procPath(pid, "status"));
    if (!text)
        return kUnsetId;
    constexpr std::string_view kUidLine = "Uid:";
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t lineEnd = rest.find('\n');
        std::string_view line = rest.substr(0, lineEnd);
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
        if (line.substr(0, kUidLine.size()) != kUidLine)
            continue;
        line.remove_prefix(kUidLine.size());
        return ParseNumber<uint32_t>(NextWord(line)).value_or(kUnsetId);
    }
    return kUnsetId;
}

} // namespace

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
    const std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    ProcessStat parsed;
    parsed.command = stat.substr(open + 1, close - open - 1);
    std::string_view rest = stat.substr(close + 1);
    for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest))
        parsed.fieldsAfterName.push_back(word);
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
        std::optional<uint64_t> startTime = parsed ? parsed->field(kStartTimeField) : std::nullopt;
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

Result<AuditToken> AuditToken::Read(pid_t pid, uint64_t socketInode)
{
    Result<uint64_t> startTime = ReadProcessStartTime(pid);
    if (!startTime)
        return startTime.status();
    return Read(pid, socketInode, startTime.value());
}

Result<AuditToken> AuditToken::Read(pid_t pid, uint64_t socketInode, uint64_t startTime)
{
    try {
        AuditToken token;
        token.pid = pid;
        token.auid = LoginUid(pid);
        token.uid = RealUid(pid);
        token.startTime = startTime;
        token.socketInode = socketInode;
        return token;
    } catch (...) {
        return Status::error(ENOMEM, "out of memory reading " + procPath(pid, "status"));
    }
}

std::optional<AuditToken> AuditToken::ForProcess(pid_t pid, uint64_t socketInode)
{
    Result<AuditToken> token = Read(pid, socketInode);
    if (!token)
        return std::nullopt;
    return token.value();
}

std::vector<uint8_t> AuditToken::Bytes() const
{
    std::vector<uint8_t> bytes(kSize, 0);
    uint8_t* out = bytes.data();
    int32_t pid32 = pid;
    std::memcpy(out + 0, &pid32, sizeof pid32);
    std::memcpy(out + 4, &auid, sizeof auid);
    std::memcpy(out + 8, &uid, sizeof uid);
    std::memcpy(out + 12, &startTime, sizeof startTime);
    std::memcpy(out + 20, &socketInode, sizeof socketInode);
    return bytes;
}

std::optional<AuditToken> AuditToken::FromBytes(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() != kSize)
        return std::nullopt;
    const uint8_t* in = bytes.data();
    AuditToken token;
    int32_t pid = 0;
    std::memcpy(&pid, in + 0, sizeof pid);
    token.pid = pid;
    std::memcpy(&token.auid, in + 4, sizeof token.auid);
    std::memcpy(&token.uid, in + 8, sizeof token.uid);
    std::memcpy(&token.startTime, in + 12, sizeof token.startTime);
    std::memcpy(&token.socketInode, in + 20, sizeof token.socketInode);
    return token;
}

bool AuditToken::StillRuns() const
{
    return pid > 0 && ProcessStartTime(pid) == startTime;
}

std::optional<std::string> AuditToken::CodePath() const
{
    if (pid <= 0)
        return std::nullopt;
    try {
        Result<std::string> path = readProcessExePath(pid);
        // The start time read after the link vouches for it: a pid handed on before or during the read would
        // show another process's.
        if (!path || !StillRuns())
            return std::nullopt;
        return std::move(path.value());
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace corvantis
