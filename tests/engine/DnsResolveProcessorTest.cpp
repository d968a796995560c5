#include "extension/engine/DnsResolveProcessor.h"
#include "core/foundation/FakeAddressRange.h"
#include "platform/UniqueFd.h"
#include "tests/engine/DnsPeers.h"
#include "tests/engine/DnsWire.h"
#include "tests/engine/EventLoopHarness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <sys/socket.h>
#include <thread>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::deadlineIn;
using test::Dnsmasq;
using test::DnsWire;
using test::LoopbackUdp;

std::vector<uint8_t> query(uint16_t id, const std::string& first, uint16_t type)
{
    return DnsWire().header(id, 0x0100, 1, 0, 0, 0).name({ first, "test" }).u16(type).u16(kDnsClassIN).bytes;
}

// The answer a server gives to `request`: the request with the answer record after its question.
std::vector<uint8_t> answerTo(const std::vector<uint8_t>& request, const char* ipv4, uint32_t ttl)
{
    std::vector<uint8_t> message(request);
    message.resize(request.size() + 64);
    size_t length = request.size();
    sockaddr_in address {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ipv4, &address.sin_addr);
    EXPECT_TRUE(AppendDnsAnswer(message.data(), length, message.size(), reinterpret_cast<sockaddr*>(&address), ttl));
    message.resize(length);
    return message;
}

sockaddr_in loopbackPort(uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Every result a resolution reports, from any thread.
class Outcome final {
public:
    HostResultProcessor processor()
    {
        return [this](bool success, const CHost& host) {
            std::lock_guard lock(m_mutex);
            m_results.emplace_back(success, host);
            m_changed.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return !m_results.empty(); });
    }
    std::vector<std::pair<bool, CHost>> results()
    {
        std::lock_guard lock(m_mutex);
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<bool, CHost>> m_results;
};

std::string hostAddress(const CHost& host)
{
    return host.m_AddressFamily == 0 ? "" : SockAddrToString(host.GetSockAddr());
}

class DnsResolveProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Placeholders come from 198.18.0.0/15 in these tests.
        SetAddressRange("198.18.0.0", 15, htonl(0xfd005a17));
        settings.storage = &storage;
        settings.resendInterval = 20ms;
        settings.systemTimeout = 2s;
    }

    // Stores `request` as the application's last request for `name`, sent to 127.0.0.1:`port`.
    void storeRequest(const std::string& name, int family, const std::vector<uint8_t>& request, uint16_t port)
    {
        const sockaddr_in server = loopbackPort(port);
        uint64_t ttl = 0;
        if (family == AF_INET) {
            storage.AddressForNameIPv4(
                name, true, request.data(), request.size(), reinterpret_cast<const sockaddr*>(&server), ttl);
        } else {
            storage.AddressForNameIPv6(
                name, true, request.data(), request.size(), reinterpret_cast<const sockaddr*>(&server), ttl);
        }
    }

    bool resolve(const std::string& name, Outcome& outcome)
    {
        return DnsResolveProcessor::resolveHost(
            CHost(name, 443, false), loop.shared(), nullptr, outcome.processor(), settings);
    }

    // A server's one reply to the stored A request for `label`.test: `flags`, ANCOUNT `count`, and the records
    // `records` writes after the question (at offset 12).
    struct ScriptedReply {
        const char* label;
        uint16_t flags;
        uint16_t count;
        void (*records)(DnsWire&);
        std::string delivered; // empty: the resolution fails
    };

    // Resolves the name of `reply` through its stored request to a server that sends `reply` once, and checks the
    // one report, after `settle` more for any second one.
    void resolveAgainst(const ScriptedReply& reply, std::chrono::milliseconds settle)
    {
        LoopbackUdp server;
        const std::string name = std::string(reply.label) + ".test";
        storeRequest(name, AF_INET, query(0x4747, reply.label, kDnsTypeA), server.port());
        settings.resendInterval = 2s; // the reply comes long before a second send
        Outcome outcome;
        EXPECT_TRUE(resolve(name, outcome));
        sockaddr_storage resolver {};
        ASSERT_TRUE(server.receive(deadlineIn(20s), &resolver));
        DnsWire wire;
        wire.header(0x4747, reply.flags, 1, reply.count, 0, 0)
            .name({ reply.label, "test" })
            .u16(kDnsTypeA)
            .u16(kDnsClassIN);
        reply.records(wire);
        ASSERT_TRUE(server.sendTo(wire.bytes, resolver));

        ASSERT_TRUE(outcome.wait());
        std::this_thread::sleep_for(settle);
        const auto results = outcome.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front().first, !reply.delivered.empty()) << hostAddress(results.front().second);
        if (!reply.delivered.empty()) {
            EXPECT_EQ(hostAddress(results.front().second), reply.delivered);
            EXPECT_EQ(storage.NameForIPv4(inet_addr(reply.delivered.c_str())), name);
        }
    }

    CDnsStorage storage;
    DnsResolverSettings settings;
    test::RunningEventLoop loop;
};

