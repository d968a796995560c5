// What decoding a frame costs in memory, measured on the heap itself: this binary replaces the global operator new
// and delete with counting ones, so the test sees every block the decoder and the containers it fills take. A
// frame of values that weigh far more decoded than encoded (runs of one-byte values) must fail on the decoder's
// budget with little taken; frames of text, which legitimate messages are made of, decode at about their size.

#include "os/xpc/XpcFrameCodec.h"
#include "tests/os/xpc/XpcPayloadWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<size_t> g_current { 0 };
std::atomic<size_t> g_peak { 0 };

void* countedAllocate(size_t size)
{
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block)
        throw std::bad_alloc();
    const size_t now = g_current.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) { }
    return block;
}

void countedFree(void* block) noexcept
{
    if (!block)
        return;
    g_current.fetch_sub(malloc_usable_size(block));
    std::free(block);
}

} // namespace

void* operator new(size_t size)
{
    return countedAllocate(size);
}
void* operator new[](size_t size)
{
    return countedAllocate(size);
}
void operator delete(void* block) noexcept
{
    countedFree(block);
}
void operator delete[](void* block) noexcept
{
    countedFree(block);
}
void operator delete(void* block, size_t) noexcept
{
    countedFree(block);
}
void operator delete[](void* block, size_t) noexcept
{
    countedFree(block);
}

namespace corvantis {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kFrame = XpcLimits::kDefaultMaxFrameBytes;

using Writer = test::XpcPayloadWriter;

constexpr uint8_t kAbsent = 0x00, kString = 0x05, kArray = 0x07, kDict = 0x08;

// { "v": [absent, absent, ...] } filling a 16 MiB payload.
Bytes ArrayOfAbsent()
{
    Writer w;
    w.out.reserve(kFrame);
    w.tag(kDict).u32(1).str("v").tag(kArray);
    const size_t count = kFrame - w.out.size() - 4;
    w.u32(static_cast<uint32_t>(count));
    w.out.resize(kFrame, kAbsent);
    return w.frame();
}

// A dictionary of as many entries with distinct three-byte keys (ASCII, in increasing order) and absent values as
// 16 MiB hold.
Bytes DictOfAbsent()
{
    Writer w;
    w.out.reserve(kFrame);
    const size_t count = (kFrame - 5) / 8;
    w.tag(kDict).u32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        w.u32(3);
        for (int s = 14; s >= 0; s -= 7)
            w.out.push_back(static_cast<uint8_t>((i >> s) & 0x7f));
        w.tag(kAbsent);
    }
    return w.frame();
}

// { "v": [[absent], [absent], ...] }: arrays of one value each.
Bytes ArrayOfSmallArrays()
{
    Writer w;
    w.out.reserve(kFrame);
    w.tag(kDict).u32(1).str("v").tag(kArray);
    const size_t count = (kFrame - w.out.size() - 4) / 6;
    w.u32(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i)
        w.tag(kArray).u32(1).tag(kAbsent);
    return w.frame();
}

// A settings dictionary holding one profile text of almost 16 MiB: the largest legitimate message.
Bytes SettingsWithProfile()
{
    Writer w;
    w.out.reserve(kFrame);
    w.tag(kDict).u32(3).str("LogLevelFile").tag(0x01);
    for (int i = 0; i < 8; ++i)
        w.out.push_back(i == 7 ? 3 : 0);
    w.str("Profile").tag(kString);
    const size_t trailer = 4 + 11 + 1 + 4 + 1; // "TrafficDump": "0"
    const size_t length = kFrame - w.out.size() - 4 - trailer;
    w.u32(static_cast<uint32_t>(length));
    w.out.resize(w.out.size() + length, 'x');
    w.str("TrafficDump").tag(kString).str("0");
    return w.frame();
}

struct Outcome {
    XpcFrameDecoder::State state;
    std::string error;
    size_t peak; // bytes taken above what was held before
};

Outcome Decode(const Bytes& frame)
{
    const size_t before = g_current.load();
    g_peak.store(before);
    XpcFrameDecoder decoder;
    decoder.feed(frame);
    auto outcome = decoder.next();
    return { outcome.state, outcome.error, g_peak.load() - before };
}

TEST(XpcDecodeMemoryTest, ValuesThatWeighMoreThanTheirBytesFailOnTheBudget)
{
    const struct {
        const char* name;
        Bytes (*frame)();
    } cases[] = {
        { "array of absent values", ArrayOfAbsent },
        { "dictionary of absent values", DictOfAbsent },
        { "array of one-value arrays", ArrayOfSmallArrays },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = c.frame();
        ASSERT_LE(frame.size(), kFrame + 4);
        ASSERT_GT(frame.size(), kFrame - 8);
        const Outcome outcome = Decode(frame);
        ASSERT_EQ(outcome.state, XpcFrameDecoder::State::Error);
        EXPECT_NE(outcome.error.find("decodes to more than its memory budget"), std::string::npos) << outcome.error;
        // The decoder's own copy of the frame, and at most the budget (four times the frame) of values.
        EXPECT_LE(outcome.peak, 6 * kFrame) << outcome.peak / (1024 * 1024) << " MiB";
    }
}

TEST(XpcDecodeMemoryTest, TheLargestLegitimateMessageDecodesAtAboutItsSize)
{
    const Bytes frame = SettingsWithProfile();
    ASSERT_EQ(frame.size(), kFrame + 4);
    const Outcome outcome = Decode(frame);
    ASSERT_EQ(outcome.state, XpcFrameDecoder::State::Message) << outcome.error;
    EXPECT_LE(outcome.peak, 3 * kFrame) << outcome.peak / (1024 * 1024) << " MiB";
}

TEST(XpcDecodeMemoryTest, TheBudgetGrowsWithTheFrame)
{
    // A small message whose few entries cost more than their bytes decodes; the same values, repeated past what
    // the budget allows for their frame, do not.
    const auto withEntries = [](size_t count) {
        Writer w;
        w.tag(kDict).u32(static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i) {
            w.u32(4);
            for (int s = 21; s >= 0; s -= 7)
                w.out.push_back(static_cast<uint8_t>((i >> s) & 0x7f));
            w.tag(kAbsent);
        }
        return w.out;
    };
    const Bytes few = withEntries(100);
    EXPECT_TRUE(XpcFrameCodec::decodePayload(few).ok());
    const Bytes many = withEntries(100000);
    const auto refused = XpcFrameCodec::decodePayload(many);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("a frame of " + std::to_string(many.size())
                  + " bytes decodes to more than its memory budget of "
                  + std::to_string(XpcLimits::decodeBudget(many.size())) + " bytes"),
        std::string::npos)
        << refused.status().message();
}

} // namespace
} // namespace corvantis
