/*
 * Turns message dictionaries into length-prefixed frames and back, and cuts a byte stream into
 * such frames. Encoder appends big-endian tagged values after four placeholder header bytes that
 * finish() fills with the payload length. Decoder walks a payload with a cursor, checking bounds,
 * nesting, key order and a memory budget that is charged before each allocation. XpcFrameDecoder
 * buffers what feed() gives, reads a header at m_start, passes a complete payload to decodePayload
 * and moves m_start past it; after fail() stores an error, feed() ignores input and next() reports
 * that error.
 */
#include "os/xpc/XpcFrameCodec.h"

#include "platform/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvantis {

namespace {

// The one byte that starts every value on the wire; the decoder rejects any other byte, so these
// numbers cannot change without breaking peers.
enum Tag : uint8_t {
    kAbsent = 0x00,
    kInteger = 0x01,
    kFalse = 0x02,
    kTrue = 0x03,
    kReal = 0x04,
    kString = 0x05,
    kData = 0x06,
    kArray = 0x07,
    kDict = 0x08,
    kEndpoint = 0x09,
};

// Whatever the caller sets, recursion stays well inside a thread's stack.
constexpr size_t kHardMaxDepth = 512;

// The caller's limit capped by kHardMaxDepth: a maxDepth of 10000 becomes 512.
size_t effectiveDepth(const XpcLimits& limits)
{
    return std::min(limits.maxDepth, kHardMaxDepth);
}

// EBADMSG marks malformed content; size failures use EMSGSIZE instead.
Status fault(const std::string& message)
{
    return Status::error(EBADMSG, message);
}

class Encoder {
public:
    // The limit is capped at UINT32_MAX because the header holds only 32 bits of length; the four
    // header bytes are reserved now and written by finish().
    Encoder(const XpcLimits& limits)
        : m_maxBytes(std::min<size_t>(limits.maxFrameBytes, UINT32_MAX))
        , m_maxDepth(effectiveDepth(limits))
    {
        m_out.resize(XpcFrameCodec::kHeaderBytes);
    }

    // `depth` is the level of the container holding v, so a container found here sits at depth +
    // 1: with maxDepth 1 only the message dictionary itself fits, and a nested array fails on 2 >
    // 1.
    Status value(const XpcObject& v, size_t depth)
    {
        switch (v.type()) {
        case XpcObject::Type::Absent:
            byte(kAbsent);
            break;
        case XpcObject::Type::Integer:
            byte(kInteger);
            // A negative integer travels as its two's-complement bits; the decoder casts them
            // back, so -1 goes out as eight 0xFF bytes.
            u64(static_cast<uint64_t>(*v.integer()));
            break;
        case XpcObject::Type::Bool:
            byte(*v.boolean() ? kTrue : kFalse);
            break;
        case XpcObject::Type::Real: {
            uint64_t bits = 0;
            // The double's bit pattern is copied unchanged, so NaN payloads and negative zero
            // survive the round trip.
            std::memcpy(&bits, v.real(), sizeof bits);
            byte(kReal);
            u64(bits);
            break;
        }
        case XpcObject::Type::String:
            byte(kString);
            text(*v.string());
            break;
        case XpcObject::Type::Data:
            byte(kData);
            // Only the count is clamped; a block longer than UINT32_MAX still exceeds m_maxBytes,
            // so the checked() at the end fails it.
            u32(static_cast<uint32_t>(std::min<size_t>(v.data()->size(), UINT32_MAX)));
            bytes(v.data()->data(), v.data()->size());
            break;
        case XpcObject::Type::Endpoint: {
            const std::string& name = v.endpoint()->name;
            if (name.empty() || name.size() > XpcFrameCodec::kMaxEndpointName)
                return fault("an endpoint name must have 1 to 107 bytes, not " + std::to_string(name.size()));
            byte(kEndpoint);
            u32(static_cast<uint32_t>(name.size()));
            bytes(name.data(), name.size());
            break;
        }
        case XpcObject::Type::Array:
            if (depth + 1 > m_maxDepth)
                return tooDeep();
            byte(kArray);
            u32(static_cast<uint32_t>(std::min<size_t>(v.array()->size(), UINT32_MAX)));
            // Each item is checked on its own, so an oversized message stops as soon as it passes
            // the limit instead of after writing everything.
            for (const XpcObject& item : *v.array())
                if (Status s = checked(value(item, depth + 1)); !s.ok())
                    return s;
            break;
        case XpcObject::Type::Dict:
            // dict() does its own depth check and final size check.
            return dict(*v.dict(), depth);
        }
        // Scalars end here; the size check catches a long string or data block.
        return checked({});
    }