// The application's own request is sent again to its server, and the real address comes back and is remembered.
TEST_F(DnsResolveProcessorTest, RepeatsStoredRequestsToTheirServer)
{
    Dnsmasq dnsmasq({ "--host-record=both.test,192.0.2.7,2001:db8::7", "--host-record=four.test,192.0.2.4",
        "--host-record=six.test,2001:db8::6" });
    ASSERT_TRUE(dnsmasq.ready());
    ASSERT_TRUE(loop.ready());
    struct Case {
        const char* name;
        bool storeA;
        bool storeAAAA;
        std::vector<std::string> acceptable;
    };
    const Case cases[] = {
        { "four", true, false, { "192.0.2.4" } },
        { "six", false, true, { "2001:db8::6" } },
        { "both", true, true, { "192.0.2.7", "2001:db8::7" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".test";
        if (c.storeA) {
            storeRequest(name, AF_INET, query(0x1111, c.name, kDnsTypeA), dnsmasq.port());
        }
        if (c.storeAAAA) {
            storeRequest(name, AF_INET6, query(0x2222, c.name, kDnsTypeAAAA), dnsmasq.port());
        }
        Outcome outcome;
        EXPECT_TRUE(resolve(name, outcome));
        ASSERT_TRUE(outcome.wait());
        const auto results = outcome.results();
        ASSERT_TRUE(results.front().first);
        const CHost& host = results.front().second;
        EXPECT_FALSE(host.m_FakeIp);
        EXPECT_EQ(host.m_Port, 443);
        EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), hostAddress(host)), c.acceptable.end())
            << hostAddress(host);
        EXPECT_EQ(storage.NameForIPv4(host.GetIPv4()) == name || host.m_AddressFamily == AF_INET6, true);
    }
    loop.stop();
}

// Without a stored request the system resolver (here pointed at dnsmasq) answers, in either family.
TEST_F(DnsResolveProcessorTest, SystemResolverAnswersAAndAAAA)
{
    Dnsmasq dnsmasq({ "--host-record=four.test,192.0.2.44", "--host-record=six.test,2001:db8::66" });
    ASSERT_TRUE(dnsmasq.ready());
    ASSERT_TRUE(loop.ready());
    settings.systemServers = "127.0.0.1:" + std::to_string(dnsmasq.port());
    settings.systemFamilies = { AF_INET, AF_INET6 };
    const std::pair<const char*, const char*> cases[]
        = { { "four.test", "192.0.2.44" }, { "six.test", "2001:db8::66" } };
    for (const auto& [name, address] : cases) {
        SCOPED_TRACE(name);
        Outcome outcome;
        EXPECT_TRUE(resolve(name, outcome));
        ASSERT_TRUE(outcome.wait());
        const auto results = outcome.results();
        ASSERT_TRUE(results.front().first);
        EXPECT_EQ(hostAddress(results.front().second), address);
        // The address is in the table now, with a short lifetime: the next resolution is a table hit.
        Outcome again;
        EXPECT_TRUE(resolve(name, again));
        ASSERT_EQ(again.results().size(), 1u);
        EXPECT_EQ(hostAddress(again.results().front().second), address);
    }
    loop.stop();
}

