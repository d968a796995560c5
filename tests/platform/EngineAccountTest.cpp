#include "platform/EngineAccount.h"
#include "tests/support/ProgramHomeScope.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <pwd.h>

namespace corvantis::test {
namespace {

// The account that CORVANTIS_EXTENSION_USER names: a login name or a bare number, never root; a name that is
// neither an account nor a number is an error rather than a silent fall-back to root.
TEST(EngineAccountTest, TheVariableNamesTheAccount)
{
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    struct Case {
        const char* value;
        std::optional<EngineAccount> account;
        int errnum;
    };
    const Case cases[] = {
        { "nobody", EngineAccount { nobodyUid, nobodyGid }, 0 },
        { "4243", EngineAccount { 4243, 4243 }, 0 },
        { "root", std::nullopt, EINVAL },
        { "0", std::nullopt, EINVAL },
        { "no-such-account-here", std::nullopt, ENOENT },
        { "42x", std::nullopt, ENOENT },
        { "-5", std::nullopt, ENOENT },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedEnv variable("CORVANTIS_EXTENSION_USER", c.value);
        const auto account = EngineAccountFromEnvironment();
        if (c.errnum != 0) {
            ASSERT_FALSE(account.ok());
            EXPECT_EQ(account.status().errnum(), c.errnum) << account.status().message();
            continue;
        }
        ASSERT_TRUE(account.ok()) << account.status().message();
        ASSERT_TRUE(account.value().has_value());
        EXPECT_EQ(account.value()->uid, c.account->uid);
        EXPECT_EQ(account.value()->gid, c.account->gid);
    }
}

} // namespace
} // namespace corvantis::test