    // Serves the message itself (depth 0, level 1) as well as nested dictionaries.
    Status dict(const XpcDict& d, size_t depth)
    {
        if (depth + 1 > m_maxDepth)
            return tooDeep();
        byte(kDict);
        u32(static_cast<uint32_t>(std::min<size_t>(d.size(), UINT32_MAX)));
        // std::map orders keys by their bytes, as the format asks. Repairing a key could break that order or
        // make two keys equal, so keys are sent only as they are and must be valid UTF-8.
        for (const auto& [key, item] : d) {
            if (!isValidUtf8(key))
                return fault("a dictionary key is not valid UTF-8");
            u32(static_cast<uint32_t>(key.size()));
            bytes(key.data(), key.size());
            if (Status s = checked(value(item, depth + 1)); !s.ok())
                return s;
        }
        return checked({});
    }

    // Writes the payload length big-endian into the reserved bytes: a payload of 300 bytes gives
    // 00 00 01 2C. Moving m_out out leaves the encoder empty, so this is called once.
    Result<std::vector<uint8_t>> finish()
    {
        const size_t payload = m_out.size() - XpcFrameCodec::kHeaderBytes;
        if (payload > m_maxBytes)
            return tooBig();
        for (size_t i = 0; i < 4; ++i)
            m_out[i] = static_cast<uint8_t>(payload >> (24 - 8 * i));
        return std::move(m_out);
    }

private:
    // Compares only the payload, not the header, against the limit.
    Status checked(Status s)
    {
        if (s.ok() && m_out.size() - XpcFrameCodec::kHeaderBytes > m_maxBytes)
            return tooBig();
        return s;
    }
    Status tooBig()
    {
        return Status::error(
            EMSGSIZE, "the message exceeds the frame limit of " + std::to_string(m_maxBytes) + " bytes");
    }
    Status tooDeep() { return fault("the message nests deeper than " + std::to_string(m_maxDepth) + " levels"); }

    void byte(uint8_t b) { m_out.push_back(b); }
    // Most significant byte first, as the header and the decoder expect.
    void u32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            m_out.push_back(static_cast<uint8_t>(v >> shift));
    }
    void u64(uint64_t v)
    {
        for (int shift = 56; shift >= 0; shift -= 8)
            m_out.push_back(static_cast<uint8_t>(v >> shift));
    }
    void bytes(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        m_out.insert(m_out.end(), b, b + n);
    }
    // Valid text is copied as is. Otherwise each byte where decodeUtf8 finds no sequence becomes
    // one U+FFFD, and the sequences it does decode are kept: "a\xFFb" is sent as "a", U+FFFD, "b".
    // The repaired text can be longer than the original.
    void text(const std::string& s)
    {
        if (isValidUtf8(s)) {
            u32(static_cast<uint32_t>(s.size()));
            bytes(s.data(), s.size());
            return;
        }
        std::string repaired;
        uint32_t cp = 0;
        for (size_t i = 0; i < s.size();) {
            const size_t n = decodeUtf8(s, i, cp);
            if (n == 0) {
                appendUtf8(repaired, 0xFFFD);
                ++i;
            } else {
                repaired.append(s, i, n);
                i += n;
            }
        }
        u32(static_cast<uint32_t>(repaired.size()));
        bytes(repaired.data(), repaired.size());
    }

    const size_t m_maxBytes;
    const size_t m_maxDepth;
    std::vector<uint8_t> m_out;
};

