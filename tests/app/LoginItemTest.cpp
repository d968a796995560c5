/*
 * Installs and removes desktop entries in an XDG autostart folder. The fixture builds a temporary
 * program tree, whose share/corvantis/LoginItems folder holds the entries, and an autostart folder
 * path inside a temporary config folder that only an installation creates. An entry is installed
 * only when its [Desktop Entry] group carries an X-Corvantis-Identifier equal to its file name
 * without ".desktop". An installed entry is copied byte for byte with mode 0644 and replaces any
 * earlier copy. SetLoginItemEnabled adds or removes one entry by identifier and refuses any
 * autostart path that is not absolute, and AutostartFolder is derived from XDG_CONFIG_HOME, then
 * HOME, then the user account.
 */
#include "app/LoginItem.h"
#include "platform/SystemIdentity.h"

#include "tests/support/FileText.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace corvantis {
namespace {

using test::ReadFile;

namespace fs = std::filesystem;

// The identifier line is appended after the Exec line. An empty one gives an entry with no
// identifier, and extra groups given here follow [Desktop Entry].
std::string Entry(const std::string& identifierLine, const std::string& name = "Corvantis Helper")
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name="
        + name
        + "\n"
          "Exec=/opt/corvantis/libexec/corvantis/corvantis-helper --quiet\n"
        + identifierLine;
}

// A program tree with its LoginItems folder, and an autostart folder that is not there yet.
class LoginItemTest : public ::testing::Test {
protected:
    // The folder is created on each call, and an existing item of the same name is overwritten.
    // The temporary ofstream is flushed and closed at the end of its statement, so the file is
    // complete when the path is returned.
    fs::path AddItem(const std::string& fileName, const std::string& contents)
    {
        const fs::path folder = m_tree / "share/corvantis/LoginItems";
        fs::create_directories(folder);
        std::ofstream(folder / fileName) << contents;
        return folder / fileName;
    }

    // A fresh installer for each call, over the tree's root and the autostart path.
    LoginItemInstaller Installer() { return LoginItemInstaller({ m_tree.path(), m_autostart }); }

    test::TempDir m_tree;
    test::TempDir m_config;
    // m_config is declared first and so is built first, which makes this path valid. The folder
    // itself is not created here.
    fs::path m_autostart = m_config / "autostart";
};

TEST_F(LoginItemTest, AnEntryThatIsNotItsOwnLoginItemIsRefused)
{
    // Every refusal carries EINVAL. rfind(prefix, 0) == 0 tests that the description starts with
    // the prefix, so an empty prefix accepts any description.
    const struct {
        const char* name;
        const char* fileName;
        std::string contents; // empty: no file at all
        const char* reason;
        const char* description;
    } cases[] = {
        { "missing", "Absent.desktop", "", "failed to load bundle", "" },
        { "not a desktop entry", "Text.desktop", "hello\n", "failed to load bundle", "" },
        { "another group first", "Other.desktop", "[Other]\nX-Corvantis-Identifier=Other\n", "failed to load bundle",
            "" },
        { "no identifier", "Plain.desktop", Entry(""), "bundle has no identifier", "" },
        { "empty identifier", "Blank.desktop", Entry("X-Corvantis-Identifier=\n"), "bundle has no identifier", "" },
        { "identifier only in an action", "Action.desktop",
            Entry("Actions=Go;\n\n[Desktop Action Go]\nName=Go\nExec=go\nX-Corvantis-Identifier=Action\n"),
            "bundle has no identifier", "" },
        { "another identifier", "Helper.desktop", Entry("X-Corvantis-Identifier=Agent\n"),
            "bundle identifier does not match file name", "expected bundle identifier \"Helper\" for login item \"" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the missing case the expected URL is the path the file would have had.
        const fs::path url
            = c.contents.empty() ? m_tree / "share/corvantis/LoginItems" / c.fileName : AddItem(c.fileName, c.contents);
        LoginItemError error;
        EXPECT_EQ(Installer().installLoginItemWithName(c.fileName, &error), std::nullopt);
        EXPECT_EQ(error.code, EINVAL);
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(error.url, url);
        EXPECT_EQ(error.description.rfind(c.description, 0), 0u) << error.description;
        // A refused entry never creates the autostart folder.
        EXPECT_FALSE(fs::exists(m_autostart)) << "nothing reaches the session";
    }
    LoginItemError error;
    ASSERT_EQ(Installer().installLoginItemWithName("Helper.desktop", &error), std::nullopt);
    // The full message names the identifier expected from the file name, the item's full path and
    // the identifier actually found.
    EXPECT_EQ(error.description,
        "expected bundle identifier \"Helper\" for login item \"" + (m_tree / "share/corvantis/LoginItems").string()
            + "/Helper.desktop\", got \"Agent\"");
}

TEST_F(LoginItemTest, AnInstalledItemIsAValidEntryInTheAutostartFolder)
{
    const std::string contents = Entry("X-Corvantis-Identifier=CorvantisHelper\n");
    AddItem("CorvantisHelper.desktop", contents);
    LoginItemError error;
    // true in the optional means the entry was installed; an empty optional means it was refused.
    EXPECT_EQ(Installer().installLoginItemWithName("CorvantisHelper.desktop", &error), std::optional<bool>(true));
    EXPECT_EQ(error.code, 0) << error.reason;
    const fs::path installed = m_autostart / "CorvantisHelper.desktop";
    EXPECT_EQ(ReadFile(installed), contents);
    // The copy gets 0644 whatever mode the source file had.
    EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0644));

    // Installing again replaces the entry with the item's current one.
    const std::string renamed = Entry("X-Corvantis-Identifier=CorvantisHelper\n", "Corvantis Helper 2");
    AddItem("CorvantisHelper.desktop", renamed);
    EXPECT_EQ(Installer().installLoginItemWithName("CorvantisHelper.desktop", &error), std::optional<bool>(true));
    EXPECT_EQ(ReadFile(installed), renamed);
    // Exactly one file is left in the folder after the replacement.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_autostart), fs::directory_iterator()), 1)
        << "no temporary file stays behind";

    // Without the validator the remaining check is skipped; the checks made before it still count.
    if (!fs::exists("/usr/bin/desktop-file-validate"))
        GTEST_SKIP() << "needs desktop-file-validate (package desktop-file-utils)";
    const test::CommandResult validation = test::runCommand({ "desktop-file-validate", installed.string() });
    EXPECT_EQ(validation.exitCode, 0) << validation.out << validation.err;
}

