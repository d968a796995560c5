#include "extension/engine/SystemLookup.h"

#include "platform/Mutex.h"
#include "tests/engine/EventLoopHarness.h"
#include "tests/peers/Dnsmasq.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SocketMarks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using test::kTestMark;

// Where the questions go: a UDP port of the namespace that nothing listens on, so each one is refused at once
// and the lookup ends quickly; only what was sent matters here.
constexpr uint16_t kServerPort = 5399;

// One system lookup run to its end: the addresses it found, as text, and its error lines.
struct LookupRun {
    bool started = false;
    bool finished = false;
    std::set<std::string> found;
    std::vector<std::string> errors;
};

// Runs a lookup of `name` against `server` on an event loop of the calling thread's namespace, waiting up to 20 s
// for it to finish.
LookupRun runLookup(const std::string& name, const std::string& server)
{
    LookupRun run;
    test::RunningEventLoop loop;
    if (!loop.ready())
        return run;
    Mutex owner;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    SystemLookup::Handlers handlers;
    // The handlers are called under `owner`, so `run` needs no other lock until `finished` is reported.
    handlers.address = [&](const sockaddr* address, int) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        run.found.insert(::inet_ntop(address->sa_family, bytes, text, sizeof text) ? text : "?");
    };
    handlers.log = [&](bool error, const std::string& text) {
        if (error)
            run.errors.push_back(text);
    };
    handlers.finished = [&] {
        std::lock_guard lock(doneMutex);
        run.finished = true;
        doneChanged.notify_all();
    };
    handlers.onLoop = [&](const std::function<void()>& step) {
        MutexLock lock(owner);
        step();
    };
    auto lookup = std::make_unique<SystemLookup>(owner, loop.shared(), std::move(handlers), 10ms);
    {
        MutexLock lock(owner);
        lookup->assertOwnerMutexHeld();
        std::string reason;
        run.started = lookup->start(name, server, {}, 5s, std::make_shared<int>(0), reason);
    }
    {
        std::unique_lock lock(doneMutex);
        doneChanged.wait_for(lock, 20s, [&] { return run.finished; });
    }
    loop.stop();
    MutexLock lock(owner);
    lookup.reset();
    return run;
}

// The resolver's questions carry the process's mark; when the mark cannot be given, none is sent, the lookup ends
// and the log says why. Counted in a namespace of the test's own.
TEST(SystemLookupMark, QuestionsCarryTheOwnMark)
{
    if (!test::canMarkSockets())
        GTEST_SKIP() << "needs root (CAP_NET_ADMIN) to mark sockets";
    struct Case {
        const char* name;
        uint32_t mark;
        bool privileged; // false: the threads of the lookup may not mark sockets
        bool markedSent;
        bool unmarkedSent;
    };
    const Case cases[] = {
        { "no mark set", 0, true, false, true },
        { "mark set", kTestMark, true, true, false },
        { "mark refused", kTestMark, false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::NetNamespace ns("aresmark");
        if (!ns.valid())
            GTEST_SKIP() << "needs root and iproute2 network namespaces";
        test::SentPacketCounter counter(ns, "udp", kServerPort, kTestMark);
        ASSERT_TRUE(counter.ok());
        test::OwnMarkScope scope(c.mark);
        LookupRun run;
        ASSERT_TRUE(ns.runInside([&] {
            // Dropped before the loop's thread starts, which inherits the reduced privilege.
            if (!c.privileged) {
                ASSERT_TRUE(test::dropMarkingPrivilegeOfThisThread());
            }
            run = runLookup("marked.test", "127.0.0.1:" + std::to_string(kServerPort));
        }));
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(counter.marked() > 0, c.markedSent) << counter.marked();
        EXPECT_EQ(counter.unmarked() > 0, c.unmarkedSent) << counter.unmarked();
        const bool toldWhy = !run.errors.empty()
            && run.errors.front() == "cannot mark the system resolver's socket: Operation not permitted";
        EXPECT_EQ(toldWhy, !c.privileged) << ::testing::PrintToString(run.errors);
    }
}

// As the system's own resolver does, a family the machine has no routable address of is not asked for: an
// address of it could not be reached, yet it could be the first answer and so the one a connection is made to.
// Loopback and link-local addresses (every interface that is up has an IPv6 one) do not count; a machine with
// neither family routable asks for both. Each case in a namespace of its own, with a pair of linked interfaces
// besides the loopback.
TEST(SystemLookupFamilies, AFamilyWithoutARoutableAddressIsNotAskedFor)
{
    struct Case {
        const char* name;
        std::string addresses; // commands that give the interface "d0" its addresses
        std::set<std::string> found;
    };
    const Case cases[] = {
        { "IPv4 alone", "ip addr add 10.9.0.1/24 dev d0", { "10.9.0.7" } },
        { "IPv6 alone", "ip -6 addr add fd00:9::1/64 dev d0 nodad", { "fd00:9::7" } },
        { "both", "ip addr add 10.9.0.1/24 dev d0 && ip -6 addr add fd00:9::1/64 dev d0 nodad",
            { "10.9.0.7", "fd00:9::7" } },
        { "neither", "true", { "10.9.0.7", "fd00:9::7" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::NetNamespace ns("families");
        if (!ns.valid())
            GTEST_SKIP() << "needs root and iproute2 network namespaces";
        ASSERT_TRUE(ns.run(
            "ip link add d0 type veth peer name d1 && ip link set d0 up && ip link set d1 up && " + c.addresses));
        LookupRun run;
        ASSERT_TRUE(ns.runInside([&] {
            test::Dnsmasq dns({ "--address=/both.test/10.9.0.7", "--address=/both.test/fd00:9::7" });
            ASSERT_TRUE(dns.ready()) << dns.startError();
            run = runLookup("both.test", "127.0.0.1:" + std::to_string(dns.port()));
        }));
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(run.finished);
        EXPECT_EQ(run.found, c.found);
    }
}

} // namespace
} // namespace corvantis
