/*
 * Drives the provider control service end to end: a server over a host of providers in a temporary
 * runtime directory, reached by control clients of the same service name. The first test walks one
 * client through a refused start, a reversed message, a start, a status and follows answered by a
 * stop or at once. The next two check, through the server's count of waiting follows, that follows
 * held by a flooding or a closed link are let go. A last one exits a child process to reach the
 * interface after its statics are gone.
 */
#include "extension/daemon/ProviderControlServer.h"
#include "ipc/ProviderControl.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace corvantis::test {
namespace {

// A provider whose start reports startError, whose stop completes at once and whose reply to a
// message is its bytes reversed, so a test can tell that an answer came from the provider; it
// takes no flow of either kind.
class EchoingProxy final : public NETransparentProxyProvider {
public:
    std::optional<FlowError> startError;
    void startProxy(Completion completion) override { completion(startError); }
    void stopProxy(int, std::function<void()> completion) override { completion(); }
    void handleAppMessage(const std::vector<uint8_t>& message, MessageCompletion completion) override
    {
        completion(std::vector<uint8_t>(message.rbegin(), message.rend()));
    }
    bool handleNewFlow(const std::shared_ptr<NEAppProxyFlow>&) override { return false; }
    bool handleNewUDPFlow(const NEAppProxyUDPFlowPtr&, const NWEndpoint&) override { return false; }
};

// Fails the test when the answer has not come within 20 s; get still waits for it after that.
template <typename T> T Wait(std::future<T> future)
{
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
}

TEST(ProviderControlTest, StartStopMessagesAndStates)
{
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0755);
    // Set before the server starts and the client is made, so both see the temporary directory.
    ScopedEnv env("CORVANTIS_RUNTIME_DIR", runtime.str());
    NEProviderHost host;
    auto transparent = std::make_shared<EchoingProxy>();
    auto dns = std::make_shared<EchoingProxy>();
    dns->startError = FlowError { "", 1, "not before the hello" };
    // Every kind but the transparent proxy gets the provider whose start fails with code 1, so
    // starting kind 1 below comes back refused with that error.
    host.setFactories(
        [&](ProviderKind kind) -> std::shared_ptr<NEAppProxyProvider> {
            return kind == ProviderKind::TransparentProxy ? transparent : dns;
        },
        nullptr);
    auto server = ProviderControlServer::start("test.service", ::getuid(), host);
    ASSERT_TRUE(server.ok()) << server.status().message();
    ProviderControlClient client("test.service");

    std::promise<std::optional<FlowError>> refused;
    client.start(1, [&](std::optional<FlowError> error) { refused.set_value(error); });
    const auto error = Wait(refused.get_future());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1);
    EXPECT_EQ(error->description, "not before the hello");

    std::promise<std::optional<std::vector<uint8_t>>> reply;
    // The provider answers { 1, 2 } with { 2, 1 }.
    client.sendProviderMessage({ 1, 2 }, [&](std::optional<std::vector<uint8_t>> bytes) { reply.set_value(bytes); });
    EXPECT_EQ(Wait(reply.get_future()), std::optional(std::vector<uint8_t> { 2, 1 }));

    std::promise<std::optional<FlowError>> started;
    client.start(0, [&](std::optional<FlowError> e) { started.set_value(e); });
    EXPECT_FALSE(Wait(started.get_future()));
    std::promise<int> state;
    client.status(0, [&](int s) { state.set_value(s); });
    EXPECT_EQ(Wait(state.get_future()), 3);

    // Following: the answer comes with the next change.
    std::promise<int> changed;
    // A follow given the current state, 3, is held rather than answered, so nothing comes within
    // 200 ms.
    client.followStatus(0, 3, [&](int s) { changed.set_value(s); });
    auto future = changed.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    std::promise<void> stopped;
    client.stop(0, 0, [&] { stopped.set_value(); });
    Wait(stopped.get_future());
    // The stop's change of state is what releases the held follow, with state 5.
    EXPECT_EQ(Wait(std::move(future)), 5) << "disconnecting";
    std::promise<int> later;
    client.followStatus(0, 3, [&](int s) { later.set_value(s); });
    EXPECT_EQ(Wait(later.get_future()), 1) << "already another state: answered at once";
}

// A control service whose transparent proxy runs, so that a follow of its running state waits.
struct RunningControlService {
    // runtime is declared before env, which reads its path, and host before server, so the server
    // is destroyed before the host it serves.
    TempDir runtime;
    ScopedEnv env { "CORVANTIS_RUNTIME_DIR", runtime.str() };
    NEProviderHost host;
    std::unique_ptr<ProviderControlServer> server;

