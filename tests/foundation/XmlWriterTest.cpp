/*
 * Tests CXmlWriter, which builds a document through StartElement, AddAttribute, AddText and
 * EndElement calls and writes it out on Close. GetXmlText returns the produced text, and a path
 * given to OpenFile receives the same bytes. The produced text is checked exactly, read back with
 * CXmlReader, and given to xmllint and Python with values that need escaping or replacing. The
 * file tests run in a fixture folder holding a previous profile and check what Close leaves on
 * disk: kept or private permissions, the untouched old file and no extra entries after a failed
 * write, and symlinks followed or replaced.
 */
#include "core/foundation/XmlWriter.h"
#include "core/foundation/XmlReader.h"

#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvantis {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file yields an empty string.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names are sorted so that comparisons do not depend on the order in which the directory lists
// its entries.
std::vector<std::string> folderEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Writes -1 both as an attribute and as element text, plus a childless element, so tests can check
// number formatting and self-closing output.
void writeSmallDocument(CXmlWriter& writer)
{
    writer.StartDocument();
    writer.StartElement("Root");
    writer.AddAttributeInt("version", 101);
    writer.AddAttributeInt("none", -1);
    writer.AddAttributeBool("on", true);
    writer.AddAttributeBool("off", false);
    writer.StartElement("Empty");
    writer.EndElement();
    writer.StartElement("Name");
    writer.AddText("a & b <c>");
    writer.EndElement();
    writer.StartElement("Id");
    writer.AddTextInt(-1);
    writer.EndElement();
    writer.EndElement();
    writer.EndDocument();
}

TEST(XmlWriterTest, WritesAStandaloneIndentedUtf8Document)
{
    CXmlWriter writer;
    ASSERT_EQ(writer.Initialize(), 0);
    writeSmallDocument(writer);
    ASSERT_TRUE(writer.Close().ok());
    // The writer indents by two spaces, closes the empty element as "<Empty/>" and writes -1 as
    // 18446744073709551615, which is 2^64-1, its unsigned 64-bit form.
    EXPECT_EQ(writer.GetXmlText(),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Root version=\"101\" none=\"18446744073709551615\" on=\"true\" off=\"false\">\n"
        "  <Empty/>\n"
        "  <Name>a &amp; b &lt;c&gt;</Name>\n"
        "  <Id>18446744073709551615</Id>\n"
        "</Root>\n");
}

// Initialize is not called here, and the output still reads back: the reader takes the low 32 bits
// of 2^64-1, giving -1 again.
TEST(XmlWriterTest, MinusOneReadsBackAsMinusOne)
{
    CXmlWriter writer;
    writeSmallDocument(writer);
    ASSERT_TRUE(writer.Close().ok());
    CXmlReader reader;
    ASSERT_FALSE(reader.OpenString(writer.GetXmlText()));
    ASSERT_TRUE(reader.FindElement("Root"));
    EXPECT_EQ(reader.GetAttributeInt("none"), -1);
    EXPECT_EQ(reader.GetAttributeInt("version"), 101);
    EXPECT_TRUE(reader.GetAttributeBool("on"));
    ASSERT_TRUE(reader.FindElement("Id"));
    EXPECT_EQ(reader.GetTextInt(), -1);
}

TEST(XmlWriterTest, ElementAfterTheClosedRootIsNotWritten)
{
    CXmlWriter writer;
    writer.StartElement("Root");
    writer.AddAttribute("a", "1");
    // When an attribute is added twice, the first value is the one kept.
    writer.AddAttribute("a", "2");
    writer.EndElement();
    // The root is already closed, so this element and everything inside it is dropped.
    writer.StartElement("Stray");
    writer.StartElement("Child");
    writer.AddText("lost");
    writer.EndElement();
    writer.EndElement();
    // Without a current element these do nothing.
    writer.EndElement();
    writer.AddAttribute("b", "1");
    writer.AddText("nowhere");
    ASSERT_TRUE(writer.Close().ok());
    // With its only children dropped, Root is written as a self-closing element.
    EXPECT_EQ(writer.GetXmlText(), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Root a=\"1\"/>\n");
}

TEST(XmlWriterTest, WithoutElementsOrFileNothingIsWritten)
{
    test::TempDir dir;
    const fs::path cwd = fs::current_path();
    // The working folder is switched to an empty directory, so any file that Close wrongly created
    // without a path would show up there.
    fs::current_path(dir.path());
    CXmlWriter writer;
    ASSERT_TRUE(writer.Close().ok());
    fs::current_path(cwd);
    EXPECT_EQ(writer.GetXmlText(), "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n");
    EXPECT_TRUE(folderEntries(dir.path()).empty());
}

