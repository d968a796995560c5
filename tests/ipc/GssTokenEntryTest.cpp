/*
 * Checks what one call of GssHelperClient::getTokenForProxyHost writes into its caller's buffers
 * in each case: no endpoint, stub answers of several sizes, a host that is not UTF-8, a listener
 * that never answers, one with a full backlog, one that refuses, and an endpoint whose owner is
 * wrong. Buffers models the caller's side; each test publishes an endpoint through use(), and
 * TearDown empties the slot again.
 */
#include "core/foundation/CoreHooks.h"
#include "ipc/GssEndpointSlot.h"
#include "ipc/GssHelperClient.h"
#include "os/xpc/XpcConnection.h"
#include "os/xpc/XpcSocketAddress.h"
#include "platform/UniqueFd.h"
#include "tests/ipc/GssTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace corvantis {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::StubGssService;

// The caller's side of one entry call: buffers of the given capacities, filled with a marker so that every
// byte the entry writes shows.
struct Buffers {
    // Capacities default to kGssBufferCapacity, and the lengths start at the capacities, as the
    // entry expects on input.
    explicit Buffers(size_t textCapacity = kGssBufferCapacity, size_t tokenCapacity = kGssBufferCapacity)
        : text(textCapacity, '#')
        , token(tokenCapacity, 0xEE)
        , textLength(textCapacity)
        , tokenLength(tokenCapacity)
    {
    }
    bool call(const char* host, milliseconds limit)
    {
        // The lengths are passed by address so that the entry can overwrite them with the bytes it
        // wrote.
        return GssHelperClient::getTokenForProxyHost(host, &textLength, text.data(), &tokenLength, token.data(), limit);
    }
    // Only the part the entry reported as written is returned.
    std::string textWritten() const { return std::string(text.data(), textLength); }
    PlistData tokenWritten() const { return PlistData(token.begin(), token.begin() + static_cast<long>(tokenLength)); }

    std::vector<char> text;
    std::vector<unsigned char> token;
    size_t textLength;
    size_t tokenLength;
};

class GssTokenEntryTest : public ::testing::Test {
protected:
    // The slot holds its own shared copy of the endpoint.
    void use(const XpcEndpoint& endpoint) { GssEndpointSlot::store(std::make_shared<const XpcEndpoint>(endpoint)); }
    void TearDown() override { GssEndpointSlot::store(nullptr); }
    test::XpcLogCapture m_log;
};

TEST_F(GssTokenEntryTest, NoEndpointGivesFalseAndBothLengthsZero)
{
    GssEndpointSlot::store(nullptr);
    Buffers b;
    EXPECT_FALSE(b.call("proxy", milliseconds(50)));
    EXPECT_EQ(b.textLength, 0u);
    EXPECT_EQ(b.tokenLength, 0u);
    // The first byte still holds the marker, so nothing was written.
    EXPECT_EQ(b.text[0], '#');

    // The registered hook behaves the same.
    CoreHooks hooks;
    // The hook form has no limit argument but gives the same zero lengths when no endpoint is
    // stored.
    hooks.gssGetTokenForProxyHost = &GssHelperClient::gssGetTokenForProxyHost;
    SetCoreHooks(std::move(hooks));
    Buffers viaHook;
    EXPECT_FALSE(GssGetTokenForProxyHost(
        "proxy", &viaHook.textLength, viaHook.text.data(), &viaHook.tokenLength, viaHook.token.data()));
    EXPECT_EQ(viaHook.textLength, 0u);
    EXPECT_EQ(viaHook.tokenLength, 0u);
    // Clearing the hooks keeps later tests from calling into this one.
    SetCoreHooks({});
}

