/*
 * Builds Unix socket addresses for the IPC layer. Service names are checked, then turned into
 * paths in the runtime folder. Paths and abstract names are checked against the room in sun_path.
 * Each address records the exact length that bind or connect needs, and random abstract names come
 * from getrandom.
 */
#include "os/xpc/XpcSocketAddress.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace corvantis {

std::string XpcSocketAddress::runtimeDir()
{
    const char* dir = std::getenv("CORVANTIS_RUNTIME_DIR");
    return dir && *dir ? std::string(dir) : std::string("/run/corvantis");
}

Result<XpcSocketAddress> XpcSocketAddress::forService(const std::string& serviceName)
{
    // The name is appended after "/", so a slash, NUL, "." or ".." would leave the runtime folder
    // or cut the path short. The two-byte string makes find_first_of look for NUL too.
    if (serviceName.empty() || serviceName == "." || serviceName == ".."
        || serviceName.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return Status::error(EINVAL, "\"" + serviceName + "\" is not a valid service name");
    return forPath(runtimeDir() + "/" + serviceName);
}

Result<XpcSocketAddress> XpcSocketAddress::forPath(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return Status::error(EINVAL, "\"" + path + "\" is not a valid socket path");
    if (path.size() > kMaxPath)
        return Status::error(ENAMETOOLONG,
            "the socket path \"" + path + "\" has " + std::to_string(path.size()) + " bytes, more than the "
                + std::to_string(kMaxPath) + " a Unix socket address holds");
    XpcSocketAddress a;
    a.m_address.sun_family = AF_UNIX;
    std::memcpy(a.m_address.sun_path, path.data(), path.size());
    // The length counts the path and its terminating NUL, which the zeroed m_address supplies. A
    // 9-byte path gives offsetof(sun_path) + 10.
    a.m_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    a.m_name = path;
    return a;
}

Result<XpcSocketAddress> XpcSocketAddress::forAbstractName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxPath)
        return Status::error(EINVAL,
            "an abstract socket name must have 1 to " + std::to_string(kMaxPath) + " bytes, not "
                + std::to_string(name.size()));
    XpcSocketAddress a;
    a.m_address.sun_family = AF_UNIX;
    std::memcpy(a.m_address.sun_path + 1, name.data(), name.size());
    // An abstract name sits after a NUL in sun_path[0] and has no terminator, so the length is the
    // offset plus 1 plus the name's size.
    a.m_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    a.m_abstract = true;
    a.m_name = name;
    return a;
}

std::string XpcSocketAddress::randomAbstractName()
{
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked, or fail with EINTR. The loop retries until all
    // 16 bytes are filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            std::abort(); // the kernel's random source is gone: no name could be trusted to be unguessable
    }
    static const char kHex[] = "0123456789abcdef";
    std::string name = "corvantis-xpc-";
    for (unsigned char b : bytes) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return name;
}

} // namespace corvantis
