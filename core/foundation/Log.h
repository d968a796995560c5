#pragma once

#include "platform/Mutex.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvantis {

// Log levels; a smaller number is more important. A line of level L reaches a destination whose threshold is T
// when L <= T. Level 0 lines are written whatever the thresholds are (the file still needs a file level >= 1).
enum LogLevel : int {
    kLogNone = 0,
    kLogError = 1,
    kLogInfo = 2,
    kLogVerbose = 3,
    kLogDebug = 4,
};

// One committed log line. An empty screenLine means "not for the screen", an empty fileLine "not for the file".
struct CLogRecord {
    bool isError = false;
    std::string screenLine;
    std::string fileLine;
    time_t time = 0; // seconds since the epoch, taken when the message was built
};

// A process's log: the two thresholds, the size-rotated log file and the bounded queue of screen lines that one
// reader drains (the log window, or the producer of the transfer text sent to the application).
//
// Thread-safety: every member may be called from any thread. File lines appear in commit order and rotation
// never interleaves with a write. Until StartFileWriter the committing thread writes the file lines itself;
// from then on a thread of the log's own writes them, and a commit only queues its line. One lock guards the
// queues, another the file; the second is taken first, so a commit never waits for the file while a writer
// holds it. The thresholds are atomics read without the locks.
class CLog final {
public:
    static constexpr uint64_t kDefaultMaxFileSize = 1048576;
    static constexpr size_t kMaxQueuedRecords = 1000;
    static constexpr int kKeptFiles = 10; // "Corvantis.0.log" (current) to "Corvantis.9.log"

    // Screen level 1, file level 0, no folder, no file.
    CLog();
    // Writes what is still queued for the file and closes it. The process log (GetLog) is never destroyed.
    ~CLog();
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    int GetFileLevel() const { return m_fileLevel.load(std::memory_order_relaxed); }
    int GetScreenLevel() const { return m_screenLevel.load(std::memory_order_relaxed); }
    // Thresholds 0-4 ("LogLevelFile", "LogLevelScreen"). Call OpenLogFile after changing the file level.
    void SetFileLevel(int level) { m_fileLevel.store(level, std::memory_order_relaxed); }
    void SetScreenLevel(int level) { m_screenLevel.store(level, std::memory_order_relaxed); }

    // The file is rotated once a line makes it larger than this many bytes (1,048,576 unless changed).
    void SetMaxFileSize(uint64_t bytes);
    uint64_t GetMaxFileSize() const;

    // Queues the record's screen line (at most kMaxQueuedRecords wait; the oldest is dropped beyond that), wakes
    // waiting readers, and appends the time-stamped file line to the current file when file logging is on (line
    // breaks, NUL bytes and the other control characters but the tab inside it become blanks). A failed write
    // loses that line whole: no part of it stays in the file. Rotates the file when it has grown beyond the
    // maximum size. When the new current file cannot be opened then, "Log file cannot be created" goes to the
    // screen once, the lines meanwhile are lost, and each later write tries to open it again. Once the file takes
    // lines again after some were lost, the first of them comes after a line that says how many.
    void Write(const CLogRecord& record);

    // From now on the file lines go to the file from a thread of the log's own, in commit order, so that a commit
    // (a connection's lines among them) never waits for the file. Call it once, early; later calls do nothing.
    void StartFileWriter();
    // Returns once every file line committed before the call has been written (or lost to a failed write). For
    // the moments before the process ends and for readers of the file.
    void Flush();

    // Stores the folder of the log files and calls OpenLogFile.
    void SetLogFolder(const std::string& folder);
    std::string GetLogFolder() const;
    // (Re)opens "Corvantis.0.log" in the folder, creating missing folders, when the file level is at least 1 and a
    // folder is set. When no file is open afterwards, the level-1 line "Log file cannot be created" goes to the
    // screen queue. A file opened earlier stays open when file logging is switched off (nothing is written to it).
    void OpenLogFile();
    // folder + "/Corvantis." + index + ".log"
    std::string LogFileName(int index) const;

    // Takes the oldest queued screen record. Returns false when none is queued and `wait` is false; with `wait`
    // it blocks until one arrives. Meant for one reader per log.
    bool PopLogRecord(bool wait, bool& isError, uint64_t& time, std::string& screenLine);

