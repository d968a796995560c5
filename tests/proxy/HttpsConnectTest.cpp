/*
 * Tests the client side of the HTTPS CONNECT handshake: how CProxyConnection builds the request
 * from a target host and proxy options, how it reads and classifies the proxy's reply, and what
 * error text it leaves behind. Most tests drive a ScriptedProxy that reads a set number of bytes,
 * writes a canned reply and closes, so the bytes the client sent can be compared exactly;
 * runScripted wraps that sequence. One test calls HttpRecvReply directly over a socketpair to
 * check its timing log lines. The last tests run full handshakes through real proxy processes to
 * an echo server, proving that the tunnel carries data.
 */
#include <gtest/gtest.h>

#include "tests/proxy/ProxyTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/CoreHooks.h"
#include "core/foundation/Log.h"
#include "core/foundation/SafeSocket.h"
#include "core/profile/Proxy.h"
#include "core/proxy/HttpsConnect.h"
#include "core/proxy/ProxyConnection.h"
#include "platform/UniqueFd.h"
#include "tests/peers/EchoServer.h"
#include "tests/peers/HttpProxyPeers.h"
#include "tests/peers/ScriptedProxy.h"
#include "tests/support/LogLines.h"

namespace corvantis {
namespace {

using test::EchoServer;
using test::ScriptedProxy;
using Step = test::ScriptedProxy::Step;

// ScriptedProxy steps take raw bytes, so canned replies are copied char by char into a byte
// vector.
std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Turns the bytes the proxy recorded back into text, so they can be compared with an expected
// request string.
std::string textOf(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The port is often 0 here and is replaced once a scripted or real proxy reports the port it
// listens on.
CProxy httpsProxy(uint16_t port, const std::string& host = "127.0.0.1")
{
    return CProxy(host, port, kProxyHttps, 1);
}

// Outcome of one scripted handshake: whether Connect succeeded, the connection's error text, and
// every byte the proxy read from the client.
struct ScriptedResult {
    bool ok;
    std::string error;
    std::string sent;
};

// Runs the client against a proxy that reads the client's bytes and answers with `reply`, then closes.
ScriptedResult runScripted(
    const CProxy& proxyTemplate, const CHost& target, size_t requestLength, const std::string& reply)
{
    // The proxy reads exactly requestLength bytes before it writes, so the reply arrives only
    // after the whole expected request has been received.
    ScriptedProxy proxy({ Step::read(requestLength), Step::write(bytesOf(reply)), Step::closeConnection() });
    // The template is copied so its port can point at this proxy without changing the caller's
    // record.
    CProxy record = proxyTemplate;
    record.m_Port = proxy.port();
    auto socket = test::ConnectTo(proxy.port());
    CProxyConnection connection(record, target, socket.get());
    const bool ok = connection.Connect();
    // Closing before finish() means a proxy still waiting to read, as when the client sent nothing
    // at all, sees end of stream and can finish.
    socket->Close();
    return { ok, connection.TakeErrorText(), textOf(proxy.finish()) };
}

TEST(HttpsConnectRequest, TargetForms)
{
    // Each target exercises one rule for the request line: IPv6 must be bracketed, `both` carries
    // a name and an address, and m_FakeIp marks the address as unusable, so only a name can be
    // sent.
    CHost v4("10.1.2.3", 443, false);
    CHost v6("::1", 8443, false);
    CHost named("example.com", 80, false);
    CHost both(std::optional<std::string>("example.com"), "10.1.2.3", 443, false);
    CHost placeholder = both;
    placeholder.m_FakeIp = true;
    CHost lostName = v4;
    lostName.m_FakeIp = true;
    CHost injected("evil.com\r\nX-Injected:", 80, false);
    CProxy byAddress = httpsProxy(0);
    CProxy byName = byAddress;
    // This option makes the name preferred over a resolved address.
    byName.m_Options = ProxyOptionUseHostname;
    struct Case {
        const char* name;
        const CProxy& proxy;
        const CHost& target;
        std::string request; // empty: nothing may be sent
        std::string error;
    };
    const Case cases[] = {
        { "IPv4", byAddress, v4, "CONNECT 10.1.2.3:443 HTTP/1.1\r\nHost: 10.1.2.3:443\r\n\r\n", "" },
        { "IPv6 in brackets", byAddress, v6, "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", "" },
        { "name only", byAddress, named, "CONNECT example.com:80 HTTP/1.1\r\nHost: example.com:80\r\n\r\n", "" },
        { "resolved goes by address", byAddress, both, "CONNECT 10.1.2.3:443 HTTP/1.1\r\nHost: 10.1.2.3:443\r\n\r\n",
            "" },
        { "resolved by name on request", byName, both,
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "" },
        { "placeholder goes by name", byAddress, placeholder,
            "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "" },
        { "placeholder without a name", byAddress, lostName, "", "Target host name is not known." },
        { "name with a line break", byAddress, injected, "",
            "Target host name contains characters that are not allowed." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
        // When nothing may be sent, the proxy waits for a single byte that never comes until the
        // socket closes. Otherwise it reads the request's length; for IPv4 that is 31 + 20 + 2 =
        // 53 bytes.
        const auto result = runScripted(c.proxy, c.target, c.request.empty() ? 1 : c.request.size(), reply);
        EXPECT_EQ(result.sent, c.request);
        // Connect succeeds exactly when no error text is expected.
        EXPECT_EQ(result.ok, c.error.empty());
        EXPECT_EQ(result.error, c.error);
    }
    // With its third argument true, the base request gains a User-Agent line before Host and ends
    // without the blank line, leaving the caller to append any authorization header and the
    // terminator.
    EXPECT_EQ(MakeConnectRequestBase("a.b", 1, true),
        "CONNECT a.b:1 HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\nHost: a.b:1\r\n");
}

TEST(HttpsConnectScripted, RepliesWithoutAuthentication)
{
    const CHost target("10.0.0.1", 443, false);
    const std::string request = "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n";
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        std::string error;
    };
    // Only 200 succeeds. A 407 without credentials has its own message, any other final status is
    // reported with its code, and a close inside the header gives different text from a close
    // inside the status line. 100 and 102 are skipped as interim replies, but 101 counts as final.
    const Case cases[] = {
        { "200", "HTTP/1.1 200 Connection established\r\n\r\n", true, "" },
        { "407", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false, "Proxy server requires authentication." },
        { "no reason phrase", "HTTP/1.0 200\r\n\r\n", true, "" },
        { "fields folded and repeated", "HTTP/1.1 200 OK\r\nVia: 1.1 a,\r\n 1.1 b\r\nVia: 1.1 c\r\n\r\n", true, "" },
        { "403", "HTTP/1.1 403 Forbidden\r\n\r\n", false,
            "Proxy server cannot establish a connection with the target, status code 403" },
        { "not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, "Proxy returned incorrect HTTP reply." },
        { "closed in the header", "HTTP/1.1 200 OK\r\nServer: x", false,
            "Proxy closed the connection unexpectedly (RR1)." },
        { "closed in the status line", "HTTP/1.", false, "Proxy closed the connection unexpectedly." },
        // Interim replies come ahead of the final one and answer nothing yet.
        { "interim replies before 200",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
            "HTTP/1.1 200 OK\r\n\r\n",
            true, "" },
        { "interim reply before 407", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 407 Auth\r\n\r\n", false,
            "Proxy server requires authentication." },
        { "101 is final", "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false,
            "Proxy server cannot establish a connection with the target, status code 101" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runScripted(httpsProxy(0), target, request.size(), c.reply);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.error, c.error);
        // The request is written in full before the reply is read, so it matches even in the
        // failing cases.
        EXPECT_EQ(result.sent, request);
    }
}

// A proxy that answers with interim replies without end, faster than they are read, never lets the reader wait
// for a byte, so no time limit on waiting would end the handshake: the replies' bytes do.
TEST(HttpsConnectScripted, EndlessInterimRepliesAreCutOff)
{
    const CHost target("10.0.0.1", 443, false);
    const std::string request = "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n";
    // 16u << 20 is 16,777,216 and caps the repetition; the client is expected to stop on its own
    // reply size limit, which the error text below confirms.
    ScriptedProxy proxy({ Step::read(request.size()),
        Step::writeRepeatedly(bytesOf("HTTP/1.1 100 Continue\r\n\r\n"), 16u << 20), Step::closeConnection() });
    auto socket = test::ConnectTo(proxy.port());
    const CProxy record = httpsProxy(proxy.port());
    CProxyConnection connection(record, target, socket.get());
    EXPECT_FALSE(connection.Connect());
    EXPECT_EQ(connection.TakeErrorText(), "Proxy reply is too large.");
    // The client end is closed before finish(), so the proxy, which is still writing, is not left
    // waiting on a reader.
    socket->Close();
    // The proxy read only the request, showing that Connect sent nothing after it.
    EXPECT_EQ(textOf(proxy.finish()), request);
}

TEST(HttpsConnectScripted, TunnelBytesAfterTheReplyStayInTheSocket)
{
    const CHost target("10.0.0.1", 443, false);
    const std::string request = "CONNECT 10.0.0.1:443 HTTP/1.1\r\nHost: 10.0.0.1:443\r\n\r\n";
    // The twelve bytes after the blank line belong to the tunnel. The reply reader must stop
    // exactly at the end of the header so that these bytes stay in the socket.
    const std::string reply = "HTTP/1.1 200 Connection established\r\nVia: 1.1 p\r\n\r\nSERVER-HELLO";
    struct Case {
        const char* name;
        Step answer;
    };
    const Case cases[] = {
        { "in one piece", Step::write(bytesOf(reply)) },
        // Each byte its own segment, the reader running dry before each.
        { "one byte at a time", Step::dribble(bytesOf(reply), std::chrono::milliseconds(2)) },
        { "after an interim reply", Step::write(bytesOf("HTTP/1.1 100 Continue\r\n\r\n" + reply)) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy({ Step::read(request.size()), c.answer });
        auto socket = test::ConnectTo(proxy.port());
        const CProxy record = httpsProxy(proxy.port());
        CProxyConnection connection(record, target, socket.get());
        ASSERT_TRUE(connection.Connect()) << connection.TakeErrorText();
        // The buffer is sized to the twelve bytes of "SERVER-HELLO".
        char buffer[12];
        int err = 0;
        size_t got = 0;
        // Recv may return fewer bytes than asked, especially in the dribbled case, so the loop
        // runs until all twelve have arrived.
        while (got < sizeof buffer) {
            const ssize_t n = socket->Recv(buffer + got, sizeof buffer - got, 0, err);
            // A return of zero or less means the bytes were consumed during Connect or the
            // connection ended.
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(std::string(buffer, sizeof buffer), "SERVER-HELLO");
        socket->Close();
        proxy.finish();
    }
}

// With auth enabled, the Basic credentials go out on the first request. ProxyOptionAsIE adds the
// User-Agent line, and a 407 that follows sent credentials is reported as a failed login rather
// than as missing authentication.
TEST(HttpsConnectScripted, BasicHeaderAndWrongCredentials)
{
    CProxy proxy = httpsProxy(0);
    proxy.m_AuthEnabled = true;
    proxy.m_UserName = "alice";
    proxy.m_Password = "secret";
    proxy.m_Options = ProxyOptionAsIE;
    const CHost target("example.com", 443, false);
    const std::string request = "CONNECT example.com:443 HTTP/1.1\r\n"
                                "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
                                "Host: example.com:443\r\n"
                                "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n";
    const auto result = runScripted(proxy, target, request.size(), "HTTP/1.1 407 Denied\r\n\r\n");
    EXPECT_EQ(result.sent, request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Authentication failed.");
}

// The suffixes of the reply reader's timing lines among `lines`, in order.
std::vector<std::string> replyTimingSuffixes(const std::vector<std::string>& lines)
{
    std::vector<std::string> suffixes;
    // The pattern keeps whatever follows the T= and S= numbers. For example, "HttpRecvReply:7 T=3
    // S=0 len=44" yields " len=44".
    const std::regex shape(R"(^HttpRecvReply:\d+ T=\d+ S=\d+(.*)$)");
    for (const auto& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, shape))
            suffixes.push_back(match[1]);
    }
    return suffixes;
}

void writeAll(int fd, const std::string& text)
{
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and the assert
    // requires the whole text to go out in one call.
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// With the "connect" timing item on, the reply reader marks the moment it starts to wait for the rest of the
// header (with the length so far) and each chunk of a body it drains; with the item off it writes nothing.
TEST(HttpRecvReply, TimingLinesMarkTheWaitAndEachChunk)
{
    CLog& log = GetLog();
    const int screenLevel = log.GetScreenLevel();
    // Verbose level lets timing lines reach the screen buffer; the first TakeScreenLines discards
    // lines left over from earlier output.
    log.SetScreenLevel(kLogVerbose);
    test::TakeScreenLines(log);
    const std::string head = "HTTP/1.1 407 x\r\nTransfer-Encoding: chunked\r\n";
    // The tail ends the header with a blank line, then sends one 0x1A = 26 byte chunk and the
    // terminating zero chunk.
    const std::string tail = "\r\n1A\r\n" + std::string(0x1A, 'a') + "\r\n0\r\n\r\n";

    for (const bool timing : { true, false }) {
        SCOPED_TRACE(timing ? "timing on" : "timing off");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        CSafeSocket reader(fds[0]);
        UniqueFd writer(fds[1]);
        SetTimingOn(TimingItem::Connect, timing);
        writeAll(writer.get(), head);
        bool ok = false;
        int status = 0;
        std::string reply;
        std::string error;
        // HttpRecvReply blocks until the reply is complete, so it runs on its own thread while
        // this thread feeds it.
        std::thread thread([&] { ok = HttpRecvReply(reader, status, reply, true, error); });
        // The rest of the reply is written only once the reader has run dry, so that it must wait for it.
        std::vector<std::string> lines;
        // The head is 16 + 28 = 44 bytes, so the expected wait line is " len=44".
        const std::string waitLine = " len=" + std::to_string(head.size());
        // With timing off no wait line can appear, so the deadline is already past and the loop
        // ends after one poll.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timing ? 20 : 0);
        for (;;) {
            const auto more = test::TakeScreenLines(log);
            lines.insert(lines.end(), more.begin(), more.end());
            const auto suffixes = replyTimingSuffixes(lines);
            if (std::find(suffixes.begin(), suffixes.end(), waitLine) != suffixes.end()
                || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // "TUNNEL" after the chunked body must stay unread, just like tunnel bytes after a CONNECT
        // reply.
        writeAll(writer.get(), tail + "TUNNEL");
        thread.join();
        // Timing is switched off again before checking, so later tests start from the default.
        SetTimingOn(TimingItem::Connect, false);
        const auto more = test::TakeScreenLines(log);
        lines.insert(lines.end(), more.begin(), more.end());

        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(status, 407);
        // The reply text holds only the header through its blank line. The chunked body is drained
        // but not kept.
        EXPECT_EQ(reply, head + "\r\n");
        // For the 1A chunk the reader marks its size, the end of its data and the chunk's end; the
        // zero chunk has no data step.
        const std::vector<std::string> expected = timing ? std::vector<std::string> { waitLine, " chunk size str=1A",
            " chunk data finished", " chunk finished", " chunk size str=0", " chunk finished" }
                                                         : std::vector<std::string> {};
        EXPECT_EQ(replyTimingSuffixes(lines), expected) << ::testing::PrintToString(lines);
    }
    // Restores the screen level saved at the start, since the log is shared with other tests.
    log.SetScreenLevel(screenLevel);
}

// ---- Through squid ----

struct SquidCase {
    // One handshake through a real proxy: the proxy's own settings, the client's auth fields, and
    // the expected result and error text.
    const char* name;
    test::SquidOptions options;
    bool authEnabled;
    std::string user;
    std::string password;
    bool ok;
    std::string error;
};

TEST(HttpsConnectSquid, TunnelCarriesDataBothWays)
{
    EchoServer echo;
    test::SquidOptions none;
    test::SquidOptions basic;
    basic.auth = test::SquidOptions::Auth::Basic;
    // A colon in the password is allowed, because Basic splits user from password at the first
    // colon only.
    basic.users = { { "alice", "s3cret:with colon" } };
    const SquidCase cases[] = {
        { "no authentication", none, false, "", "", true, "" },
        { "basic", basic, true, "alice", "s3cret:with colon", true, "" },
        { "basic, wrong password", basic, true, "alice", "wrong", false, "Authentication failed." },
        // The proxy splits at the first colon: sent, this would log in as "alice" with the rest as her password.
        { "basic, a colon in the user name", basic, true, "alice:s3cret", "with colon", false,
            "User login contains \":\", which Basic authentication cannot carry." },
        { "basic required but not configured", basic, false, "", "", false, "Proxy server requires authentication." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh proxy is started for each case, since the cases need different proxy settings.
        auto squid = test::startSquid(c.options);
        CProxy proxy = httpsProxy(squid->port());
        proxy.m_AuthEnabled = c.authEnabled;
        proxy.m_UserName = c.user;
        proxy.m_Password = c.password;
        const CHost target("127.0.0.1", echo.port(), false);
        auto socket = test::ConnectTo(squid->port());
        CProxyConnection connection(proxy, target, socket.get());
        const bool ok = connection.Connect();
        const std::string error = connection.TakeErrorText();
        // On a mismatch, the proxy's own log is printed to show why it accepted or refused.
        ASSERT_EQ(ok, c.ok) << error << "\n" << squid->readFile("cache.log");
        EXPECT_EQ(error, c.error);
        if (c.ok)
            test::ExpectEcho(*socket, std::string(100000, 'x') + "end");
    }
}

TEST(HttpsConnectTinyproxy, BasicAuthentication)
{
    EchoServer echo;
    // The proxy is started requiring the same credentials that the client sends below.
    auto tiny = test::startTinyproxy("bob", "pw");
    CProxy proxy = httpsProxy(tiny->port());
    proxy.m_AuthEnabled = true;
    proxy.m_UserName = "bob";
    proxy.m_Password = "pw";
    const CHost target("127.0.0.1", echo.port(), false);
    auto socket = test::ConnectTo(tiny->port());
    CProxyConnection connection(proxy, target, socket.get());
    ASSERT_TRUE(connection.Connect()) << connection.TakeErrorText() << tiny->readFile("tinyproxy.log");
    // Only a completed tunnel lets the echo server's reply come back through the proxy.
    test::ExpectEcho(*socket, "ping through tinyproxy");
}

} // namespace
} // namespace corvantis
