/*
 * Tests the app's extension-polling helpers: port list validation, the loop-detection prompt,
 * decoding of the extension's packed traffic counts, ShownCounters, and the check that an
 * executable sits in a program tree. ShownCounters rebases statistics text and traffic series onto
 * a clear. Most tests are tables of cases run under SCOPED_TRACE, so a failure names its case.
 * LoopPrompt and ShownCounters take an injected clock, and the tests move that clock step by step.
 * One test wires a TickPoller sink to a LoopPrompt to show ticks arriving while a box is still
 * open. Tests that need built programs or time namespaces skip themselves when these are absent.
 */
#include "app/ExtensionPolling.h"
#include "app/PortList.h"
#include "app/WorkThreads.h"

#include "core/foundation/MessageBox.h"
#include "core/profile/TrafficStatistics.h"
#include "tests/engine/AppProxyTestSupport.h"
#include "tests/support/MachineSleep.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvantis {
namespace {

namespace fs = std::filesystem;

// ValidatePorts returns whether the text is a port list and writes a message into error only when
// it fails. The separators the valid cases use are commas, semicolons, spaces and line feeds, and
// any run of them is accepted, including a text of nothing else.
TEST(ValidatePortsTest, AcceptsPortListsAndNamesTheFirstFault)
{
    // Each case pairs an input with its expected verdict; error is compared only when valid is
    // false.
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        std::string error;
    } cases[] = {
        { "empty", "", true, "" },
        { "separators only", ",; \n;,  ", true, "" },
        { "comma and space", "53, 123, 443", true, "" },
        { "semicolons", "53;123;443", true, "" },
        { "lines and runs of separators", "1\n\n65535,, ;8080", true, "" },
        { "leading zeros", "0080", true, "" },
        { "highest port", "65535", true, "" },
        { "a range", "1000-2000", false, "Invalid character found" },
        { "a lone dash", "-", false, "Invalid character found" },
        { "a tab", "53\t80", false, "Invalid character found" },
        { "a letter after a bad number", "0,x", false, "Invalid character found" },
        { "zero", "0", false, "port number must be grater than 0" },
        { "zeros", "53, 000", false, "port number must be grater than 0" },
        { "one past the highest", "65536", false, "port number is too big" },
        { "70000", "22;70000", false, "port number is too big" },
        { "30 digits", std::string(30, '9'), false, "port number is too big" },
        { "the first bad piece decides", "99999 0", false, "port number is too big" },
        { "then the other way round", "0 99999", false, "port number must be grater than 0" },
    };
    // The cases expect "0,x" to fail on its character even though the 0 comes first, so characters
    // are judged over the whole text before any number. Between two numbers the earlier fault
    // wins: "99999 0" is too big, "0 99999" is zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded with a marker so that a valid text which still writes to error shows up as a
        // mismatch.
        std::string error = "untouched";
        EXPECT_EQ(ValidatePorts(c.text, error), c.valid);
        EXPECT_EQ(error, c.valid ? "untouched" : c.error);
    }
}