    // Takes up to kMaxQueuedRecords records without waiting and replaces `text` with them in transfer form, one
    // line each: error flag (0 or 1), ",", time in seconds, ",", screen line, "\n". Line breaks and NUL bytes
    // inside a screen line become blanks, so no line can forge or hide records. Always returns true.
    bool TakeLogText(std::string& text);
    // Reads a transfer text and writes each record into this log's screen queue (never into its file). Stops at
    // the end of the text or at the first record that lacks the form above. Returns the number of records read;
    // records with an empty screen line are counted but not queued. A null text reads as empty.
    size_t PutLogText(const char* text);

private:
    // Screen records waiting for their reader, oldest first: their texts end to end in one block and their other
    // fields in another, not an allocation for each line. Lines are queued all through a burst of connections
    // (each connection's close line among them); kept one by one, the newest thousand would lie scattered over
    // the memory the burst's connections used and freed, and keep all of its pages resident after the burst.
    class ScreenQueue final {
    public:
        bool empty() const { return m_head == m_entries.size(); }
        size_t size() const { return m_entries.size() - m_head; }
        void push(bool isError, time_t time, std::string_view line);
        // Takes the oldest record; the queue must not be empty.
        void pop(bool& isError, time_t& time, std::string& line);
        void dropOldest();
        void clear();
        void swap(ScreenQueue& other) noexcept;

    private:
        struct Entry {
            size_t offset; // in m_text
            size_t length;
            time_t time;
            bool isError;
        };
        // Moves the live records to the front once the taken ones make up half of the blocks.
        void compact();

        std::string m_text;
        std::vector<Entry> m_entries;
        size_t m_head = 0; // the oldest live entry
    };

    // A file line as committed, time-stamped when it is written.
    struct PendingLine {
        time_t time;
        std::string text;
    };

    std::string LogFileNameLocked(int index) const REQUIRES(m_fileLock);
    // Queues a screen record, dropping the oldest beyond kMaxQueuedRecords, and wakes the readers.
    void QueueScreenLocked(bool isError, time_t time, std::string_view line) REQUIRES(m_lock);
    // Writes the queued file lines, in order; first reopens the current file when a rotation could not.
    void WritePendingLocked() REQUIRES(m_fileLock) EXCLUDES(m_lock);
    void WriteFileLineLocked(const PendingLine& line) REQUIRES(m_fileLock) EXCLUDES(m_lock);
    // Appends one whole line to the file; false, with nothing of it left there, when it did not fit.
    bool AppendWholeLineLocked(const std::string& line) REQUIRES(m_fileLock);
    void RotateLocked() REQUIRES(m_fileLock) EXCLUDES(m_lock);
    void WriterMain();

    mutable Mutex m_fileLock; // taken before m_lock, never while holding it
    mutable Mutex m_lock;
    CondVar m_arrived;
    CondVar m_lineQueued;
    ScreenQueue m_incoming GUARDED_BY(m_lock); // writers append
    ScreenQueue m_taken GUARDED_BY(m_lock); // the reader takes from it
    std::deque<PendingLine> m_pending GUARDED_BY(m_lock); // file lines not written yet
    bool m_writerStarted GUARDED_BY(m_lock) = false;
    bool m_stopWriter GUARDED_BY(m_lock) = false;
    std::thread m_writer; // set once, under m_lock
    FILE* m_file GUARDED_BY(m_fileLock) = nullptr;
    // The new current file could not be opened after a rotation (no descriptor or no room for a file then): each
    // later write tries again, so that a passing shortage does not end the log file for the rest of the run.
    bool m_reopenAfterRotation GUARDED_BY(m_fileLock) = false;
    // File lines lost since the file last took one (a full disk, a file that could not be reopened): the next line
    // the file takes comes after one that says how many.
    uint64_t m_lostLines GUARDED_BY(m_fileLock) = 0;
    // File lines are taken: a file is open or is to be reopened. For commits that must not take m_fileLock.
    std::atomic<bool> m_fileOpen { false };
    uint64_t m_maxFileSize GUARDED_BY(m_fileLock) = kDefaultMaxFileSize;
    std::string m_folder GUARDED_BY(m_fileLock);
    std::atomic<int> m_fileLevel { 0 };
    std::atomic<int> m_screenLevel { 1 };
};

// The process's log, created on first use and never destroyed (threads that outlive main may still log).
CLog& GetLog();

// The same operations on the process's log.
void OpenLogFile();
void SetLogFolder(const std::string& folder);
bool PopLogRecord(bool wait, bool& isError, uint64_t& time, std::string& screenLine);
bool TakeLogText(std::string& text);
size_t PutLogText(const char* text);

} // namespace corvantis
