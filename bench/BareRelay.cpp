// bare_relay: the least work a relay fed by a firewall redirect must do, as a yardstick for the cost of our own.
//
//   bare_relay LISTEN_PORT SOCKS_HOST SOCKS_PORT
//
// Listens on 127.0.0.1:LISTEN_PORT. For each connection a redirect rule sent there it reads the original
// destination (IPv4), connects to the SOCKS5 server SOCKS_HOST:SOCKS_PORT (a numeric address), asks it without
// authentication for that destination and then moves the bytes both ways until both directions have ended: an
// end of stream from one side shuts the other side's write half, an error closes both. No owner lookup, no
// rules, no records, no logs; one thread and one epoll set. Runs until killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netfilter_ipv4.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBufferSize = 64 * 1024;
// Buffers one direction may move for one event before the others get their turn: the sockets are edge
// triggered, so a busy stream would otherwise keep the loop until its source or destination ran dry.
constexpr int kBuffersPerTurn = 16;
constexpr uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLET;

// The longest connect reply: one with a 255-byte name as bound address.
constexpr size_t kLongestReply = 4 + 1 + 255 + 2;

struct Connection;

// One socket of a connection; the epoll set's events point at it.
struct Side {
    Connection* connection;
    int fd;
};

// Bytes read from one socket and not yet written to the other.
struct Direction {
    int from;
    int to;
    char* bytes;
    size_t begin = 0;
    size_t end = 0;
    bool ended = false; // the source reached its end of stream
    bool shut = false; // and the destination's write half is shut
};

enum class Stage { Connecting, Greeting, Asking, Relaying, Closed };

// A redirected connection and its connection to the SOCKS5 server. The small fields come first so that an idle
// connection touches only the first page of its buffers' allocation.
struct Connection {
    Connection(int clientFd, int serverFd, const sockaddr_in& destination)
        : destination(destination)
        , client { this, clientFd }
        , server { this, serverFd }
        , up { clientFd, serverFd, upBytes }
        , down { serverFd, clientFd, downBytes }
    {
    }

    sockaddr_in destination;
    Side client;
    Side server;
    Stage stage = Stage::Connecting;
    size_t handshakeDone = 0;
    uint8_t handshake[kLongestReply];
    Direction up;
    Direction down;
    char upBytes[kBufferSize];
    char downBytes[kBufferSize];
};

int g_epoll = -1;
sockaddr_in g_listenAddress {};
sockaddr_storage g_socksAddress {};
socklen_t g_socksLength = 0;
// Closed connections, freed once the events of the current wait, which may still point at them, are handled.
std::vector<Connection*> g_closed;

