// The desktop application: prepares the process while it has one thread, then runs the delegate's options and
// launch on the Qt main thread.

#include "app/AppUI.h"
#include "app/CorvantisAppDelegate.h"
#include "app/LaunchOptions.h"
#include "app/QtMainThreadExecutor.h"
#include "app/UpdateCheck.h"
#include "core/foundation/CoreHooks.h"
#include "core/profile/CorvantisAppUI.h"
#include "platform/DefaultsStore.h"
#include "platform/NotificationCenter.h"
#include "platform/ProgramHome.h"
#include "platform/SystemLog.h"

#include <QApplication>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvantis {
// The windows library's message box (app/ui/MessageBoxUI.h), which the program links; the shell's layer does not
// include the windows' headers.
void AddMessageBoxUIHook(CoreHooks& hooks);
} // namespace corvantis

using namespace corvantis;

int main(int argc, char** argv)
{
    // Broken connections are reported by the sends themselves.
    std::signal(SIGPIPE, SIG_IGN);
    setCurrentProgram(Program::Application);
    const std::string home = programHomeDir(Program::Application);
    if (!home.empty())
        DefaultsStore::standard().open(DefaultsStore::fileFor(home, programName(Program::Application)));

    CCorvantisAppUI& core = InstallAppUI();
    // Before the first profile is installed, which starts the detection.
    core.EnableAutoDnsModeDetection({});
    CoreHooks hooks;
    AddMessageBoxUIHook(hooks);
    SetCoreHooks(hooks);

    QApplication application(argc, argv);
    // Every way out, closing the main window included, goes through the delegate's terminate request.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    NotificationCenter::defaultCenter().setMainThreadExecutor(std::make_shared<QtMainThreadExecutor>());
    // Qt has taken its own options out of argc and argv by now. The bytes are taken as given: a file name that is
    // not UTF-8 would not survive a trip through QString and would name no file.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // The argument domain drops a last option without its value and keeps only the later of two: either would
    // launch the program, or store one option of two, as if all had been done.
    if (const std::optional<std::string> fault = FaultyOptionPairs(arguments)) {
        SystemLog(*fault);
        return kBadOptionExitCode;
    }
    DefaultsStore::standard().setArguments(arguments);

    // The core starts the update check through this hook when the settings ask for it.
    RegisterUpdateCheckHook();

    CorvantisAppDelegate::Seams seams;
    AddWindowSeams(seams);
    CorvantisAppDelegate delegate(std::move(seams));
    const Status signalWatch = delegate.watchTerminationSignals();
    if (!signalWatch.ok())
        SystemLog(signalWatch.message());
    delegate.setLaunchFiles(FileArguments(arguments));
    // The launch runs inside the event loop: a launch-time box runs a loop nested in it, and a terminate request
    // (SIGTERM, Quit) taken there ends that loop too. Made before it started, the request would be forgotten when
    // it starts.
    QMetaObject::invokeMethod(
        &delegate,
        [&delegate] {
            delegate.applicationWillFinishLaunching();
            delegate.applicationDidFinishLaunching();
        },
        Qt::QueuedConnection);
    return application.exec();
}
