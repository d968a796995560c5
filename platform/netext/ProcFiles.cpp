#include "platform/netext/ProcFiles.h"

#include "platform/ProcessInfo.h"

#include <utility>

namespace corvantis {

std::string ProcPath(pid_t pid, std::string_view leaf)
{
    std::string path = "/proc/" + std::to_string(pid);
    path += '/';
    path += leaf;
    return path;
}

std::optional<std::string> ReadSmallFile(const std::string& path)
{
    Result<std::string> text = readProcessFile(path);
    if (!text)
        return std::nullopt;
    return std::move(text.value());
}

} // namespace corvantis
