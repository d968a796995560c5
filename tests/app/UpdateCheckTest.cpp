/*
 * Tests the update check in two layers. Its pure helpers are called directly: the CRC-32, the
 * masked cache-busting query, the reader of the four-field answer and the web-address filter.
 * Whole checks run synchronously on the test thread against ScriptedServer, a loopback server
 * whose replies each test scripts and which records every request header. The fixture installs a
 * Qt main-thread executor and core hooks that send message boxes to a MessageBoxScript and count
 * settings writes; its options use a short timeout, a machine-id path in the temporary home and an
 * openUrl seam that records addresses. Results are judged from captured log lines, recorded
 * requests and boxes, and the defaults file.
 */
#include "app/UpdateCheck.h"

#include "app/QtMainThreadExecutor.h"
#include "app/ui/MessageBoxUI.h"
#include "core/foundation/CoreHooks.h"
#include "core/foundation/MessageBox.h"
#include "core/profile/CorvantisAppUI.h"
#include "platform/DefaultsStore.h"
#include "platform/Mutex.h"
#include "platform/NotificationCenter.h"
#include "tests/support/LogLines.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProgramHomeScope.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// A web server on 127.0.0.1 that answers each request with the status and body `reply` gives for it, or holds
// the connection without an answer until it ends when `reply` gives a status of 0. Keeps the request lines.
class ScriptedServer final {
public:
    // One scripted reply; a status of 0 means hold the connection instead of answering.
    struct Reply {
        int status = 200;
        std::string body;
    };

    explicit ScriptedServer(std::function<Reply()> reply)
        : m_reply(std::move(reply))
    {
        // Serves connections one at a time on its own thread until shutdown makes accept return an
        // empty descriptor, which ends the loop.
        m_thread = std::thread([this] {
            while (UniqueFd connection = m_listener.accept())
                serve(connection.get());
        });
    }
    ~ScriptedServer()
    {
        // Shutdown comes before join; otherwise the thread would stay blocked in accept and join
        // would never return.
        m_listener.shutdown();
        m_thread.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_listener.port()); }
    std::vector<std::string> requests() const
    {
        MutexLock lock(m_mutex);
        return m_requests;
    }

private:
    // Reads until the blank line that ends the header and ignores any body; a peer that closes
    // first is dropped without a record.
    void serve(int fd)
    {
        std::string header;
        char buffer[4096];
        while (header.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            header.append(buffer, static_cast<size_t>(n));
        }
        {
            // The header is recorded before the reply is chosen, so even a held connection counts
            // as a request.
            MutexLock lock(m_mutex);
            m_requests.push_back(header);
        }
        const Reply reply = m_reply();
        if (reply.status == 0) {
            // Holds the connection until the client gives up.
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) { }
            return;
        }
        // Every answer carries Content-Length and Connection: close, so the client reads one exact
        // body per connection; the reason phrase carries no meaning.
        test::sendAll(fd,
            "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Length: "
                + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body);
    }

    std::function<Reply()> m_reply;
    test::LoopbackListener m_listener;
    mutable Mutex m_mutex;
    // Written by the server thread and read by the test thread, hence the lock.
    std::vector<std::string> m_requests GUARDED_BY(m_mutex);
    std::thread m_thread;
};

ScriptedServer::Reply Answer(int status, std::string body)
{
    return { status, std::move(body) };
}

// Substring match, so a line counts wherever in it the text appears.
bool HasLine(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// ---- Pure parts ----

TEST(UpdateCheckCrc, IsTheStandardReflectedCrc32)
{
    const struct {
        const char* text;
        uint32_t crc;
    } cases[] = {
        { "123456789", 0xCBF43926u },
        { "", 0 },
        { "a", 0xE8B7BE43u },
        { "The quick brown fox jumps over the lazy dog", 0x414FA339u },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Crc32(c.text), c.crc);
    }
}

