#include "core/foundation/Log.h"

#include "core/foundation/LogMessage.h"
#include "platform/ThreadName.h"
#include "platform/Utf8.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvantis {

namespace {

// Log lines carry host and application names: the files are readable by their owner only. Unbuffered: every
// line is one write anyway, and a line that only partly fits must not leave its rest waiting in a buffer.
FILE* OpenForAppend(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "ab+");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    ::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// "%Y-%m-%d %H:%M:%S" in local time.
std::string LocalTimeText(time_t time)
{
    struct tm parts { };
    if (!localtime_r(&time, &parts))
        return {};
    char buffer[80];
    size_t length = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return std::string(buffer, length);
}

// A line as it may go into the transfer text or the log file: the record and line separators it would otherwise
// carry (CR, LF, and NUL, which ends the text on the receiving side and makes text tools give up on a file)
// become blanks, so that a name inside it can neither forge nor hide a line.
void AppendOneLine(std::string& text, const std::string& line)
{
    size_t start = text.size();
    text += line;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r' || text[i] == '\0')
            text[i] = ' ';
    }
}

// A line as it goes into the log file. Besides the separators of AppendOneLine, every control character but the
// tab (C0, DEL, and the C1 controls U+0080 to U+009F) becomes a blank: the daemon's file is read in terminals,
// and a name another user chose must not carry escape sequences that steer them.
void AppendFileLine(std::string& text, const std::string& line)
{
    text.reserve(text.size() + line.size());
    for (size_t i = 0; i < line.size();) {
        const Utf8Character character = characterAt(line, i);
        if (character.control && line[i] != '\t')
            text += ' ';
        else
            text.append(line, i, character.length);
        i += character.length;
    }
}

// False when the file could not be cut back; nothing more can be done about it then.
bool TruncateTo(int fd, off_t size)
{
    return ::ftruncate(fd, size) == 0;
}

// Reads an unsigned decimal number at `pos`; false when there is none or it does not fit.
template <typename T> bool ReadNumber(const char* text, size_t end, size_t& pos, T& value)
{
    auto [next, error] = std::from_chars(text + pos, text + end, value);
    if (error != std::errc() || next == text + pos)
        return false;
    pos = static_cast<size_t>(next - text);
    return true;
}

} // namespace

CLog::CLog() = default;

CLog::~CLog()
{
    {
        MutexLock guard(m_lock);
        m_stopWriter = true;
    }
    m_lineQueued.signalAll();
    if (m_writer.joinable())
        m_writer.join();
    MutexLock file(m_fileLock);
    WritePendingLocked();
    if (m_file) {
        ::fclose(m_file);
        m_file = nullptr;
        m_fileOpen = false;
    }
}

void CLog::SetMaxFileSize(uint64_t bytes)
{
    MutexLock guard(m_fileLock);
    m_maxFileSize = bytes;
}

uint64_t CLog::GetMaxFileSize() const
{
    MutexLock guard(m_fileLock);
    return m_maxFileSize;
}

// ---- Screen queue ----

void CLog::ScreenQueue::push(bool isError, time_t time, std::string_view line)
{
    if (m_head > 0 && m_head * 2 >= m_entries.size())
        compact();
    m_entries.push_back(Entry { m_text.size(), line.size(), time, isError });
    m_text.append(line);
}

void CLog::ScreenQueue::pop(bool& isError, time_t& time, std::string& line)
{
    const Entry& entry = m_entries[m_head++];
    isError = entry.isError;
    time = entry.time;
    line.assign(m_text, entry.offset, entry.length);
    if (empty())
        clear();
}

void CLog::ScreenQueue::dropOldest()
{
    ++m_head;
    if (empty())
        clear();
}

void CLog::ScreenQueue::clear()
{
    // The blocks go, too: a reader that drained a burst's lines leaves no block of a burst's size behind.
    std::string().swap(m_text);
    std::vector<Entry>().swap(m_entries);
    m_head = 0;
}

void CLog::ScreenQueue::swap(ScreenQueue& other) noexcept
{
    m_text.swap(other.m_text);
    m_entries.swap(other.m_entries);
    std::swap(m_head, other.m_head);
}

void CLog::ScreenQueue::compact()
{
    const size_t firstOffset = m_entries[m_head].offset;
    m_entries.erase(m_entries.begin(), m_entries.begin() + static_cast<std::ptrdiff_t>(m_head));
    m_head = 0;
    m_text.erase(0, firstOffset);
    for (Entry& entry : m_entries)
        entry.offset -= firstOffset;
}

