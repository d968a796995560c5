// The command-line options read before launching: the pure reading as a table, and what carrying them out
// leaves behind (preferences, timing switches, an encrypted profile file, the process's exit code).

#include "app/LaunchOptions.h"
#include "app/CorvantisAppDelegate.h"
#include "app/QtMainThreadExecutor.h"
#include "core/foundation/Prefs.h"
#include "core/profile/CorvantisAppUI.h"
#include "core/profile/ProfileData.h"
#include "core/profile/ProfileFile.h"
#include "core/profile/ProfileStorage.h"
#include "core/profile/Proxy.h"
#include "platform/DefaultsStore.h"
#include "platform/SystemLog.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/FakeSystemExtensionManager.h"
#include "tests/support/FileText.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/StuckFifo.h"
#include "tests/support/TempDir.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvantis {
namespace {

using test::ReadFile;

using Kind = LaunchOption::Kind;
namespace fs = std::filesystem;

// One row of the parse table: the arguments as the defaults domain holds them, the stored
// MaxConnCount offered alongside, and the expected kind, key, integer and text. On a Fail row,
// text is the expected message, and an empty one accepts any message that is not empty.
struct ParseCase {
    const char* name;
    PlistDict arguments;
    std::optional<PlistValue> maxConnCount;
    Kind kind;
    std::string key;
    int64_t intValue;
    std::string text;
};

TEST(LaunchOptionsTest, ReadsTheOneShotOptions)
{
    const ParseCase cases[] = {
        { "integer", { { "SetIntOpt", "Name_5" } }, {}, Kind::SetIntOption, "Name", 5, "" },
        { "negative integer", { { "SetIntOpt", "Level_-7" } }, {}, Kind::SetIntOption, "Level", -7, "" },
        { "split at the first _ only", { { "SetStrOpt", "ProfileAutoUpdateUrl_http://h/a_b.ppx" } }, {},
            Kind::SetStringOption, "ProfileAutoUpdateUrl", 0, "http://h/a_b.ppx" },
        { "empty text", { { "SetStrOpt", "Name_" } }, {}, Kind::SetStringOption, "Name", 0, "" },
        { "integer without _", { { "SetIntOpt", "Name5" } }, {}, Kind::Fail, "", 0, "" },
        { "text without _", { { "SetStrOpt", "Name" } }, {}, Kind::Fail, "", 0, "" },
        { "no key", { { "SetIntOpt", "_5" } }, {}, Kind::Fail, "", 0, "" },
        { "no number", { { "SetIntOpt", "Name_" } }, {}, Kind::Fail, "", 0, "" },
        { "trailing letters", { { "SetIntOpt", "Name_5x" } }, {}, Kind::Fail, "", 0, "" },
        { "fraction", { { "SetIntOpt", "Name_1.5" } }, {}, Kind::Fail, "", 0, "" },
        { "blank", { { "SetIntOpt", "Name_ 5" } }, {}, Kind::Fail, "", 0, "" },
        { "too big", { { "SetIntOpt", "Name_99999999999999999999" } }, {}, Kind::Fail, "", 0, "" },
        { "SetIntOpt comes first", { { "EncryptPasswords", "/p.ppx" }, { "SetIntOpt", "A_1" } }, {}, Kind::SetIntOption,
            "A", 1, "" },
        { "deactivate before encrypting", { { "EncryptPasswords", "/p.ppx" }, { "DeactivateSysExt", "1" } }, {},
            Kind::Deactivate, "", 0, "" },
        { "encrypt", { { "EncryptPasswords", "/tmp/x.ppx" } }, {}, Kind::EncryptPasswords, "", 0, "/tmp/x.ppx" },
        { "encrypt without a path", { { "EncryptPasswords", PlistValue(3) } }, {}, Kind::Fail, "", 0,
            "Could not read file path" },
        { "nothing given", {}, PlistValue(5000), Kind::Continue, "", 0, "" },
    };
    // SCOPED_TRACE puts the row's name on every failure inside this iteration, so a failed
    // expectation shows which row broke.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const LaunchOption option = ParseLaunchOptions(c.arguments, c.maxConnCount);
        EXPECT_EQ(option.kind, c.kind);
        // A failing parse is checked only for its kind and message; its key and integer are left
        // unchecked.
        if (c.kind == Kind::Fail) {
            EXPECT_FALSE(option.text.empty());
            if (!c.text.empty()) {
                EXPECT_EQ(option.text, c.text);
            }
            continue;
        }
        EXPECT_EQ(option.key, c.key);
        EXPECT_EQ(option.intValue, c.intValue);
        EXPECT_EQ(option.text, c.text);
        // The row offers 5000 yet expects the minimum: the value passed beside an empty dictionary
        // is not taken.
        if (c.kind == Kind::Continue) {
            EXPECT_EQ(option.flags.maxConnCount, kMinMaxConnCount); // without arguments the flags stay as they are
        }
    }
}

