/*
 * Tests the CSafeSocket wrapper on real descriptors: AF_UNIX socket pairs, loopback TCP and UDP
 * sockets on ports the system picks, pipes for splicing, and a private network namespace for a
 * silent port. The helpers at the top build addresses, listeners and wrapped pairs. Every test
 * makes its own sockets, and the process-wide settings some tests change, the SIGPIPE disposition
 * and the open-file limit, are put back at the end. The cases cover closing exactly once, EBADF
 * from every call on a closed wrapper, byte counters, connect and accept time-outs, deadlines on
 * blocking transfers, non-blocking mode, and passing descriptors.
 */
#include "core/foundation/SafeSocket.h"

#include "platform/UniqueFd.h"
#include "tests/support/NetNamespace.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvantis {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool isOpen(int fd)
{
    // F_GETFD fails with EBADF only when the number is not an open descriptor, so openness is
    // tested without changing anything.
    return fcntl(fd, F_GETFD) != -1;
}

std::string errnoText(int err)
{
    // This is the GNU form of strerror_r, which returns the message pointer. The text must match
    // what the wrapper puts in its own error messages.
    char buffer[256];
    return strerror_r(err, buffer, sizeof buffer);
}

sockaddr_in loopback(uint16_t port)
{
    // Zero-initialised, and the address and port are set in network byte order; port 0 lets bind
    // choose a free port.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

const sockaddr* asAddress(const sockaddr_in& address)
{
    return reinterpret_cast<const sockaddr*>(&address);
}

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
CSafeSocketPtr makeListener(uint16_t& port)
{
    CSafeSocketPtr listener = CSafeSocket::Create(AF_INET, SOCK_STREAM, 0);
    if (!listener)
        return nullptr;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // GetSockName writes back the port bind actually chose. Any failing step returns null and
    // leaves port unchanged, and the backlog of 16 allows queued connections before Accept.
    if (listener->Bind(asAddress(address), sizeof address) != 0 || listener->Listen(16) != 0
        || listener->GetSockName(reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return nullptr;
    port = ntohs(address.sin_port);
    return listener;
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t closedPort()
{
    // The returned listener is destroyed at once, which releases the port. If makeListener fails,
    // port stays 0.
    uint16_t port = 0;
    makeListener(port);
    return port;
}

struct SocketPair {
    CSafeSocketPtr a;
    CSafeSocketPtr b;
};

SocketPair makePair(int type = SOCK_STREAM)
{
    int fds[2];
    // SOCK_CLOEXEC is added to whatever type the caller asks for, including SOCK_NONBLOCK. On
    // failure the empty pair fails the callers' ASSERT_TRUE checks.
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
        return {};
    // Each wrapper takes ownership of one end.
    return { std::make_unique<CSafeSocket>(fds[0]), std::make_unique<CSafeSocket>(fds[1]) };
}

TEST(SafeSocketTest, InvalidDescriptorIsAProgrammingError)
{
    // The threadsafe style runs the death test in a freshly started child rather than a plain fork
    // of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex expects an abort whose assertion message names the failed condition; the
    // parentheses are escaped.
    EXPECT_DEATH(CSafeSocket(-1), "CSafeSocket: Assertion failed: \\(sock != INVALID_SOCKET\\)");
}

TEST(SafeSocketTest, CloseTwiceClosesOnceAndNeverTouchesAReusedNumber)
{
    SocketPair pair = makePair();
    ASSERT_TRUE(pair.a);
    // The raw number is saved so it can be reused after the wrapper closes it.
    const int number = pair.a->GetSocket();
    // This pair is created before the close, so neither of its ends can take the number that is
    // about to be freed.
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh), 0);

    EXPECT_EQ(pair.a->Close(), 0);
    EXPECT_TRUE(pair.a->IsClosed());
    EXPECT_FALSE(isOpen(number));
    errno = 0;
    // A second Close must not call close again; it reports -1 with EBADF.
    EXPECT_EQ(pair.a->Close(), -1);
    EXPECT_EQ(errno, EBADF);

    // The number is free again: give it to another socket and check the closed wrapper leaves it alone.
    int reused = dup3(fresh[0], number, O_CLOEXEC);
    ASSERT_EQ(reused, number);
    close(fresh[0]);

    int error = 0;
    // Send reports EBADF through its error argument, while SendAll and SendMsg only show failure
    // in their return values.
    EXPECT_EQ(pair.a->Send("x", 1, 0, error), -1);
    EXPECT_EQ(error, EBADF);
    EXPECT_FALSE(pair.a->SendAll("x", 1, 0));
    EXPECT_EQ(pair.a->SendMsg("x", 1, 0, -1), -1);
    pair.a.reset(); // the destructor must not close the reused number either

    EXPECT_TRUE(isOpen(reused));
    char byte;
    // MSG_DONTWAIT makes an empty queue show as EAGAIN at once instead of blocking.
    EXPECT_EQ(recv(fresh[1], &byte, 1, MSG_DONTWAIT), -1); // nothing arrived through the reused number
    EXPECT_EQ(errno, EAGAIN);
    close(reused);
    close(fresh[1]);
}

// A plain close acts on this descriptor only: a copy handed elsewhere (another process, a passed descriptor)
// keeps its connection.
TEST(SafeSocketTest, CloseLeavesOtherCopiesOfTheDescriptorWorking)
{
    SocketPair pair = makePair();
    ASSERT_TRUE(pair.a && pair.b);
    // The copy shares the same open socket, much like a descriptor passed to another process.
    int copy = fcntl(pair.a->GetSocket(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(copy, 0);
    EXPECT_EQ(pair.a->Close(), 0);

    // MSG_NOSIGNAL keeps a torn-down connection from raising SIGPIPE and ending the test.
    ASSERT_EQ(send(copy, "alive", 5, MSG_NOSIGNAL), 5);
    char buffer[5];
    int error = 0;
    // MSG_WAITALL makes Recv wait for all five bytes.
    EXPECT_EQ(pair.b->Recv(buffer, sizeof buffer, MSG_WAITALL, error), 5);
    EXPECT_EQ(std::string(buffer, 5), "alive");
    close(copy);
}

TEST(SafeSocketTest, EveryOperationOnAClosedWrapperFailsWithEbadf)
{
    uint16_t port = 0;
    // A real listener is closed, so every call below works on a wrapper whose number was once
    // valid.
    CSafeSocketPtr socket = makeListener(port);
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->Close(), 0);

    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    char buffer[4];
    int value = 1;
    socklen_t valueLength = sizeof value;
    int error = 0;
    short revents = 0;
    CSafeSocketPtr received;
    int pipeEnds[2];
    // Non-blocking pipe ends give the splice cases real descriptors, so the wrapper's own closed
    // state is the only thing that can fail them.
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd pipeRead(pipeEnds[0]);
    const UniqueFd pipeWrite(pipeEnds[1]);
    struct Case {
        const char* name;
        // std::function<long()> lets the int and ssize_t results share one table.
        std::function<long()> call;
    };
    const Case cases[] = {
        { "Shutdown", [&] { return socket->Shutdown(); } },
        { "ShutdownSend", [&] { return socket->ShutdownSend(); } },
        { "ShutdownReceive", [&] { return socket->ShutdownReceive(); } },
        { "SetSockOpt", [&] { return socket->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &value, sizeof value); } },
        { "GetSockOpt", [&] { return socket->GetSockOpt(SOL_SOCKET, SO_TYPE, &value, &valueLength); } },
        { "Bind", [&] { return socket->Bind(asAddress(address), sizeof address); } },
        { "Listen", [&] { return socket->Listen(1); } },
        { "GetSockName", [&] { return socket->GetSockName(reinterpret_cast<sockaddr*>(&address), &length); } },
        { "GetPeerName", [&] { return socket->GetPeerName(reinterpret_cast<sockaddr*>(&address), &length); } },
        { "Ioctl", [&] { return socket->Ioctl(FIONREAD, &value); } },
        { "SetCloseOnExec", [&] { return socket->SetCloseOnExec(); } },
        { "Connect", [&] { return socket->Connect(asAddress(address), sizeof address, 5); } },
        { "Recv", [&] { return socket->Recv(buffer, sizeof buffer, 0, error); } },
        { "RecvFrom", [&] { return socket->RecvFrom(buffer, sizeof buffer, 0, nullptr, nullptr); } },
        { "RecvMsg", [&] { return socket->RecvMsg(buffer, sizeof buffer, 0, received); } },
        { "Send", [&] { return socket->Send(buffer, 1, 0, error); } },
        { "SendTo", [&] { return socket->SendTo(buffer, 1, 0, asAddress(address), sizeof address, error); } },
        { "SendMsg", [&] { return socket->SendMsg(buffer, 1, 0, -1); } },
        { "Poll", [&] { return socket->Poll(POLLIN, 0, revents); } },
        { "SpliceToPipe", [&] { return socket->SpliceToPipe(pipeEnds[1], 1, error); } },
        { "SpliceFromPipe", [&] { return socket->SpliceFromPipe(pipeEnds[0], 1, error); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // errno is cleared first, so an EBADF left over from an earlier case cannot make this one
        // pass.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EBADF);
    }
    // The calls that return bool report false instead.
    EXPECT_FALSE(socket->SetNonBlocking());
    EXPECT_FALSE(socket->IsNonBlocking());
    std::string text;
    // Accept returns null and builds its message from errno and the number. GetSocket still
    // returns the old number after Close, since the expected text uses it.
    EXPECT_EQ(socket->Accept(nullptr, nullptr, 100, text), nullptr);
    EXPECT_EQ(text,
        "accept() failed with error " + std::to_string(EBADF) + " (" + errnoText(EBADF) + ") on socket "
            + std::to_string(socket->GetSocket()));
    EXPECT_EQ(socket->GetBytesSent(), 0u);
    EXPECT_EQ(socket->GetBytesReceived(), 0u);
}

TEST(SafeSocketTest, CountersAddOnlySuccessfulTransfers)
{
    SocketPair pair = makePair();
    ASSERT_TRUE(pair.a && pair.b);
    int error = 0;
    // The three send forms move 5, 7 and 3 bytes, 15 in all, and each adds to the same sent
    // counter.
    EXPECT_EQ(pair.a->Send("hello", 5, 0, error), 5);
    EXPECT_TRUE(pair.a->SendAll("world!!", 7, 0));
    EXPECT_EQ(pair.a->SendMsg("abc", 3, 0, -1), 3);
    EXPECT_EQ(pair.a->GetBytesSent(), 15u);

    char buffer[64];
    ssize_t total = 0;
    // A stream receive may return fewer bytes than were sent, so this loops until all 15 have
    // arrived.
    while (total < 15) {
        ssize_t n = pair.b->Recv(buffer, sizeof buffer, 0, error);
        ASSERT_GT(n, 0);
        total += n;
    }
    EXPECT_EQ(pair.b->GetBytesReceived(), 15u);

    // A failed receive (nothing waiting) and a failed send (peer gone) change nothing.
    EXPECT_EQ(pair.b->Recv(buffer, sizeof buffer, MSG_DONTWAIT, error), -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_EQ(pair.b->GetBytesReceived(), 15u);
    // Destroying b closes the peer, so the next send fails and its byte must not be counted.
    pair.b.reset();
    EXPECT_EQ(pair.a->Send("x", 1, 0, error), -1);
    EXPECT_EQ(pair.a->GetBytesSent(), 15u);
}

TEST(SafeSocketTest, SpliceMovesBytesThroughAPipeAndCountsThem)
{
    SocketPair pair = makePair();
    ASSERT_TRUE(pair.a && pair.b);
    // Both ends are non-blocking, so a splice with nothing to move returns EAGAIN instead of
    // waiting.
    ASSERT_TRUE(pair.a->SetNonBlocking());
    ASSERT_TRUE(pair.b->SetNonBlocking());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const UniqueFd pipeRead(ends[0]);
    const UniqueFd pipeWrite(ends[1]);
    int error = 0;

    // Nothing waiting: the call says so at once and counts nothing.
    EXPECT_EQ(pair.b->SpliceToPipe(pipeWrite.get(), 4096, error), -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_EQ(pair.b->GetBytesReceived(), 0u);

    ASSERT_TRUE(pair.a->SendAll("spliced bytes", 13, 0));
    // Moving data from the socket into the pipe counts as received on b.
    EXPECT_EQ(pair.b->SpliceToPipe(pipeWrite.get(), 4096, error), 13);
    EXPECT_EQ(pair.b->GetBytesReceived(), 13u);
    // Moving data from the pipe back into the same socket counts as sent on b, and a then receives
    // those 13 bytes.
    EXPECT_EQ(pair.b->SpliceFromPipe(pipeRead.get(), 13, error), 13);
    EXPECT_EQ(pair.b->GetBytesSent(), 13u);
    // The buffer is zeroed, so EXPECT_STREQ finds a terminator after the 13 bytes.
    char buffer[32] = {};
    EXPECT_EQ(pair.a->Recv(buffer, sizeof buffer, 0, error), 13);
    EXPECT_STREQ(buffer, "spliced bytes");

    // The peer's end reads as 0 bytes moved.
    pair.a->ShutdownSend();
    EXPECT_EQ(pair.b->SpliceToPipe(pipeWrite.get(), 4096, error), 0);
    EXPECT_EQ(pair.b->GetBytesReceived(), 13u);
}

TEST(SafeSocketTest, DatagramsAreCountedAndCarryTheSendersAddress)
{
    CSafeSocketPtr receiver = CSafeSocket::Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    CSafeSocketPtr sender = CSafeSocket::Create(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_TRUE(receiver && sender);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // After binding to port 0, GetSockName fills address with the chosen port, which then serves
    // as the send target.
    ASSERT_EQ(receiver->Bind(asAddress(address), sizeof address), 0);
    ASSERT_EQ(receiver->GetSockName(reinterpret_cast<sockaddr*>(&address), &length), 0);

    int error = 0;
    // SendTo on an unconnected UDP socket names the target for each datagram.
    EXPECT_EQ(sender->SendTo("datagram", 8, 0, asAddress(address), sizeof address, error), 8);
    EXPECT_EQ(sender->GetBytesSent(), 8u);
    char buffer[16];
    sockaddr_in from {};
    socklen_t fromLength = sizeof from;
    // from receives the sender's address; only the IP is checked, since the system chose the
    // sender's port.
    EXPECT_EQ(receiver->RecvFrom(buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 8);
    EXPECT_EQ(std::string(buffer, 8), "datagram");
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(receiver->GetBytesReceived(), 8u);

    // Nothing waiting: a failed receive counts nothing.
    EXPECT_EQ(receiver->RecvFrom(buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr), -1);
    EXPECT_EQ(receiver->GetBytesReceived(), 8u);
}

TEST(SafeSocketTest, SendAllOfNothingSendsOnceAndSucceeds)
{
    // A datagram pair is used because a zero-length datagram is something the receiver can see,
    // while an empty stream send leaves no trace.
    SocketPair pair = makePair(SOCK_DGRAM);
    ASSERT_TRUE(pair.a && pair.b);
    EXPECT_TRUE(pair.a->SendAll("", 0, 0));
    char byte;
    int error = 0;
    // Recv returns 0 for the empty datagram rather than EAGAIN, and the sent counter stays 0.
    EXPECT_EQ(pair.b->Recv(&byte, 1, MSG_DONTWAIT, error), 0); // the empty datagram arrived
    EXPECT_EQ(pair.a->GetBytesSent(), 0u);
}

TEST(SafeSocketTest, SendToAClosedPeerFailsWithEpipeAndNoSignal)
{
    // With the default disposition a SIGPIPE would end this test program.
    struct sigaction previous { };
    struct sigaction standard { };
    standard.sa_handler = SIG_DFL;
    // The default disposition is set explicitly, so any send that raises SIGPIPE kills the test
    // instead of passing quietly. The old disposition comes back at the end.
    ASSERT_EQ(sigaction(SIGPIPE, &standard, &previous), 0);

    struct Case {
        const char* name;
        std::function<bool(CSafeSocket&, int&)> send; // true while the send succeeds
    };
    const Case cases[] = {
        { "Send", [](CSafeSocket& s, int& error) { return s.Send("data", 4, 0, error) == 4; } },
        { "SendAll",
            [](CSafeSocket& s, int& error) {
                // SendAll and SendMsg report failure only through errno, so the lambda copies
                // errno into error.
                bool ok = s.SendAll("data", 4, 0);
                error = errno;
                return ok;
            } },
        { "SendTo", [](CSafeSocket& s, int& error) { return s.SendTo("data", 4, 0, nullptr, 0, error) == 4; } },
        { "SendMsg",
            [](CSafeSocket& s, int& error) {
                bool ok = s.SendMsg("data", 4, 0, -1) == 4;
                error = errno;
                return ok;
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A TCP peer that has gone: the first send may still be taken before the reset comes back.
        uint16_t port = 0;
        CSafeSocketPtr listener = makeListener(port);
        ASSERT_TRUE(listener);
        CSafeSocketPtr client = CSafeSocket::Create(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        // A time-out of 0 leaves the connect to the system's own limit.
        ASSERT_EQ(client->Connect(asAddress(address), sizeof address, 0), 0);
        std::string text;
        CSafeSocketPtr server = listener->Accept(nullptr, nullptr, 5000, text);
        ASSERT_TRUE(server) << text;
        server.reset();

        int error = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        // Sends go on until one fails. The ten-second deadline ends the loop if sends keep
        // succeeding, and the expectation then fails.
        while (c.send(*client, error) && Clock::now() < deadline) { }
        EXPECT_EQ(error, EPIPE) << errnoText(error);
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SafeSocketTest, AcceptTimesOutWithItsTextNotBeforeTheTimeOut)
{
    uint16_t port = 0;
    CSafeSocketPtr listener = makeListener(port);
    ASSERT_TRUE(listener);
    // The text starts non-empty, to show that Accept replaces it rather than appending to it.
    std::string text = "old text";
    const auto start = Clock::now();
    errno = 0;
    // Nothing connects, so the wait can only end by the 1500 ms time-out.
    CSafeSocketPtr accepted = listener->Accept(nullptr, nullptr, 1500, text);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The expected text must match the wrapper's message character for character and names the
    // listener's number.
    EXPECT_EQ(text, "select() finished with timout on socket " + std::to_string(listener->GetSocket()));
    // The lower bound catches an early return; the upper bound is loose to allow for a loaded
    // machine.
    EXPECT_GE(elapsed, milliseconds(1500));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(SafeSocketTest, AcceptFailureNamesTheErrorAndTheSocket)
{
    CSafeSocketPtr notListening = CSafeSocket::Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(notListening);
    // With no time-out (-1) and with one, the result must be accept's EINVAL text, not a time-out
    // message.
    for (int timeoutMs : { -1, 1000 }) {
        SCOPED_TRACE(timeoutMs);
        std::string text;
        // With a time-out the wait ends at once: an unconnected socket reports a hang-up, and accept says why.
        EXPECT_EQ(notListening->Accept(nullptr, nullptr, timeoutMs, text), nullptr);
        EXPECT_EQ(text,
            "accept() failed with error " + std::to_string(EINVAL) + " (" + errnoText(EINVAL) + ") on socket "
                + std::to_string(notListening->GetSocket()));
    }
}

// Descriptors above 1023 are normal in these programs; waiting on them must not overrun anything.
TEST(SafeSocketTest, AcceptWorksOnAListenerAboveTwoThousand)
{
    rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // The soft limit is raised to 4096 when the hard limit allows it; otherwise the test is
    // skipped. The saved limit is restored at the end.
    if (limit.rlim_cur < 4096) {
        if (limit.rlim_max < 4096)
            GTEST_SKIP() << "the open-file limit cannot reach 4096";
        limit.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    // Both a bounded wait and an unbounded one are tried on the high descriptor.
    for (int timeoutMs : { 5000, -1 }) {
        SCOPED_TRACE(timeoutMs);
        uint16_t port = 0;
        CSafeSocketPtr low = makeListener(port);
        ASSERT_TRUE(low);
        // F_DUPFD_CLOEXEC gives the lowest free number of at least 2100, well past the 1024
        // descriptors a select fd_set can hold.
        int high = fcntl(low->GetSocket(), F_DUPFD_CLOEXEC, 2100);
        ASSERT_GE(high, 2100);
        // Closing the original leaves the high number as the only descriptor for the listening
        // socket, and the stack wrapper below owns it.
        low.reset();
        CSafeSocket listener(high);

        CSafeSocketPtr client = CSafeSocket::Create(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        // The connection completes into the backlog before Accept runs, so Accept finds it
        // waiting.
        ASSERT_EQ(client->Connect(asAddress(address), sizeof address, 5), 0);

        sockaddr_in peer {};
        socklen_t peerLength = sizeof peer;
        std::string text;
        CSafeSocketPtr accepted = listener.Accept(reinterpret_cast<sockaddr*>(&peer), &peerLength, timeoutMs, text);
        ASSERT_TRUE(accepted) << text;
        EXPECT_EQ(peer.sin_family, AF_INET);
        // The accepted descriptor must have close-on-exec set.
        EXPECT_NE(fcntl(accepted->GetSocket(), F_GETFD) & FD_CLOEXEC, 0);

        int error = 0;
        ASSERT_TRUE(client->SendAll("ping", 4, 0));
        char buffer[4];
        EXPECT_EQ(accepted->Recv(buffer, sizeof buffer, MSG_WAITALL, error), 4);
        EXPECT_EQ(std::string(buffer, 4), "ping");
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(SafeSocketTest, ConnectOutcomeAndBlockingModeByTimeout)
{
    uint16_t open = 0;
    CSafeSocketPtr listener = makeListener(open);
    ASSERT_TRUE(listener);
    // The refused port was bound once and released, so a connect there gets a reset.
    const uint16_t refused = closedPort();

    struct Case {
        const char* name;
        uint16_t port;
        int timeoutSeconds;
        int result;
        int err;
    };
    const Case cases[] = {
        { "open port, system limit", open, 0, 0, 0 },
        { "open port, own time-out", open, 2, 0, 0 },
        { "refused, system limit", refused, 1, -1, ECONNREFUSED },
        { "refused, own time-out", refused, 2, -1, ECONNREFUSED },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSafeSocketPtr client = CSafeSocket::Create(AF_INET, SOCK_STREAM, 0);
        ASSERT_TRUE(client);
        sockaddr_in address = loopback(c.port);
        errno = 0;
        EXPECT_EQ(client->Connect(asAddress(address), sizeof address, c.timeoutSeconds), c.result);
        if (c.result == -1) {
            EXPECT_EQ(errno, c.err);
        }
        // After any outcome, a socket that started out blocking must be blocking again.
        EXPECT_FALSE(client->IsNonBlocking());
    }

    // A socket the caller made non-blocking connects as the system call does.
    CSafeSocketPtr client = CSafeSocket::Create(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(client->SetNonBlocking());
    sockaddr_in address = loopback(open);
    // The caller's non-blocking mode is kept, so the connect may still be in progress.
    int result = client->Connect(asAddress(address), sizeof address, 5);
    EXPECT_TRUE(result == 0 || errno == EINPROGRESS);
    EXPECT_TRUE(client->IsNonBlocking());
}

// SYNs to the port vanish inside a namespace of the test's own: only the time-out can end the connect.
TEST(SafeSocketTest, ConnectToASilentPortEndsWithEtimedoutAfterItsTimeOut)
{
    test::NetNamespace ns("sock");
    // Without root and network namespaces the test is skipped, not failed.
    if (!ns.valid())
        GTEST_SKIP() << "needs root and network namespaces";
    const int port = 4999;
    // The rule drops incoming TCP to the port in the namespace's input hook, so a SYN gets neither
    // an answer nor a reset.
    ASSERT_TRUE(ns.run("nft add table inet corvtest"
                       " && nft 'add chain inet corvtest in { type filter hook input priority 0; }'"
                       " && nft add rule inet corvtest in tcp dport "
        + std::to_string(port) + " drop"));

    int result = 0;
    int err = 0;
    bool stillBlocking = false;
    Clock::duration elapsed {};
    // The lambda runs inside the namespace and hands its results back through the captured
    // variables. errno is copied at once, before later calls can change it; if Create fails,
    // result stays 0 and the expectations fail.
    ASSERT_TRUE(ns.runInside([&] {
        CSafeSocketPtr client = CSafeSocket::Create(AF_INET, SOCK_STREAM, 0);
        if (!client)
            return;
        sockaddr_in address = loopback(port);
        const auto start = Clock::now();
        result = client->Connect(asAddress(address), sizeof address, 2);
        err = errno;
        elapsed = Clock::now() - start;
        stillBlocking = !client->IsNonBlocking();
    }));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, ETIMEDOUT) << errnoText(err);
    EXPECT_GE(elapsed, std::chrono::seconds(2));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_TRUE(stillBlocking);
}

// Under a deadline a blocking receive or send waits no longer than until it, however the peer behaves, and then
// fails with ETIMEDOUT; what is there already is still taken, and a shutdown still wakes the wait at once.
TEST(SafeSocketTest, DeadlineEndsWaitingReceivesAndSends)
{
    // One short bound is used for every wait that should end by its deadline.
    const auto bound = std::chrono::milliseconds(200);
    char byte = 0;
    int error = 0;
    {
        SCOPED_TRACE("receive from a silent peer");
        SocketPair pair = makePair();
        const auto start = Clock::now();
        // SetDeadline takes an absolute steady_clock time point, not a duration.
        pair.a->SetDeadline(start + bound);
        EXPECT_EQ(pair.a->Recv(&byte, 1, 0, error), -1);
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_GE(Clock::now() - start, bound);
        EXPECT_TRUE(pair.a->DeadlinePassed());
        // Bytes that are there already are taken even after the deadline.
        ASSERT_EQ(pair.b->Send("x", 1, 0, error), 1);
        EXPECT_EQ(pair.a->Recv(&byte, 1, 0, error), 1);
        EXPECT_EQ(byte, 'x');
    }
    {
        SCOPED_TRACE("send to a peer that never reads");
        SocketPair pair = makePair();
        // Blocks of 64 KiB fill the socket buffers until a send would block, and from then on only
        // the deadline can end it.
        const std::vector<char> block(64 * 1024, 'y');
        const auto start = Clock::now();
        pair.a->SetDeadline(start + bound);
        ssize_t sent = 0;
        while ((sent = pair.a->Send(block.data(), block.size(), 0, error)) > 0)
            ASSERT_LT(Clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(sent, -1);
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_GE(Clock::now() - start, bound);
    }
    {
        SCOPED_TRACE("non-blocking calls and MSG_DONTWAIT do not wait");
        SocketPair pair = makePair();
        // The long deadline would make any wait show up as a hang. DeadlinePassed staying false
        // shows that neither call waited.
        pair.a->SetDeadline(Clock::now() + std::chrono::seconds(30));
        EXPECT_EQ(pair.a->Recv(&byte, 1, MSG_DONTWAIT, error), -1);
        EXPECT_EQ(error, EAGAIN);
        ASSERT_TRUE(pair.a->SetNonBlocking());
        EXPECT_EQ(pair.a->Recv(&byte, 1, 0, error), -1);
        EXPECT_EQ(error, EAGAIN);
        EXPECT_FALSE(pair.a->DeadlinePassed());
        // Made blocking again, it waits again.
        ASSERT_TRUE(pair.a->ClearNonBlocking());
        pair.a->SetDeadline(Clock::now() + bound);
        EXPECT_EQ(pair.a->Recv(&byte, 1, 0, error), -1);
        EXPECT_EQ(error, ETIMEDOUT);
        EXPECT_TRUE(pair.a->DeadlinePassed());

        // A descriptor that came non-blocking into its wrapper, and a socket created so.
        SocketPair given = makePair(SOCK_STREAM | SOCK_NONBLOCK);
        given.a->SetDeadline(Clock::now() + std::chrono::seconds(30));
        EXPECT_EQ(given.a->Recv(&byte, 1, 0, error), -1);
        EXPECT_EQ(error, EAGAIN);
        CSafeSocketPtr created = CSafeSocket::Create(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_TRUE(created);
        created->SetDeadline(Clock::now() + std::chrono::seconds(30));
        // A connect by a socket created non-blocking may return any of these results without
        // waiting, and the deadline must stay unused.
        const sockaddr_in silent = loopback(1);
        errno = 0;
        const int connected = created->Connect(asAddress(silent), sizeof silent, 0);
        EXPECT_TRUE(connected == 0 || errno == EINPROGRESS || errno == ECONNREFUSED) << errnoText(errno);
        EXPECT_FALSE(created->DeadlinePassed());
    }
    {
        SCOPED_TRACE("a shutdown wakes the wait; a cleared deadline waits for the data");
        SocketPair pair = makePair();
        pair.a->SetDeadline(Clock::now() + std::chrono::seconds(30));
        // The thread shuts a down after 50 ms while the main thread is blocked in Recv.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pair.a->Shutdown();
        });
        const auto start = Clock::now();
        // The shutdown ends the wait with 0, as for an end of stream, long before the 30-second
        // deadline.
        EXPECT_EQ(pair.a->Recv(&byte, 1, 0, error), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
        EXPECT_FALSE(pair.a->DeadlinePassed());
        stopper.join();

        SocketPair late = makePair();
        late.a->SetDeadline(Clock::now() + std::chrono::milliseconds(50));
        // Clearing the 50 ms deadline makes the receive wait the whole 200 ms for the sender, so
        // it gets the byte instead of ETIMEDOUT.
        late.a->ClearDeadline();
        std::thread sender([&] {
            std::this_thread::sleep_for(bound);
            int sendError = 0;
            EXPECT_EQ(late.b->Send("z", 1, 0, sendError), 1);
        });
        EXPECT_EQ(late.a->Recv(&byte, 1, 0, error), 1);
        EXPECT_EQ(byte, 'z');
        sender.join();
    }
}

TEST(SafeSocketTest, NonBlockingModeFollowsSetAndClear)
{
    SocketPair pair = makePair();
    ASSERT_TRUE(pair.a);
    // The descriptor's other flags stay as they were.
    ASSERT_EQ(::fcntl(pair.a->GetSocket(), F_SETFL, O_ASYNC), 0);
    EXPECT_FALSE(pair.a->IsNonBlocking());
    EXPECT_TRUE(pair.a->SetNonBlocking());
    EXPECT_TRUE(pair.a->IsNonBlocking());
    // O_RDWR is the access mode socketpair gives each end.
    EXPECT_EQ(::fcntl(pair.a->GetSocket(), F_GETFL), O_RDWR | O_ASYNC | O_NONBLOCK);
    // Setting or clearing a mode that is already in force still returns true and changes nothing.
    EXPECT_TRUE(pair.a->SetNonBlocking());
    EXPECT_TRUE(pair.a->IsNonBlocking());
    EXPECT_TRUE(pair.a->ClearNonBlocking());
    EXPECT_FALSE(pair.a->IsNonBlocking());
    EXPECT_EQ(::fcntl(pair.a->GetSocket(), F_GETFL), O_RDWR | O_ASYNC);
    EXPECT_TRUE(pair.a->ClearNonBlocking());
    EXPECT_FALSE(pair.a->IsNonBlocking());
}

TEST(SafeSocketTest, ADescriptorCrossesASocketPair)
{
    SocketPair link = makePair();
    SocketPair carried = makePair();
    ASSERT_TRUE(link.a && carried.a);

    // The payload carries carried.a's descriptor as ancillary data.
    EXPECT_EQ(link.a->SendMsg("fd", 2, 0, carried.a->GetSocket()), 2);
    carried.a.reset(); // the receiver's copy must be enough from here on

    char buffer[8];
    CSafeSocketPtr received;
    // RecvMsg wraps the arrived descriptor in received, and the two payload bytes are counted on
    // each side.
    ASSERT_EQ(link.b->RecvMsg(buffer, sizeof buffer, 0, received), 2);
    EXPECT_EQ(std::string(buffer, 2), "fd");
    EXPECT_EQ(link.b->GetBytesReceived(), 2u);
    EXPECT_EQ(link.a->GetBytesSent(), 2u);
    ASSERT_TRUE(received);
    // The descriptor that arrived must have close-on-exec set.
    EXPECT_NE(fcntl(received->GetSocket(), F_GETFD) & FD_CLOEXEC, 0);

    int error = 0;
    ASSERT_TRUE(received->SendAll("through", 7, 0));
    // Data written through the received wrapper reaches carried.b, which proves it is the same
    // socket.
    EXPECT_EQ(carried.b->Recv(buffer, 7, MSG_WAITALL, error), 7);
    EXPECT_EQ(std::string(buffer, 7), "through");

    // A message without a descriptor leaves the out-parameter alone.
    CSafeSocketPtr none;
    ASSERT_EQ(link.a->SendMsg("x", 1, 0, -1), 1);
    EXPECT_EQ(link.b->RecvMsg(buffer, sizeof buffer, 0, none), 1);
    EXPECT_EQ(none, nullptr);
}

// A peer that sends several descriptors at once must not leave any of them open in the receiver.
TEST(SafeSocketTest, RecvMsgKeepsTheFirstDescriptorAndClosesTheRest)
{
    SocketPair link = makePair();
    ASSERT_TRUE(link.a);
    int kept[2];
    int extra[2];
    ASSERT_EQ(pipe2(kept, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(extra, O_CLOEXEC), 0);

    // Three descriptors travel in one SCM_RIGHTS message, extra[1] twice. SendMsg takes a single
    // descriptor, so the message is built by hand.
    const int passed[3] = { kept[1], extra[1], extra[1] };
    // CMSG_SPACE sizes the buffer for the header plus three ints, and alignas keeps the header
    // properly aligned.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof passed)] = {};
    char data = 'm';
    iovec part { &data, 1 };
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof passed);
    std::memcpy(CMSG_DATA(header), passed, sizeof passed);
    ASSERT_EQ(sendmsg(link.a->GetSocket(), &message, 0), 1);
    // With the sender's copies closed, every open write end left is one that arrived at the
    // receiver.
    close(kept[1]);
    close(extra[1]);

    char buffer[4];
    CSafeSocketPtr received;
    ASSERT_EQ(link.b->RecvMsg(buffer, sizeof buffer, 0, received), 1);
    ASSERT_TRUE(received);

    // A pipe reads as ended once every copy of its write end is closed.
    auto ended = [](int readFd) {
        pollfd p { readFd, POLLIN, 0 };
        return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    };
    // Both copies of extra's write end were closed by RecvMsg, while received still holds kept's.
    EXPECT_TRUE(ended(extra[0]));
    EXPECT_FALSE(ended(kept[0]));
    received.reset();
    // Destroying received closes the last copy of kept's write end, which shows that the first
    // descriptor is the one kept.
    EXPECT_TRUE(ended(kept[0]));
    close(kept[0]);
    close(extra[0]);
}

} // namespace
} // namespace corvantis
