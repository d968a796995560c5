#pragma once

#include "tests/support/Subprocess.h"

#include <string>

namespace corvantis::test {

// What the network namespace holds of the kind a capture leaves behind: its nftables tables and the policy rules
// and routes of every table, IPv4 and IPv6, as `nft` and `ip` print them. Two calls give the same text exactly
// when nothing of that kind was added or removed in between.
inline std::string KernelNetworkState()
{
    std::string state;
    for (const std::vector<std::string>& command :
        { std::vector<std::string> { "nft", "list", "tables" }, { "ip", "-4", "rule" }, { "ip", "-6", "rule" },
            { "ip", "-4", "route", "show", "table", "all" }, { "ip", "-6", "route", "show", "table", "all" } }) {
        state += "$";
        for (const std::string& part : command)
            state += " " + part;
        state += "\n" + runCommand(command).out;
    }
    return state;
}

} // namespace corvantis::test
