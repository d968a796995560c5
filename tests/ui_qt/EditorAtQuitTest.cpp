// The program's profile editor at the end of the process: the real application object of this test program ends
// while the editor is open (or was opened and hidden), then the process runs its exit handlers. A window left to
// those handlers is destroyed after the application object and takes the process down with a signal.
//
// The test starts this same test program again, running only the child case below, and reads its exit code.

#include "app/QtMainThreadExecutor.h"
#include "app/ui/NSProfileUI.h"
#include "core/profile/CorvantisAppUI.h"
#include "platform/NotificationCenter.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvantis {
namespace {

constexpr const char* kChildVariable = "CORVANTIS_EDITOR_AT_QUIT_CHILD";

// Only in the started copy: opens the program's editor (hidden again when the variable says "hidden") and leaves
// it to the end of the process, as the application does when the user quits with the editor open.
TEST(EditorAtQuit, ChildLeavesTheEditorToTheEndOfTheProcess)
{
    const char* mode = std::getenv(kChildVariable);
    if (!mode)
        GTEST_SKIP() << "run by ProgramEndsCleanlyWithTheEditorOpenOrOnceOpened";
    // The surroundings live as long as the process: the editor refers to the core object until its end.
    static test::TempDir* home = new test::TempDir();
    static CCorvantisAppUI* app = new CCorvantisAppUI();
    static test::ProgramHomeScope* scope = new test::ProgramHomeScope(Program::Application, home->path(), app);
    (void)scope;
    NotificationCenter::defaultCenter().setMainThreadExecutor(std::make_shared<QtMainThreadExecutor>());
    NSProfileUI& editor = ShowProfileEditor(*app);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    editor.rules();
    if (std::string(mode) == "hidden")
        editor.hide();
    QCoreApplication::processEvents();
}

TEST(EditorAtQuit, ProgramEndsCleanlyWithTheEditorOpenOrOnceOpened)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error) << error.message();
    for (const char* mode : { "open", "hidden" }) {
        SCOPED_TRACE(mode);
        const test::CommandResult result = test::runCommand(
            { self.string(), "--gtest_filter=EditorAtQuit.ChildLeavesTheEditorToTheEndOfTheProcess" }, {},
            { { kChildVariable, mode } });
        EXPECT_EQ(result.exitCode, 0) << result.err.substr(0, 4000);
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
    }
}

} // namespace
} // namespace corvantis
