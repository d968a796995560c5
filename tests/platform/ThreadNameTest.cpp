#include "platform/ThreadName.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

TEST(ThreadNameTest, NamesAreCutToWhatTheKernelKeeps)
{
    const std::pair<std::string, std::string> cases[] = {
        { "", "" },
        { "short", "short" },
        { "exactly15bytes!", "exactly15bytes!" },
        { "Corvantis connect thread (IP)", "Corvantis conne" },
        // "ü" is two bytes at positions 14 and 15: it goes whole rather than leaving half a character.
        { "12345678901234\xC3\xBC", "12345678901234" },
        { "1234567890123\xC3\xBCx", "1234567890123\xC3\xBC" },
        { "123456789012\xE2\x82\xAC"
          "abc",
            "123456789012\xE2\x82\xAC" },
        { "1234567890123\xE2\x82\xAC", "1234567890123" },
    };
    for (const auto& [name, kept] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kernelThreadName(name), kept);
        EXPECT_LE(kernelThreadName(name).size(), kMaxThreadNameBytes);
    }
}

TEST(ThreadNameTest, ALongNameStillNamesTheThread)
{
    std::string seen;
    bool named = false;
    std::thread([&] {
        named = setCurrentThreadName("Corvantis connect thread (resolved IP)");
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen = buffer;
    }).join();
    EXPECT_TRUE(named);
    EXPECT_EQ(seen, "Corvantis conne");
}

// A pooled thread is named again for every task: each name it is given is the one it has afterwards.
TEST(ThreadNameTest, ATaskAfterAnotherFindsItsOwnName)
{
    std::vector<std::string> seen;
    std::thread([&] {
        for (const char* name : { "first", "second", "second", "Corvantis connect thread (IP)",
                 "Corvantis connect thread (resolved IP)", "first" }) {
            EXPECT_TRUE(setCurrentThreadName(name));
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            seen.emplace_back(buffer);
        }
    }).join();
    EXPECT_EQ(seen,
        (std::vector<std::string> { "first", "second", "second", "Corvantis conne", "Corvantis conne", "first" }));
}

} // namespace
} // namespace corvantis
