/*
 * Keeps a program's defaults: a command-line argument domain that is consulted before a persistent
 * domain read from a property-list file. Reads go through refreshLocked, which compares a
 * stat-based stamp of the file with the one last read, reparses only when they differ, and then
 * lays the unwritten changes in m_pending over what was read. Each write records its change in
 * both m_pending and m_persistent. writeLocked, which waits while a Batch is open, then re-reads
 * the file under a folder lock, applies only m_pending, and replaces the file. Every public member
 * takes m_mutex, and the helpers ending in Locked expect it held.
 */
#include "platform/DefaultsStore.h"

#include "platform/AtomicFile.h"
#include "platform/PlistXml.h"
#include "platform/UniqueFd.h"
#include "platform/Utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace corvantis {

namespace {

// Files larger than this are treated as unusable rather than read; the same cap bounds the bytes
// actually read, so a file that grows during the read is refused too.
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

// Unusable: the file is there but is no defaults file we can read (bad contents, not a plain file, too large, not
// ours to open). Failed: it could not be read this time for want of descriptors, memory or a working disk, which
// says nothing of its contents.
enum class ReadOutcome { Missing, Read, Unusable, Failed };

// dict is filled only on Read; st is filled once fstat succeeds, so it is valid for Read and for
// Unusable after the open; error holds errno whenever a system call failed.
struct FileRead {
    ReadOutcome outcome = ReadOutcome::Missing;
    PlistDict dict;
    struct stat st { };
    int error = 0;
};

// These errors reflect the moment rather than the file, so the caller keeps its old view and
// retries later instead of treating the file as unusable.
bool isPassingFailure(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO || err == EAGAIN || err == EINTR;
}

// Reads and parses a defaults file. The stamp comes from the descriptor that was read, so it always belongs to
// the contents returned even when the file is replaced meanwhile.
FileRead readDefaultsFile(const std::filesystem::path& file)
{
    FileRead r;
    // Only a plain file holds settings: O_NONBLOCK keeps the open of a named pipe from waiting for a writer for
    // ever (the pipe is then refused as no plain file); a plain file reads as without it.
    UniqueFd fd(retryOnEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    // For example ENOENT gives Missing, EMFILE gives Failed, and EACCES gives Unusable.
    if (!fd) {
        r.error = errno;
        r.outcome = r.error == ENOENT   ? ReadOutcome::Missing
            : isPassingFailure(r.error) ? ReadOutcome::Failed
                                        : ReadOutcome::Unusable;
        return r;
    }
    if (::fstat(fd.get(), &r.st) != 0) {
        r.error = errno;
        r.outcome = ReadOutcome::Failed;
        return r;
    }
    // Every early return from here reports Unusable with st filled, so the caller can stamp a file
    // it cannot use and skip re-reading it until it changes.
    r.outcome = ReadOutcome::Unusable;
    if (!S_ISREG(r.st.st_mode) || r.st.st_size > kMaxFileSize)
        return r;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = retryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) {
            r.error = errno;
            r.outcome = ReadOutcome::Failed;
            return r;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // This is checked after each chunk because the size from fstat may be stale; reading stops
        // at most one buffer past the cap.
        if (text.size() > static_cast<size_t>(kMaxFileSize))
            return r;
    }
    auto parsed = PlistXml::parse(text);
    // The top level must be a dictionary: valid XML holding an array or a string counts as
    // unusable.
    if (!parsed || !parsed->dict())
        return r;
    r.dict = std::move(*parsed->dict());
    r.outcome = ReadOutcome::Read;
    return r;
}

// Rejects anything other than a single path component inside the folder: ".." would name the
// parent, a slash a subfolder, and a NUL would cut the C path short.
bool isPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

// A change without a value is a removal; erasing an absent key does nothing, so the changes apply
// to any dict.
void applyChanges(PlistDict& dict, const std::map<std::string, std::optional<PlistValue>>& changes)
{
    for (const auto& [key, value] : changes) {
        if (value)
            dict[key] = *value;
        else
            dict.erase(key);
    }
}

} // namespace

DefaultsStore::DefaultsStore(std::filesystem::path file)
    : m_file(std::move(file))
{
}

std::filesystem::path DefaultsStore::fileFor(const std::filesystem::path& home, const std::string& program)
{
    return home / "Preferences" / (program + ".plist");
}

DefaultsStore& DefaultsStore::standard()
{
    // Allocated and never deleted, so no destructor runs at exit while other threads still read.
    static DefaultsStore* store = new DefaultsStore();
    return *store;
}