void Close(Connection& connection, bool resetClient)
{
    if (resetClient) {
        // The redirect already let the application's connect succeed: a reset, rather than an empty answer, tells
        // it the destination could not be reached.
        const linger abort { 1, 0 };
        ::setsockopt(connection.client.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    ::close(connection.client.fd);
    ::close(connection.server.fd);
    connection.stage = Stage::Closed;
    g_closed.push_back(&connection);
}

enum class Pumped { Waiting, Yielded, Failed };

// Moves bytes from the direction's source to its destination until one of them would block, both reached their
// end, or the turn's buffers are spent.
Pumped Pump(Direction& direction)
{
    for (int buffers = 0;;) {
        if (direction.begin < direction.end) {
            const ssize_t sent = ::send(
                direction.to, direction.bytes + direction.begin, direction.end - direction.begin, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN ? Pumped::Waiting : Pumped::Failed;
            }
            // After a partial write the next send sees the socket full and arms its writable edge.
            direction.begin += static_cast<size_t>(sent);
            continue;
        }
        if (direction.ended) {
            if (!direction.shut) {
                direction.shut = true;
                if (::shutdown(direction.to, SHUT_WR) != 0)
                    return Pumped::Failed;
            }
            return Pumped::Waiting;
        }
        if (buffers++ == kBuffersPerTurn)
            return Pumped::Yielded;
        const ssize_t got = ::recv(direction.from, direction.bytes, kBufferSize, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? Pumped::Waiting : Pumped::Failed;
        }
        direction.begin = 0;
        direction.end = static_cast<size_t>(got);
        direction.ended = got == 0;
    }
}

// Pumps a direction on behalf of an event of its source (`source`) or its destination.
void PumpAndRearm(Connection& connection, Direction& direction, Side& source)
{
    switch (Pump(direction)) {
    case Pumped::Waiting:
        break;
    case Pumped::Yielded: {
        // Modifying an edge-triggered registration reports a ready socket again, after the other ready ones.
        epoll_event event { kSocketEvents, { .ptr = &source } };
        if (::epoll_ctl(g_epoll, EPOLL_CTL_MOD, source.fd, &event) != 0)
            Close(connection, false);
        break;
    }
    case Pumped::Failed:
        Close(connection, false);
        break;
    }
}

void Relay(Connection& connection, Side& side, uint32_t events)
{
    const bool isClient = &side == &connection.client;
    Side& other = isClient ? connection.server : connection.client;
    Direction& reading = isClient ? connection.up : connection.down;
    Direction& writing = isClient ? connection.down : connection.up;
    if (events & (EPOLLIN | EPOLLHUP))
        PumpAndRearm(connection, reading, side);
    if (connection.stage == Stage::Relaying && (events & EPOLLOUT))
        PumpAndRearm(connection, writing, other);
    if (connection.stage == Stage::Relaying && connection.up.shut && connection.down.shut)
        Close(connection, false);
}

// How many bytes of the server's connect reply the relay needs before it may begin, as its address type gives;
// 0 for a reply that cannot be.
size_t ReplyLength(const uint8_t* reply, size_t have)
{
    if (have < 5)
        return 5;
    switch (reply[3]) {
    case 1:
        return 4 + 4 + 2;
    case 3:
        return 4 + 1 + reply[4] + 2;
    case 4:
        return 4 + 16 + 2;
    default:
        return 0;
    }
}

// Sends a few bytes that fit any fresh connection's send buffer: a shorter write is a failure, not a wait.
bool SendWhole(int fd, const uint8_t* bytes, size_t length)
{
    return ::send(fd, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

// The server's side before the relay begins: the connect completes, the greeting goes out, the method choice
// comes in, the request goes out, the connect reply comes in. The request waits for the method choice: a server
// may read the greeting alone and drop what came behind it. Reads no byte past the connect reply, so that what
// the destination sends first stays for the relay.
void Ask(Connection& connection, uint32_t events)
{
    if (connection.stage == Stage::Connecting) {
        if (!(events & EPOLLOUT))
            return;
        const uint8_t greeting[] = { 5, 1, 0 };
        if (!SendWhole(connection.server.fd, greeting, sizeof(greeting))) {
            Close(connection, true);
            return;
        }
        connection.stage = Stage::Greeting;
        // The method choice can only come after the greeting, with an edge of its own.
        return;
    }
    uint8_t* reply = connection.handshake;
    for (;;) {
        const size_t need = connection.stage == Stage::Greeting ? 2 : ReplyLength(reply, connection.handshakeDone);
        if (need == 0) {
            Close(connection, true);
            return;
        }
        if (connection.handshakeDone == need && connection.stage == Stage::Asking)
            break;
        if (connection.handshakeDone == need) {
            uint8_t request[10] = { 5, 1, 0, 1 };
            std::memcpy(request + 4, &connection.destination.sin_addr, 4);
            std::memcpy(request + 8, &connection.destination.sin_port, 2);
            if (!SendWhole(connection.server.fd, request, sizeof(request))) {
                Close(connection, true);
                return;
            }
            connection.stage = Stage::Asking;
            connection.handshakeDone = 0;
            return;
        }
        const ssize_t got
            = ::recv(connection.server.fd, reply + connection.handshakeDone, need - connection.handshakeDone, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            Close(connection, true);
            return;
        }
        connection.handshakeDone += static_cast<size_t>(got);
        // Both replies begin with the version and a zero: "no authentication" chosen, or the connect succeeded.
        if (connection.handshakeDone >= 2 && (reply[0] != 5 || reply[1] != 0)) {
            Close(connection, true);
            return;
        }
    }
    connection.stage = Stage::Relaying;
    // Both sockets may already hold bytes whose edges came during the handshake.
    Relay(connection, connection.client, EPOLLIN);
    if (connection.stage == Stage::Relaying)
        Relay(connection, connection.server, EPOLLIN);
}

void OnSocket(Side& side, uint32_t events)
{
    Connection& connection = *side.connection;
    if (connection.stage == Stage::Closed)
        return;
    const bool beforeRelay = connection.stage != Stage::Relaying;
    if (events & EPOLLERR) {
        Close(connection, beforeRelay);
        return;
    }
    if (!beforeRelay)
        Relay(connection, side, events);
    else if (&side == &connection.server)
        Ask(connection, events);
    // The client's bytes wait in its socket until the server has answered.
}

// Starts the way to the SOCKS5 server for an accepted connection; closes the connection when it cannot.
void Start(int clientFd)
{
    sockaddr_in destination {};
    socklen_t length = sizeof(destination);
    const bool redirected
        = ::getsockopt(clientFd, SOL_IP, SO_ORIGINAL_DST, &destination, &length) == 0 && length == sizeof(destination);
    // A connection made to the relay itself has no destination elsewhere: relaying it would come back here.
    if (!redirected
        || (destination.sin_addr.s_addr == g_listenAddress.sin_addr.s_addr
            && destination.sin_port == g_listenAddress.sin_port)) {
        ::close(clientFd);
        return;
    }
    const int serverFd = ::socket(g_socksAddress.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (serverFd < 0) {
        ::close(clientFd);
        return;
    }
    if (::connect(serverFd, reinterpret_cast<const sockaddr*>(&g_socksAddress), g_socksLength) != 0
        && errno != EINPROGRESS) {
        ::close(serverFd);
        ::close(clientFd);
        return;
    }
    auto* connection = new Connection(clientFd, serverFd, destination);
    // An edge-triggered registration of a socket already connected reports it writable at once.
    epoll_event clientEvent { kSocketEvents, { .ptr = &connection->client } };
    epoll_event serverEvent { kSocketEvents, { .ptr = &connection->server } };
    if (::epoll_ctl(g_epoll, EPOLL_CTL_ADD, clientFd, &clientEvent) != 0
        || ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, serverFd, &serverEvent) != 0)
        Close(*connection, true);
}

// Accepts until the queue is empty. Out of descriptors, it gives up its spare one for a moment to take the next
// connection off the queue and close it: left there, it would wake the loop again at once, forever.
void AcceptAll(int listener, int& spare)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            Start(fd);
            continue;
        }
        if (errno == EAGAIN)
            return;
        if ((errno == EMFILE || errno == ENFILE) && spare >= 0) {
            ::close(spare);
            const int dropped = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (dropped >= 0)
                ::close(dropped);
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            continue;
        }
        if (errno == EMFILE || errno == ENFILE)
            return;
        // ECONNABORTED, EINTR and the network errors accept passes on: that one connection is gone.
    }
}

bool ParsePort(const char* text, uint16_t& port)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    uint16_t listenPort = 0;
    uint16_t socksPort = 0;
    if (argc != 4 || !ParsePort(argv[1], listenPort) || !ParsePort(argv[3], socksPort)) {
        std::fprintf(stderr, "usage: bare_relay LISTEN_PORT SOCKS_HOST SOCKS_PORT\n");
        return 2;
    }
    addrinfo hints {};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(argv[2], argv[3], &hints, &found);
    if (lookup != 0) {
        std::fprintf(
            stderr, "bare_relay: SOCKS_HOST %s is not a numeric address: %s\n", argv[2], ::gai_strerror(lookup));
        return 2;
    }
    std::memcpy(&g_socksAddress, found->ai_addr, found->ai_addrlen);
    g_socksLength = found->ai_addrlen;
    ::freeaddrinfo(found);

    g_listenAddress.sin_family = AF_INET;
    g_listenAddress.sin_port = htons(listenPort);
    g_listenAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0
        || ::bind(listener, reinterpret_cast<const sockaddr*>(&g_listenAddress), sizeof(g_listenAddress)) != 0
        || ::listen(listener, 4096) != 0) {
        std::perror("bare_relay: listen");
        return 1;
    }
    g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listenEvent { EPOLLIN, { .ptr = nullptr } };
    if (g_epoll < 0 || ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, listener, &listenEvent) != 0) {
        std::perror("bare_relay: epoll");
        return 1;
    }
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    epoll_event events[256];
    for (;;) {
        const int count = ::epoll_wait(g_epoll, events, 256, -1);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            std::perror("bare_relay: epoll_wait");
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr == nullptr)
                AcceptAll(listener, spare);
            else
                OnSocket(*static_cast<Side*>(events[i].data.ptr), events[i].events);
        }
        for (Connection* connection : g_closed)
            delete connection;
        g_closed.clear();
    }
}
