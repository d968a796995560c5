// libFuzzer target for the provider message (IPCMessage::decode), which the supervisor relays from programs to
// the extension: any bytes give a message, no message or an error, and a message encodes to bytes that decode to
// the same fields.

#include "ipc/IPCMessage.h"

#include "fuzz/FuzzCheck.h"

#include <vector>

using namespace corvantis;
using corvantis::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    const auto decoded = IPCMessage::decode(bytes);
    if (!decoded.ok()) {
        check(!decoded.status().message().empty());
        return 0;
    }
    if (!decoded.value())
        return 0;
    const IPCMessage& message = *decoded.value();
    const auto encoded = IPCMessage::encode(message);
    check(encoded.ok());
    const auto again = IPCMessage::decode(encoded.value());
    check(again.ok() && again.value().has_value());
    const IPCMessage& second = *again.value();
    check(second.launchStub.has_value() == message.launchStub.has_value());
    check(second.forceQuit.has_value() == message.forceQuit.has_value());
    check(second.error.has_value() == message.error.has_value());
    if (message.error)
        check(second.error->text == message.error->text);
    return 0;
}
