/*
 * Keeps, per source, when its window began, how many lines it let through and how many it has
 * dropped since the last one written. Each admit() starts a new window once the old one has
 * passed, and reports the dropped count on the next line it lets through.
 */
#include "os/xpc/XpcLogRateLimit.h"

namespace corvantis {

XpcLogRateLimit::XpcLogRateLimit(size_t burst, std::chrono::milliseconds window)
    : m_burst(burst)
    , m_window(window)
{
}

std::optional<std::string> XpcLogRateLimit::admit(
    const std::string& source, const std::string& text, Clock::time_point now)
{
    MutexLock lock(m_mutex);
    auto it = m_sources.find(source);
    if (it == m_sources.end()) {
        if (m_sources.size() >= kMaxSources) {
            // The map is full and this source is new. Sources whose window has ended go first; if
            // none has, all are forgotten, so the map stays within kMaxSources.
            std::erase_if(m_sources, [&](const auto& entry) { return now - entry.second.windowStart >= m_window; });
            if (m_sources.size() >= kMaxSources)
                m_sources.clear();
        }
        it = m_sources.emplace(source, Source { now, 0, 0 }).first;
    }
    Source& entry = it->second;
    if (now - entry.windowStart >= m_window) {
        entry.windowStart = now;
        entry.written = 0;
    }
    if (entry.written >= m_burst) {
        ++entry.dropped;
        return std::nullopt;
    }
    ++entry.written;
    if (entry.dropped == 0)
        return text;
    const size_t dropped = entry.dropped;
    entry.dropped = 0;
    // One dropped line gives "text (1 similar line left out before)"; three give "... 3 similar
    // lines ...".
    return text + " (" + std::to_string(dropped) + " similar line" + (dropped == 1 ? "" : "s") + " left out before)";
}

} // namespace corvantis
