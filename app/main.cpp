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
#include "platform/InfoOptions.h"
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

namespace {

constexpr const char* kUsage = R"(usage: Corvantis [-Name value ...] [PROFILE.ppx ...]
       Corvantis --help | -h | --version

The desktop application: edits profiles and settings, starts the connection engine through the supervisor, sends
it the profile in force, and shows the connections it logs. A profile file given on the command line is opened:
one in the profiles folder as it is, one from elsewhere imported into it.

Options are a name after one dash and a value:
  -SetIntOpt Key_Value      store the whole number Value under Key in the settings, and exit
  -SetStrOpt Key_Value      store the text Value under Key in the settings, and exit
  -EncryptPasswords FILE    encrypt the passwords kept in profile FILE, and exit
  -DeactivateSysExt 1       remove the connection engine, and exit
  -ShowTiming ITEMS         log timing lines for the items joined by "+": connect, ntlm, kipc, autod, sysev, uiupd
  -BaseFunctions tcp        the base functions for TCP only
  -MDNSMode ums             the "ums" mode of multicast DNS
  -MaxConnCount N           the most connections at once (never below 1500)
  -SilentLoad 1             open a profile file from outside the profiles folder as it is, without importing it
  -KEY VALUE                any stored setting, for this run only (-SettingsLogLevelFile 4: debug lines in the
                            log file); the stored value is kept

Files: $CORVANTIS_HOME, else $XDG_DATA_HOME/Corvantis (~/.local/share/Corvantis): Profiles/, Logs/, Traffic/,
Preferences/Corvantis.plist. The engine's sockets: $CORVANTIS_RUNTIME_DIR, else /run/corvantis.
)";

// Answers --help, -h and --version before anything else runs: no settings read, no window, no socket.
std::optional<int> AnswerInfoOptions(int argc, char** argv)
{
    const InfoOption option = FindInfoOption(std::vector<std::string>(argv + 1, argv + argc));
    if (option == InfoOption::None)
        return std::nullopt;
    return PrintInfoOption(option, "Corvantis", kUsage);
}

} // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> answered = AnswerInfoOptions(argc, argv))
        return *answered;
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