// A server that never answers: six sends, then failure, reported once; the system resolver gives up at its
// deadline.
TEST_F(DnsResolveProcessorTest, SilentServersTimeOut)
{
    ASSERT_TRUE(loop.ready());
    LoopbackUdp silent;
    {
        SCOPED_TRACE("stored request");
        storeRequest("quiet.test", AF_INET, query(0x3333, "quiet", kDnsTypeA), silent.port());
        Outcome outcome;
        const auto start = Clock::now();
        EXPECT_TRUE(resolve("quiet.test", outcome));
        ASSERT_TRUE(outcome.wait());
        EXPECT_GE(Clock::now() - start, settings.resendInterval * 5);
        EXPECT_FALSE(outcome.results().front().first);
        int sends = 0;
        while (silent.receive(deadlineIn(200ms))) {
            ++sends;
        }
        EXPECT_EQ(sends, 6);
        EXPECT_EQ(outcome.results().size(), 1u);
    }
    {
        SCOPED_TRACE("system resolver");
        settings.systemServers = "127.0.0.1:" + std::to_string(silent.port());
        settings.systemFamilies = { AF_INET, AF_INET6 };
        settings.systemTimeout = 300ms;
        Outcome outcome;
        const auto start = Clock::now();
        EXPECT_TRUE(resolve("mute.test", outcome));
        ASSERT_TRUE(outcome.wait());
        EXPECT_GE(Clock::now() - start, 300ms);
        EXPECT_FALSE(outcome.results().front().first);
    }
    loop.stop();
}

// Only the server's own answer to our question counts: a datagram from another port, or with another id, is
// ignored and the resolution goes on.
TEST_F(DnsResolveProcessorTest, IgnoresForgedAnswers)
{
    ASSERT_TRUE(loop.ready());
    LoopbackUdp server;
    LoopbackUdp forger;
    const std::vector<uint8_t> request = query(0x4444, "forged", kDnsTypeA);
    storeRequest("forged.test", AF_INET, request, server.port());
    settings.resendInterval = 2s; // slow enough that the exchange below happens between two sends
    Outcome outcome;
    EXPECT_TRUE(resolve("forged.test", outcome));

    sockaddr_storage resolver {};
    const auto received = server.receive(deadlineIn(20s), &resolver);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, request);
    ASSERT_TRUE(forger.sendTo(answerTo(request, "203.0.113.66", 300), resolver));
    std::vector<uint8_t> otherId = answerTo(request, "203.0.113.67", 300);
    otherId[1] ^= 0xFF;
    ASSERT_TRUE(server.sendTo(otherId, resolver));
    ASSERT_TRUE(server.sendTo(answerTo(request, "192.0.2.9", 300), resolver));

    ASSERT_TRUE(outcome.wait());
    const auto results = outcome.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().first);
    EXPECT_EQ(hostAddress(results.front().second), "192.0.2.9");
    EXPECT_EQ(storage.NameForIPv4(inet_addr("203.0.113.66")), "");
    loop.stop();
}

