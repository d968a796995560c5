/*
 * Lets a proxy test build a loopback proxy profile, open a blocking socket to a test server, run
 * one proxy handshake over that socket and then check that data passes both ways through the
 * tunnel it opens. The socket from ConnectTo is the one the handshake writes to and ExpectEcho
 * later reads from, so a test uses the helpers in that order on the same socket.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/foundation/SafeSocket.h"
#include "core/profile/Host.h"
#include "core/profile/Proxy.h"
#include "core/proxy/ProxyConnection.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxiedConnections.h"

namespace corvantis::test {

constexpr int kSocks5 = kProxySocks5;
constexpr int kSocks4 = kProxySocks4;
constexpr int kHttp = kProxyHttp;

inline CProxy MakeProxy(
    int type, uint16_t port, const std::string& user = {}, const std::string& password = {}, uint32_t options = 0)
{
    CProxy proxy("127.0.0.1", port, type, 100);
    // Authentication is on exactly when a user name is given; an empty user with a password still
    // stores the password but leaves authentication off.
    proxy.m_AuthEnabled = !user.empty();
    proxy.m_UserName = user;
    proxy.m_Password = password;
    proxy.m_Options = options;
    return proxy;
}

// A target known only by name (no address).
inline CHost NameTarget(const std::string& name, uint16_t port)
{
    return CHost(name, port, false);
}

// A blocking TCP socket connected to 127.0.0.1:port; `fdOut`, when given, receives its descriptor.
inline std::unique_ptr<CSafeSocket> ConnectTo(uint16_t port, int* fdOut = nullptr)
{
    UniqueFd fd = connectLoopback(port);
    if (!fd)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    if (fdOut)
        *fdOut = fd.get();
    // release() gives the descriptor up so that only the returned socket owns it; the number
    // written to fdOut is only a view of that descriptor, valid while the socket lives.
    return std::make_unique<CSafeSocket>(fd.release());
}

struct HandshakeResult {
    bool ok = false;
    std::string error;
};

inline HandshakeResult RunHandshake(const CProxy& proxy, const CHost& target, CSafeSocket& sock)
{
    CProxyConnection connection(proxy, target, &sock);
    HandshakeResult result;
    result.ok = connection.Connect();
    // The error text is read after Connect whether or not it succeeded, so a test can print it
    // beside a failed result.
    result.error = connection.TakeErrorText();
    return result;
}

// Sends `text` through a tunnel and expects the echo server behind it to send the same text back.
inline void ExpectEcho(CSafeSocket& socket, const std::string& text)
{
    ASSERT_TRUE(socket.SendAll(text.data(), text.size(), 0));
    std::string back;
    // TCP may return the echo in several pieces, so this reads until at least as many bytes as
    // were sent have come back; any extra bytes stay in `back` and make the comparison fail.
    while (back.size() < text.size()) {
        char buffer[4096];
        int error = 0;
        const ssize_t n = socket.Recv(buffer, sizeof buffer, 0, error);
        // A closed peer (0) or an error (-1) fails here; in this void helper, ASSERT returns only
        // from ExpectEcho, not from the calling test.
        ASSERT_GT(n, 0) << "errno " << error;
        back.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(back, text);
}

} // namespace corvantis::test
