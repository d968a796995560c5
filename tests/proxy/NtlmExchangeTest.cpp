/*
 * Runs CProxyConnection's NTLM CONNECT handshake against two kinds of peer. NtlmTestProxy checks
 * the client's authenticate message against the user, domain and password it was built with, and
 * then echoes. ScriptedProxy reads a set number of bytes, writes canned replies and records every
 * byte the client sent. Each case builds a proxy entry with ntlmProxy, connects a socket to the
 * peer and hands it to a CProxyConnection. It calls Connect and checks the result and the
 * TakeErrorText string. It closes the client socket before reading the peer's verdict or the bytes
 * it recorded.
 */
#include <gtest/gtest.h>

#include "tests/proxy/ProxyTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/foundation/SafeSocket.h"
#include "core/profile/Proxy.h"
#include "core/proxy/ProxyConnection.h"
#include "tests/peers/NtlmTestProxy.h"
#include "tests/peers/ScriptedProxy.h"

namespace corvantis {
namespace {

using Step = test::ScriptedProxy::Step;

CProxy ntlmProxy(uint16_t port, const std::string& user, const std::string& password, uint32_t extra = 0)
{
    CProxy proxy("127.0.0.1", port, kProxyHttps, 1);
    proxy.m_AuthEnabled = true;
    proxy.m_UserName = user;
    proxy.m_Password = password;
    proxy.m_Options = ProxyOptionNtlm | extra;
    return proxy;
}

// A full handshake that the proxy accepts. Comparing user with proxyUser and domain shows how the
// client splits the configured text: a "corp\" prefix or an "@corp" suffix becomes the domain
// CORP, and a bare "alice" takes the domain from the challenge.
TEST(NtlmExchange, TestProxyAcceptsTheClientsAnswer)
{
    struct Case {
        const char* name;
        std::string user; // as configured
        std::string proxyUser; // as the proxy expects it
        std::string domain; // as the proxy expects it
        std::string password;
    };
    const Case cases[] = {
        { "domain from the challenge", "alice", "alice", "TESTDOM", "secret" },
        { "typed domain", "corp\\alice", "alice", "CORP", "secret" },
        { "password beyond the basic plane", "bob@corp", "bob", "CORP", "p\xC3\xA4ss\xF0\x9F\x98\x80" },
        // A server upper-cases every letter of the user name for the hash, not only A to Z.
        { "user name beyond ASCII", "j\xC3\xB6rg@corp", "j\xC3\xB6rg", "CORP", "secret" },
        { "user name in Cyrillic", "corp\\\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", "CORP",
            "secret" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh proxy for each case, expecting the user and domain after the split and the
        // password unchanged.
        test::NtlmTestProxy server(c.proxyUser, c.domain, c.password);
        const CProxy proxy = ntlmProxy(server.port(), c.user, c.password);
        const CHost target("10.9.8.7", 443, false);
        auto socket = test::ConnectTo(server.port());
        CProxyConnection connection(proxy, target, socket.get());
        // ASSERT ends the loop at the first failing case. server.reason() gives the proxy's own
        // account of why it refused.
        ASSERT_TRUE(connection.Connect()) << connection.TakeErrorText() << " / " << server.reason();

        const std::string text = "over the NTLM tunnel";
        // The echo shows that the socket carries tunnel data once Connect returns.
        test::ExpectEcho(*socket, text);
        socket->Close();
        EXPECT_TRUE(server.accepted()) << server.reason();
    }
}

// Only "wrong password" reaches the proxy and is refused there. The other two cases fail on the
// client side, with the "Local authentication routines failed with error" prefix followed by the
// cause.
TEST(NtlmExchange, RefusedOrImpossibleAnswers)
{
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        uint32_t extraOptions;
        std::string error;
    };
    const Case cases[] = {
        { "wrong password", "alice", "wrong", 0, "Authentication failed." },
        { "no credentials", "alice", "secret", ProxyOptionNtlmNoCredentials,
            "Local authentication routines failed with error the proxy asks for NTLM credentials, but none are "
            "configured." },
        { "password not UTF-8", "alice", "s\xFF", 0,
            "Local authentication routines failed with error the NTLM password is not valid UTF-8 text." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The proxy side never changes, so each failure comes from the client's configuration
        // alone.
        test::NtlmTestProxy server("alice", "TESTDOM", "secret");
        const CProxy proxy = ntlmProxy(server.port(), c.user, c.password, c.extraOptions);
        const CHost target("10.9.8.7", 443, false);
        auto socket = test::ConnectTo(server.port());
        CProxyConnection connection(proxy, target, socket.get());
        EXPECT_FALSE(connection.Connect());
        EXPECT_EQ(connection.TakeErrorText(), c.error);
        socket->Close();
        EXPECT_FALSE(server.accepted());
    }
}

// The first request of an exchange for the target 10.9.8.7:443: the negotiate message.
const std::string kNegotiateRequest
    = "CONNECT 10.9.8.7:443 HTTP/1.1\r\nHost: 10.9.8.7:443\r\n"
      "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAB4IIAgAAAAAAAAAAAAAAAAAAAAAGAbAdAAAADw==\r\n\r\n";

// Each reply goes to the first request, and the peer then closes. A 100 Continue is skipped before
// a 200. A Basic-only offer, a bare NTLM offer and any status other than 200 or 407 all end the
// handshake.
TEST(NtlmExchange, RepliesToTheNegotiateMessage)
{
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        { "let through at once", "HTTP/1.1 200 OK\r\n\r\n", true, "" },
        { "let through after an interim reply", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true, "" },
        { "only Basic offered", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n", false,
            "Proxy server uses unsupported authentication protocols or authorization failed." },
        // A bare offer must not take the next header line for the challenge.
        { "bare NTLM offer", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nX-Other: TlRMTVNTUAACAAAA\r\n\r\n",
            false, "Proxy server uses unsupported authentication protocols or authorization failed." },
        { "other status", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nabc", false,
            "During authentication negotiations proxy returned unexpected status code 502" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reading exactly kNegotiateRequest.size() bytes holds the reply back until the whole
        // first request has arrived.
        test::ScriptedProxy server({ Step::read(kNegotiateRequest.size()),
            Step::write(std::vector<uint8_t>(c.reply.begin(), c.reply.end())), Step::closeConnection() });
        const CProxy proxy = ntlmProxy(server.port(), "alice", "secret");
        const CHost target("10.9.8.7", 443, false);
        auto socket = test::ConnectTo(server.port());
        CProxyConnection connection(proxy, target, socket.get());
        EXPECT_EQ(connection.Connect(), c.ok);
        EXPECT_EQ(connection.TakeErrorText(), c.error);
        socket->Close();
        const auto sent = server.finish();
        // In every case the negotiate request is the only thing sent. After a 200 nothing more is
        // needed, and after a refusal the client does not go on to an authenticate message.
        EXPECT_EQ(std::string(sent.begin(), sent.end()), kNegotiateRequest);
    }
}

// A proxy that lets the connection through at once may still send body headers with its 200; the tunnel starts
// right after that header all the same, so the target's first bytes reach the application unchanged.
TEST(NtlmExchange, TargetBytesAfterAnImmediate200StayInTheTunnel)
{
    // hello follows the 200 header directly, in the same write as the header.
    const std::string hello = "SERVER-HELLO";
    const char* const headers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\n",
    };
    // With "Content-Length: 5", a client that took a body from the 200 would consume "SERVE" and
    // leave only "R-HELLO". Expecting all 12 bytes shows the client reads no body after the
    // header.
    for (const std::string header : headers) {
        SCOPED_TRACE(header);
        const std::string reply = header + hello;
        test::ScriptedProxy server({ Step::read(kNegotiateRequest.size()),
            Step::write(std::vector<uint8_t>(reply.begin(), reply.end())), Step::closeConnection() });
        const CProxy proxy = ntlmProxy(server.port(), "alice", "secret");
        const CHost target("10.9.8.7", 443, false);
        auto socket = test::ConnectTo(server.port());
        CProxyConnection connection(proxy, target, socket.get());
        EXPECT_TRUE(connection.Connect()) << connection.TakeErrorText();
        std::string received;
        char buffer[64];
        // Reads until Recv returns 0, after the peer's close step, or an error. received then
        // holds everything that came through the tunnel.
        for (;;) {
            int error = 0;
            const ssize_t n = socket->Recv(buffer, sizeof buffer, 0, error);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(received, hello);
        socket->Close();
        server.finish();
    }
}

// A proxy that answers the negotiate message with a 407 whose chunked body never ends must not hold the
// handshake for as long as it streams: the body a handshake drains is bounded.
TEST(NtlmExchange, EndlessChunkedBodyOfThe407IsCutOff)
{
    // A 407 that offers NTLM with a challenge and announces a chunked body. The chunks follow in
    // the next steps and have no final zero-size chunk.
    const std::string header
        = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM "
          "TlRMTVNTUAACAAAADAAMADgAAAAzgoriASNFZ4mrze8AAAAAAAAAACQAJABEAAAABgBwFwAAAA9EAG8AbQBhAGkAbgAC"
          "AAwARABvAG0AYQBpAG4AAQAMAFMAZQByAHYAZQByAAAAAAA=\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* name;
        std::string chunk;
    };
    // 4E20 is the hex size of the 20000-byte chunk. The one-byte case spends most of its bytes on
    // chunk framing.
    const Case cases[] = {
        { "largest chunks", "4E20\r\n" + std::string(20000, 'x') + "\r\n" },
        { "one-byte chunks", "1\r\nx\r\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // read(1) lets the reply start as soon as the client's first byte arrives. The chunk is
        // then written again and again, with 16u << 20 (16,777,216) as the second argument. The
        // client has to give up before that stream ends.
        test::ScriptedProxy server({ Step::read(1), Step::write(std::vector<uint8_t>(header.begin(), header.end())),
            Step::writeRepeatedly(std::vector<uint8_t>(c.chunk.begin(), c.chunk.end()), 16u << 20),
            Step::closeConnection() });
        const CProxy proxy = ntlmProxy(server.port(), "alice", "secret");
        const CHost target("10.9.8.7", 443, false);
        auto socket = test::ConnectTo(server.port());
        CProxyConnection connection(proxy, target, socket.get());
        EXPECT_FALSE(connection.Connect());
        EXPECT_EQ(connection.TakeErrorText(), "Proxy reply body is too large.");
        socket->Close();
        server.finish();
    }
}

// A 407 that sends a length along with its chunked body is drained by its chunks: by the length, the rest of
// the chunks would be read as the proxy's answer to the authenticate message.
TEST(NtlmExchange, ChunkedBodyWithALengthIsDrainedByItsChunks)
{
    // The challenge announces both Content-Length 5 and chunked encoding. Its body is one
    // 0x1A-byte (26-byte) chunk and then the zero-size chunk that ends it. Drained by the length,
    // it would leave 21 of the 'a' bytes and the chunk trailer unread.
    const std::string challenge
        = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM "
          "TlRMTVNTUAACAAAADAAMADgAAAAzgoriASNFZ4mrze8AAAAAAAAAACQAJABEAAAABgBwFwAAAA9EAG8AbQBhAGkAbgAC"
          "AAwARABvAG0AYQBpAG4AAQAMAFMAZQByAHYAZQByAAAAAAA=\r\nContent-Length: 5\r\n"
          "Transfer-Encoding: chunked\r\n\r\n"
        + std::string("1A\r\n") + std::string(0x1A, 'a') + "\r\n0\r\n\r\n";
    const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
    // The second read waits for the client's next request, and the peer then grants the tunnel.
    test::ScriptedProxy server({ Step::read(kNegotiateRequest.size()),
        Step::write(std::vector<uint8_t>(challenge.begin(), challenge.end())), Step::read(1),
        Step::write(std::vector<uint8_t>(granted.begin(), granted.end())), Step::closeConnection() });
    const CProxy proxy = ntlmProxy(server.port(), "alice", "secret");
    const CHost target("10.9.8.7", 443, false);
    auto socket = test::ConnectTo(server.port());
    CProxyConnection connection(proxy, target, socket.get());
    // Success means the client read the 200 as the answer to its second request, not the leftover
    // chunk bytes.
    EXPECT_TRUE(connection.Connect()) << connection.TakeErrorText();
    socket->Close();
    const auto sent = server.finish();
    const std::string text(sent.begin(), sent.end());
    // The sent bytes must start with the negotiate request followed by "C", the first byte of the
    // client's next CONNECT request.
    EXPECT_EQ(text.rfind(kNegotiateRequest + "C", 0), 0u) << text;
}

} // namespace
} // namespace corvantis
