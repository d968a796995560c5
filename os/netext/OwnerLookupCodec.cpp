/*
 * Turns owner-lookup requests and replies into little-endian byte layouts and back. A request is
 * always kRequestSize bytes. A reply is a header of kReplyHeaderSize bytes, then the command name,
 * then one text: either the executable path or the message. Each encoder checks its input with the
 * same rule functions (RequestFits, ReplyFits) that its decoder applies after parsing. Decoders
 * also refuse an unknown version, unknown flag bits and any length that does not match the byte
 * count.
 */
#include "os/netext/OwnerLookupCodec.h"

#include <cstring>

namespace corvantis::owner_lookup {

namespace {

constexpr uint8_t kEveryone = 1;
constexpr uint8_t kHasMarks = 1;
constexpr uint8_t kHasExecutable = 2;

// Writes the low sizeof(Number) bytes of value at offset, least significant first:
// Put<uint16_t>(out, 12, 0x0102) stores 0x02 at 12 and 0x01 at 13. The caller sizes out
// beforehand; nothing here grows it.
template <typename Number> void Put(std::vector<uint8_t>& out, std::size_t offset, Number value)
{
    for (std::size_t i = 0; i < sizeof(Number); ++i)
        out[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// The inverse of Put. std::span's [] does not check bounds, so callers check the span's size
// before any call.
template <typename Number> Number Get(std::span<const uint8_t> in, std::size_t offset)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i)
        value |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
    return static_cast<Number>(value);
}

// Judges a kind only by its numeric value lying between HolderOf and MarksOf, so a byte from the
// wire is checked before it is cast to Kind.
bool KnownKind(uint8_t kind)
{
    return kind >= static_cast<uint8_t>(Kind::HolderOf) && kind <= static_cast<uint8_t>(Kind::MarksOf);
}

// The fields a request of its kind must fill, and those it must leave 0.
bool RequestFits(const Request& request)
{
    switch (request.kind) {
    case Kind::HolderOf:
        return request.inode != 0 && request.pid == 0 && request.processes == 0;
    case Kind::KnownHolderOf:
        return request.inode != 0 && request.pid == 0 && !request.everyone;
    case Kind::MarksOf:
        // A MarksOf request names one process by pid alone; uid, inode, processes and everyone
        // must stay 0.
        return request.uid == 0 && request.inode == 0 && request.pid > 0 && request.processes == 0 && !request.everyone;
    }
    return false;
}

bool HasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// The rules a reply keeps, whichever side checks them.
bool ReplyFits(const Reply& reply)
{
    if (!KnownKind(static_cast<uint8_t>(reply.kind)))
        return false;
    // Found carries a positive pid and either marks or a positive errnum saying why they are
    // missing. None carries nothing and cannot answer MarksOf. Failed carries only a positive
    // errnum, with an optional message.
    switch (reply.outcome) {
    case Outcome::Found:
        if (reply.pid <= 0 || reply.errnum < 0)
            return false;
        // Marks or the reason they are missing, never both.
        if (reply.marks.has_value() == (reply.errnum != 0))
            return false;
        if (reply.marks && !reply.message.empty())
            return false;
        break;
    case Outcome::None:
        if (reply.kind == Kind::MarksOf || reply.pid != 0 || reply.errnum != 0 || reply.marks || !reply.message.empty())
            return false;
        break;
    case Outcome::Failed:
        if (reply.pid != 0 || reply.errnum <= 0 || reply.marks)
            return false;
        break;
    default:
        return false;
    }
    // When an executable is present it must be non-empty; both texts are bounded and free of NUL
    // bytes.
    if (reply.marks) {
        const Marks& marks = *reply.marks;
        if (marks.command.size() > kMaxCommand || HasNul(marks.command))
            return false;
        if (marks.executable
            && (marks.executable->empty() || marks.executable->size() > kMaxText || HasNul(*marks.executable)))
            return false;
    }
    return true;
}

} // namespace

// Byte 0 is the version, 1 the kind, 2 the everyone flag and 3 zero. Then uid sits at 4, inode at
// 8, pid at 16 and processes at 20, all little-endian; the pid's bits travel as uint32_t.
std::optional<std::vector<uint8_t>> EncodeRequest(const Request& request)
{
    if (!KnownKind(static_cast<uint8_t>(request.kind)) || !RequestFits(request))
        return std::nullopt;
    std::vector<uint8_t> out(kRequestSize, 0);
    out[0] = kVersion;
    out[1] = static_cast<uint8_t>(request.kind);
    out[2] = request.everyone ? kEveryone : 0;
    Put<uint32_t>(out, 4, request.uid);
    Put<uint64_t>(out, 8, request.inode);
    Put<uint32_t>(out, 16, static_cast<uint32_t>(request.pid));
    Put<uint32_t>(out, 20, request.processes);
    return out;
}

std::optional<Request> DecodeRequest(std::span<const uint8_t> bytes)
{
    // Byte 2 may hold only the everyone bit and byte 3 must be 0, so unknown bits are refused
    // rather than ignored.
    if (bytes.size() != kRequestSize || bytes[0] != kVersion || !KnownKind(bytes[1]) || (bytes[2] & ~kEveryone) != 0
        || bytes[3] != 0)
        return std::nullopt;
    Request request;
    request.kind = static_cast<Kind>(bytes[1]);
    request.everyone = (bytes[2] & kEveryone) != 0;
    request.uid = Get<uint32_t>(bytes, 4);
    request.inode = Get<uint64_t>(bytes, 8);
    request.pid = static_cast<int32_t>(Get<uint32_t>(bytes, 16));
    request.processes = Get<uint32_t>(bytes, 20);
    // The per-kind field rules run again on the decoded values, so a well-formed but inconsistent
    // request fails here.
    if (!RequestFits(request))
        return std::nullopt;
    return request;
}

std::optional<std::vector<uint8_t>> EncodeReply(const Reply& given)
{
    // A long message is cut to kMaxText on a copy instead of refusing the reply; the caller's
    // reply is left as it was.
    Reply reply = given;
    if (reply.message.size() > kMaxText)
        reply.message.resize(kMaxText);
    if (!ReplyFits(reply))
        return std::nullopt;
    const std::string command = reply.marks ? reply.marks->command : std::string();
    // Only one text travels: the executable when the marks have one, else the message. ReplyFits
    // requires an empty message whenever marks are present, so marks without an executable send no
    // text.
    const std::string& text = reply.marks && reply.marks->executable ? *reply.marks->executable : reply.message;
    // The size is the header plus both texts: command "sh" with executable "/bin/sh" gives
    // kReplyHeaderSize + 9 bytes. Header bytes not written below stay 0, which the decoder demands
    // of a reply without marks.
    std::vector<uint8_t> out(kReplyHeaderSize + command.size() + text.size(), 0);
    out[0] = kVersion;
    out[1] = static_cast<uint8_t>(reply.kind);
    out[2] = static_cast<uint8_t>(reply.outcome);
    out[3] = static_cast<uint8_t>(
        (reply.marks ? kHasMarks : 0) | (reply.marks && reply.marks->executable ? kHasExecutable : 0));
    Put<uint32_t>(out, 4, static_cast<uint32_t>(reply.errnum));
    Put<uint32_t>(out, 8, static_cast<uint32_t>(reply.pid));
    Put<uint16_t>(out, 12, static_cast<uint16_t>(command.size()));
    Put<uint16_t>(out, 14, static_cast<uint16_t>(text.size()));
    if (reply.marks) {
        Put<uint64_t>(out, 16, reply.marks->startTime);
        // Each layout entry takes 8 bytes from offset 24, so the header has to reach 24 + 8 *
        // layout.size().
        for (std::size_t i = 0; i < reply.marks->layout.size(); ++i)
            Put<uint64_t>(out, 24 + 8 * i, reply.marks->layout[i]);
    }
    std::memcpy(out.data() + kReplyHeaderSize, command.data(), command.size());
    std::memcpy(out.data() + kReplyHeaderSize + command.size(), text.data(), text.size());
    return out;
}

std::optional<Reply> DecodeReply(std::span<const uint8_t> bytes)
{
    // Checks the fixed header before any length is read: a size between the header and
    // kMaxReplySize, a known version and kind, an outcome no higher than Failed, and only the two
    // known flag bits.
    if (bytes.size() < kReplyHeaderSize || bytes.size() > kMaxReplySize || bytes[0] != kVersion || !KnownKind(bytes[1])
        || bytes[2] > static_cast<uint8_t>(Outcome::Failed) || (bytes[3] & ~(kHasMarks | kHasExecutable)) != 0)
        return std::nullopt;
    const uint8_t flags = bytes[3];
    const bool hasMarks = (flags & kHasMarks) != 0;
    const bool hasExecutable = (flags & kHasExecutable) != 0;
    if (hasExecutable && !hasMarks)
        return std::nullopt;
    const std::size_t commandLength = Get<uint16_t>(bytes, 12);
    const std::size_t textLength = Get<uint16_t>(bytes, 14);
    // The byte count must equal the header plus both lengths, so trailing or missing bytes refuse
    // the reply and the text reads below stay inside the span.
    if (commandLength > kMaxCommand || textLength > kMaxText
        || bytes.size() != kReplyHeaderSize + commandLength + textLength)
        return std::nullopt;
    Reply reply;
    reply.kind = static_cast<Kind>(bytes[1]);
    reply.outcome = static_cast<Outcome>(bytes[2]);
    reply.errnum = static_cast<int32_t>(Get<uint32_t>(bytes, 4));
    reply.pid = static_cast<int32_t>(Get<uint32_t>(bytes, 8));
    const auto* text = reinterpret_cast<const char*>(bytes.data() + kReplyHeaderSize);
    if (hasMarks) {
        Marks marks;
        marks.startTime = Get<uint64_t>(bytes, 16);
        for (std::size_t i = 0; i < marks.layout.size(); ++i)
            marks.layout[i] = Get<uint64_t>(bytes, 24 + 8 * i);
        marks.command.assign(text, commandLength);
        if (hasExecutable)
            marks.executable = std::string(text + commandLength, textLength);
        else if (textLength != 0)
            return std::nullopt;
        reply.marks = std::move(marks);
    } else {
        // Without marks there is no command name, and the unused fields stay 0.
        if (commandLength != 0)
            return std::nullopt;
        for (std::size_t offset = 16; offset < kReplyHeaderSize; ++offset)
            if (bytes[offset] != 0)
                return std::nullopt;
        reply.message.assign(text, textLength);
    }
    // Applies the same outcome and text rules that EncodeReply checked before sending.
    if (!ReplyFits(reply))
        return std::nullopt;
    return reply;
}

} // namespace corvantis::owner_lookup