// Values that need escaping, or that XML 1.0 cannot carry at all, must still give a document every reader accepts.
struct ValueCase {
    const char* name;
    std::string value;
    // The bytes that every reader must return for value, after the writer has replaced what XML
    // 1.0 cannot carry.
    std::string readBack;
};

// Tab, newline and CR must pass unchanged. Control bytes, NUL, invalid UTF-8 and a lone surrogate
// half each turn into replacement bytes, one sequence for each refused byte, as the three-byte
// surrogate half gives three.
const ValueCase kValues[] = {
    { "markup", "<a href=\"x\">&amp;</a> 'q'", "<a href=\"x\">&amp;</a> 'q'" },
    { "blanks", "  two\tlines\nand\r\nCR  ", "  two\tlines\nand\r\nCR  " },
    { "unicode", "M\xC3\xBCller \xE4\xB8\xAD \xF0\x9F\x98\x80", "M\xC3\xBCller \xE4\xB8\xAD \xF0\x9F\x98\x80" },
    { "control byte",
        std::string("a\x01"
                    "b\x1F",
            4),
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD" },
    { "nul byte", std::string("a\0b", 3),
        "a\xEF\xBF\xBD"
        "b" },
    { "not utf-8", "\xFF\xC3(", "\xEF\xBF\xBD\xEF\xBF\xBD(" },
    { "surrogate half", "\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!" },
    { "empty", "", "" },
};

// Encodes each byte as two lowercase hex digits, the same form as Python's bytes.hex(), so the two
// outputs compare byte for byte.
std::string hex(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(XmlWriterPeerTest, XmllintAndPythonReadTheSameValues)
{
    test::TempDir dir;
    const std::string path = (dir / "doc.xml").string();
    CXmlWriter writer;
    // OpenFile only records the path here; the file is written on Close.
    ASSERT_EQ(writer.OpenFile(path), 0);
    writer.StartDocument();
    writer.StartElement("Root");
    writer.AddAttributeInt("version", 102);
    for (const ValueCase& c : kValues) {
        writer.StartElement("Item");
        writer.AddAttribute("value", c.value);
        writer.AddText(c.value);
        writer.EndElement();
    }
    writer.EndElement();
    writer.EndDocument();
    ASSERT_TRUE(writer.Close().ok());
    // The file holds exactly the text that GetXmlText returns.
    EXPECT_EQ(readFile(path), writer.GetXmlText());

    // xmllint with --noout only parses the file, so exit code 0 means it is well-formed.
    const test::CommandResult lint = test::runCommand({ "xmllint", "--noout", path });
    EXPECT_EQ(lint.exitCode, 0) << lint.err;

    // Python prints each item's attribute and text in hex, one item a line, so every byte is compared.
    const char* const script = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
print(root.tag, root.get('version'))
for item in root.findall('Item'):
    print(item.get('value').encode().hex(), (item.text or '').encode().hex())
)";
    const test::CommandResult python = test::runCommand({ "/usr/bin/python3", "-c", script, path });
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::string expected = "Root 102\n";
    for (const ValueCase& c : kValues)
        expected += hex(c.readBack) + " " + hex(c.readBack) + "\n";
    EXPECT_EQ(python.out, expected);

    CXmlReader reader;
    ASSERT_FALSE(reader.OpenFile(path));
    ASSERT_TRUE(reader.FindElement("Root"));
    ASSERT_TRUE(reader.FindElement("Item"));
    for (const ValueCase& c : kValues) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader.GetAttribute("value"), c.readBack);
        EXPECT_EQ(reader.GetText(), c.readBack);
        // FindNextSibling moves to the parent when there is no further Item, so the loop stops
        // there.
        if (!reader.FindNextSibling("Item"))
            break;
    }
}

// Each test gets a profiles folder holding office.ppx with known previous contents, so tests can
// see whether a failed save touched it.
class XmlWriterFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = dir / "profiles";
        fs::create_directory(folder);
        target = (folder / "office.ppx").string();
        std::ofstream(target) << "previous contents";
    }
    // Owner rights are restored so the temporary directory can be removed after the read-only
    // test.
    void TearDown() override { fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add); }

    test::TempDir dir;
    fs::path folder;
    std::string target;
};

TEST_F(XmlWriterFileTest, ReplacesTheFileKeepingItsPermissions)
{
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    CXmlWriter writer;
    ASSERT_EQ(writer.OpenFile(target), 0);
    writeSmallDocument(writer);
    const Status status = writer.Close();
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(readFile(target), writer.GetXmlText());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Only office.ppx remains in the folder, so no temporary or backup file is left behind.
    EXPECT_EQ(folderEntries(folder), std::vector<std::string> { "office.ppx" });
}