// What a decoded value holds in memory beyond its slot: a dictionary entry is a tree node holding the key and
// the value, and each block on the heap carries the allocator's header.
constexpr size_t kHeapBlockCost = 2 * sizeof(void*);
constexpr size_t kEntryCost = sizeof(XpcDict::value_type) + 4 * sizeof(void*) + kHeapBlockCost;

// An empty block takes no heap memory; 10 bytes on a 64-bit build cost 10 + 16.
size_t heapCost(size_t bytes)
{
    return bytes == 0 ? 0 : bytes + kHeapBlockCost;
}

// Reads with a cursor m_pos into m_in. Every reader checks remaining() before touching bytes, so
// m_pos never passes the end of the span.
class Decoder {
public:
    // The budget comes from the whole payload: 1000 bytes give 4 × 1000 + 65536 = 69536 bytes of
    // decoded values.
    Decoder(std::span<const uint8_t> in, const XpcLimits& limits)
        : m_in(in)
        , m_maxDepth(effectiveDepth(limits))
        , m_budget(XpcLimits::decodeBudget(in.size()))
    {
    }

    // The message dictionary is read at depth 0, so its entries have depth 0 and a container among
    // them is at level 2. Bytes left over after it are an error, not ignored.
    Result<XpcDict> message()
    {
        uint8_t tag = 0;
        if (!byte(tag))
            return fault("the payload is empty");
        if (tag != kDict)
            return fault("the message is not a dictionary");
        XpcDict d;
        if (Status s = dict(d, 0); !s.ok())
            return s;
        if (m_pos != m_in.size())
            return fault(std::to_string(m_in.size() - m_pos) + " bytes follow the message");
        return d;
    }

private:
    Status value(XpcObject& out, size_t depth)
    {
        // Kept so an unknown tag can be reported at its own offset.
        const size_t at = m_pos;
        uint8_t tag = 0;
        if (!byte(tag))
            return truncated();
        switch (tag) {
        case kAbsent:
            out = XpcObject();
            return {};
        case kInteger: {
            uint64_t v = 0;
            if (!u64(v))
                return truncated();
            out = XpcObject(static_cast<long long>(v));
            return {};
        }
        case kFalse:
        case kTrue:
            out = XpcObject(tag == kTrue);
            return {};
        case kReal: {
            uint64_t bits = 0;
            if (!u64(bits))
                return truncated();
            double d = 0;
            std::memcpy(&d, &bits, sizeof d);
            out = XpcObject(d);
            return {};
        }
        case kString: {
            std::string s;
            if (Status st = text(s); !st.ok())
                return st;
            out = XpcObject(std::move(s));
            return {};
        }
        case kData:
            return data(out);
        case kEndpoint:
            return endpoint(out);
        case kArray:
            return array(out, depth);
        case kDict: {
            // Here `depth` is one less than the level of the enclosing container, so a dictionary
            // found here is at level depth + 2. With maxDepth 2, a dictionary inside the message
            // passes (0 + 2), but one inside that fails (1 + 2).
            if (depth + 2 > m_maxDepth)
                return tooDeep();
            XpcDict d;
            if (Status s = dict(d, depth + 1); !s.ok())
                return s;
            out = XpcObject(std::move(d));
            return {};
        }
        default:
            return fault("unknown type tag " + std::to_string(tag) + " at offset " + std::to_string(at));
        }
    }

    Status data(XpcObject& out)
    {
        uint32_t n = 0;
        // The length is checked against what is left before the budget is charged or any byte is
        // copied.
        if (!u32(n) || remaining() < n)
            return truncated();
        if (!charge(heapCost(n)))
            return overBudget();
        out = XpcObject(PlistData(m_in.begin() + m_pos, m_in.begin() + m_pos + n));
        m_pos += n;
        return {};
    }

    Status endpoint(XpcObject& out)
    {
        uint32_t n = 0;
        if (!u32(n) || remaining() < n)
            return truncated();
        // The same bounds as the encoder, checked before the budget is charged.
        if (n == 0 || n > XpcFrameCodec::kMaxEndpointName)
            return fault("an endpoint name of " + std::to_string(n) + " bytes");
        // One byte more for the string's terminator.
        if (!charge(heapCost(size_t { n } + 1)))
            return overBudget();
        XpcEndpoint e;
        e.name.assign(reinterpret_cast<const char*>(m_in.data() + m_pos), n);
        m_pos += n;
        out = XpcObject(std::move(e));
        return {};
    }

