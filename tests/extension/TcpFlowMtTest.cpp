#include "tests/extension/FlowTestSupport.h"

#include "core/foundation/SystemUtils.h"

#include "tests/peers/EchoServer.h"
#include "tests/peers/HttpProxyPeers.h"
#include "tests/peers/ProxyPeers.h"
#include "tests/support/FileText.h"
#include "tests/support/HttpOrigin.h"
#include "tests/support/Sha256.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <new>
#include <string>

namespace corvantis::test {
namespace {

// A server on loopback that serves each connection with `serve` on a thread of its own.
class ScriptedServer final {
public:
    explicit ScriptedServer(std::function<void(int fd)> serve, int backlog = 16)
        : m_serve(std::move(serve))
    {
        m_listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener.get(), backlog), 0);
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        if (m_serve)
            m_thread = std::thread([this] {
                for (;;) {
                    UniqueFd client(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                    if (!client || m_stop)
                        return;
                    m_workers.emplace_back([this, fd = std::move(client)] { m_serve(fd.get()); });
                }
            });
    }
    ~ScriptedServer()
    {
        m_stop = true;
        ::shutdown(m_listener.get(), SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        for (auto& worker : m_workers)
            worker.join();
    }
    uint16_t port() const { return m_port; }

private:
    std::function<void(int)> m_serve;
    UniqueFd m_listener;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    std::vector<std::thread> m_workers;
};

// The port of `fd`'s own address (getsockname) or its peer's (getpeername); 0 when there is none.
uint16_t PortOf(int fd, int (*addressOf)(int, sockaddr*, socklen_t*))
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (addressOf(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

INSTANTIATE_TEST_SUITE_P(Pumps, TcpFlowTest, ::testing::Values(false, true), PumpName);

TEST_P(TcpFlowTest, FiveMebibytesEachWayOnEveryRoad)
{
    EchoServer echo;
    auto microsocks = startMicrosocks();
    auto dante = startDante();
    auto squid = startSquid();
    struct Case {
        const char* name;
        std::vector<CProxy> proxies;
        CRule rule;
    };
    const Case cases[] = {
        { "direct", {}, RuleWith("Direct", kActionDirect) },
        { "microsocks", { CProxy("127.0.0.1", microsocks->port(), kProxySocks5, 1) },
            RuleWith("Via microsocks", kActionProxy, 1) },
        { "dante", { CProxy("127.0.0.1", dante->port(), kProxySocks5, 1) }, RuleWith("Via dante", kActionProxy, 1) },
        { "squid CONNECT", { CProxy("127.0.0.1", squid->port(), kProxyHttps, 1) },
            RuleWith("Via squid", kActionProxy, 1) },
    };
    uint32_t seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseProfile(c.proxies, { c.rule });
        auto offered = Offer(echo.port());
        ASSERT_TRUE(offered.taken);
        const auto data = Pattern(5 * kOneMiB, seed++);
        const auto back = Exchange(offered.application.get(), data, data.size());
        EXPECT_EQ(back.size(), data.size());
        EXPECT_EQ(Sha256Hex(back), Sha256Hex(data));
        offered.application.reset();
        EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    }
}

TEST_P(TcpFlowTest, APlainHttpRequestInTwoWritesThroughAnHttpProxy)
{
    HttpOrigin origin("the origin's answer");
    auto tinyproxy = startTinyproxy();
    UseProfile({ CProxy("127.0.0.1", tinyproxy->port(), kProxyHttp, 1) }, { RuleWith("Via HTTP", kActionProxy, 1) });
    auto offered = Offer(origin.port());
    ASSERT_TRUE(offered.taken);
    const std::string header = "GET /page HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port())
        + "\r\nUser-Agent: corvantis-test\r\nConnection: close\r\n\r\n";
    // The first piece ends inside the header: the engine keeps it, and the next read must still be issued.
    const std::string reply = HttpExchange(offered.application.get(), { header.substr(0, 25), header.substr(25) });
    EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply.substr(0, 200);
    EXPECT_NE(reply.find("the origin's answer"), std::string::npos);
    ASSERT_EQ(origin.seen().size(), 1u);
    EXPECT_EQ(origin.seen()[0].header.rfind("GET /page HTTP/1.", 0), 0u);
}

TEST_P(TcpFlowTest, TheCountsHoldEveryByteMoved)
{
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    const uint64_t sentBefore = app.GetStatistics().GetTotalSent();
    const uint64_t receivedBefore = app.GetStatistics().GetTotalReceived();
    auto offered = Offer(echo.port());
    ASSERT_TRUE(offered.taken);
    const auto data = Pattern(3 * kOneMiB + 17, 5);
    EXPECT_EQ(EchoedBack(offered.application.get(), data), data);
    // An open flow with nothing for the engine to prepare is in the splice pump when there is one.
    EXPECT_EQ(Spliced(), GetParam() ? 1u : 0u);
    offered.application.reset();
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return Spliced() == 0; }));
    EXPECT_EQ(app.GetStatistics().GetTotalSent() - sentBefore, data.size());
    EXPECT_EQ(app.GetStatistics().GetTotalReceived() - receivedBefore, data.size());
}

// The pump may outlive everything but its flows: when the last flow that holds it ends, the pump goes with it,
// on the loop's thread, which hears of that end, in the middle of its turn. Several rounds, since where the last hold
// goes depends on which thread finishes the flow's end last.
TEST_F(FlowTest, ASplicePumpWhoseLastOwnerIsAnEndingFlowGoesWithIt)
{
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    const auto data = Pattern(64 * 1024, 3);
    for (int round = 0; round < 20; ++round) {
        {
            auto pump = TcpSplicePump::open();
            ASSERT_TRUE(pump.ok()) << pump.status().message();
            queues.splice = *pump;
        }
        const std::weak_ptr<TcpSplicePump> held = queues.splice;
        auto offered = Offer(echo.port());
        ASSERT_TRUE(offered.taken);
        ASSERT_TRUE(sendAll(offered.application.get(), data));
        auto [back, err] = ReadAll(offered.application.get(), data.size());
        ASSERT_EQ(err, 0);
        ASSERT_EQ(back, data);
        ASSERT_TRUE(waitUntil([&] { return queues.splice->count() == 1; })) << "the flow is in the pump";
        // From here on only the flow holds the pump.
        queues.splice.reset();
        offered.application.reset();
        EXPECT_TRUE(waitUntil([&] { return held.expired(); })) << "round " << round;
        EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    }
}

