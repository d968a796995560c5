#pragma once

#include "tests/support/Subprocess.h"
#include "tests/support/TempDir.h"

#include <clocale>
#include <cstdlib>
#include <string>

namespace corvantis::test {

// Builds the locale `name` (for example "de_DE.UTF-8") from the system's sources `source` and `charmap` into a
// temporary folder and switches `category` (LC_CTYPE, LC_NUMERIC, ...) to it while the object lives; the previous
// setting comes back afterwards. active() is false when the locale cannot be built here.
class BuiltLocale {
public:
    BuiltLocale(int category, const std::string& source, const std::string& charmap)
        : m_category(category)
    {
        const char* previous = std::setlocale(m_category, nullptr);
        m_previous = previous != nullptr ? previous : "C";
        const std::string name = source + "." + charmap;
        if (runCommand({ "localedef", "-i", source, "-f", charmap, (m_dir / name).string() }).exitCode != 0)
            return;
        setenv("LOCPATH", m_dir.str().c_str(), 1);
        m_active = std::setlocale(m_category, name.c_str()) != nullptr;
    }
    ~BuiltLocale()
    {
        std::setlocale(m_category, m_previous.c_str());
        unsetenv("LOCPATH");
    }
    BuiltLocale(const BuiltLocale&) = delete;
    BuiltLocale& operator=(const BuiltLocale&) = delete;

    bool active() const { return m_active; }

private:
    int m_category;
    TempDir m_dir;
    std::string m_previous;
    bool m_active = false;
};

} // namespace corvantis::test