TEST(UpdateCheckQuery, MasksEachFieldWithTheRandomValue)
{
    // Random 0x12345678: the low byte 0x78 masks W with its low nibble and the mode with its high one.
    EXPECT_EQ(UpdateCheckQuery(0x12345678u, 0, 0, 0, 0),
        "?nocache="
        "12345678"
        "12345678"
        "8"
        "7"
        "345678");
    // Trace: V 0xFFFFFFFF xor the random gives EDCBA987. W 0xF xor 8 gives 7, and mode 2 xor 7
    // gives 5. The CRC 0xABCDEF01 xor the random keeps its low 24 bits, F9B979.
    EXPECT_EQ(UpdateCheckQuery(0x12345678u, 0xFFFFFFFFu, 0xF, 2, 0xABCDEF01u),
        "?nocache="
        "12345678"
        "EDCBA987"
        "7"
        "5"
        "F9B979");
    // With a real random value, the query is always 24 upper-case hex digits after ?nocache=.
    EXPECT_TRUE(std::regex_match(
        UpdateCheckQuery(UpdateCheckRandom(), 0, 0, 0, Crc32("x")), std::regex(R"(\?nocache=[0-9A-F]{24})")));
}

TEST(UpdateCheckQuery, TheRequestAddressCarriesTheMachineIdentifier)
{
    test::TempDir folder;
    const std::string machineId = "0123456789abcdef0123456789abcdef";
    // The file ends in a newline, yet the CRC and GetPlatformUUID both use the identifier without
    // it.
    std::ofstream(folder / "machine-id") << machineId << "\n";
    const struct {
        const char* name;
        std::string path;
        uint32_t crc;
    } cases[] = {
        { "readable", (folder / "machine-id").string(), Crc32(machineId) },
        { "unreadable", (folder / "missing").string(), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateCheckOptions options;
        options.server = "https://updates.test";
        options.machineIdPath = c.path;
        // requestAddress builds the whole address; its argument is xored into the fourth field,
        // where the query takes the mode, as the checks below show.
        const std::string address = UpdateCheckThread(options).requestAddress(1);
        std::smatch fields;
        ASSERT_TRUE(std::regex_match(address, fields,
            std::regex(R"(https://updates\.test/distr/last_versions/CorvantisMac3/31202/\?nocache=)"
                       R"(([0-9A-F]{8})([0-9A-F]{8})([0-9A-F])([0-9A-F])([0-9A-F]{6}))")))
            << address;
        const uint32_t random = std::stoul(fields[1], nullptr, 16);
        EXPECT_EQ(fields[1], fields[2]) << "V is 0";
        EXPECT_EQ(std::stoul(fields[3], nullptr, 16), random & 15) << "W is 0";
        EXPECT_EQ(std::stoul(fields[4], nullptr, 16), (1 ^ ((random & 0xFF) >> 4)) & 15);
        // An unreadable machine-id file gives a CRC of 0, so the last field is just the random's
        // low 24 bits.
        EXPECT_EQ(std::stoul(fields[5], nullptr, 16), (random ^ c.crc) & 0xFFFFFF);
    }
    EXPECT_EQ(GetPlatformUUID((folder / "machine-id").string()), machineId);
    EXPECT_EQ(GetPlatformUUID((folder / "missing").string()), "");
}

TEST(UpdateCheckAnswer, ReadsTheFourFields)
{
    // The answer's fields are generation, reserved, build and address. Only generation 3 is read,
    // reserved must be 0 and the build nonzero. A build up to 31202 is up to date and its address
    // is dropped; a larger one keeps its address with surrounding whitespace and line ends
    // trimmed.
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> error;
        bool upToDate;
        std::string address;
    } cases[] = {
        { "this build", "3 0 31202", std::nullopt, true, "" },
        { "an older build", "3 0 30000 https://old.test/", std::nullopt, true, "" },
        { "a newer build", "3 0 31203 \r\nhttps://dl.test/get\r\n \n", std::nullopt, false, "https://dl.test/get" },
        { "a newer build without address", "3 0 31203", std::nullopt, false, "" },
        { "another generation", "4 0 31203 https://dl.test/", "Unsupported version format.", false, "" },
        { "empty", "", "Unsupported version format.", false, "" },
        { "reserved not 0", "3 1 31203 https://dl.test/", "Incorrect version format.", false, "" },
        { "build 0", "3 0 0 https://dl.test/", "Incorrect version format.", false, "" },
        { "twenty digits", "3 0 99999999999999999999 https://dl.test/", std::nullopt, false, "https://dl.test/" },
        { "not UTF-8", "3 0 31203 https://dl.test/\xff", "Incorrect version format.", false, "" },
        { "over 64 KiB", "3 0 31203 https://dl.test/" + std::string(64 * 1024, ' '), "Incorrect version format.", false,
            "" },
    };
    // Twenty digits overflow a 64-bit integer and still read as a newer build. A body over 64 KiB
    // or one that is not UTF-8 is refused, and after any error the request keeps its defaults.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateRequest request;
        EXPECT_EQ(ReadUpdateAnswer(c.body, request), c.error);
        EXPECT_EQ(request.upToDate, c.upToDate);
        EXPECT_EQ(request.downloadAddress, c.address);
    }
}

