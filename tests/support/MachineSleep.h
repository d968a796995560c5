#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace corvantis::test {

// Makes the machine seem to sleep: inside a time namespace of its own the boot-time clock jumps by the given
// seconds while the monotonic clock stands, as both do across a suspend and resume.
using SleepMachine = std::function<void(int64_t seconds)>;

// Waits until a new whole second has begun on both the monotonic and the boot-time clock (at most about a
// second), so that what was counted in the second before has ended.
void AwaitNextSecond();

// Runs `body` in a forked child process (one thread, as entering a time namespace requires) and returns the text
// it returned, or a text saying how the child ended when it did not return. Nothing when time namespaces cannot
// be made here (no privilege, an old kernel, a sanitizer's helper thread): the test then skips.
std::optional<std::string> RunAcrossMachineSleep(const std::function<std::string(const SleepMachine& sleep)>& body);

} // namespace corvantis::test