    // An array at `depth`; its items nest one level deeper.
    Status array(XpcObject& out, size_t depth)
    {
        // The array's own level, matching the rule used for dictionaries.
        if (depth + 2 > m_maxDepth)
            return tooDeep();
        uint32_t n = 0;
        if (!u32(n))
            return truncated();
        // Every value takes at least one byte: a count beyond what is left is a lie, caught before any
        // memory is reserved for it.
        if (n > remaining())
            return truncated();
        // All n slots are charged before the vector is built, so a large count of one-byte values
        // runs out of budget instead of allocating.
        if (!charge(heapCost(size_t { n } * sizeof(XpcObject))))
            return overBudget();
        XpcArray items(n);
        for (XpcObject& item : items)
            if (Status s = value(item, depth + 1); !s.ok())
                return s;
        out = XpcObject(std::move(items));
        return {};
    }

    Status dict(XpcDict& d, size_t depth)
    {
        uint32_t n = 0;
        if (!u32(n))
            return truncated();
        // Dividing avoids overflow in n × 5: with 20 bytes left, at most 4 entries can follow.
        if (n > remaining() / 5) // a key length and a tag at the least
            return truncated();
        // Points into a map node, which does not move when later entries are inserted.
        const std::string* previous = nullptr;
        for (uint32_t i = 0; i < n; ++i) {
            // Each entry is charged before its key is read, so many tiny entries fail early.
            if (!charge(kEntryCost))
                return overBudget();
            std::string key;
            if (Status s = text(key); !s.ok())
                return s;
            // std::string compares as unsigned bytes, the same order the encoder's map uses. The
            // strict test rejects both a repeated key and a descending one.
            if (previous && !(*previous < key))
                return fault("dictionary keys are repeated or out of order");
            XpcObject item;
            if (Status s = value(item, depth); !s.ok())
                return s;
            // Keys arrive ascending, so hinting the end puts each entry in place without a search.
            auto it = d.emplace_hint(d.end(), std::move(key), std::move(item));
            previous = &it->first;
        }
        return {};
    }

    Status text(std::string& out)
    {
        uint32_t n = 0;
        if (!u32(n) || remaining() < n)
            return truncated();
        // Short texts live inside the string object itself.
        if (n >= sizeof(std::string) / 2 && !charge(heapCost(size_t { n } + 1)))
            return overBudget();
        out.assign(reinterpret_cast<const char*>(m_in.data() + m_pos), n);
        m_pos += n;
        // Unlike the encoder, the decoder rejects bad text instead of repairing it.
        if (!isValidUtf8(out))
            return fault("a string is not valid UTF-8");
        return {};
    }

    size_t remaining() const { return m_in.size() - m_pos; }
    bool byte(uint8_t& b)
    {
        if (remaining() < 1)
            return false;
        b = m_in[m_pos++];
        return true;
    }
    // Returns false without moving the cursor when fewer than four bytes remain.
    bool u32(uint32_t& v)
    {
        if (remaining() < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | m_in[m_pos++];
        return true;
    }
    bool u64(uint64_t& v)
    {
        if (remaining() < 8)
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | m_in[m_pos++];
        return true;
    }
    // Takes `cost` bytes from what the message may take in memory once decoded; false when that is used up.
    bool charge(size_t cost)
    {
        if (cost > m_budget)
            return false;
        m_budget -= cost;
        return true;
    }
    Status truncated() { return fault("the payload ends inside a value"); }
    Status tooDeep() { return fault("the message nests deeper than " + std::to_string(m_maxDepth) + " levels"); }
    Status overBudget()
    {
        // Recomputes the full budget for the message, since m_budget has been drawn down by now.
        return Status::error(EMSGSIZE,
            "a frame of " + std::to_string(m_in.size()) + " bytes decodes to more than its memory budget of "
                + std::to_string(XpcLimits::decodeBudget(m_in.size())) + " bytes");
    }

    std::span<const uint8_t> m_in;
    size_t m_pos = 0;
    const size_t m_maxDepth;
    size_t m_budget;
};

} // namespace

