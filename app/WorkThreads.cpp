/*
 * Runs the application's start-up and its periodic statistics sampling on two background threads,
 * and hands their results to the main thread through a notification center. start launches both
 * threads once. The main work thread starts the core, checks where the executable lives, and then
 * either asks the main thread to terminate or posts the first update notifications. The statistics
 * thread loops until stop sets the shared stopping flag; on each pass it may post a log
 * notification and block until the main thread has handled it. The destructor calls stop, which
 * wakes and joins both threads.
 */
#include "app/WorkThreads.h"

#include "app/AppNotifications.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/LogTrace.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisAppUI.h"
#include "platform/NotificationCenter.h"

#include <system_error>
#include <utility>

namespace corvantis {

namespace {

namespace fs = std::filesystem;

// Fills only the hooks the caller left empty, so any one of them can be replaced alone. The
// default core start returns 1 when there is no app UI, which mainWorkThread treats as a failed
// start; the default sample check answers false then.
WorkThreads::Options WithDefaults(WorkThreads::Options options)
{
    if (!options.startCore) {
        options.startCore = [] {
            CCorvantisAppUI* app = GetAppUI();
            return app ? app->Start() : 1;
        };
    }
    if (!options.executablePath)
        options.executablePath = OwnExecutablePath;
    if (!options.locationPasses)
        options.locationPasses = IsInProgramTree;
    if (!options.reportWrongLocation) {
        options.reportWrongLocation = [](bool translocated, bool fromDiskImage, const char* path) {
            ReportWrongLocation(translocated, fromDiskImage, path);
        };
    }
    if (!options.isSampleDue) {
        options.isSampleDue = [] {
            CCorvantisAppUI* app = GetAppUI();
            return app && app->GetStatistics().IsSampleDue();
        };
    }
    return options;
}

bool IsRegularFile(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

} // namespace

// Accepts an executable only when it sits in a directory named bin whose parent holds the
// extension binary and its Info.plist. Example: /opt/c/bin/Corvantis gives root /opt/c, which must
// hold libexec/corvantis/CorvantisExtension. An empty path, or a failure to make it absolute,
// gives false.
bool IsInProgramTree(const fs::path& executable)
{
    if (executable.empty())
        return false;
    std::error_code ec;
    const fs::path absolute = fs::absolute(executable, ec).lexically_normal();
    if (ec)
        return false;
    const fs::path bin = absolute.parent_path();
    if (bin.filename() != "bin" || !IsRegularFile(absolute))
        return false;
    const fs::path root = bin.parent_path();
    return IsRegularFile(root / "libexec/corvantis/CorvantisExtension")
        && IsRegularFile(root / "share/corvantis/SystemExtensions/CorvantisExtension/Info.plist");
}

fs::path OwnExecutablePath()
{
    // Resolves the Linux /proc/self/exe link; on error the empty path makes IsInProgramTree fail.
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

// m_center is bound from m_options, so m_options must be initialised first; without a center in
// the options the default center is used.
WorkThreads::WorkThreads(Options options)
    : m_options(WithDefaults(std::move(options)))
    , m_center(m_options.center ? *m_options.center : NotificationCenter::defaultCenter())
{
}

WorkThreads::~WorkThreads()
{
    stop();
}

void WorkThreads::start()
{
    // exchange makes a second start call do nothing, so each thread is created once.
    if (m_started.exchange(true))
        return;
    m_mainThread = std::thread([this] { mainWorkThread(); });
    m_statThread = std::thread([this] { statWorkThread(); });
}

void WorkThreads::stop()
{
    {
        MutexLock lock(m_wake->mutex);
        m_wake->stopping = true;
    }
    m_wake->changed.signalAll();
    if (m_statThread.joinable())
        m_statThread.join();
    if (m_mainThread.joinable())
        m_mainThread.join();
}

void WorkThreads::postTerminate()
{
    if (!m_options.terminate)
        return;
    m_center.mainThreadExecutor()->post(m_options.terminate);
}

void WorkThreads::mainWorkThread()
{
    // A result of 1 or more is a failed start, 0 a start that brings the window to front, and a
    // negative result goes on without that notification.
    const int started = m_options.startCore();
    if (started >= 1) {
        // The core has told the user why already.
        postTerminate();
        return;
    }
    if (started == 0)
        m_center.postNotificationOnMainThread(Notification { kPushToFrontNotification, m_options.sender, {} }, true);

    const fs::path executable = m_options.executablePath();
    if (!m_options.locationPasses(executable)) {
        // Nothing here is ever translocated or run from a disk image.
        const std::string path = executable.string();
        m_options.reportWrongLocation(false, false, path.c_str());
        postTerminate();
        return;
    }
    m_center.postNotificationOnMainThread(Notification { kProfileUpdatedNotification, nullptr, {} }, false);
    m_center.postNotificationOnMainThread(Notification { kGlobalUpdatedNotification, nullptr, {} }, false);
    if (m_options.createManagers)
        m_options.createManagers();
    if (m_options.tryToRunVPN)
        m_options.tryToRunVPN();
}

void WorkThreads::statWorkThread()
{
    for (;;) {
        {
            MutexLock lock(m_wake->mutex);
            if (m_wake->stopping)
                return;
        }
        // The stopping flag is checked before each sample; the wait below lasts at most
        // statInterval and ends early when stop signals.
        if (m_options.isSampleDue()) {
            postLogAndWait();
            if (IsTimingOn(TimingItem::Uiupd))
                LogTimingLine("statWorkThread", __LINE__);
        }
        MutexLock lock(m_wake->mutex);
        if (m_wake->changed.waitFor(m_wake->mutex, m_options.statInterval, [this] {
                m_wake->mutex.assertHeld();
                return m_wake->stopping;
            }))
            return;
    }
}

void WorkThreads::postLogAndWait()
{
    const std::shared_ptr<MainThreadExecutor> executor = m_center.mainThreadExecutor();
    Notification log { kLogNotification, m_options.sender, {} };
    // On the main thread the log is posted directly, as waiting for a task queued to this same
    // thread would never end.
    if (executor->isMainThread()) {
        m_center.post(log);
        return;
    }
    // Counts the task as handled when it is destroyed, run or not, so a main thread that drops it at its end
    // releases this thread too.
    struct Ticket {
        std::shared_ptr<Wake> wake;
        ~Ticket()
        {
            {
                MutexLock lock(wake->mutex);
                ++wake->handled;
            }
            wake->changed.signalAll();
        }
    };
    // target is one past the count at posting time; the wait ends once this ticket's destructor
    // has counted it, or when stopping is set.
    uint64_t target = 0;
    {
        MutexLock lock(m_wake->mutex);
        target = m_wake->handled + 1;
    }
    auto ticket = std::make_shared<Ticket>();
    ticket->wake = m_wake;
    NotificationCenter* center = &m_center;
    executor->post([center, log = std::move(log), ticket]() mutable {
        bool stopping = false;
        {
            MutexLock lock(ticket->wake->mutex);
            stopping = ticket->wake->stopping;
        }
        if (!stopping)
            center->post(log);
        ticket.reset();
    });
    // Drops this thread's reference so that only the task holds the ticket; the task skips the
    // post during shutdown, and the ticket's destruction marks it handled either way.
    ticket.reset();
    MutexLock lock(m_wake->mutex);
    m_wake->changed.wait(m_wake->mutex, [&] {
        m_wake->mutex.assertHeld();
        return m_wake->handled >= target || m_wake->stopping;
    });
}

} // namespace corvantis
