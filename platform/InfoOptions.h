#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvantis {

// The options every program answers before it does anything else: "--help" (or "-h") prints its usage and
// "--version" its version, on standard output, and the program ends with status 0. Nothing is opened, bound or
// started first, so that asking a program what it does never makes it do it.

enum class InfoOption {
    None,
    Help, // "--help" or "-h"
    Version, // "--version"
};

// The first of "--help", "-h" and "--version" in `arguments` (the program's, without its own name) that stands
// where an option's name stands. The programs read their settings as "-Name value" pairs, so the argument after
// a name with one dash is its value and never taken for one of these ("-SetStrOpt -h" stores "-h"); a name with
// two dashes ("--cleanup") takes no value.
InfoOption FindInfoOption(const std::vector<std::string>& arguments);

// Writes the answer to `option` (not None) on standard output: `usage` as it is for Help, "`program` <version>"
// for Version. Returns the program's exit status: 0, or 1 when the text could not be written (a closed output).
int PrintInfoOption(InfoOption option, std::string_view program, std::string_view usage);

} // namespace corvantis