// A flood of datagrams from the server's address that answer nothing of ours does not hold the loop: the resends
// still go out on time and the resolution fails once they are used up, while the flood goes on.
TEST_F(DnsResolveProcessorTest, AFloodOfForeignDatagramsDoesNotHoldTheLoop)
{
    ASSERT_TRUE(loop.ready());
    LoopbackUdp server;
    const std::vector<uint8_t> request = query(0x4646, "flood", kDnsTypeA);
    storeRequest("flood.test", AF_INET, request, server.port());
    Outcome outcome;
    const auto start = Clock::now();
    EXPECT_TRUE(resolve("flood.test", outcome));
    sockaddr_storage resolver {};
    ASSERT_TRUE(server.receive(deadlineIn(20s), &resolver));

    std::vector<uint8_t> otherId = answerTo(request, "203.0.113.68", 300);
    otherId[1] ^= 0xFF;
    std::atomic<bool> stop { false };
    std::atomic<int> flooders { 2 };
    const auto send = [&] {
        const auto until = Clock::now() + 30s;
        while (!stop.load() && Clock::now() < until) {
            for (int i = 0; i < 100; ++i) {
                (void)::sendto(server.fd(), otherId.data(), otherId.size(), 0,
                    reinterpret_cast<const sockaddr*>(&resolver), sizeof(sockaddr_in));
            }
        }
        --flooders;
    };
    std::thread first(send);
    std::thread second(send);
    // Far longer than the six sends take, far shorter than the flood.
    const bool reported = outcome.wait(10s);
    const bool floodWasRunning = flooders.load() == 2;
    stop = true;
    first.join();
    second.join();

    ASSERT_TRUE(reported);
    EXPECT_TRUE(floodWasRunning);
    EXPECT_GE(Clock::now() - start, settings.resendInterval * 5);
    const auto results = outcome.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results.front().first) << hostAddress(results.front().second);
    loop.stop();
}

// The server's own answer that refuses, fails, is cut, loops or leads elsewhere: an address is taken only from an
// address record the answer holds, and every other answer ends the resolution in one failure.
TEST_F(DnsResolveProcessorTest, HostileAnswersGiveNoAddressButTheOneTheyHold)
{
    ASSERT_TRUE(loop.ready());
    const ScriptedReply cases[] = {
        { "refused", 0x8185, 0, [](DnsWire&) {}, "" },
        { "servfail", 0x8182, 0, [](DnsWire&) {}, "" },
        { "nxdomain", 0x8183, 0, [](DnsWire&) {}, "" },
        // cnameloop.test is an alias of itself.
        { "cnameloop", 0x8180, 1, [](DnsWire& w) { w.pointer(12).u16(5).u16(1).u32(60).u16(2).pointer(12); }, "" },
        // The record's name is a pointer to itself.
        { "nameloop", 0x8180, 1,
            [](DnsWire& w) { w.pointer(static_cast<uint16_t>(w.size())).u16(1).u16(1).u32(60).u16(4).u32(0xC000025A); },
            "" },
        // An address record cut in its data.
        { "cut", 0x8180, 1, [](DnsWire& w) { w.pointer(12).u16(1).u16(1).u32(60).u16(4).u16(0xC000); }, "" },
        // An alias to other.example and that name's address.
        { "alias", 0x8180, 2,
            [](DnsWire& w) {
                const auto target = static_cast<uint16_t>(w.size() + 12);
                w.pointer(12).u16(5).u16(1).u32(60).u16(15).label("other").label("example").u8(0);
                w.pointer(target).u16(1).u16(1).u32(60).u16(4).u32(0xC000025B);
            },
            "192.0.2.91" },
    };
    for (const ScriptedReply& c : cases) {
        SCOPED_TRACE(c.label);
        resolveAgainst(c, 0ms);
    }
    EXPECT_EQ(storage.NameForIPv4(inet_addr("192.0.2.90")), "");
    loop.stop();
}

// A reply the server marks as cut short (TC) is no word on whether the name has addresses: when it holds no
// usable address, the system resolver (here dnsmasq, which has the whole answer) is asked instead of failing. A
// cut reply that holds an address gives that address.
TEST_F(DnsResolveProcessorTest, ACutReplyWithoutAnAddressLeavesTheNameToTheSystemResolver)
{
    Dnsmasq dnsmasq({ "--host-record=many.test,192.0.2.101", "--host-record=lost.test,192.0.2.102",
        "--host-record=some.test,192.0.2.103", "--host-record=whole.test,192.0.2.104" });
    ASSERT_TRUE(dnsmasq.ready());
    ASSERT_TRUE(loop.ready());
    settings.systemServers = "127.0.0.1:" + std::to_string(dnsmasq.port());
    settings.systemFamilies = { AF_INET };
    const ScriptedReply cases[] = {
        { "many", 0x8380, 0, [](DnsWire&) {}, "192.0.2.101" },
        // The answer count promises a record the reply no longer holds.
        { "lost", 0x8380, 1, [](DnsWire&) {}, "192.0.2.102" },
        { "some", 0x8380, 1, [](DnsWire& w) { w.pointer(12).u16(1).u16(1).u32(60).u16(4).u32(0xC000025D); },
            "192.0.2.93" },
        // Neither the reply nor the system resolver knows an address.
        { "unknown", 0x8380, 0, [](DnsWire&) {}, "" },
        // A whole reply without an address is the server's last word.
        { "whole", 0x8180, 0, [](DnsWire&) {}, "" },
    };
    for (const ScriptedReply& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " flags " << std::hex << c.flags);
        // Any second report would come from the system resolution: give it its time.
        resolveAgainst(c, settings.systemTimeout + 500ms);
    }
    loop.stop();
}