    // Starts kind 0 and waits for the answer, so the transparent proxy runs (state kConnected)
    // once construction ends; a server that failed to start leaves server empty, which each test
    // asserts against.
    RunningControlService()
    {
        ::chmod(runtime.path().c_str(), 0755);
        host.setFactories([](ProviderKind) { return std::make_shared<EchoingProxy>(); }, nullptr);
        auto started = ProviderControlServer::start("test.service", ::getuid(), host);
        EXPECT_TRUE(started.ok()) << started.status().message();
        if (started.ok())
            server = std::move(started.value());
        ProviderControlClient client("test.service");
        std::promise<std::optional<FlowError>> running;
        client.start(0, [&](std::optional<FlowError> error) { running.set_value(error); });
        EXPECT_FALSE(Wait(running.get_future()));
    }
};

constexpr int kConnected = 3;

// A link that follows a state over and over without waiting for an answer makes the daemon, which runs as root,
// hold every follow until the state changes: it loses its link instead, and the others are still served.
TEST(ProviderControlTest, ALinkFloodingFollowsIsDroppedAndOthersAreServed)
{
    RunningControlService service;
    ASSERT_TRUE(service.server);
    auto flooder = XpcConnection::createForService(ProviderControlServiceName("test.service"));
    flooder->setRemoteObjectInterface(ProviderControlInterface());
    auto dropped = std::make_shared<std::promise<void>>();
    // The handler may be called more than once; call_once keeps a second set_value, which would
    // throw, off the promise, and the shared pointer keeps the promise alive for as long as the
    // handler lives.
    flooder->setInterruptionHandler(
        [dropped, once = std::make_shared<std::once_flag>()] { std::call_once(*once, [&] { dropped->set_value(); }); });
    flooder->resume();
    // Ten thousand follows of the current state, none of which can be answered until the state
    // changes; their replies are ignored.
    for (int i = 0; i < 10000; ++i)
        flooder->sendMessage(kFollowProviderStatusSelector, { XpcObject(0), XpcObject(kConnected) }, [](XpcArray) {});
    auto droppedFuture = dropped->get_future();
    EXPECT_EQ(droppedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the flood kept its link";
    flooder->invalidate();

    ProviderControlClient client("test.service");
    std::promise<int> state;
    client.status(0, [&](int s) { state.set_value(s); });
    // A new link is still served after the flood.
    EXPECT_EQ(Wait(state.get_future()), kConnected);
    EXPECT_TRUE(waitUntil([&] { return service.server->followersWaiting() == 0; }))
        << service.server->followersWaiting() << " follows of the dropped link still held";
}

// A client that follows each kind and then goes away leaves nothing behind, whether or not the states change.
TEST(ProviderControlTest, TheFollowsOfAClosedLinkAreLetGo)
{
    RunningControlService service;
    ASSERT_TRUE(service.server);
    for (int round = 0; round < 3; ++round) {
        auto client = std::make_unique<ProviderControlClient>("test.service");
        for (int kind = 0; kind < 3; ++kind) {
            std::promise<int> state;
            client->status(kind, [&](int s) { state.set_value(s); });
            // Following each kind's current state holds the follow; any answer would mean a change
            // and fails the test.
            client->followStatus(kind, Wait(state.get_future()), [](int) { ADD_FAILURE() << "no state changed"; });
        }
        // Calls on one link are served in order: once this one is answered, the follows are held.
        std::promise<int> state;
        client->status(0, [&](int s) { state.set_value(s); });
        EXPECT_EQ(Wait(state.get_future()), kConnected);
        // One held follow per kind.
        EXPECT_EQ(service.server->followersWaiting(), 3u);
        // Destroying the client closes its link, after which the server's count must fall back to
        // zero.
        client.reset();
        EXPECT_TRUE(waitUntil([&] { return service.server->followersWaiting() == 0; }))
            << service.server->followersWaiting() << " follows of closed links still held";
    }
}

// As the supervisor's interfaces: a thread still at work while the program exits may make a connection then.
TEST(ProviderControlDeathTest, TheInterfaceOutlivesTheStaticsOfAProgramThatExits)
{
    // The threadsafe style runs the death test in a freshly executed child, so this process's
    // threads do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler is registered before the interface's first call, so the statics that call
    // constructs are destroyed before the handler runs; its _Exit gives 0 only if the interface
    // still has its name, 3 if the name differs, and the child ends with 1 if the handler never
    // runs.
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(ProviderControlInterface()->name() == "ProviderControl" ? 0 : 3); });
            (void)ProviderControlInterface();
            std::exit(1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace corvantis::test
