#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis::test {

// Payload bytes written by hand, so the decoder is checked against the documented format, not against our own
// encoder.
struct XpcPayloadWriter {
    std::vector<uint8_t> out;
    XpcPayloadWriter& tag(uint8_t t)
    {
        out.push_back(t);
        return *this;
    }
    XpcPayloadWriter& u32(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    XpcPayloadWriter& raw(const std::string& s)
    {
        out.insert(out.end(), s.begin(), s.end());
        return *this;
    }
    XpcPayloadWriter& str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
    // The frame: header and payload.
    std::vector<uint8_t> frame() const
    {
        XpcPayloadWriter w;
        w.out.reserve(out.size() + 4);
        w.u32(static_cast<uint32_t>(out.size()));
        w.out.insert(w.out.end(), out.begin(), out.end());
        return w.out;
    }
};

} // namespace corvantis::test
