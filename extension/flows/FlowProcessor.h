#pragma once

#include "extension/engine/AppNameWrapper.h"
#include "os/netext/NEAppProxyFlow.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace corvantis {

// What every flow processor knows of its flow: when it was taken up and which application opened it. The
// identity comes from the flow's metadata (signing identifier and audit token) and ends in an AppNameWrapper,
// which the engine uses for rule matching and for the connection list, log and statistics.
//
// The identity's texts are kept once, in the AppNameWrapper, and read from it: a held connection need not
// carry them twice.
//
// Immutable after construction: the fields are set once, on the thread that creates the processor, and then
// only read, from any of the processor's queues.
class FlowProcessor {
public:
    FlowProcessor(const FlowProcessor&) = delete;
    FlowProcessor& operator=(const FlowProcessor&) = delete;
    virtual ~FlowProcessor() = default;

    std::chrono::steady_clock::time_point creationTime() const { return m_creationTime; }
    const std::string& appIdentifier() const { return m_appNameWrapper->revDns(); }
    int32_t pid() const { return m_pid; }
    uint32_t uid() const { return m_uid; }
    // The user the process runs as (the token's user id); 4294967295 without a token.
    uint32_t account() const { return m_account; }
    const std::string& bsdName() const { return m_appNameWrapper->bsdName(); }
    const std::string& codePath() const { return m_appNameWrapper->fullPath(); }
    const std::string& bundleName() const { return m_appNameWrapper->packetName(); }
    const std::string& bundleShortName() const { return m_appNameWrapper->packetShortName(); }
    const std::shared_ptr<const AppNameWrapper>& appNameWrapper() const { return m_appNameWrapper; }

protected:
    // Reads the identity from `metaData`. Without a valid audit token (exactly 32 bytes) the pid is -1, the
    // audit user id 4294967295 and the names empty; with one, the process name and the code's path and names:
    // those the metadata gives, else those read while that process still runs.
    explicit FlowProcessor(const FlowMetaData& metaData);

    const std::chrono::steady_clock::time_point m_creationTime;
    int32_t m_pid = -1;
    uint32_t m_uid = 0xFFFFFFFFu;
    uint32_t m_account = 0xFFFFFFFFu;
    // Never null: the identifier, the process name, the code's path and names, and the pid.
    std::shared_ptr<const AppNameWrapper> m_appNameWrapper;
};

// Refuses a flow whose owner the source could not read because of an error (FlowMetaData::ownerLookupError), with
// an error line of the process log that names the cause: matched as an unknown application it would follow rules
// meant for no application, and a rule that sends that application through a proxy would be passed by. True when
// the caller must refuse the flow; writes nothing otherwise.
bool RefuseUnidentifiedFlow(const FlowMetaData& metaData, const NWEndpoint& endpoint);

// The error line of the process log for a flow refused because it could not be taken up (`error`, memory running
// out, say): a flow handed back to the system instead would go out directly, past the rule meant for its
// application, so the caller closes it.
void LogFlowNotTakenUp(const NWEndpoint& endpoint, const std::exception& error);

} // namespace corvantis
