/*
 * Tests that SystemExtensionLoader submits each kind of request for one fixed extension
 * identifier, and turns the fake manager's scripted events into handler codes and log lines. The
 * codes seen here are 0 for a good finish, 2 for approval, 3 for replacement, the count for
 * properties, and 11 or 12 for failures. The fixture installs a fake main thread as the
 * notification executor and a fake manager as the shared one. Each handler call is recorded along
 * with whether it ran on the main thread. settle() drains delivered events, and takeLines()
 * empties the log so each check sees only new lines.
 */
#include "app/SystemExtensionLoader.h"
#include "core/foundation/IPCHelper.h"
#include "core/foundation/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "tests/support/FakeMainThread.h"
#include "tests/support/FakeSystemExtensionManager.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace corvantis::test {
namespace {

using Event = SystemExtensionEvent;

// One popped log record; PrintTo lets gtest show both sides readably when an expected line list
// differs.
struct Line {
    bool isError;
    std::string text;
    bool operator==(const Line&) const = default;
    friend void PrintTo(const Line& line, std::ostream* out) { *out << (line.isError ? "error: " : "") << line.text; }
};

// The loader over a scripted manager on a test main thread, with every log line from debug level up.
class SystemExtensionLoaderTest : public ::testing::Test {
protected:
    // Order matters: the executor and shared manager are installed before any request, the screen
    // level is raised so debug lines are recorded, and takeLines discards anything left from
    // earlier tests.
    void SetUp() override
    {
        NotificationCenter::defaultCenter().setMainThreadExecutor(mainThread);
        SystemExtensionManager::setShared(manager);
        GetLog().SetScreenLevel(kLogDebug);
        takeLines();
        // The sink may run away from the test thread, so it appends under the same mutex as the
        // handler records.
        SetSystemLogSink([this](const SystemLogLine& line) {
            std::lock_guard lock(m_mutex);
            m_systemLines.emplace_back(line.text);
        });
    }
    void TearDown() override
    {
        // The loader is destroyed on the main thread while the executor and shared manager still
        // exist; only then does the rest of SetUp get undone, in reverse order.
        mainThread->runAndWait([this] { loader.reset(); });
        SetSystemLogSink(nullptr);
        SystemExtensionManager::setShared(nullptr);
        NotificationCenter::defaultCenter().setMainThreadExecutor(nullptr);
        GetLog().SetScreenLevel(kLogError);
        takeLines();
    }

    // Submits through `submit` on the main thread, and records the codes the handler gets and where.
    void start(void (SystemExtensionLoader::*submit)(SystemExtensionLoader::Handler))
    {
        // runAndWait returns once the submit call has returned, but the handler may run later and
        // more than once for one request, as the approval test shows.
        mainThread->runAndWait([&] {
            (loader.get()->*submit)([this](int64_t code) {
                std::lock_guard lock(m_mutex);
                m_codes.push_back(code);
                m_onMain.push_back(mainThread->isMainThread());
            });
        });
    }
    // Waits until every event delivered so far has run.
    void settle()
    {
        mainThread->runAndWait([] {});
    }

    // Each recorded call that ran off the main thread adds a non-fatal failure, and the codes are
    // then returned as a copy.
    std::vector<int64_t> codes()
    {
        std::lock_guard lock(m_mutex);
        for (bool onMain : m_onMain)
            EXPECT_TRUE(onMain) << "a handler ran off the main thread";
        return m_codes;
    }
    std::vector<std::string> systemLines()
    {
        std::lock_guard lock(m_mutex);
        return m_systemLines;
    }
    // Pops records until PopLogRecord returns false, dropping the timestamps; afterwards the log
    // holds nothing, so a second call returns only newer lines.
    static std::vector<Line> takeLines()
    {
        std::vector<Line> lines;
        bool isError = false;
        uint64_t time = 0;
        std::string text;
        while (GetLog().PopLogRecord(false, isError, time, text))
            lines.push_back({ isError, text });
        return lines;
    }

