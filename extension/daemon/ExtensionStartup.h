#pragma once

#include "os/netext/SystemCapture.h"
#include "os/xpc/XpcListener.h"
#include "platform/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>

namespace corvantis {

// The extension process's start-up steps that can be tested on their own.

// An open-file limit: the soft and the hard value (RLIM_INFINITY for unlimited).
struct FileLimit {
    rlim_t soft = 0;
    rlim_t hard = 0;
    bool operator==(const FileLimit&) const = default;
};

// The descriptors the daemon may need while `connectionLimit` connections are open (the budget is set out where
// it is defined): 8048 for the default limit of 1500.
rlim_t FileBudget(uint64_t connectionLimit);

// The limit the extension asks for: the soft value raised to the hard one, then held at the budget of
// `connectionLimit` when that is unlimited or above.
FileLimit ChooseFileLimit(FileLimit original, uint64_t connectionLimit);

// Reads the process's open-file limit, asks for ChooseFileLimit of it and reads back what is in force, writing
// "Corvantis Extension - fileLimit original = S (H)" and "... result = S (H)" to the system log. `read` and
// `write` stand for getrlimit and setrlimit (tests report a hard limit Linux never reports).
struct FileLimitCalls {
    std::function<FileLimit()> read;
    std::function<void(const FileLimit&)> write;
};
FileLimit RaiseFileLimit(uint64_t connectionLimit, const FileLimitCalls& calls = {});

// For a connection limit the settings raised after the start: raises the soft limit (never lowers it) towards
// the budget of `connectionLimit`, as far as the hard limit lets it, and writes the "... result = S (H)" line when
// it changed. Returns the limit in force.
FileLimit FitFileLimit(uint64_t connectionLimit, const FileLimitCalls& calls = {});

// The service name of the extension's manifest, share/corvantis/SystemExtensions/CorvantisExtension/Info.plist
// of the tree the executable `program` (in libexec/corvantis/) belongs to; the error text
// "Mach service name is missing from the Info.plist" when the manifest or the entry is missing.
Result<std::string> ReadExtensionServiceName(const std::filesystem::path& program);

// The one user besides root whom the daemon's services admit: "-AllowedUid" of the command line alone (a
// number); nothing when absent or not a number.
std::optional<uid_t> AllowedUidFromArguments();

// How the daemon captures the machine's flows, from its command line alone (a stored or received key of these
// names changes nothing): "-SocketMark", "-TproxyMark", "-RouteTable", "-RouteProtocol" (decimal or 0x
// hexadecimal numbers), "-FlowCapture external" with "-FlowListen PORT" (the caller captures: the TCP listener on
// PORT, no table or routes of ours). An option that is present but not a fitting number, or an unknown capture
// mode, is an error naming it.
Result<SystemCaptureOptions> CaptureOptionsFromArguments();

// Makes `home` the home of the account `uid`:`gid` the daemon is about to run as: creates it when missing (its
// parent must exist), gives it and every folder and file in it that root owns (left by a daemon that ran as root)
// to that account with the group's and others' permissions taken away, and makes it 0700, so that only the account
// and root may read the settings, logs and traffic dumps in it. Runs as root. Follows no symbolic link, and gives away
// no file with more than one name (a hard link made there to a file of root's elsewhere), nor anything another user
// owns. The first failure in words, naming the path; what could be done before it is done.
[[nodiscard]] Status PrepareDaemonHome(const std::filesystem::path& home, uid_t uid, gid_t gid);

// Run as the account once the daemon has become it: makes its home 0700 and checks that it may use it (every
// folder above it must let the account pass). The failure in words, naming the path.
[[nodiscard]] Status SecureDaemonHome(const std::filesystem::path& home);

// The listener options of the daemon's services: root and `allowedUid` admitted, the socket 0600 and owned by
// that user (root when there is none).
XpcListener::Options DaemonServiceOptions(std::optional<uid_t> allowedUid);

} // namespace corvantis