// The loop is busy while the server's answer arrives and the resend time passes, so the time-out comes first:
// the answer already there is taken, not given up on.
TEST_F(DnsResolveProcessorTest, AnAnswerWaitingWhenTheTimeOutComesIsTaken)
{
    ASSERT_TRUE(loop.ready());
    LoopbackUdp server;
    const std::vector<uint8_t> request = query(0x4545, "late", kDnsTypeA);
    storeRequest("late.test", AF_INET, request, server.port());
    settings.maxSends = 1; // the first time-out is the last one

    // Holds the loop thread inside a processor until released.
    int pair[2] = { -1, -1 };
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd busy(pair[0]);
    const UniqueFd poke(pair[1]);
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::uint64_t busyId = 0;
    ASSERT_TRUE(loop.manager().AddSocket(busy.get(), false, 0, busyId, [&, released](eventDescription event) {
        if (event.read) {
            held.set_value();
            released.wait();
        }
    }));
    ASSERT_EQ(::send(poke.get(), "x", 1, MSG_NOSIGNAL), 1);
    held.get_future().wait();

    Outcome outcome;
    EXPECT_TRUE(resolve("late.test", outcome));
    sockaddr_storage resolver {};
    const auto received = server.receive(deadlineIn(20s), &resolver);
    ASSERT_TRUE(received);
    // The resend timer has expired by now; only then does the answer arrive.
    std::this_thread::sleep_for(settings.resendInterval * 5);
    ASSERT_TRUE(server.sendTo(answerTo(request, "192.0.2.45", 300), resolver));
    release.set_value();

    ASSERT_TRUE(outcome.wait());
    const auto results = outcome.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().first);
    EXPECT_EQ(hostAddress(results.front().second), "192.0.2.45");
    loop.manager().RemoveSocketId(busyId);
    loop.stop();
}

// An answer for a question of one type: the lookup of the other type answering first does not decide it. The
// system resolver's server answers both, one type 300 ms after the other; only an address of the wanted family
// is delivered, or, when the name has none, the other family's once both lookups have ended. A live address of
// the other family in the table is no answer either.
TEST_F(DnsResolveProcessorTest, AQuestionOfOneTypeWaitsForAnAddressOfThatType)
{
    ASSERT_TRUE(loop.ready());
    struct Case {
        const char* name;
        int wanted;
        uint16_t firstType; // answered at once; the other type 300 ms later
        std::string firstAddress;
        std::string laterAddress;
        std::string known; // a live real address already in the table
        std::string delivered;
    };
    const Case cases[] = {
        { "v6wanted", AF_INET6, kDnsTypeA, "192.0.2.61", "2001:db8::61", "", "2001:db8::61" },
        { "v4wanted", AF_INET, kDnsTypeAAAA, "2001:db8::62", "192.0.2.62", "", "192.0.2.62" },
        { "v4only", AF_INET6, kDnsTypeA, "192.0.2.63", "", "", "192.0.2.63" },
        { "v4known", AF_INET6, kDnsTypeA, "192.0.2.64", "2001:db8::64", "192.0.2.64", "2001:db8::64" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackUdp server;
        settings.systemServers = "127.0.0.1:" + std::to_string(server.port());
        settings.systemFamilies = { AF_INET, AF_INET6 };
        const std::string name = std::string(c.name) + ".test";
        if (!c.known.empty()) {
            ASSERT_TRUE(storage.AddRealIPv4(inet_addr(c.known.c_str()), name, 300, true));
        }
        Outcome outcome;
        EXPECT_TRUE(DnsResolveProcessor::resolveHost(
            CHost(name, 0, false), loop.shared(), nullptr, outcome.processor(), settings, c.wanted));

        auto questions = test::ReceiveQuestions(server, 2);
        ASSERT_EQ(questions.size(), 2u);
        const uint16_t laterType = c.firstType == kDnsTypeA ? kDnsTypeAAAA : kDnsTypeA;
        const auto& [first, firstFrom] = questions[c.firstType];
        ASSERT_TRUE(server.sendTo(test::DnsAnswerWith(first, c.firstAddress), firstFrom));
        EXPECT_FALSE(outcome.wait(300ms)) << "delivered " << hostAddress(outcome.results().front().second);
        const auto& [later, laterFrom] = questions[laterType];
        ASSERT_TRUE(server.sendTo(test::DnsAnswerWith(later, c.laterAddress), laterFrom));

        ASSERT_TRUE(outcome.wait());
        const auto results = outcome.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results.front().first);
        EXPECT_EQ(hostAddress(results.front().second), c.delivered);
    }
    loop.stop();
}