TEST_F(GssTokenEntryTest, AnswersAreCopiedAndCutToTheCapacities)
{
    StubGssService stub;
    use(stub.endpoint());
    struct Case {
        const char* name;
        bool ok;
        std::string text;
        PlistData token;
        size_t textCapacity;
        size_t tokenCapacity;
        std::string expectedText;
        PlistData expectedToken;
    };
    const std::string longText(100, 'L');
    // Cuts keep the leading bytes: 100 'L' into 8 bytes gives 8 'L', and {1,2,3,4,5} into 3 gives
    // {1,2,3}; the result still follows the stub's ok.
    const Case cases[] = {
        { "token", true, "", PlistData { 0x60, 1, 2 }, kGssBufferCapacity, kGssBufferCapacity, "",
            PlistData { 0x60, 1, 2 } },
        { "empty token", true, "", {}, kGssBufferCapacity, kGssBufferCapacity, "", {} },
        { "failure text", false, "No valid token acquired for x", {}, kGssBufferCapacity, kGssBufferCapacity,
            "No valid token acquired for x", {} },
        { "text cut to its capacity", false, longText, {}, 8, kGssBufferCapacity, longText.substr(0, 8), {} },
        { "token cut to its capacity", true, "", PlistData { 1, 2, 3, 4, 5 }, kGssBufferCapacity, 3, "",
            PlistData { 1, 2, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.answer(c.ok, c.text, c.token);
        Buffers b(c.textCapacity, c.tokenCapacity);
        EXPECT_EQ(b.call("proxy.test", std::chrono::seconds(20)), c.ok);
        EXPECT_EQ(b.textWritten(), c.expectedText);
        EXPECT_EQ(b.tokenWritten(), c.expectedToken);
    }
    // The host reaches the stub unchanged.
    EXPECT_EQ(stub.hosts().back(), "proxy.test");
}

TEST_F(GssTokenEntryTest, HostThatIsNotUtf8GoesAsEmptyText)
{
    StubGssService stub;
    stub.answer(false, "x");
    use(stub.endpoint());
    Buffers b;
    // The 0xFF byte makes the host invalid UTF-8, and the stub records it as an empty string.
    EXPECT_FALSE(b.call("bad\xFFhost", std::chrono::seconds(20)));
    EXPECT_EQ(stub.hosts(), std::vector<std::string> { "" });
}

TEST_F(GssTokenEntryTest, ListenerThatNeverAnswersTimesOutAtTheLimit)
{
    StubGssService stub(StubGssService::Mode::Hold);
    use(stub.endpoint());
    Buffers b;
    const auto start = Clock::now();
    // The call must last at least its limit, then report "internal timeout" with no token.
    EXPECT_FALSE(b.call("proxy", milliseconds(300)));
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_EQ(b.textWritten(), "internal timeout");
    EXPECT_EQ(b.tokenLength, 0u);

    // The answer that comes after the time-out finds the call gone: the buffers stay as the time-out left them.
    const Buffers before = b;
    // This reply arrives after the call has already returned.
    stub.releaseHeld(true, "late answer", PlistData { 9, 9 });
    stub.setMode(StubGssService::Mode::Answer);
    stub.answer(true, "", {});
    Buffers flush;
    // Once this answered call returns, the late reply has had its chance to arrive.
    EXPECT_TRUE(flush.call("flush", std::chrono::seconds(20)));
    EXPECT_EQ(b.text, before.text);
    EXPECT_EQ(b.token, before.token);
    EXPECT_EQ(b.textLength, before.textLength);
}

// A listener whose backlog is full makes the link's connect wait for seconds; the entry keeps its own limit
// and does not wait for that connect to give up.
TEST_F(GssTokenEntryTest, ListenerWithAFullBacklogTimesOutAtTheLimit)
{
    // A random abstract name with no owner, bound by hand below rather than by a stub.
    const XpcEndpoint endpoint { XpcSocketAddress::randomAbstractName(), std::nullopt };
    auto address = XpcSocketAddress::forAbstractName(endpoint.name);
    ASSERT_TRUE(address.ok());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    ASSERT_EQ(::bind(listener.get(), address->get(), address->length()), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Never accepted: with a backlog of 0 the first waiting connection fills the queue.
    std::vector<UniqueFd> fillers;
    // Two non-blocking connects fill the queue; their results do not matter.
    for (int i = 0; i < 2; ++i) {
        fillers.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        (void)::connect(fillers.back().get(), address->get(), address->length());
    }
    use(endpoint);

    Buffers b;
    const auto start = Clock::now();
    EXPECT_FALSE(b.call("proxy", milliseconds(300)));
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(300));
    // Ending 1.5 s before kConnectTimeout shows that the entry kept its own limit instead of
    // waiting out the connect.
    EXPECT_LT(elapsed, XpcConnection::kConnectTimeout - milliseconds(1500));
    EXPECT_EQ(b.textWritten(), "internal timeout");
    EXPECT_EQ(b.tokenLength, 0u);
}

TEST_F(GssTokenEntryTest, TimeOutTextIsCutToASmallCapacity)
{
    StubGssService stub(StubGssService::Mode::Hold);
    use(stub.endpoint());
    // With a text capacity of 5, "internal timeout" becomes "inter".
    Buffers b(5);
    EXPECT_FALSE(b.call("proxy", milliseconds(50)));
    EXPECT_EQ(b.textWritten(), "inter");
    // The last byte is text, not a terminator.
    EXPECT_EQ(b.text[5 - 1], 'r');
}

TEST_F(GssTokenEntryTest, ListenerThatClosesAtOnceEndsTheWaitEarly)
{
    StubGssService stub(StubGssService::Mode::Refuse);
    use(stub.endpoint());
    Buffers b;
    const auto start = Clock::now();
    // The limit is 60 s, but the link closes at once, so the call must end well before 30 s, still
    // reporting "internal timeout".
    EXPECT_FALSE(b.call("proxy", std::chrono::seconds(60)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(b.textWritten(), "internal timeout");
    EXPECT_EQ(b.tokenLength, 0u);
}

TEST_F(GssTokenEntryTest, ListenerOfAnotherOwnerIsNotAsked)
{
    StubGssService stub;
    XpcEndpoint endpoint = stub.endpoint();
    // The owner is made to differ from the listener's owner.
    endpoint.owner = ::geteuid() + 1000; // handed over by someone else than the listener's owner
    use(endpoint);
    Buffers b;
    const auto start = Clock::now();
    EXPECT_FALSE(b.call("proxy", std::chrono::seconds(60)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(b.textWritten(), "internal timeout");
    // The stub never sees a request, and the log records the owner mismatch.
    EXPECT_TRUE(stub.hosts().empty());
    EXPECT_TRUE(m_log.contains("who handed it over")) << m_log.joined();
}

} // namespace
} // namespace corvantis
