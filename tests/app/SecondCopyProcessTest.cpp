// A second copy of the built program against a running one: it hands its files over and ends on its own, and the
// running copy takes them while it asks its question in a real box.

#include "app/SingleInstance.h"
#include "app/ui/MessageBoxUI.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/ProfileFile.h"
#include "tests/app/ProgramRun.h"
#include "tests/profile/StorageTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

#ifdef CORVANTIS_APP_PROGRAM

using test::kNoSystemBus;
using test::ProgramRun;

constexpr const char* kAnotherCopy = "Another copy of Corvantis is already running.";

// Runs an event loop, as the program's main loop, until `done` holds (true) or `limit` passed (false).
bool RunEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QEventLoop loop;
    QTimer tick;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || std::chrono::steady_clock::now() >= deadline)
            loop.quit();
    });
    tick.start(5);
    if (!done())
        loop.exec();
    return done();
}

std::string SavedProfile(const test::TempDir& folder)
{
    const std::string file = (folder.path() / "Office.ppx").string();
    EXPECT_TRUE(SaveProfileToFile(test::SampleProfile(), file, kProfileSilent));
    return file;
}

TEST(SecondCopyProcessTest, ASecondCopyEndsOnItsOwnWithoutADisplayWithOrWithoutFiles)
{
    test::TempDir outside;
    const std::string file = SavedProfile(outside);
    for (const bool withFile : { false, true }) {
        SCOPED_TRACE(withFile ? "a file handed over" : "no file");
        ProgramRun first;
        first.start();
        ASSERT_TRUE(first.waitForLaunch()) << "the first copy ended at launch";
        ProgramRun second(first, false);
        second.start(kNoSystemBus, withFile ? std::vector<std::string> { file } : std::vector<std::string> {});
        // Nobody can press a button here: a copy waiting for one never ends. The bound is only for a loaded
        // machine, the copy needs no time of its own.
        const std::optional<int> code = second.waitForExit(test::deadlineIn(90s));
        ASSERT_TRUE(code) << "the second copy still runs";
        EXPECT_EQ(*code, 0);
        const std::string errors = second.errorOutput();
        EXPECT_NE(errors.find(kAnotherCopy), std::string::npos) << errors;
        EXPECT_EQ(errors.find("Error."), std::string::npos) << errors;
    }
}

// The button of the open modal box titled `title`, once there is one.
QAbstractButton* ModalButton(const QString& title)
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box)
        return nullptr;
    for (QAbstractButton* button : box->buttons()) {
        if (button->text().remove(QLatin1Char('&')) == title)
            return button;
    }
    return nullptr;
}

TEST(SecondCopyProcessTest, TheRunningCopyAsksAboutAHandedOverFileAndGoesOnAfterTheAnswer)
{
    test::TempDir outside;
    const std::string file = SavedProfile(outside);
    ProgramRun second;
    // This test is the running copy, in the folder where the second copy will look for one.
    SingleInstance first(SingleInstance::Options { second.runtime().string(), 10s });
    const Result<SingleInstance::Outcome> running = first.start({});
    ASSERT_TRUE(running.ok() && running.value() == SingleInstance::Outcome::Running);
    std::vector<std::string> received;
    std::optional<long> answer;
    first.setFilesHandler([&](const std::vector<std::string>& paths) {
        received = paths;
        // The question the running copy asks before it replaces an unsaved profile, in a real box with its loop.
        answer = ShowMessageBoxUI("You didn't save active profile with a name. All current settings will be lost. "
                                  "Do you want to continue?",
            "", kMbYesNo, nullptr, nullptr, nullptr, 0);
    });
    int activations = 0;
    first.setActivateHandler([&] { ++activations; });
    QTimer presser;
    QObject::connect(&presser, &QTimer::timeout, [] {
        if (QAbstractButton* yes = ModalButton(QStringLiteral("Yes")))
            yes->click();
    });
    presser.start(20);

    second.start(kNoSystemBus, { file });
    ASSERT_TRUE(RunEventsUntil([&] { return answer.has_value() && activations == 1; }, 90s))
        << "the hand-over was not taken";
    EXPECT_EQ(*answer, kMbAnswerYes);
    EXPECT_EQ(received, std::vector<std::string> { file });
    // The running copy goes on serving: its events run on while the second copy ends.
    EXPECT_TRUE(RunEventsUntil([&] { return test::hasExited(second.pid()); }, 90s));
    const std::optional<int> code = second.waitForExit(test::deadlineIn(10s));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

#endif // CORVANTIS_APP_PROGRAM

} // namespace
} // namespace corvantis
