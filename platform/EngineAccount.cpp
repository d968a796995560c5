#include "platform/EngineAccount.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <vector>

namespace corvantis {

Result<std::optional<EngineAccount>> EngineAccountFromEnvironment()
{
    const char* named = std::getenv("CORVANTIS_EXTENSION_USER");
    const std::string name = named && *named ? named : "corvantis-extension";
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    EngineAccount account;
    if (found) {
        account = { found->pw_uid, found->pw_gid };
    } else {
        char* end = nullptr;
        errno = 0;
        const unsigned long number = std::strtoul(name.c_str(), &end, 10);
        const bool numeric
            = !name.empty() && name[0] >= '0' && name[0] <= '9' && *end == '\0' && errno == 0 && number < UINT32_MAX;
        if (!numeric) {
            if (named && *named)
                return Status::error(ENOENT, "CORVANTIS_EXTENSION_USER names no account: " + name);
            return std::optional<EngineAccount>();
        }
        account = { static_cast<uid_t>(number), static_cast<gid_t>(number) };
    }
    if (account.uid == 0)
        return Status::error(EINVAL, "the engine's account must not be root: " + name);
    return std::optional(account);
}

} // namespace corvantis
