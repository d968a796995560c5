#pragma once

#include "os/netext/NEAppProxyFlow.h"
#include "os/netext/SocketOwner.h"

#include <sys/socket.h>

namespace corvantis {

// Whether `address` is one of this machine's own: a loopback address, or an address of one of its interfaces.
bool IsOwnAddress(const sockaddr_storage& address);

// Who takes the TCP connections made to `address` (its port included) on this machine: the process holding the
// listening socket such a connection would reach (one bound to that address, or to the wildcard address), found
// and named as a flow's owner is (IdentifyFlowOwner), through `finder`. A server that listens there (a proxy
// server on this machine, say) is named, whichever user runs it. Empty (no token, no error) when the address is
// not this machine's or nothing listens there; only `ownerLookupError` when the kernel or /proc could not be
// read. Thread-safe as far as `finder` is.
FlowMetaData IdentifyListenerOwner(SocketProcessFinder& finder, const sockaddr_storage& address);

} // namespace corvantis
