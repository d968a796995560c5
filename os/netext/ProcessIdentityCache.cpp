#include "os/netext/ProcessIdentityCache.h"

#include "os/netext/AuditToken.h"
#include "platform/ProcessInfo.h"

#include <cerrno>
#include <csignal>
#include <utility>
#include <vector>

namespace corvantis {

namespace {

// The kernel keeps at most 15 bytes of a command name; a name that long may have been cut, and the process
// name is then taken from the first argument.
constexpr std::size_t kCutCommandLength = 15;

// The fields of /proc/PID/stat that ProcessMarks::layout holds (counted from 1, as proc(5) counts them):
// startcode, endcode, startstack, then start_data, end_data, start_brk, arg_start, arg_end, env_start, env_end.
constexpr std::array<int, 10> kLayoutFields = { 26, 27, 28, 45, 46, 47, 48, 49, 50, 51 };

bool IsGone(const Status& status)
{
    return IsProcessGone(status.errnum());
}

} // namespace

Result<ProcessMarks> ReadProcessMarks(pid_t pid)
{
    if (pid <= 0)
        return Status::error(EINVAL, "invalid process id " + std::to_string(pid));
    ProcessMarks marks;
    // A process whose executable cannot be read is told apart by the rest.
    if (Result<std::string> executable = readProcessExePath(pid))
        marks.executable = std::move(executable.value());
    // The main thread's own stat file tells the process's start time, name and layout alike, without the sum of
    // every thread's times that the process's file adds up.
    Result<std::string> stat = readProcessFile(procPath(pid, "task/" + std::to_string(pid) + "/stat"));
    if (!stat)
        return stat.status();
    std::optional<ProcessStat> parsed = ParseProcessStat(*stat);
    if (!parsed)
        return Status::error(EBADMSG, "no command name in " + procPath(pid, "stat"));
    marks.command = std::string(parsed->command);
    const std::optional<uint64_t> startTime = parsed->field(ProcessStat::kStartTimeField);
    if (!startTime)
        return Status::error(EBADMSG, "no start time in " + procPath(pid, "stat"));
    marks.startTime = *startTime;
    // An older kernel shows fewer fields: those it lacks read as zero every time.
    for (std::size_t i = 0; i < kLayoutFields.size(); ++i)
        marks.layout[i] = parsed->field(kLayoutFields[i]).value_or(0);
    return marks;
}

ProcessIdentityCache::ProcessIdentityCache(
    std::size_t capacity, std::chrono::milliseconds sweepInterval, MarksReader readMarks)
    : m_capacity(capacity == 0 ? 1 : capacity)
    , m_sweepInterval(sweepInterval)
    , m_readMarks(readMarks ? std::move(readMarks) : MarksReader(ReadProcessMarks))
    , m_lastSweep(std::chrono::steady_clock::now())
{
}

namespace {

FlowMetaData MetaDataOf(pid_t pid, uint64_t startTime, uint64_t inode, const std::string& name, uint32_t auid,
    uint32_t uid, const std::optional<std::string>& codePath, const std::string& processName)
{
    FlowMetaData metaData;
    metaData.sourceAppSigningIdentifier = name;
    AuditToken token;
    token.pid = pid;
    token.auid = auid;
    token.uid = uid;
    token.startTime = startTime;
    token.socketInode = inode;
    metaData.sourceAppAuditToken = token.Bytes();
    if (codePath) {
        metaData.sourceAppCodePath = *codePath;
        metaData.sourceAppProcessName = processName;
    }
    return metaData;
}

} // namespace

Result<std::optional<FlowMetaData>> ProcessIdentityCache::identify(pid_t pid, uid_t socketUid, uint64_t inode)
{
    Result<ProcessMarks> before = m_readMarks(pid);
    if (!before) {
        if (!IsGone(before.status()))
            return before.status();
        forget(pid, std::nullopt);
        return std::optional<FlowMetaData>();
    }
    if (std::optional<Entry> entry = validEntry(pid, socketUid, *before)) {
        const Identity& identity = entry->identity;
        return std::optional(MetaDataOf(pid, entry->marks.startTime, inode, identity.name, identity.auid, identity.uid,
            identity.codePath, identity.processName));
    }

    // Read afresh, between two reads of the marks: what was read between equal marks is one run's.
    Result<AuditToken> token = AuditToken::Read(pid, inode, before->startTime);
    if (!token)
        return token.status();
    // Read before the path, whose check that the pid still belongs to the token's process vouches for it.
    Result<std::string> processName = lookUpProcessBsdName(pid);
    if (!processName)
        return processName.status();
    Result<ProcessMarks> after = m_readMarks(pid);
    if (!after) {
        if (!IsGone(after.status()))
            return after.status();
        return std::optional<FlowMetaData>();
    }
    if (after->startTime != before->startTime)
        return std::optional<FlowMetaData>(); // ended, and its pid went to another process
    std::string name;
    const std::optional<std::string>& path = after->executable;
    if (path) {
        name = path->substr(path->rfind('/') + 1);
    } else {
        Result<std::string> command = readProcessName(pid);
        if (!command && !IsGone(command.status()))
            return command.status();
        // The name counts only while the pid still belongs to the process the token was made for.
        if (command && token->StillRuns())
            name = command.value();
    }
    if (name.empty()) {
        // Ended while it was looked at, or its files could not be read: only the first is no error.
        Result<uint64_t> startTime = ReadProcessStartTime(pid);
        if (!startTime && !IsGone(startTime.status()))
            return startTime.status();
        return std::optional<FlowMetaData>();
    }

    Entry entry;
    entry.pid = pid;
    entry.socketUid = socketUid;
    entry.identity = Identity { token->auid, token->uid, std::move(name), path, std::move(processName.value()) };
    const Identity& identity = entry.identity;
    FlowMetaData metaData = MetaDataOf(pid, before->startTime, inode, identity.name, identity.auid, identity.uid,
        identity.codePath, identity.processName);
    bool lasting = *after == *before;
    if (lasting && after->command.size() >= kCutCommandLength) {
        Result<std::vector<std::string>> arguments = readProcessCmdline(pid);
        lasting = arguments && !arguments->empty();
        if (lasting)
            entry.firstArgument = std::move(arguments->front());
    }
    // A process caught in the middle of an exec is named as it was found, but not remembered so.
    if (lasting) {
        entry.marks = std::move(*after);
        remember(std::move(entry));
    }
    return std::optional(std::move(metaData));
}

std::optional<FlowMetaData> ProcessIdentityCache::remembered(
    pid_t pid, uid_t socketUid, uint64_t inode, bool readArguments)
{
    Result<ProcessMarks> marks = m_readMarks(pid);
    if (!marks) {
        if (IsGone(marks.status()))
            forget(pid, std::nullopt);
        return std::nullopt;
    }
    std::optional<Entry> entry = validEntry(pid, socketUid, *marks, readArguments);
    if (!entry)
        return std::nullopt;
    const Identity& identity = entry->identity;
    return MetaDataOf(pid, entry->marks.startTime, inode, identity.name, identity.auid, identity.uid, identity.codePath,
        identity.processName);
}

std::optional<ProcessIdentityCache::Entry> ProcessIdentityCache::validEntry(
    pid_t pid, uid_t socketUid, const ProcessMarks& marks, bool readArguments)
{
    std::optional<Entry> entry;
    {
        MutexLock lock(m_mutex);
        auto found = m_byPid.find(pid);
        if (found == m_byPid.end())
            return std::nullopt;
        const Entries::iterator at = found->second;
        if (at->marks != marks || at->socketUid != socketUid) {
            // Another process, another program, or a socket of another user: read afresh, and remembered anew.
            m_entries.erase(at);
            m_byPid.erase(found);
            return std::nullopt;
        }
        m_entries.splice(m_entries.begin(), m_entries, at);
        entry = *at;
    }
    if (entry->firstArgument) {
        if (!readArguments)
            return std::nullopt;
        Result<std::vector<std::string>> arguments = readProcessCmdline(pid);
        if (!arguments || arguments->empty() || arguments->front() != *entry->firstArgument) {
            forget(pid, marks.startTime);
            return std::nullopt;
        }
    }
    return entry;
}

void ProcessIdentityCache::remember(Entry entry)
{
    sweepIfDue();
    MutexLock lock(m_mutex);
    const pid_t pid = entry.pid;
    if (auto found = m_byPid.find(pid); found != m_byPid.end()) {
        m_entries.erase(found->second);
        m_byPid.erase(found);
    }
    m_entries.push_front(std::move(entry));
    m_byPid.emplace(pid, m_entries.begin());
    while (m_entries.size() > m_capacity) {
        m_byPid.erase(m_entries.back().pid);
        m_entries.pop_back();
    }
}

void ProcessIdentityCache::sweepIfDue()
{
    std::vector<std::pair<pid_t, uint64_t>> kept;
    {
        MutexLock lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (now - m_lastSweep < m_sweepInterval)
            return;
        m_lastSweep = now;
        kept.reserve(m_entries.size());
        for (const Entry& entry : m_entries)
            kept.emplace_back(entry.pid, entry.marks.startTime);
    }
    // Signal 0 only asks whether the process exists; one whose pid went to another since is dropped when next
    // looked up, or in its turn as the one used longest ago.
    for (const auto& [pid, startTime] : kept) {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            forget(pid, startTime);
    }
}

void ProcessIdentityCache::forget(pid_t pid, std::optional<uint64_t> startTime)
{
    MutexLock lock(m_mutex);
    auto found = m_byPid.find(pid);
    if (found == m_byPid.end() || (startTime && found->second->marks.startTime != *startTime))
        return;
    m_entries.erase(found->second);
    m_byPid.erase(found);
}

bool ProcessIdentityCache::holds(pid_t pid) const
{
    MutexLock lock(m_mutex);
    return m_byPid.count(pid) != 0;
}

std::size_t ProcessIdentityCache::size() const
{
    MutexLock lock(m_mutex);
    return m_entries.size();
}

} // namespace corvantis