    // These three are built with the fixture, so the loader exists before SetUp installs the
    // executor and shared manager.
    std::shared_ptr<FakeMainThread> mainThread = std::make_shared<FakeMainThread>();
    std::shared_ptr<FakeSystemExtensionManager> manager = std::make_shared<FakeSystemExtensionManager>();
    std::unique_ptr<SystemExtensionLoader> loader = std::make_unique<SystemExtensionLoader>();

private:
    // Guards the three vectors below, which the handlers and the system log sink fill.
    std::mutex m_mutex;
    std::vector<int64_t> m_codes;
    std::vector<bool> m_onMain;
    std::vector<std::string> m_systemLines;
};

// With no script, each request ends with a good finish, so each case adds exactly one submission,
// one init line, one result line, and one code of 0.
TEST_F(SystemExtensionLoaderTest, EachKindOfRequestIsSubmittedForTheExtensionWithItsLogLine)
{
    struct Case {
        const char* name;
        void (SystemExtensionLoader::*submit)(SystemExtensionLoader::Handler);
        SystemExtensionRequestKind kind;
        const char* line;
    };
    const Case cases[] = {
        { "activation", &SystemExtensionLoader::loadExtensionWithHandler, SystemExtensionRequestKind::Activation,
            "Init system extension start request" },
        { "deactivation", &SystemExtensionLoader::stopExtensionWithHandler, SystemExtensionRequestKind::Deactivation,
            "Init system extension start request" },
        { "properties", &SystemExtensionLoader::propertiesOfExtensionWithHandler,
            SystemExtensionRequestKind::Properties, "Init system extension properties request" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = manager->submitted().size();
        start(c.submit);
        settle();
        ASSERT_EQ(manager->submitted().size(), before + 1);
        EXPECT_EQ(manager->submitted().back().kind, c.kind);
        EXPECT_EQ(manager->submitted().back().identifier, "com.velmar.corvantis.v3.macos.CorvantisExtension");
        // Debug level: not an error line.
        const std::vector<Line> expected { { false, c.line },
            { false, "Good result '0' for system extension request" } };
        EXPECT_EQ(takeLines(), expected);
    }
    EXPECT_EQ(codes(), (std::vector<int64_t> { 0, 0, 0 }));
}

// hold stops the script until release(), which shows the same handler getting 2 first and then 0
// from the later finish; the approval line is logged as an error.
TEST_F(SystemExtensionLoaderTest, ApprovalGivesTwoAndLaterZeroOnceApproved)
{
    manager->script({ Event::needsApproval(), Event::hold(), Event::finish() });
    start(&SystemExtensionLoader::loadExtensionWithHandler);
    settle();
    EXPECT_EQ(codes(), (std::vector<int64_t> { 2 }));
    manager->release();
    settle();
    EXPECT_EQ(codes(), (std::vector<int64_t> { 2, 0 }));
    const std::vector<Line> expected { { false, "Init system extension start request" },
        { true, "Corvantis System Extension requires user approval" },
        { false, "Good result '0' for system extension request" } };
    EXPECT_EQ(takeLines(), expected);
}

TEST_F(SystemExtensionLoaderTest, ReplacementIsAlwaysAcceptedAndLogsBothVersions)
{
    // The same, an older and a newer version all replace.
    manager->script({ Event::replace("3.12.2", "3.12.2"), Event::finish() });
    // Scripts are used one per request in order; each replace yields 3 and then 0 from the finish,
    // plus a Replace answer to the manager.
    manager->script({ Event::replace("3.12.3", "3.12.2"), Event::finish() });
    start(&SystemExtensionLoader::loadExtensionWithHandler);
    start(&SystemExtensionLoader::loadExtensionWithHandler);
    settle();
    EXPECT_EQ(codes(), (std::vector<int64_t> { 3, 0, 3, 0 }));
    EXPECT_EQ(manager->replaceAnswers(),
        (std::vector<SystemExtensionReplacementAction> {
            SystemExtensionReplacementAction::Replace, SystemExtensionReplacementAction::Replace }));
    const auto lines = takeLines();
    // Each request logs init, replacing and result, so the replacing lines are at indices 1 and 4.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], (Line { false, "Replacing Corvantis System Extension version 3.12.2 with version 3.12.2" }));
    EXPECT_EQ(lines[4], (Line { false, "Replacing Corvantis System Extension version 3.12.3 with version 3.12.2" }));
}

// Only a failure containing error 10 of that domain gives 12 and the extra managed-device line;
// the other two failures give 11.
TEST_F(SystemExtensionLoaderTest, FailuresGiveElevenOrTwelveForAManagedDevice)
{
    const std::string managed = "The operation couldn't be completed. (OSSystemExtensionErrorDomain error 10.)";
    manager->script({ Event::fail(managed) });
    manager->script({ Event::fail("The network extension is running for another user.") });
    // Error 1 is not error 10, though it shares the domain.
    manager->script({ Event::fail("OSSystemExtensionErrorDomain error 1") });
    for (int i = 0; i < 3; ++i)
        start(&SystemExtensionLoader::loadExtensionWithHandler);
    settle();
    EXPECT_EQ(codes(), (std::vector<int64_t> { 12, 11, 11 }));

    const Line init { false, "Init system extension start request" };
    const std::vector<Line> expected {
        init,
        { true, "Corvantis System Extension request failed: " + managed },
        { true,
            "You use Managed Device that managed by your company and you need to contact your system administrator "
            "and allow the System Extension of Corvantis." },
        init,
        { true, "Corvantis System Extension request failed: The network extension is running for another user." },
        init,
        { true, "Corvantis System Extension request failed: OSSystemExtensionErrorDomain error 1" },
    };
    EXPECT_EQ(takeLines(), expected);
    const auto system = systemLines();
    // Each of the three failures also writes one line to the system log; the first one carries the
    // managed-device failure text.
    ASSERT_EQ(system.size(), 3u);
    EXPECT_NE(system[0].find("Corvantis System Extension request failed: " + managed), std::string::npos);
}

TEST_F(SystemExtensionLoaderTest, AFinishThatNeedsARestartIsLoggedAndNotPassedOn)
{
    // A finish with WillCompleteAfterReboot produces no handler call, only an error line naming
    // result 1.
    manager->script({ Event::finish(SystemExtensionRequestResult::WillCompleteAfterReboot) });
    start(&SystemExtensionLoader::loadExtensionWithHandler);
    settle();
    EXPECT_TRUE(codes().empty());
    const std::vector<Line> expected { { false, "Init system extension start request" },
        { true, "Unexpected result 1 for system extension request" } };
    EXPECT_EQ(takeLines(), expected);
}

TEST_F(SystemExtensionLoaderTest, PropertiesGiveTheCountThenTheFinish)
{
    // The properties event passes its count as a code before the finish passes 0, so counts 0 and
    // 1 give 0, 0, 1, 0.
    manager->script({ Event::properties(0), Event::finish() });
    manager->script({ Event::properties(1), Event::finish() });
    start(&SystemExtensionLoader::propertiesOfExtensionWithHandler);
    start(&SystemExtensionLoader::propertiesOfExtensionWithHandler);
    settle();
    EXPECT_EQ(codes(), (std::vector<int64_t> { 0, 0, 1, 0 }));
    const auto lines = takeLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], (Line { false, "Properties found: 0" }));
    EXPECT_EQ(lines[4], (Line { false, "Properties found: 1" }));
}

TEST_F(SystemExtensionLoaderTest, AnOlderRequestStillAnswersAfterANewerOneReplacedItsDelegate)
{
    // The held load request answers nothing at first; the unscripted properties request finishes
    // at once with the first 0, and release() then delivers the older request's 0.
    manager->script({ Event::hold(), Event::finish() });
    start(&SystemExtensionLoader::loadExtensionWithHandler);
    start(&SystemExtensionLoader::propertiesOfExtensionWithHandler);
    settle();
    EXPECT_EQ(codes(), (std::vector<int64_t> { 0 }));
    manager->release();
    settle();
    EXPECT_EQ(codes(), (std::vector<int64_t> { 0, 0 }));
}

} // namespace
} // namespace corvantis::test
