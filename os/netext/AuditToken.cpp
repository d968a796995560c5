#include "os/netext/AuditToken.h"

#include "platform/ProcessInfo.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace corvantis {

namespace {

constexpr uint32_t kUnsetId = 0xFFFFFFFFu;

template <typename Number> std::optional<Number> ParseNumber(std::string_view text)
{
    Number value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

// The text from its first character that is no blank on (a number's digits, say); empty when it is all blanks.
std::string_view AfterBlanks(std::string_view text)
{
    const std::size_t start = text.find_first_not_of(" \t\n");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The user ids are those of a process that has gone (or is not ours to see) when its files cannot be read for
// that; any other failure (no descriptor left, say) is an error, not a user.
Result<uint32_t> LoginUid(pid_t pid)
{
    Result<std::string> text = readProcessFile(procPath(pid, "loginuid"));
    if (!text)
        return IsProcessGone(text.status().errnum()) ? Result<uint32_t>(kUnsetId) : text.status();
    return ParseNumber<uint32_t>(AfterBlanks(*text)).value_or(kUnsetId);
}

Result<uint32_t> RealUid(pid_t pid)
{
    Result<std::string> text = readProcessFile(procPath(pid, "status"));
    if (!text)
        return IsProcessGone(text.status().errnum()) ? Result<uint32_t>(kUnsetId) : text.status();
    constexpr std::string_view kUidLine = "Uid:";
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t lineEnd = rest.find('\n');
        std::string_view line = rest.substr(0, lineEnd);
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
        if (line.substr(0, kUidLine.size()) != kUidLine)
            continue;
        line.remove_prefix(kUidLine.size());
        return ParseNumber<uint32_t>(AfterBlanks(line)).value_or(kUnsetId);
    }
    return kUnsetId;
}

} // namespace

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
        Result<uint32_t> auid = LoginUid(pid);
        if (!auid)
            return auid.status();
        Result<uint32_t> uid = RealUid(pid);
        if (!uid)
            return uid.status();
        token.auid = auid.value();
        token.uid = uid.value();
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