// The loop prompt over a clock the test moves; each step reports one name at one time and answers the box.
TEST(LoopPromptTest, RemembersAYesUntilSixtySecondsAfterTheLastPrompt)
{
    // One call to report: at is the clock value for the call, and asked is both report's result
    // and whether a box appears.
    struct Step {
        int64_t at;
        const char* name;
        long answer; // the box's answer if it is shown
        bool asked;
    };
    // All steps of a case run on one LoopPrompt; rules and declined are the totals after the last
    // step.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> rules; // expected CreateLoopPreventionRule calls
        int declined;
    } cases[] = {
        { "yes, then the same name within 60 s",
            { { 100, "curl", kMbAnswerYes, true }, { 130, "curl", kMbAnswerYes, false },
                { 160, "curl", kMbAnswerYes, false } },
            { "curl" }, 0 },
        { "yes, then the same name 61 s later",
            { { 100, "curl", kMbAnswerYes, true }, { 161, "curl", kMbAnswerYes, true } }, { "curl", "curl" }, 0 },
        { "60 s is not yet more than 60 s",
            { { 100, "curl", kMbAnswerYes, true }, { 160, "curl", kMbAnswerYes, false } }, { "curl" }, 0 },
        { "no remembers nothing",
            { { 100, "curl", 0, true }, { 101, "curl", 0, true }, { 102, "curl", kMbAnswerYes, true } }, { "curl" },
            2 },
        { "another name is asked about and moves the last prompt on",
            { { 100, "curl", kMbAnswerYes, true }, { 150, "wget", 0, true }, { 200, "curl", 0, false },
                { 211, "curl", 0, true } },
            { "curl" }, 2 },
        { "an empty name is never asked about", { { 100, "", kMbAnswerYes, false } }, {}, 0 },
    };
    // In the case of another name, curl's Yes at 100 is remembered, and wget is asked at 150. Curl
    // at 200 is then silent, because 200 - 150 = 50 is within 60. Curl at 211 is asked again,
    // since 211 - 150 = 61: the window runs from the last prompt of any name, not from curl's own
    // Yes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clock lambda reads now by reference, so setting it before each report moves the
        // prompt's time.
        int64_t now = 0;
        long nextAnswer = 0;
        std::vector<std::string> boxes;
        std::vector<std::string> rules;
        int declined = 0;
        LoopPrompt::Options options;
        options.clock = [&] { return now; };
        // The fake box checks the caption and flags, records the message, and answers whatever the
        // current step set.
        options.messageBox = [&](const std::string& message, const std::string& caption, int flags) {
            EXPECT_EQ(caption, "Loop Detected");
            EXPECT_EQ(flags, kMbYesNo);
            boxes.push_back(message);
            return nextAnswer;
        };
        options.createRule = [&](const std::string& name) { rules.push_back(name); };
        // In these cases declined is called once per answer that creates no rule, e.g. the two 0
        // answers in "no remembers nothing".
        options.declined = [&] { ++declined; };
        LoopPrompt prompt(std::move(options));
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.at);
            now = step.at;
            nextAnswer = step.answer;
            const size_t before = boxes.size();
            EXPECT_EQ(prompt.report(step.name), step.asked);
            // ASSERT rather than EXPECT, because the next check reads boxes.back(), which needs a
            // box to be there.
            ASSERT_EQ(boxes.size(), before + (step.asked ? 1 : 0));
            if (step.asked) {
                EXPECT_EQ(boxes.back(), LoopPromptText(step.name));
            }
        }
        EXPECT_EQ(rules, c.rules);
        EXPECT_EQ(declined, c.declined);
    }
}

TEST(LoopPromptTest, AnApplicationWhoseBoxIsOpenIsNotAskedAboutAgainMeanwhile)
{
    std::vector<std::string> boxes;
    std::vector<std::string> rules;
    // The tick lambda captures poller by reference, so it can be defined here and only run after
    // the poller is made.
    std::shared_ptr<TickPoller> poller;
    const auto tick = [&poller](const std::string& application) {
        TickValues values;
        values.loopApplication = application;
        poller->deliver(values);
    };
    LoopPrompt::Options options;
    // A fixed clock keeps every call inside one 60-second window, so only the open box and the
    // remembered Yes decide who is asked.
    options.clock = [] { return int64_t { 100 }; };
    options.messageBox = [&](const std::string& message, const std::string&, int) {
        boxes.push_back(message);
        // The box's own event loop serves the ticks that come while the user reads it: the engine goes on
        // reporting the loop until it has the answer.
        if (boxes.size() == 1) {
            tick("curl");
            tick("curl");
            tick("wget");
        }
        return kMbAnswerYes;
    };
    options.createRule = [&](const std::string& name) { rules.push_back(name); };
    LoopPrompt prompt(std::move(options));
    TickPoller::Sources sources;
    // The poller gets inert sources. Any post to the main thread fails the test, so deliver must
    // hand the loop to the sink directly.
    sources.newClient = [] { return ExtensionClientPtr(); };
    sources.loadingState = [] { return 2; };
    sources.postToMain = [](std::function<void()>) { ADD_FAILURE() << "nothing to post"; };
    TickPoller::Sinks sinks;
    sinks.appendLog = [](const std::string&) { return size_t { 0 }; };
    // Each tick's loopApplication reaches the prompt through this sink.
    sinks.loopDetected = [&prompt](const std::string& application) { prompt.report(application); };
    poller = std::make_shared<TickPoller>(std::move(sources), std::move(sinks));

    // Traced: curl's box opens, and inside it the two curl ticks are ignored while its box is
    // open. Wget gets its own box, whose Yes makes wget's rule; then curl's box returns Yes. That
    // is why wget's rule comes before curl's.
    tick("curl");
    // One box for curl, whose Yes makes its rule once; another application still gets a box of its own.
    EXPECT_EQ(boxes, (std::vector<std::string> { LoopPromptText("curl"), LoopPromptText("wget") }));
    EXPECT_EQ(rules, (std::vector<std::string> { "wget", "curl" }));
    // The clock still reads 100, so curl's Yes is remembered and no third box opens.
    tick("curl");
    EXPECT_EQ(boxes.size(), 2u);
}

