#include "tests/extension/FlowTestSupport.h"
#include "tests/profile/ProfileTestSupport.h"

#include "extension/flows/UdpFlowProcessor.h"
#include "os/netext/AuditToken.h"
#include "tests/engine/DnsWire.h"
#include "tests/peers/Dnsmasq.h"
#include "tests/peers/EchoServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>

namespace corvantis::test {
namespace {

// A UDP socket bound on a loopback address.
UniqueFd BoundUdp(const std::string& host, uint16_t port)
{
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return fd;
}

// Holds the socket event loop's thread in a processor of its own until release(), so that datagrams sent
// meanwhile reach a socket as one burst, which the loop then reports once. The loop may still be waking up in the
// processor when the stall is destroyed, so the processor shares what it waits on rather than borrowing it.
class LoopStall final {
public:
    explicit LoopStall(SocketEventsManager& loop)
        : m_loop(loop)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        m_near.reset(pair[0]);
        m_far.reset(pair[1]);
        if (!m_loop.AddSocket(m_near.get(), false, 0, m_id, [state = m_state](eventDescription) {
                std::unique_lock lock(state->mutex);
                state->stalled = true;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            }))
            return;
        ::send(m_far.get(), "x", 1, MSG_NOSIGNAL);
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_state->stalled; });
    }
    ~LoopStall()
    {
        release();
        m_loop.RemoveSocketId(m_id);
    }
    bool stalled()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->stalled;
    }
    void release()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool stalled = false;
        bool released = false;
    };
    SocketEventsManager& m_loop;
    UniqueFd m_near;
    UniqueFd m_far;
    std::uint64_t m_id = 0;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The replies the application received, in order.
class ReplySink final {
public:
    NEAppProxyUDPFlow::ReplySink sink()
    {
        return [this](const FlowDatagram& reply) {
            std::lock_guard lock(m_mutex);
            m_replies.push_back(reply);
        };
    }
    std::vector<FlowDatagram> replies()
    {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }

private:
    std::mutex m_mutex;
    std::vector<FlowDatagram> m_replies;
};

class UdpFlowTest : public FlowTest {
protected:
    void SetUp() override
    {
        FlowTest::SetUp();
        udpQueues.socketEvents = queues.socketEvents;
        udpQueues.processing = DispatchQueue::create("Corvantis UDP processing queue");
        udpQueues.api = queues.api;
        MakeUdpManager({});
    }
    void TearDown() override
    {
        udpManager->closeAllFlows();
        waitUntil([&] { return udpManager->flowCount() == 0; });
        udpManager.reset();
        FlowTest::TearDown();
    }

    void MakeUdpManager(UdpFlowSettings settings)
    {
        if (udpManager) {
            udpManager->closeAllFlows();
            waitUntil([&] { return udpManager->flowCount() == 0; });
        }
        udpManager = std::make_shared<UdpFlowsManager>(UdpFlowProcessor::factory(std::move(settings)));
        udpManager->setDnsFakeIp("10.0.0.1");
        injector.start({ [this](const NEAppProxyTCPFlowPtr& flow) { return manager->handleNewFlow(flow, queues); },
            [this](const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& endpoint) {
                return udpManager->handleNewFlow(flow, endpoint, udpQueues, fromDnsProxy);
            } });
    }

    // A flow of this process ("dig", with its own audit token) whose first datagram goes to `host`:`port`.
    FlowInjector::OfferedUdp OfferUdp(const std::string& host, uint16_t port, ReplySink& replies)
    {
        const auto token = AuditToken::ForProcess(::getpid(), 0);
        return injector.offerUdp(NWEndpoint::Host(host, std::to_string(port)), std::nullopt,
            { "dig", token ? std::optional(token->Bytes()) : std::nullopt }, replies.sink());
    }

