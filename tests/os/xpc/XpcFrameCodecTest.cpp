/*
 * Tests the XPC frame codec by encoding dictionaries into frames and decoding them back, either
 * with the one-shot payload decoder or with the incremental XpcFrameDecoder fed in chunks. The
 * roundTrip helper encodes a message, feeds the whole frame at once and expects exactly one
 * message with nothing left buffered. Malformed payloads are built by hand with XpcPayloadWriter,
 * and the one-shot and streaming decoders must report the same error text for them. Further tests
 * check the depth and frame-size limits on both the encoding and the decoding side, and that a
 * decoder stays failed after its first error.
 */
#include "os/xpc/XpcFrameCodec.h"
#include "tests/os/xpc/XpcPayloadWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace corvantis {
namespace {

using Bytes = std::vector<uint8_t>;

// One XpcLimits value governs both encoding and decoding. If encoding fails, the helper returns an
// empty dictionary, so the caller's comparison fails as well as the expectation inside.
XpcDict roundTrip(const XpcDict& message, const XpcLimits& limits = {})
{
    auto frame = XpcFrameCodec::encode(message, limits);
    EXPECT_TRUE(frame.ok()) << frame.status().message();
    if (!frame.ok())
        return {};
    XpcFrameDecoder decoder(limits);
    decoder.feed(*frame);
    auto outcome = decoder.next();
    EXPECT_EQ(outcome.state, XpcFrameDecoder::State::Message) << outcome.error;
    // A zero count shows the decoder consumed exactly one frame and kept no stray bytes as the
    // start of another.
    EXPECT_EQ(decoder.buffered(), 0u);
    return outcome.message;
}

using Writer = test::XpcPayloadWriter;

// Covers the edge values of each type: both long long extremes, infinity, multi-byte UTF-8, an
// embedded NUL, empty text, data and containers, and an empty key.
TEST(XpcFrameCodecTest, EveryTypeRoundTrips)
{
    const XpcDict inner { { "n", XpcObject(-1) }, { "empty", XpcObject(XpcDict {}) } };
    const XpcDict message {
        { "absent", XpcObject() },
        { "int max", XpcObject(std::numeric_limits<long long>::max()) },
        { "int min", XpcObject(std::numeric_limits<long long>::min()) },
        { "zero", XpcObject(0) },
        { "yes", XpcObject(true) },
        { "no", XpcObject(false) },
        { "real", XpcObject(-2.5e-300) },
        { "infinity", XpcObject(std::numeric_limits<double>::infinity()) },
        { "text", XpcObject("Zürich \xE2\x82\xAC \xF0\x9F\x98\x80") },
        { "nul inside", XpcObject(std::string("a\0b", 3)) },
        { "empty text", XpcObject("") },
        { "bytes", XpcObject(PlistData { 0, 1, 0xFF }) },
        { "no bytes", XpcObject(PlistData {}) },
        { "list", XpcObject(XpcArray { XpcObject(1), XpcObject(), XpcObject("x"), XpcObject(XpcArray {}) }) },
        { "dict", XpcObject(inner) },
        { "endpoint", XpcObject(XpcEndpoint { "corvantis-abc", std::nullopt }) },
        { "", XpcObject("empty key") },
        { "\xC3\xA9", XpcObject("key above ASCII sorts after every ASCII key") },
    };
    // Equality is checked on type as well as value, so an empty string that came back as absent or
    // as empty data would fail here.
    EXPECT_EQ(roundTrip(message), message);
}

// Absent, empty text and empty data must stay three distinct values, both when compared and after
// a trip through a frame.
TEST(XpcFrameCodecTest, AbsentIsNotEmpty)
{
    const XpcDict absent { { "v", XpcObject() } };
    const XpcDict emptyText { { "v", XpcObject("") } };
    const XpcDict emptyData { { "v", XpcObject(PlistData {}) } };
    EXPECT_TRUE(roundTrip(absent).at("v").isAbsent());
    EXPECT_EQ(roundTrip(emptyText).at("v"), XpcObject(""));
    EXPECT_EQ(roundTrip(emptyData).at("v"), XpcObject(PlistData {}));
    EXPECT_NE(XpcObject(), XpcObject(""));
    EXPECT_NE(XpcObject(""), XpcObject(PlistData {}));
}

TEST(XpcFrameCodecTest, RealsKeepTheirBits)
{
    for (double d : { -0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min() }) {
        const XpcDict back = roundTrip({ { "r", XpcObject(d) } });
        ASSERT_NE(back.at("r").real(), nullptr);
        // The raw bits are compared because == treats -0.0 as equal to 0.0 and NaN as unequal to
        // itself, so it could not show that the sign or the NaN survived.
        EXPECT_EQ(std::memcmp(back.at("r").real(), &d, sizeof d), 0) << d;
    }
}

TEST(XpcFrameCodecTest, EndpointOwnerIsNeverSent)
{
    // The owner 1234 is set on the sending side, but only the name is expected to come back.
    const XpcDict back = roundTrip({ { "e", XpcObject(XpcEndpoint { "name", 1234 }) } });
    ASSERT_NE(back.at("e").endpoint(), nullptr);
    EXPECT_EQ(back.at("e").endpoint()->name, "name");
    EXPECT_FALSE(back.at("e").endpoint()->owner.has_value());
}

TEST(XpcFrameCodecTest, InvalidUtf8TextIsRepairedOnTheWay)
{
    const XpcDict back = roundTrip({ { "t", XpcObject("ok\xFF\xC3(end") } });
    // Each bad sequence becomes one U+FFFD (EF BF BD): the lone 0xFF, then 0xC3, because '(' is
    // not a continuation byte.
    EXPECT_EQ(*back.at("t").string(), "ok\xEF\xBF\xBD\xEF\xBF\xBD(end");
    // Keys are not repaired in the same way; an invalid key makes the whole encode fail.
    auto bad = XpcFrameCodec::encode({ { "bad\xFF", XpcObject(1) } });
    EXPECT_FALSE(bad.ok());
}

TEST(XpcFrameCodecTest, PlistValuesConvertBothWays)
{
    const PlistValue plist(PlistDict {
        { "a", PlistValue(PlistArray { PlistValue(1), PlistValue(2.5), PlistValue("s") }) },
        { "b", PlistValue(PlistData { 7 }) },
        { "c", PlistValue(false) },
    });
    const XpcObject object = XpcObject::fromPlist(plist);
    EXPECT_EQ(object.toPlist(), plist);
    // Absent values and endpoints have no plist form, so the conversion yields no value even when
    // they are nested inside an array or a dictionary.
    EXPECT_FALSE(XpcObject(XpcArray { XpcObject() }).toPlist().has_value());
    EXPECT_FALSE(XpcObject(XpcDict { { "e", XpcObject(XpcEndpoint { "x", {} }) } }).toPlist().has_value());
}

TEST(XpcFrameCodecTest, GarbagePayloadsFailCleanly)
{
    struct Case {
        const char* name;
        Bytes payload;
    };
    // Most cases build a dictionary root with one key and then break a single later field, so the
    // named fault is the first one the decoder meets.
    const Case cases[] = {
        { "empty payload", {} },
        { "root is a string", Writer().tag(0x05).str("x").out },
        { "root is absent", Writer().tag(0x00).out },
        { "unknown tag", Writer().tag(0x08).u32(1).str("k").tag(0x7F).out },
        { "truncated count", Writer().tag(0x08).raw("\x00\x00").out },
        { "truncated integer", Writer().tag(0x08).u32(1).str("k").tag(0x01).raw("\x01\x02").out },
        { "truncated real", Writer().tag(0x08).u32(1).str("k").tag(0x04).out },
        { "string longer than the payload", Writer().tag(0x08).u32(1).str("k").tag(0x05).u32(100).raw("abc").out },
        { "data longer than the payload", Writer().tag(0x08).u32(1).str("k").tag(0x06).u32(0xFFFFFFFF).out },
        { "key longer than the payload", Writer().tag(0x08).u32(1).u32(0x7FFFFFFF).out },
        { "string not UTF-8", Writer().tag(0x08).u32(1).str("k").tag(0x05).str("\xC0\x80").out },
        { "key not UTF-8", Writer().tag(0x08).u32(1).str("\xFF").tag(0x00).out },
        { "repeated key", Writer().tag(0x08).u32(2).str("k").tag(0x00).str("k").tag(0x00).out },
        { "keys out of order", Writer().tag(0x08).u32(2).str("b").tag(0x00).str("a").tag(0x00).out },
        { "array count beyond the payload", Writer().tag(0x08).u32(1).str("k").tag(0x07).u32(0xFFFFFFFF).out },
        { "dictionary count beyond the payload", Writer().tag(0x08).u32(0x40000000).out },
        { "empty endpoint name", Writer().tag(0x08).u32(1).str("k").tag(0x09).u32(0).out },
        { "endpoint name of 108 bytes", Writer().tag(0x08).u32(1).str("k").tag(0x09).str(std::string(108, 'e')).out },
        { "trailing bytes", Writer().tag(0x08).u32(0).tag(0x00).out },
        { "fewer entries than counted", Writer().tag(0x08).u32(2).str("k").tag(0x00).out },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = XpcFrameCodec::decodePayload(c.payload);
        ASSERT_FALSE(decoded.ok());
        EXPECT_FALSE(decoded.status().message().empty());

        XpcFrameDecoder decoder;
        // The same payload is wrapped in a frame so that the streaming path is held to the same
        // verdict and error text as the one-shot decoder.
        decoder.feed(Writer { c.payload }.frame());
        auto outcome = decoder.next();
        EXPECT_EQ(outcome.state, XpcFrameDecoder::State::Error);
        EXPECT_EQ(outcome.error, decoded.status().message());
    }
}

TEST(XpcFrameCodecTest, NestingLimitHoldsBothWays)
{
    // The depth limit is 4, so nested(4), the message plus three arrays, fits exactly, and
    // nested(5) is one level too deep.
    const XpcLimits limits { XpcLimits::kDefaultMaxFrameBytes, 4 };
    auto nested = [](int levels) {
        // The message itself is level 1; each array adds one.
        XpcObject v(1);
        for (int i = 1; i < levels; ++i)
            v = XpcObject(XpcArray { v });
        return XpcDict { { "v", v } };
    };
    EXPECT_EQ(roundTrip(nested(4), limits), nested(4));
    auto tooDeep = XpcFrameCodec::encode(nested(5), limits);
    EXPECT_FALSE(tooDeep.ok());

    // This frame is encoded under the default limits, so the decoder has to enforce the depth of 4
    // by itself.
    auto frame = XpcFrameCodec::encode(nested(5));
    ASSERT_TRUE(frame.ok());
    XpcFrameDecoder decoder(limits);
    decoder.feed(*frame);
    EXPECT_EQ(decoder.next().state, XpcFrameDecoder::State::Error);
}

TEST(XpcFrameCodecTest, HostileNestingDoesNotExhaustTheStack)
{
    Writer w;
    w.tag(0x08).u32(1).str("k");
    // The payload ends after the last count, with no inner value. The test requires the depth
    // error rather than a truncation error, so the depth check must fire before the decoder runs
    // out of bytes.
    for (int i = 0; i < 200000; ++i)
        w.tag(0x07).u32(1);
    auto decoded = XpcFrameCodec::decodePayload(w.out);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.status().message().find("deeper"), std::string::npos) << decoded.status().message();
}

