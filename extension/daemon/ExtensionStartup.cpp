#include "extension/daemon/ExtensionStartup.h"

#include "ipc/XPCClientForExtension.h"
#include "platform/DefaultsStore.h"
#include "platform/SystemLog.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvantis {

namespace {

// The descriptor budget. A flow holds its two sockets, the application's and the remote's (the proxy's when it
// goes through one); a splice pipe, two descriptors more, is lent to a direction of a flow only while bytes wait
// in it, and an emptied one goes back to its pump's small pool.
//   - 2 for each connection the engine carries, up to the connection limit;
//   - 2 for each as many again, for the flows the limit does not count: those the rules leave to the system,
//     which the daemon relays directly, those on their way to being refused over the limit, and those whose owner
//     is still being looked up (one descriptor each; the capture bounds them, in all and per account);
//   - kPipeDescriptors for the pipes of flows with bytes in flight, the pumps' pooled ones among them;
//   - kOwnDescriptors for the daemon's own: the resolver's sockets, the service listeners and their clients, the
//     owner lookups (netlink sockets, /proc files), the capture's listeners and rule sockets, event and timer
//     descriptors, the log and settings files.
// For the default limit of 1500: 3000 + 3000 + 1024 + 1024 = 8048.
constexpr rlim_t kDescriptorsPerFlow = 2;
constexpr rlim_t kPipeDescriptors = 1024;
constexpr rlim_t kOwnDescriptors = 1024;

std::string limitText(rlim_t value)
{
    // Unlimited is the largest signed 64-bit value, as the limit's own type shows it.
    return value == RLIM_INFINITY ? std::to_string(INT64_MAX) : std::to_string(value);
}

FileLimit ReadFileLimit(const FileLimitCalls& calls)
{
    if (calls.read)
        return calls.read();
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return FileLimit { limit.rlim_cur, limit.rlim_max };
}

void WriteFileLimit(const FileLimitCalls& calls, const FileLimit& wanted)
{
    if (calls.write) {
        calls.write(wanted);
        return;
    }
    const rlimit limit { wanted.soft, wanted.hard };
    // A refusal is not checked: the result line shows what is in force.
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void LogFileLimitResult(const FileLimit& result)
{
    SystemLog(
        "Corvantis Extension - fileLimit result = " + limitText(result.soft) + " (" + limitText(result.hard) + ")");
}

} // namespace

rlim_t FileBudget(uint64_t connectionLimit)
{
    const rlim_t flows = static_cast<rlim_t>(std::min<uint64_t>(connectionLimit, RLIM_INFINITY / 8));
    return 2 * kDescriptorsPerFlow * flows + kPipeDescriptors + kOwnDescriptors;
}

FileLimit ChooseFileLimit(FileLimit original, uint64_t connectionLimit)
{
    FileLimit chosen = original;
    if (chosen.soft < chosen.hard)
        chosen.soft = chosen.hard;
    const rlim_t budget = FileBudget(connectionLimit);
    if (chosen.soft == RLIM_INFINITY || chosen.soft > budget)
        chosen.soft = budget;
    return chosen;
}

FileLimit RaiseFileLimit(uint64_t connectionLimit, const FileLimitCalls& calls)
{
    const FileLimit original = ReadFileLimit(calls);
    SystemLog("Corvantis Extension - fileLimit original = " + limitText(original.soft) + " (" + limitText(original.hard)
        + ")");
    WriteFileLimit(calls, ChooseFileLimit(original, connectionLimit));
    const FileLimit result = ReadFileLimit(calls);
    LogFileLimitResult(result);
    return result;
}

FileLimit FitFileLimit(uint64_t connectionLimit, const FileLimitCalls& calls)
{
    const FileLimit current = ReadFileLimit(calls);
    const FileLimit chosen = ChooseFileLimit(current, connectionLimit);
    if (current.soft == RLIM_INFINITY || chosen.soft <= current.soft)
        return current;
    WriteFileLimit(calls, chosen);
    const FileLimit result = ReadFileLimit(calls);
    LogFileLimitResult(result);
    return result;
}

Result<std::string> ReadExtensionServiceName(const std::filesystem::path& program)
{
    // <tree>/libexec/corvantis/<program> → <tree>/share/corvantis/SystemExtensions/CorvantisExtension
    return XPCClientForExtension::readMachServiceName(program.parent_path().parent_path().parent_path() / "share"
        / "corvantis" / "SystemExtensions" / "CorvantisExtension" / "Info.plist");
}

namespace {

Status PathError(int err, const std::filesystem::path& path, const char* what)
{
    return Status::error(err, std::string(what) + " " + path.string() + ": " + std::generic_category().message(err));
}

// Gives the entry `fd` (opened without following a link) to the account when root owns it and it is a folder or a
// file with one name; descends into folders. Every step goes through descriptors, so that an entry renamed or
// replaced meanwhile is never taken for another.
Status GiveToAccount(int fd, const std::filesystem::path& path, uid_t uid, gid_t gid, int depth)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return PathError(errno, path, "stat");
    const bool folder = S_ISDIR(st.st_mode);
    if (st.st_uid == 0 && (folder || (S_ISREG(st.st_mode) && st.st_nlink == 1))) {
        // Readable by the account alone, as what the daemon writes from now on; the descriptor's own link changes
        // the very entry that was checked.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::fchmodat(AT_FDCWD, self.c_str(), st.st_mode & 0700, 0) != 0)
            return PathError(errno, path, "chmod");
        if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0)
            return PathError(errno, path, "chown");
    }
    // The daemon makes only a few levels; a deeper tree is nothing of its own.
    if (!folder || depth > 16)
        return {};
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return PathError(errno, path, "open");
    DIR* const dir = ::fdopendir(listing);
    if (!dir) {
        const int err = errno;
        ::close(listing);
        return PathError(err, path, "open");
    }
    Status result;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const UniqueFd child(::openat(::dirfd(dir), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        Status given = child ? GiveToAccount(child.get(), path / name, uid, gid, depth + 1)
                             : (errno == ENOENT ? Status() : PathError(errno, path / name, "open"));
        if (result.ok() && !given.ok())
            result = given;
    }
    ::closedir(dir);
    return result;
}

} // namespace