TEST_P(TcpFlowTest, WithTrafficDumpsOnTheBytesGoThroughTheEngine)
{
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    TurnTrafficDumpsOn();
    auto offered = Offer(echo.port());
    ASSERT_TRUE(offered.taken);
    const auto data = Pattern(200000, 8);
    EXPECT_EQ(EchoedBack(offered.application.get(), data), data);
    EXPECT_EQ(Spliced(), 0u);
    offered.application.reset();
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    std::vector<std::string> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(GetTrafficDir())) {
        EXPECT_EQ(ReadFile(entry.path()), std::string(data.begin(), data.end())) << entry.path();
        dumps.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(dumps.size(), 2u) << "one file each way";
}

// The request goes to the proxy rewritten (and may carry the proxy's credentials); the dump holds it as the
// application wrote it, each byte once, and the reply as the application got it.
TEST_P(TcpFlowTest, WithTrafficDumpsARequestThroughAnHttpProxyIsDumpedAsWritten)
{
    HttpOrigin origin("the origin's answer");
    auto tinyproxy = startTinyproxy("carol", "t0p-secret");
    CProxy proxy("127.0.0.1", tinyproxy->port(), kProxyHttp, 1);
    proxy.m_AuthEnabled = true;
    proxy.m_UserName = "carol";
    proxy.m_Password = "t0p-secret";
    UseProfile({ proxy }, { RuleWith("Via HTTP", kActionProxy, 1) });
    TurnTrafficDumpsOn();
    auto offered = Offer(origin.port());
    ASSERT_TRUE(offered.taken);
    const std::string body = "name=value&more=" + std::string(3000, 'b');
    const std::string header = "POST /form HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port())
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const std::string request = header + body;
    const std::string reply = HttpExchange(offered.application.get(),
        { request.substr(0, 25), request.substr(25, header.size()), request.substr(25 + header.size()) });
    EXPECT_NE(reply.find("the origin's answer"), std::string::npos) << reply.substr(0, 200);
    ASSERT_EQ(origin.seen().size(), 1u);
    EXPECT_EQ(origin.seen()[0].body, body);
    offered.application.reset();
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    std::string to;
    std::string from;
    for (const auto& entry : std::filesystem::directory_iterator(GetTrafficDir())) {
        const std::string name = entry.path().filename().string();
        (name.find(" TO ") != std::string::npos ? to : from) = ReadFile(entry.path());
    }
    EXPECT_EQ(to, request);
    EXPECT_EQ(from, reply);
}

TEST_F(FlowTest, AStoppedSplicePumpLeavesTheBytesToTheQueues)
{
    auto pump = TcpSplicePump::open();
    ASSERT_TRUE(pump.ok());
    (*pump)->stop();
    queues.splice = *pump;
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(echo.port());
    ASSERT_TRUE(offered.taken);
    const auto data = Pattern(kOneMiB, 6);
    EXPECT_EQ(Exchange(offered.application.get(), data, data.size()), data);
    EXPECT_EQ((*pump)->count(), 0u);
}

TEST_P(TcpFlowTest, ARemoteThatClosesAtOnceEndsTheFlowGracefully)
{
    // The flow's own lines are debug lines.
    const SystemLogLevelScope flowLines(SystemLogLevel::Debug);
    ScriptedServer server([](int) {});
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    auto [received, err] = ReadAll(offered.application.get());
    EXPECT_EQ(err, 0) << "an orderly end, no reset";
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(waitUntil([&] { return ClosedLines() == 1; }));
    EXPECT_EQ(logs.startingWith("Corvantis close stream gracefully at processDownstream() ").size(), 1u);
    EXPECT_EQ(logs.startingWith("Corvantis flow closed nil").size(), 1u);
}