TEST(XpcFrameCodecTest, StreamIsCutIntoMessagesWhateverTheChunks)
{
    // The 300-byte string makes the first frame far longer than the small chunk sizes, so it has
    // to be assembled across many feed calls.
    const XpcDict first { { "n", XpcObject(1) }, { "t", XpcObject(std::string(300, 'x')) } };
    const XpcDict second { { "n", XpcObject(2) } };
    Bytes stream = *XpcFrameCodec::encode(first);
    const Bytes tail = *XpcFrameCodec::encode(second);
    stream.insert(stream.end(), tail.begin(), tail.end());

    // Chunks of 1, 3 and 7 bytes split headers and payloads at varied offsets. A single chunk of
    // the whole stream delivers both frames in one feed.
    for (size_t chunk : { size_t { 1 }, size_t { 3 }, size_t { 7 }, stream.size() }) {
        SCOPED_TRACE(chunk);
        XpcFrameDecoder decoder;
        std::vector<XpcDict> got;
        for (size_t i = 0; i < stream.size(); i += chunk) {
            decoder.feed(std::span<const uint8_t>(stream).subspan(i, std::min(chunk, stream.size() - i)));
            // Drains until NeedMore, because one feed can complete no frame, one frame or both.
            for (auto o = decoder.next(); o.state != XpcFrameDecoder::State::NeedMore; o = decoder.next()) {
                ASSERT_EQ(o.state, XpcFrameDecoder::State::Message) << o.error;
                got.push_back(o.message);
            }
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], first);
        EXPECT_EQ(got[1], second);
        EXPECT_EQ(decoder.buffered(), 0u);
    }
}