Status PrepareDaemonHome(const std::filesystem::path& home, uid_t uid, gid_t gid)
{
    if (::mkdir(home.c_str(), 0700) != 0 && errno != EEXIST)
        return PathError(errno, home, "mkdir");
    const UniqueFd folder(::open(home.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return PathError(errno, home, "open");
    struct stat st { };
    if (::fstat(folder.get(), &st) != 0)
        return PathError(errno, home, "stat");
    if (st.st_uid != 0 && st.st_uid != uid)
        return Status::error(EPERM, home.string() + " belongs to uid " + std::to_string(st.st_uid));
    // Root may change the mode of its own folder only; one the account has is the account's to set
    // (SecureDaemonHome).
    if (st.st_uid == 0 && ::fchmod(folder.get(), 0700) != 0)
        return PathError(errno, home, "chmod");
    return GiveToAccount(folder.get(), home, uid, gid, 0);
}

Status SecureDaemonHome(const std::filesystem::path& home)
{
    if (::chmod(home.c_str(), 0700) != 0)
        return PathError(errno, home, "chmod");
    if (::access(home.c_str(), R_OK | W_OK | X_OK) != 0)
        return PathError(errno, home, "access");
    return {};
}

XpcListener::Options DaemonServiceOptions(std::optional<uid_t> allowedUid)
{
    XpcListener::Options options;
    options.allowedUids = { 0 };
    if (allowedUid)
        options.allowedUids.insert(*allowedUid);
    options.socketMode = 0600;
    options.socketOwner = allowedUid.value_or(0);
    return options;
}

namespace {

// The number of the command-line option `key`: nothing when absent; an error when it is no number in
// [0, max] (decimal, or hexadecimal after "0x").
Result<std::optional<uint64_t>> ArgumentNumber(const PlistDict& arguments, const std::string& key, uint64_t max)
{
    const auto entry = arguments.find(key);
    if (entry == arguments.end())
        return std::optional<uint64_t>();
    const Status invalid = Status::error(EINVAL, "-" + key + " must be a number from 0 to " + std::to_string(max));
    if (const int64_t* number = entry->second.integer()) {
        if (*number < 0 || static_cast<uint64_t>(*number) > max)
            return invalid;
        return std::optional<uint64_t>(static_cast<uint64_t>(*number));
    }
    const std::string* text = entry->second.string();
    if (!text || text->empty() || (*text)[0] == '-' || (*text)[0] == '+')
        return invalid;
    const bool hex = text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text->c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    if (*end != '\0' || errno != 0 || value > max)
        return invalid;
    return std::optional<uint64_t>(value);
}

} // namespace

std::optional<uid_t> AllowedUidFromArguments()
{
    const auto uid = ArgumentNumber(DefaultsStore::standard().argumentDomain(), "AllowedUid", UINT32_MAX - 1);
    if (!uid.ok() || !uid.value())
        return std::nullopt;
    return static_cast<uid_t>(*uid.value());
}

Result<SystemCaptureOptions> CaptureOptionsFromArguments()
{
    const PlistDict arguments = DefaultsStore::standard().argumentDomain();
    SystemCaptureOptions options;
    struct Numbered {
        const char* key;
        uint64_t max;
        std::function<void(uint64_t)> set;
    };
    const Numbered numbered[] = {
        { "SocketMark", UINT32_MAX, [&](uint64_t value) { options.capture.ownMark = static_cast<uint32_t>(value); } },
        { "TproxyMark", UINT32_MAX,
            [&](uint64_t value) {
                options.capture.tproxyMark = static_cast<uint32_t>(value);
                options.routes.tproxyMark = static_cast<uint32_t>(value);
            } },
        { "RouteTable", UINT32_MAX, [&](uint64_t value) { options.routes.table = static_cast<uint32_t>(value); } },
        { "RouteProtocol", UINT8_MAX, [&](uint64_t value) { options.routes.protocol = static_cast<uint8_t>(value); } },
        { "FlowListen", UINT16_MAX, [&](uint64_t value) { options.listenPort = static_cast<uint16_t>(value); } },
        { "AccountShare", 100, [&](uint64_t value) { options.accountShare = static_cast<double>(value) / 100.0; } },
    };
    for (const Numbered& option : numbered) {
        const auto value = ArgumentNumber(arguments, option.key, option.max);
        if (!value.ok())
            return value.status();
        if (value.value())
            option.set(*value.value());
    }
    // Marks and tables the kernel gives a meaning of its own would capture everything or nothing.
    if (options.capture.ownMark == 0 || options.capture.tproxyMark == 0
        || options.capture.ownMark == options.capture.tproxyMark)
        return Status::error(EINVAL, "-SocketMark and -TproxyMark must be two different numbers other than 0");
    if (options.routes.table == 0 || (options.routes.table >= 253 && options.routes.table <= 255))
        return Status::error(EINVAL, "-RouteTable must not be 0 or one of the kernel's tables 253, 254, 255");
    if (options.routes.protocol <= 4)
        return Status::error(EINVAL, "-RouteProtocol must be above 4, the numbers the kernel uses itself");
    if (options.accountShare <= 0)
        return Status::error(EINVAL, "-AccountShare must be a percentage from 1 to 100");
    if (const auto mode = arguments.find("FlowCapture"); mode != arguments.end()) {
        const std::string* text = mode->second.string();
        if (!text || *text != "external")
            return Status::error(EINVAL, "-FlowCapture knows only \"external\"");
        options.external = true;
    }
    return options;
}

} // namespace corvantis