    // A DNS server socket on `host`:53 (root only) and a DNS flow of this process to it that has relayed `query`
    // there; with the address the relay sends from, where the server's replies go. None when any step fails.
    struct RelayedQuery {
        UniqueFd server;
        FlowInjector::OfferedUdp offered;
        sockaddr_in relay {};
    };
    std::optional<RelayedQuery> RelayQuery(
        const std::string& host, const std::vector<uint8_t>& query, ReplySink& replies)
    {
        UseProfile({}, { RuleWith("Direct", kActionDirect) });
        fromDnsProxy = true;
        RelayedQuery out;
        out.server = BoundUdp(host, 53);
        if (!out.server)
            return std::nullopt;
        const int server = out.server.get();
        out.offered = OfferUdp(host, 53, replies);
        if (!out.offered.taken)
            return std::nullopt;
        out.offered.flow->deliver({ query, NWEndpoint::Host(host, "53") });
        std::vector<uint8_t> buffer(512);
        socklen_t length = sizeof out.relay;
        pollfd p { server, POLLIN, 0 };
        if (::poll(&p, 1, 20000) != 1)
            return std::nullopt;
        const ssize_t n
            = ::recvfrom(server, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&out.relay), &length);
        if (n != static_cast<ssize_t>(query.size()))
            return std::nullopt;
        return out;
    }
    static void SendTo(int from, const std::vector<uint8_t>& data, const sockaddr_in& to)
    {
        ::sendto(from, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    UdpFlowQueues udpQueues;
    std::shared_ptr<UdpFlowsManager> udpManager;
    bool fromDnsProxy = false;
};

TEST_F(UdpFlowTest, AQueryToThePlaceholderServerIsAnsweredWithAPlaceholderAndNeverRelayed)
{
    EchoServer unused; // any proxy address: the rule only has to resolve names through a proxy
    UseProfile({ CProxy("127.0.0.1", unused.port(), kProxySocks5, 1) }, { RuleWith("Via proxy", kActionProxy, 1) });
    ReplySink replies;
    auto offered = OfferUdp("10.0.0.1", 53, replies);
    ASSERT_TRUE(offered.taken);
    offered.flow->deliver({ DnsQueryA(0x1234, { "placeholder", "example" }), NWEndpoint::Host("10.0.0.1", "53") });
    ASSERT_TRUE(waitUntil([&] { return !replies.replies().empty(); }));
    const FlowDatagram reply = replies.replies()[0];
    EXPECT_EQ(reply.endpoint, NWEndpoint::Host("10.0.0.1", "53")) << "sent as by the server asked";
    DnsMessageInfo info;
    std::vector<DnsAnswerAddress> answers;
    std::string warning;
    ASSERT_EQ(ParseDnsMessage(reply.data.data(), reply.data.size(), DnsMessageKind::Response, info, answers, warning),
        DnsParseResult::Accepted);
    EXPECT_EQ(info.id, 0x1234);
    ASSERT_EQ(answers.size(), 1u);
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&answers[0].address);
    EXPECT_EQ(ntohl(v4->sin_addr.s_addr) >> 24, 10u) << "a placeholder address";
}

TEST_F(UdpFlowTest, ARelayedQueryGetsTheRealAnswerOnlyFromTheServerAsked)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a DNS server on port 53 of a loopback address needs root";
    Dnsmasq dnsmasq({ "127.83.0.2", 53 }, { "--address=/real.test/192.0.2.44" });
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.startError();
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    fromDnsProxy = true;
    ReplySink replies;
    auto offered = OfferUdp("127.83.0.2", 53, replies);
    ASSERT_TRUE(offered.taken);
    offered.flow->deliver({ DnsQueryA(0x2222, { "real", "test" }), NWEndpoint::Host("127.83.0.2", "53") });
    ASSERT_TRUE(waitUntil([&] { return !replies.replies().empty(); }));
    const FlowDatagram reply = replies.replies()[0];
    EXPECT_EQ(reply.endpoint, NWEndpoint::Host("127.83.0.2", "53"));
    EXPECT_EQ(reply.data[0], 0x22);
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("192.0.2.44")), "real.test") << "shown to the engine";
}

