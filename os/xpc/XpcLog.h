#pragma once

#include "platform/SystemLog.h"

#include <string_view>

namespace corvantis {

// The IPC layer's lines and those of the IPC classes above it: the system log's lines of its IPC category, which
// read "Corvantis XPC: " + text on standard error. Tests capture them with the system log's sink.
//
// Thread-safety: as the system log's, from any thread.
class XpcLog final {
public:
    XpcLog() = delete;

    static void error(std::string_view text) { SystemLog(SystemLogLevel::Error, SystemLogCategory::Ipc, text); }
    // At the default level.
    static void info(std::string_view text) { SystemLog(SystemLogLevel::Default, SystemLogCategory::Ipc, text); }
};

} // namespace corvantis
