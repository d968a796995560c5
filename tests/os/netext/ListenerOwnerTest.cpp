/*
 * Checks how a local address and port are mapped to the process listening there. The sockets are
 * bound by this test process itself, so an owner that is found must carry this process's pid.
 * Bound makes the sockets, Address builds each query, and OwnerPid takes the pid out of the audit
 * token in the returned metadata. A second test checks which addresses count as this machine's
 * own.
 */
#include "os/netext/ListenerOwner.h"

#include "os/netext/AuditToken.h"
#include "platform/UniqueFd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace corvantis {
namespace {

// A TCP socket of this process bound to `host` (any port), listening or not.
struct Bound {
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back into
    // port.
    Bound(int family, const std::string& host, bool listening)
        : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_storage storage {};
        socklen_t length = 0;
        if (family == AF_INET) {
            sockaddr_in v4 {};
            v4.sin_family = AF_INET;
            ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
            std::memcpy(&storage, &v4, sizeof v4);
            length = sizeof v4;
        } else {
            sockaddr_in6 v6 {};
            v6.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
            std::memcpy(&storage, &v6, sizeof v6);
            length = sizeof v6;
        }
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length), 0) << host;
        if (listening) {
            EXPECT_EQ(::listen(fd.get(), 4), 0);
        }
        sockaddr_storage own {};
        socklen_t ownLength = sizeof own;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&own), &ownLength);
        port = ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&own)->sin_port
                                       : reinterpret_cast<const sockaddr_in6*>(&own)->sin6_port);
    }
    UniqueFd fd;
    uint16_t port = 0;
};

sockaddr_storage Address(const std::string& host, uint16_t port)
{
    sockaddr_storage storage {};
    sockaddr_in v4 {};
    sockaddr_in6 v6 {};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&storage, &v4, sizeof v4);
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr), 1) << host;
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&storage, &v6, sizeof v6);
    }
    return storage;
}

// A lookup error fails the test; the streamed message is evaluated only on that failure, when the
// error is set. Without a token, or with bytes that FromBytes rejects, the result is nullopt,
// meaning nobody was found.
std::optional<pid_t> OwnerPid(const FlowMetaData& owner)
{
    EXPECT_FALSE(owner.ownerLookupError) << *owner.ownerLookupError;
    if (!owner.sourceAppAuditToken)
        return std::nullopt;
    const auto token = AuditToken::FromBytes(*owner.sourceAppAuditToken);
    return token ? std::optional(token->pid) : std::nullopt;
}

// The process that takes connections to an address of this machine is found by its listening socket, bound to
// that address or to the wildcard one; a socket that does not listen, a port nobody listens on and an address
// that is not this machine's (where a wildcard listener would otherwise answer) find nobody.
TEST(ListenerOwner, FindsTheProcessThatTakesConnectionsToAnAddressOfThisMachine)
{
    SocketProcessFinder finder;
    // Three sockets, each on its own port chosen by the system, so a case's port picks out exactly
    // one of them.
    const Bound exact(AF_INET, "127.0.0.1", true);
    const Bound wildcard(AF_INET, "0.0.0.0", true);
    const Bound idle(AF_INET, "127.0.0.1", false);
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
        bool found;
    };
    const Case cases[] = {
        { "bound to the address", "127.0.0.1", exact.port, true },
        { "bound to the wildcard address", "127.0.0.5", wildcard.port, true },
        { "as an IPv4-mapped address", "::ffff:127.0.0.1", exact.port, true },
        { "not listening", "127.0.0.1", idle.port, false },
        { "an address elsewhere", "192.0.2.1", wildcard.port, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid = OwnerPid(IdentifyListenerOwner(finder, Address(c.host, c.port)));
        EXPECT_EQ(pid, c.found ? std::optional<pid_t>(::getpid()) : std::nullopt);
    }
}

TEST(ListenerOwner, OwnAddressesAreLoopbackAndThoseOfTheInterfaces)
{
    EXPECT_TRUE(IsOwnAddress(Address("127.0.0.1", 1)));
    EXPECT_TRUE(IsOwnAddress(Address("127.3.2.1", 1)));
    EXPECT_TRUE(IsOwnAddress(Address("::1", 1)));
    EXPECT_FALSE(IsOwnAddress(Address("192.0.2.1", 1)));
    EXPECT_FALSE(IsOwnAddress(Address("2001:db8::1", 1)));
}

} // namespace
} // namespace corvantis