// ---- Writing ----

void CLog::Write(const CLogRecord& record)
{
    bool writeNow = false;
    bool wakeWriter = false;
    {
        MutexLock guard(m_lock);
        // The queue is for the screen: its records need no file line.
        QueueScreenLocked(record.isError, record.time, record.screenLine);
        if (GetFileLevel() == 0 || !m_fileOpen.load() || record.fileLine.empty())
            return;
        wakeWriter = m_pending.empty() && m_writerStarted;
        writeNow = !m_writerStarted;
        m_pending.push_back(PendingLine { record.time, record.fileLine });
    }
    if (wakeWriter)
        m_lineQueued.signal();
    if (writeNow) {
        MutexLock file(m_fileLock);
        WritePendingLocked();
    }
}

void CLog::QueueScreenLocked(bool isError, time_t time, std::string_view line)
{
    if (!line.empty()) {
        m_incoming.push(isError, time, line);
        if (m_incoming.size() > kMaxQueuedRecords)
            m_incoming.dropOldest();
    }
    m_arrived.signalAll();
}

void CLog::StartFileWriter()
{
    MutexLock guard(m_lock);
    if (m_writerStarted || m_stopWriter)
        return;
    m_writer = std::thread([this] { WriterMain(); });
    m_writerStarted = true;
}

void CLog::WriterMain()
{
    setCurrentThreadName("Corvantis log");
    for (;;) {
        {
            MutexLock guard(m_lock);
            while (m_pending.empty() && !m_stopWriter)
                m_lineQueued.wait(m_lock);
            if (m_stopWriter)
                return; // the destructor writes what is left
        }
        MutexLock file(m_fileLock);
        WritePendingLocked();
    }
}

void CLog::Flush()
{
    // A line taken from the queue is written before the file lock is let go: once it is ours, every line
    // committed before this call is in the file or still queued here.
    MutexLock file(m_fileLock);
    WritePendingLocked();
}

void CLog::WritePendingLocked()
{
    std::deque<PendingLine> lines;
    {
        MutexLock guard(m_lock);
        lines.swap(m_pending);
    }
    if (!m_file && m_reopenAfterRotation && !lines.empty()) {
        m_file = OpenForAppend(LogFileNameLocked(0));
        m_reopenAfterRotation = m_file == nullptr;
    }
    for (size_t index = 0; index < lines.size(); ++index) {
        // A rotation that could not open the new file ends the batch: the rest of it has nowhere to go.
        if (!m_file) {
            m_lostLines += lines.size() - index;
            return;
        }
        WriteFileLineLocked(lines[index]);
    }
}

bool CLog::AppendWholeLineLocked(const std::string& line)
{
    const int fd = ::fileno(m_file);
    const size_t written = ::fwrite(line.data(), 1, line.size(), m_file);
    if (written == line.size())
        return true;
    // A full disk may take part of the line: the part goes again (the file is appended to, so it is the file's
    // last `written` bytes), and the next line starts a line of its own.
    ::clearerr(m_file);
    struct stat info { };
    if (written > 0 && ::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) >= written)
        TruncateTo(fd, info.st_size - static_cast<off_t>(written));
    return false;
}

void CLog::WriteFileLineLocked(const PendingLine& pending)
{
    const std::string stamp = LocalTimeText(pending.time);
    // Whoever reads the file after a full disk must know that lines are missing, and how many.
    if (m_lostLines > 0) {
        const std::string note
            = stamp + " Log file could not be written: " + std::to_string(m_lostLines) + " line(s) lost\n";
        if (!AppendWholeLineLocked(note)) {
            ++m_lostLines;
            return;
        }
        m_lostLines = 0;
    }
    std::string line = stamp;
    line += ' ';
    AppendFileLine(line, pending.text);
    line += '\n';
    if (!AppendWholeLineLocked(line)) {
        ++m_lostLines;
        return;
    }
    struct stat info { };
    if (::fstat(::fileno(m_file), &info) != 0)
        return;
    if (static_cast<uint64_t>(info.st_size) > m_maxFileSize)
        RotateLocked();
}

