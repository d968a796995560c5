/*
 * Checks that FindInfoOption reports the first help or version option among the arguments. It
 * skips an argument that serves as another option's value and ignores words that only contain an
 * option's name.
 */
#include "platform/InfoOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis {
namespace {

TEST(InfoOptions, FoundOnlyWhereAnOptionsNameStands)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        InfoOption expected;
    } cases[] = {
        { "none", {}, InfoOption::None },
        { "help", { "--help" }, InfoOption::Help },
        { "short help", { "-h" }, InfoOption::Help },
        { "version", { "--version" }, InfoOption::Version },
        { "after a pair", { "-SettingsLogLevelFile", "4", "--help" }, InfoOption::Help },
        { "after a file", { "Home.ppx", "--version" }, InfoOption::Version },
        { "after a flag of two dashes", { "--cleanup", "-h" }, InfoOption::Help },
        { "the first of two", { "--version", "--help" }, InfoOption::Version },
        { "a value, not an option", { "-SetStrOpt", "-h" }, InfoOption::None },
        { "a value, not an option, then one", { "-SetStrOpt", "--help", "--version" }, InfoOption::Version },
        { "a file name that only holds the word", { "--help.ppx", "-help" }, InfoOption::None },
        { "the supervisor's command", { "allow", "--help" }, InfoOption::Help },
        { "a lone dash is no name", { "-", "-h" }, InfoOption::Help },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindInfoOption(c.arguments), c.expected);
    }
}

} // namespace
} // namespace corvantis