void DefaultsStore::open(std::filesystem::path file)
{
    MutexLock lock(m_mutex);
    m_file = std::move(file);
    // Dropping the stamp forces the next read to load the new file.
    m_persistent.clear();
    m_pending.clear();
    m_stamp.reset();
    m_lastWrite = Status();
}

std::filesystem::path DefaultsStore::file() const
{
    MutexLock lock(m_mutex);
    return m_file;
}

void DefaultsStore::setArguments(const std::vector<std::string>& args)
{
    PlistDict domain;
    // The loop stops one short of the end because a key needs a value. For example
    // {"-A","1","x","-B"} gives A="1", skips "x", and ignores the trailing "-B"; {"-A","-B","2"}
    // gives A="-B".
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-')
            continue;
        // A name that is not text can name no default: only text keys can be stored or sent on.
        if (std::string name = a.substr(1); isValidUtf8(name))
            domain[std::move(name)] = PlistValue(args[i + 1]);
        ++i;
    }
    MutexLock lock(m_mutex);
    m_arguments = std::move(domain);
}

PlistDict DefaultsStore::argumentDomain() const
{
    MutexLock lock(m_mutex);
    return m_arguments;
}

// Called from const readers, hence the mutable cache. A missing file stats to a default FileStamp
// (size -1), which equals the stamp stored for Missing, so an absent file is not opened again on
// every read.
void DefaultsStore::refreshLocked() const
{
    if (m_file.empty())
        return;
    struct stat st { };
    FileStamp now;
    if (::stat(m_file.c_str(), &st) == 0)
        now = FileStamp { st.st_dev, st.st_ino, st.st_size, st.st_mtim };
    if (m_stamp && *m_stamp == now)
        return;
    FileRead r = readDefaultsFile(m_file);
    if (r.outcome == ReadOutcome::Failed)
        return; // what was read before stays in view, and the next read tries again
    if (r.outcome == ReadOutcome::Read) {
        m_persistent = std::move(r.dict);
        m_stamp = FileStamp { r.st.st_dev, r.st.st_ino, r.st.st_size, r.st.st_mtim };
    } else {
        m_persistent.clear();
        m_stamp = r.outcome == ReadOutcome::Missing
            ? FileStamp {}
            : FileStamp { r.st.st_dev, r.st.st_ino, r.st.st_size, r.st.st_mtim };
    }
    applyChanges(m_persistent, m_pending);
}

// Arguments are checked before any refresh, so a key given on the command line never touches the
// file. The returned pointer points into a guarded map and is valid only while the mutex is held.
const PlistValue* DefaultsStore::findLocked(const std::string& key) const
{
    if (auto it = m_arguments.find(key); it != m_arguments.end())
        return &it->second;
    refreshLocked();
    if (auto it = m_persistent.find(key); it != m_persistent.end())
        return &it->second;
    return nullptr;
}

std::optional<PlistValue> DefaultsStore::object(const std::string& key) const
{
    MutexLock lock(m_mutex);
    const PlistValue* v = findLocked(key);
    return v ? std::optional<PlistValue>(*v) : std::nullopt;
}

