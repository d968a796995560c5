/*
 * Loads the application's settings and the log levels from the preferences, and saves them back.
 * LoadSettings sets both log levels before it opens the log file, then fills a CAppSettings,
 * clamping or narrowing some values. SaveSettings writes each value inside one store batch. It
 * skips any value that this run's command-line arguments gave, so that value does not outlast the
 * run. It reports failure only for the string writes or the store's last write status.
 */
#include "core/foundation/AppSettings.h"

#include "core/foundation/Log.h"
#include "core/foundation/Prefs.h"
#include "platform/DefaultsStore.h"

#include <limits>
#include <string>

namespace corvantis {

namespace {

// Keys read with this section live under "Settings"; keys read with a null section are plain
// top-level keys.
constexpr const char* kSection = "Settings";

// Clamps to the int range, so a stored 5000000000 becomes INT_MAX instead of wrapping.
int toInt(int64_t v)
{
    if (v > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Any nonzero stored integer reads as true.
bool readBool(const char* section, const char* key, bool defaultValue)
{
    return GetPrefInt(nullptr, section, key, defaultValue ? 1 : 0) != 0;
}

// Whether this run's command line gave the plain key of `section` and `key` the value `value`
// ("-SettingsLogLevelFile 4"). Such a value is the run's, not a choice made in the settings: storing it whenever
// some other setting is saved would make it outlast the run. A value changed during the run differs from the
// argument and is stored. Arguments are text: a number is compared as the number the text reads as.
bool GivenForThisRun(const PlistDict& arguments, const char* section, const char* key, const PlistValue& value)
{
    // The argument key is section and key joined, so "Settings" and "LogLevelFile" give
    // "SettingsLogLevelFile"; a null section gives the key alone.
    const auto given = arguments.find(std::string(section ? section : "") + key);
    if (given == arguments.end())
        return false;
    // A text value matches only a text argument of the same content; a non-text argument never
    // matches it.
    if (const std::string* text = value.string())
        return given->second.string() && *given->second.string() == *text;
    // For numbers, an argument "4" reads as 4, so a saved level of 4 is skipped while 5 is stored.
    return given->second.integerValue() == value.integerValue();
}

} // namespace

void LoadSettings(CAppSettings& s)
{
    CLog& log = GetLog();
    // Levels come first: OpenLogFile does nothing while the file level is below 1.
    log.SetScreenLevel(toInt(GetPrefInt(nullptr, kSection, "LogLevelScreen", 2)));
    log.SetFileLevel(toInt(GetPrefInt(nullptr, kSection, "LogLevelFile", 0)));
    log.OpenLogFile();

    s.ShowTrafficType = GetPrefInt(nullptr, kSection, "ShowTrafficType", 0);
    s.TrafficRefreshSpeed = GetPrefInt(nullptr, kSection, "TrafficRefreshSpeed", 1);
    s.ActiveProfile = GetPrefString(nullptr, kSection, "ActiveProfile", "");
    // An empty or missing sectioned value falls back to the top-level key, then to "Default".
    if (s.ActiveProfile.empty())
        s.ActiveProfile = GetPrefString(nullptr, nullptr, "ActiveProfile", "Default");
    s.ShowMainWindow = readBool(kSection, "ShowMainWindow", true);
    s.UpdateCheck = readBool(nullptr, "UpdateCheck", true);
    s.ProfileAutoUpdate = readBool(nullptr, "ProfileAutoUpdate", false);
    s.ProfileAutoUpdateUrl = GetPrefString(nullptr, nullptr, "ProfileAutoUpdateUrl", "");
    s.ProfileAutoUpdateUrlIsFolder = readBool(nullptr, "ProfileAutoUpdateUrlIsFolder", true);
    s.KeepCredOnProfileUpdate = readBool(nullptr, "KeepCredOnProfileUpdate", false);
    s.ProcessForcedUdpFlowsOnly = readBool(nullptr, "ProcessForcedUdpFlowsOnly", false);
    // Only the low byte is kept: 300 becomes 44.
    s.InternalSubnetNumber = static_cast<uint8_t>(GetPrefInt(nullptr, nullptr, "InternalSubnetNumber", 0) & 0xFF);
    int64_t keepRunning = GetPrefInt(nullptr, nullptr, "KeepRunningOnClose", 0);
    // Any value other than 1 or 2 reads as 0.
    s.KeepRunningOnClose = (keepRunning == 1 || keepRunning == 2) ? static_cast<int32_t>(keepRunning) : 0;
    // The current field value is the default, so a missing preference leaves it unchanged.
    s.MaxConnCount = GetPrefInt(nullptr, nullptr, "MaxConnCount", s.MaxConnCount);
    s.DebugConnList = readBool(nullptr, "DebugConnList", false);
    s.UseDataFilterInsteadOfDnsProxy = readBool(nullptr, "UseDataFilterInsteadOfDnsProxy", false);
    s.ExcludedUdpPorts = GetPrefString(nullptr, kSection, "ExcludedUdpPorts", "");
    s.ExcludedTcpPorts = GetPrefString(nullptr, kSection, "ExcludedTcpPorts", "");
}

bool SaveSettings(const CAppSettings& s)
{
    DefaultsStore& store = DefaultsStore::standard();
    CLog& log = GetLog();
    bool stored = true;
    {
        // The batch lives only in this block, so it ends before the last write status is read
        // below.
        DefaultsStore::Batch batch(store);
        const PlistDict arguments = store.argumentDomain();
        const auto storeInt = [&arguments](const char* section, const char* key, int64_t value) {
            if (!GivenForThisRun(arguments, section, key, PlistValue(value)))
                SetPrefInt(section, key, value);
        };
        // A value given for this run counts as stored, so skipping it is not a failure.
        const auto storeString = [&arguments](const char* section, const char* key, const std::string& value) {
            return GivenForThisRun(arguments, section, key, PlistValue(value))
                || SetPrefString(section, key, value.c_str());
        };
        storeInt(kSection, "LogLevelScreen", log.GetScreenLevel());
        storeInt(kSection, "LogLevelFile", log.GetFileLevel());
        storeInt(kSection, "ShowTrafficType", s.ShowTrafficType);
        storeInt(kSection, "TrafficRefreshSpeed", s.TrafficRefreshSpeed);
        stored &= storeString(kSection, "ActiveProfile", s.ActiveProfile);
        storeInt(kSection, "ShowMainWindow", s.ShowMainWindow);
        storeInt(nullptr, "UpdateCheck", s.UpdateCheck);
        storeInt(nullptr, "ProfileAutoUpdate", s.ProfileAutoUpdate);
        stored &= storeString(nullptr, "ProfileAutoUpdateUrl", s.ProfileAutoUpdateUrl);
        storeInt(nullptr, "ProfileAutoUpdateUrlIsFolder", s.ProfileAutoUpdateUrlIsFolder);
        storeInt(nullptr, "KeepCredOnProfileUpdate", s.KeepCredOnProfileUpdate);
        storeInt(nullptr, "KeepRunningOnClose", s.KeepRunningOnClose);
        stored &= storeString(kSection, "ExcludedUdpPorts", s.ExcludedUdpPorts);
        stored &= storeString(kSection, "ExcludedTcpPorts", s.ExcludedTcpPorts);
    }
    // Integer writes affect the result only through the store's last write status.
    return stored && store.lastWriteStatus().ok();
}

} // namespace corvantis
