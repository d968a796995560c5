#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace corvantis {

// "/proc/PID/leaf".
std::string ProcPath(pid_t pid, std::string_view leaf);
// The whole of one of the files the kernel writes in one piece for each process (readProcessFile); nothing
// when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path);

} // namespace corvantis