TEST(UpdateCheckAnswer, OnlyWebAddressesAreOpened)
{
    const struct {
        const char* address;
        bool web;
    } cases[] = {
        { "https://dl.test/get?x=1", true },
        { "http://dl.test/", true },
        { "HTTPS://dl.test/", true },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "ftp://dl.test/", false },
        { "https://", false },
        { "dl.test/get", false },
        { "", false },
    };
    // Only http and https count, in any letter case, and only with something after the slashes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsWebAddress(c.address), c.web);
    }
}

// ---- The check against a server on loopback ----

class UpdateCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previousExecutor = NotificationCenter::defaultCenter().mainThreadExecutor();
        // Main-thread work goes to a Qt executor and message boxes go to the script in m_boxes;
        // the settings hook only counts writes.
        NotificationCenter::defaultCenter().setMainThreadExecutor(std::make_shared<QtMainThreadExecutor>());
        m_observer = ObserveMessageBoxNotification(NotificationCenter::defaultCenter());
        CoreHooks hooks;
        AddMessageBoxUIHook(hooks);
        hooks.writeGlobalSettings = [this](int) { ++m_settingsSent; };
        SetCoreHooks(hooks);
        m_options.timeout = 10s;
        m_options.machineIdPath = (m_home / "machine-id").string();
        // Records addresses instead of opening them.
        m_options.openUrl = [this](const std::string& address) { m_opened.push_back(address); };
    }

    void TearDown() override
    {
        // Clears the hooks before restoring the executor the test replaced.
        SetCoreHooks({});
        NotificationCenter::defaultCenter().removeObserver(m_observer);
        NotificationCenter::defaultCenter().setMainThreadExecutor(m_previousExecutor);
    }

    // Runs one check in `mode` against `server` on this (the main) thread; returns the log lines it wrote.
    std::vector<std::string> Check(const ScriptedServer& server, int mode = 0)
    {
        // The check runs synchronously on this thread, and the lines it logged are collected
        // afterwards.
        m_options.server = server.base();
        UpdateCheckThread(m_options).ThreadCheck(mode);
        return test::TakeScreenLines();
    }

    test::TempDir m_home;
    CCorvantisAppUI m_app;
    test::ProgramHomeScope m_scope { Program::Application, m_home.path(), &m_app, kLogDebug };
    std::shared_ptr<MainThreadExecutor> m_previousExecutor;
    NotificationCenter::ObserverId m_observer {};
    MessageBoxScript m_boxes;
    UpdateCheckOptions m_options;
    std::vector<std::string> m_opened;
    int m_settingsSent = 0;
};