TEST_F(UdpFlowTest, ForgedRepliesAreNeitherWrittenNorShown)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a DNS server on port 53 of a loopback address needs root";
    ReplySink replies;
    const auto query = DnsQueryA(0x3333, { "asked", "test" });
    const auto flow = RelayQuery("127.83.0.3", query, replies);
    ASSERT_TRUE(flow);
    const int server = flow->server.get();
    const sockaddr_in& relay = flow->relay;
    UniqueFd forger = BoundUdp("127.83.0.3", 0);

    // From another port: dropped, and the flow stays open for the real one.
    const auto forged = DnsAnswerA(query, IPv4("198.51.100.9"));
    SendTo(forger.get(), forged, relay);
    // From the server, but to a query this flow never sent: written (the application judges it), not shown.
    const auto strange = DnsAnswerA(DnsQueryA(0x4444, { "other", "test" }), IPv4("198.51.100.10"));
    SendTo(server, strange, relay);
    const auto real = DnsAnswerA(query, IPv4("192.0.2.55"));
    SendTo(server, real, relay);

    ASSERT_TRUE(waitUntil([&] { return replies.replies().size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto written = replies.replies();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].data, strange);
    EXPECT_EQ(written[1].data, real);
    for (const auto& reply : written)
        EXPECT_EQ(reply.endpoint, NWEndpoint::Host("127.83.0.3", "53"));
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("198.51.100.9")), "");
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("198.51.100.10")), "");
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("192.0.2.55")), "asked.test");
    EXPECT_FALSE(flow->offered.flow->closeState().readClosed) << "the flow is still open";
}

// Datagrams the flow cannot pass on (empty ones, from anyone) sit in the relay socket ahead of the real reply;
// the socket reports only new arrivals, so the reply behind them must be read in the same pass.
TEST_F(UdpFlowTest, AReplyBehindAnEmptyDatagramStillArrives)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a DNS server on port 53 of a loopback address needs root";
    ReplySink replies;
    const auto query = DnsQueryA(0x5555, { "behind", "test" });
    const auto flow = RelayQuery("127.83.0.5", query, replies);
    ASSERT_TRUE(flow);
    const int server = flow->server.get();
    UniqueFd stranger = BoundUdp("127.83.0.5", 0);

    const auto real = DnsAnswerA(query, IPv4("192.0.2.77"));
    for (const auto& [name, from] :
        { std::pair { "from the server", server }, { "from a stranger", stranger.get() } }) {
        SCOPED_TRACE(name);
        const auto before = replies.replies().size();
        LoopStall stall(*queues.socketEvents);
        ASSERT_TRUE(stall.stalled());
        SendTo(from, {}, flow->relay);
        SendTo(server, real, flow->relay);
        stall.release();
        ASSERT_TRUE(waitUntil([&] { return replies.replies().size() > before; }));
        EXPECT_EQ(replies.replies().back().data, real);
    }
    EXPECT_FALSE(flow->offered.flow->closeState().readClosed) << "the flow is still open";
}

TEST_F(UdpFlowTest, TheGlobalAndThePerProcessLimits)
{
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    fromDnsProxy = true;
    Lines();
    {
        UdpFlowSettings settings;
        settings.globalLimit = 501;
        settings.perProcessLimit = 1000;
        MakeUdpManager(settings);
        std::vector<FlowInjector::OfferedUdp> flows;
        ReplySink replies;
        for (int i = 0; i < 501; ++i) {
            flows.push_back(OfferUdp("127.0.0.1", 53, replies));
            ASSERT_TRUE(flows.back().taken) << i;
        }
        EXPECT_FALSE(OfferUdp("127.0.0.1", 53, replies).taken);
        const auto lines = Lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                      [](const std::string& line) {
                          return line.find("DNS request bypassed - too many DNS requests") != std::string::npos;
                      }),
            1);
    }
    {
        UdpFlowSettings settings;
        settings.perProcessLimit = 50;
        settings.freshness = std::chrono::minutes(5);
        MakeUdpManager(settings);
        std::vector<FlowInjector::OfferedUdp> flows;
        ReplySink replies;
        for (int i = 0; i < 50; ++i) {
            flows.push_back(OfferUdp("127.0.0.1", 53, replies));
            ASSERT_TRUE(flows.back().taken) << i;
        }
        EXPECT_FALSE(OfferUdp("127.0.0.1", 53, replies).taken);
        EXPECT_TRUE(HasLineWith(Lines(), "DNS request bypassed  - too many DNS requests from the same process"));
        // Another server is another count.
        EXPECT_TRUE(OfferUdp("127.0.0.2", 53, replies).taken);
    }
}