TEST(XpcFrameCodecTest, OversizeOrEmptyFrameFailsOnItsHeader)
{
    const XpcLimits limits { 64, XpcLimits::kDefaultMaxDepth };
    // With a 64-byte limit, a length of 0 (empty), 65 (one past the limit) and 0xFFFFFFFF must
    // each be rejected from the four header bytes alone.
    for (uint32_t length : { 0u, 65u, 0xFFFFFFFFu }) {
        SCOPED_TRACE(length);
        XpcFrameDecoder decoder(limits);
        decoder.feed(Writer().u32(length).out); // the payload never comes
        auto outcome = decoder.next();
        EXPECT_EQ(outcome.state, XpcFrameDecoder::State::Error);
        // Once failed, always failed: the stream cannot be trusted again.
        decoder.feed(*XpcFrameCodec::encode({}));
        EXPECT_EQ(decoder.next().state, XpcFrameDecoder::State::Error);
    }
    // A 100-character string cannot fit in a 64-byte frame, so the encoder refuses it and reports
    // EMSGSIZE.
    auto tooBig = XpcFrameCodec::encode({ { "t", XpcObject(std::string(100, 'x')) } }, limits);
    ASSERT_FALSE(tooBig.ok());
    EXPECT_EQ(tooBig.status().errnum(), EMSGSIZE);
}

} // namespace
} // namespace corvantis
