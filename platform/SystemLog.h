#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvantis {

// The system log of the programs' own code (flows, providers, IPC, supervisor): one line per call on standard
// error, which the service manager keeps. Separate from the process log the user reads in the application.
//
// Each line has a level. Debug lines are for whoever chases a fault and are written only when asked for: some
// come from every event of a data pump, and a line costs a lock and a write. The others are always written.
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
