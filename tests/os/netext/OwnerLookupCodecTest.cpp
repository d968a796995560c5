/*
 * Checks the binary codec for owner lookups: good requests and replies must come back unchanged
 * from encode and decode, and malformed frames must fail to decode. Each bad case starts from a
 * good encoding and changes one byte or the length, so that it breaks one rule only. Requests have
 * the fixed size kRequestSize. Replies are a header of kReplyHeaderSize followed by text, and no
 * reply may exceed kMaxReplySize. The tests also show the encoder refusing some of the values the
 * decoder rejects.
 */
#include "os/netext/OwnerLookupCodec.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace corvantis::owner_lookup {
namespace {

// Each int is narrowed to a byte, so literal lists can mix decimal and hex without casts; values
// above 255 would wrap.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int value : values)
        out.push_back(static_cast<uint8_t>(value));
    return out;
}

// A request of HolderOf for uid 1000, inode 0x0102030405060708, as the wire carries it.
std::vector<uint8_t> HolderRequestBytes()
{
    return Bytes({ 1, 1, 0, 0, 0xE8, 0x03, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0 });
}

Reply FoundWithMarks()
{
    Marks marks;
    marks.startTime = 123456;
    marks.command = "python3";
    // Each layout slot gets a distinct value, so a codec that swapped or dropped slots would fail
    // the equality check.
    for (std::size_t i = 0; i < marks.layout.size(); ++i)
        marks.layout[i] = 0x7f0000000000 + i;
    marks.executable = "/usr/bin/python3.11";
    // The positional fields are kind, outcome, error number, message, pid and marks, as the other
    // replies in this file use them; 4321 is the pid.
    return Reply { Kind::HolderOf, Outcome::Found, 0, {}, 4321, marks };
}