TEST_F(UdpFlowTest, RepliesArriveWhileTheLimitCountsReadThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a DNS server on port 53 of a loopback address needs root";
    Dnsmasq dnsmasq({ "127.83.0.4", 53 }, { "--address=/busy.test/192.0.2.66" });
    ASSERT_TRUE(dnsmasq.ready()) << dnsmasq.startError();
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    fromDnsProxy = true;
    UdpFlowSettings settings;
    settings.freshness = std::chrono::minutes(5);
    MakeUdpManager(settings);
    std::vector<FlowInjector::OfferedUdp> flows;
    std::vector<std::unique_ptr<ReplySink>> sinks;
    // Each new flow's preparation counts the earlier ones while their answers come in.
    for (int i = 0; i < 40; ++i) {
        sinks.push_back(std::make_unique<ReplySink>());
        flows.push_back(OfferUdp("127.83.0.4", 53, *sinks.back()));
        ASSERT_TRUE(flows.back().taken);
        flows.back().flow->deliver(
            { DnsQueryA(static_cast<uint16_t>(i), { "busy", "test" }), NWEndpoint::Host("127.83.0.4", "53") });
    }
    for (auto& sink : sinks)
        EXPECT_TRUE(waitUntil([&] { return sink->replies().size() == 1; }));
    // Answered flows no longer count: a process may go on asking.
    ReplySink more;
    EXPECT_TRUE(OfferUdp("127.83.0.4", 53, more).taken);
}