TEST(LaunchOptionsTest, ReadsTheFlags)
{
    // ShowTiming is a list joined by '+'. The unknown word "foo" is dropped, and the second
    // "connect" adds no second entry, so the list is Connect then Uiupd.
    const PlistDict arguments { { "ShowTiming", "connect+foo+uiupd+connect" }, { "BaseFunctions", "udp+tcp" },
        { "MDNSMode", "ums" } };
    // MaxConnCount may come as text; "3000" is read as the number 3000.
    const LaunchOption option = ParseLaunchOptions(arguments, PlistValue("3000"));
    ASSERT_EQ(option.kind, Kind::Continue);
    EXPECT_EQ(option.flags.timing, (std::vector<TimingItem> { TimingItem::Connect, TimingItem::Uiupd }));
    EXPECT_TRUE(option.flags.tcpBaseFunctions);
    EXPECT_TRUE(option.flags.mdnsUms);
    EXPECT_EQ(option.flags.maxConnCount, 3000);

    // Matching is exact: "Connect" differs in case, "ntlm " has a trailing blank, "tcpx" is longer
    // than "tcp" and "UMS" differs in case, so none of them sets a flag. Without a stored value
    // the count stays at the minimum.
    const LaunchOption other = ParseLaunchOptions(
        { { "ShowTiming", "Connect+ntlm " }, { "BaseFunctions", "tcpx" }, { "MDNSMode", "UMS" } }, std::nullopt);
    EXPECT_TRUE(other.flags.timing.empty()); // exact keywords only
    EXPECT_FALSE(other.flags.tcpBaseFunctions);
    EXPECT_FALSE(other.flags.mdnsUms);
    EXPECT_EQ(other.flags.maxConnCount, kMinMaxConnCount);
}