Result<std::vector<uint8_t>> XpcFrameCodec::encode(const XpcDict& message, const XpcLimits& limits)
{
    Encoder encoder(limits);
    if (Status s = encoder.dict(message, 0); !s.ok())
        return s;
    return encoder.finish();
}

Result<XpcDict> XpcFrameCodec::decodePayload(std::span<const uint8_t> payload, const XpcLimits& limits)
{
    // The size is checked before decoding, so the budget is computed from a bounded size.
    if (payload.size() > limits.maxFrameBytes)
        return Status::error(EMSGSIZE,
            "a frame of " + std::to_string(payload.size()) + " bytes exceeds the limit of "
                + std::to_string(limits.maxFrameBytes));
    // Decoder::message does not check the depth of the message dictionary itself, which is level
    // 1, so a limit of 0 must fail here.
    if (effectiveDepth(limits) < 1)
        return fault("the message nests deeper than 0 levels");
    return Decoder(payload, limits).message();
}

XpcFrameDecoder::XpcFrameDecoder(XpcLimits limits)
    : m_limits(limits)
{
}

// After an error, input is dropped. The consumed prefix is erased only when it is at least half
// the buffer, so each byte moves a bounded number of times: with 100 bytes buffered and m_start at
// 60, 60 bytes go and 40 stay.
void XpcFrameDecoder::feed(std::span<const uint8_t> bytes)
{
    if (!m_error.empty())
        return;
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

XpcFrameDecoder::Outcome XpcFrameDecoder::next()
{
    Outcome outcome;
    if (!m_error.empty()) {
        outcome.state = State::Error;
        outcome.error = m_error;
        return outcome;
    }
    if (buffered() < XpcFrameCodec::kHeaderBytes)
        return outcome;
    const uint8_t* head = m_buffer.data() + m_start;
    // A big-endian length, as finish() writes it.
    const size_t length = (size_t { head[0] } << 24) | (size_t { head[1] } << 16) | (size_t { head[2] } << 8) | head[3];
    // An empty or oversized payload fails on its header, so the decoder never waits for or buffers
    // its bytes.
    if (length == 0 || length > m_limits.maxFrameBytes)
        return fail(length == 0 ? std::string("the payload is empty")
                                : "a frame of " + std::to_string(length) + " bytes exceeds the limit of "
                    + std::to_string(m_limits.maxFrameBytes));
    if (buffered() - XpcFrameCodec::kHeaderBytes < length)
        return outcome;
    auto decoded
        = XpcFrameCodec::decodePayload(std::span<const uint8_t>(head + XpcFrameCodec::kHeaderBytes, length), m_limits);
    // The frame is consumed before the result is looked at; on failure, fail() drops the buffer
    // anyway.
    m_start += XpcFrameCodec::kHeaderBytes + length;
    if (!decoded.ok())
        return fail(decoded.status().message());
    // Once everything is consumed, discard() resets m_start and may give the memory back.
    if (buffered() == 0)
        discard();
    outcome.state = State::Message;
    outcome.message = std::move(decoded.value());
    return outcome;
}

// The stored error makes later feed() calls drop input and later next() calls return it.
XpcFrameDecoder::Outcome XpcFrameDecoder::fail(std::string error)
{
    m_error = std::move(error);
    discard();
    Outcome outcome;
    outcome.state = State::Error;
    outcome.error = m_error;
    return outcome;
}

// Leaves m_error as it is, so calling this does not clear a failure.
void XpcFrameDecoder::discard()
{
    m_start = 0;
    // A large frame's buffer goes back to the allocator, not just emptied: an idle link keeps next to nothing.
    if (m_buffer.capacity() > kKeptCapacity)
        std::vector<uint8_t>().swap(m_buffer);
    else
        m_buffer.clear();
}

} // namespace corvantis
