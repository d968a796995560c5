/*
 * Tests how LoadSettings and SaveSettings move a CAppSettings record and the global log thresholds
 * to and from the fixture's defaults file. Loading resolves each value by a set of precedence
 * rules: a given argument, then the section-prefixed plain key, then the key inside a "Settings"
 * dictionary, then the default. Values are also coerced on the way in, such as text to number and
 * out-of-range to 0. Saving writes only its own keys, leaves other writers' keys and per-run
 * arguments alone, and reports failure for a value it cannot store. Log levels are not fields of
 * the record, so tests check them through GetLog().
 */
#include "core/foundation/AppSettings.h"

#include "core/foundation/Log.h"
#include "platform/DefaultsStore.h"
#include "tests/foundation/StandardDefaultsFixture.h"
#include "tests/support/PlistPrint.h"

#include <gtest/gtest.h>

namespace corvantis {
namespace {

using AppSettingsTest = test::StandardDefaultsFixture;

TEST_F(AppSettingsTest, NothingStoredGivesTheDefaults)
{
    CAppSettings s;
    // The stale value shows that loading resets fields that have no stored value, rather than
    // leaving what the record held; it comes back "" below.
    s.ExcludedUdpPorts = "stale";
    LoadSettings(s);
    // With nothing stored, LoadSettings sets the screen threshold to 2 and the file threshold to 0
    // on the global log.
    EXPECT_EQ(GetLog().GetScreenLevel(), 2);
    EXPECT_EQ(GetLog().GetFileLevel(), 0);
    EXPECT_EQ(s.ActiveProfile, "Default");
    EXPECT_EQ(s.ShowTrafficType, 0);
    EXPECT_EQ(s.TrafficRefreshSpeed, 1);
    EXPECT_TRUE(s.ShowMainWindow);
    EXPECT_TRUE(s.UpdateCheck);
    EXPECT_FALSE(s.ProfileAutoUpdate);
    EXPECT_EQ(s.ProfileAutoUpdateUrl, "");
    EXPECT_TRUE(s.ProfileAutoUpdateUrlIsFolder);
    EXPECT_FALSE(s.KeepCredOnProfileUpdate);
    EXPECT_FALSE(s.ProcessForcedUdpFlowsOnly);
    EXPECT_EQ(s.InternalSubnetNumber, 0);
    EXPECT_EQ(s.KeepRunningOnClose, 0);
    EXPECT_EQ(s.MaxConnCount, 1500);
    EXPECT_FALSE(s.DebugConnList);
    EXPECT_FALSE(s.UseDataFilterInsteadOfDnsProxy);
    EXPECT_EQ(s.ExcludedUdpPorts, "");
    EXPECT_EQ(s.ExcludedTcpPorts, "");
    EXPECT_FALSE(std::filesystem::exists(file)); // reading writes nothing
}

TEST_F(AppSettingsTest, StoredFormsAreReadByTheKeyRules)
{
    // Each case fills a fresh file with its entries, loads into a new record and runs its own
    // check. Worked numbers from the table: InternalSubnetNumber 300 reads as 300 − 256 = 44;
    // KeepRunningOnClose 3 and -1 read as 0 while 2 is kept; an empty SettingsActiveProfile falls
    // through to ActiveProfile.
    struct Case {
        const char* name;
        PlistDict stored;
        std::function<void(const CAppSettings&)> check;
    } cases[] = {
        { "plain key of section and key", { { "SettingsShowTrafficType", PlistValue(3) } },
            [](const CAppSettings& s) { EXPECT_EQ(s.ShowTrafficType, 3); } },
        { "key inside a Settings dictionary",
            { { "Settings", PlistValue(PlistDict { { "TrafficRefreshSpeed", PlistValue(5) } }) } },
            [](const CAppSettings& s) { EXPECT_EQ(s.TrafficRefreshSpeed, 5); } },
        { "plain key wins over the dictionary",
            { { "SettingsTrafficRefreshSpeed", PlistValue(7) },
                { "Settings", PlistValue(PlistDict { { "TrafficRefreshSpeed", PlistValue(5) } }) } },
            [](const CAppSettings& s) { EXPECT_EQ(s.TrafficRefreshSpeed, 7); } },
        { "active profile of the section",
            { { "SettingsActiveProfile", PlistValue("Home") }, { "ActiveProfile", PlistValue("Work") } },
            [](const CAppSettings& s) { EXPECT_EQ(s.ActiveProfile, "Home"); } },
        { "empty active profile falls back to the key alone",
            { { "SettingsActiveProfile", PlistValue("") }, { "ActiveProfile", PlistValue("Work") } },
            [](const CAppSettings& s) { EXPECT_EQ(s.ActiveProfile, "Work"); } },
        { "active profile without section", { { "ActiveProfile", PlistValue("Work") } },
            [](const CAppSettings& s) { EXPECT_EQ(s.ActiveProfile, "Work"); } },
        { "keep running 3 reads as 0", { { "KeepRunningOnClose", PlistValue(3) } },
            [](const CAppSettings& s) { EXPECT_EQ(s.KeepRunningOnClose, 0); } },
        { "keep running 2", { { "KeepRunningOnClose", PlistValue(2) } },
            [](const CAppSettings& s) { EXPECT_EQ(s.KeepRunningOnClose, 2); } },
        { "keep running -1 reads as 0", { { "KeepRunningOnClose", PlistValue(-1) } },
            [](const CAppSettings& s) { EXPECT_EQ(s.KeepRunningOnClose, 0); } },
        { "subnet number keeps its low byte", { { "InternalSubnetNumber", PlistValue(300) } },
            [](const CAppSettings& s) { EXPECT_EQ(s.InternalSubnetNumber, 44); } },
        { "numbers stored as text", { { "MaxConnCount", PlistValue("3000") }, { "UpdateCheck", PlistValue("0") } },
            [](const CAppSettings& s) {
                // "3000" is stored as text but parsed into the number, and "0" as text reads as
                // false for a switch.
                EXPECT_EQ(s.MaxConnCount, 3000);
                EXPECT_FALSE(s.UpdateCheck);
            } },
        { "text that is no number reads as 0",
            { { "ShowMainWindow", PlistValue("yes") }, { "SettingsShowMainWindow", PlistValue("yes") } },
            [](const CAppSettings& s) { EXPECT_FALSE(s.ShowMainWindow); } },
        { "booleans stored as booleans",
            { { "DebugConnList", PlistValue(true) }, { "ProfileAutoUpdateUrlIsFolder", PlistValue(false) } },
            [](const CAppSettings& s) {
                EXPECT_TRUE(s.DebugConnList);
                EXPECT_FALSE(s.ProfileAutoUpdateUrlIsFolder);
            } },
        { "excluded ports under the section",
            { { "SettingsExcludedUdpPorts", PlistValue("53,123") },
                { "SettingsExcludedTcpPorts", PlistValue("80-81") } },
            [](const CAppSettings& s) {
                EXPECT_EQ(s.ExcludedUdpPorts, "53,123");
                EXPECT_EQ(s.ExcludedTcpPorts, "80-81");
            } },
    };
    // SCOPED_TRACE tags any failure inside the loop with the case's name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file means each case sees only its own entries and none left by the case
        // before.
        std::filesystem::remove(file);
        ASSERT_TRUE(DefaultsStore(file).setEntries(c.stored));
        CAppSettings s;
        LoadSettings(s);
        c.check(s);
    }
}

TEST_F(AppSettingsTest, ThresholdFromTheSettingsDictionaryBecomesAPlainKeyOnSave)
{
    // The threshold exists only inside the Settings dictionary, so loading must reach into it.
    ASSERT_TRUE(DefaultsStore(file).setObject("Settings", PlistValue(PlistDict { { "LogLevelFile", PlistValue(3) } })));
    CAppSettings s;
    LoadSettings(s);
    EXPECT_EQ(GetLog().GetFileLevel(), 3);
    // Saving writes the threshold under the plain key SettingsLogLevelFile, not back into the
    // dictionary.
    ASSERT_TRUE(SaveSettings(s));
    EXPECT_EQ(DefaultsStore(file).object("SettingsLogLevelFile"), PlistValue(3));

    // From now on the plain key wins.
    ASSERT_TRUE(DefaultsStore(file).setObject("Settings", PlistValue(PlistDict { { "LogLevelFile", PlistValue(1) } })));
    // The dictionary now says 1, but the plain key written by the save holds 3 and takes
    // precedence.
    LoadSettings(s);
    EXPECT_EQ(GetLog().GetFileLevel(), 3);
}

TEST_F(AppSettingsTest, SavedSettingsReadBackAndPythonReadsTheFile)
{
    CAppSettings out;
    out.ActiveProfile = "Büro";
    out.ShowTrafficType = 2;
    out.TrafficRefreshSpeed = 4;
    out.ShowMainWindow = false;
    out.UpdateCheck = false;
    out.ProfileAutoUpdate = true;
    out.ProfileAutoUpdateUrl = "https://example.invalid/p.ppx";
    out.ProfileAutoUpdateUrlIsFolder = false;
    out.KeepCredOnProfileUpdate = true;
    out.KeepRunningOnClose = 2;
    out.ExcludedUdpPorts = "5353";
    out.ExcludedTcpPorts = "22,25";
    // Log thresholds are saved from the global log, so they are set there rather than on the
    // record.
    GetLog().SetScreenLevel(3);
    GetLog().SetFileLevel(1);
    ASSERT_TRUE(SaveSettings(out));

    // An independent reader parses the file with plistlib and needs exact equality. The saved file
    // must therefore hold these 14 keys and no others, with switches stored as 0/1 integers.
    // Fields such as MaxConnCount, DebugConnList and InternalSubnetNumber are not written by a
    // save.
    EXPECT_TRUE(python("import plistlib,sys\n"
                       "d=plistlib.load(open(sys.argv[1],\"rb\"))\n"
                       "want=dict(SettingsLogLevelScreen=3,SettingsLogLevelFile=1,SettingsShowTrafficType=2,"
                       "SettingsTrafficRefreshSpeed=4,SettingsActiveProfile=\"B\\u00fcro\",SettingsShowMainWindow=0,"
                       "UpdateCheck=0,ProfileAutoUpdate=1,ProfileAutoUpdateUrl=\"https://example.invalid/p.ppx\","
                       "ProfileAutoUpdateUrlIsFolder=0,KeepCredOnProfileUpdate=1,KeepRunningOnClose=2,"
                       "SettingsExcludedUdpPorts=\"5353\",SettingsExcludedTcpPorts=\"22,25\")\n"
                       "assert d==want, d"));

    // The levels are moved away from 3 and 1 so the checks below prove that loading restored them
    // from the file.
    GetLog().SetScreenLevel(1);
    GetLog().SetFileLevel(0);
    CAppSettings in;
    LoadSettings(in);
    EXPECT_EQ(GetLog().GetScreenLevel(), 3);
    EXPECT_EQ(GetLog().GetFileLevel(), 1);
    EXPECT_EQ(in.ActiveProfile, out.ActiveProfile);
    EXPECT_EQ(in.ShowTrafficType, 2);
    EXPECT_EQ(in.TrafficRefreshSpeed, 4);
    EXPECT_FALSE(in.ShowMainWindow);
    EXPECT_FALSE(in.UpdateCheck);
    EXPECT_TRUE(in.ProfileAutoUpdate);
    EXPECT_EQ(in.ProfileAutoUpdateUrl, out.ProfileAutoUpdateUrl);
    EXPECT_FALSE(in.ProfileAutoUpdateUrlIsFolder);
    EXPECT_TRUE(in.KeepCredOnProfileUpdate);
    EXPECT_EQ(in.KeepRunningOnClose, 2);
    EXPECT_EQ(in.ExcludedUdpPorts, "5353");
    EXPECT_EQ(in.ExcludedTcpPorts, "22,25");
}

TEST_F(AppSettingsTest, ValuesOfOtherWritersSurviveASave)
{
    CAppSettings s;
    LoadSettings(s); // our store has read the file before the other writer comes along
    // These keys are ones that a save does not write, plus a Profiles dictionary, all added behind
    // the loaded store's back.
    PlistDict theirs { { "MaxConnCount", PlistValue(2500) }, { "DebugConnList", PlistValue(1) },
        { "UseDataFilterInsteadOfDnsProxy", PlistValue(1) }, { "ProcessForcedUdpFlowsOnly", PlistValue(1) },
        { "InternalSubnetNumber", PlistValue(12) },
        { "Profiles", PlistValue(PlistDict { { "Default", PlistValue("cached") } }) } };
    ASSERT_TRUE(DefaultsStore(file).setEntries(theirs));

    // The record's values differ from the file's; the save must still not replace the other
    // writer's values with them.
    s.MaxConnCount = 1500;
    s.DebugConnList = false;
    s.InternalSubnetNumber = 0;
    ASSERT_TRUE(SaveSettings(s));
    PlistDict after = DefaultsStore(file).persistentDomain();
    for (const auto& [key, value] : theirs) {
        SCOPED_TRACE(key);
        EXPECT_EQ(after[key], value);
    }
    // The save still writes its own keys alongside the kept ones.
    EXPECT_EQ(after["SettingsActiveProfile"], PlistValue("Default"));
}

TEST_F(AppSettingsTest, ArgumentDomainIsReadButNeverSaved)
{
    // Arguments come in "-Key value" pairs and are read like stored keys, with precedence over
    // them.
    DefaultsStore::standard().setArguments({ "-MaxConnCount", "3000", "-SettingsShowTrafficType", "2" });
    CAppSettings s;
    LoadSettings(s);
    EXPECT_EQ(s.MaxConnCount, 3000);
    EXPECT_EQ(s.ShowTrafficType, 2);
    s.ShowTrafficType = 1;
    ASSERT_TRUE(SaveSettings(s));

    PlistDict saved = DefaultsStore(file).persistentDomain();
    // The argument value for MaxConnCount is not written to the file, not even as the loaded
    // value.
    EXPECT_EQ(saved.count("MaxConnCount"), 0u);
    EXPECT_EQ(saved["SettingsShowTrafficType"], PlistValue(1));
    // While the argument is given it still wins.
    LoadSettings(s);
    EXPECT_EQ(s.ShowTrafficType, 2);
}

// A setting given for one run ("-SettingsLogLevelFile 4", as scripts/run gives it) is that run's: saving any other
// setting must not store it in place of the stored one. A setting changed during the run is a choice, and is
// stored.
TEST_F(AppSettingsTest, ASettingGivenForTheRunIsStoredOnlyWhenChanged)
{
    // In each case the key is stored as 1 and then overridden by an argument for the run. The case
    // may make a change, then another setting is saved, and expectStored is what the file must
    // hold for the key afterwards.
    struct Case {
        const char* name;
        const char* key;
        const char* argument;
        std::function<void(CAppSettings&)> change; // during the run, before the save
        PlistValue expectStored;
    } cases[] = {
        { "file level unchanged", "SettingsLogLevelFile", "4", [](CAppSettings&) {}, PlistValue(1) },
        { "file level changed", "SettingsLogLevelFile", "4", [](CAppSettings&) { GetLog().SetFileLevel(2); },
            PlistValue(2) },
        { "screen level unchanged", "SettingsLogLevelScreen", "4", [](CAppSettings&) {}, PlistValue(1) },
        { "screen level changed", "SettingsLogLevelScreen", "4", [](CAppSettings&) { GetLog().SetScreenLevel(3); },
            PlistValue(3) },
        { "a switch unchanged", "UpdateCheck", "0", [](CAppSettings&) {}, PlistValue(1) },
        { "active profile unchanged", "SettingsActiveProfile", "Home", [](CAppSettings&) {}, PlistValue(1) },
        { "active profile changed", "SettingsActiveProfile", "Home", [](CAppSettings& s) { s.ActiveProfile = "Work"; },
            PlistValue("Work") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(DefaultsStore::standard().setObject(c.key, PlistValue(1)));
        // Setting the arguments here replaces any from the previous case.
        DefaultsStore::standard().setArguments({ std::string("-") + c.key, c.argument });
        CAppSettings s;
        LoadSettings(s);
        c.change(s);
        s.ShowTrafficType = 1; // the setting the user changed
        ASSERT_TRUE(SaveSettings(s));

        PlistDict saved = DefaultsStore(file).persistentDomain();
        // An unchanged run value leaves the stored 1, whatever its type; a changed one replaces
        // it, e.g. file level 4 given, 2 set, 2 stored.
        EXPECT_EQ(saved[c.key], c.expectStored);
        EXPECT_EQ(saved["SettingsShowTrafficType"], PlistValue(1));
        // Clearing the arguments means the next case loads with no leftover override.
        DefaultsStore::standard().setArguments({});
    }
}

TEST_F(AppSettingsTest, MaxConnCountDefaultsToTheRecordsValue)
{
    CAppSettings s;
    // The value a record already holds is what loading keeps when nothing is stored; a freshly
    // built record holds 1500.
    s.MaxConnCount = 2222;
    LoadSettings(s);
    EXPECT_EQ(s.MaxConnCount, 2222);
}

TEST_F(AppSettingsTest, ActiveProfileThatCannotBeStoredKeepsTheStoredOne)
{
    CAppSettings s;
    s.ActiveProfile = "Work";
    ASSERT_TRUE(SaveSettings(s));
    s.ActiveProfile = "Caf\xE9"; // Latin-1, not UTF-8
    s.ShowTrafficType = 9;
    // Saving reports failure because the profile name cannot be stored, yet it still writes the
    // other settings.
    EXPECT_FALSE(SaveSettings(s));
    CAppSettings in;
    LoadSettings(in);
    // The earlier stored name survives the failed save.
    EXPECT_EQ(in.ActiveProfile, "Work");
    EXPECT_EQ(in.ShowTrafficType, 9); // the rest was written
}

TEST_F(AppSettingsTest, LoadingOpensTheLogFileWithTheNewThreshold)
{
    test::TempDir logs;
    // With a file threshold of 0, no log file is opened in the new folder, as the check below
    // confirms.
    GetLog().SetFileLevel(0);
    GetLog().SetLogFolder(logs.str());
    EXPECT_FALSE(std::filesystem::exists(logs / "Corvantis.0.log"));
    ASSERT_TRUE(DefaultsStore(file).setObject("SettingsLogLevelFile", PlistValue(2)));
    CAppSettings s;
    // Loading applies the stored threshold of 2 to the global log, and that opens Corvantis.0.log
    // in the folder set above.
    LoadSettings(s);
    EXPECT_TRUE(std::filesystem::exists(logs / "Corvantis.0.log"));
}

} // namespace
} // namespace corvantis