// The minimum is 1500, since 1000 comes back as 1500. Text is read up to its first non-digit
// ("2500abc" gives 2500). Text with no leading number and negative numbers give the minimum. A
// number too big for int64_t is capped at INT64_MAX. A data value is not read as a number even
// when its bytes are digits.
TEST(LaunchOptionsTest, MaxConnCountNeverFallsBelowTheMinimum)
{
    const struct {
        const char* name;
        PlistValue value;
        int64_t expected;
    } cases[] = {
        { "1000", PlistValue(1000), 1500 },
        { "3000", PlistValue(3000), 3000 },
        { "text 3000", PlistValue("3000"), 3000 },
        { "text with letters", PlistValue("2500abc"), 2500 },
        { "not a number", PlistValue("many"), 1500 },
        { "negative", PlistValue("-4000"), 1500 },
        { "huge", PlistValue("99999999999999999999999"), INT64_MAX },
        { "data", PlistValue(PlistData { '9', '9', '9', '9' }), 1500 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unrelated "Other" argument keeps the dictionary from being empty, so the flags are
        // worked out and c.value is read.
        EXPECT_EQ(ParseLaunchOptions({ { "Other", "1" } }, c.value).flags.maxConnCount, c.expected);
    }
}

TEST(LaunchOptionsTest, FileArgumentsLeaveOutTheOptionPairs)
{
    // Each "-Name value" pair is dropped and the other words are kept in order. The last "-Last"
    // has no value after it and is dropped as well.
    EXPECT_EQ(FileArguments({ "-SetIntOpt", "a_1", "/p/one.ppx", "-ShowTiming", "connect", "two.ppx", "-Last" }),
        (std::vector<std::string> { "/p/one.ppx", "two.ppx" }));
    EXPECT_TRUE(FileArguments({}).empty());
}

// FaultyOptionPairs gives the message for a fault, or nullopt when there is none. A value that
// starts with a dash is still a value, because it stands right after its option. Options this
// program does not use ("-UpdateCheck" given twice, "-Other" with no value) raise no fault.
TEST(LaunchOptionsTest, AnOptionWithoutItsValueOrGivenTwiceIsNamed)
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> fault;
    } cases[] = {
        { "sound pairs and files", { "-SetIntOpt", "A_1", "/p/one.ppx", "-ShowTiming", "connect", "two.ppx" }, {} },
        { "a value that starts with a dash", { "-SetIntOpt", "Level_-7" }, {} },
        { "nothing", {}, {} },
        { "last without a value", { "/p/one.ppx", "-SetIntOpt" }, "-SetIntOpt needs a value" },
        { "deactivation without a value", { "-DeactivateSysExt" }, "-DeactivateSysExt needs a value" },
        { "encryption without a path", { "-EncryptPasswords" }, "-EncryptPasswords needs a value" },
        { "flag without a value", { "-ShowTiming", "connect", "-MaxConnCount" }, "-MaxConnCount needs a value" },
        { "the same option twice", { "-SetIntOpt", "A_1", "-SetIntOpt", "B_2" }, "-SetIntOpt is given more than once" },
        { "a flag twice", { "-ShowTiming", "connect", "x.ppx", "-ShowTiming", "ntlm" },
            "-ShowTiming is given more than once" },
        // Taken as the value of the one before it, as the argument domain takes it.
        { "an option as a value", { "-SetStrOpt", "-SetStrOpt" }, {} },
        { "options of others", { "-UpdateCheck", "0", "-UpdateCheck", "1", "-Other" }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FaultyOptionPairs(c.arguments), c.fault);
    }
}

#ifdef CORVANTIS_APP_PROGRAM

// The built program with an option left without its value or given twice: it names the option and ends with the
// code of a malformed option, before any window and without storing anything.
TEST(LaunchOptionsProgramTest, AMissingOrRepeatedValueEndsTheProgramWithAnError)
{
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        { "store without a value", { "-SetIntOpt" }, "-SetIntOpt needs a value" },
        { "deactivation without a value", { "-DeactivateSysExt" }, "-DeactivateSysExt needs a value" },
        { "two stores", { "-SetIntOpt", "A_1", "-SetIntOpt", "B_2" }, "-SetIntOpt is given more than once" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own run of the built program, with no system bus.
        test::ProgramRun program;
        program.start(test::kNoSystemBus, c.arguments);
        // An empty result fails the case before the exit code is read.
        const std::optional<int> code = program.waitForExit();
        ASSERT_TRUE(code) << "the program launched";
        EXPECT_EQ(*code, kBadOptionExitCode);
        EXPECT_NE(program.errorOutput().find(c.message), std::string::npos) << program.errorOutput();
        // Neither the first value nor the second was stored, so the fault was found before any
        // option was carried out.
        EXPECT_FALSE(program.stored("A"));
        EXPECT_FALSE(program.stored("B"));
    }
}

