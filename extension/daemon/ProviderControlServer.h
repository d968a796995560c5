#pragma once

#include "os/netext/NEProviderHost.h"
#include "os/xpc/XpcListener.h"
#include "platform/Result.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace corvantis {

// The daemon's control service (ipc/ProviderControl.h) over its provider host: listens on
// "<service name>.control" for root and the allowed user, socket 0600 owned by that user (root without one).
// A link's status follows are held until a change answers them or the link ends; a link with many of them
// waiting loses the link, so that no peer makes the daemon hold calls without bound.
//
// Thread-safety: calls arrive on each connection's queue; the provider host guards itself.
class ProviderControlServer final {
public:
    static Result<std::unique_ptr<ProviderControlServer>> start(
        const std::string& serviceName, std::optional<uid_t> allowedUid, NEProviderHost& host);
    // The listener start() makes, made apart: it binds and listens at once (callers wait in its backlog) and
    // accepts nothing until it is given to start(). A daemon that gives up root makes it while it may still
    // write the runtime folder.
    static Result<XpcListenerPtr> listen(const std::string& serviceName, std::optional<uid_t> allowedUid);
    // Serves on `listener`, made by listen().
    static Result<std::unique_ptr<ProviderControlServer>> start(XpcListenerPtr listener, NEProviderHost& host);
    ~ProviderControlServer();
    ProviderControlServer(const ProviderControlServer&) = delete;
    ProviderControlServer& operator=(const ProviderControlServer&) = delete;

    // The status follows that wait for a change, over every link.
    size_t followersWaiting() const;

private:
    class Object;
    class LinkObject;
    ProviderControlServer(XpcListenerPtr listener, std::shared_ptr<Object> object);
    const XpcListenerPtr m_listener;
    const std::shared_ptr<Object> m_object;
};

} // namespace corvantis