// Whatever an application puts in a query, the flow neither falls over nor changes it: a query the engine cannot
// read, or one for a name that would read differently as text than what was asked, goes to the server asked
// exactly as sent, and its answer is not shown to the engine; a plain one gets a placeholder.
TEST_F(UdpFlowTest, HostileQueriesAreRelayedUnchangedOrAnswered)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a DNS server on port 53 of a loopback address needs root";
    EchoServer unused; // any proxy address: the rule only has to resolve names through a proxy
    UseProfile({ CProxy("127.0.0.1", unused.port(), kProxySocks5, 1) }, { RuleWith("Via proxy", kActionProxy, 1) });
    fromDnsProxy = true;
    UniqueFd server = BoundUdp("127.83.0.6", 53);
    ASSERT_TRUE(server);
    ReplySink replies;
    auto offered = OfferUdp("127.83.0.6", 53, replies);
    ASSERT_TRUE(offered.taken);
    const NWEndpoint to = NWEndpoint::Host("127.83.0.6", "53");

    const std::vector<uint8_t> header { 0x77, 0x01, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0 };
    // A query for the A record of the name given in wire form.
    const auto withName = [&](const std::vector<uint8_t>& name) {
        std::vector<uint8_t> bytes = header;
        bytes.insert(bytes.end(), name.begin(), name.end());
        for (const uint8_t b : { 0, 1, 0, 1 })
            bytes.push_back(b);
        return bytes;
    };
    std::vector<uint8_t> longName;
    for (int i = 0; i < 5; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'x');
    }
    longName.push_back(0);
    std::vector<uint8_t> label63(longName.begin(), longName.begin() + 64);
    label63.insert(label63.end(), { 4, 't', 'e', 's', 't', 0 });
    DnsWire withEdns;
    withEdns.header(0x7706, 0x0100, 1, 0, 0, 1).name({ "edns", "test" }).u16(1).u16(1).opt();
    DnsWire twoQuestions;
    twoQuestions.header(0x7707, 0x0100, 2, 0, 0, 0).name({ "one", "test" }).u16(1).u16(1);
    twoQuestions.name({ "two", "test" }).u16(1).u16(1);
    std::vector<uint8_t> oversized = DnsQueryA(0x7702, { "big", "test" });
    oversized.resize(65507, 0);
    enum class Outcome { Relayed, Answered };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        Outcome outcome;
    };
    const Case cases[] = {
        { "empty", {}, Outcome::Relayed },
        { "shorter than a header", { 0x77, 0x03, 0x01 }, Outcome::Relayed },
        { "a header without its question", header, Outcome::Relayed },
        { "a name cut short", withName({ 10, 'a', 'b' }), Outcome::Relayed },
        { "a pointer to itself", withName({ 0xC0, 12 }), Outcome::Relayed },
        { "a pointer past the end", withName({ 0xC0, 0xFF }), Outcome::Relayed },
        { "a label of a reserved kind", withName({ 0x40, 'a', 0 }), Outcome::Relayed },
        { "a name longer than names may be", withName(longName), Outcome::Relayed },
        { "a zero byte inside a label", withName({ 3, 'a', 0, 'b', 4, 't', 'e', 's', 't', 0 }), Outcome::Relayed },
        { "a dot inside a label", withName({ 3, 'a', '.', 'b', 4, 't', 'e', 's', 't', 0 }), Outcome::Relayed },
        { "a line break inside a label", withName({ 4, 'a', '\r', '\n', 'b', 4, 't', 'e', 's', 't', 0 }),
            Outcome::Relayed },
        { "a blank inside a label", withName({ 3, 'a', ' ', 'b', 4, 't', 'e', 's', 't', 0 }), Outcome::Relayed },
        { "a label of 63 bytes", withName(label63), Outcome::Answered },
        { "upper case", DnsQueryA(0x7705, { "MiXeD", "Test" }), Outcome::Answered },
        { "with an EDNS record", withEdns.bytes, Outcome::Answered },
        { "two questions", twoQuestions.bytes, Outcome::Relayed },
        { "oversized", oversized, Outcome::Answered },
        { "oversized and unreadable", std::vector<uint8_t>(65507, 0xFF), Outcome::Relayed },
    };
    std::vector<uint8_t> buffer(70000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = replies.replies().size();
        offered.flow->deliver({ c.data, to });
        bool relayed = false;
        sockaddr_in relay {};
        const Deadline deadline = deadlineIn(std::chrono::seconds(20));
        while (!relayed && replies.replies().size() == before && std::chrono::steady_clock::now() < deadline) {
            pollfd p { server.get(), POLLIN, 0 };
            if (::poll(&p, 1, 10) != 1)
                continue;
            socklen_t length = sizeof relay;
            const ssize_t n = ::recvfrom(
                server.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&relay), &length);
            ASSERT_GE(n, 0);
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), c.data) << "relayed as sent";
            relayed = true;
        }
        if (c.outcome == Outcome::Answered) {
            EXPECT_FALSE(relayed);
            ASSERT_GT(replies.replies().size(), before) << "answered";
            EXPECT_EQ(replies.replies().back().data[0], c.data[0]) << "the answer carries the query's id";
            continue;
        }
        ASSERT_TRUE(relayed);
        EXPECT_EQ(replies.replies().size(), before) << "not answered with a placeholder";
        if (c.data.size() < 12 || c.data.size() > 512)
            continue;
        // The server's answer reaches the application, but teaches the engine nothing about a name it cannot keep.
        // The address is this test's own: the engine's table outlives a test run in the same process.
        const auto answer = DnsAnswerA(c.data, IPv4("198.51.100.66"));
        SendTo(server.get(), answer, relay);
        ASSERT_TRUE(waitUntil([&] { return replies.replies().size() > before; }));
        EXPECT_EQ(replies.replies().back().data, answer);
        EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("198.51.100.66")), "");
    }
    EXPECT_FALSE(offered.flow->closeState().readClosed) << "the flow is still open";
}

