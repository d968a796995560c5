/*
 * Tests the preference accessors against a per-test defaults file from StandardDefaultsFixture.
 * Entries are seeded directly through DefaultsStore and read back with the GetPref functions, or
 * written with the SetPref functions and then inspected in the file through DefaultsStore. Reads
 * are expected to try the section and key joined into one flat name, then the key inside a
 * dictionary named by the section, then the caller's default. A second fixture covers
 * SetPlistFileInt on a temporary path: python3's plistlib checks the written format, and
 * unreadable or special files must come out unchanged.
 */
#include "core/foundation/Prefs.h"

#include "platform/DefaultsStore.h"
#include "tests/foundation/StandardDefaultsFixture.h"
#include "tests/support/PlistPrint.h"
#include "tests/support/StuckFifo.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace corvantis {
namespace {

using PrefsTest = test::StandardDefaultsFixture;

// Reads the whole file into one string, so the tests can compare file contents byte for byte
// before and after a call.
std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(PrefsTest, ReadsTryThePlainKeyThenTheKeyPathThenTheDefault)
{
    // "SettingsBoth" exists both as a flat key and as "Both" inside the Settings dictionary, so
    // the cases can show which lookup wins.
    ASSERT_TRUE(DefaultsStore(file).setEntries({
        { "SettingsPlain", PlistValue("plain") },
        { "SettingsBoth", PlistValue(1) },
        { "Settings",
            PlistValue(PlistDict { { "Both", PlistValue(2) }, { "Nested", PlistValue("nested") },
                { "Blob", PlistValue(PlistData { 1, 2 }) } }) },
        { "Alone", PlistValue(42) },
    }));
    // Each case gives the expected string read, with default "fallback", and the expected integer
    // read, with default 77, for one section and key.
    struct Case {
        const char* section;
        const char* key;
        std::string text;
        int64_t number;
    } cases[] = {
        { "Settings", "Plain", "plain", 0 },
        { "Settings", "Both", "1", 1 },
        { "Settings", "Nested", "nested", 0 },
        { "Settings", "Missing", "fallback", 77 },
        { "Settings", "Blob", "fallback", 0 }, // bytes have no text; as a number they read 0
        { nullptr, "Alone", "42", 42 },
        { "", "Alone", "42", 42 },
        { nullptr, "Missing", "fallback", 77 },
        { nullptr, nullptr, "fallback", 77 },
    };
    // Settings/Both reads 1 and not 2, because the flat key "SettingsBoth" is found before the
    // nested entry. A null section and an empty section both mean the bare key, and a null key
    // gives the default for both reads.
    for (const auto& c : cases) {
        // Null pointers are printed as "(null)", because building a std::string from a null char
        // pointer is undefined.
        SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + "/" + (c.key ? c.key : "(null)"));
        EXPECT_EQ(GetPrefString(nullptr, c.section, c.key, "fallback"), c.text);
        EXPECT_EQ(GetPrefInt(nullptr, c.section, c.key, 77), c.number);
    }
    // A null default makes the string read return an empty string, not crash.
    EXPECT_EQ(GetPrefString(nullptr, nullptr, "Missing", nullptr), "");
}

TEST_F(PrefsTest, WritesUseThePlainKey)
{
    // SetPrefInt reports success as 0 while SetPrefString reports it as true. The expected
    // dictionary shows that every write lands under the joined flat key, never inside a nested
    // Settings dictionary.
    EXPECT_EQ(SetPrefInt("Settings", "LogLevelFile", 3), 0);
    EXPECT_TRUE(SetPrefString("Settings", "ActiveProfile", "Work"));
    EXPECT_EQ(SetPrefInt(nullptr, "MaxConnCount", 2000), 0);
    EXPECT_TRUE(SetPrefString("", "ProfileAutoUpdateUrl", "u"));
    EXPECT_EQ(DefaultsStore(file).persistentDomain(),
        (PlistDict { { "SettingsLogLevelFile", PlistValue(3) }, { "SettingsActiveProfile", PlistValue("Work") },
            { "MaxConnCount", PlistValue(2000) }, { "ProfileAutoUpdateUrl", PlistValue("u") } }));
}

