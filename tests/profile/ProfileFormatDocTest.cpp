// The example of docs/profile_format.md is a file users copy: it must load, and its rules must send what its text
// says where it says.

#include "core/foundation/LogContext.h"
#include "core/profile/Host.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileStorage.h"
#include "core/profile/RuleLookup.h"
#include "tests/profile/ProfileTestSupport.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace corvantis {
namespace {

// The first ```xml block of the page.
std::string ExampleOfThePage()
{
    std::ifstream page(std::string(CORVANTIS_SOURCE_DIR) + "/docs/profile_format.md");
    std::stringstream text;
    text << page.rdbuf();
    const std::string all = text.str();
    const std::string opening = "```xml\n";
    const std::size_t start = all.find(opening);
    if (start == std::string::npos)
        return {};
    const std::size_t end = all.find("\n```", start + opening.size());
    return end == std::string::npos ? std::string() : all.substr(start + opening.size(), end - start - opening.size());
}

CLogContext App(const std::string& name)
{
    CLogContext app;
    app.bsdName = name;
    return app;
}

TEST(ProfileFormatDoc, TheExampleLoadsAndItsRulesDoWhatThePageSays)
{
    const std::string example = ExampleOfThePage();
    ASSERT_FALSE(example.empty()) << "no ```xml block in docs/profile_format.md";
    test::TempDir folder;
    const std::string path = (folder.path() / "Example.ppx").string();
    std::ofstream(path) << example << "\n";

    CProfileData profile;
    const ProfileLoadStatus status = ReadProfileFile(profile, path);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(status.message, ""); // no warning either
    ASSERT_EQ(profile.m_Proxies.size(), 1u);
    EXPECT_EQ(profile.m_Proxies[0].m_Port, 1080);
    ASSERT_EQ(profile.m_Rules.size(), 3u);
    EXPECT_EQ(profile.m_Rules.back().m_Name, "Default");

    struct Case {
        const char* name;
        const char* program;
        CHost target;
        int rule;
        int action;
    } cases[] = {
        { "curl to this machine goes through the proxy", "curl", CHost("127.0.0.1", 8765, false), 0, kActionProxy },
        { "curl anywhere goes through the proxy", "curl", CHost("192.0.2.7", 443, false), 0, kActionProxy },
        { "another program to this machine goes directly", "python3", CHost("127.0.0.1", 8765, false), 1,
            kActionDirect },
        { "another program anywhere goes directly", "python3", CHost("192.0.2.7", 443, false), 2, kActionDirect },
    };
    test::TestApp app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int rule = FindRule(profile, App(c.program), c.target, &app);
        ASSERT_EQ(rule, c.rule);
        EXPECT_EQ(profile.m_Rules[rule].m_Action, c.action);
        if (c.action == kActionProxy) {
            EXPECT_EQ(profile.m_Rules[rule].m_ProxyId, profile.m_Proxies[0].m_Id);
        }
    }
}

// scripts/run --netns opens the same profile as "Try-it", and --check runs the installed application with it: the
// page shows what a newcomer's first run goes by, byte for byte.
TEST(ProfileFormatDoc, TheExampleIsTheProfileOfTheFirstRun)
{
    const std::string script = std::string(CORVANTIS_SOURCE_DIR) + "/scripts/run";
    // Read as scripts/screenshots reads it: sourced from a shell of another name, it defines its functions and runs
    // nothing.
    const test::CommandResult written
        = test::runCommand({ "bash", "-c", "source \"$1\" && try_profile", "bash", script });
    ASSERT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, ExampleOfThePage() + "\n");
}

} // namespace
} // namespace corvantis
