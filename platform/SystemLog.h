#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvantis {

// The system log of the programs' own code (flows, providers, IPC, supervisor): one line per call on standard
// error, which the service manager keeps. Separate from the process log the user reads in the application.
//
// A line is put together on the logging thread (its time is when it was logged) and queued; a thread of the log's
// own ("Corvantis slog", started with the first line) writes what is queued, many lines per write, at most a
// flush interval after the first of them. A connection logs a few lines on its own threads, and a system call
// per line there is dear: the logging thread pays only a short lock and an append. Lines come out whole, in the
// order they were queued (the order of the log's lock across threads). Nothing is lost: a process that exits
// normally writes what is queued first, as do FlushSystemLog and a failed assertion; a line logged once the
// process is exiting, or in a forked child (which has no writer), is written at once by its own thread. When
// standard error does not keep up, the queue stays bounded: past its limit the logging thread writes the queue
// itself and so waits for standard error, as it always did.
//
// Each line has a level. Debug lines are for whoever chases a fault and are written only when asked for: some
// come from every event of a data pump, and a line costs a lock and an append. The others are always written.
//
// Thread-safety: every function may be called from any thread; lines are never interleaved.

// Least important first.
enum class SystemLogLevel { Debug, Default, Error };

// Whose line it is; it decides only what goes before the text on standard error.
enum class SystemLogCategory {
    Program, // the time and the process id: "2026-01-31 12:00:00.123 [4242] " + text
    Ipc, // the IPC layer's: "Corvantis XPC: " + text
};

// Whether a line at `level` is written now. Costs an atomic load, no lock.
bool SystemLogEnabled(SystemLogLevel level);

// Writes `text` as one line of `category` when `level` is written; otherwise does nothing, formats nothing and
// takes no lock. Without a category the line is the program's; without a level it is at the default level.
// Control characters in `text` (line breaks, terminal escapes, C1 controls) are written as "\xNN" escapes of
// their bytes, so that a name another user chose cannot end the line or start a forged one.
void SystemLog(std::string_view text);
void SystemLog(SystemLogLevel level, std::string_view text);
void SystemLog(SystemLogLevel level, SystemLogCategory category, std::string_view text);

// As above, for a line that costs something to put together: `makeText` (returning the text) is called only when
// the line is written.
template <typename MakeText, std::enable_if_t<std::is_invocable_r_v<std::string, MakeText&>, int> = 0>
void SystemLog(SystemLogLevel level, MakeText&& makeText)
{
    if (SystemLogEnabled(level))
        SystemLog(level, SystemLogCategory::Program, std::string_view(makeText()));
}

// Writes every line logged before the call to standard error, then returns; waits for a write the log's thread
// has under way. For a process about to end without its exit handlers (std::_Exit, abort). Called inside a sink,
// it does nothing.
void FlushSystemLog();

// Writes `text` and a newline straight to standard error, without the log's time and pid and not to the sink: a
// program's own words (its usage, why it cannot start, a fatal stop). They come after every line logged before,
// and whole, never inside a batch the log's thread writes.
void WriteStandardErrorLine(std::string_view text);

// How the queue is written. The flush interval bounds how late a line reaches standard error while the writer
// gathers more: short enough that someone watching the log sees no delay and that a crash no handler sees
// (a kill, a fault) loses little; long enough that under load the writer wakes some fifty times a second rather
// than for each line.
struct SystemLogBatching {
    std::chrono::milliseconds flushInterval { 20 };
    // A queue this long is written at once, without waiting for the interval to end.
    std::size_t writeAtOnceBytes = 64 * 1024;
    // Past this, the logging thread writes the queue itself (waiting for standard error) instead of growing it.
    std::size_t maxQueuedBytes = 256 * 1024;
};

// Tests: the batching from now on; returns the one it replaces.
SystemLogBatching SetSystemLogBatching(SystemLogBatching batching);

// The least level written from now on; returns the one it replaces. A process starts with the level named by the
// environment variable CORVANTIS_LOG_LEVEL ("debug", "default" or "error"), else the default level; an unknown
// name is reported in the log and leaves the default.
SystemLogLevel SetSystemLogLevel(SystemLogLevel least);

// The level `name` names, as CORVANTIS_LOG_LEVEL takes it; none for an unknown name.
std::optional<SystemLogLevel> SystemLogLevelNamed(std::string_view name);

// One line as written, without what goes before it and without the newline.
struct SystemLogLine {
    SystemLogLevel level;
    SystemLogCategory category;
    std::string_view text;
};
using SystemLogSink = std::function<void(const SystemLogLine& line)>;

// Tests: every line written also goes to `sink` while it is set (an empty one removes it). The sink runs on the
// logging thread, under the log's lock: it must not log itself. Returns the sink it replaced once no call of that
// one runs any more, so that whatever it refers to may go at once.
SystemLogSink SetSystemLogSink(SystemLogSink sink);

} // namespace corvantis