TEST_F(XmlWriterFileTest, NewFileIsPrivateToItsOwner)
{
    const fs::path fresh = folder / "new.ppx";
    CXmlWriter writer;
    ASSERT_EQ(writer.OpenFile(fresh.string()), 0);
    writeSmallDocument(writer);
    ASSERT_TRUE(writer.Close().ok());
    // A newly created file gets owner read and write permissions only, whatever the process's
    // default.
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The failure callback below captures nothing, so the count it keeps lives at namespace scope.
int g_failureSignals = 0;

TEST_F(XmlWriterFileTest, ReadOnlyFolderIsReportedAndLeavesNoFile)
{
    // Root may write anywhere, so the writing child gives up its rights first.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The folder can be listed and entered by all, but not written, so creating any file in it
    // fails with EACCES.
    fs::permissions(folder,
        fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec
            | fs::perms::group_read | fs::perms::others_read);
    const bool dropRights = ::geteuid() == 0;
    const std::string path = target;
    const int code = test::runInChild([&] {
        // Codes 100 and 101 differ from EACCES, so the expectation below fails and the code shows
        // which step went wrong.
        if (dropRights && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            return 100;
        g_failureSignals = 0;
        CXmlWriter::SetWriteFailureSignal([] { ++g_failureSignals; });
        CXmlWriter writer;
        (void)writer.OpenFile(path);
        writeSmallDocument(writer);
        const Status status = writer.Close();
        // Close must report the error with the path in its message and must call the failure
        // callback exactly once.
        if (status.ok() || status.message().find(path) == std::string::npos || g_failureSignals != 1)
            return 101;
        return status.errnum();
    });
    EXPECT_EQ(code, EACCES);
    EXPECT_EQ(readFile(target), "previous contents");
    EXPECT_EQ(folderEntries(folder), std::vector<std::string> { "office.ppx" });
}

TEST_F(XmlWriterFileTest, FullDiskIsReportedAndKeepsThePreviousFile)
{
    // A file size limit fails the write part-way, as a full disk does.
    const std::string path = target;
    const int code = test::runInChild([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // A 64-byte file size limit is far below the 10000 text bytes, so the write fails part-way
        // with EFBIG; SIGXFSZ is ignored so the child gets that error instead of being killed.
        const rlimit limit { 64, 64 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 100;
        CXmlWriter writer;
        (void)writer.OpenFile(path);
        writer.StartElement("Root");
        writer.AddText(std::string(10000, 'x'));
        writer.EndElement();
        const Status status = writer.Close();
        return status.ok() ? 0 : status.errnum();
    });
    EXPECT_EQ(code, EFBIG);
    EXPECT_EQ(readFile(target), "previous contents");
    EXPECT_EQ(folderEntries(folder), std::vector<std::string> { "office.ppx" });
}

// A profile kept in another folder (a checkout of the user's settings) and linked into place.
TEST_F(XmlWriterFileTest, ALinkedFileIsSavedWhereItLivesAndTheLinkStays)
{
    const fs::path elsewhere = dir / "kept";
    fs::create_directory(elsewhere);
    const fs::path real = elsewhere / "office.ppx";
    std::ofstream(real) << "previous contents";
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove(target);
    // target becomes a symlink to real, whose permissions differ from those of a new file.
    fs::create_symlink(real, target);

    CXmlWriter writer;
    ASSERT_EQ(writer.OpenFile(target), 0);
    writeSmallDocument(writer);
    const Status status = writer.Close();
    ASSERT_TRUE(status.ok()) << status.message();
    // The save writes to the link's target, keeping the link itself, the target's permissions and
    // no extra file in either folder.
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(readFile(real.string()), writer.GetXmlText());
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(folderEntries(folder), std::vector<std::string> { "office.ppx" });
    EXPECT_EQ(folderEntries(elsewhere), std::vector<std::string> { "office.ppx" });
}

TEST_F(XmlWriterFileTest, ALinkThatPointsNowhereIsReplacedByTheFile)
{
    fs::remove(target);
    fs::create_symlink(dir / "gone" / "office.ppx", target);
    CXmlWriter writer;
    ASSERT_EQ(writer.OpenFile(target), 0);
    writeSmallDocument(writer);
    const Status status = writer.Close();
    ASSERT_TRUE(status.ok()) << status.message();
    // A link whose target folder does not exist is replaced by a regular file holding the
    // document.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readFile(target), writer.GetXmlText());
}

TEST_F(XmlWriterFileTest, MissingFolderIsReported)
{
    CXmlWriter writer;
    // OpenFile accepts a path in a folder that does not exist; the ENOENT error only comes from
    // Close.
    ASSERT_EQ(writer.OpenFile((folder / "no such folder" / "x.ppx").string()), 0);
    writeSmallDocument(writer);
    const Status status = writer.Close();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.errnum(), ENOENT);
    EXPECT_EQ(folderEntries(folder), std::vector<std::string> { "office.ppx" });
}

} // namespace
} // namespace corvantis
