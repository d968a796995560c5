#include "extension/engine/SystemLookup.h"

#include "platform/Mutex.h"
#include "tests/engine/EventLoopHarness.h"
#include "tests/peers/Dnsmasq.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// The addresses one system lookup of `name` against `server` found, as text.
std::set<std::string> lookUp(const std::string& name, const std::string& server)
{
    std::set<std::string> found;
    test::RunningEventLoop loop;
    if (!loop.ready())
        return found;
    Mutex owner;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool finished = false;
    SystemLookup::Handlers handlers;
    // Called under `owner`, so `found` needs no other lock until `finished` is reported.
    handlers.address = [&](const sockaddr* address, int) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = address->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
        found.insert(::inet_ntop(address->sa_family, bytes, text, sizeof text) ? text : "?");
    };
    handlers.log = [](bool, const std::string&) {};
    handlers.finished = [&] {
        std::lock_guard lock(doneMutex);
        finished = true;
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
        EXPECT_TRUE(lookup->start(name, server, {}, 5s, std::make_shared<int>(0), reason)) << reason;
    }
    {
        std::unique_lock lock(doneMutex);
        EXPECT_TRUE(doneChanged.wait_for(lock, 20s, [&] { return finished; }));
    }
    loop.stop();
    MutexLock lock(owner);
    lookup.reset();
    return found;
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
        std::set<std::string> found;
        ASSERT_TRUE(ns.runInside([&] {
            test::Dnsmasq dns({ "--address=/both.test/10.9.0.7", "--address=/both.test/fd00:9::7" });
            ASSERT_TRUE(dns.ready()) << dns.startError();
            found = lookUp("both.test", "127.0.0.1:" + std::to_string(dns.port()));
        }));
        EXPECT_EQ(found, c.found);
    }
}

} // namespace
} // namespace corvantis
