// libFuzzer target for the application's single-instance hand-over, which any process of the user can send to the
// running copy: any bytes, taken as a growing prefix as they would arrive, give "need more", a hand-over or
// "invalid", never a read past them; a complete one holds at most the allowed paths, each within bounds and free
// of NUL, and encodes back to the bytes it was read from.

#include "app/SingleInstance.h"

#include "fuzz/FuzzCheck.h"

#include <string>
#include <string_view>
#include <vector>

using namespace corvantis;
using corvantis::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Prefixes, as a socket delivers them: the answer never goes back from complete or invalid.
    SingleInstance::Decoded last = SingleInstance::Decoded::NeedMore;
    const size_t step = size > 64 ? size / 16 : 1;
    for (size_t end = 0; end <= size; end += step) {
        std::vector<std::string> paths;
        const auto decoded = SingleInstance::decodeHandOver(std::string_view(bytes).substr(0, end), paths);
        if (last != SingleInstance::Decoded::NeedMore)
            check(decoded == last);
        last = decoded;
    }
    std::vector<std::string> paths;
    if (SingleInstance::decodeHandOver(bytes, paths) != SingleInstance::Decoded::Complete)
        return 0;
    check(paths.size() <= SingleInstance::kMaxPaths);
    for (const std::string& path : paths) {
        check(!path.empty() && path.size() <= SingleInstance::kMaxPathBytes);
        check(path.find('\0') == std::string::npos);
    }
    const std::string encoded = SingleInstance::encodeHandOver(paths);
    check(bytes.compare(0, encoded.size(), encoded) == 0);
    return 0;
}
