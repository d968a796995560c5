/*
 * Installs and removes login items as copies of desktop entries in the session's autostart folder.
 * installLoginItemWithURL reads the entry and takes its identifier from the "Desktop Entry" group,
 * which must equal the file's stem. It then calls SetLoginItemEnabled off and then on, which
 * removes "<identifier>.desktop" in that folder and then rewrites it atomically. The folder comes
 * from AutostartFolder unless the options name one, and the program tree defaults to two levels
 * above the running executable.
 */
#include "app/LoginItem.h"

#include "app/WorkThreads.h"
#include "platform/AtomicFile.h"
#include "platform/SystemIdentity.h"
#include "platform/UniqueFd.h"
#include "platform/Utf8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace corvantis {

namespace fs = std::filesystem;

namespace {

// A desktop entry is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxEntryBytes = 64 * 1024;

std::string errnoText(int err)
{
    return std::strerror(err);
}

// The whole file at `path` when it is a readable regular file of UTF-8 text within the size limit.
std::optional<std::string> readEntryFile(const fs::path& path)
{
    // O_NONBLOCK stops the open of a FIFO from waiting for a writer; fstat then refuses anything
    // that is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid())
        return std::nullopt;
    struct stat st { };
    // The size is checked here and again while reading, since the file may grow between fstat and
    // the reads.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxEntryBytes)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal is repeated; any other read error drops the whole file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxEntryBytes)
            return std::nullopt;
    }
    if (!isValidUtf8(text))
        return std::nullopt;
    return text;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // A trailing "\r" is also cut, so entries with CRLF line ends give the same keys and values.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The value of `key` in the "Desktop Entry" group of `text` (empty when absent), or nothing when the text does
// not begin with that group, as every desktop entry must.
std::optional<std::string> desktopEntryValue(const std::string& text, const std::string& key)
{
    std::istringstream lines(text);
    std::string line;
    bool inMainGroup = false;
    bool seenGroup = false;
    std::string value;
    while (std::getline(lines, line)) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#')
            continue;
        if (content.front() == '[') {
            // Comments and blank lines may come before the first group, but that group must be
            // exactly "[Desktop Entry]", and no key line may come before it.
            if (!seenGroup && content != "[Desktop Entry]")
                return std::nullopt;
            // Only the first group is the entry's own; later groups are its actions.
            inMainGroup = !seenGroup;
            seenGroup = true;
            continue;
        }
        if (!seenGroup)
            return std::nullopt;
        const size_t equals = content.find('=');
        if (!inMainGroup || equals == std::string_view::npos)
            continue;
        // A later line with the same key overwrites an earlier one. Example: "[Desktop Entry]",
        // "X=a", "X=b", "[Desktop Action y]", "X=c" gives "b". Lines without "=" are skipped.
        if (trimmed(content.substr(0, equals)) == key)
            value = std::string(trimmed(content.substr(equals + 1)));
    }
    if (!seenGroup)
        return std::nullopt;
    return value;
}

bool isPlainFileName(const std::string& name)
{
    // Keeps the identifier a single name inside the autostart folder, so "../x" or "a/b" cannot
    // name a file elsewhere.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

LoginItemError makeError(std::string reason, const fs::path& url, std::string description = {})
{
    // Every error carries EINVAL, whatever failed.
    return LoginItemError { EINVAL, std::move(reason), std::move(description), url };
}

} // namespace

fs::path AutostartFolder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of the home folder, as a relative HOME is
    // below.
    if (config && config[0] == '/')
        return fs::path(config) / "autostart";
    // A home that is no absolute path would put the entry under the folder the program was started from.
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return fs::path(home) / ".config" / "autostart";
    // The result is empty when no absolute home is found; SetLoginItemEnabled then refuses that
    // empty path as not absolute.
    const std::optional<UserAccount> account = lookupUser(::getuid());
    if (!account || account->home.empty() || account->home[0] != '/')
        return {};
    return fs::path(account->home) / ".config" / "autostart";
}