// A server that speaks first (a greeting before any request) is heard while the application has sent nothing:
// nothing but the server's own bytes can wake the flow, and they may be waiting before the flow is moved at all.
TEST_P(TcpFlowTest, AServerThatSpeaksFirstIsHeardBeforeTheApplicationWrites)
{
    const std::string greeting = "220 ready\r\n";
    ScriptedServer server([&](int fd) {
        sendAll(fd, greeting);
        char byte = 0;
        (void)::recv(fd, &byte, 1, 0); // held open until the application ends
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    std::string heard;
    while (heard.size() < greeting.size()) {
        pollfd ready { offered.application.get(), POLLIN, 0 };
        ASSERT_EQ(::poll(&ready, 1, 60 * 1000), 1) << "heard only \"" << heard << "\" of the greeting";
        char buffer[64];
        const ssize_t n = ::recv(offered.application.get(), buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        heard.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(heard, greeting);
    ::shutdown(offered.application.get(), SHUT_WR);
}

TEST_P(TcpFlowTest, AServerThatAnswersAfterTheRequestsEndIsHeardInFull)
{
    const auto answer = Pattern(3 * kOneMiB, 3);
    ScriptedServer server([&](int fd) {
        auto [request, err] = ReadAll(fd);
        if (err == 0 && std::string(request.begin(), request.end()) == "whole request")
            sendAll(fd, answer);
        ::shutdown(fd, SHUT_WR);
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    ASSERT_TRUE(sendAll(offered.application.get(), "whole request"));
    ::shutdown(offered.application.get(), SHUT_WR);
    auto [received, err] = ReadAll(offered.application.get());
    EXPECT_EQ(err, 0);
    EXPECT_EQ(Checksum(received), Checksum(answer));
    EXPECT_EQ(received.size(), answer.size());
}

// An application that turned Nagle's algorithm off sends each small message as it writes it, and the relay must
// too: its connection to the next hop may not hold a message back until the one before it is acknowledged. A peer
// that has just answered on the connection (a proxy its handshake, a server a first request) delays its
// acknowledgement of what comes next, by 40 ms at least, so a message held that way comes that much late. Here
// the application sends a request, has its answer, then a few one-byte messages 2 ms apart, the way of an
// interactive application; a burst that took 30 ms or more to arrive is taken for one that waited for an
// acknowledgement. On a loaded machine a burst may be that slow now and then, not most of them.
TEST_P(TcpFlowTest, SmallMessagesOfAnApplicationAreNotHeldForTheNextHopsAcknowledgement)
{
    constexpr int kConnections = 6;
    constexpr size_t kMessages = 4;
    constexpr auto kHeld = std::chrono::milliseconds(30);
    std::mutex mutex;
    std::condition_variable arrived;
    size_t received = 0; // bytes after the request, on the current connection
    ScriptedServer target([&](int fd) {
        char buffer[64];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0 || !sendAll(fd, "ok\n"))
            return;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            std::lock_guard lock(mutex);
            received += static_cast<size_t>(n);
            arrived.notify_all();
        }
    });
    auto dante = startDante();
    struct Case {
        const char* name;
        std::vector<CProxy> proxies;
        CRule rule;
    };
    const Case cases[] = {
        { "direct", {}, RuleWith("Direct", kActionDirect) },
        { "dante", { CProxy("127.0.0.1", dante->port(), kProxySocks5, 1) }, RuleWith("Via dante", kActionProxy, 1) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseProfile(c.proxies, { c.rule });
        int held = 0;
        for (int connection = 0; connection < kConnections; ++connection) {
            {
                std::lock_guard lock(mutex);
                received = 0;
            }
            auto offered = Offer(target.port());
            ASSERT_TRUE(offered.taken);
            const int application = offered.application.get();
            const int on = 1;
            ASSERT_EQ(::setsockopt(application, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
            ASSERT_TRUE(sendAll(application, "hello"));
            auto [answer, err] = ReadAll(application, 3);
            ASSERT_EQ(std::string(answer.begin(), answer.end()), "ok\n");
            const auto sent = std::chrono::steady_clock::now();
            for (size_t message = 0; message < kMessages; ++message) {
                if (message > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ASSERT_TRUE(sendAll(application, "k"));
            }
            {
                std::unique_lock lock(mutex);
                ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received == kMessages; }))
                    << received << " of " << kMessages << " messages arrived";
            }
            if (std::chrono::steady_clock::now() - sent >= kHeld)
                ++held;
            offered.application.reset();
            EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
        }
        EXPECT_LE(held, kConnections / 3) << held << " of " << kConnections << " bursts of " << kMessages
                                          << " one-byte messages took " << kHeld.count() << " ms or more";
    }
}

// A server that turns an upload down answers, then resets the connection while the application is still sending.
// The answer reaches the application, every byte of it the relay had taken, and the reset only after it. The test
// keeps the answer inside the relay until the refused send has been met, as a busy relay may: the queues'
// downstream steps wait behind a block of their queue, the splice pump has no pipe to read the answer into.
TEST_P(TcpFlowTest, AnAnswerBeforeAResetUnderAnUploadReachesTheApplicationFirst)
{
    // The flow's own lines are debug lines.
    const SystemLogLevelScope flowLines(SystemLogLevel::Debug);
    std::atomic<bool> pipesAllowed { false };
    std::atomic<int> pipesMade { 0 };
    if (GetParam()) {
        // One pipe, which the stalled upload holds.
        auto pump = TcpSplicePump::open([&](int ends[2]) {
            if (pipesMade.load() > 0 && !pipesAllowed.load()) {
                errno = EMFILE;
                return -1;
            }
            ++pipesMade;
            return ::pipe2(ends, O_NONBLOCK | O_CLOEXEC);
        });
        ASSERT_TRUE(pump.ok());
        queues.splice = *pump;
    }
    const auto answer = Pattern(96 * 1024, 41);
    std::atomic<int> unacknowledged { -1 };
    std::atomic<bool> reset { false };
    ScriptedServer server([&](int fd) {
        std::vector<uint8_t> head(65536);
        if (::recv(fd, head.data(), head.size(), MSG_WAITALL) != static_cast<ssize_t>(head.size()))
            return;
        // Answers once the upload has filled the way here and stalls (what waits unread stops growing), so
        // that the relay holds the application's bytes when the answer comes.
        int unread = -1;
        const auto giveUp = deadlineIn(std::chrono::seconds(10));
        for (int steady = 0; steady < 5 && std::chrono::steady_clock::now() < giveUp;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int now = 0;
            (void)::ioctl(fd, SIOCINQ, &now);
            steady = now == unread ? steady + 1 : 0;
            unread = now;
        }
        if (!sendAll(fd, answer))
            return;
        // What the relay's side has not acknowledged when the reset comes is lost with the connection.
        int outq = 0;
        waitUntil([&] { return ::ioctl(fd, SIOCOUTQ, &outq) == 0 && outq == 0; }, deadlineIn(std::chrono::seconds(2)));
        unacknowledged = outq;
        // Disconnects with a reset, the upload's rest unread.
        sockaddr unspecified {};
        unspecified.sa_family = AF_UNSPEC;
        (void)::connect(fd, &unspecified, sizeof unspecified);
        reset = true;
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    (void)app.GetStatistics().TakeCountAndBytes(); // the writes towards the application count from here
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    const int application = offered.application.get();
    // Room for the whole answer, so that it need not wait in the relay for the application to read.
    const int room = 1 << 20;
    ::setsockopt(application, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // Held by the block too, which may still look at it after the test has returned.
    const auto released = std::make_shared<std::atomic<bool>>(false);
    struct Release {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Release() { *flag = true; }
    } releaseAtTheEnd { released };
    if (!GetParam())
        queues.main->async(
            [released] { waitUntil([&] { return released->load(); }, deadlineIn(std::chrono::seconds(60))); });
    const auto upload = Pattern(64 * kOneMiB, 43);
    std::atomic<int> uploadError { 0 };
    std::thread uploader([&] {
        if (!sendAll(application, upload))
            uploadError = errno;
    });
    const auto refusalMet = [&] {
        for (const std::string& line : logs.lines())
            if (line.find("the connection was reset at writeUpstreamData") != std::string::npos)
                return true;
        return false;
    };
    if (GetParam()) {
        EXPECT_TRUE(waitUntil([&] { return reset.load(); }));
        pipesAllowed = true;
    } else {
        EXPECT_TRUE(waitUntil(refusalMet));
        *released = true;
    }
    auto [received, err] = ReadAll(application);
    ::shutdown(application, SHUT_RDWR);
    uploader.join();
    ASSERT_GE(unacknowledged.load(), 0);
    const size_t taken = answer.size() - static_cast<size_t>(unacknowledged.load());
    // The application's reader or its sender meets the reset, whichever asks first.
    EXPECT_TRUE(err == ECONNRESET || (err == 0 && uploadError == ECONNRESET))
        << "the reset, after the answer: read " << err << ", sent " << uploadError.load();
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    // Counted where the relay writes them: the reset drops what still waits in the socket towards the
    // application, which a busy machine may not have passed on yet, so the application's count may fall short.
    EXPECT_GE(app.GetStatistics().TakeCountAndBytes().second, taken)
        << "every byte of the answer the relay had taken went to the application before the reset";
    ASSERT_LE(received.size(), answer.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), answer.begin())) << "in order";
}

TEST_P(TcpFlowTest, AfterTheApplicationsEndASilentRemoteEndsTheFlowAtTheIdleLimit)
{
    constexpr auto kLimit = std::chrono::milliseconds(400);
    manager->closeAllFlows();
    MakeManager(std::chrono::seconds(5), kLimit);
    std::atomic<bool> release { false };
    ScriptedServer server([&](int fd) {
        // Reads the request and its end, then stays silent without closing.
        ReadAll(fd);
        waitUntil([&] { return release.load(); }, deadlineIn(std::chrono::seconds(30)));
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    ASSERT_TRUE(sendAll(offered.application.get(), "request"));
    const auto ended = std::chrono::steady_clock::now();
    ::shutdown(offered.application.get(), SHUT_WR);
    auto [received, err] = ReadAll(offered.application.get());
    const auto waited = std::chrono::steady_clock::now() - ended;
    release = true;
    EXPECT_EQ(err, 0);
    EXPECT_GE(waited, kLimit);
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST_F(FlowTest, ASplicedFlowOutOfDescriptorsWaitsForAPipeAndLosesNothing)
{
    // The system refuses pipes until the test allows them, as when the process is out of descriptors.
    std::atomic<bool> allowed { false };
    std::atomic<int> refused { 0 };
    auto pump = TcpSplicePump::open([&](int ends[2]) {
        if (allowed)
            return ::pipe2(ends, O_NONBLOCK | O_CLOEXEC);
        ++refused;
        errno = EMFILE;
        return -1;
    });
    ASSERT_TRUE(pump.ok());
    queues.splice = *pump;
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(echo.port());
    ASSERT_TRUE(offered.taken);
    ASSERT_TRUE(waitUntil([&] { return (*pump)->count() == 1; }));
    const auto data = Pattern(kOneMiB, 21);
    ASSERT_TRUE(sendAll(offered.application.get(), data));
    EXPECT_TRUE(waitUntil([&] { return refused.load() >= 3; })) << "it keeps trying";
    EXPECT_EQ(manager->flowCount(), 1u) << "the flow lives on";
    allowed = true;
    auto [back, err] = ReadAll(offered.application.get(), data.size());
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(back == data) << "every byte, in order, once a pipe could be made";
}

// The pump has no thread of its own: the bytes of its flows move on the thread of the connect loop that watches it,
// the one the connections are accepted and connected on. Its pipes are made where the bytes are spliced.
TEST_F(FlowTest, TheSplicedBytesMoveOnTheThreadOfTheLoopThatWatchesThePump)
{
    ConnectLoop loop;
    std::atomic<int> onTheLoop { 0 };
    std::atomic<int> elsewhere { 0 };
    auto opened = TcpSplicePump::open(
        [&](int ends[2]) {
            ++(loop.isLoopThread() ? onTheLoop : elsewhere);
            return ::pipe2(ends, O_NONBLOCK | O_CLOEXEC);
        },
        loop);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    std::shared_ptr<TcpSplicePump> pump = std::move(*opened);
    queues.splice = pump;
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(echo.port());
    ASSERT_TRUE(offered.taken);
    // Beyond what the pump copies, so that both directions splice.
    const auto data = Pattern(kOneMiB, 31);
    ASSERT_TRUE(sendAll(offered.application.get(), data));
    auto [back, err] = ReadAll(offered.application.get(), data.size());
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(pump->count(), 1u);
    offered.application.reset();
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    EXPECT_GT(onTheLoop.load(), 0);
    EXPECT_EQ(elsewhere.load(), 0);
    // The pump goes before its loop.
    queues.splice.reset();
    pump.reset();
}

// A request and its answer below the copy limit go through the pump's buffer: no pipe is ever made for them, even
// when a side is slow to take its bytes and the pump has to hold them for it.
TEST_F(FlowTest, AShortFlowIsCopiedWithoutAPipeEvenWhenTheApplicationIsSlow)
{
    std::atomic<int> pipesMade { 0 };
    auto pump = TcpSplicePump::open([&](int ends[2]) {
        ++pipesMade;
        return ::pipe2(ends, O_NONBLOCK | O_CLOEXEC);
    });
    ASSERT_TRUE(pump.ok());
    queues.splice = *pump;
    constexpr size_t kRequest = 40 * 1024;
    constexpr size_t kAnswer = TcpSplicePump::kCopyUpTo - 1;
    static_assert(kRequest < TcpSplicePump::kCopyUpTo);
    const auto request = Pattern(kRequest, 51);
    const auto answer = Pattern(kAnswer, 52);
    std::vector<uint8_t> heard;
    std::atomic<bool> served { false };
    ScriptedServer server([&](int fd) {
        heard.resize(kRequest);
        if (::recv(fd, heard.data(), heard.size(), MSG_WAITALL) != static_cast<ssize_t>(kRequest))
            heard.clear();
        EXPECT_TRUE(sendAll(fd, answer.data(), answer.size()));
        ::shutdown(fd, SHUT_WR);
        served = true;
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    const int application = offered.application.get();
    // A small window: the answer comes faster than the application takes it, and waits in the pump.
    const int small = 4096;
    ::setsockopt(application, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(sendAll(application, request));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto [arrived, err] = ReadAll(application, kAnswer);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(arrived == answer) << "every byte of the answer, in order";
    offered.application.reset();
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return served.load(); }));
    EXPECT_TRUE(heard == request) << "every byte of the request, in order";
    EXPECT_EQ(pipesMade.load(), 0);
}

TEST_P(TcpFlowTest, AnOrderlyEndAtTheIdleLimitHandsOverEveryByteTakenFromTheRemote)
{
    constexpr auto kLimit = std::chrono::milliseconds(400);
    manager->closeAllFlows();
    MakeManager(std::chrono::seconds(5), kLimit);
    const auto answer = Pattern(48 * kOneMiB, 12);
    std::atomic<bool> release { false };
    ScriptedServer server([&](int fd) {
        // Answers more than the application takes, then waits: the remote falls silent with bytes on the way.
        (void)sendAll(fd, answer);
        waitUntil([&] { return release.load(); }, deadlineIn(std::chrono::seconds(30)));
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    const uint64_t receivedBefore = app.GetStatistics().GetTotalReceived();
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    const int small = 16384;
    ::setsockopt(offered.application.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(sendAll(offered.application.get(), "request"));
    ::shutdown(offered.application.get(), SHUT_WR);
    // The application reads nothing until the flow has ended at the idle limit.
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }, deadlineIn(std::chrono::seconds(30))));
    auto [received, err] = ReadAll(offered.application.get());
    release = true;
    EXPECT_EQ(err, 0) << "an orderly end";
    ASSERT_LT(received.size(), answer.size()) << "the remote was cut short";
    EXPECT_TRUE(std::equal(received.begin(), received.end(), answer.begin())) << "in order, without a gap";
    EXPECT_EQ(app.GetStatistics().GetTotalReceived() - receivedBefore, received.size())
        << "every byte taken from the remote reached the application";
}

TEST_F(FlowTest, ABlockRuleResetsTheFlowAndRegistersNothing)
{
    EchoServer echo;
    UseProfile({}, { RuleWith("Block", kActionBlock) });
    auto offered = Offer(echo.port());
    EXPECT_TRUE(offered.taken) << "a refused flow is answered by the extension";
    EXPECT_EQ(manager->flowCount(), 0u);
    auto [received, err] = ReadAll(offered.application.get());
    EXPECT_EQ(err, ECONNRESET);
}

// An owner the source could not read because of an error is refused with the cause, never matched as an unknown
// application: a rule of that application would have sent it elsewhere. An owner that has gone is unknown.
TEST_F(FlowTest, AFlowWhoseOwnerCouldNotBeReadIsRefusedWithTheCause)
{
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    struct Case {
        const char* name;
        std::optional<std::string> lookupError;
        bool refused;
    };
    const Case cases[] = {
        { "out of descriptors", "cannot open /proc: Too many open files (EMFILE)", true },
        { "netlink answers dropped", "sock_diag: netlink answer: No buffer space available (ENOBUFS)", true },
        { "owner gone", std::nullopt, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeScreenLines();
        FlowMetaData metaData;
        metaData.ownerLookupError = c.lookupError;
        auto offered = injector.offerTcpOverLoopback(
            NWEndpoint::Host("127.0.0.1", std::to_string(echo.port())), std::nullopt, metaData);
        EXPECT_TRUE(offered.taken);
        const std::vector<std::string> lines = TakeScreenLines();
        const auto has = [&](const std::string& part) { return AnyLineHas(lines, part); };
        if (c.refused) {
            auto [received, err] = ReadAll(offered.application.get());
            EXPECT_EQ(err, ECONNRESET);
            EXPECT_TRUE(has("127.0.0.1:" + std::to_string(echo.port())
                + " - connection refused - the application"
                  " that opened it cannot be identified: "
                + *c.lookupError))
                << ::testing::PrintToString(lines);
            EXPECT_FALSE(has(" matching ")) << ::testing::PrintToString(lines);
            EXPECT_EQ(manager->flowCount(), 0u);
        } else {
            EXPECT_TRUE(has("127.0.0.1:" + std::to_string(echo.port()) + " matching Direct rule"))
                << ::testing::PrintToString(lines);
            manager->closeAllFlows();
            EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
        }
    }
}

// A flow that cannot be taken up (memory running out while its processor is made) is refused with a line that
// says so, never handed back to the system: there it would go out directly, past the rule of its application.
TEST_F(FlowTest, AFlowThatCannotBeTakenUpIsRefused)
{
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) }, false);
    TcpFlowSettings settings;
    settings.makeConnection = []() -> std::shared_ptr<ClientProcessorWrapper> { throw std::bad_alloc(); };
    manager = std::make_shared<TcpFlowsManager>(settings);
    TakeScreenLines();
    auto offered = Offer(echo.port());
    EXPECT_TRUE(offered.taken) << "handed back to the system";
    auto [received, err] = ReadAll(offered.application.get());
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(manager->flowCount(), 0u);
    const std::vector<std::string> lines = TakeScreenLines();
    EXPECT_TRUE(HasLineWith(lines,
        "127.0.0.1:" + std::to_string(echo.port()) + " - connection refused - it cannot be taken up: std::bad_alloc"))
        << ::testing::PrintToString(lines);
}

TEST_F(FlowTest, AFlowTheEngineDoesNotTakeIsLeftToTheSystem)
{
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) }, false);
    EXPECT_FALSE(Offer(echo.port()).taken);
    EXPECT_EQ(manager->flowCount(), 0u);
}

TEST_F(FlowTest, AnUnreachableProxyOpensThenClosesTheFlowAsAborted)
{
    // The flow's own lines are debug lines.
    const SystemLogLevelScope flowLines(SystemLogLevel::Debug);
    const uint16_t closedPort = freeLoopbackPort();
    UseProfile({ CProxy("127.0.0.1", closedPort, kProxySocks5, 1) }, { RuleWith("Via nothing", kActionProxy, 1) });
    auto offered = Offer(80);
    ASSERT_TRUE(offered.taken);
    auto [received, err] = ReadAll(offered.application.get());
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_TRUE(waitUntil([&] { return ClosedLines() == 1; }));
    EXPECT_EQ(logs.startingWith("Corvantis flow closing ").size(), 1u) << "opened first";
    const auto closed = logs.startingWith("Corvantis flow closed ");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NE(closed[0].find("Code=5"), std::string::npos) << closed[0];
}

TEST_F(FlowTest, AStopDuringTheConnectClosesOnceAndTheLateResultNothing)
{
    // The flow's own lines are debug lines.
    const SystemLogLevelScope flowLines(SystemLogLevel::Debug);
    constexpr auto kConnectTimeout = std::chrono::milliseconds(500);
    manager->closeAllFlows();
    MakeManager(kConnectTimeout);
    // A listener that never accepts, its queue filled: a connect to it waits for its time-out.
    ScriptedServer full(nullptr, 0);
    std::vector<UniqueFd> fillers;
    for (int i = 0; i < 8; ++i) {
        UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(full.port());
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(std::move(filler));
    }
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(full.port());
    ASSERT_TRUE(offered.taken);
    ASSERT_EQ(manager->flowCount(), 1u);
    manager->closeAllFlows();
    EXPECT_TRUE(waitUntil([&] { return ClosedLines() == 1; }));
    EXPECT_EQ(manager->flowCount(), 0u);
    // Past the connect's time-out its failure has been reported, and found nothing to close.
    std::this_thread::sleep_for(kConnectTimeout * 3);
    EXPECT_EQ(ClosedLines(), 1u);
    EXPECT_EQ(logs.startingWith("Corvantis flow closed nil").size(), 1u);
}

// With every connect unit in use the flow is still taken at once (the taking thread never waits for a unit), and
// its connect starts when a unit comes back.
TEST_F(FlowTest, AFlowTakenWhileEveryConnectUnitIsInUseConnectsWhenOneComesBack)
{
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    queues.connectSemaphore = ClientProcessorWrapper::MakeConnectSemaphore(0);
    auto offered = Offer(echo.port());
    ASSERT_TRUE(offered.taken);
    EXPECT_EQ(manager->flowCount(), 1u);
    ASSERT_TRUE(sendAll(offered.application.get(), "ab"));
    pollfd waiting { offered.application.get(), POLLIN, 0 };
    EXPECT_EQ(::poll(&waiting, 1, 300), 0) << "no connect without a unit";

    queues.connectSemaphore->signal();
    std::vector<uint8_t> back(2);
    ASSERT_EQ(::recv(offered.application.get(), back.data(), back.size(), MSG_WAITALL), 2);
    EXPECT_EQ(back, (std::vector<uint8_t> { 'a', 'b' }));
    EXPECT_TRUE(queues.connectSemaphore->waitFor(std::chrono::seconds(30))) << "the connect gave its unit back";
}

// A flow ended (by the worker's stop) before or while it connects is over, and its connect failed nothing: the
// log has no failure after the flow's close line and the failed count stays. A connect still waiting for a unit
// never starts (the target sees no connection), even when the unit comes back while the flow's close line is
// being written; one under way ends at once. Either way the unit comes back.
TEST_F(FlowTest, AFlowEndedBeforeOrWhileItConnectsIsNotCountedAsAFailedConnect)
{
    // The flow's own lines are debug lines.
    const SystemLogLevelScope flowLines(SystemLogLevel::Debug);
    const LoopbackListener silent("127.0.0.1", 8);
    struct Case {
        const char* name;
        bool underWay; // the connect is in the handshake with a silent proxy; else it waits for a unit
    };
    const Case cases[] = { { "waiting for a connect unit", false }, { "in the handshake with a proxy", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This case's own target: nothing accepts there but the check at the end.
        const LoopbackListener target;
        if (c.underWay)
            UseProfile(
                { CProxy("127.0.0.1", silent.port(), kProxySocks5, 1) }, { RuleWith("Silent", kActionProxy, 1) });
        else
            UseProfile({}, { RuleWith("Direct", kActionDirect) });
        queues.connectSemaphore = ClientProcessorWrapper::MakeConnectSemaphore(c.underWay ? 1 : 0);
        const uint64_t failedBefore = app.GetStatistics().GetFailedConnections();
        const size_t closedBefore = ClosedLines();
        (void)Lines();
        auto offered = Offer(target.port());
        ASSERT_TRUE(offered.taken);
        UniqueFd handshake;
        if (c.underWay) {
            // The proxy has the connection: the handshake waits for its answer.
            handshake = silent.accept();
            ASSERT_TRUE(handshake);
        }
        // The waiting connect gets its unit while the thread that ends the flow writes its first close line (the
        // flow never opened: "closing"; the stop's close has no error), and that thread stays there until the
        // connect queue has run what it had: the flow is ended for its connect from that line on, not only once
        // the rest of its close has run, so the unit is back at once.
        std::atomic<bool> unitGiven { false };
        std::atomic<bool> hookDone { false };
        std::atomic<bool> unitBackAtOnce { false };
        struct HookScope {
            SystemLogLines& logs;
            ~HookScope() { logs.setHook(nullptr); }
        } hookScope { logs };
        if (!c.underWay)
            logs.setHook([&](std::string_view line) {
                if (line.rfind("Corvantis flow closing nil", 0) != 0 || unitGiven.exchange(true))
                    return;
                const auto& semaphore = queues.connectSemaphore;
                semaphore->signal();
                auto ran = std::make_shared<std::promise<void>>();
                auto future = ran->get_future();
                queues.connect->async([ran] { ran->set_value(); });
                if (future.wait_for(std::chrono::seconds(30)) == std::future_status::ready
                    && semaphore->waitFor(std::chrono::nanoseconds(0))) {
                    unitBackAtOnce = true;
                    semaphore->signal();
                }
                hookDone = true;
            });
        // With the API queue idle, the thread that ends the flow writes that line itself.
        queues.api->sync([] {});
        manager->closeAllFlows();
        ASSERT_TRUE(waitUntil([&] { return ClosedLines() == closedBefore + 1; }));
        EXPECT_EQ(logs.startingWith("Corvantis flow closed ").back(), "Corvantis flow closed nil")
            << "the stop's close, not the connect's";
        if (!c.underWay) {
            ASSERT_TRUE(waitUntil([&] { return hookDone.load(); }));
            EXPECT_TRUE(unitBackAtOnce.load()) << "a connect started for the ended flow";
        }
        logs.setHook(nullptr);

        // Whatever the connect queue had for the flow has run, and a connect it started has given its unit back.
        queues.connect->sync([] {});
        EXPECT_TRUE(queues.connectSemaphore->waitFor(std::chrono::seconds(30)));
        // A connection the flow made is in the target's queue by now, before one made after this point.
        const UniqueFd probe = connectLoopback(target.port());
        ASSERT_TRUE(probe);
        const UniqueFd first = target.accept();
        ASSERT_TRUE(first);
        EXPECT_EQ(PortOf(first.get(), &::getpeername), PortOf(probe.get(), &::getsockname))
            << "the target saw a connection before the probe";
        EXPECT_EQ(app.GetStatistics().GetFailedConnections(), failedBefore);
        // The close closes the connection's socket before it writes its line, so the connect may be over first.
        std::vector<std::string> lines;
        EXPECT_TRUE(waitUntil([&] {
            const auto more = Lines();
            lines.insert(lines.end(), more.begin(), more.end());
            return HasLineWith(lines, " close, 0 bytes sent, 0 bytes received");
        })) << ::testing::PrintToString(lines);
        EXPECT_FALSE(HasLineWith(lines, " error : ")) << ::testing::PrintToString(lines);
    }
}

TEST_P(TcpFlowTest, BytesWaitingBeforeTheConnectThatFillTheRemoteAllArrive)
{
    // The application fills its way to the relay while the connect waits for a unit; once connected, the flow
    // starts with more than the remote takes at once, since its server reads only later.
    // Sixty-odd megabytes through the relay take minutes under the thread sanitizer on a loaded machine: the
    // waits below only stop a relay that hangs.
    constexpr auto kBulkPatience = std::chrono::minutes(6);
    std::atomic<bool> readOn { false };
    std::mutex arrivedMutex;
    std::vector<uint8_t> arrived; // as it comes, so that a failure tells how far it got
    bool ended = false;
    int readError = 0;
    ScriptedServer server([&](int fd) {
        const Deadline deadline = deadlineIn(kBulkPatience);
        waitUntil([&] { return readOn.load(); }, deadline);
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            pollfd p { fd, POLLIN, 0 };
            const int ready = ::poll(&p, 1, millisLeft(deadline));
            const ssize_t n = ready == 1 ? ::recv(fd, buffer.data(), buffer.size(), 0) : -1;
            const int error = ready == 1 ? errno : ETIMEDOUT;
            std::lock_guard lock(arrivedMutex);
            if (n <= 0) {
                ended = true;
                readError = n == 0 ? 0 : error;
                return;
            }
            arrived.insert(arrived.end(), buffer.begin(), buffer.begin() + n);
        }
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    queues.connectSemaphore = ClientProcessorWrapper::MakeConnectSemaphore(0);
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    const int app = offered.application.get();
    ::fcntl(app, F_SETFL, ::fcntl(app, F_GETFL) | O_NONBLOCK);
    // A send buffer past the system's usual limit (root may set one) holds far more than the remote takes.
    const int large = 32 << 20;
    (void)::setsockopt(app, SOL_SOCKET, SO_SNDBUFFORCE, &large, sizeof large);
    const auto data = Pattern(64 * kOneMiB, 5);
    size_t taken = 0;
    for (;;) {
        const ssize_t n = ::send(app, data.data() + taken, data.size() - taken, MSG_NOSIGNAL);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            continue;
        }
        pollfd room { app, POLLOUT, 0 };
        if (errno != EAGAIN || ::poll(&room, 1, 300) == 0)
            break;
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(taken, 0u);

    queues.connectSemaphore->signal();
    // Time for the flow to start and meet the full remote.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    readOn = true;
    offered.application.reset();
    EXPECT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(arrivedMutex);
            return ended;
        },
        deadlineIn(kBulkPatience)));
    std::lock_guard lock(arrivedMutex);
    EXPECT_EQ(readError, 0) << "the stream ends after its last byte";
    ASSERT_EQ(arrived.size(), taken);
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), data.begin())) << "every byte, in order";
}