TEST_F(LoginItemTest, DisablingRemovesTheEntryOnce)
{
    const fs::path item = AddItem("CorvantisHelper.desktop", Entry("X-Corvantis-Identifier=CorvantisHelper\n"));
    // Enabling writes "<identifier>.desktop" into the given folder.
    ASSERT_TRUE(SetLoginItemEnabled(item, "CorvantisHelper", true, m_autostart));
    ASSERT_TRUE(fs::exists(m_autostart / "CorvantisHelper.desktop"));
    EXPECT_TRUE(SetLoginItemEnabled(item, "CorvantisHelper", false, m_autostart));
    EXPECT_FALSE(fs::exists(m_autostart / "CorvantisHelper.desktop"));
    // Disabling an entry that is already gone still reports success.
    EXPECT_TRUE(SetLoginItemEnabled(item, "CorvantisHelper", false, m_autostart)) << "already off";
    std::string detail;
    // An identifier with a path component is refused and explains why. Nothing is written one
    // level up from the autostart folder.
    EXPECT_FALSE(SetLoginItemEnabled(item, "../escape", true, m_autostart, &detail));
    EXPECT_FALSE(detail.empty());
    EXPECT_FALSE(fs::exists(m_config / "escape.desktop"));
}

TEST_F(LoginItemTest, AnAutostartFolderThatCannotBeMadeFailsTheInstallation)
{
    // A file where the folder should be stops even root.
    std::ofstream(m_autostart) << "in the way";
    AddItem("CorvantisHelper.desktop", Entry("X-Corvantis-Identifier=CorvantisHelper\n"));
    LoginItemError error;
    EXPECT_EQ(Installer().installLoginItemWithName("CorvantisHelper.desktop", &error), std::nullopt);
    EXPECT_EQ(error.code, EINVAL);
    // The error gives this reason text and names the autostart path in its description.
    EXPECT_EQ(error.reason, "SMLoginItemSetEnabled() failed");
    EXPECT_NE(error.description.find(m_autostart.string()), std::string::npos) << error.description;
}

// Without a known autostart folder nothing is written relative to the working folder.
TEST_F(LoginItemTest, AnAutostartFolderThatIsNoAbsolutePathIsRefused)
{
    const fs::path item = AddItem("CorvantisHelper.desktop", Entry("X-Corvantis-Identifier=CorvantisHelper\n"));
    const fs::path previous = fs::current_path();
    fs::current_path(m_config.path());
    for (const fs::path& autostart : { fs::path(), fs::path("autostart") }) {
        SCOPED_TRACE(autostart.string());
        std::string detail;
        // An empty path and a relative path both fail with "no autostart folder", and disabling
        // through them fails too.
        EXPECT_FALSE(SetLoginItemEnabled(item, "CorvantisHelper", true, autostart, &detail));
        EXPECT_NE(detail.find("no autostart folder"), std::string::npos) << detail;
        EXPECT_FALSE(SetLoginItemEnabled(item, "CorvantisHelper", false, autostart));
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(m_config.path())) << "an entry was written under the working folder";
}

// An absolute XDG_CONFIG_HOME gets "autostart" appended. An empty or relative one falls back to
// "$HOME/.config/autostart".
TEST(LoginItemFolders, TheAutostartFolderFollowsTheConfigurationHome)
{
    const struct {
        const char* name;
        const char* configHome;
        fs::path expected;
    } cases[] = {
        { "set", "/tmp/config-home", "/tmp/config-home/autostart" },
        { "empty", "", "/home/tester/.config/autostart" },
        { "relative", "config", "/home/tester/.config/autostart" },
    };
    test::ScopedEnv home("HOME", "/home/tester");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable is scoped to one case and is put back when the iteration ends.
        test::ScopedEnv config("XDG_CONFIG_HOME", c.configHome);
        EXPECT_EQ(AutostartFolder(), c.expected);
    }
}

// A home that is not set as an absolute path is taken from the password database, so the entry never lands in
// whatever folder the program was started from.
TEST(LoginItemFolders, AHomeVariableThatIsNoAbsolutePathGivesWayToTheAccount)
{
    // The expected fallback comes from the account database entry for the real user ID, so it
    // matches the machine the test runs on.
    const std::optional<UserAccount> account = lookupUser(::getuid());
    ASSERT_TRUE(account && !account->home.empty());
    const fs::path fromAccount = fs::path(account->home) / ".config" / "autostart";
    const struct {
        const char* name;
        const char* home;
        fs::path expected;
    } cases[] = {
        { "absolute", "/home/tester", "/home/tester/.config/autostart" },
        { "empty", "", fromAccount },
        { "relative", "tester", fromAccount },
    };
    // An empty XDG_CONFIG_HOME makes the folder depend on the home only.
    test::ScopedEnv config("XDG_CONFIG_HOME", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(AutostartFolder(), c.expected);
    }
}

} // namespace
} // namespace corvantis
