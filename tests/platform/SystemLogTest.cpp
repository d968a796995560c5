#include "platform/SystemLog.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace corvantis {
namespace {

// A forked child's pid, a newline, and what the child wrote on its standard error while it ran `log`.
std::string LoggedByAChild(const std::function<void()>& log)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(writeEnd.get(), STDERR_FILENO);
        log();
        ::_exit(0);
    }
    writeEnd.reset();
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::to_string(child) + "\n" + text;
}

// The lines the sink gets while the object lives, at the least level given; both are put back at the end.
class SinkAtLevel final {
public:
    explicit SinkAtLevel(SystemLogLevel least)
        : m_level(SetSystemLogLevel(least))
    {
        m_previous = SetSystemLogSink([this](const SystemLogLine& line) { m_lines.emplace_back(line.text); });
    }
    ~SinkAtLevel()
    {
        SetSystemLogSink(std::move(m_previous));
        SetSystemLogLevel(m_level);
    }
    SinkAtLevel(const SinkAtLevel&) = delete;
    SinkAtLevel& operator=(const SinkAtLevel&) = delete;

    // Only read once the lines were written, on the same thread.
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    SystemLogLevel m_level;
    SystemLogSink m_previous;
    std::vector<std::string> m_lines;
};

TEST(SystemLogTest, EachLineCarriesTheTimeAndThePidOfTheProcessThatWroteIt)
{
    // The parent has logged (and so knows its pid) before the child forks; the child's line still names it.
    SystemLog("Corvantis system log test: parent");
    const struct {
        const char* name;
        std::function<void()> log;
    } cases[] = {
        { "the program's line", [] { SystemLog("a line with [brackets] and 100%s"); } },
        { "at the default level", [] { SystemLog(SystemLogLevel::Default, "a line with [brackets] and 100%s"); } },
        { "at the error level", [] { SystemLog(SystemLogLevel::Error, "a line with [brackets] and 100%s"); } },
    };
    const std::regex shape(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\d+)\] a line with \[brackets\] and 100%s\n)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = LoggedByAChild(c.log);
        const std::string childPid = got.substr(0, got.find('\n'));
        const std::string line = got.substr(got.find('\n') + 1);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        EXPECT_EQ(match[1].str(), childPid);
        EXPECT_NE(match[1].str(), std::to_string(::getpid()));
    }
}

TEST(SystemLogTest, TheIpcLayersLinesReadAsTheyAlwaysDid)
{
    const struct {
        SystemLogLevel level;
        const char* text;
    } cases[] = {
        { SystemLogLevel::Error, "Cannot connect to \"a.service\": No such file or directory" },
        { SystemLogLevel::Default, "interruption" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string got = LoggedByAChild([&] { SystemLog(c.level, SystemLogCategory::Ipc, c.text); });
        EXPECT_EQ(got.substr(got.find('\n') + 1), std::string("Corvantis XPC: ") + c.text + "\n");
    }
}

TEST(SystemLogTest, ALineIsWrittenWhenItsLevelIsAtLeastTheLeastLevel)
{
    const SystemLogLevel levels[] = { SystemLogLevel::Debug, SystemLogLevel::Default, SystemLogLevel::Error };
    const struct {
        SystemLogLevel least;
        std::vector<std::string> written;
    } cases[] = {
        { SystemLogLevel::Debug, { "debug", "default", "error", "ipc debug", "ipc default", "ipc error" } },
        { SystemLogLevel::Default, { "default", "error", "ipc default", "ipc error" } },
        { SystemLogLevel::Error, { "error", "ipc error" } },
    };
    const char* names[] = { "debug", "default", "error" };
    for (const auto& c : cases) {
        SCOPED_TRACE(names[static_cast<int>(c.least)]);
        SinkAtLevel sink(c.least);
        for (SystemLogLevel level : levels) {
            const std::string name = names[static_cast<int>(level)];
            EXPECT_EQ(SystemLogEnabled(level), level >= c.least) << name;
            SystemLog(level, name);
        }
        for (SystemLogLevel level : levels)
            SystemLog(level, SystemLogCategory::Ipc, std::string("ipc ") + names[static_cast<int>(level)]);
        EXPECT_EQ(sink.lines(), c.written);
    }
}

TEST(SystemLogTest, ALineNotWrittenIsNotPutTogether)
{
    int made = 0;
    auto make = [&made] {
        ++made;
        return "Corvantis test line " + std::to_string(made);
    };
    {
        SinkAtLevel sink(SystemLogLevel::Default);
        SystemLog(SystemLogLevel::Debug, make);
        EXPECT_EQ(made, 0) << "a debug line was put together with the debug level off";
        EXPECT_TRUE(sink.lines().empty());
        SystemLog(SystemLogLevel::Default, make);
        EXPECT_EQ(made, 1);
    }
    SinkAtLevel sink(SystemLogLevel::Debug);
    SystemLog(SystemLogLevel::Debug, make);
    EXPECT_EQ(sink.lines(), std::vector<std::string> { "Corvantis test line 2" });
}

// The environment is read when a process first logs: each case runs in a new process of this test program, which
// exits with the least level written.
TEST(SystemLogTest, AProcessStartsAtTheLevelItsEnvironmentNames)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value; // none: unset
        SystemLogLevel least;
        const char* output; // a regular expression
    } cases[] = {
        { nullptr, SystemLogLevel::Default, "" },
        { "", SystemLogLevel::Default, "" },
        { "debug", SystemLogLevel::Debug, "" },
        { "default", SystemLogLevel::Default, "" },
        { "error", SystemLogLevel::Error, "" },
        { "DEBUG", SystemLogLevel::Default,
            R"(\[[0-9]+\] Unknown log level "DEBUG" in CORVANTIS_LOG_LEVEL \(debug, default or error\): the )"
            R"(default level stays)" },
    };
    auto leastWritten = [] {
        for (SystemLogLevel level : { SystemLogLevel::Debug, SystemLogLevel::Default })
            if (SystemLogEnabled(level))
                return static_cast<int>(level);
        return static_cast<int>(SystemLogLevel::Error);
    };
    const char* previous = std::getenv("CORVANTIS_LOG_LEVEL");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("CORVANTIS_LOG_LEVEL", c.value, 1);
        else
            ::unsetenv("CORVANTIS_LOG_LEVEL");
        EXPECT_EXIT(std::_Exit(leastWritten()), testing::ExitedWithCode(static_cast<int>(c.least)), c.output);
    }
    if (saved)
        ::setenv("CORVANTIS_LOG_LEVEL", saved->c_str(), 1);
    else
        ::unsetenv("CORVANTIS_LOG_LEVEL");
}

TEST(SystemLogTest, ALevelIsNamedAsTheEnvironmentNamesIt)
{
    const struct {
        const char* name;
        std::optional<SystemLogLevel> level;
    } cases[] = {
        { "debug", SystemLogLevel::Debug },
        { "default", SystemLogLevel::Default },
        { "error", SystemLogLevel::Error },
        { "Debug", std::nullopt },
        { " debug", std::nullopt },
        { "info", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemLogLevelNamed(c.name), c.level) << "\"" << c.name << "\"";
}

} // namespace
} // namespace corvantis
