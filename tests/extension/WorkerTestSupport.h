#pragma once

#include "extension/daemon/CorvantisWorker.h"
#include "ipc/IPCMessage.h"
#include "os/xpc/XpcFrameCodec.h"
#include "platform/DefaultsStore.h"
#include "tests/extension/FlowTestSupport.h"

#include <future>

namespace corvantis::test {

inline std::vector<uint8_t> Archived(const IPCMessage& message)
{
    auto bytes = IPCMessage::encode(message);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? bytes.value() : std::vector<uint8_t>();
}

// The text of a provider reply; "<none>" for bytes that hold no reply text.
inline std::string ReplyText(const std::vector<uint8_t>& reply)
{
    auto decoded = IPCMessage::decode(reply);
    if (!decoded.ok() || !decoded.value() || !decoded.value()->error)
        return "<none>";
    return decoded.value()->error->text;
}

// The engine brought up as the providers do, on the worker queue.
inline bool BringUp(CorvantisWorker& worker)
{
    bool up = false;
    worker.mainQueue()->sync([&] { up = worker.initializeEngine(); });
    return up;
}

// The worker of a test over the extension's one object in a temporary home.
class WorkerTest : public WrapperTest {
protected:
    std::string Ask(CorvantisWorker& worker, const std::vector<uint8_t>& message)
    {
        std::promise<std::vector<uint8_t>> reply;
        worker.processAppMessage(message, [&](const std::vector<uint8_t>& bytes) { reply.set_value(bytes); });
        auto future = reply.get_future();
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return "<no reply>";
        return ReplyText(future.get());
    }
    // Brings the worker up, with a profile that carries every flow directly (after the bring-up, which loads the
    // stored one), and lets it take the injector's flows as the providers hand them over (the UDP ones as the
    // DNS proxy's).
    void StartDirect(CorvantisWorker& worker, FlowInjector& injector)
    {
        ASSERT_TRUE(BringUp(worker));
        UseProfile({}, { RuleWith("Direct", kActionDirect) });
        injector.start({ [&worker](const NEAppProxyTCPFlowPtr& flow) { return worker.takeTcpFlow(flow); },
            [&worker](const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& endpoint) {
                return worker.takeUdpFlow(flow, endpoint, true);
            } });
    }
};

} // namespace corvantis::test