TEST_F(UpdateCheckTest, AnUpToDateAnswerIsLoggedAfterOneUncachedRequest)
{
    ScriptedServer server([] { return Answer(200, "3 0 31202"); });
    const auto lines = Check(server);
    EXPECT_TRUE(HasLine(lines, "(Corvantis Update Checker) - You are using the latest version."));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request asks for the version path with a 24-digit cache-busting value and sends
    // Cache-Control: no-cache; an up-to-date answer shows no box.
    EXPECT_TRUE(std::regex_search(requests[0],
        std::regex(R"(^GET /distr/last_versions/CorvantisMac3/31202/\?nocache=[0-9A-F]{24} HTTP/1\.1\r\n)")))
        << requests[0];
    EXPECT_NE(requests[0].find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_TRUE(m_boxes.requests().empty());
}

// The second attempt is a request of its own, with a fresh cache-busting value, and the line gives the reason
// once.
TEST_F(UpdateCheckTest, AFailedRequestIsAskedAgainAndItsErrorIsLoggedOnce)
{
    const struct {
        const char* name;
        ScriptedServer::Reply reply;
        std::string error;
    } cases[] = {
        { "not found", Answer(404, "gone"), " failed with code 404 (Not found)" },
        { "server error", Answer(500, ""), " failed with code 500" },
        { "another generation", Answer(200, "4 0 31203 https://dl.test/"), "Unsupported version format." },
        { "65 KiB", Answer(200, "3 0 31203 https://dl.test/" + std::string(65 * 1024, 'x')),
            "Incorrect version format." },
    };
    // The request line includes the query, so two differing lines show that the retry used a new
    // value.
    const auto requestLine = [](const std::string& request) { return request.substr(0, request.find('\n')); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&] { return c.reply; });
        const auto lines = Check(server);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requestLine(requests[0]), requestLine(requests[1])) << "the retry's cache-busting value is new";
        // Cuts the path out of the second request line, which starts with the 4 characters "GET "
        // and ends at the next space.
        const std::string path = requests[1].substr(4, requests[1].find(' ', 4) - 4);
        // HTTP failures, whose expected text starts with a space, are prefixed with the request
        // address; format errors stand alone.
        const std::string each = c.error.front() == ' ' ? "Request from " + server.base() + path + c.error : c.error;
        const std::string expected = "(Corvantis Update Checker) - Could not check for updates. " + each;
        // Only the end of each line is compared, so whatever the log puts in front of the message
        // does not matter.
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.size() >= expected.size()
                && line.compare(line.size() - expected.size(), expected.size(), expected) == 0;
        });
        EXPECT_NE(found, lines.end()) << (lines.empty() ? "no log line" : lines.back());
        EXPECT_TRUE(m_boxes.requests().empty());
    }
}

TEST_F(UpdateCheckTest, TheSilentModeAsksOnceAndSaysNothing)
{
    ScriptedServer server([] { return Answer(404, ""); });
    // The silent mode neither retries nor writes any line.
    EXPECT_TRUE(Check(server, kUpdateCheckSilentMode).empty());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheckTest, AnUnreachableServerGivesTheTransportError)
{
    // A port with no listener makes the connection fail, so the line reports a transport error
    // rather than a status code.
    m_options.server = "http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    UpdateCheckThread(m_options).ThreadCheck(0);
    const auto lines = test::TakeScreenLines();
    EXPECT_TRUE(HasLine(lines, "Could not check for updates. Request from " + *m_options.server + "/distr/"));
    EXPECT_TRUE(HasLine(lines, " failed with error: "));
}

TEST_F(UpdateCheckTest, AServerThatNeverAnswersIsGivenUpAfterTheTimeOut)
{
    ScriptedServer server([] { return Answer(0, ""); });
    // Two attempts that each wait the full 300 ms take at least 600 ms; the 20 s bound catches a
    // timeout that is ignored.
    m_options.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    const auto lines = Check(server);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(HasLine(lines, " failed with error: "));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_GE(spent, 600ms);
    EXPECT_LT(spent, 20s);
}