TEST(OwnerLookupCodec, GoodRequestsRoundTripAndBadOnesDoNotDecode)
{
    const std::vector<uint8_t> good = HolderRequestBytes();
    const std::optional<Request> decoded = DecodeRequest(good);
    ASSERT_TRUE(decoded);
    // The fields are kind, uid, inode, pid, count and a flag. The good frame must decode to
    // exactly this request and re-encode to the same bytes.
    EXPECT_EQ(*decoded, (Request { Kind::HolderOf, 1000, 0x0102030405060708, 0, 0, false }));
    EXPECT_EQ(EncodeRequest(*decoded), good);

    // Edge values the codec accepts: the flag set on HolderOf, KnownHolderOf with uid 4000000000
    // and count UINT32_MAX, and MarksOf that carries only a pid.
    const Request goodOnes[] = {
        { Kind::HolderOf, 1000, 42, 0, 0, true },
        { Kind::KnownHolderOf, 0, 42, 0, 4, false },
        { Kind::KnownHolderOf, 4000000000u, 42, 0, UINT32_MAX, false },
        { Kind::MarksOf, 0, 0, 99, 0, false },
    };
    for (const Request& request : goodOnes) {
        const auto bytes = EncodeRequest(request);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), kRequestSize);
        EXPECT_EQ(DecodeRequest(*bytes), request);
    }

    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Bad> bad;
    // Each call copies the good frame and overwrites a single byte, so each case breaks exactly
    // one rule.
    const auto changed = [&](const char* name, std::size_t offset, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[offset] = value;
        bad.push_back({ name, bytes });
    };
    bad.push_back({ "empty", {} });
    bad.push_back({ "one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1) });
    {
        std::vector<uint8_t> longer = good;
        longer.push_back(0);
        bad.push_back({ "one byte more", longer });
    }
    // The offsets, as the case names give them: 0 version, 1 kind, 2 flags, 3 reserved, 8 to 15
    // inode, 16 pid, 20 count.
    changed("version 0", 0, 0);
    changed("version 2", 0, 2);
    changed("kind 0", 1, 0);
    changed("kind 4", 1, 4);
    // Flag value 2 is unknown, while value 1 is the flag a HolderOf request may carry.
    changed("an unknown flag", 2, 2);
    changed("reserved not 0", 3, 0x80);
    changed("a pid in HolderOf", 16, 1);
    changed("a count in HolderOf", 20, 1);
    {
        std::vector<uint8_t> noInode = good;
        std::fill(noInode.begin() + 8, noInode.begin() + 16, 0);
        bad.push_back({ "inode 0", noInode });
    }
    {
        // MarksOf with a pid below 1, and MarksOf that carries an inode.
        std::vector<uint8_t> marks = *EncodeRequest({ Kind::MarksOf, 0, 0, 99, 0, false });
        std::vector<uint8_t> negative = marks;
        // Four 0xFF bytes in the 32-bit pid field read as -1.
        negative[16] = 0xFF, negative[17] = 0xFF, negative[18] = 0xFF, negative[19] = 0xFF;
        bad.push_back({ "MarksOf pid -1", negative });
        std::vector<uint8_t> withInode = marks;
        withInode[8] = 1;
        bad.push_back({ "MarksOf with an inode", withInode });
        std::vector<uint8_t> everyone = marks;
        // The flag that HolderOf may carry is refused on MarksOf.
        everyone[2] = 1;
        bad.push_back({ "MarksOf for everyone", everyone });
    }
    for (const Bad& frame : bad)
        EXPECT_FALSE(DecodeRequest(frame.bytes)) << frame.name;

    // The encoder refuses what the decoder would.
    EXPECT_FALSE(EncodeRequest({ Kind::HolderOf, 1, 0, 0, 0, false }));
    EXPECT_FALSE(EncodeRequest({ Kind::MarksOf, 0, 0, 0, 0, false }));
    EXPECT_FALSE(EncodeRequest({ static_cast<Kind>(9), 0, 1, 0, 0, false }));
    EXPECT_FALSE(EncodeRequest({ Kind::KnownHolderOf, 0, 1, 0, 4, true }));
}

TEST(OwnerLookupCodec, GoodRepliesRoundTrip)
{
    // With no executable and the layout reset to zeros, the optional parts must come back absent
    // rather than as defaults.
    Reply withoutExecutable = FoundWithMarks();
    withoutExecutable.marks->executable.reset();
    withoutExecutable.marks->layout = {};
    Reply longest = FoundWithMarks();
    // The longest text that is accepted: a command of kMaxCommand bytes and an executable of a
    // slash plus kMaxText - 1 bytes, exactly kMaxText; together they must still fit within
    // kMaxReplySize.
    longest.marks->command = std::string(kMaxCommand, 'c');
    longest.marks->executable = "/" + std::string(kMaxText - 1, 'p');
    // Found may also carry an error and message, as the ESRCH case shows; the Failed cases carry
    // an error and pid 0, and a Failed MarksOf reply may have an empty message.
    const Reply goodOnes[] = {
        FoundWithMarks(),
        withoutExecutable,
        longest,
        { Kind::KnownHolderOf, Outcome::None, 0, {}, 0, std::nullopt },
        { Kind::HolderOf, Outcome::Found, ESRCH, "cannot read /proc/4321/task/4321/stat: No such process", 4321,
            std::nullopt },
        { Kind::HolderOf, Outcome::Failed, EMFILE, "cannot open /proc/77/fd: Too many open files", 0, std::nullopt },
        { Kind::MarksOf, Outcome::Failed, ESRCH, "", 0, std::nullopt },
    };
    for (const Reply& reply : goodOnes) {
        const auto bytes = EncodeReply(reply);
        ASSERT_TRUE(bytes) << reply.message;
        EXPECT_LE(bytes->size(), kMaxReplySize);
        const auto decoded = DecodeReply(*bytes);
        ASSERT_TRUE(decoded) << reply.message;
        EXPECT_EQ(*decoded, reply);
    }
    // An error's message past the bound is cut; names and paths are never cut.
    Reply wordy { Kind::HolderOf, Outcome::Failed, EIO, std::string(kMaxText + 10, 'm'), 0, std::nullopt };
    const auto cut = DecodeReply(EncodeReply(wordy).value());
    ASSERT_TRUE(cut);
    // Only the first kMaxText bytes of the message survive.
    EXPECT_EQ(cut->message, std::string(kMaxText, 'm'));
    Reply tooLong = FoundWithMarks();
    tooLong.marks->executable = "/" + std::string(kMaxText, 'p');
    // An executable one byte past kMaxText makes encoding fail instead of being cut.
    EXPECT_FALSE(EncodeReply(tooLong));
}

TEST(OwnerLookupCodec, BadRepliesDoNotDecode)
{
    // There are three bases, a Found reply with marks, a None reply and a Failed reply, so each
    // rule is broken on the kind of reply it applies to.
    const std::vector<uint8_t> good = EncodeReply(FoundWithMarks()).value();
    const std::vector<uint8_t> none = EncodeReply({ Kind::HolderOf, Outcome::None, 0, {}, 0, std::nullopt }).value();
    const std::vector<uint8_t> failed
        = EncodeReply({ Kind::HolderOf, Outcome::Failed, EMFILE, "out", 0, std::nullopt }).value();
    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Bad> bad;
    const auto changed = [&](const char* name, const std::vector<uint8_t>& base, std::size_t offset, uint8_t value) {
        std::vector<uint8_t> bytes = base;
        bytes[offset] = value;
        bad.push_back({ name, bytes });
    };
    // The None reply carries no text, so its last byte lies inside the header.
    bad.push_back({ "shorter than its header", std::vector<uint8_t>(none.begin(), none.end() - 1) });
    bad.push_back({ "one byte past its lengths", [&] {
                       auto bytes = good;
                       bytes.push_back('x');
                       return bytes;
                   }() });
    bad.push_back({ "one byte short of its lengths", std::vector<uint8_t>(good.begin(), good.end() - 1) });
    // A zero-filled frame one byte over kMaxReplySize is refused whatever its content.
    bad.push_back({ "past the largest reply", std::vector<uint8_t>(kMaxReplySize + 1, 0) });
    changed("version 0", good, 0, 0);
    changed("kind 0", good, 1, 0);
    changed("kind 7", good, 1, 7);
    changed("outcome 3", good, 2, 3);
    // Byte 3 holds the flags; the next case shows 2 as the executable flag, which is refused on a
    // reply without marks.
    changed("an unknown flag", good, 3, 0x07);
    changed("an executable without marks", none, 3, 2);
    // Byte 4 is the error number, which a Found reply with marks must not carry.
    changed("marks with an error", good, 4, EIO);
    {
        std::vector<uint8_t> bytes = good;
        // Bytes 8 to 11 are the pid, so zeroing them gives a Found reply with pid 0.
        std::fill(bytes.begin() + 8, bytes.begin() + 12, 0);
        bad.push_back({ "Found with pid 0", bytes });
    }
    changed("None with a pid", none, 8, 5);
    changed("None with an error", none, 4, EIO);
    changed("Failed without an error", failed, 4, 0);
    changed("Failed with a pid", failed, 8, 1);
    // Offset 16 is the start time, which is refused on a None reply.
    changed("None with a start time", none, 16, 1);
    // kReplyHeaderSize + 1 falls inside "python3", and the frame's last byte ends the executable,
    // so the command comes before the executable; a NUL in either is refused.
    changed("a NUL in the command", good, kReplyHeaderSize + 1, 0);
    changed("a NUL in the executable", good, good.size() - 1, 0);
    {
        // A command length past its bound, the frame grown to match.
        std::vector<uint8_t> bytes = good;
        // Byte 12 is the command length, and the inserted bytes keep the frame length consistent,
        // so only the bound is broken.
        bytes[12] = kMaxCommand + 1;
        bytes.insert(bytes.begin() + kReplyHeaderSize, kMaxCommand + 1 - FoundWithMarks().marks->command.size(), 'c');
        bad.push_back({ "command past its bound", bytes });
    }
    {
        // Marks without an executable that still carry text.
        Reply reply = FoundWithMarks();
        reply.marks->executable.reset();
        std::vector<uint8_t> bytes = EncodeReply(reply).value();
        // Byte 14 starts the executable length; one byte of text is appended while the reply has
        // no executable.
        bytes[14] = 1;
        bytes.push_back('x');
        bad.push_back({ "text without an executable", bytes });
    }
    {
        // An empty executable path.
        std::vector<uint8_t> bytes = good;
        const std::size_t textLength = FoundWithMarks().marks->executable->size();
        bytes.resize(bytes.size() - textLength);
        // Zeroing bytes 14 and 15 and cutting the path keeps all lengths consistent, so only the
        // empty path is left to be refused.
        bytes[14] = 0;
        bytes[15] = 0;
        bad.push_back({ "an empty executable", bytes });
    }
    {
        std::vector<uint8_t> bytes
            = EncodeReply({ Kind::MarksOf, Outcome::Failed, ESRCH, "", 0, std::nullopt }).value();
        // A valid Failed MarksOf reply becomes None with error 0, which shows that MarksOf may not
        // answer None.
        bytes[2] = static_cast<uint8_t>(Outcome::None);
        bytes[4] = 0;
        bad.push_back({ "None for MarksOf", bytes });
    }
    for (const Bad& frame : bad)
        EXPECT_FALSE(DecodeReply(frame.bytes)) << frame.name;
    // The encoder also refuses Found with pid 0.
    EXPECT_FALSE(EncodeReply({ Kind::HolderOf, Outcome::Found, 0, {}, 0, std::nullopt })) << "Found without pid";
}

} // namespace
} // namespace corvantis::owner_lookup
