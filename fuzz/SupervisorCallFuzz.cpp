// libFuzzer target for what any local account can send the supervisor: bytes cut into frames with a guest's
// limits, each message run through the checks a connection makes (kind, id, selector, the interface's argument
// types) and, for the calls that carry them, the decoders of configurations and extension properties. Nothing may
// crash, assert or read out of bounds; a configuration that decodes must encode to one that decodes the same.

#include "os/sysext/SupervisorProtocol.h"
#include "os/xpc/XpcFrameCodec.h"

#include "fuzz/FuzzCheck.h"

#include <span>

using namespace corvantis;
using corvantis::fuzz::check;

namespace {

void checkConfiguration(const XpcObject& value)
{
    const auto configuration = ConfigurationFromXpc(value);
    if (!configuration.ok()) {
        check(!configuration.status().message().empty());
        return;
    }
    const auto again = ConfigurationFromXpc(ConfigurationToXpc(configuration.value()));
    check(again.ok());
    check(ConfigurationToXpc(again.value()) == ConfigurationToXpc(configuration.value()));
}

// What the connection checks before a call reaches the supervisor, then the call's own decoding.
void handle(const XpcDict& message)
{
    const auto field = [&](const char* key) -> const XpcObject* {
        const auto it = message.find(key);
        return it == message.end() ? nullptr : &it->second;
    };
    const XpcObject* kind = field("kind");
    const XpcObject* id = field("id");
    if (!kind || !kind->integer() || !id || !id->integer() || *id->integer() < 1)
        return;
    const XpcObject* selector = field("selector");
    const XpcObject* arguments = field("arguments");
    if (!selector || !selector->string() || !arguments || !arguments->array())
        return;
    // Calls from programs, and the supervisor's calls that a program receives.
    for (const XpcInterfacePtr& interface : { SupervisorInterface(), SupervisorClientInterface() }) {
        const XpcSelector* declared = interface->find(*selector->string());
        std::string why;
        if (!declared || !XpcInterface::matches(declared->arguments, *arguments->array(), why))
            continue;
        const XpcArray& values = *arguments->array();
        if (declared->name == kSaveConfigurationSelector)
            checkConfiguration(values.at(0));
        if (declared->name == kRequestFoundPropertiesSelector && values.at(1).array())
            for (const XpcObject& record : *values.at(1).array())
                if (const auto properties = PropertiesFromXpc(record); properties.ok())
                    check(PropertiesFromXpc(PropertiesToXpc(properties.value())).ok());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A guest's frames, as the supervisor bounds them.
    const XpcLimits limits { 4096, XpcLimits::kDefaultMaxDepth };
    XpcFrameDecoder decoder(limits);
    decoder.feed(std::span<const uint8_t>(data, size));
    for (;;) {
        auto outcome = decoder.next();
        if (outcome.state != XpcFrameDecoder::State::Message)
            break;
        handle(outcome.message);
    }
    return 0;
}