TEST(LoopPromptTest, AsksInTheUsersWords)
{
    // The name is put into the sentence as given, spaces included.
    EXPECT_EQ(LoopPromptText("Safari Helper"),
        "Corvantis has detected that Safari Helper application has likely caused an infinite connection loop.\n\n"
        "Do you want to exclude this application from Corvantis processing?");
}

// DecodeTrafficCounts reads whole 8-byte counts in native byte order and drops any bytes after the
// last whole count.
TEST(TrafficCountsTest, ReadsTheCountsAsTheExtensionPacksThem)
{
    // The extension copies its 64-bit counts into the reply as they lie in memory.
    const std::vector<uint64_t> counts { 0, 1, 0x0102030405060708ULL, UINT64_MAX };
    // Four counts make 32 bytes.
    PlistData bytes(counts.size() * sizeof(uint64_t));
    std::memcpy(bytes.data(), counts.data(), bytes.size());
    EXPECT_EQ(DecodeTrafficCounts(bytes), counts);

    bytes.push_back(0xff); // a partial count at the end
    // With 33 bytes the trailing byte is dropped and the same four counts come back.
    EXPECT_EQ(DecodeTrafficCounts(bytes), counts);
    // Seven bytes hold no whole count, so nothing is decoded.
    EXPECT_TRUE(DecodeTrafficCounts(PlistData(7, 1)).empty());
    EXPECT_TRUE(DecodeTrafficCounts({}).empty());
}

// ---- What the window shows of the extension's counters after a clear ----

// The counts of the extension's statistics text, in its form.
std::string Counts(const std::string& working, const std::string& total, const std::string& failed,
    const std::string& received, const std::string& sent, const std::string& active = "2")
{
    // Lines end in CRLF and each count follows " : " after a tab-padded label. Active defaults to
    // "2", and every expected text after a clear keeps it at 2, so Active is never rebased.
    return "\r\n\r\nWorking time:\t : " + working + "\r\n\r\nConnections:\r\n     Total\t\t : " + total
        + "\r\n     Active\t\t : " + active + "\r\n     Failed\t\t : " + failed
        + "\r\n\r\nTraffic:\r\n     Received\t : " + received + "\r\n     Sent\t\t : " + sent + "\r\n";
}

