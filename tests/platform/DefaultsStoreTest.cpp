/*
 * Tests DefaultsStore, a settings store kept in a property-list file in the home's Preferences
 * folder. The fixture gives each test a fresh temporary home and the path from fileFor. The tests
 * use real files, a second store on the same file, a Python reader, a named pipe and a shortage of
 * descriptors. Lookups see the argument domain, which is set from program arguments and never
 * saved, before the persistent domain. Writes merge the changed keys into what is on disk, and a
 * write that fails stays in memory, is reported by lastWriteStatus and is written later by
 * synchronize.
 */
#include "platform/DefaultsStore.h"

#include "platform/PlistXml.h"
#include "platform/UniqueFd.h"
#include "tests/support/PlistPrint.h"
#include "tests/support/StuckFifo.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace corvantis {
namespace {

// Reads the whole file as bytes. A missing file yields an empty string.
std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds every descriptor the process may open but `leaveFree`, while it lives.
class DescriptorShortage {
public:
    // Opens /dev/null until an open fails, then closes leaveFree of those descriptors again, so
    // the code under test has exactly that many to work with.
    explicit DescriptorShortage(int leaveFree)
    {
        // The old limit is kept so the destructor can put it back.
        getrlimit(RLIMIT_NOFILE, &m_old);
        // A low limit keeps the filling short whatever the machine's limit is.
        rlimit low = m_old;
        // A machine limit of 1024 becomes 256. A limit of 100 stays 100, because the soft limit is
        // only ever lowered.
        low.rlim_cur = std::min<rlim_t>(m_old.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            // The first failed open marks the limit, and the loop stops there.
            if (!fd)
                break;
            m_filler.push_back(std::move(fd));
        }
        // Popping closes the newest descriptors through UniqueFd. If fewer were opened than
        // leaveFree, the loop stops at empty.
        for (int i = 0; i < leaveFree && !m_filler.empty(); ++i)
            m_filler.pop_back();
    }
    ~DescriptorShortage()
    {
        // All filler descriptors close before the old limit returns.
        m_filler.clear();
        setrlimit(RLIMIT_NOFILE, &m_old);
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

private:
    rlimit m_old {};
    // Owns the filler descriptors, which close when the vector is cleared.
    std::vector<UniqueFd> m_filler;
};

class DefaultsStoreTest : public ::testing::Test {
protected:
    test::TempDir home;
    // For this home the path is home/Preferences/Corvantis.plist, as the first test checks.
    std::filesystem::path file = DefaultsStore::fileFor(home.path(), "Corvantis");
};

TEST_F(DefaultsStoreTest, FileLivesInThePreferencesFolderOfTheHome)
{
    EXPECT_EQ(file, home.path() / "Preferences" / "Corvantis.plist");
}

TEST_F(DefaultsStoreTest, ValuesPersistPrivatelyAndPythonReadsTheFile)
{
    {
        DefaultsStore store(file);
        ASSERT_TRUE(store.setObject("Number", PlistValue(42)));
        ASSERT_TRUE(store.setObject("Text", PlistValue("héllo")));
        ASSERT_TRUE(store.setObject("Nested", PlistValue(PlistDict { { "Inner", PlistValue(true) } })));
        EXPECT_TRUE(store.lastWriteStatus().ok()) << store.lastWriteStatus().message();
    }
    struct stat st { };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    DefaultsStore reopened(file);
    EXPECT_EQ(reopened.object("Number"), PlistValue(42));
    EXPECT_EQ(reopened.object("Text"), PlistValue("héllo"));
    // A dotted key path reads Inner out of the Nested dictionary.
    EXPECT_EQ(reopened.objectForKeyPath("Nested.Inner"), PlistValue(true));

    // plistlib must read the file as exactly this dictionary, with é as a real character, so the
    // text was written as valid UTF-8.
    const std::string script = "import plistlib,sys\n"
                               "d=plistlib.load(open(sys.argv[1],\"rb\"))\n"
                               "assert d==dict(Number=42,Text=\"h\\u00e9llo\",Nested=dict(Inner=True)), d";
    const test::CommandResult python = test::runCommand({ "/usr/bin/python3", "-c", script, file.string() });
    // A failed assertion gives a non-zero exit, and its message is in stderr.
    EXPECT_EQ(python.exitCode, 0) << python.err;
}

TEST_F(DefaultsStoreTest, RemovingAKeyTakesItFromTheFile)
{
    DefaultsStore store(file);
    ASSERT_TRUE(store.setObject("Gone", PlistValue(1)));
    ASSERT_TRUE(store.setObject("Kept", PlistValue(2)));
    store.removeObject("Gone");
    EXPECT_FALSE(store.object("Gone"));
    DefaultsStore other(file);
    // A fresh store reads the file, so the removal has reached the disk and not just memory.
    EXPECT_EQ(other.persistentDomain(), (PlistDict { { "Kept", PlistValue(2) } }));
}

TEST_F(DefaultsStoreTest, ArgumentDomainIsReadFirstAndNeverSaved)
{
    DefaultsStore store(file);
    // Arguments pair as "-Name value". "stray" has no dash and is skipped, and "-Dangling" has no
    // value after it, so only two pairs remain. The values stay strings.
    store.setArguments({ "-MaxConnCount", "3000", "stray", "-SetIntOpt", "Key_5", "-Dangling" });
    EXPECT_EQ(store.argumentDomain(),
        (PlistDict { { "MaxConnCount", PlistValue("3000") }, { "SetIntOpt", PlistValue("Key_5") } }));

    ASSERT_TRUE(store.setObject("MaxConnCount", PlistValue(2000)));
    ASSERT_TRUE(store.setObject("Other", PlistValue(1)));
    // The argument value "3000" wins over the stored 2000, both in lookups and in the merged
    // dictionary.
    EXPECT_EQ(store.object("MaxConnCount"), PlistValue("3000"));
    EXPECT_EQ(store.dictionaryRepresentation().at("MaxConnCount"), PlistValue("3000"));
    // The persistent domain still holds the 2000 that was written.
    EXPECT_EQ(store.persistentDomain().at("MaxConnCount"), PlistValue(2000));

    DefaultsStore fresh(file);
    EXPECT_EQ(fresh.object("MaxConnCount"), PlistValue(2000));
    EXPECT_FALSE(fresh.object("SetIntOpt"));
    // The argument-only key is in neither the new store nor the file's text.
    EXPECT_EQ(readFile(file).find("SetIntOpt"), std::string::npos);
}

// The program's arguments come byte for byte. A name that is not UTF-8 can name no default (the file and the
// settings message to the extension hold only text keys), so its pair is left out; a value keeps its bytes, as a
// file path must.
TEST_F(DefaultsStoreTest, AnArgumentNameThatIsNotTextNamesNoDefault)
{
    DefaultsStore store(file);
    // The first pair is dropped whole, so its "1" does not become a stray value. "B\xc3\xbcro" is
    // valid UTF-8 and stays.
    store.setArguments({ "-Caf\xe9", "1", "-EncryptPasswords", "/home/u/caf\xe9.ppx", "-B\xc3\xbcro", "2" });
    EXPECT_EQ(store.argumentDomain(),
        (PlistDict { { "EncryptPasswords", PlistValue("/home/u/caf\xe9.ppx") }, { "B\xc3\xbcro", PlistValue("2") } }));
}

TEST_F(DefaultsStoreTest, KeyPathsDescendIntoDictionaries)
{
    DefaultsStore store(file);
    ASSERT_TRUE(store.setObject("Settings",
        PlistValue(PlistDict {
            { "LogLevelFile", PlistValue(3) }, { "Deeper", PlistValue(PlistDict { { "Leaf", PlistValue("x") } }) } })));
    ASSERT_TRUE(store.setObject("Flat", PlistValue(1)));
    struct Case {
        const char* path;
        std::optional<PlistValue> expected;
    } cases[] = {
        { "Settings.LogLevelFile", PlistValue(3) },
        { "Settings.Deeper.Leaf", PlistValue("x") },
        { "Flat", PlistValue(1) },
        { "Settings.Missing", std::nullopt },
        { "Flat.Inside", std::nullopt },
        { "Missing.Inside", std::nullopt },
        { "Settings.Deeper.Leaf.More", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(store.objectForKeyPath(c.path), c.expected);
    }
}

// Two stores on one file stand for two processes: each writes only what it changed.
TEST_F(DefaultsStoreTest, AnotherWritersValuesSurviveAWrite)
{
    DefaultsStore first(file);
    DefaultsStore second(file);
    ASSERT_TRUE(first.setObject("Shared", PlistValue("first")));
    // Makes the second store load the file while it holds only Shared.
    EXPECT_FALSE(second.object("Missing"));
    ASSERT_TRUE(second.setObject("OnlySecond", PlistValue(2)));
    // The first store has not seen OnlySecond. Because only changed keys are written, its write
    // must leave OnlySecond in place.
    ASSERT_TRUE(first.setObject("OnlyFirst", PlistValue(1)));

    DefaultsStore reader(file);
    EXPECT_EQ(reader.persistentDomain(),
        (PlistDict {
            { "Shared", PlistValue("first") }, { "OnlySecond", PlistValue(2) }, { "OnlyFirst", PlistValue(1) } }));
    // And a store sees what the other wrote without being reopened.
    EXPECT_EQ(first.object("OnlySecond"), PlistValue(2));
}

TEST_F(DefaultsStoreTest, RefusedValuesLeaveTheStoredOneInPlace)
{
    DefaultsStore store(file);
    ASSERT_TRUE(store.setObject("Name", PlistValue("good")));
    // Each of these is refused: a string that is not UTF-8, a NUL inside an array's string, an
    // empty key and a key with a control character.
    EXPECT_FALSE(store.setObject("Name", PlistValue("caf\xE9")));
    EXPECT_FALSE(store.setObject("Name", PlistValue(PlistArray { PlistValue(std::string("a\0b", 3)) })));
    EXPECT_FALSE(store.setObject("", PlistValue(1)));
    EXPECT_FALSE(store.setObject("bad\x01key", PlistValue(1)));
    // One bad entry refuses the whole set, so the valid Fine is not stored either.
    EXPECT_FALSE(store.setEntries({ { "Fine", PlistValue(1) }, { "Name", PlistValue("\xFF") } }));
    EXPECT_EQ(store.object("Name"), PlistValue("good"));
    EXPECT_FALSE(store.object("Fine"));
    // Neither memory nor the file changed for any refused value.
    EXPECT_EQ(DefaultsStore(file).persistentDomain(), (PlistDict { { "Name", PlistValue("good") } }));
}

TEST_F(DefaultsStoreTest, AValueNestedTooDeepToReadBackIsRefusedAndTheFileStaysReadable)
{
    DefaultsStore store(file);
    ASSERT_TRUE(store.setObject("Name", PlistValue("good")));
    // With the file's top dictionary around it, one level more than a file may nest.
    PlistValue deep("leaf");
    for (size_t i = 0; i < PlistXml::kMaxNesting; ++i)
        deep = PlistValue(PlistArray { deep });
    EXPECT_FALSE(store.setObject("Deep", deep));
    EXPECT_FALSE(store.setEntries({ { "Deep", deep } }));
    EXPECT_FALSE(store.object("Deep"));
    // A refused value is not a failed write, so the status stays ok.
    EXPECT_TRUE(store.lastWriteStatus().ok()) << store.lastWriteStatus().message();
    EXPECT_EQ(DefaultsStore(file).persistentDomain(), (PlistDict { { "Name", PlistValue("good") } }));
}

TEST_F(DefaultsStoreTest, TakingOverADictionaryWritesEveryEntryAndKeepsTheRest)
{
    DefaultsStore store(file);
    ASSERT_TRUE(store.setObject("Local", PlistValue("mine")));
    ASSERT_TRUE(store.setObject("SettingsLogLevelFile", PlistValue(0)));
    PlistDict received { { "SettingsLogLevelFile", PlistValue(4) },
        { "Profiles", PlistValue(PlistDict { { "Default", PlistValue("secret") } }) } };
    // The received keys overwrite SettingsLogLevelFile and add Profiles, while Local, which was
    // not received, is kept.
    ASSERT_TRUE(store.setEntries(received));
    EXPECT_EQ(DefaultsStore(file).persistentDomain(),
        (PlistDict { { "Local", PlistValue("mine") }, { "SettingsLogLevelFile", PlistValue(4) },
            { "Profiles", received.at("Profiles") } }));
}

TEST_F(DefaultsStoreTest, ChangesOnDiskArePickedUp)
{
    DefaultsStore store(file);
    ASSERT_TRUE(store.setObject("Value", PlistValue(1)));
    ASSERT_TRUE(DefaultsStore(file).setObject("Value", PlistValue(2)));
    // A write by another store is seen without reopening, so object() rereads the file once it has
    // changed.
    EXPECT_EQ(store.object("Value"), PlistValue(2));
    std::filesystem::remove(file);
    // Once the file is gone, the value is gone from view too.
    EXPECT_FALSE(store.object("Value"));
}

TEST_F(DefaultsStoreTest, UnreadableFileIsSetAsideNotOverwritten)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "not a property list";
    DefaultsStore store(file);
    // Content that does not parse reads as no settings.
    EXPECT_FALSE(store.object("Anything"));
    ASSERT_TRUE(store.setObject("New", PlistValue(1)));
    EXPECT_TRUE(store.lastWriteStatus().ok());
    std::filesystem::path aside = file;
    aside += ".unreadable";
    // The first write moves the bad file aside with its bytes intact, rather than writing over it.
    EXPECT_EQ(readFile(aside), "not a property list");
    EXPECT_EQ(DefaultsStore(file).persistentDomain(), (PlistDict { { "New", PlistValue(1) } }));
}

TEST_F(DefaultsStoreTest, AFileThatCannotBeOpenedForWantOfDescriptorsIsKeptWhole)
{
    const PlistDict stored { { "Keep", PlistValue(1) }, { "Other", PlistValue("x") } };
    ASSERT_TRUE(DefaultsStore(file).setEntries(stored));
    DefaultsStore store(file);
    ASSERT_EQ(store.persistentDomain(), stored);
    // Another writer changes the file, so the next read must open it again.
    ASSERT_TRUE(DefaultsStore(file).setObject("Keep", PlistValue(2)));
    std::filesystem::path aside = file;
    aside += ".unreadable";
    // The checks come after each shortage: a failing check needs descriptors to report itself.
    std::optional<PlistValue> seen;
    {
        // What was read before stays in view while the file cannot be opened again.
        DescriptorShortage shortage(0);
        // With no descriptors free, the changed file cannot be reopened, so the value read earlier
        // is served.
        seen = store.object("Other");
    }
    EXPECT_EQ(seen, PlistValue("x"));
    bool taken = false;
    Status written;
    {
        // One descriptor: enough for the folder lock, none left to open the file with.
        DescriptorShortage shortage(1);
        // The value is accepted in memory even though writing it fails for want of a descriptor.
        taken = store.setObject("New", PlistValue(3));
        written = store.lastWriteStatus();
        seen = store.object("New");
    }
    EXPECT_TRUE(taken);
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(seen, PlistValue(3));
    // A file that could not be opened is not treated as unreadable, so it is not set aside.
    EXPECT_FALSE(std::filesystem::exists(aside));
    // The other writer's Keep=2 is still on disk, and New has not been written.
    EXPECT_EQ(DefaultsStore(file).persistentDomain(),
        (PlistDict { { "Keep", PlistValue(2) }, { "Other", PlistValue("x") } }));
    // Once descriptors are back, synchronize writes New, merged with Keep=2 from the file.
    EXPECT_TRUE(store.synchronize().ok());
    EXPECT_EQ(DefaultsStore(file).persistentDomain(),
        (PlistDict { { "Keep", PlistValue(2) }, { "New", PlistValue(3) }, { "Other", PlistValue("x") } }));
}

// Settings kept in another folder (a checkout of the user's own files) and linked into place.
TEST_F(DefaultsStoreTest, ALinkedFileIsWrittenWhereItLivesAndTheLinkStays)
{
    const std::filesystem::path elsewhere = home / "kept";
    std::filesystem::create_directories(elsewhere);
    const std::filesystem::path real = elsewhere / "Corvantis.plist";
    ASSERT_TRUE(DefaultsStore(real).setObject("Before", PlistValue(1)));
    std::filesystem::create_directories(file.parent_path());
    // The settings path becomes a symbolic link to the real file.
    std::filesystem::create_symlink(real, file);

    DefaultsStore store(file);
    EXPECT_EQ(store.object("Before"), PlistValue(1));
    ASSERT_TRUE(store.setObject("After", PlistValue(2)));
    EXPECT_TRUE(store.lastWriteStatus().ok()) << store.lastWriteStatus().message();
    // The write goes through the link instead of replacing it with a plain file.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(DefaultsStore(real).persistentDomain(),
        (PlistDict { { "After", PlistValue(2) }, { "Before", PlistValue(1) } }));
    // The target of the link has owner read and write only.
    EXPECT_EQ(std::filesystem::status(real).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DefaultsStoreTest, APipeInPlaceOfAFileIsReadAsNoSettingsAtOnce)
{
    std::filesystem::create_directories(file.parent_path());
    {
        // A named pipe stands where the settings file would be. Opening it to read must not wait
        // for a writer.
        test::StuckFifo fifo(file, std::chrono::seconds(10));
        DefaultsStore store(file);
        EXPECT_FALSE(store.object("Anything"));
        EXPECT_FALSE(fifo.done()) << "the read waited for a writer";
    }
    {
        // The same holds for another program's domain read by name.
        test::StuckFifo fifo(DefaultsStore::fileFor(home.path(), "Other"), std::chrono::seconds(10));
        DefaultsStore store(file);
        EXPECT_FALSE(store.persistentDomainForName("Other"));
        EXPECT_FALSE(fifo.done()) << "the read waited for a writer";
    }
}

TEST_F(DefaultsStoreTest, ABatchWritesOnceAtItsEnd)
{
    DefaultsStore store(file);
    {
        // Inside the batch, setObject changes memory only. The file is first written when the
        // batch ends.
        DefaultsStore::Batch batch(store);
        ASSERT_TRUE(store.setObject("A", PlistValue(1)));
        ASSERT_TRUE(store.setObject("B", PlistValue(2)));
        EXPECT_EQ(store.object("A"), PlistValue(1));
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_EQ(DefaultsStore(file).persistentDomain(), (PlistDict { { "A", PlistValue(1) }, { "B", PlistValue(2) } }));
}

TEST_F(DefaultsStoreTest, AFailedWriteIsReportedAndRetried)
{
    // The Preferences "folder" is a file, so nothing can be written under it.
    std::ofstream(home / "Preferences") << "";
    DefaultsStore store(file);
    // The set is accepted even though the write fails, and the value stays readable.
    ASSERT_TRUE(store.setObject("Value", PlistValue(7)));
    EXPECT_FALSE(store.lastWriteStatus().ok());
    EXPECT_EQ(store.object("Value"), PlistValue(7));

    std::filesystem::remove(home / "Preferences");
    // With the folder path free again, synchronize writes the pending value.
    EXPECT_TRUE(store.synchronize().ok());
    EXPECT_EQ(DefaultsStore(file).object("Value"), PlistValue(7));
}

TEST_F(DefaultsStoreTest, OtherProgramsDomainsAreReadByName)
{
    // The other program's file is made through its own store at its own fileFor path.
    ASSERT_TRUE(DefaultsStore(DefaultsStore::fileFor(home.path(), "Other")).setObject("K", PlistValue(5)));
    DefaultsStore store(file);
    ASSERT_TRUE(store.setObject("Mine", PlistValue(1)));
    EXPECT_EQ(store.persistentDomainForName("Other"), (PlistDict { { "K", PlistValue(5) } }));
    EXPECT_EQ(store.persistentDomainForName("Corvantis"), (PlistDict { { "Mine", PlistValue(1) } }));
    // Names that are missing, empty, dot entries or contain a slash give nothing.
    // "../Preferences/Other" is refused even though it would lead back to Other's file.
    for (const char* name : { "Missing", "", ".", "..", "../Preferences/Other", "a/b" }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(store.persistentDomainForName(name));
    }
}

TEST_F(DefaultsStoreTest, AStoreWithoutAFileKeepsValuesInMemory)
{
    // A store without a file keeps values in memory only, and synchronize has nothing to write.
    DefaultsStore store;
    ASSERT_TRUE(store.setObject("K", PlistValue(1)));
    EXPECT_EQ(store.object("K"), PlistValue(1));
    EXPECT_TRUE(store.synchronize().ok());
    // Opening a file drops the in-memory K and reads the file's domain, which is still empty.
    store.open(file);
    EXPECT_FALSE(store.object("K"));
    ASSERT_TRUE(store.setObject("K", PlistValue(2)));
    // After open, writes reach the file.
    EXPECT_EQ(DefaultsStore(file).object("K"), PlistValue(2));
}

} // namespace
} // namespace corvantis