TEST_F(PrefsTest, TextThatIsNotUtf8KeepsTheStoredValue)
{
    // Stores a known value first, so each rejected write can be seen to leave it untouched.
    ASSERT_TRUE(SetPrefString("Settings", "ActiveProfile", "Work"));
    for (const char* bad : { "Caf\xE9", "\xC0\xAF", "bell\x07" }) {
        SCOPED_TRACE(bad);
        // Each rejected write returns false, and the earlier "Work" still reads back.
        EXPECT_FALSE(SetPrefString("Settings", "ActiveProfile", bad));
        EXPECT_EQ(GetPrefString(nullptr, "Settings", "ActiveProfile", ""), "Work");
    }
    // A null value and a null key are rejected the same way.
    EXPECT_FALSE(SetPrefString("Settings", "ActiveProfile", nullptr));
    EXPECT_FALSE(SetPrefString("Settings", nullptr, "x"));
    // Checks the file itself, not only the read path, so a fallback during the read cannot hide an
    // overwritten entry.
    EXPECT_EQ(DefaultsStore(file).object("SettingsActiveProfile"), PlistValue("Work"));
}

TEST_F(PrefsTest, ObjectsByKeyAndByDomain)
{
    // SetPrefObject returns 0 on success and stores any plist value under the bare key.
    EXPECT_EQ(SetPrefObject("List", PlistValue(PlistArray { PlistValue(1) })), 0);
    EXPECT_EQ(GetPrefObject(nullptr, nullptr, "List"), PlistValue(PlistArray { PlistValue(1) }));
    // A null key is refused with -1.
    EXPECT_EQ(SetPrefObject(nullptr, PlistValue(1)), -1);
    EXPECT_FALSE(GetPrefObject(nullptr, "Settings", nullptr));
    // Passing std::nullopt removes the key, after which the read yields an empty result.
    EXPECT_EQ(SetPrefObject("List", std::nullopt), 0);
    EXPECT_FALSE(GetPrefObject(nullptr, nullptr, "List"));

    // Another program's domain, read by name; GetPrefInt does not use the domain.
    ASSERT_TRUE(DefaultsStore(DefaultsStore::fileFor(home.path(), "CorvantisExtension"))
                    .setEntries({ { "SettingsLogLevelFile", PlistValue(4) },
                        { "Settings", PlistValue(PlistDict { { "Inner", PlistValue("in") } }) } }));
    // With a domain name, GetPrefObject reads that program's own defaults file, including the
    // nested-dictionary fallback.
    EXPECT_EQ(GetPrefObject("CorvantisExtension", "Settings", "Inner"), PlistValue("in"));
    EXPECT_FALSE(GetPrefObject("NoSuchProgram", nullptr, "SettingsLogLevelFile"));
    // GetPrefString also honours the domain, and it turns the stored integer 4 into the text "4".
    EXPECT_EQ(GetPrefString("CorvantisExtension", "Settings", "LogLevelFile", ""), "4");
    EXPECT_EQ(GetPrefString("CorvantisExtension", "Settings", "Inner", ""), "in");
    // The result is the default -1 because the fixture's own store holds no such key.
    EXPECT_EQ(GetPrefInt("CorvantisExtension", "Settings", "LogLevelFile", -1), -1);
}

TEST_F(PrefsTest, PasswordCacheLivesInTheProfilesDictionary)
{
    // Reading before any write gives an empty result. The two writes are expected to add separate
    // entries to one "Profiles" dictionary, keyed by profile name, rather than replace each other.
    EXPECT_FALSE(ReadCachedProfilePassword("Default"));
    ASSERT_TRUE(WriteCachedProfilePassword("secret", "Default"));
    ASSERT_TRUE(WriteCachedProfilePassword("other", "Work"));
    EXPECT_EQ(ReadCachedProfilePassword("Default"), "secret");
    EXPECT_EQ(DefaultsStore(file).object("Profiles"),
        PlistValue(PlistDict { { "Default", PlistValue("secret") }, { "Work", PlistValue("other") } }));
}