// statisticText returns the text to show for an extension text, and clearStatistics returns the
// text to show at the clear. Counts are shown less those in force at the clear.
TEST(ShownCountersTest, TheStatisticsTextCountsFromTheClear)
{
    // Each step is a text from the extension, or a clear (no text); both give the text shown.
    struct Step {
        // An empty optional stands for a call to clearStatistics.
        std::optional<std::string> text;
        std::string shown;
    };
    const std::nullopt_t clear = std::nullopt;
    const std::string first = Counts("00:01:00", "5", "1", "10    (10 B)", "20    (20 B)");
    const std::string zero = Counts("00:00:00", "0", "0", "0    (0 B)", "0    (0 B)");
    // Worked numbers from the "second clear" case: the zero is Total 7, Received 15 and 00:02:00.
    // The next text, Total 8, Sent 31, 00:02:01, shows 1, 1 B and 00:00:01. The bracketed size is
    // recomputed, so 1034 - 10 = 1024 shows as "(1.00 KB)". Over midnight, "1 day(s) and 00:00:01"
    // is 86401 s, less 86399, which gives 00:00:02.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        { "no clear", { { first, first } } },
        { "a clear before any counts takes the next text with counts as zero",
            { { clear, "" }, { "starting", "starting" }, { first, zero },
                { Counts("00:01:30", "6", "1", "1034    (1.00 KB)", "20    (20 B)"),
                    Counts("00:00:30", "1", "0", "1024    (1.00 KB)", "0    (0 B)") } } },
        { "a second clear starts from the extension's counts, not from those shown",
            { { first, first }, { clear, zero },
                { Counts("00:02:00", "7", "2", "15    (15 B)", "30    (30 B)"),
                    Counts("00:01:00", "2", "1", "5    (5 B)", "10    (10 B)") },
                { clear, zero },
                { Counts("00:02:01", "8", "2", "15    (15 B)", "31    (31 B)"),
                    Counts("00:00:01", "1", "0", "0    (0 B)", "1    (1 B)") } } },
        { "the working time over the end of its first day",
            { { Counts("23:59:59", "0", "0", "0    (0 B)", "0    (0 B)"),
                  Counts("23:59:59", "0", "0", "0    (0 B)", "0    (0 B)") },
                { clear, zero },
                { Counts("1 day(s) and 00:00:01", "0", "0", "0    (0 B)", "0    (0 B)"),
                    Counts("00:00:02", "0", "0", "0    (0 B)", "0    (0 B)") } } },
        { "a count below its zero: the extension started anew, and its counts show from then on",
            { { first, first }, { clear, zero },
                { Counts("00:01:05", "6", "0", "11    (11 B)", "21    (21 B)"),
                    Counts("00:01:05", "6", "0", "11    (11 B)", "21    (21 B)") },
                { Counts("00:01:06", "7", "4", "12    (12 B)", "22    (22 B)"),
                    Counts("00:01:06", "7", "4", "12    (12 B)", "22    (22 B)") } } },
        { "line feeds alone, and lines of no count, pass as they are",
            { { "Total : 5\nnotes : 7\nSent : 10    (10 B)\nno counts here\n",
                  "Total : 5\nnotes : 7\nSent : 10    (10 B)\nno counts here\n" },
                { clear, "Total : 0\nnotes : 7\nSent : 0    (0 B)\nno counts here\n" },
                { "Total : 8\nnotes : 9\nSent : 2058    (2.00 KB)\nno counts here\n",
                    "Total : 3\nnotes : 9\nSent : 2048    (2.00 KB)\nno counts here\n" } } },
        { "values that do not read as counts are left alone",
            { { "Total : many\r\nWorking time: : 25:00:00\r\nFailed : 2x\r\nSent : 10\r\n",
                  "Total : many\r\nWorking time: : 25:00:00\r\nFailed : 2x\r\nSent : 10\r\n" },
                { clear, "Total : many\r\nWorking time: : 25:00:00\r\nFailed : 2x\r\nSent : 0\r\n" },
                { "Total : many\r\nWorking time: : 25:00:00\r\nFailed : 2x\r\nSent : 15\r\n",
                    "Total : many\r\nWorking time: : 25:00:00\r\nFailed : 2x\r\nSent : 5\r\n" } } },
    };
    // Other cases fix further rules. A clear before any counts returns "" and takes its zero from
    // the next text that has counts. A count below its zero, such as Failed 0 against 1, shows the
    // raw text from then on. Unknown labels such as "notes", and values such as "many", "2x" or
    // "25:00:00", pass unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShownCounters counters;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            // Both branches return the text to show, so one expectation covers texts and clears
            // alike.
            EXPECT_EQ(step.text ? counters.statisticText(*step.text) : counters.clearStatistics(), step.shown);
        }
    }
}

