// Every captured connection asks who opened it. These benchmarks give the steps of that lookup for a loopback
// connection held by this process: the sock_diag question for its socket, the connection-tracking question for
// its client's own port, who the process is (read afresh, or remembered and checked), and the whole lookup with
// the holder remembered from an earlier scan, with the process read afresh or remembered; and the listener's
// lookup of a known owner asked of the owner lookup helper, as the engine asks it, with the helper's questions
// counted per lookup ("questions").

#include "os/netext/ConnectionTracking.h"
#include "os/netext/OwnerLookupCodec.h"
#include "os/netext/OwnerLookupHelper.h"
#include "os/netext/ProcessIdentityCache.h"
#include "os/netext/SocketOwner.h"
#include "platform/UniqueFd.h"
#include "tests/driver/ServedOwnerLookups.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// The process a benchmark of the process step names: with argument 0 this one, whose name the kernel cut to 15
// bytes ("owner_lookup_be", so its first argument is read too), with 1 a child of it renamed to a short name, as
// most programs' are.
struct NamedProcess {
    explicit NamedProcess(int64_t kind)
    {
        if (kind == 0)
            return;
        child = ::fork();
        if (child < 0)
            std::abort();
        if (child == 0) {
            ::prctl(PR_SET_NAME, "lookup-child", 0, 0, 0);
            for (;;)
                ::pause();
        }
        // Named once it has renamed itself.
        while (ReadProcessMarks(child).value().command != "lookup-child")
            ::usleep(1000);
    }
    ~NamedProcess()
    {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    pid_t pid() const { return child > 0 ? child : ::getpid(); }

    pid_t child = -1;
};

// Who a process is, read as for a process seen for the first time.
void BM_ProcessReadAfresh(benchmark::State& state)
{
    NamedProcess process(state.range(0));
    for (auto _ : state) {
        ProcessIdentityCache cache;
        benchmark::DoNotOptimize(cache.identify(process.pid(), ::getuid(), 1));
    }
}
BENCHMARK(BM_ProcessReadAfresh)->Arg(0)->Arg(1);

// The same, remembered: only its marks are read and compared.
void BM_ProcessRemembered(benchmark::State& state)
{
    NamedProcess process(state.range(0));
    ProcessIdentityCache cache;
    (void)cache.identify(process.pid(), ::getuid(), 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.identify(process.pid(), ::getuid(), 1));
}
BENCHMARK(BM_ProcessRemembered)->Arg(0)->Arg(1);

// The whole lookup of a flow whose socket's holder is remembered but whose process is read afresh, as a
// process's first flow is.
void BM_WholeLookupOfAProcessReadAfresh(benchmark::State& state)
{
    Loopback connection;
    SocketProcessFinder finder;
    (void)IdentifyFlowOwner(finder, IPPROTO_TCP, connection.clientLocal, connection.clientRemote);
    for (auto _ : state) {
        auto socket = LookUpSocket(IPPROTO_TCP, connection.clientLocal, connection.clientRemote);
        if (!socket || !socket.value())
            std::abort();
        const auto pid = finder.lookUp(socket.value()->uid, socket.value()->inode);
        if (!pid || !pid.value())
            std::abort();
        ProcessIdentityCache cache;
        benchmark::DoNotOptimize(cache.identify(*pid.value(), socket.value()->uid, socket.value()->inode));
    }
}
BENCHMARK(BM_WholeLookupOfAProcessReadAfresh);

// The whole lookup of a later flow of the same process: holder and process remembered.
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

// What the listener tries before it hands a connection to an identity thread.
void BM_KnownOwnerAtOnce(benchmark::State& state)
{
    Loopback connection;
    SocketProcessFinder finder;
    (void)IdentifyFlowOwner(finder, IPPROTO_TCP, connection.clientLocal, connection.clientRemote);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            IdentifyKnownFlowOwner(finder, IPPROTO_TCP, connection.clientLocal, connection.clientRemote));
}
BENCHMARK(BM_KnownOwnerAtOnce);
// Fixed counts, for `strace -c -f`: the difference between the two runs' totals is the system calls of 4,000
// lookups.
BENCHMARK(BM_KnownOwnerAtOnce)->Iterations(1000);
BENCHMARK(BM_KnownOwnerAtOnce)->Iterations(5000);

// What the listener tries before it hands a connection to an identity thread, asked of the helper: the holder
// question, and the check of the remembered process. This process takes a short name, so that it is checked as
// most programs are (without a read of its arguments).
void BM_KnownOwnerAtOnceThroughTheHelper(benchmark::State& state)
{
    ::prctl(PR_SET_NAME, "lookup-bench", 0, 0, 0);
    Loopback connection;
    // The first channel quick, as the engine's helper has it.
    test::ServedOwnerLookups helper(3, 1);
    SocketProcessFinder finder(helper.client());
    if (!IdentifyFlowOwner(finder, IPPROTO_TCP, connection.clientLocal, connection.clientRemote).sourceAppAuditToken)
        std::abort();
    const uint64_t before = helper.answered();
    for (auto _ : state) {
        if (!IdentifyKnownFlowOwner(finder, IPPROTO_TCP, connection.clientLocal, connection.clientRemote))
            std::abort();
    }
    state.counters["questions"]
        = benchmark::Counter(static_cast<double>(helper.answered() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_KnownOwnerAtOnceThroughTheHelper)->UseRealTime();
BENCHMARK(BM_KnownOwnerAtOnceThroughTheHelper)->Iterations(1000);
BENCHMARK(BM_KnownOwnerAtOnceThroughTheHelper)->Iterations(5000);

} // namespace
} // namespace corvantis