// The built program takes a file path from its command line byte for byte: blanks, non-ASCII letters and a name
// that is not UTF-8 (as an older file system or archive leaves it) all name the file the user gave.
TEST(LaunchOptionsProgramTest, AFilePathReachesTheOptionByteForByte)
{
    // The third name holds a byte that is not valid UTF-8, so the path has to travel as raw bytes.
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        { "blanks", "my office.ppx" },
        { "UTF-8 letters", "b\xc3\xbcro \xe6\x9d\xb1.ppx" },
        { "not UTF-8", "caf\xe9.ppx" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        const fs::path file = folder / c.file;
        // The copied profile holds a proxy password in plain, escaped text, the same text that the
        // last check looks for.
        fs::copy_file(fs::path(CORVANTIS_TEST_DATA_DIR) / "profiles" / "small-written.ppx", file);
        test::ProgramRun program;
        program.start(test::kNoSystemBus, { "-EncryptPasswords", file.string() });
        const std::optional<int> code = program.waitForExit();
        ASSERT_TRUE(code) << "the program launched";
        EXPECT_EQ(*code, 0) << program.errorOutput();
        // A run that succeeds must leave no plain copy of the password in the file.
        EXPECT_EQ(ReadFile(file).find("a&lt;b&amp;c"), std::string::npos) << "the password is still plain";
    }
}

#endif // CORVANTIS_APP_PROGRAM

