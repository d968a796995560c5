#pragma once

#include "platform/Mutex.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>

namespace corvantis {

// Bounds the log lines one source (a peer's uid, say) can cause: at most `burst` lines per `window`; the lines
// beyond are left out, and the next line let through after them says how many were. A peer that sends garbage
// or opens connections in a loop so costs the log a few lines a window instead of one per attempt.
//
// Remembers at most kMaxSources sources; beyond, those quiet for a window are forgotten first, then all.
// Thread-safety: every member may be called from any thread.
class XpcLogRateLimit final {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxSources = 4096;

    XpcLogRateLimit(size_t burst, std::chrono::milliseconds window);
    XpcLogRateLimit(const XpcLogRateLimit&) = delete;
    XpcLogRateLimit& operator=(const XpcLogRateLimit&) = delete;

    // The line to write for `text` from `source` (the text, or the text with a note of the lines left out
    // before it), or nothing when the source has used up its lines for this window.
    std::optional<std::string> admit(
        const std::string& source, const std::string& text, Clock::time_point now = Clock::now());
    // admit() with the peer's uid as the source: every layer that logs about one peer shares its lines.
    std::optional<std::string> admitFromUid(uid_t uid, const std::string& text)
    {
        return admit("uid " + std::to_string(uid), text);
    }

private:
    struct Source {
        Clock::time_point windowStart;
        size_t written = 0;
        size_t dropped = 0;
    };

    const size_t m_burst;
    const std::chrono::milliseconds m_window;
    Mutex m_mutex;
    std::map<std::string, Source> m_sources GUARDED_BY(m_mutex);
};

} // namespace corvantis
