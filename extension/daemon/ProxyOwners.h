#pragma once

#include "core/foundation/LogContext.h"
#include "os/netext/SocketOwner.h"
#include "platform/Mutex.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvantis {

// Who serves the proxies that run on this machine, for the engine's loop check: the owner of the listening socket
// that a connection to a proxy's address and port reaches, found as a flow's owner is (IdentifyListenerOwner) and
// named as a flow's owner is named (executable name, process name, path, pid). Every connection through a proxy
// on this machine asks, so an answer is remembered for `remembered`; a proxy elsewhere costs no lookup at all.
//
// Thread-safety: ownerOf may be called from any thread.
class ProxyOwners final {
public:
    // `holders` (may be null: this process reads /proc itself) answers who holds a socket, as it does for the
    // flows.
    explicit ProxyOwners(
        std::shared_ptr<SocketHolders> holders, std::chrono::milliseconds remembered = std::chrono::seconds(1));
    ProxyOwners(const ProxyOwners&) = delete;
    ProxyOwners& operator=(const ProxyOwners&) = delete;

    // The owner of the listener at `host`:`port`. `host` is the proxy's text in the profile: an IPv4 or IPv6
    // address (in brackets or not), or "localhost"; any other name is not resolved here and finds nothing.
    // Nothing when no process of this machine listens there, or when it cannot be told.
    std::optional<CLogContext> ownerOf(const std::string& host, uint16_t port);

private:
    struct Answer {
        std::chrono::steady_clock::time_point time;
        std::optional<CLogContext> owner;
    };
    std::optional<CLogContext> lookUp(const std::string& host, uint16_t port);

    const std::chrono::milliseconds m_remembered;
    SocketProcessFinder m_finder;
    Mutex m_mutex;
    std::map<std::pair<std::string, uint16_t>, Answer> m_answers GUARDED_BY(m_mutex);
};

} // namespace corvantis
