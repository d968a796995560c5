#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace corvantis::test {

// The whole content of the file at `path`, byte for byte; empty when it cannot be read (a folder included: the
// stream takes the read error instead of throwing it).
inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pids of the processes running `program` (their first argument), read from /proc.
inline std::vector<pid_t> ProcessesOf(const std::filesystem::path& program)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = ReadFile(entry.path() / "cmdline");
        if (cmdline.substr(0, cmdline.find('\0')) == program.string())
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// The value of `field` in /proc/PID/status (declared here for ChildrenRunning below).
inline std::string ProcessStatusField(pid_t pid, const std::string& field);

// The pids of the children of `parent` whose first argument is `program`.
inline std::vector<pid_t> ChildrenRunning(pid_t parent, const std::string& program)
{
    std::vector<pid_t> pids;
    for (const pid_t pid : ProcessesOf(program))
        if (ProcessStatusField(pid, "PPid") == std::to_string(parent))
            pids.push_back(pid);
    return pids;
}

// The value of `field` in /proc/PID/status ("CapEff", "NoNewPrivs", ...): the text after its tab, without the
// line's end; empty when the process or the field is missing.
inline std::string ProcessStatusField(pid_t pid, const std::string& field)
{
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":\t", 0) == 0)
            return line.substr(field.size() + 2);
    return {};
}

// A capability set of /proc/PID/status ("CapPrm", "CapEff", "CapBnd", "CapInh", "CapAmb") as a number, bit n
// standing for capability n; ~0 when it cannot be read.
inline uint64_t ProcessCapabilities(pid_t pid, const std::string& field)
{
    const std::string hex = ProcessStatusField(pid, field);
    return hex.empty() ? ~uint64_t { 0 } : std::stoull(hex, nullptr, 16);
}

} // namespace corvantis::test
