#include "platform/InfoOptions.h"

#include <cstdio>
#include <string>

namespace corvantis {

InfoOption FindInfoOption(const std::vector<std::string>& arguments)
{
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h")
            return InfoOption::Help;
        if (argument == "--version")
            return InfoOption::Version;
        // "-Name value": the value is skipped whatever it holds.
        if (argument.size() >= 2 && argument[0] == '-' && argument[1] != '-')
            ++i;
    }
    return InfoOption::None;
}

int PrintInfoOption(InfoOption option, std::string_view program, std::string_view usage)
{
    std::string text;
    if (option == InfoOption::Version)
        text = std::string(program) + " " + CORVANTIS_VERSION + "\n";
    else
        text = std::string(usage);
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // A full disk or a closed pipe shows only at the flush.
    return std::fflush(stdout) == 0 && written ? 0 : 1;
}

} // namespace corvantis
