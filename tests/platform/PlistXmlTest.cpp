/*
 * Tests PlistXml's XML property list reader and writer. A tree holding each supported value kind
 * and awkward text must survive serialize then parse unchanged, also under a decimal-comma locale
 * and through Python's plistlib. Layouts from other writers must be accepted, and malformed,
 * entity-bearing, unsupported or too deeply nested documents refused. Text XML cannot carry must
 * be refused on write, and PlistValue's number and text readings are pinned down. sampleTree is
 * the shared fixture, and nestedArrays builds nesting at and past kMaxNesting.
 */
#include "platform/PlistXml.h"

#include "tests/support/BuiltLocale.h"
#include "tests/support/PlistPrint.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace corvantis {
namespace {

// Mixes int64 extremes, empty containers and data, markup including "]]>", each kind of line
// break, padding, multi-byte UTF-8, empty text and a key with markup, so that one round trip
// covers escaping and whitespace keeping.
PlistValue sampleTree()
{
    PlistDict inner { { "LogLevelFile", PlistValue(3) }, { "Empty", PlistValue(PlistDict {}) } };
    PlistArray list { PlistValue("one"), PlistValue(2), PlistValue(false), PlistValue(PlistArray {}) };
    return PlistValue(PlistDict {
        { "Settings", PlistValue(inner) },
        { "List", PlistValue(list) },
        { "Big", PlistValue(std::numeric_limits<int64_t>::max()) },
        { "Small", PlistValue(std::numeric_limits<int64_t>::min()) },
        { "Yes", PlistValue(true) },
        { "Real", PlistValue(-2.5e-3) },
        { "Markup", PlistValue("a<b>&c \"q\" ]]> 'x'") },
        { "Lines", PlistValue("cr\rlf\ncrlf\r\ntab\t") },
        { "Blanks", PlistValue("  padded  ") },
        { "Unicode", PlistValue("Zürich \xE2\x82\xAC \xF0\x9F\x98\x80") },
        { "EmptyText", PlistValue("") },
        { "Bytes", PlistValue(PlistData { 0, 1, 2, 0xFF, 0xFE }) },
        { "NoBytes", PlistValue(PlistData {}) },
        { "key with <markup> & blanks", PlistValue(1) },
    });
}

TEST(PlistXmlTest, RoundTripKeepsEveryTypeAndText)
{
    PlistValue tree = sampleTree();
    auto xml = PlistXml::serialize(tree);
    ASSERT_TRUE(xml.ok()) << xml.status().message();
    auto back = PlistXml::parse(*xml);
    // On a parse failure the written XML is printed too, since the fault may lie in either
    // direction.
    ASSERT_TRUE(back.ok()) << back.status().message() << "\n" << *xml;
    // Exact equality means carriage returns and the blanks in "Blanks" must come back as written.
    EXPECT_EQ(*back, tree) << *xml;
}

// The application runs in the user's locale, where the decimal point may be a comma; the file's numbers are
// written and read the same in every locale.
TEST(PlistXmlTest, RealsReadTheSameInALocaleWithADecimalComma)
{
    // LC_NUMERIC stays German only while the object lives; the test skips where no such locale can
    // be built.
    test::BuiltLocale german(LC_NUMERIC, "de_DE", "UTF-8");
    if (!german.active())
        GTEST_SKIP() << "no German locale can be built here";
    // Proves the locale took effect: strtod now reads a comma as the decimal point, so a parser
    // leaning on it would misread "1.5".
    ASSERT_EQ(std::strtod("0,5", nullptr), 0.5);

    struct Case {
        const char* text;
        double value;
    } cases[] = {
        { "1.5", 1.5 },
        { "-2.5e-3", -2.5e-3 },
        { "+0.25", 0.25 },
        { "7", 7.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = PlistXml::parse(std::string("<plist><real>") + c.text + "</real></plist>");
        ASSERT_TRUE(parsed.ok()) << parsed.status().message();
        EXPECT_EQ(parsed.value(), PlistValue(c.value));
    }
    // The file's decimal point is '.' in every locale, so a comma is refused rather than read as
    // 1.5.
    EXPECT_FALSE(PlistXml::parse("<plist><real>1,5</real></plist>").ok());
    const PlistValue tree = sampleTree();
    // Writing under the same locale must also use '.', which the round trip of -2.5e-3 checks.
    auto written = PlistXml::serialize(tree);
    ASSERT_TRUE(written.ok());
    auto again = PlistXml::parse(written.value());
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ(again.value(), tree);
}

TEST(PlistXmlTest, DataOfEveryLengthRoundTrips)
{
    // Lengths 0 to 7 cover each remainder modulo 3, so base64 ends with no pad, "=" or "==" (one
    // byte gives four characters ending "=="), with empty data included.
    for (size_t n = 0; n < 8; ++n) {
        PlistData bytes;
        for (size_t i = 0; i < n; ++i)
            bytes.push_back(static_cast<uint8_t>(0xF0 + i));
        auto xml = PlistXml::serialize(PlistValue(bytes));
        ASSERT_TRUE(xml.ok());
        auto back = PlistXml::parse(*xml);
        ASSERT_TRUE(back.ok()) << *xml;
        EXPECT_EQ(*back, PlistValue(bytes)) << n;
    }
}

// Python's plistlib reads what we write, and we read what it writes back.
TEST(PlistXmlTest, PythonPlistlibReadsOurFileAndWeReadItsOwn)
{
    test::TempDir dir;
    auto xml = PlistXml::serialize(sampleTree());
    ASSERT_TRUE(xml.ok());
    std::ofstream(dir / "ours.plist") << *xml;
    // Loads our file, checks one integer and the data bytes, then writes the whole tree back as
    // XML for us to parse.
    const std::string script = "import plistlib,sys\n"
                               "d=plistlib.load(open(sys.argv[1],\"rb\"))\n"
                               "assert d[\"Settings\"][\"LogLevelFile\"]==3 and d[\"Bytes\"]==bytes([0,1,2,255,254])\n"
                               "open(sys.argv[2],\"wb\").write(plistlib.dumps(d,fmt=plistlib.FMT_XML))";
    const test::CommandResult python = test::runCommand(
        { "/usr/bin/python3", "-c", script, (dir / "ours.plist").string(), (dir / "theirs.plist").string() });
    // A nonzero exit means plistlib failed to load our file or an assertion failed; its standard
    // error explains which.
    ASSERT_EQ(python.exitCode, 0) << python.err;
    std::ifstream in(dir / "theirs.plist");
    std::stringstream theirs;
    theirs << in.rdbuf();
    auto back = PlistXml::parse(theirs.str());
    ASSERT_TRUE(back.ok()) << back.status().message();
    // plistlib itself writes every carriage return as a line feed.
    PlistValue expected = sampleTree();
    (*expected.dict())["Lines"] = PlistValue("cr\nlf\ncrlf\ntab\t");
    EXPECT_EQ(*back, expected);
}

// Each case is a form another writer may produce: DOCTYPE, comments, blanks around an integer,
// self-closing elements, base64 broken over lines, CDATA and character references, a leading '+',
// and a repeated key, where the later value wins.
TEST(PlistXmlTest, AcceptsTheUsualLayoutsOfOtherWriters)
{
    struct Case {
        const char* name;
        const char* xml;
        PlistValue expected;
    } cases[] = {
        { "doctype and comments",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" "
            "\"http://example.invalid/x.dtd\">\n<plist version=\"1.0\"><!-- c --><dict><key>a</key><!-- c -->"
            "<integer> 7 </integer></dict></plist>",
            PlistValue(PlistDict { { "a", PlistValue(7) } }) },
        { "self-closing containers", "<plist><array><dict/><array/><string/></array></plist>",
            PlistValue(PlistArray { PlistValue(PlistDict {}), PlistValue(PlistArray {}), PlistValue("") }) },
        { "wrapped base64", "<plist><data>\n\tAAEC\n\t/w==\n</data></plist>", PlistValue(PlistData { 0, 1, 2, 0xFF }) },
        { "cdata and character references", "<plist><string><![CDATA[<x>]]>&#65;&amp;</string></plist>",
            PlistValue("<x>A&") },
        { "signed integer and real",
            "<plist><array><integer>-12</integer><integer>+5</integer><real>1e3</real>"
            "</array></plist>",
            PlistValue(PlistArray { PlistValue(-12), PlistValue(5), PlistValue(1000.0) }) },
        { "duplicate key keeps the last", "<plist><dict><key>k</key><true/><key>k</key><false/></dict></plist>",
            PlistValue(PlistDict { { "k", PlistValue(false) } }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = PlistXml::parse(c.xml);
        ASSERT_TRUE(v.ok()) << v.status().message();
        EXPECT_EQ(*v, c.expected);
    }
}

TEST(PlistXmlTest, RefusesUnsafeOrMalformedDocuments)
{
    // The loops use <=, so kMaxNesting + 1 arrays are opened: were kMaxNesting 2, three <array>
    // tags would be written, one past the bound.
    std::string deep = "<plist>";
    for (size_t i = 0; i <= PlistXml::kMaxNesting; ++i)
        deep += "<array>";
    for (size_t i = 0; i <= PlistXml::kMaxNesting; ++i)
        deep += "</array>";
    deep += "</plist>";
    // Every case must fail to parse: not XML, wrong root or value count, DTD entities whether
    // internal or external, dates, unknown elements, bad or overflowing numbers, unpaired keys and
    // values, stray content, bad base64 and excess depth.
    struct Case {
        const char* name;
        std::string xml;
    } cases[] = {
        { "not xml", "hello" },
        { "empty", "" },
        { "truncated", "<plist><dict><key>a</key>" },
        { "other root", "<dict><key>a</key><true/></dict>" },
        { "two values", "<plist><true/><false/></plist>" },
        { "no value", "<plist></plist>" },
        { "internal entity", "<!DOCTYPE plist [<!ENTITY x \"boom\">]><plist><string>&x;</string></plist>" },
        { "external entity",
            "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><plist><string>&x;</string></plist>" },
        { "date", "<plist><date>2020-01-01T00:00:00Z</date></plist>" },
        { "unknown element", "<plist><thing/></plist>" },
        { "bad integer", "<plist><integer>12x</integer></plist>" },
        { "empty integer", "<plist><integer></integer></plist>" },
        { "integer overflow", "<plist><integer>9223372036854775808</integer></plist>" },
        { "bad real", "<plist><real>1.5.5</real></plist>" },
        { "key without value", "<plist><dict><key>a</key></dict></plist>" },
        { "value without key", "<plist><dict><true/></dict></plist>" },
        { "text in dict", "<plist><dict>stray<key>a</key><true/></dict></plist>" },
        { "element in string", "<plist><string>a<b/></string></plist>" },
        { "content in true", "<plist><true>x</true></plist>" },
        { "bad base64", "<plist><data>AA*=</data></plist>" },
        { "too deep", deep },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = PlistXml::parse(c.xml);
        EXPECT_FALSE(v.ok());
    }
}

TEST(PlistXmlTest, TextThatXmlCannotCarryIsRefusedOnWrite)
{
    // Storable means well-formed UTF-8 of characters XML 1.0 allows: tab, CR and LF pass, while
    // NUL, other controls, overlong forms, surrogates, code points past U+10FFFF, stray bytes and
    // U+FFFE are refused.
    struct Case {
        const char* name;
        std::string text;
        bool storable;
    } cases[] = {
        { "ascii", "plain", true },
        { "tab cr lf", "\t\r\n", true },
        { "two-byte", "\xC3\xA9", true },
        { "four-byte", "\xF0\x9F\x98\x80", true },
        { "nul", std::string("a\0b", 3), false },
        { "control", "a\x01", false },
        { "lone continuation", "\x80", false },
        { "truncated sequence", "\xC3", false },
        { "overlong slash", "\xC0\xAF", false },
        { "surrogate", "\xED\xA0\x80", false },
        { "beyond U+10FFFF", "\xF4\x90\x80\x80", false },
        { "latin-1 byte", "caf\xE9", false },
        { "non-character FFFE", "\xEF\xBF\xBE", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same verdict must hold for isStorableText, for a string value, for a dict key and
        // for text two arrays deep, so keys and nested values are checked as well.
        EXPECT_EQ(PlistXml::isStorableText(c.text), c.storable);
        EXPECT_EQ(PlistXml::serialize(PlistValue(c.text)).ok(), c.storable);
        EXPECT_EQ(PlistXml::serialize(PlistValue(PlistDict { { c.text, PlistValue(1) } })).ok(), c.storable);
        EXPECT_EQ(PlistXml::serialize(PlistValue(PlistArray { PlistValue(PlistArray { PlistValue(c.text) }) })).ok(),
            c.storable);
    }
}

// `containers` arrays, one inside the other, around one text.
PlistValue nestedArrays(size_t containers)
{
    // nestedArrays(0) is the bare "leaf"; nestedArrays(2) is [["leaf"]].
    PlistValue value("leaf");
    for (size_t i = 0; i < containers; ++i)
        value = PlistValue(PlistArray { value });
    return value;
}

TEST(PlistXmlTest, WhatNestsUpToTheBoundIsWrittenAndReadBackAndDeeperIsRefused)
{
    // Exactly kMaxNesting arrays: the deepest value that may still be written and read back.
    const PlistValue deepest = nestedArrays(PlistXml::kMaxNesting);
    EXPECT_TRUE(PlistXml::isStorable(deepest));
    auto xml = PlistXml::serialize(deepest);
    ASSERT_TRUE(xml.ok()) << xml.status().message();
    auto back = PlistXml::parse(*xml);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(*back, deepest);

    // One more level, in the value itself or from the container it goes into, could not be read back.
    const PlistValue deeper = nestedArrays(PlistXml::kMaxNesting + 1);
    EXPECT_FALSE(PlistXml::isStorable(deeper));
    EXPECT_FALSE(PlistXml::serialize(deeper).ok());
    // The second argument counts containers the value will sit in, so deepest plus one enclosing
    // level is over the bound, while one level less plus one fits exactly.
    EXPECT_FALSE(PlistXml::isStorable(deepest, 1));
    EXPECT_TRUE(PlistXml::isStorable(nestedArrays(PlistXml::kMaxNesting - 1), 1));
    // Put in a dict, deepest reaches kMaxNesting + 1 containers, so serialize refuses it as a
    // whole.
    EXPECT_FALSE(PlistXml::serialize(PlistValue(PlistDict { { "Deep", deepest } })).ok());
}

// Fixes how values read as numbers and text: booleans give 1 and 0, 2.75 gives 2, 1e300 and
// overflowing text clamp to the int64 maximum, and text yields its leading number after blanks ("
// 12abc" gives 12, "abc" gives 0). Data and dicts give 0 and no text.
TEST(PlistXmlTest, ValuesReadAsNumbersAndText)
{
    struct Case {
        const char* name;
        PlistValue value;
        int64_t number;
        std::optional<std::string> text;
    } cases[] = {
        { "integer", PlistValue(-42), -42, "-42" },
        { "true", PlistValue(true), 1, "1" },
        { "false", PlistValue(false), 0, "0" },
        { "real", PlistValue(2.75), 2, "2.75" },
        { "huge real", PlistValue(1e300), std::numeric_limits<int64_t>::max(), "1e+300" },
        { "numeric text", PlistValue("  12abc"), 12, "  12abc" },
        { "negative text", PlistValue("-7"), -7, "-7" },
        { "word", PlistValue("abc"), 0, "abc" },
        { "overflowing text", PlistValue("99999999999999999999"), std::numeric_limits<int64_t>::max(),
            "99999999999999999999" },
        { "data", PlistValue(PlistData { 1 }), 0, std::nullopt },
        { "dict", PlistValue(PlistDict {}), 0, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.integerValue(), c.number);
        // A value's text is its own string, or for numbers the form shown here, such as "2.75" and
        // "1e+300".
        EXPECT_EQ(c.value.textValue(), c.text);
    }
}

} // namespace
} // namespace corvantis
