// libFuzzer target for the owner lookup helper's messages: the only bytes the helper reads come from the engine, and
// the engine reads the helper's answers; neither side may crash, assert or read out of bounds on any frame. A frame
// that decodes must encode to the very same bytes.

#include "os/netext/OwnerLookupCodec.h"

#include "fuzz/FuzzCheck.h"

#include <algorithm>
#include <span>

using namespace corvantis::owner_lookup;
using corvantis::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    if (const auto request = DecodeRequest(bytes)) {
        const auto again = EncodeRequest(*request);
        check(again && again->size() == size && std::equal(again->begin(), again->end(), data));
    }
    if (const auto reply = DecodeReply(bytes)) {
        const auto again = EncodeReply(*reply);
        check(again && again->size() == size && std::equal(again->begin(), again->end(), data));
        check(DecodeReply(*again) == reply);
    }
    return 0;
}