bool SetLoginItemEnabled(
    const fs::path& entry, const std::string& identifier, bool enabled, const fs::path& autostart, std::string* detail)
{
    if (!isPlainFileName(identifier)) {
        if (detail)
            *detail = "\"" + identifier + "\" is no login item identifier";
        return false;
    }
    if (!autostart.is_absolute()) {
        if (detail)
            *detail = "no autostart folder is known (\"" + autostart.string() + "\")";
        return false;
    }
    const fs::path target = autostart / (identifier + ".desktop");
    if (!enabled) {
        // errno is read right after unlink fails; a missing file counts as already off.
        if (::unlink(target.c_str()) == 0 || errno == ENOENT)
            return true;
        if (detail)
            *detail = "cannot remove " + target.string() + ": " + errnoText(errno);
        return false;
    }
    // The entry is read before the folder is made, so an unreadable entry leaves the disk
    // unchanged.
    const std::optional<std::string> contents = readEntryFile(entry);
    if (!contents) {
        if (detail)
            *detail = "cannot read " + entry.string();
        return false;
    }
    std::error_code error;
    fs::create_directories(autostart, error);
    if (error) {
        if (detail)
            *detail = "cannot create " + autostart.string() + ": " + error.message();
        return false;
    }
    // Through a temporary file, so that the session never reads a half-written entry.
    const Status written = AtomicFile::replace(target, *contents, 0644);
    if (!written.ok()) {
        if (detail)
            *detail = "cannot write " + target.string() + ": " + written.message();
        return false;
    }
    return true;
}

LoginItemInstaller::LoginItemInstaller(Options options)
    : m_options(std::move(options))
{
    // Example: an executable at /opt/tree/bin/app gives the program tree /opt/tree.
    if (m_options.programTree.empty()) {
        const fs::path executable = OwnExecutablePath();
        if (!executable.empty())
            m_options.programTree = executable.parent_path().parent_path();
    }
    if (m_options.autostart.empty())
        m_options.autostart = AutostartFolder();
}

std::optional<bool> LoginItemInstaller::installLoginItemWithName(const std::string& name, LoginItemError* error)
{
    return installLoginItemWithURL(m_options.programTree / kLoginItemsFolder / name, error);
}

std::optional<bool> LoginItemInstaller::installLoginItemWithURL(const fs::path& url, LoginItemError* error)
{
    const auto refuse = [&](LoginItemError failure) -> std::optional<bool> {
        if (error)
            *error = std::move(failure);
        return std::nullopt;
    };
    const std::optional<std::string> contents = readEntryFile(url);
    const std::optional<std::string> identifier
        = contents ? desktopEntryValue(*contents, kLoginItemIdentifierKey) : std::nullopt;
    if (!identifier)
        return refuse(makeError("failed to load bundle", url));
    if (identifier->empty())
        return refuse(makeError("bundle has no identifier", url));
    // Example: ".../LoginItems/foo.desktop" must carry exactly the identifier "foo".
    const std::string expected = url.stem().string();
    if (*identifier != expected)
        return refuse(makeError("bundle identifier does not match file name", url,
            "expected bundle identifier \"" + expected + "\" for login item \"" + url.string() + "\", got \""
                + *identifier + "\""));

    // Switched off first so that a changed entry replaces the old one; a failure there is only reported.
    std::string detail;
    // If the switch-off fails but the switch-on then succeeds, true is returned with the
    // switch-off error still in `*error`.
    if (!SetLoginItemEnabled(url, *identifier, false, m_options.autostart, &detail) && error)
        *error = makeError("SMLoginItemSetEnabled() failed", url, detail);
    if (!SetLoginItemEnabled(url, *identifier, true, m_options.autostart, &detail))
        return refuse(makeError("SMLoginItemSetEnabled() failed", url, detail));
    return true;
}

} // namespace corvantis
