/*
 * Replaces small files by writing a synced temporary beside the target and renaming it over, so a
 * reader finds the old file or the new one. Also picks where a save through the caller's own link
 * goes, and lets a folder's writers take turns with flock.
 */
#include "platform/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvantis {

namespace {

Status errnoStatus(int err, const std::string& what)
{
    return Status::error(err, what + ": " + std::generic_category().message(err));
}

} // namespace

Status AtomicFile::replace(
    const std::filesystem::path& path, const std::string& contents, mode_t mode, struct stat* written)
{
    std::string tmpl = path.string() + ".XXXXXX";
    // mkostemp fills in the XXXXXX of tmpl, which then names the temporary for the rename and
    // unlink below.
    UniqueFd tmp(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!tmp)
        return errnoStatus(errno, "create a temporary file beside " + path.string());
    Status st;
    // Short writes resume at done until everything is written or a write fails.
    for (size_t done = 0; st.ok() && done < contents.size();) {
        ssize_t n = retryOnEintr([&] { return ::write(tmp.get(), contents.data() + done, contents.size() - done); });
        if (n < 0)
            st = errnoStatus(errno, "write " + tmpl);
        else
            done += static_cast<size_t>(n);
    }
    if (st.ok() && ::fchmod(tmp.get(), mode) != 0)
        st = errnoStatus(errno, "chmod " + tmpl);
    if (st.ok() && ::fsync(tmp.get()) != 0)
        st = errnoStatus(errno, "fsync " + tmpl);
    // Taken before the rename, from the synced file, so written describes the file that then
    // stands at path.
    struct stat info { };
    if (st.ok() && ::fstat(tmp.get(), &info) != 0)
        st = errnoStatus(errno, "fstat " + tmpl);
    if (st.ok() && ::rename(tmpl.c_str(), path.c_str()) != 0)
        st = errnoStatus(errno, "rename to " + path.string());
    if (!st.ok()) {
        ::unlink(tmpl.c_str());
        return st;
    }
    // Make the rename itself durable.
    UniqueFd dir(
        ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened or synced fails nothing: the rename has already happened.
    if (dir)
        ::fsync(dir.get());
    if (written)
        *written = info;
    return {};
}

std::filesystem::path AtomicFile::ownLinkTarget(const std::filesystem::path& path)
{
    struct stat link { };
    // Only a link owned by the effective user is followed; an lstat failure keeps path as given.
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid())
        return path;
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::filesystem::path(resolved.get()) : path;
}

AtomicFile::FolderLock::FolderLock(const std::filesystem::path& folder)
    : m_fd(
        retryOnEintr([&] { return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }))
{
    if (!m_fd) {
        m_status = errnoStatus(errno, "open " + folder.string());
        return;
    }
    // flock may be interrupted while it blocks; on failure the folder's descriptor is dropped as
    // well.
    if (retryOnEintr([&] { return ::flock(m_fd.get(), LOCK_EX); }) != 0) {
        m_status = errnoStatus(errno, "lock " + folder.string());
        m_fd.reset();
    }
}

} // namespace corvantis