TEST_F(UpdateCheckTest, AnEmptyServerMakesNoRequest)
{
    // An empty server makes no request at all; the line names only the path and ends in "failed"
    // with no code or error.
    m_options.server = "";
    const auto start = std::chrono::steady_clock::now();
    UpdateCheckThread(m_options).ThreadCheck(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const auto lines = test::TakeScreenLines();
    EXPECT_TRUE(std::regex_search(lines.empty() ? std::string() : lines.back(),
        std::regex(R"(Could not check for updates\. Request from /distr/last_versions/CorvantisMac3/31202/)"
                   R"(\?nocache=[0-9A-F]{24} failed$)")))
        << (lines.empty() ? "no log line" : lines.back());
}

TEST_F(UpdateCheckTest, YesOpensOnlyAWebAddress)
{
    const struct {
        const char* address;
        bool opened;
    } cases[] = {
        { "https://dl.test/corvantis/get", true },
        { "file:///etc/passwd", false },
        { "javascript:alert(document.cookie)", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        m_opened.clear();
        // 31210 is newer than this build, so each address is offered in a box and named in the
        // log, but only the https one is opened.
        const std::string body = std::string("3 0 31210 \r\n") + c.address + "\r\n";
        ScriptedServer server([&] { return Answer(200, body); });
        m_boxes.push(kMbAnswerYes);
        const size_t asked = m_boxes.requests().size();
        const auto lines = Check(server);
        EXPECT_TRUE(HasLine(lines, std::string("(Corvantis Update Checker) - Update is available at ") + c.address));
        ASSERT_EQ(m_boxes.requests().size(), asked + 1);
        const MessageBoxScript::Request& box = m_boxes.requests().back();
        EXPECT_EQ(box.caption, "Corvantis Update");
        EXPECT_EQ(box.message,
            "There is an update for this version of Corvantis.\n\nDo you want to open the download page right now?");
        EXPECT_EQ(box.flags, 12);
        EXPECT_EQ(box.suppressTitle, "Disable product updates check");
        if (c.opened)
            EXPECT_EQ(m_opened, std::vector<std::string> { c.address });
        else
            EXPECT_TRUE(m_opened.empty());
    }
    // No box was ticked in this test, so the settings were never sent.
    EXPECT_EQ(m_settingsSent, 0);
}

TEST_F(UpdateCheckTest, NoOpensNothingAndAnEmptyAddressAsksNothing)
{
    ScriptedServer offered([] { return Answer(200, "3 0 31203 https://dl.test/"); });
    // Answer 0 is No: the box is shown but nothing is opened.
    m_boxes.push(0);
    Check(offered);
    EXPECT_EQ(m_boxes.requests().size(), 1u);
    EXPECT_TRUE(m_opened.empty());

    // An address of only whitespace counts as none: there is no box and no "available" line.
    ScriptedServer empty([] { return Answer(200, "3 0 31203  \r\n"); });
    const auto lines = Check(empty);
    EXPECT_EQ(m_boxes.requests().size(), 1u);
    EXPECT_FALSE(HasLine(lines, "Update is available"));
}

TEST_F(UpdateCheckTest, TheTickedBoxSwitchesTheCheckOffInTheSettingsFile)
{
    CAppSettings settings = m_app.GetSettings();
    settings.UpdateCheck = true;
    m_app.SetSettings(settings);
    // The settings file is saved with the check on first, so the file change that follows can only
    // come from the ticked box.
    ASSERT_TRUE(SaveSettings(settings));
    ScriptedServer server([] { return Answer(200, "3 0 31203 https://dl.test/"); });
    m_boxes.push({ 0, true });
    Check(server);

    // No with the box ticked switches the check off in memory, sends the settings once through the
    // hook and writes 0 to the file.
    EXPECT_FALSE(m_app.GetSettings().UpdateCheck);
    EXPECT_EQ(m_settingsSent, 1);
    DefaultsStore reread(m_scope.defaultsFile());
    const std::optional<PlistValue> stored = reread.object("UpdateCheck");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, PlistValue(0));
}

TEST_F(UpdateCheckTest, TheDefaultsKeyPointsTheCheckAtAnotherServer)
{
    ScriptedServer server([] { return Answer(200, "3 0 31202"); });
    // The -UpdateCheckHost argument overrides the server; with options.server cleared, the check
    // falls back to UpdateCheckServer().
    DefaultsStore::standard().setArguments({ "-UpdateCheckHost", server.base() });
    EXPECT_EQ(UpdateCheckServer(), server.base());
    m_options.server.reset();
    UpdateCheckThread(m_options).ThreadCheck(0);
    EXPECT_EQ(server.requests().size(), 1u);
    // Arguments are cleared so later tests see the default server again.
    DefaultsStore::standard().setArguments({});
}

TEST_F(UpdateCheckTest, TheCoreHookStartsACheckOnItsOwnThread)
{
    std::atomic<bool> answered { false };
    ScriptedServer server([&] {
        answered = true;
        return Answer(404, "");
    });
    // The hooks are kept for restoring; registering the update hook must leave the others in
    // place.
    CoreHooks kept = *CurrentCoreHooks();
    m_options.server = server.base();
    RegisterUpdateCheckHook(m_options);
    EXPECT_TRUE(CurrentCoreHooks()->messageBoxUI) << "the other hooks stay";
    EXPECT_TRUE(CurrentCoreHooks()->writeGlobalSettings);
    // The check runs on its own thread, so the test only waits until the server has been reached.
    StartUpdateCheckThread(kUpdateCheckSilentMode);
    EXPECT_TRUE(test::waitUntil([&] { return answered.load(); }));
    SetCoreHooks(kept);
}

} // namespace
} // namespace corvantis
