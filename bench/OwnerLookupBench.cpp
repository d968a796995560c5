// Every captured connection asks who opened it. These benchmarks give the steps of that lookup for a loopback
// connection held by this process: the sock_diag question for its socket, the connection-tracking question for
// its client's own port, and the whole lookup with the holder remembered from an earlier scan.

#include "os/netext/ConnectionTracking.h"
#include "os/netext/SocketOwner.h"
#include "platform/UniqueFd.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace corvantis {
namespace {

// A client connected to a listener of its own on 127.0.0.1, and the accepted end.
struct Loopback {
    Loopback()
    {
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof any;
        if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0
            || ::listen(listener.get(), 1) != 0
            || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &length) != 0)
            std::abort();
        client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!client || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
            std::abort();
        accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        length = sizeof clientLocal;
        ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&clientLocal), &length);
        length = sizeof clientRemote;
        ::getpeername(client.get(), reinterpret_cast<sockaddr*>(&clientRemote), &length);
    }

    UniqueFd listener;
    UniqueFd client;
    UniqueFd accepted;
    sockaddr_storage clientLocal {};
    sockaddr_storage clientRemote {};
};

void BM_SockDiagQuestion(benchmark::State& state)
{
    Loopback connection;
    for (auto _ : state)
        benchmark::DoNotOptimize(LookUpSocket(IPPROTO_TCP, connection.clientLocal, connection.clientRemote));
}
BENCHMARK(BM_SockDiagQuestion);

// Asked from the accepted side, as the listener asks; without capture rules the kernel may know no tracked
// connection and answer ENOENT, which costs the same round trip.
void BM_ConnectionTrackingQuestion(benchmark::State& state)
{
    Loopback connection;
    for (auto _ : state)
        benchmark::DoNotOptimize(OriginalSource(IPPROTO_TCP, connection.clientRemote, connection.clientLocal));
}
BENCHMARK(BM_ConnectionTrackingQuestion);

void BM_WholeLookupOfARememberedHolder(benchmark::State& state)
{
    Loopback connection;
    SocketProcessFinder finder;
    (void)IdentifyFlowOwner(finder, IPPROTO_TCP, connection.clientLocal, connection.clientRemote);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            IdentifyFlowOwner(finder, IPPROTO_TCP, connection.clientLocal, connection.clientRemote));
}
BENCHMARK(BM_WholeLookupOfARememberedHolder);

} // namespace
} // namespace corvantis