// A name the system resolver cannot look up as it is, a zero byte above all, fails: it is never answered with the
// address of the name it begins with.
TEST_F(DnsResolveProcessorTest, ANameThatIsNoDnsNameGetsNoAddress)
{
    Dnsmasq dnsmasq({ "--host-record=a.test,192.0.2.1" });
    ASSERT_TRUE(dnsmasq.ready());
    ASSERT_TRUE(loop.ready());
    settings.systemServers = "127.0.0.1:" + std::to_string(dnsmasq.port());
    settings.systemFamilies = { AF_INET };
    const std::string names[] = {
        std::string("a.test\0.example", 14), std::string("a.test\0", 7),
        std::string(64, 'a') + ".test", // a label too long
        "a..test", // an empty label
        std::string(250, 'a') + ".test", // a name too long
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        Outcome outcome;
        (void)resolve(name, outcome);
        ASSERT_TRUE(outcome.wait());
        const auto results = outcome.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_FALSE(results.front().first) << hostAddress(results.front().second);
        EXPECT_FALSE(results.front().second.m_Resolved);
    }
    EXPECT_EQ(storage.NameForIPv4(inet_addr("192.0.2.1")), "");
    loop.stop();
}

// A live real address in the table answers at once, before resolveHost returns, and nothing is sent.
TEST_F(DnsResolveProcessorTest, TableHitAnswersWithoutAQuery)
{
    ASSERT_TRUE(loop.ready());
    LoopbackUdp server;
    settings.systemServers = "127.0.0.1:" + std::to_string(server.port());
    settings.systemFamilies = { AF_INET, AF_INET6 };
    storeRequest("live.test", AF_INET, query(0x5555, "live", kDnsTypeA), server.port());
    ASSERT_TRUE(storage.AddRealIPv4(inet_addr("192.0.2.55"), "live.test", 300, true));
    Outcome outcome;
    EXPECT_TRUE(resolve("live.test", outcome));
    const auto results = outcome.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results.front().first);
    EXPECT_EQ(hostAddress(results.front().second), "192.0.2.55");
    EXPECT_TRUE(results.front().second.m_Resolved);
    EXPECT_FALSE(server.receive(deadlineIn(300ms)));
    loop.stop();
}