TEST_P(TcpFlowTest, TwoFailuresAtOnceCloseTheFlowOnce)
{
    // The flow's own lines are debug lines.
    const SystemLogLevelScope flowLines(SystemLogLevel::Debug);
    EchoServer echo;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(echo.port());
    ASSERT_TRUE(offered.taken);
    // Round trip once, so the flow is open; the application does not end its side, so the flow stays.
    ASSERT_EQ(EchoedBack(offered.application.get(), { 'a', 'b' }).size(), 2u);
    ASSERT_EQ(manager->flowCount(), 1u);
    manager->closeAllFlows(); // one close...
    manager->closeAllFlows(); // ...and another, both before either has run
    EXPECT_TRUE(waitUntil([&] { return ClosedLines() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ClosedLines(), 1u);
}

TEST_P(TcpFlowTest, BackPressureFromAServerThatStopsReading)
{
    constexpr size_t kTotal = 64 * kOneMiB;
    std::atomic<bool> readOn { false };
    std::mutex arrivedMutex;
    std::vector<uint8_t> arrived;
    ScriptedServer server([&](int fd) {
        waitUntil([&] { return readOn.load(); }, deadlineIn(std::chrono::seconds(60)));
        auto [data, err] = ReadAll(fd, kTotal);
        std::lock_guard lock(arrivedMutex);
        arrived = std::move(data);
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    const int app = offered.application.get();
    ::fcntl(app, F_SETFL, ::fcntl(app, F_GETFL) | O_NONBLOCK);
    const auto data = Pattern(kTotal, 99);
    size_t taken = 0;
    // The application writes until the pipeline is full: the flow reads nothing more while its bytes wait.
    auto deadline = deadlineIn(std::chrono::seconds(30));
    while (taken < kTotal && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::send(app, data.data() + taken, kTotal - taken, MSG_NOSIGNAL);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            continue;
        }
        if (errno == EAGAIN) {
            // Give the pumps a moment to move what they can, then see whether room appeared.
            pollfd p { app, POLLOUT, 0 };
            if (::poll(&p, 1, 500) == 0)
                break;
            continue;
        }
        FAIL() << "send failed: " << errno;
    }
    EXPECT_LT(taken, kTotal) << "the application met a full pipeline";
    readOn = true;
    ::fcntl(app, F_SETFL, ::fcntl(app, F_GETFL) & ~O_NONBLOCK);
    ASSERT_TRUE(sendAll(app, data.data() + taken, kTotal - taken));
    auto arrivedSize = [&] {
        std::lock_guard lock(arrivedMutex);
        return arrived.size();
    };
    EXPECT_TRUE(waitUntil([&] { return arrivedSize() == kTotal; }, deadlineIn(std::chrono::seconds(60))));
    offered.application.reset();
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
    std::lock_guard lock(arrivedMutex);
    EXPECT_EQ(arrived.size(), kTotal);
    EXPECT_TRUE(arrived == data) << "every byte, in order";
}

TEST_P(TcpFlowTest, BackPressureFromAnApplicationThatStopsReading)
{
    // The remote sends more than every buffer on the way holds while the application reads nothing; once it
    // reads again, the flow must notice the room it makes and go on to the last byte.
    constexpr size_t kTotal = 64 * kOneMiB;
    const auto data = Pattern(kTotal, 42);
    std::atomic<bool> serverDone { false };
    ScriptedServer server([&](int fd) {
        EXPECT_TRUE(sendAll(fd, data.data(), data.size()));
        ::shutdown(fd, SHUT_WR);
        serverDone = true;
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    auto offered = Offer(server.port());
    ASSERT_TRUE(offered.taken);
    const int app = offered.application.get();
    // Long enough for the server to fill the whole way and stall.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(serverDone.load()) << "the bytes waited for the application";
    auto [arrived, err] = ReadAll(app, kTotal);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(arrived.size(), kTotal);
    EXPECT_TRUE(arrived == data) << "every byte, in order";
    EXPECT_TRUE(waitUntil([&] { return serverDone.load(); }));
    offered.application.reset();
    EXPECT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
}

} // namespace
} // namespace corvantis::test

namespace corvantis::test {
namespace {

int ThreadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// The names of the process's threads with how many bear each, for a failure to say which are too many.
std::string ThreadNames()
{
    std::map<std::string, int> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
    }
    std::string text;
    for (const auto& [name, count] : names)
        text += " " + name + " x" + std::to_string(count);
    return text;
}

// A server that accepts every connection and holds it silently, on one thread in all. Its backlog takes a whole
// burst of connects: its accepts (a thread each) may be slower than the relay's connects, and a dropped SYN
// would make a connect wait for the retransmission, past the connect time-out under a slow sanitizer.
class SilentServer final {
public:
    SilentServer()
        : m_server(
            [this](int fd) {
                UniqueFd copy(::dup(fd));
                std::lock_guard lock(m_mutex);
                m_held.push_back(std::move(copy));
            },
            1024)
    {
    }
    uint16_t port() const { return m_server.port(); }

private:
    std::mutex m_mutex;
    std::vector<UniqueFd> m_held;
    ScriptedServer m_server;
};

TEST_F(FlowTest, AThousandIdleFlowsCostNoMoreThreadsThanTen)
{
    // Each flow's wait for its remote is counted by its debug line.
    SystemLogLevelScope debug(SystemLogLevel::Debug);
    SilentServer server;
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    // A thousand silent connections of one application to one target are what the loop check looks for, and a
    // loop's connections are refused; the threads are what this test counts.
    CProfileData profile;
    app.GetProfile(profile, false);
    profile.m_ConnectionLoopDetection = false;
    app.SetProfile(profile, false);
    std::vector<UniqueFd> applications;
    auto open = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            auto offered = Offer(server.port());
            ASSERT_TRUE(offered.taken);
            applications.push_back(std::move(offered.application));
        }
        ASSERT_TRUE(waitUntil([&] { return manager->flowCount() == applications.size(); }));
        // Every flow is connected and waiting on both sides once its open line is in the process log.
        ASSERT_TRUE(
            waitUntil([&] { return logs.startingWith("Corvantis tcp would block").size() >= applications.size(); },
                deadlineIn(std::chrono::seconds(60))));
    };
    // The thread pool keeps a few free threads for the next burst whatever the load was; a burst first makes
    // sure that the count with ten flows includes them, as it will with a thousand. The thread of delayed calls
    // starts at the first one (the pool's check for stalled queues, a time-out), which ten flows need not make
    // and a thousand do: a delayed call makes sure it is counted with ten as well.
    {
        std::atomic<bool> delayed { false };
        const DispatchQueuePtr queue = DispatchQueue::create("delayed");
        (void)queue->after(std::chrono::milliseconds(1), [&] { delayed = true; });
        ASSERT_TRUE(waitUntil([&] { return delayed.load(); }));
        std::vector<DispatchQueuePtr> burst;
        const int size = std::max(32, 2 * static_cast<int>(std::thread::hardware_concurrency()) + 8);
        std::atomic<int> done { 0 };
        for (int i = 0; i < size; ++i) {
            burst.push_back(DispatchQueue::create("burst"));
            burst.back()->async([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ++done;
            });
        }
        ASSERT_TRUE(waitUntil([&] { return done.load() == size; }));
    }
    open(10);
    // The pool lets its other threads go after a while without work: wait until the count settles.
    int withTen = ThreadCount();
    for (auto deadline = deadlineIn(std::chrono::seconds(40)); std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int now = ThreadCount();
        if (now == withTen && now <= 12)
            break;
        withTen = now;
    }
    open(990);
    EXPECT_TRUE(waitUntil([&] { return ThreadCount() <= withTen; }, deadlineIn(std::chrono::seconds(60))))
        << ThreadCount() << " threads with 1000 idle flows, " << withTen << " with 10:" << ThreadNames();
}

// The queues' pump logs each wait and each readiness event only at the debug level: at the default level a flow
// that waited on both sides (a remote that starts reading late, answers that come after the request) writes no
// such line.
TEST_F(FlowTest, ThePumpsWaitsAndWakeUpsAreDebugLines)
{
    // Echoes everything once it has let the relay's sending side fill up for a while.
    ScriptedServer server([](int fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<uint8_t> buffer(65536);
        for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;)
            if (!sendAll(fd, buffer.data(), static_cast<size_t>(n)))
                break;
        ::shutdown(fd, SHUT_RDWR);
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    const struct {
        const char* name;
        SystemLogLevel least;
        bool written;
    } cases[] = {
        { "default level", SystemLogLevel::Default, false },
        { "debug level", SystemLogLevel::Debug, true },
    };
    uint32_t seed = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SystemLogLevelScope level(c.least);
        const size_t closedBefore = ClosedLines();
        const size_t waitsBefore = logs.startingWith("Corvantis tcp would block at ").size();
        const size_t wakeUpsBefore = logs.startingWith("Corvantis tcp read available at ").size();
        const size_t eventsBefore = logs.startingWith("Corvantis tcp ").size();
        auto offered = Offer(server.port());
        ASSERT_TRUE(offered.taken);
        const auto data = Pattern(4 * kOneMiB, seed++);
        const auto back = Exchange(offered.application.get(), data, data.size());
        EXPECT_EQ(Sha256Hex(back), Sha256Hex(data));
        offered.application.reset();
        ASSERT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }));
        if (c.written) {
            ASSERT_TRUE(waitUntil([&] { return ClosedLines() == closedBefore + 1; }));
        }
        const size_t events = logs.startingWith("Corvantis tcp ").size() - eventsBefore;
        if (c.written) {
            EXPECT_GT(logs.startingWith("Corvantis tcp would block at ").size(), waitsBefore);
            EXPECT_GT(logs.startingWith("Corvantis tcp read available at ").size(), wakeUpsBefore);
        } else {
            EXPECT_EQ(events, 0u) << logs.startingWith("Corvantis tcp ").back();
        }
    }
}