// For example "a.b" looks up "a" as object() does, then "b" in a's dictionary; a path without dots
// is plain object(), and "a..b" looks up an empty key in between.
std::optional<PlistValue> DefaultsStore::objectForKeyPath(const std::string& keyPath) const
{
    MutexLock lock(m_mutex);
    size_t dot = keyPath.find('.');
    const PlistValue* v = findLocked(keyPath.substr(0, dot));
    while (v && dot != std::string::npos) {
        size_t start = dot + 1;
        dot = keyPath.find('.', start);
        const PlistDict* d = v->dict();
        if (!d)
            return std::nullopt;
        auto it = d->find(keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        v = it == d->end() ? nullptr : &it->second;
    }
    return v ? std::optional<PlistValue>(*v) : std::nullopt;
}

// A value goes through setEntries, which validates it; a removal checks only the key. Refreshing
// first keeps m_persistent current before the removal is layered on.
bool DefaultsStore::setObject(const std::string& key, std::optional<PlistValue> value)
{
    PlistDict one;
    if (value) {
        one.emplace(key, std::move(*value));
        return setEntries(one);
    }
    if (key.empty() || !PlistXml::isStorableText(key))
        return false;
    MutexLock lock(m_mutex);
    refreshLocked();
    m_pending[key] = std::nullopt;
    m_persistent.erase(key);
    // Inside a Batch the write waits for the last Batch to end, though readers already see the
    // change.
    if (m_batchDepth == 0)
        m_lastWrite = writeLocked();
    return true;
}

bool DefaultsStore::setEntries(const PlistDict& entries)
{
    // All entries are validated before any is applied, so one bad entry leaves the store
    // unchanged.
    for (const auto& [key, value] : entries) {
        if (key.empty() || !PlistXml::isStorableText(key) || !PlistXml::isStorable(value, 1))
            return false;
    }
    MutexLock lock(m_mutex);
    refreshLocked();
    for (const auto& [key, value] : entries) {
        m_pending[key] = value;
        m_persistent[key] = value;
    }
    if (m_batchDepth == 0)
        m_lastWrite = writeLocked();
    return true;
}

PlistDict DefaultsStore::persistentDomain() const
{
    MutexLock lock(m_mutex);
    refreshLocked();
    return m_persistent;
}

std::optional<PlistDict> DefaultsStore::persistentDomainForName(const std::string& name) const
{
    if (!isPlainFileName(name))
        return std::nullopt;
    MutexLock lock(m_mutex);
    if (m_file.empty())
        return std::nullopt;
    // The own name is served from the cache, which includes pending changes that a direct read of
    // the file would miss.
    if (m_file.filename() == name + ".plist") {
        refreshLocked();
        return m_persistent;
    }
    FileRead r = readDefaultsFile(m_file.parent_path() / (name + ".plist"));
    if (r.outcome != ReadOutcome::Read)
        return std::nullopt;
    return std::move(r.dict);
}

PlistDict DefaultsStore::dictionaryRepresentation() const
{
    MutexLock lock(m_mutex);
    refreshLocked();
    // Argument values overwrite file values, matching the lookup order of object().
    PlistDict all = m_persistent;
    for (const auto& [key, value] : m_arguments)
        all[key] = value;
    return all;
}

Status DefaultsStore::synchronize()
{
    MutexLock lock(m_mutex);
    m_lastWrite = writeLocked();
    return m_lastWrite;
}

Status DefaultsStore::lastWriteStatus() const
{
    MutexLock lock(m_mutex);
    return m_lastWrite;
}

Status DefaultsStore::writeLocked()
{
    // With no file or no pending changes there is nothing to write, and the result is an ok
    // Status.
    if (m_file.empty() || m_pending.empty())
        return {};
    const std::filesystem::path dir = m_file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return Status::error(ec.value(), "cannot create " + dir.string() + ": " + ec.message());

    // The lock is held until return, so the read, merge and replace below cannot interleave with
    // another writer that holds the same folder lock.
    AtomicFile::FolderLock folderLock(dir);
    if (!folderLock.ok())
        return folderLock.status();

    // The file is re-read under the lock instead of relying on m_persistent, so keys another
    // process wrote since the last read survive.
    FileRead current = readDefaultsFile(m_file);
    if (current.outcome == ReadOutcome::Failed) {
        // Writing now would drop every value the file holds; the changes stay pending for the next write.
        return Status::error(
            current.error, "cannot read " + m_file.string() + ": " + std::generic_category().message(current.error));
    }
    if (current.outcome == ReadOutcome::Unusable) {
        // Keep what cannot be read beside the new file rather than overwrite it.
        std::filesystem::path aside = m_file;
        aside += ".unreadable";
        ::rename(m_file.c_str(), aside.c_str());
        current.dict.clear();
    }
    PlistDict merged = std::move(current.dict);
    applyChanges(merged, m_pending);

    auto xml = PlistXml::serialize(PlistValue(merged));
    if (!xml)
        return xml.status();

    struct stat written { };
    // written receives the stat of the new file, so the stamp matches it and the next read does
    // not reparse what was just written.
    if (Status st = AtomicFile::replace(AtomicFile::ownLinkTarget(m_file), *xml, 0600, &written); !st.ok())
        return st;

    // On every earlier return m_pending is left as it is, so the next write retries those changes.
    m_persistent = std::move(merged);
    m_stamp = FileStamp { written.st_dev, written.st_ino, written.st_size, written.st_mtim };
    m_pending.clear();
    return {};
}

// Batches nest through the counter; only the destructor that brings it back to zero writes.
DefaultsStore::Batch::Batch(DefaultsStore& store)
    : m_store(store)
{
    MutexLock lock(m_store.m_mutex);
    ++m_store.m_batchDepth;
}

DefaultsStore::Batch::~Batch()
{
    MutexLock lock(m_store.m_mutex);
    if (--m_store.m_batchDepth == 0)
        m_store.m_lastWrite = m_store.writeLocked();
}

} // namespace corvantis