// An answer holding only placeholder addresses, or only the unspecified address (0.0.0.0, ::) that a blocking
// name server gives and that a connection would take to this machine, is no answer: neither way of resolving
// delivers one, while a real address from the same server, of either family, is delivered.
TEST_F(DnsResolveProcessorTest, NeverDeliversAPlaceholderOrTheUnspecifiedAddress)
{
    Dnsmasq dnsmasq({ "--host-record=fake.test,198.18.0.20", "--host-record=fake6.test,fd00:5a17::c612:14",
        "--host-record=real.test,192.0.2.80", "--host-record=zero.test,0.0.0.0",
        "--host-record=zero6.test,::", "--host-record=mixed.test,0.0.0.0,2001:db8::82" });
    ASSERT_TRUE(dnsmasq.ready());
    ASSERT_TRUE(loop.ready());
    settings.systemServers = "127.0.0.1:" + std::to_string(dnsmasq.port());
    settings.systemFamilies = { AF_INET, AF_INET6 };
    struct Case {
        const char* label;
        bool storeA;
        bool storeAAAA;
        std::string delivered; // empty: the resolution fails
    };
    const Case cases[] = {
        { "fake", true, false, "" },
        { "fake", false, false, "" },
        { "fake6", false, false, "" },
        { "real", true, false, "192.0.2.80" },
        { "real", false, false, "192.0.2.80" },
        { "zero", true, false, "" },
        { "zero", false, false, "" },
        { "zero6", false, true, "" },
        { "zero6", false, false, "" },
        { "mixed", true, true, "2001:db8::82" },
        { "mixed", false, false, "2001:db8::82" },
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.label) + ".test";
        SCOPED_TRACE(name + (c.storeA || c.storeAAAA ? " stored" : " system"));
        CDnsStorage fresh;
        settings.storage = &fresh;
        const sockaddr_in server = loopbackPort(dnsmasq.port());
        uint64_t ttl = 0;
        if (c.storeA) {
            const std::vector<uint8_t> request = query(0x6666, c.label, kDnsTypeA);
            fresh.AddressForNameIPv4(
                name, true, request.data(), request.size(), reinterpret_cast<const sockaddr*>(&server), ttl);
        }
        if (c.storeAAAA) {
            const std::vector<uint8_t> request = query(0x6868, c.label, kDnsTypeAAAA);
            fresh.AddressForNameIPv6(
                name, true, request.data(), request.size(), reinterpret_cast<const sockaddr*>(&server), ttl);
        }
        Outcome outcome;
        EXPECT_TRUE(resolve(name, outcome));
        ASSERT_TRUE(outcome.wait());
        const auto results = outcome.results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.front().first, !c.delivered.empty());
        EXPECT_FALSE(results.front().second.m_FakeIp);
        if (!c.delivered.empty()) {
            EXPECT_EQ(hostAddress(results.front().second), c.delivered);
        } else {
            EXPECT_FALSE(results.front().second.m_Resolved) << hostAddress(results.front().second);
        }
        settings.storage = &storage;
    }
    loop.stop();
}

// Stored requests that cannot be sent, or whose server refuses them, end in exactly one failure.
TEST_F(DnsResolveProcessorTest, FailedStartsReportOnce)
{
    ASSERT_TRUE(loop.ready());
    LoopbackUdp server;
    uint16_t closedPort = 0;
    {
        LoopbackUdp gone;
        closedPort = gone.port();
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
        uint16_t port;
    };
    std::vector<uint8_t> oversized = query(0x7777, "big", kDnsTypeA);
    oversized.resize(70000); // a valid question followed by more than a datagram can carry
    const Case cases[] = {
        { "big.test", oversized, server.port() },
        { "broken.test", { 0x12, 0x34, 0x01 }, server.port() }, // not a request at all
        { "closed.test", query(0x7778, "closed", kDnsTypeA), closedPort }, // nobody listens: the server refuses
    };
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeRequest(c.name, AF_INET, c.request, c.port);
        outcomes.push_back(std::make_unique<Outcome>());
        EXPECT_TRUE(resolve(c.name, *outcomes.back()));
        ASSERT_TRUE(outcomes.back()->wait());
        EXPECT_FALSE(outcomes.back()->results().front().first);
    }
    // Well past the time the six sends would have taken, nothing else was reported.
    EXPECT_FALSE(server.receive(deadlineIn(settings.resendInterval * 10)));
    loop.stop();
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome->results().size(), 1u);
    }
}

} // namespace
} // namespace corvantis
