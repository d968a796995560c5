/*
 * Tests the DNS codec's request parser, general message parser, answer appender and empty-answer
 * maker by building wire messages byte by byte with DnsWire (header, names, pointers, fixed
 * fields, records) and checking result codes, error texts, the filled DnsMessageInfo and the
 * collected answer addresses. Most tests are tables run under SCOPED_TRACE. Failure cases also
 * check that outputs stay as the caller left them: the name, the caller's answer list, the length
 * and the buffer bytes. The append and empty-answer tests feed their output back into
 * ParseDnsMessage, so writing and reading are checked against each other. One test reads captured
 * dig queries from the test data directory.
 */
#include "extension/engine/DnsCodec.h"

#include "tests/engine/DnsWire.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace corvantis {
namespace {

using test::addressText;
using test::DnsWire;

// Header-check failures carry this prefix before their reason, so the tables build expected texts
// from it.
const std::string kHeaderError = "DNS header check finished with error: ";

// A query for example.test of the given type: 30 bytes, then an EDNS option record when asked for.
DnsWire query(uint16_t qtype, uint16_t flags = 0x0100, bool edns = false)
{
    // Header, then example.test as 1+7+1+4+1 = 14 name bytes, then type and class: 12 + 14 + 4 =
    // 30 bytes. This is why later tests expect the first answer at offset 30.
    DnsWire w;
    w.header(0x4242, flags, 1, 0, 0, edns ? 1 : 0).name({ "example", "test" }).u16(qtype).u16(1);
    if (edns) {
        // The option record is counted in the header's additional count set above. ParseDnsMessage
        // then reads it as a record, while ParseDnsRequest reports it as extra data.
        w.opt();
    }
    return w;
}

sockaddr_in ipv4(const char* text)
{
    // Zero-filled, so the port and other fields stay zero; only family and address are set from
    // the literal.
    sockaddr_in a {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

sockaddr_in6 ipv6(const char* text)
{
    // Same as ipv4: only the family and the address bytes are set.
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return a;
}

// A question name reached through `hops` compression pointers, each pointing at the next; the last points at a
// one-label name.
DnsWire pointerChain(int hops)
{
    // One question, no other records. Any chain bytes after QTYPE/QCLASS are therefore extra data
    // to the request parser.
    DnsWire w;
    w.header(1, 0, 1, 0, 0, 0);
    // offset 12: the question's name is the first pointer; then QTYPE/QCLASS; then the chain and the label.
    const uint16_t chainStart = 12 + 2 + 4;
    // The question's pointer leads to offset 18, the first chain pointer.
    w.pointer(chainStart).u16(1).u16(1);
    for (int i = 1; i < hops; ++i) {
        // Pointer i sits at 18 + 2(i-1) and leads to 18 + 2i. For hops = 3: 12→18, 18→20, 20→22,
        // and the name sits at 22. So `hops` counts the question's own pointer too.
        w.pointer(static_cast<uint16_t>(chainStart + 2 * i));
    }
    // The one-label name ends the chain; the last pointer leads here.
    w.name({ "x" });
    return w;
}

// One row of the request table. `error` is compared on every result, also for warnings on accepted
// input.
struct RequestCase {
    const char* name;
    std::vector<uint8_t> bytes;
    DnsParseResult result;
    std::string error;
    std::string parsedName; // checked on Accepted
};

TEST(DnsCodec, ParseRequestTable)
{
    const std::string tooShortName(1, 'a');
    // Three 63-byte labels and one 61-byte label take 3·64 + 62 + 1 = 255 bytes with the root.
    // Four 63-byte labels take 257, over the limit.
    const std::string l63(63, 'a');
    const std::string l61(61, 'b');
    // The 18-byte messages with pointer(18) point just past their own end. The root name parses to
    // an empty string. The pointer cases place the parser's hop limit between 48 and 49.
    const RequestCase cases[] = {
        { "too short", std::vector<uint8_t>(11, 0), DnsParseResult::HeaderRejected, kHeaderError + "data is too short",
            "" },
        { "no question", DnsWire().header(1, 0x0100, 0, 0, 0, 0).bytes, DnsParseResult::HeaderRejected,
            kHeaderError + "QDCOUNT is not 1", "" },
        { "two questions", DnsWire().header(1, 0, 2, 0, 0, 0).name({ "a" }).u16(1).u16(1).bytes,
            DnsParseResult::HeaderRejected, kHeaderError + "QDCOUNT is not 1", "" },
        { "response flag", query(1, 0x8100).bytes, DnsParseResult::HeaderRejected,
            kHeaderError + "response flag set but request expected", "" },
        { "answer count", DnsWire().header(1, 0, 1, 1, 0, 0).name({ "a" }).u16(1).u16(1).bytes,
            DnsParseResult::HeaderRejected, kHeaderError + "One of ANCOUNT, NSCOUNT is non zero and request expected",
            "" },
        { "authority count", DnsWire().header(1, 0, 1, 0, 1, 0).name({ "a" }).u16(1).u16(1).bytes,
            DnsParseResult::HeaderRejected, kHeaderError + "One of ANCOUNT, NSCOUNT is non zero and request expected",
            "" },
        { "name points at itself", DnsWire().header(1, 0, 1, 0, 0, 0).pointer(12).u16(1).u16(1).bytes,
            DnsParseResult::QuestionRejected, "name is not retrieved", "" },
        { "pointer to the message end", DnsWire().header(1, 0, 1, 0, 0, 0).pointer(18).u16(1).u16(1).bytes,
            DnsParseResult::QuestionRejected, "name is not retrieved", "" },
        { "pointer cut after one byte", DnsWire().header(1, 0, 1, 0, 0, 0).u8(0xC0).bytes,
            DnsParseResult::QuestionRejected, "name is not retrieved", "" },
        { "label beyond the end", DnsWire().header(1, 0, 1, 0, 0, 0).u8(10).raw({ 'a', 'b' }).bytes,
            DnsParseResult::QuestionRejected, "name is not retrieved", "" },
        { "name without its end", DnsWire().header(1, 0, 1, 0, 0, 0).label("ab").bytes,
            DnsParseResult::QuestionRejected, "name is not retrieved", "" },
        { "type and class missing", DnsWire().header(1, 0, 1, 0, 0, 0).name({ "a" }).u16(1).bytes,
            DnsParseResult::QuestionRejected, "Incorrect DNS Request", "" },
        { "class CH", DnsWire().header(1, 0, 1, 0, 0, 0).name({ "a" }).u16(1).u16(3).bytes,
            DnsParseResult::QuestionRejected, "QCLASS should be 1", "" },
        { "plain query", query(1).bytes, DnsParseResult::Accepted, "", "example.test." },
        { "root name", DnsWire().header(1, 0, 1, 0, 0, 0).u8(0).u16(2).u16(1).bytes, DnsParseResult::Accepted, "", "" },
        { "EDNS option record", query(1, 0x0100, true).bytes, DnsParseResult::Accepted, "data is longer than necessary",
            "example.test." },
        { "255 bytes on the wire", DnsWire().header(1, 0, 1, 0, 0, 0).name({ l63, l63, l63, l61 }).u16(1).u16(1).bytes,
            DnsParseResult::Accepted, "", l63 + "." + l63 + "." + l63 + "." + l61 + "." },
        { "no room for a fourth long label",
            DnsWire().header(1, 0, 1, 0, 0, 0).name({ l63, l63, l63, l63 }).u16(1).u16(1).bytes,
            DnsParseResult::QuestionRejected, "name is not retrieved", "" },
        { "48 pointers", pointerChain(48).bytes, DnsParseResult::Accepted, "data is longer than necessary", "x." },
        { "49 pointers", pointerChain(49).bytes, DnsParseResult::QuestionRejected, "name is not retrieved", "" },
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset sentinels show that success overwrites the error with the exact text (empty or a
        // warning). They also show that a rejection leaves the name untouched.
        DnsMessageInfo info;
        info.name = "untouched";
        std::string error = "stale";
        EXPECT_EQ(ParseDnsRequest(c.bytes.data(), c.bytes.size(), info, error), c.result);
        EXPECT_EQ(error, c.error);
        if (c.result == DnsParseResult::Accepted) {
            EXPECT_EQ(info.name, c.parsedName);
        } else {
            EXPECT_EQ(info.name, "untouched");
        }
    }
}

TEST(DnsCodec, InfoCarriesHeaderAndQuestion)
{
    DnsWire w;
    // Flags 0x0120 hold the AD bit (0x0020) on top of RD. The additional count 2 matches the two
    // option records. Type 28 should map to AF_INET6.
    w.header(0xBEEF, 0x0120, 1, 0, 0, 2).name({ "AB", "Cd" }).u16(28).u16(1).opt().opt();
    DnsMessageInfo info;
    std::string error;
    ASSERT_EQ(ParseDnsRequest(w.bytes.data(), w.size(), info, error), DnsParseResult::Accepted);
    EXPECT_EQ(info.id, 0xBEEF);
    EXPECT_TRUE(info.authenticData);
    EXPECT_FALSE(info.truncated);
    EXPECT_EQ(info.kind, DnsMessageKind::Request);
    EXPECT_EQ(info.otherRecords, 2u);
    EXPECT_EQ(info.name, "AB.Cd.");
    // Only the lowercased copy changes; `name` keeps the case from the wire.
    EXPECT_EQ(info.nameLow, "ab.cd.");
    EXPECT_EQ(info.qtype, 28);
    EXPECT_EQ(info.family, AF_INET6);
}

// A response cut short says so, also when the records it promises are missing.
TEST(DnsCodec, TruncatedResponseIsMarked)
{
    // 0x8380 is a response with the TC bit (0x0200) set; 0x8180 is the same without it.
    const struct {
        uint16_t flags;
        uint16_t count;
        DnsParseResult result;
        bool truncated;
    } cases[] = {
        { 0x8380, 0, DnsParseResult::Accepted, true },
        { 0x8380, 1, DnsParseResult::QuestionRejected, true },
        { 0x8180, 0, DnsParseResult::Accepted, false },
    };
    // With count 1 there is no answer record to read, so the answer read fails. The header was
    // already read, so `truncated` is still reported.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags << " " << c.count);
        DnsWire w;
        w.header(9, c.flags, 1, c.count, 0, 0).name({ "cut", "test" }).u16(1).u16(1);
        DnsMessageInfo info;
        std::vector<DnsAnswerAddress> answers;
        std::string error;
        EXPECT_EQ(ParseDnsMessage(w.bytes.data(), w.size(), DnsMessageKind::Response, info, answers, error), c.result);
        EXPECT_EQ(info.truncated, c.truncated);
        EXPECT_TRUE(answers.empty());
    }
}

TEST(DnsCodec, FamilyFollowsQuestionType)
{
    const struct {
        uint16_t qtype;
        uint8_t family;
    } cases[] = { { 1, AF_INET }, { 28, AF_INET6 }, { 65, 0 }, { 5, 0 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qtype);
        const DnsWire w = query(c.qtype);
        DnsMessageInfo info;
        std::string error;
        ASSERT_EQ(ParseDnsRequest(w.bytes.data(), w.size(), info, error), DnsParseResult::Accepted);
        EXPECT_EQ(info.family, c.family);
        EXPECT_EQ(info.qtype, c.qtype);
    }
}

TEST(DnsCodec, NameLowChangesOnlyAsciiLetters)
{
    DnsWire w;
    // Bytes outside ASCII letters, such as the multi-byte sequence, the digit and the underscore,
    // must pass into nameLow unchanged.
    w.header(1, 0, 1, 0, 0, 0).name({ "Xn--\xC3\x84Z", "A_9" }).u16(1).u16(1);
    DnsMessageInfo info;
    std::string error;
    ASSERT_EQ(ParseDnsRequest(w.bytes.data(), w.size(), info, error), DnsParseResult::Accepted);
    EXPECT_EQ(info.name, "Xn--\xC3\x84Z.A_9.");
    EXPECT_EQ(info.nameLow, "xn--\xC3\x84z.a_9.");
}

// A response for example.test: a CNAME to www.example.test, then its A record.
DnsWire cnameThenA()
{
    DnsWire w;
    w.header(7, 0x8180, 1, 2, 0, 0).name({ "example", "test" }).u16(1).u16(1);
    // CNAME record at offset 30: owner pointer, type 5, class, TTL, rdata length 6, then rdata
    // "www" (4 bytes) plus a pointer (2 bytes).
    w.pointer(12).u16(5).u16(1).u32(300).u16(6).label("www").pointer(12);
    // The second record's owner name points at offset 30, which is itself a pointer. Its rdata is
    // four IPv4 bytes.
    w.pointer(30).u16(1).u16(1).u32(3600).u16(4).raw({ 192, 0, 2, 7 });
    return w;
}

TEST(DnsCodec, ResponseSkipsOtherTypesAndPointsIntoTheAddressRecord)
{
    const DnsWire w = cnameThenA();
    DnsMessageInfo info;
    std::vector<DnsAnswerAddress> answers;
    std::string error;
    ASSERT_EQ(ParseDnsMessage(w.bytes.data(), w.size(), DnsMessageKind::Response, info, answers, error),
        DnsParseResult::Accepted);
    EXPECT_EQ(error, "");
    EXPECT_EQ(info.kind, DnsMessageKind::Response);
    EXPECT_EQ(info.name, "example.test.");
    // The CNAME is skipped; only the address record yields an entry.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(addressText(answers[0].address), "192.0.2.7");
    EXPECT_EQ(answers[0].ttl, 3600u);
    // The CNAME record takes 2 + 10 + 6 bytes after the 30-byte head.
    EXPECT_EQ(answers[0].nameOffset, 48u);
    // The owner name is a 2-byte pointer, so the type field starts at nameOffset + 2. Its low byte
    // is 1, the A type.
    EXPECT_EQ(answers[0].typeOffset, 50u);
    EXPECT_EQ(w.bytes[answers[0].typeOffset + 1], 1);
}

TEST(DnsCodec, ResponseAnswersOfBothFamiliesInOrder)
{
    DnsWire w;
    // The question asks for AAAA, but both address records are collected in wire order. An AAAA
    // record comes first.
    w.header(7, 0x8180, 1, 2, 0, 0).name({ "example", "test" }).u16(28).u16(1);
    w.pointer(12).u16(28).u16(1).u32(60).u16(16).raw({ 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7 });
    w.pointer(12).u16(1).u16(1).u32(0xFFFFFFFFu).u16(4).raw({ 198, 51, 100, 1 });
    DnsMessageInfo info;
    std::vector<DnsAnswerAddress> answers;
    std::string error;
    ASSERT_EQ(ParseDnsMessage(w.bytes.data(), w.size(), DnsMessageKind::Response, info, answers, error),
        DnsParseResult::Accepted);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].address.ss_family, AF_INET6);
    EXPECT_EQ(addressText(answers[0].address), "2001:db8::7");
    EXPECT_EQ(answers[1].address.ss_family, AF_INET);
    EXPECT_EQ(addressText(answers[1].address), "198.51.100.1");
    // The full 32-bit TTL must come through without being cut or made signed.
    EXPECT_EQ(answers[1].ttl, 0xFFFFFFFFu);
}

struct ResponseFault {
    const char* name;
    std::vector<uint8_t> bytes;
    DnsParseResult result;
    std::string error;
};

TEST(DnsCodec, ResponseFaultsKeepTheCallersList)
{
    // Builds a 30-byte response head with `an` promised answers. Each case appends its own record.
    auto head = [](uint16_t an) {
        DnsWire w;
        w.header(9, 0x8180, 1, an, 0, 0).name({ "example", "test" }).u16(1).u16(1);
        return w;
    };
    // "fixed part cut short": the 12-byte answer name leaves only 4 of the 10 fixed bytes. "answer
    // name loops": the owner pointer at offset 30 points at itself.
    const ResponseFault cases[] = {
        { "AAAA with four bytes", head(1).pointer(12).u16(28).u16(1).u32(1).u16(4).raw({ 1, 2, 3, 4 }).bytes,
            DnsParseResult::QuestionRejected, "payload size mismatch (6)" },
        { "A with sixteen bytes",
            head(1)
                .pointer(12)
                .u16(1)
                .u16(1)
                .u32(1)
                .u16(16)
                .raw({ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 })
                .bytes,
            DnsParseResult::QuestionRejected, "payload size mismatch (4)" },
        { "data cut short", head(1).pointer(12).u16(1).u16(1).u32(1).u16(4).raw({ 1, 2 }).bytes,
            DnsParseResult::QuestionRejected, "data is too short" },
        { "fixed part cut short", head(1).name({ "abcdefghij" }).u16(1).u16(1).bytes, DnsParseResult::QuestionRejected,
            "data is too short" },
        { "second answer missing", head(2).pointer(12).u16(1).u16(1).u32(1).u16(4).raw({ 1, 2, 3, 4 }).bytes,
            DnsParseResult::QuestionRejected, "buffer too small on answer reading" },
        { "answer name loops", head(1).pointer(30).u16(1).u16(1).u32(1).u16(4).raw({ 1, 2 }).bytes,
            DnsParseResult::QuestionRejected, "name is not retrived" },
        { "trailing bytes", head(1).pointer(12).u16(1).u16(1).u32(1).u16(4).raw({ 1, 2, 3, 4, 0 }).bytes,
            DnsParseResult::Accepted, "data is longer than necessary" },
        { "no question", DnsWire().header(9, 0x8180, 0, 0, 0, 0).bytes, DnsParseResult::HeaderRejected,
            kHeaderError + "QDCOUNT is not 1" },
    };
    for (const ResponseFault& c : cases) {
        SCOPED_TRACE(c.name);
        DnsMessageInfo info;
        // One entry is placed in the list first. Success must append after it (size 2), and
        // failure must leave it alone (size 1).
        std::vector<DnsAnswerAddress> answers(1);
        std::string error;
        EXPECT_EQ(
            ParseDnsMessage(c.bytes.data(), c.bytes.size(), DnsMessageKind::Response, info, answers, error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(answers.size(), c.result == DnsParseResult::Accepted ? 2u : 1u);
        // The question is read before any answer, so its name and ID are already filled on an
        // answer failure.
        if (c.result == DnsParseResult::QuestionRejected) {
            // The question was read before the answer failed.
            EXPECT_EQ(info.name, "example.test.");
            EXPECT_EQ(info.id, 9);
        }
    }
}

TEST(DnsCodec, MessageOfRequestKind)
{
    const DnsWire plain = query(1);
    const DnsWire withOpt = query(1, 0x0100, true);
    DnsWire trailing = query(1);
    trailing.u8(0);
    // `expected` does not veto the message: the kind reported comes from the header's response
    // flag.
    const struct {
        const char* name;
        const DnsWire& wire;
        DnsMessageKind expected;
        DnsParseResult result;
        std::string error;
    } cases[] = {
        { "a request where a response is expected", plain, DnsMessageKind::Response, DnsParseResult::Accepted, "" },
        { "option record is no trailing junk", withOpt, DnsMessageKind::Request, DnsParseResult::Accepted, "" },
        { "trailing junk", trailing, DnsMessageKind::Request, DnsParseResult::Accepted,
            "data is longer than necessary" },
    };
    // Unlike ParseDnsRequest, this parser reads the counted option record, so only the unaccounted
    // byte gives the extra-data warning.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DnsMessageInfo info;
        std::vector<DnsAnswerAddress> answers;
        std::string error;
        EXPECT_EQ(ParseDnsMessage(c.wire.bytes.data(), c.wire.size(), c.expected, info, answers, error), c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(info.kind, DnsMessageKind::Request);
        EXPECT_TRUE(answers.empty());
    }
}

TEST(DnsCodec, AppendAnswerNeedsRoomForTheWholeRecord)
{
    const sockaddr_in6 address = ipv6("2001:db8::1");
    const std::vector<uint8_t> request = query(28).bytes;
    ASSERT_EQ(request.size(), 30u);
    // 30 bytes of request and 28 of answer.
    for (size_t capacity : { size_t(57), size_t(58), size_t(100) }) {
        SCOPED_TRACE(capacity);
        std::vector<uint8_t> buffer(request);
        // The 0xEE filler past the request shows whether a refused append wrote anything.
        buffer.resize(capacity, 0xEE);
        size_t length = request.size();
        const bool fits = capacity >= 58;
        EXPECT_EQ(
            AppendDnsAnswer(buffer.data(), length, capacity, reinterpret_cast<const sockaddr*>(&address), 1), fits);
        if (fits) {
            EXPECT_EQ(length, 58u);
        } else {
            EXPECT_EQ(length, 30u);
            // Nothing was written, not even the header.
            EXPECT_TRUE(std::equal(request.begin(), request.end(), buffer.begin()));
            EXPECT_EQ(buffer[30], 0xEE);
        }
    }
}

struct AppendCase {
    const char* name;
    std::vector<uint8_t> request;
    sockaddr_storage address;
    uint16_t qtype;
};

sockaddr_storage storage(const sockaddr_in& a)
{
    sockaddr_storage s {};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

sockaddr_storage storage(const sockaddr_in6& a)
{
    sockaddr_storage s {};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

TEST(DnsCodec, AppendedAnswerReadsBackAsAResponse)
{
    const AppendCase cases[] = {
        { "A, no EDNS", query(1).bytes, storage(ipv4("10.0.0.11")), 1 },
        { "AAAA, no EDNS", query(28).bytes, storage(ipv6("fd00:5a17::ffff:10.0.0.11")), 28 },
        // The answer must come before the option record (or the record must go), else it is read as the answer.
        { "A with EDNS and AD", query(1, 0x0120, true).bytes, storage(ipv4("10.0.0.12")), 1 },
        { "AAAA with EDNS, CD kept", query(28, 0x0110, true).bytes, storage(ipv6("2001:db8::2")), 28 },
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.request);
        // Plenty of room, so only the message's content can decide success.
        const size_t capacity = c.request.size() + 1000;
        buffer.resize(capacity);
        size_t length = c.request.size();
        // TTL argument 1 should come back as the answer's TTL.
        ASSERT_TRUE(AppendDnsAnswer(buffer.data(), length, capacity, reinterpret_cast<const sockaddr*>(&c.address), 1));

        DnsMessageInfo info;
        std::vector<DnsAnswerAddress> answers;
        std::string error;
        ASSERT_EQ(ParseDnsMessage(buffer.data(), length, DnsMessageKind::Response, info, answers, error),
            DnsParseResult::Accepted);
        EXPECT_EQ(error, "") << "nothing may follow the answer";
        EXPECT_EQ(info.kind, DnsMessageKind::Response);
        EXPECT_EQ(info.id, 0x4242);
        EXPECT_FALSE(info.authenticData);
        EXPECT_EQ(info.otherRecords, 1u);
        EXPECT_EQ(info.name, "example.test.");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].ttl, 1u);
        EXPECT_EQ(addressText(answers[0].address), addressText(c.address));
        // The answer is written right after the 30-byte question, where an option record would
        // otherwise sit.
        EXPECT_EQ(answers[0].nameOffset, 30u);

        const uint16_t requestFlags = static_cast<uint16_t>((c.request[2] << 8) | c.request[3]);
        const uint16_t flags = static_cast<uint16_t>((buffer[2] << 8) | buffer[3]);
        // The response flag is added and AD (0x0020) is cleared. Every other request flag, such as
        // RD or CD (0x0010), is kept.
        EXPECT_EQ(flags, (requestFlags | 0x8000) & ~0x0020);
        EXPECT_EQ(info.qtype, c.qtype);
    }
}

TEST(DnsCodec, AppendAnswerRefusesWhatIsNoQuestion)
{
    const sockaddr_in address = ipv4("10.0.0.11");
    // A non-internet family that the appender must refuse.
    sockaddr_storage unix {};
    unix.ss_family = AF_UNIX;
    // Each row must be refused without changing the buffer or the length. Offset 18 in the last
    // pointer row is the option record's name after the question.
    const struct {
        const char* name;
        std::vector<uint8_t> message;
        const sockaddr* address;
    } cases[] = {
        { "header cut short", std::vector<uint8_t>(11, 0), reinterpret_cast<const sockaddr*>(&address) },
        { "no question", DnsWire().header(1, 0, 0, 0, 0, 0).bytes, reinterpret_cast<const sockaddr*>(&address) },
        { "name loops", DnsWire().header(1, 0, 1, 0, 0, 0).pointer(12).u16(1).u16(1).bytes,
            reinterpret_cast<const sockaddr*>(&address) },
        // The pointer leads to the flags, which the answer would change.
        { "name points into the header", DnsWire().header(1, 0, 1, 0, 0, 0).pointer(2).u16(1).u16(1).bytes,
            reinterpret_cast<const sockaddr*>(&address) },
        // The pointer leads past the question, which the answer would cut away.
        { "name points past the question",
            DnsWire()
                .header(1, 0, 1, 0, 0, 1)
                .pointer(18)
                .u16(1)
                .u16(1)
                .name({ "a" })
                .u16(41)
                .u16(512)
                .u32(0)
                .u16(0)
                .bytes,
            reinterpret_cast<const sockaddr*>(&address) },
        { "type missing", DnsWire().header(1, 0, 1, 0, 0, 0).name({ "a" }).bytes,
            reinterpret_cast<const sockaddr*>(&address) },
        { "not an internet address", query(1).bytes, reinterpret_cast<const sockaddr*>(&unix) },
        { "no address", query(1).bytes, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.message);
        buffer.resize(c.message.size() + 100);
        size_t length = c.message.size();
        // The buffer has 100 spare bytes, so room is never the reason for refusal.
        EXPECT_FALSE(AppendDnsAnswer(buffer.data(), length, buffer.size(), c.address, 1));
        EXPECT_EQ(length, c.message.size());
        EXPECT_TRUE(std::equal(c.message.begin(), c.message.end(), buffer.begin()));
    }
}

// An answer without an address: the request's question alone, as a response, whatever followed the question.
TEST(DnsCodec, EmptyAnswerKeepsOnlyTheQuestion)
{
    for (const bool edns : { false, true }) {
        SCOPED_TRACE(edns ? "with EDNS and AD" : "no EDNS");
        // 0x0120 sets AD; with EDNS the request also carries an option record after the question.
        const std::vector<uint8_t> request = query(28, 0x0120, edns).bytes;
        std::vector<uint8_t> buffer(request);
        size_t length = buffer.size();
        ASSERT_TRUE(MakeDnsEmptyAnswer(buffer.data(), length));
        // The message is cut back to header and question (30 bytes), and any option record is
        // dropped with it.
        EXPECT_EQ(length, 30u);

        DnsMessageInfo info;
        std::vector<DnsAnswerAddress> answers;
        std::string error;
        ASSERT_EQ(ParseDnsMessage(buffer.data(), length, DnsMessageKind::Response, info, answers, error),
            DnsParseResult::Accepted);
        EXPECT_EQ(error, "");
        EXPECT_EQ(info.id, 0x4242);
        EXPECT_FALSE(info.authenticData);
        // The additional count is cleared to match the dropped option record; AD is cleared as in
        // AppendDnsAnswer.
        EXPECT_EQ(info.otherRecords, 0u);
        EXPECT_EQ(info.qtype, 28);
        EXPECT_TRUE(answers.empty());
    }
    // What AppendDnsAnswer would not answer stays as it was.
    const std::vector<uint8_t> pointing = DnsWire().header(1, 0, 1, 0, 0, 0).pointer(2).u16(1).u16(1).bytes;
    std::vector<uint8_t> buffer(pointing);
    size_t length = buffer.size();
    EXPECT_FALSE(MakeDnsEmptyAnswer(buffer.data(), length));
    EXPECT_EQ(length, pointing.size());
    EXPECT_EQ(buffer, pointing);
}

std::vector<uint8_t> readData(const std::string& name)
{
    // CORVANTIS_TEST_DATA_DIR must be defined by the build. A missing file gives an empty vector,
    // which the caller's ASSERT catches.
    std::ifstream in(std::string(CORVANTIS_TEST_DATA_DIR) + "/dns/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(DnsCodec, QueriesCapturedFromDig)
{
    // Captured queries keep the case the tool sent in `name`, while nameLow is always the
    // lowercase form. The EDNS captures carry an option record, which ParseDnsRequest reports as
    // extra data.
    const struct {
        const char* file;
        std::string name;
        uint8_t family;
        uint16_t qtype;
        std::string warning;
    } cases[] = {
        { "dig-a-noedns.bin", "example.test.", AF_INET, 1, "" },
        { "dig-a-edns.bin", "example.test.", AF_INET, 1, "data is longer than necessary" },
        { "dig-aaaa-noedns.bin", "Example.Test.", AF_INET6, 28, "" },
        { "dig-aaaa-edns.bin", "Example.Test.", AF_INET6, 28, "data is longer than necessary" },
        { "dig-mx-edns.bin", "example.test.", 0, 15, "data is longer than necessary" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Reads the captured file as is; the row's expectations describe its content.
        const std::vector<uint8_t> bytes = readData(c.file);
        ASSERT_FALSE(bytes.empty());
        DnsMessageInfo info;
        std::string error;
        ASSERT_EQ(ParseDnsRequest(bytes.data(), bytes.size(), info, error), DnsParseResult::Accepted);
        EXPECT_EQ(error, c.warning);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.nameLow, "example.test.");
        // MX (type 15) is accepted but maps to no address family.
        EXPECT_EQ(info.family, c.family);
        EXPECT_EQ(info.qtype, c.qtype);
        // dig asks with the AD bit set.
        EXPECT_TRUE(info.authenticData);
    }
}

} // namespace
} // namespace corvantis