// Each test gets a fresh temporary directory, so the plist path does not exist when the test
// starts.
class SetPlistFileIntTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path path = dir / "Some.plist";
};

TEST_F(SetPlistFileIntTest, CreatesAPrivateFileThatPythonReads)
{
    // SetPlistFileInt returns 1 on success and creates the file when it is missing.
    EXPECT_EQ(SetPlistFileInt(path.c_str(), "Count", 5), 1);
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A newly created file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Python's standard plistlib must load the file and find exactly one entry, Count=5; the path
    // is passed as argv[1].
    const test::CommandResult python = test::runCommand({ "/usr/bin/python3", "-c",
        "import plistlib,sys; assert plistlib.load(open(sys.argv[1],\"rb\"))==dict(Count=5)", path.string() });
    EXPECT_EQ(python.exitCode, 0) << python.err;
}

TEST_F(SetPlistFileIntTest, KeepsTheOtherEntriesAndTheFileMode)
{
    // Python writes a file with a string, an integer and an array, and it is then made mode 0644.
    const test::CommandResult python = test::runCommand({ "/usr/bin/python3", "-c",
        "import plistlib,sys; plistlib.dump(dict(Name=\"x\",Count=1,L=[1,2]),open(sys.argv[1],\"wb\"))",
        path.string() });
    ASSERT_EQ(python.exitCode, 0) << python.err;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Updating one key must rewrite Count, keep the other entries, nested array included, and keep
    // the existing mode instead of resetting it to 0600.
    EXPECT_EQ(SetPlistFileInt(path.c_str(), "Count", -9), 1);
    auto read = PlistXml::parse(readFile(path));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read,
        PlistValue(PlistDict { { "Name", PlistValue("x") }, { "Count", PlistValue(-9) },
            { "L", PlistValue(PlistArray { PlistValue(1), PlistValue(2) }) } }));
    struct stat st { };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(SetPlistFileIntTest, FilesItCannotReadAreLeftAlone)
{
    struct Case {
        const char* name;
        std::string contents;
    } cases[] = {
        { "garbage", "not a plist" },
        { "binary property list", std::string("bplist00\xD1\x01\x02", 11) },
        { "array at the root", "<plist><array/></plist>" },
    };
    // For each unreadable form, the call returns -1 and the file keeps exactly the bytes it had.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Binary mode keeps the embedded bytes exactly as given.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.contents;
        EXPECT_EQ(SetPlistFileInt(path.c_str(), "Count", 1), -1);
        EXPECT_EQ(readFile(path), c.contents);
    }
    std::ofstream(path, std::ios::trunc) << "";
    // Only an empty file counts as a fresh start; content that cannot be parsed is refused
    // instead.
    EXPECT_EQ(SetPlistFileInt(path.c_str(), "Count", 1), 1); // an empty file holds nothing to keep
    // A path in a missing directory is refused, and so are a null path and a null key.
    EXPECT_EQ(SetPlistFileInt((dir / "missing" / "x.plist").c_str(), "Count", 1), -1);
    EXPECT_EQ(SetPlistFileInt(nullptr, "Count", 1), -1);
    EXPECT_EQ(SetPlistFileInt(path.c_str(), nullptr, 1), -1);
}

TEST_F(SetPlistFileIntTest, APipeAtThePathIsRefusedAtOnce)
{
    // A FIFO sits at the path, and the call must fail with -1 without blocking.
    test::StuckFifo fifo(dir / "pipe.plist", std::chrono::seconds(10));
    EXPECT_EQ(SetPlistFileInt(fifo.path().c_str(), "Count", 1), -1);
    // If fifo.done() is still false, no open or read of the pipe waited for a writer.
    EXPECT_FALSE(fifo.done()) << "the read waited for a writer";
    struct stat st { };
    // lstat checks that the FIFO itself is still there and was not replaced by a regular file.
    ASSERT_EQ(::lstat(fifo.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

} // namespace
} // namespace corvantis
