/*
 * Reads the kernel's interface list with getifaddrs, one fresh snapshot per call.
 * localAddressTexts turns each IPv4 and IPv6 address entry into text with inet_ntop. linkStates
 * takes each link-layer (AF_PACKET) entry's name and its up and running flags. A unique_ptr frees
 * the snapshot on every return path.
 */
#include "platform/LocalAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>

namespace corvantis {

std::vector<std::string> localAddressTexts()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    // From here the list is owned, so the early continues and the final return all free it.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);

    std::vector<std::string> texts;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        int family = entry->ifa_addr->sa_family;
        if (family == AF_INET)
            address = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        else if (family == AF_INET6)
            address = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        else
            continue;
        // A text is kept only when inet_ntop succeeds; the buffer fits the longest IPv6 form.
        if (inet_ntop(family, address, text, sizeof text) && text[0] != '\0')
            texts.emplace_back(text);
    }
    return texts;
}

std::vector<LinkState> linkStates()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);

    // Each interface has one link-layer entry, also when it holds no address.
    std::vector<LinkState> links;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name)
            continue;
        links.push_back(
            LinkState { entry->ifa_name, (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_RUNNING) != 0 });
    }
    return links;
}

} // namespace corvantis