// The two objects differ only in working time. Over the same 600 s, growth of 240 s (5:00 less
// 1:00) shows the raw text, while growth of 598 s is rebased, even though every count is above its
// zero in both.
TEST(ShownCountersTest, AnExtensionStartedAnewSinceTheClearShowsItsCountsEvenAboveTheOldZero)
{
    int64_t now = 5000;
    ShownCounters counters([&] { return now; });
    counters.statisticText(Counts("00:01:00", "5", "1", "10    (10 B)", "20    (20 B)"));
    counters.clearStatistics();
    // Ten minutes later the extension has run for five: it started again, unseen, and every count of its new
    // run, the working time included, has passed the zero already.
    now += 600;
    const std::string restarted = Counts("00:05:00", "7", "2", "30    (30 B)", "40    (40 B)");
    EXPECT_EQ(counters.statisticText(restarted), restarted);
    // The same ten minutes on an extension that ran on are counts since the clear.
    ShownCounters steady([&] { return now; });
    steady.statisticText(Counts("00:01:00", "5", "1", "10    (10 B)", "20    (20 B)"));
    steady.clearStatistics();
    now += 600;
    EXPECT_EQ(steady.statisticText(Counts("00:10:58", "7", "2", "30    (30 B)", "40    (40 B)")),
        Counts("00:09:58", "2", "1", "20    (20 B)", "20    (20 B)"));
}

// The clear over the text the extension itself writes, not a copy of it: a change of that text's layout that the
// clear cannot read shows here.
class ShownCountersOverTheExtensionsText : public test::AppProxyFixture { };

TEST_F(ShownCountersOverTheExtensionsText, CountsFromTheClear)
{
    // The fixture's app writes the statistics text that ShownCounters reads, so its real layout is
    // what gets parsed here.
    CTrafficStatistics& statistics = app.GetStatistics();
    for (int i = 0; i < 3; ++i)
        statistics.AddConnection();
    statistics.AddFailedConnection();
    statistics.AddReceived(5000);
    statistics.AddSent(700);
    // wallNow and now are moved together, keeping the extension's working time and the window's
    // clock in step.
    wallNow = statistics.GetStartTime() + 100;
    int64_t now = 100;
    ShownCounters counters([&] { return now; });
    // There is no zero yet, so the first text shows as the extension wrote it.
    const std::string before = counters.statisticText(app.GetStatText());
    EXPECT_EQ(before, app.GetStatText());
    const std::string cleared = counters.clearStatistics();
    // Lines are searched for rather than the whole text compared, so only these five counts are
    // pinned to the layout.
    for (const char* line : { "Working time:\t : 00:00:00\r\n", "Total\t\t : 0\r\n", "Failed\t\t : 0\r\n",
             "Received\t : 0    (0 B)\r\n", "Sent\t\t : 0    (0 B)\r\n" })
        EXPECT_NE(cleared.find(line), std::string::npos) << line << " in " << cleared;

    for (int i = 0; i < 2; ++i)
        statistics.AddConnection();
    statistics.AddReceived(2048);
    wallNow += 30;
    now += 30;
    // Counts since the clear: 2 connections, 2048 bytes received, nothing sent and 30 s of working
    // time.
    const std::string shown = counters.statisticText(app.GetStatText());
    for (const char* line : { "Working time:\t : 00:00:30\r\n", "Total\t\t : 2\r\n", "Failed\t\t : 0\r\n",
             "Received\t : 2048    (2.00 KB)\r\n", "Sent\t\t : 0    (0 B)\r\n" })
        EXPECT_NE(shown.find(line), std::string::npos) << line << " in " << shown;
}

