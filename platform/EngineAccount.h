#pragma once

#include "platform/Result.h"

#include <optional>
#include <sys/types.h>

namespace corvantis {

// The account the connection engine and its owner lookup helper run as: a user other than root, so that what a
// flaw in either could reach is only what that user may. Besides root, the one local caller that the
// application's own services (its GSS listener) admit for the engine.
struct EngineAccount {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account named by $CORVANTIS_EXTENSION_USER (a login name or a number; a bare number stands for that user
// with the group of the same number), else the account "corvantis-extension" that the install makes; nothing when
// neither exists. An error for a variable that names no account, or names root. Reads the password database:
// call it before the program starts threads that might be changing it (none do).
Result<std::optional<EngineAccount>> EngineAccountFromEnvironment();

} // namespace corvantis