// A flow that has sent to more servers than it remembers forgets the ones it sent to longest ago, never the one
// it just asked: that server's answer arrives and is learnt.
TEST_F(UdpFlowTest, AfterManyServersTheOneJustAskedIsStillHeard)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a DNS server on port 53 of a loopback address needs root";
    ReplySink replies;
    const auto query = DnsQueryA(0x0001, { "many", "test" });
    const auto flow = RelayQuery("127.83.0.9", query, replies);
    ASSERT_TRUE(flow);
    for (int i = 0; i < 400; ++i) {
        const std::string other = "127.84." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        flow->offered.flow->deliver(
            { DnsQueryA(static_cast<uint16_t>(0x100 + i), { "other", "test" }), NWEndpoint::Host(other, "53") });
    }
    // The application asks its server again, then one more server, then the answer comes.
    UniqueFd last = BoundUdp("127.85.0.1", 53);
    ASSERT_TRUE(last);
    flow->offered.flow->deliver({ query, NWEndpoint::Host("127.83.0.9", "53") });
    flow->offered.flow->deliver({ DnsQueryA(0x7000, { "last", "test" }), NWEndpoint::Host("127.85.0.1", "53") });
    pollfd p { last.get(), POLLIN, 0 };
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "relayed in the order sent, so the retry went out before";
    const auto answer = DnsAnswerA(query, IPv4("192.0.2.88"));
    SendTo(flow->server.get(), answer, flow->relay);
    ASSERT_TRUE(waitUntil([&] { return !replies.replies().empty(); }));
    EXPECT_EQ(replies.replies().back().data, answer);
    EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("192.0.2.88")), "many.test");
}

// A reply of any size a datagram can have reaches the application whole, and the next one after it too.
TEST_F(UdpFlowTest, RepliesUpToTheLargestDatagramArriveWhole)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a DNS server on port 53 of a loopback address needs root";
    ReplySink replies;
    const auto query = DnsQueryA(0x5757, { "large", "test" });
    const auto flow = RelayQuery("127.83.0.7", query, replies);
    ASSERT_TRUE(flow);
    for (const std::size_t size : { std::size_t { 4096 }, std::size_t { 65507 }, std::size_t { 100 } }) {
        SCOPED_TRACE(size);
        auto answer = DnsAnswerA(query, IPv4("192.0.2.87"));
        answer.resize(size, 0x5A);
        const auto before = replies.replies().size();
        SendTo(flow->server.get(), answer, flow->relay);
        ASSERT_TRUE(waitUntil([&] { return replies.replies().size() > before; }));
        EXPECT_EQ(replies.replies().back().data, answer);
    }
}

// An IPv6 DNS flow is relayed and answered like an IPv4 one: the reply comes back as sent by the server asked,
// however the application wrote its address, and the engine learns the name.
TEST_F(UdpFlowTest, AnIpv6QueryIsRelayedAndItsAnswerLearnt)
{
    if (!std::getenv("CORVANTIS_IN_NETNS"))
        GTEST_SKIP() << "a DNS server on [::1]:53 needs a network namespace of the test's own";
    UniqueFd server(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(53);
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    fromDnsProxy = true;
    for (const std::string written : { "::1", "0:0::1" }) {
        SCOPED_TRACE(written);
        ReplySink replies;
        auto offered = OfferUdp(written, 53, replies);
        ASSERT_TRUE(offered.taken);
        const auto query = DnsQueryA(0x6666, { "six", "test" });
        offered.flow->deliver({ query, NWEndpoint::Host(written, "53") });
        pollfd p { server.get(), POLLIN, 0 };
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        std::vector<uint8_t> buffer(512);
        sockaddr_in6 relay {};
        socklen_t length = sizeof relay;
        const ssize_t n
            = ::recvfrom(server.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&relay), &length);
        ASSERT_EQ(n, static_cast<ssize_t>(query.size()));
        const auto answer = DnsAnswerA(query, IPv4("192.0.2.86"));
        ::sendto(server.get(), answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&relay), length);
        ASSERT_TRUE(waitUntil([&] { return !replies.replies().empty(); }));
        EXPECT_EQ(replies.replies()[0].data, answer);
        EXPECT_EQ(replies.replies()[0].endpoint.port, "53");
        EXPECT_EQ(app.GetDnsStorage().NameForIPv4(IPv4("192.0.2.86")), "six.test");
        offered.flow->deliverEnd();
    }
}

