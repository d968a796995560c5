#include "extension/flows/FlowProcessor.h"

#include "core/foundation/LogEventWrap.h"
#include "extension/engine/CorvantisCoreWrapper.h"
#include "os/netext/AuditToken.h"
#include "platform/SystemLog.h"

#include <array>
#include <filesystem>

namespace corvantis {

namespace {

// The name record for a flow. A program's connections come in runs (a browser opening a page, a download
// manager its parts), often interleaved with a few other programs' runs, and the record is immutable: the flows
// of a program share one, instead of each keeping a copy for as long as it lives. Each thread that makes flows
// remembers the last few records it made. The bundle's names follow from the code's path, so they are worked out
// only for a record made anew.
std::shared_ptr<const AppNameWrapper> NameRecord(
    std::string revDns, std::string bsdName, std::string fullPath, int32_t pid)
{
    constexpr std::size_t kRemembered = 8;
    thread_local std::array<std::weak_ptr<const AppNameWrapper>, kRemembered> t_recent;
    thread_local std::size_t t_next = 0;
    for (const auto& remembered : t_recent) {
        std::shared_ptr<const AppNameWrapper> record = remembered.lock();
        if (record && record->pid() == pid && record->revDns() == revDns && record->bsdName() == bsdName
            && record->fullPath() == fullPath)
            return record;
    }
    std::string bundleName;
    std::string bundleShortName;
    if (!fullPath.empty()) {
        bundleName = std::filesystem::path(fullPath).filename().string();
        bundleShortName = std::filesystem::path(bundleName).stem().string();
    }
    auto made = std::make_shared<const AppNameWrapper>(std::move(revDns), std::move(bsdName), std::move(bundleName),
        std::move(bundleShortName), std::move(fullPath), pid);
    t_recent[t_next] = made;
    t_next = (t_next + 1) % kRemembered;
    return made;
}

void LogRefusedFlow(const NWEndpoint& endpoint, const std::string& reason)
{
    LogEventWrap::putLogErrorFromApp(nullptr, endpoint.description() + " - connection refused - " + reason);
}

} // namespace

FlowProcessor::FlowProcessor(const FlowMetaData& metaData)
    : m_creationTime(std::chrono::steady_clock::now())
{
    const std::optional<AuditToken> token
        = metaData.sourceAppAuditToken ? AuditToken::FromBytes(*metaData.sourceAppAuditToken) : std::nullopt;
    if (!token) {
        m_appNameWrapper = std::make_shared<AppNameWrapper>(metaData.sourceAppSigningIdentifier, "", "", "", "", -1);
        return;
    }
    m_pid = token->pid;
    m_uid = token->auid;
    m_account = token->uid;
    std::string bsdName;
    if (metaData.sourceAppProcessName) {
        bsdName = *metaData.sourceAppProcessName;
    } else {
        bsdName = CorvantisCoreWrapper::getProcessNameForPid(m_pid);
        // Read by pid, the name counts only while that pid still belongs to the token's process: a pid handed to
        // another process since would give its name, and the rules would match that program instead.
        if (!token->StillRuns())
            bsdName.clear();
    }
    // One line per flow: for whoever chases a fault, not for the journal of a busy machine.
    SystemLog(SystemLogLevel::Debug,
        [&] { return "PID = " + std::to_string(m_pid) + ", AUID = " + std::to_string(m_uid) + " Name = " + bsdName; });
    // The code is looked up only while the token's process still runs: a pid handed to another process since
    // would name the wrong program. A path the source read while it identified the process is that process's.
    std::optional<std::string> path
        = metaData.sourceAppCodePath.empty() ? token->CodePath() : std::optional(metaData.sourceAppCodePath);
    m_appNameWrapper = NameRecord(
        metaData.sourceAppSigningIdentifier, std::move(bsdName), path ? std::move(*path) : std::string(), m_pid);
}

bool RefuseUnidentifiedFlow(const FlowMetaData& metaData, const NWEndpoint& endpoint)
{
    if (!metaData.ownerLookupError)
        return false;
    LogRefusedFlow(endpoint, "the application that opened it cannot be identified: " + *metaData.ownerLookupError);
    return true;
}

void LogFlowNotTakenUp(const NWEndpoint& endpoint, const std::exception& error)
{
    LogRefusedFlow(endpoint, std::string("it cannot be taken up: ") + error.what());
}

} // namespace corvantis
