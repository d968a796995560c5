#pragma once

#include <string>

namespace corvantis {

// The dotted text of an IPv4 address, four bytes in network order ("192.0.2.1"): what inet_ntop writes, without
// the formatted print it makes of it. Connections name their addresses in log lines and records many times each.
std::string Ipv4Text(const void* address);

} // namespace corvantis