static std::size_t OpenDescriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Requests to the placeholder server that the engine must look up hold the system's sockets until answered or
// timed out: an application that floods it with them finds its further requests dropped instead of using up the
// daemon's descriptors, and is answered again once the lookups have ended.
TEST_F(UdpFlowTest, AFloodOfLookupsCannotUseUpTheDescriptors)
{
    if (!std::getenv("CORVANTIS_IN_NETNS"))
        GTEST_SKIP() << "a resolver that never answers needs a network namespace of the test's own";
    // The namespace's resolver, which takes every lookup and answers none.
    UniqueFd blackHole = BoundUdp("127.0.0.53", 53);
    ASSERT_TRUE(blackHole);
    UdpFlowSettings settings;
    settings.maxPendingLookups = 16;
    MakeUdpManager(settings);
    EchoServer unused; // any proxy address: the rule only has to resolve names through a proxy
    UseProfile({ CProxy("127.0.0.1", unused.port(), kProxySocks5, 1) }, { RuleWith("Via proxy", kActionProxy, 1) });
    fromDnsProxy = true;
    ReplySink replies;
    auto offered = OfferUdp("10.0.0.1", 53, replies);
    ASSERT_TRUE(offered.taken);
    const NWEndpoint placeholderServer = NWEndpoint::Host("10.0.0.1", "53");

    const std::size_t before = OpenDescriptors();
    for (uint16_t i = 0; i < 3000; ++i) {
        DnsWire txt; // a type that gets no placeholder: the engine looks it up
        txt.header(i, 0x0100, 1, 0, 0, 0).name({ "n" + std::to_string(i), "test" }).u16(16).u16(1);
        offered.flow->deliver({ txt.bytes, placeholderServer });
        if (i % 500 == 0) // batches of the reader's size
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::size_t peak = 0;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, OpenDescriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(peak, before + 200) << "descriptors held for lookups";

    ASSERT_TRUE(waitUntil([&] {
        offered.flow->deliver({ DnsQueryA(0x9999, { "again", "test" }), placeholderServer });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto& reply : replies.replies())
            if (reply.data.size() > 2 && reply.data[0] == 0x99 && reply.data[1] == 0x99)
                return true;
        return false;
    })) << "answered again once the lookups timed out";

    // Lookups still under way when the flows and their registry are gone end without touching what went.
    for (uint16_t i = 0; i < 100; ++i) {
        DnsWire txt;
        txt.header(i, 0x0100, 1, 0, 0, 0).name({ "late" + std::to_string(i), "test" }).u16(16).u16(1);
        offered.flow->deliver({ txt.bytes, placeholderServer });
    }
    ASSERT_TRUE(waitUntil([&] { return OpenDescriptors() > before + 8; })) << "lookups under way";
    MakeUdpManager({});
    EXPECT_TRUE(waitUntil([&] { return OpenDescriptors() <= before + 8; })) << "lookups ended";
}

TEST_F(UdpFlowTest, AnEmptyBatchClosesWithoutAnError)
{
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    fromDnsProxy = true;
    ReplySink replies;
    auto offered = OfferUdp("127.0.0.1", 53, replies);
    ASSERT_TRUE(offered.taken);
    offered.flow->deliverEnd();
    ASSERT_TRUE(waitUntil([&] { return offered.flow->closeState().writeClosed; }));
    EXPECT_FALSE(offered.flow->closeState().error);
    EXPECT_TRUE(waitUntil([&] { return udpManager->flowCount() == 0; }));
}

