#include "platform/ThreadName.h"

#include <pthread.h>
#include <utility>

namespace corvantis {

std::string kernelThreadName(const std::string& name)
{
    if (name.size() <= kMaxThreadNameBytes)
        return name;
    std::size_t end = kMaxThreadNameBytes;
    // Step back over continuation bytes (10xxxxxx) so that a multi-byte character is dropped whole.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

bool setCurrentThreadName(const std::string& name)
{
    // Pooled threads are named again for every task, most often with the name they have: that costs no call.
    thread_local std::string current;
    std::string kept = kernelThreadName(name);
    if (kept == current)
        return true;
    if (pthread_setname_np(pthread_self(), kept.c_str()) != 0)
        return false;
    current = std::move(kept);
    return true;
}

} // namespace corvantis
