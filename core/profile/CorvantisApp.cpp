/*
 * Holds the process's running state (active profile, extra rules, id counter, settings, own names
 * and addresses, loop queue, background threads), each part behind its own mutex. Every profile
 * change takes profileChangeLock, then InstallProfile swaps the profile under profileLock,
 * refreshes the atomic option copies, drops the shared snapshot and may start or wake the DNS mode
 * detection. The save runs after profileLock is released, and "ProfileUpdated" is posted only
 * after profileChangeLock is released. Detection start and shutdown meet on detectionStartLock and
 * on networkLock with networkCond, which WaitForNetworkChange sleeps on until
 * StopBackgroundThreads sets the stop flag and joins the threads.
 */
#include "core/profile/CorvantisApp.h"

#include "core/foundation/LogMessage.h"
#include "core/profile/Host.h"
#include "core/profile/ProfileText.h"
#include "platform/NotificationCenter.h"
#include "platform/ThreadName.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

namespace corvantis {

CCorvantisApp* theApp = nullptr;

// The two atomics are declared after `profile`, so they are built from the default profile's
// options and read consistent values before the first SetProfile.
CCorvantisApp::CCorvantisApp(CConnectThrottle::Timing throttleTiming)
    : resolveThroughProxy(profile.m_ViaProxy)
    , profileLoopOption(profile.m_ConnectionLoopDetection)
    , throttle(throttleTiming)
{
    objectLog.SetMaxFileSize(CLog::kDefaultMaxFileSize);
}

CCorvantisApp::~CCorvantisApp()
{
    // Threads are stopped first so none still uses the detection object when it is destroyed; the
    // reset takes detectionStartLock because that lock guards the pointer.
    StopBackgroundThreads();
    MutexLock starting(detectionStartLock);
    dnsModeDetection.reset();
}

// ---- The active profile ----

void CCorvantisApp::GetProfile(CProfileData& out, bool withExtraRules) const
{
    MutexLock lock(profileLock);
    out = profile;
    // Each extra rule is inserted at the front in turn, which reverses them: extras [A, B] over
    // rules [R] give [A, R], then [B, A, R].
    if (withExtraRules)
        for (const CRule& rule : extraRules)
            out.m_Rules.insert(out.m_Rules.begin(), rule);
}

std::shared_ptr<const CProfileData> CCorvantisApp::GetProfileSnapshot() const
{
    MutexLock lock(profileLock);
    // Built lazily and cached; PublishOptionsLocked clears it on every change, so one copy serves
    // all callers between changes.
    if (!profileSnapshot)
        profileSnapshot = std::make_shared<const CProfileData>(profile);
    return profileSnapshot;
}

bool CCorvantisApp::SetProfile(CProfileData incoming, bool saveToFile)
{
    bool saved = true;
    {
        MutexLock changing(profileChangeLock);
        saved = InstallProfile(std::move(incoming), saveToFile);
    }
    // Posted after the lock scope ends, because main-thread observers may change the profile again
    // at once.
    NotifyProfileUpdated();
    return saved;
}

bool CCorvantisApp::ChangeProfile(const std::function<bool(CProfileData&)>& edit, bool saveToFile, bool* saved)
{
    if (saved)
        *saved = true;
    {
        MutexLock changing(profileChangeLock);
        CProfileData changed;
        // GetProfile takes only profileLock; holding profileChangeLock keeps any other install
        // from landing between this copy and the install below.
        GetProfile(changed, false);
        // An unchanged copy returns here: the lock scope ends and nothing is saved or posted.
        if (!edit(changed))
            return false;
        const bool written = InstallProfile(std::move(changed), saveToFile);
        if (saved)
            *saved = written;
    }
    NotifyProfileUpdated();
    return true;
}

bool CCorvantisApp::SwitchProfile(const std::string& name, CProfileData incoming, bool saveToFile)
{
    bool saved = true;
    {
        MutexLock changing(profileChangeLock);
        {
            MutexLock lock(settingsLock);
            // The name is changed under the same profileChangeLock as the install, and
            // settingsLock is released before InstallProfile takes profileLock.
            settings.ActiveProfile = name;
        }
        saved = InstallProfile(std::move(incoming), saveToFile);
    }
    NotifyProfileUpdated();
    return saved;
}

void CCorvantisApp::NotifyProfileUpdated()
{
    NotificationCenter::defaultCenter().postNotificationOnMainThread(
        Notification { "ProfileUpdated", this, {} }, false);
}

bool CCorvantisApp::InstallProfile(CProfileData incoming, bool saveToFile)
{
    incoming.m_DnsChanged = false;
    {
        MutexLock lock(profileLock);
        // With a highest id of 250 the counter becomes 251; with a highest id of 0 it is max(0,
        // 99) + 1 = 100. The counter is 64-bit, so a highest id of INT32_MAX gives a value past
        // the 32-bit range, which AllocateId treats as the wrap.
        nextId = std::max<int64_t>(incoming.GetHighestId(), kFirstAllocatedId - 1) + 1;
        // Reset so that the search after a wrap starts again from the bottom for the new profile.
        wrappedId = kFirstAllocatedId - 1;
        const int64_t oldStamp = profile.m_ChangeStamp;
        const bool oldAutoDetection = profile.m_AutoModeDetection;
        profile = std::move(incoming);
        // Done while profileLock is still held, so the snapshot and the option copies never
        // disagree with the installed profile.
        PublishOptionsLocked();
        // The first profile always starts the detection: stamps are wall-clock milliseconds, so it may carry the
        // same stamp as the empty profile this object was built with.
        const bool first = !profileSet;
        profileSet = true;
        // Called under profileLock, which matches the order profileLock, then detectionStartLock,
        // then networkLock.
        if (first || profile.m_ChangeStamp != oldStamp || profile.m_AutoModeDetection != oldAutoDetection)
            StartAutoDnsModeDetection();
    }
    bool saved = true;
    // The save runs outside profileLock so readers are not held up by a slow write, but inside
    // profileChangeLock so saves follow the order of installs.
    if (saveToFile) {
        saved = SaveActiveProfile();
        if (!saved)
            CLogMessage(kLogError) << "The active profile cannot be saved to its file.";
    }
    return saved;
}

bool CCorvantisApp::ApplyDetectedDnsMode(bool viaProxy)
{
    {
        MutexLock changing(profileChangeLock);
        {
            MutexLock lock(profileLock);
            // Nothing to do when detection is off, or when the option already matches and no
            // DNS-changed mark asks for a rewrite.
            if (!profile.m_AutoModeDetection || (profile.m_ViaProxy == viaProxy && !profile.m_DnsChanged))
                return false;
            profile.m_DnsChanged = false;
            profile.m_ViaProxy = viaProxy;
            PublishOptionsLocked();
        }
        // Saved after profileLock is released and before profileChangeLock is, like
        // InstallProfile.
        if (!SaveActiveProfile())
            CLogMessage(kLogError) << "The active profile cannot be saved to its file.";
    }
    NotifyProfileUpdated();
    return true;
}

void CCorvantisApp::PublishOptionsLocked()
{
    profileSnapshot.reset(); // made again from the changed profile when next asked for
    // Relaxed order is enough because these flags are read alone and publish no other data.
    resolveThroughProxy.store(profile.m_ViaProxy, std::memory_order_relaxed);
    profileLoopOption.store(profile.m_ConnectionLoopDetection, std::memory_order_relaxed);
}

void CCorvantisApp::SetExtraRules(std::vector<CRule> rules)
{
    MutexLock lock(profileLock);
    extraRules = std::move(rules);
}

void CCorvantisApp::AddExtraRule(const CRule& rule)
{
    MutexLock lock(profileLock);
    extraRules.push_back(rule);
}

std::vector<CRule> CCorvantisApp::GetExtraRules() const
{
    MutexLock lock(profileLock);
    return extraRules;
}

int32_t CCorvantisApp::AllocateId()
{
    MutexLock lock(profileLock);
    // With nextId 2147483648 (a profile held an id of INT32_MAX) this test fails and the wrap path
    // is taken.
    if (nextId <= std::numeric_limits<int32_t>::max())
        return static_cast<int32_t>(nextId++);
    // The counter has run past the largest id (a profile holds one near it): hand out free ids from the bottom
    // instead, in rising order so that none is given twice before the next SetProfile.
    wrappedId = FindFreeIdLocked(wrappedId);
    return static_cast<int32_t>(wrappedId);
}

int32_t CCorvantisApp::FindFreeIdLocked(int64_t after) const
{
    // Only proxy and chain ids count as used; ids handed out after the wrap but not yet in the
    // profile are avoided because wrappedId keeps rising.
    std::set<int64_t> used;
    for (const CProxy& proxy : profile.m_Proxies)
        used.insert(proxy.m_Id);
    for (const CChain& chain : profile.m_Chains)
        used.insert(chain.m_Id);
    // With `after` 99 the search starts at 100; if 100 and 101 are used it returns 102.
    int64_t id = std::max<int64_t>(after + 1, kFirstAllocatedId);
    // The first round searches upward from `after`; when it runs past INT32_MAX, the second round
    // searches again from kFirstAllocatedId.
    for (int round = 0; round < 2; ++round) {
        while (used.contains(id))
            ++id;
        if (id <= std::numeric_limits<int32_t>::max())
            return static_cast<int32_t>(id);
        id = kFirstAllocatedId; // every id above `after` is taken: start again from the bottom
    }
    // Two thousand million proxies and chains do not fit in memory; this is not reached.
    return kFirstAllocatedId;
}

// ---- Settings ----

CAppSettings CCorvantisApp::GetSettings() const
{
    MutexLock lock(settingsLock);
    return settings;
}

void CCorvantisApp::SetSettings(const CAppSettings& newSettings)
{
    MutexLock lock(settingsLock);
    settings = newSettings;
}

// ---- This machine's names and addresses ----

bool CCorvantisApp::IsOwnHostName(const std::string& name) const
{
    if (name.empty())
        return false;
    // Lowered here because SetOwnIdentity stores the names in lower case.
    const std::string lower = profile_text::ToLower(name);
    MutexLock lock(networkLock);
    for (const std::string& own : ownNames) {
        // "host." matches the own name "host": its length is 4 + 1, it ends in '.', and it starts
        // with "host".
        if (lower == own || (lower.size() == own.size() + 1 && lower.back() == '.' && lower.starts_with(own)))
            return true;
    }
    return false;
}

bool CCorvantisApp::IsOwnIPv4(uint32_t address) const
{
    MutexLock lock(networkLock);
    return std::find(ownIPv4.begin(), ownIPv4.end(), address) != ownIPv4.end();
}

bool CCorvantisApp::IsOwnIPv6(const IPv6Addr& address) const
{
    MutexLock lock(networkLock);
    if (std::find(ownIPv6.begin(), ownIPv6.end(), address) != ownIPv6.end())
        return true;
    // An IPv6 form that carries an IPv4 address is also checked against the IPv4 list.
    uint32_t ipv4;
    return GetEmbeddedIPv4(address, ipv4) && std::find(ownIPv4.begin(), ownIPv4.end(), ipv4) != ownIPv4.end();
}

void CCorvantisApp::SetOwnIdentity(
    std::vector<std::string> names, std::vector<uint32_t> ipv4, std::vector<IPv6Addr> ipv6)
{
    // Lowered before the lock is taken, so networkLock is held only for the moves.
    for (std::string& name : names)
        StrToLower(name);
    MutexLock lock(networkLock);
    ownNames = std::move(names);
    ownIPv4 = std::move(ipv4);
    ownIPv6 = std::move(ipv6);
}

// ---- Name-resolution mode detection ----

void CCorvantisApp::StartAutoDnsModeDetection()
{
    // Serializes starts with EnableAutoDnsModeDetection, with StopBackgroundThreads and with other
    // starts, so a launch is never half done when a stop looks at the detection.
    MutexLock starting(detectionStartLock);
    {
        MutexLock lock(networkLock);
        // A detection that already runs is woken with a change instead of being launched again.
        if (detectionStarted) {
            networkChanged = true;
            networkCond.signalAll();
            return;
        }
        if (stopRequested)
            return;
        // Cleared so the newly launched detection does not take an older change as a new one.
        networkChanged = false;
    }
    // Launched without networkLock, since the started threads may take it at once.
    const bool launched = LaunchAutoDnsModeDetection();
    MutexLock lock(networkLock);
    // A failed launch leaves the flag false, so the next profile change tries again.
    detectionStarted = launched;
}

void CCorvantisApp::SetNetworkChanged()
{
    MutexLock lock(networkLock);
    networkChanged = true;
    networkCond.signalAll();
}

bool CCorvantisApp::IsDetectionStarted() const
{
    MutexLock lock(networkLock);
    return detectionStarted;
}

bool CCorvantisApp::SaveActiveProfile()
{
    return true;
}

void CCorvantisApp::EnableAutoDnsModeDetection(CAutoDnsModeDetection::Config config)
{
    MutexLock starting(detectionStartLock);
    if (!dnsModeDetection)
        dnsModeDetection = std::make_unique<CAutoDnsModeDetection>(*this, std::move(config));
}

bool CCorvantisApp::LaunchAutoDnsModeDetection()
{
    // Called under detectionStartLock (StartAutoDnsModeDetection).
    return dnsModeDetection && dnsModeDetection->Launch();
}

CCorvantisApp::WaitResult CCorvantisApp::WaitForNetworkChange(
    std::optional<std::chrono::steady_clock::duration> timeout)
{
    MutexLock lock(networkLock);
    // The wait checks the predicate again on every wake, so spurious wakes do not return early.
    const auto ready = [this] {
        networkLock.assertHeld();
        return networkChanged || stopRequested;
    };
    if (timeout) {
        if (!networkCond.waitFor(networkLock, *timeout, ready))
            return WaitResult::TimedOut;
    } else {
        networkCond.wait(networkLock, ready);
    }
    // A stop takes precedence over a change; networkChanged is left set in that case.
    if (stopRequested)
        return WaitResult::Stopping;
    // Clearing it takes the change; one that arrives while the caller is busy stays set and ends
    // the next wait at once.
    networkChanged = false;
    return WaitResult::Changed;
}

// ---- Engine support ----

std::chrono::steady_clock::duration CCorvantisApp::ThrottleConnect(const CHost& target)
{
    return throttle.Throttle(target.GetHostName());
}

void CCorvantisApp::QueueLoopApp(const std::string& name)
{
    MutexLock lock(loopLock);
    // The set mirrors the deque, so a name that is already waiting is skipped.
    if (loopQueued.insert(name).second)
        loopQueue.push_back(name);
}

std::optional<std::string> CCorvantisApp::PopLoopApp()
{
    MutexLock lock(loopLock);
    if (loopQueue.empty())
        return std::nullopt;
    std::string name = std::move(loopQueue.front());
    loopQueue.pop_front();
    // Erased from the set too, so the same application can be queued again later.
    loopQueued.erase(name);
    return name;
}

// ---- Background threads ----

bool CCorvantisApp::StartBackgroundThread(const std::string& name, std::function<void()> body)
{
    // Held while the stop flag is checked: a stop either finds this thread in `threads` when it
    // swaps, or this call sees the flag and starts nothing.
    MutexLock guard(threadsLock);
    if (IsStopRequested())
        return false;
    try {
        threads.emplace_back([name, body = std::move(body)] {
            setCurrentThreadName(name);
            // Exceptions are caught inside the thread because one that escaped the thread function
            // would end the process.
            try {
                body();
            } catch (const std::exception& e) {
                CLogMessage(kLogError) << "Thread " << name << " ended by an exception: " << e.what();
            } catch (...) {
                CLogMessage(kLogError) << "Thread " << name << " ended by an exception.";
            }
        });
    } catch (const std::system_error& e) {
        CLogMessage(kLogError) << "Thread " << name << " cannot be started: " << e.what();
        return false;
    }
    return true;
}

bool CCorvantisApp::IsStopRequested() const
{
    MutexLock lock(networkLock);
    return stopRequested;
}

void CCorvantisApp::StopBackgroundThreads()
{
    {
        MutexLock lock(networkLock);
        // Set before the wake, so every waiter that wakes sees the stop.
        stopRequested = true;
        networkCond.signalAll();
    }
    {
        // Waits for a start that is under way; no new one begins after the stop was asked for.
        MutexLock starting(detectionStartLock);
        if (dnsModeDetection)
            dnsModeDetection->StopWatching();
    }
    std::vector<std::thread> running;
    {
        MutexLock guard(threadsLock);
        // Swapped out under the lock and joined outside it, so an ending thread that calls
        // StartBackgroundThread does not deadlock on threadsLock.
        running.swap(threads);
    }
    for (std::thread& thread : running)
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else if (thread.joinable())
            thread.detach(); // a background thread that stops the others cannot wait for itself
}

} // namespace corvantis