TEST_F(UdpFlowTest, AFlowTheRulesRefuseIsTakenAndDropsItsDatagrams)
{
    UniqueFd target = BoundUdp("127.0.0.1", 0);
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    ::getsockname(target.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t port = ntohs(bound.sin_port);
    fromDnsProxy = true; // lets a port other than 443 through the registry's filter
    UseProfile({}, { RuleWith("Block", kActionBlock) });
    ReplySink replies;
    auto offered = OfferUdp("127.0.0.1", port, replies);
    ASSERT_TRUE(offered.taken);
    offered.flow->deliver({ { 1, 2, 3 }, NWEndpoint::Host("127.0.0.1", std::to_string(port)) });
    pollfd p { target.get(), POLLIN, 0 };
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "nothing relayed";
    EXPECT_FALSE(offered.flow->closeState().readClosed);

    // Direct connections the profile does not handle stay with the system (the engine carries no UDP itself, so
    // whatever it would take it refuses).
    UseProfile({}, { RuleWith("Direct", kActionDirect) }, false);
    EXPECT_FALSE(OfferUdp("127.0.0.1", port, replies).taken) << "only refused flows that are not DNS are taken";
}

// An owner the source could not read because of an error is refused with the cause, as TCP's is: a datagram of
// an application the rules cannot name is neither relayed nor matched as an unknown application's. An owner that
// has gone is unknown, and its flow goes by the rules.
TEST_F(UdpFlowTest, AFlowWhoseOwnerCouldNotBeReadIsRefusedWithTheCause)
{
    UniqueFd target = BoundUdp("127.0.0.1", 0);
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    ::getsockname(target.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string port = std::to_string(ntohs(bound.sin_port));
    fromDnsProxy = true; // lets a port other than 443 through the registry's filter
    UseProfile({}, { RuleWith("Block", kActionBlock) });
    struct Case {
        const char* name;
        std::optional<std::string> lookupError;
    };
    const Case cases[] = {
        { "out of descriptors", "cannot open /proc: Too many open files (EMFILE)" },
        { "netlink answers dropped", "sock_diag: netlink answer: No buffer space available (ENOBUFS)" },
        { "owner gone", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeScreenLines();
        const auto token = AuditToken::ForProcess(::getpid(), 0);
        FlowMetaData metaData { "dig", token ? std::optional(token->Bytes()) : std::nullopt };
        metaData.ownerLookupError = c.lookupError;
        ReplySink replies;
        auto offered = injector.offerUdp(NWEndpoint::Host("127.0.0.1", port), std::nullopt, metaData, replies.sink());
        EXPECT_TRUE(offered.taken);
        const std::vector<std::string> lines = TakeScreenLines();
        const auto has = [&](const std::string& part) { return AnyLineHas(lines, part); };
        if (c.lookupError) {
            EXPECT_TRUE(has("127.0.0.1:" + port
                + " - connection refused - the application that opened it cannot be "
                  "identified: "
                + *c.lookupError))
                << ::testing::PrintToString(lines);
            const NEAppProxyUDPFlow::CloseState state = offered.flow->closeState();
            EXPECT_TRUE(state.readClosed && state.writeClosed);
            EXPECT_TRUE(state.error) << "reset, not ended";
            EXPECT_EQ(udpManager->flowCount(), 0u);
        } else {
            EXPECT_FALSE(has("cannot be identified")) << ::testing::PrintToString(lines);
            EXPECT_FALSE(offered.flow->closeState().readClosed) << "taken by the rules, which drop its datagrams";
            udpManager->closeAllFlows();
            EXPECT_TRUE(waitUntil([&] { return udpManager->flowCount() == 0; }));
        }
    }
}

} // namespace
} // namespace corvantis::test