// A busy machine's journal keeps what an administrator needs, not a line for each flow: at the default level ten
// thousand flows, each connected, answered and ended, write no line of their own to the system log. At the debug
// level their lines are there.
TEST_F(FlowTest, TenThousandFlowsAtTheDefaultLevelLeaveTheSystemLogAlone)
{
    constexpr int kFlows = 10000;
    constexpr int kAtOnce = 200;
    // Answers each connection with one byte and closes it.
    LoopbackListener listener("127.0.0.1", 1024);
    std::thread server([&] {
        while (UniqueFd client = listener.accept()) {
            const char byte = 'x';
            (void)::send(client.get(), &byte, 1, MSG_NOSIGNAL);
        }
    });
    UseProfile({}, { RuleWith("Direct", kActionDirect) });
    // Two hundred connections of one application to one target at once are what the loop count looks for; the
    // lines are what this test counts.
    CProfileData profile;
    app.GetProfile(profile, false);
    profile.m_ConnectionLoopDetection = false;
    app.SetProfile(profile, false);
    const auto run = [&](int count) {
        for (int done = 0; done < count; done += kAtOnce) {
            std::vector<UniqueFd> applications;
            for (int i = 0; i < std::min(kAtOnce, count - done); ++i) {
                auto offered = Offer(listener.port());
                ASSERT_TRUE(offered.taken);
                applications.push_back(std::move(offered.application));
            }
            for (UniqueFd& application : applications) {
                char byte = 0;
                ::fcntl(application.get(), F_SETFL, ::fcntl(application.get(), F_GETFL) & ~O_NONBLOCK);
                EXPECT_EQ(::recv(application.get(), &byte, 1, 0), 1) << std::strerror(errno);
                application.reset();
            }
            ASSERT_TRUE(waitUntil([&] { return manager->flowCount() == 0; }, deadlineIn(std::chrono::seconds(60))));
        }
    };
    {
        const SystemLogLevelScope level(SystemLogLevel::Default);
        const size_t before = logs.lines().size();
        run(kFlows);
        // A flow leaves the registry before its close line is written on the API queue: the last flows' lines
        // come at this level, not at the next one's.
        queues.api->sync([] {});
        const auto lines = logs.lines();
        std::string written;
        for (size_t i = before; i < lines.size(); ++i)
            written += lines[i] + "\n";
        EXPECT_LE(lines.size() - before, 3u) << written.substr(0, 2000);
    }
    {
        const SystemLogLevelScope level(SystemLogLevel::Debug);
        const size_t before = ClosedLines();
        run(1);
        EXPECT_TRUE(waitUntil([&] { return ClosedLines() > before; }));
    }
    listener.shutdown();
    server.join();
}

} // namespace
} // namespace corvantis::test