// The standard defaults over a temporary home and the system log caught, for carrying options out.
class LaunchOptionsRunTest : public testing::Test {
protected:
    // Each line written to the system log is kept in m_log, for logged() to search.
    void SetUp() override
    {
        SetSystemLogSink([this](const SystemLogLine& line) { m_log.emplace_back(line.text); });
    }
    // The sink is removed before m_log is destroyed. Every timing item is switched off, and an
    // empty option is carried out, so the switches and launch flags set by one test do not reach
    // the next.
    void TearDown() override
    {
        SetSystemLogSink(nullptr);
        for (TimingItem item : { TimingItem::Connect, TimingItem::Ntlm, TimingItem::Kipc, TimingItem::Autod,
                 TimingItem::Sysev, TimingItem::Uiupd })
            SetTimingOn(item, false);
        CarryOutLaunchOption({});
    }
    // True when any line caught in the log contains text as a substring.
    bool logged(const std::string& text) const
    {
        return std::any_of(
            m_log.begin(), m_log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // Members are built in the order they are declared, so m_home and m_app exist before m_scope.
    // m_scope points the program's home, and so its defaults file, at the temporary folder.
    test::TempDir m_home;
    CCorvantisAppUI m_app;
    test::ProgramHomeScope m_scope { Program::Application, m_home.path(), &m_app };
    std::vector<std::string> m_log;
};

TEST_F(LaunchOptionsRunTest, SetIntOptWritesTheNumberAndEndsBeforeAnyWindow)
{
    // The arguments are set on the standard defaults, as the command line would set them. The
    // seams stand in for the process exit and for the main window, so both can be counted.
    DefaultsStore::standard().setArguments({ "-SetIntOpt", "Name_5" });
    std::vector<int> exits;
    int windows = 0;
    CorvantisAppDelegate::Seams seams;
    seams.exit = [&](int code) { exits.push_back(code); };
    seams.makeMainWindow = [&](CorvantisAppDelegate&) -> std::unique_ptr<MainWindowShell> {
        ++windows;
        return nullptr;
    };
    CorvantisAppDelegate delegate(std::move(seams));
    // Both launch callbacks run in the order the platform calls them. The option is carried out
    // during this sequence.
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    // The exit seam is called exactly once, with 0, and no window is made.
    EXPECT_EQ(exits, std::vector<int> { 0 });
    EXPECT_EQ(windows, 0);
    EXPECT_FALSE(delegate.isLoaded());
    // On disk, as another run of the program reads it.
    const auto stored = DefaultsStore(m_scope.defaultsFile()).object("Name");
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->integer());
    EXPECT_EQ(*stored->integer(), 5);
}

TEST_F(LaunchOptionsRunTest, SetStrOptKeepsTheWholeAddress)
{
    // The option is carried out directly, without a delegate. A SetStrOpt ends the launch with
    // code 0, and the stored text keeps the underscore that follows the first one.
    const LaunchDecision decision = CarryOutLaunchOption(
        ParseLaunchOptions({ { "SetStrOpt", "ProfileAutoUpdateUrl_http://h/a_b.ppx" } }, std::nullopt));
    EXPECT_EQ(decision.next, LaunchDecision::Next::Exit);
    EXPECT_EQ(decision.exitCode, 0);
    const auto stored = DefaultsStore(m_scope.defaultsFile()).object("ProfileAutoUpdateUrl");
    ASSERT_TRUE(stored && stored->string());
    EXPECT_EQ(*stored->string(), "http://h/a_b.ppx");
}

TEST_F(LaunchOptionsRunTest, AValueWithoutSeparatorFailsAndStoresNothing)
{
    // A malformed value ends the launch with kBadOptionExitCode. The log names the value as given
    // ("Name5"), and the persistent domain stays empty.
    const LaunchDecision decision = CarryOutLaunchOption(ParseLaunchOptions({ { "SetIntOpt", "Name5" } }, {}));
    EXPECT_EQ(decision.next, LaunchDecision::Next::Exit);
    EXPECT_EQ(decision.exitCode, kBadOptionExitCode);
    EXPECT_TRUE(logged("Name5"));
    EXPECT_TRUE(DefaultsStore(m_scope.defaultsFile()).persistentDomain().empty());
}

TEST_F(LaunchOptionsRunTest, ShowTimingSwitchesTheNamedItemsOnly)
{
    SetTimingOn(TimingItem::Ntlm, true); // cleared at every start
    const LaunchDecision decision
        = CarryOutLaunchOption(ParseLaunchOptions({ { "ShowTiming", "connect+foo+uiupd" } }, PlistValue(1000)));
    EXPECT_EQ(decision.next, LaunchDecision::Next::Continue);
    EXPECT_TRUE(IsTimingOn(TimingItem::Connect));
    EXPECT_TRUE(IsTimingOn(TimingItem::Uiupd));
    EXPECT_FALSE(IsTimingOn(TimingItem::Ntlm));
    EXPECT_FALSE(IsTimingOn(TimingItem::Kipc));
    EXPECT_EQ(AppliedLaunchFlags().maxConnCount, 1500);
}

TEST_F(LaunchOptionsRunTest, DelegateReadsMaxConnCountFromTheStoredPreference)
{
    // The preference is written before the launch, and 0 means success. The MDNSMode argument
    // keeps the arguments from being empty, so the flags are read, and the count comes from the
    // stored preference.
    ASSERT_EQ(SetPrefInt("", "MaxConnCount", 3000), 0);
    DefaultsStore::standard().setArguments({ "-MDNSMode", "ums" });
    CorvantisAppDelegate::Seams seams;
    // Any call to exit fails the test, because a plain launch has to go on.
    seams.exit = [](int code) { ADD_FAILURE() << "exit " << code; };
    CorvantisAppDelegate delegate(std::move(seams));
    delegate.eventPreLaunch();
    EXPECT_FALSE(delegate.doNotRun());
    EXPECT_EQ(AppliedLaunchFlags().maxConnCount, 3000);
    EXPECT_TRUE(AppliedLaunchFlags().mdnsUms);
}

TEST_F(LaunchOptionsRunTest, DeactivateSysExtSkipsTheLaunch)
{
    DefaultsStore::standard().setArguments({ "-DeactivateSysExt", "1" });
    // The Qt executor makes work posted to the main thread run inside processEvents, and the loop
    // below relies on that. The fake manager records each request it is given.
    NotificationCenter::defaultCenter().setMainThreadExecutor(std::make_shared<QtMainThreadExecutor>());
    const auto manager = std::make_shared<test::FakeSystemExtensionManager>();
    SystemExtensionManager::setShared(manager);
    int windows = 0;
    std::vector<int> exits;
    CorvantisAppDelegate::Seams seams;
    seams.exit = [&](int code) { exits.push_back(code); };
    seams.makeMainWindow = [&](CorvantisAppDelegate&) -> std::unique_ptr<MainWindowShell> {
        ++windows;
        return nullptr;
    };
    {
        // The delegate lives only in this block, so the exit list is checked after it is
        // destroyed.
        CorvantisAppDelegate delegate(std::move(seams));
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        EXPECT_TRUE(delegate.doNotRun());
        EXPECT_FALSE(delegate.isLoaded());
        EXPECT_EQ(windows, 0);
        // The removal ends the process once the extension is stopped, whatever the outcome.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (exits.empty() && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(exits, std::vector<int>({ 0 }));
    EXPECT_TRUE(logged("System Extension deactivated"));
    // Exactly one request was submitted, and it was a deactivation.
    ASSERT_EQ(manager->submitted().size(), 1u);
    EXPECT_EQ(manager->submitted()[0].kind, SystemExtensionRequestKind::Deactivation);
    // The shared manager and the executor are reset for the tests that follow.
    SystemExtensionManager::setShared(nullptr);
    NotificationCenter::defaultCenter().setMainThreadExecutor(nullptr);
}

TEST_F(LaunchOptionsRunTest, EncryptPasswordsWritesTheProfileBackEncrypted)
{
    const fs::path file = m_home / "office.ppx";
    fs::copy_file(fs::path(CORVANTIS_TEST_DATA_DIR) / "profiles" / "small-written.ppx", file);
    // This precondition shows the password is plain before the option runs, so the later check
    // that it is gone means something.
    ASSERT_NE(ReadFile(file).find("a&lt;b&amp;c"), std::string::npos);

    const LaunchDecision decision
        = CarryOutLaunchOption(ParseLaunchOptions({ { "EncryptPasswords", file.string() } }, {}));
    EXPECT_EQ(decision.next, LaunchDecision::Next::Exit);
    EXPECT_EQ(decision.exitCode, 0);
    EXPECT_TRUE(logged("OK"));
    const std::string written = ReadFile(file);
    EXPECT_EQ(written.find("a&lt;b&amp;c"), std::string::npos) << written;

    // ReadProfileFile only reads the file, so its encryption mode shows the file was written
    // encrypted. LoadProfileWithPassword with the name "office", the file's stem, then decrypts it
    // silently, and the password comes back unescaped as "a<b&c".
    CProfileData reloaded;
    ProfileLoadStatus status = ReadProfileFile(reloaded, file.string());
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_NE(reloaded.m_EncryptionMode, kEncryptionDisabled);
    ASSERT_TRUE(LoadProfileWithPassword(reloaded, status, "office", kProfileSilent));
    ASSERT_EQ(reloaded.m_Proxies.size(), 1u);
    EXPECT_EQ(reloaded.m_Proxies[0].m_Password, "a<b&c");
}

TEST_F(LaunchOptionsRunTest, EncryptPasswordsOnAPipeFailsAtOnce)
{
    // The pipe gets a writer only after ten seconds, so an open that blocks would still be
    // waiting. fifo.done() being false shows that CarryOutLaunchOption returned before then.
    test::StuckFifo fifo(m_home / "office.ppx", std::chrono::seconds(10));
    const LaunchDecision decision
        = CarryOutLaunchOption(ParseLaunchOptions({ { "EncryptPasswords", fifo.path().string() } }, {}));
    EXPECT_FALSE(fifo.done()) << "the open waited for a writer";
    EXPECT_EQ(decision.next, LaunchDecision::Next::Exit);
    // A profile that cannot be loaded ends the launch with 1, not kBadOptionExitCode.
    EXPECT_EQ(decision.exitCode, 1);
    EXPECT_TRUE(logged("Could not load profile"));
}

TEST_F(LaunchOptionsRunTest, EncryptPasswordsOnAMissingFileFails)
{
    const LaunchDecision decision
        = CarryOutLaunchOption(ParseLaunchOptions({ { "EncryptPasswords", (m_home / "none.ppx").string() } }, {}));
    EXPECT_EQ(decision.next, LaunchDecision::Next::Exit);
    EXPECT_EQ(decision.exitCode, 1);
    EXPECT_TRUE(logged("Could not load profile"));
    // A path that does not exist is not created by the failed attempt.
    EXPECT_FALSE(fs::exists(m_home / "none.ppx"));
}

} // namespace
} // namespace corvantis