// 200000 lines of 11 bytes is 2.2 MB. Comparing with == inside EXPECT_TRUE keeps a failure from
// printing megabytes; it prints only the size.
TEST(ShownCountersTest, AHugeTextOfCountsIsShownWhole)
{
    // Megabytes of count lines (a message from the extension may carry more): each shows less its zero.
    const auto repeated = [](const std::string& line) {
        std::string text;
        for (int i = 0; i < 200000; ++i)
            text += line;
        return text;
    };
    ShownCounters counters;
    counters.statisticText(repeated("Sent : 10\r\n"));
    counters.clearStatistics();
    const std::string shown = counters.statisticText(repeated("Sent : 15\r\n"));
    EXPECT_TRUE(shown == repeated("Sent : 5\r\n")) << "the text shown has " << shown.size() << " bytes";
}

PlistData Series(const std::vector<uint64_t>& counts)
{
    // Packs the counts as the extension does, which is the inverse of DecodeTrafficCounts.
    PlistData bytes(counts.size() * sizeof(uint64_t));
    std::memcpy(bytes.data(), counts.data(), bytes.size());
    return bytes;
}

// The expected values fit a series whose last entry is the current second and whose earlier
// entries each lie one second further back. Only the seconds after the clear's second show: after
// a clear at 500, at 502 only the entry for 501 remains.
TEST(ShownCountersTest, TheTrafficSeriesShowOnlyTheSecondsAfterTheClear)
{
    int64_t now = 500;
    {
        // Before any series there is nothing to empty; the series that follow show the seconds after the clear.
        ShownCounters counters([&] { return now; });
        // Before any series, clearTraffic returns two empty series.
        const auto none = counters.clearTraffic();
        EXPECT_TRUE(none.first.empty());
        EXPECT_TRUE(none.second.empty());
        now = 502;
        EXPECT_EQ(counters.traffic(Series({ 1, 2, 3, 0 }), {}).first, Series({ 0, 0, 3, 0 }));
        now = 500;
    }

    ShownCounters counters([&] { return now; });
    // A partial count at the end stays as it came.
    PlistData up = Series({ 7, 8, 9, 0 });
    up.push_back(0xff);
    const PlistData down = Series({ 1, 2, 3, 0 });
    // This object has not been cleared, so both series pass unchanged, the stray byte included.
    auto shown = counters.traffic(up, down);
    EXPECT_EQ(shown.first, up);
    EXPECT_EQ(shown.second, down);

    PlistData upEmptied = Series({ 0, 0, 0, 0 });
    upEmptied.push_back(0xff);
    // The clear at 500 returns the latest series with every whole count zeroed and the partial
    // byte kept.
    shown = counters.clearTraffic(); // at once, the latest series emptied
    EXPECT_EQ(shown.first, upEmptied);
    EXPECT_EQ(shown.second, Series({ 0, 0, 0, 0 }));

    const struct {
        int64_t at;
        std::vector<uint64_t> series;
        std::vector<uint64_t> shown;
    } ticks[] = {
        { 500, { 7, 8, 9, 0 }, { 0, 0, 0, 0 } },
        { 502, { 9, 4, 5, 0 }, { 0, 0, 5, 0 } },
        { 499, { 9, 4, 5, 0 }, { 0, 0, 0, 0 } }, // a clock behind the clear shows nothing
        { 504, { 4, 5, 6, 0 }, { 4, 5, 6, 0 } },
    };
    // At 504 the four entries cover 501 to 504, all after the clear, so the series shows whole.
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.at);
        now = t.at;
        shown = counters.traffic(Series(t.series), Series(t.series));
        EXPECT_EQ(shown.first, Series(t.shown));
        EXPECT_EQ(shown.second, Series(t.shown));
    }
}

