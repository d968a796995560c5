#include "platform/Assert.h"

#include "platform/SystemLog.h"

#include <cstdio>
#include <cstdlib>

namespace corvantis::assert_detail {

void fail(const char* file, int line, const char* function, const char* condition, const std::string& message) noexcept
{
    // The lines logged before the failure come out before it, and the abort would drop them. Written with fprintf
    // rather than WriteStandardErrorLine, which builds a string: a failing program may have no memory left.
    FlushSystemLog();
    std::fprintf(stderr, "%s:%d: %s: Assertion failed: (%s): %s\n", file, line, function, condition, message.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace corvantis::assert_detail
