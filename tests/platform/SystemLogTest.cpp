#include "platform/SystemLog.h"
#include "platform/Assert.h"
#include "platform/UniqueFd.h"
#include "tests/platform/StandardErrorPipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// A forked child's pid, a newline, and what the child wrote on its standard error while it ran `log`.
std::string LoggedByAChild(const std::function<void()>& log)
{
    const ChildRun run = RunInAChild(log, std::chrono::seconds(30));
    EXPECT_TRUE(run.ended) << "the child hung";
    return std::to_string(run.pid) + "\n" + run.text;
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

// The local time of `when`, to the millisecond, as a line's stamp reads.
std::string StampOf(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03lld", static_cast<long long>(millis));
    return text;
}

// Lines written one after another while the clock passes from one second to the next, twice, each carry the time
// it was written at: one read just before it and one just after bound it (stamps of one day sort as text).
TEST(SystemLogTest, EachLineCarriesTheTimeItWasWrittenAtAcrossSeconds)
{
    const std::string got = LoggedByAChild([] {
        std::string firstSecond;
        int changes = 0;
        for (int line = 0; changes < 2 && line < 100000; ++line) {
            const auto before = std::chrono::system_clock::now();
            SystemLog("line " + std::to_string(line));
            const auto after = std::chrono::system_clock::now();
            const std::string from = StampOf(before);
            const std::string to = StampOf(after);
            SystemLog("bounds " + from + " " + to);
            if (firstSecond.empty())
                firstSecond = to.substr(0, 19);
            if (to.substr(0, 19) != firstSecond) {
                firstSecond = to.substr(0, 19);
                ++changes;
            }
            std::this_thread::sleep_for(3ms);
        }
    });
    const std::regex lineShape(R"((\S+ \S+) \[\d+\] line \d+)");
    const std::regex boundsShape(R"(\S+ \S+ \[\d+\] bounds (\S+ \S+) (\S+ \S+))");
    std::istringstream lines(got.substr(got.find('\n') + 1));
    std::string text;
    std::optional<std::string> stamp;
    std::size_t checked = 0;
    while (std::getline(lines, text)) {
        std::smatch match;
        if (std::regex_match(text, match, lineShape)) {
            stamp = match[1].str();
        } else if (std::regex_match(text, match, boundsShape)) {
            ASSERT_TRUE(stamp) << text;
            // Across midnight the bounds compare as text no more.
            if (match[1].str().substr(0, 10) == match[2].str().substr(0, 10)) {
                EXPECT_LE(match[1].str(), *stamp);
                EXPECT_LE(*stamp, match[2].str());
                ++checked;
            }
            stamp.reset();
        } else {
            ADD_FAILURE() << "unexpected line: " << text;
        }
    }
    EXPECT_GT(checked, 2u);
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

// Lines of the root daemon carry names other users chose: a process's name, a host name. A line break in one
// must not end the line and start a forged one with a stamp of its own, nor a terminal escape steer the terminal
// that shows the log: control characters are written as escapes, on the line they came in. Everything else,
// other scripts and backslashes among it, stays as it was.
TEST(SystemLogTest, ControlCharactersInALineAreWrittenAsEscapesOnThatLine)
{
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        { "line feed", "Name = x\n2020-01-01 00:00:00.000 [1] forged",
            R"(Name = x\x0A2020-01-01 00:00:00.000 [1] forged)" },
        { "carriage return", "Name = x\rforged", R"(Name = x\x0Dforged)" },
        { "terminal escape", "Name = \x1b[2Jx", R"(Name = \x1B[2Jx)" },
        { "NUL, tab and delete", std::string("a\0b\tc\x7f", 6), R"(a\x00b\x09c\x7F)" },
        { "C1 control",
            "a\xc2\x9b"
            "2Jb",
            R"(a\xC2\x9B2Jb)" },
        { "other scripts and a backslash", "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac C:\\x0A",
            "Z\xc3\xbcrich \xe6\x9d\xb1\xe4\xba\xac C:\\x0A" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = LoggedByAChild([&] { SystemLog(c.text); });
        const std::string out = got.substr(got.find('\n') + 1);
        const std::size_t text = out.find("] ");
        ASSERT_NE(text, std::string::npos) << out;
        EXPECT_EQ(out.substr(text + 2), c.written + "\n");
        const std::string ipc
            = LoggedByAChild([&] { SystemLog(SystemLogLevel::Default, SystemLogCategory::Ipc, c.text); });
        EXPECT_EQ(ipc.substr(ipc.find('\n') + 1), "Corvantis XPC: " + c.written + "\n");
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
        // The quick exit runs no exit handlers: the log's queued line goes out first.
        EXPECT_EXIT(
            {
                const int least = leastWritten();
                FlushSystemLog();
                std::_Exit(least);
            },
            testing::ExitedWithCode(static_cast<int>(c.least)), c.output);
    }
    if (saved)
        ::setenv("CORVANTIS_LOG_LEVEL", saved->c_str(), 1);
    else
        ::unsetenv("CORVANTIS_LOG_LEVEL");
}

TEST(SystemLogTest, LinesWaitForTheFlushIntervalToGoOutTogetherUnlessFlushed)
{
    const std::vector<std::string> lines
        = { "Corvantis test: first", "Corvantis test: second", "Corvantis test: third" };
    // A long interval: the lines stay queued until flushed.
    {
        StandardErrorPipe stderrPipe({ .flushInterval = 1h });
        for (const std::string& line : lines)
            SystemLog(line);
        EXPECT_EQ(stderrPipe.available(), "") << "lines were written before the flush interval ended";
        FlushSystemLog();
        EXPECT_EQ(LoggedTexts(stderrPipe.available()), lines) << "FlushSystemLog returned before the lines were out";
    }
    // A short one: they go out by themselves (generous bound: the machine may be slow).
    StandardErrorPipe stderrPipe({ .flushInterval = 20ms });
    for (const std::string& line : lines)
        SystemLog(line);
    EXPECT_EQ(LoggedTexts(stderrPipe.readLines(lines.size(), 20s)), lines);
}

TEST(SystemLogTest, AQueueLongEnoughIsWrittenWithoutWaitingForTheInterval)
{
    StandardErrorPipe stderrPipe({ .flushInterval = 1h, .writeAtOnceBytes = 2048 });
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) {
        lines.push_back("Corvantis test: a line of a burst, number " + std::to_string(i));
        SystemLog(lines.back());
    }
    // The queue was written once it reached the size written at once; what followed may wait for the interval.
    std::string text = stderrPipe.readLines(1, 20s);
    EXPECT_GE(text.size(), 2048U) << "a long queue waited for the flush interval";
    FlushSystemLog();
    text += stderrPipe.available();
    EXPECT_EQ(LoggedTexts(text), lines);
}

// Each case logs in a new process of this test program, which then ends as the case says; its standard error must
// hold the lines logged before, in order, and those logged while it ended.
TEST(SystemLogTest, AProcessThatEndsWritesTheLinesItQueuedFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        std::function<void()> end;
        const char* output; // a regular expression
    } cases[] = {
        { "exit", [] { std::exit(3); }, "first line\n.*second line\n$" },
        { "FlushSystemLog, then the quick exit",
            [] {
                FlushSystemLog();
                std::_Exit(3);
            },
            "first line\n.*second line\n$" },
        { "an exit handler that logs after the log's own has run",
            [] {
                // Lines logged once the log's handler has run are written at once.
                std::atexit([] { SystemLog("Corvantis test: last line"); });
                std::exit(3);
            },
            "first line\n.*second line\n.*last line\n$" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                SetSystemLogBatching({ .flushInterval = 1h });
                SystemLog("Corvantis test: first line");
                SystemLog(SystemLogLevel::Error, SystemLogCategory::Ipc, "Corvantis test: second line");
                c.end();
            },
            testing::ExitedWithCode(3), c.output);
    }
}

TEST(SystemLogTest, TheLinesLoggedBeforeAFailedAssertionPrecedeIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SetSystemLogBatching({ .flushInterval = 1h });
            SystemLog("Corvantis test: before the assertion");
            CORVANTIS_ASSERT(false, "the test's own");
        },
        "before the assertion\n.*Assertion failed: \\(false\\): the test's own");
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