// The window and the extension count the seconds since a clear on the same clock, also across a suspend: traffic
// between the clear and an hour asleep is still in the extension's series and must still show.
TEST(ShownCountersTest, TrafficBetweenAClearAndASuspendStillShows)
{
    // RunAcrossMachineSleep gives nullopt when it cannot run, and the test then skips. Waiting for
    // the next second both before and after the send places the 500 bytes in a whole second after
    // the clear's second, ahead of the hour asleep.
    const std::optional<std::string> seen = test::RunAcrossMachineSleep([](const test::SleepMachine& sleep) {
        CTrafficStatistics extension; // both with the clocks the programs use
        ShownCounters counters;
        counters.clearTraffic();
        test::AwaitNextSecond();
        extension.AddSent(500);
        test::AwaitNextSecond();
        sleep(3600);
        const CTrafficStatistics::Series series = extension.GetSeries();
        const auto shown = counters.traffic(Series(series[CTrafficStatistics::kSeriesUp]), {});
        uint64_t sent = 0;
        // Summing the shown up series checks that all 500 sent bytes are still inside the window
        // after the sleep.
        for (uint64_t count : DecodeTrafficCounts(shown.first))
            sent += count;
        return "sent " + std::to_string(sent);
    });
    if (!seen)
        GTEST_SKIP() << "time namespaces are not available here";
    EXPECT_EQ(*seen, "sent 500");
}

class ProgramTreeTest : public ::testing::Test {
protected:
    // Writes a one-byte file, creating its folders first.
    static void touch(const fs::path& path)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    // A tree laid out as the install tree is, without the parts `without` names.
    fs::path makeTree(const std::string& name, const std::vector<std::string>& without = {})
    {
        // Each tree is a separate folder under the test's temporary directory.
        const fs::path root = m_dir / name;
        for (const char* part : { "bin/Corvantis", "libexec/corvantis/CorvantisExtension",
                 "share/corvantis/SystemExtensions/CorvantisExtension/Info.plist" }) {
            if (std::find(without.begin(), without.end(), part) == without.end())
                touch(root / part);
        }
        // Makes sure bin exists whatever `without` leaves out.
        fs::create_directories(root / "bin");
        return root;
    }

    test::TempDir m_dir;
};

// IsInProgramTree passes only for an executable named Corvantis directly in a bin folder whose
// parent also holds the extension and its manifest. A path reaching it through ".." passes as
// well.
TEST_F(ProgramTreeTest, PassesOnlyInTheBinFolderOfATreeWithTheExtension)
{
    const fs::path full = makeTree("opt-corvantis");
    const fs::path noExtension = makeTree("no-extension", { "libexec/corvantis/CorvantisExtension" });
    const fs::path noManifest
        = makeTree("no-manifest", { "share/corvantis/SystemExtensions/CorvantisExtension/Info.plist" });
    touch(full / "Corvantis");
    touch(full / "sbin/Corvantis");
    fs::create_directories(full / "lib");
    // The extension's path exists here, but as a folder, and the tree is still expected to fail.
    fs::create_directories(noExtension / "libexec/corvantis/CorvantisExtension"); // a folder is no program

    struct Case {
        const char* name;
        fs::path executable;
        bool passes;
    } cases[] = {
        { "install tree", full / "bin/Corvantis", true },
        { "reached through ..", full / "lib/../bin/Corvantis", true },
        { "tree without the extension", noExtension / "bin/Corvantis", false },
        { "tree without the manifest", noManifest / "bin/Corvantis", false },
        { "beside bin", full / "Corvantis", false },
        { "in another folder", full / "sbin/Corvantis", false },
        { "no executable there", full / "bin/Other", false },
        { "empty path", fs::path(), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsInProgramTree(c.executable), c.passes) << c.executable;
    }
}

TEST_F(ProgramTreeTest, TheBuildTreeIsLaidOutAlike)
{
    // This test program lives in <build>/tests/app/.
    const fs::path build = OwnExecutablePath().parent_path().parent_path().parent_path();
    const fs::path program = build / "bin/Corvantis";
    // Skips unless both the program and the extension are built.
    if (!fs::exists(program) || !fs::exists(build / "libexec/corvantis/CorvantisExtension"))
        GTEST_SKIP() << "the programs are not built in " << build;
    EXPECT_TRUE(IsInProgramTree(program));
    // The test program itself is not in a bin folder, so it fails the check.
    EXPECT_FALSE(IsInProgramTree(OwnExecutablePath()));
}

} // namespace
} // namespace corvantis