void CLog::RotateLocked()
{
    ::fclose(m_file);
    m_file = nullptr;
    ::remove(LogFileNameLocked(kKeptFiles - 1).c_str());
    for (int index = kKeptFiles - 2; index >= 0; --index)
        ::rename(LogFileNameLocked(index).c_str(), LogFileNameLocked(index + 1).c_str());
    m_file = OpenForAppend(LogFileNameLocked(0));
    if (m_file)
        return;
    // Rotation comes when the log is busiest, which is when a daemon may have used up its descriptors for a
    // moment. Writing stops only until a later line finds the file openable again; the user is told once.
    m_reopenAfterRotation = true;
    if (GetScreenLevel() < kLogError)
        return;
    MutexLock guard(m_lock);
    QueueScreenLocked(true, ::time(nullptr), "Log file cannot be created");
}

std::string CLog::LogFileName(int index) const
{
    MutexLock guard(m_fileLock);
    return LogFileNameLocked(index);
}

std::string CLog::LogFileNameLocked(int index) const
{
    return m_folder + "/Corvantis." + std::to_string(index) + ".log";
}

void CLog::SetLogFolder(const std::string& folder)
{
    {
        MutexLock guard(m_fileLock);
        m_folder = folder;
    }
    OpenLogFile();
}

std::string CLog::GetLogFolder() const
{
    MutexLock guard(m_fileLock);
    return m_folder;
}

void CLog::OpenLogFile()
{
    bool open = false;
    {
        MutexLock guard(m_fileLock);
        if (GetFileLevel() < 1 || m_folder.empty())
            return;
        // Lines committed before go where they would have gone then.
        WritePendingLocked();
        std::error_code error;
        std::filesystem::create_directories(m_folder, error);
        if (!error) {
            if (m_file)
                ::fclose(m_file);
            m_file = OpenForAppend(LogFileNameLocked(0));
        }
        // Opened or not, this open decides; a failed one is not retried line by line.
        m_reopenAfterRotation = false;
        open = m_file != nullptr;
        m_fileOpen = open;
    }
    if (!open)
        CLogMessage(*this, kLogError) << "Log file cannot be created";
}

bool CLog::PopLogRecord(bool wait, bool& isError, uint64_t& time, std::string& screenLine)
{
    MutexLock guard(m_lock);
    if (m_taken.empty()) {
        if (m_incoming.empty()) {
            if (!wait)
                return false;
            while (m_incoming.empty())
                m_arrived.wait(m_lock);
        }
        m_taken.swap(m_incoming);
        m_incoming.clear();
    }
    if (m_taken.empty())
        return false;
    time_t taken = 0;
    m_taken.pop(isError, taken, screenLine);
    time = static_cast<uint64_t>(taken);
    return true;
}

bool CLog::TakeLogText(std::string& text)
{
    std::string result;
    bool isError = false;
    uint64_t time = 0;
    std::string line;
    for (size_t count = 0; count < kMaxQueuedRecords && PopLogRecord(false, isError, time, line); ++count) {
        result += isError ? "1," : "0,";
        result += std::to_string(time);
        result += ',';
        AppendOneLine(result, line);
        result += '\n';
    }
    text = std::move(result);
    return true;
}

size_t CLog::PutLogText(const char* text)
{
    if (!text)
        return 0;
    const size_t end = ::strlen(text);
    size_t pos = 0;
    size_t count = 0;
    while (pos < end) {
        unsigned flag = 0;
        uint64_t time = 0;
        if (!ReadNumber(text, end, pos, flag) || pos >= end || text[pos] != ',')
            break;
        ++pos;
        if (!ReadNumber(text, end, pos, time) || pos >= end || text[pos] != ',')
            break;
        ++pos;
        const char* lineEnd = static_cast<const char*>(::memchr(text + pos, '\n', end - pos));
        size_t stop = lineEnd ? static_cast<size_t>(lineEnd - text) : end;
        CLogRecord record;
        record.isError = flag != 0;
        record.time = static_cast<time_t>(time);
        AppendOneLine(record.screenLine, std::string(text + pos, stop - pos));
        pos = lineEnd ? stop + 1 : end;
        Write(record);
        ++count;
    }
    return count;
}

CLog& GetLog()
{
    // Never destroyed: detached threads may still log while the program exits.
    static CLog* const log = new CLog();
    return *log;
}

void OpenLogFile()
{
    GetLog().OpenLogFile();
}
void SetLogFolder(const std::string& folder)
{
    GetLog().SetLogFolder(folder);
}
bool PopLogRecord(bool wait, bool& isError, uint64_t& time, std::string& screenLine)
{
    return GetLog().PopLogRecord(wait, isError, time, screenLine);
}
bool TakeLogText(std::string& text)
{
    return GetLog().TakeLogText(text);
}
size_t PutLogText(const char* text)
{
    return GetLog().PutLogText(text);
}

} // namespace corvantis
