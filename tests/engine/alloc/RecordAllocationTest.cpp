// A connection whose record cannot be made, because memory ran out, as the engine meets it: this binary replaces
// the global operator new with one that a test can make fail once, for the first block of at least a given size
// that its own thread asks for.

#include "core/foundation/Log.h"
#include "core/foundation/LogContext.h"
#include "core/profile/ConnRecord.h"
#include "core/profile/ProfileData.h"
#include "core/profile/Proxy.h"
#include "core/profile/Rule.h"
#include "extension/engine/ClientProcessor.h"
#include "tests/engine/ClientProcessorTestSupport.h"
#include "tests/support/LogLines.h"
#include "tests/support/ProxiedConnections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// 0: nothing fails.
thread_local std::size_t t_failFrom = 0;

void* allocate(std::size_t size)
{
    if (t_failFrom != 0 && size >= t_failFrom) {
        t_failFrom = 0;
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block)
        throw std::bad_alloc();
    return block;
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}
void* operator new[](std::size_t size)
{
    return allocate(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace corvantis::test {
namespace {

CRule RuleWith(const std::string& name, int action, int64_t id = -1)
{
    CRule rule(name);
    rule.m_Action = action;
    rule.m_ProxyId = id;
    return rule;
}

// A connection whose record cannot be made is refused, whatever its rule: one left to the system would go out
// directly, past a rule that sends its application through a proxy or blocks it.
TEST(RecordAllocationTest, AConnectionWhoseRecordCannotBeMadeIsRefused)
{
    UseTestPlaceholderRange();
    GetLog().SetScreenLevel(kLogVerbose);
    TakeScreenLines();
    struct Case {
        const char* name;
        CRule rule;
        bool udp;
    };
    const Case cases[] = {
        { "through a proxy", RuleWith("Socks", kActionProxy, 1), false },
        { "blocked", RuleWith("Stop", kActionBlock), false },
        { "direct, left to the system", RuleWith("Plain", kActionDirect), false },
        { "UDP direct, left to the system", RuleWith("Plain", kActionDirect), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CProfileData profile;
        profile.m_Proxies = { CProxy("127.0.0.1", 1080, kProxySocks5, 1) };
        profile.m_Rules = { c.rule };
        EngineTestApp app;
        app.SetProfile(profile, false);
        CLogContext identity;
        identity.bsdName = "curl";
        identity.pid = 4242;
        CClientProcessor processor(app);
        TakeScreenLines();

        t_failFrom = sizeof(CConnRecord);
        const int decision = processor.ProcessConnectionRequest(identity, nullptr, "10.1.2.3", "443", c.udp);
        const bool failed = t_failFrom == 0;
        t_failFrom = 0;
        ASSERT_TRUE(failed) << "no block the size of a record was asked for";

        EXPECT_EQ(decision, CClientProcessor::kRefused);
        EXPECT_EQ(processor.GetConnection(), nullptr);
        EXPECT_EQ(app.ListSize(), 0u);
        const std::vector<std::string> lines = TakeScreenLines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Error : Could not allocate memory"), lines.end())
            << ::testing::PrintToString(lines);
    }
    GetLog().SetScreenLevel(kLogError);
}

} // namespace
} // namespace corvantis::test
