// The per-user single-instance lock: two copies in one process, each with its own object over a temporary folder.

#include "app/SingleInstance.h"
#include "platform/ProgramHome.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;
using Decoded = SingleInstance::Decoded;

bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    QTimer tick;
    // The timer only makes processEvents wake at least every 5 ms; without it, WaitForMoreEvents
    // could block with nothing arriving and the deadline would never be checked.
    tick.start(5);
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls `done` between rounds of events and returns false once `limit` has passed. `done` is
    // checked before the first wait, so a condition that already holds costs no event round.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Each test gets a fresh folder from mkdtemp, used as the single-instance folder and removed in
// TearDown, so lock and socket files never leak between tests.
class SingleInstanceTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvantis-si-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in the buffer in place, so `pattern` names the created
        // folder afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // Errors are ignored so a failed cleanup never fails a test that passed.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Both copies of a test use the same folder, so they contend for the same lock and socket;
    // `timeout` is passed on unchanged.
    SingleInstance::Options options(std::chrono::milliseconds timeout = 5s) const { return { m_dir, timeout }; }

    // A running copy that records what it is handed.
    struct Recorder {
        std::vector<std::vector<std::string>> files;
        std::vector<std::string> events;
        // Files and activation go into one event list so tests can check their order as well as
        // their number.
        void attach(SingleInstance& instance)
        {
            instance.setFilesHandler([this](const std::vector<std::string>& paths) {
                files.push_back(paths);
                events.push_back("files");
            });
            instance.setActivateHandler([this] { events.push_back("activate"); });
        }
    };

    // A connected client of the running copy's socket that sends `bytes`; true when the running copy then
    // closed the connection.
    bool sendAndExpectDrop(const std::string& path, const QByteArray& bytes)
    {
        // Bytes are written straight to the running copy's socket, bypassing encodeHandOver, so
        // malformed messages can be fed to it.
        QLocalSocket client;
        client.connectToServer(QString::fromStdString(path));
        // False when no connection forms within the default ten seconds, so a refused connect is
        // not mistaken for a drop.
        if (!runEventsUntil([&] { return client.state() == QLocalSocket::ConnectedState; }))
            return false;
        client.write(bytes);
        return runEventsUntil([&] { return client.state() == QLocalSocket::UnconnectedState; });
    }

    std::string m_dir;
};

TEST_F(SingleInstanceTest, SecondCopyHandsItsPathsToTheRunningOne)
{
    SingleInstance first(options());
    Recorder recorder;
    recorder.attach(first);
    auto started = first.start({});
    ASSERT_TRUE(started.ok()) << started.status().message();
    EXPECT_EQ(*started, Outcome::Running);

    // The paths cover spaces, multi-byte UTF-8 and a relative name, to show each survives the
    // hand-over byte for byte.
    const std::vector<std::string> sent = { "/tmp/my profiles/Work Profile.ppx",
        "/tmp/Profil \xc3\xa9t\xc3\xa9 \xe6\x97\xa5.ppx", "relative name.ppx" };
    SingleInstance second(options());
    auto handed = second.start(sent);
    ASSERT_TRUE(handed.ok()) << handed.status().message();
    EXPECT_EQ(*handed, Outcome::HandedOver);

    // Both events come in through the event loop after start returns, so the test waits for them
    // rather than checking at once.
    ASSERT_TRUE(runEventsUntil([&] { return recorder.events.size() == 2; }));
    EXPECT_EQ(recorder.events, (std::vector<std::string> { "files", "activate" }));
    ASSERT_EQ(recorder.files.size(), 1u);
    // The relative name arrives made absolute against the current folder, which both copies share
    // here because they run in one process; absolute paths pass unchanged.
    const std::vector<std::string> expected
        = { sent[0], sent[1], (std::filesystem::current_path() / "relative name.ppx").string() };
    EXPECT_EQ(recorder.files[0], expected);
}

TEST_F(SingleInstanceTest, SecondCopyWithoutPathsOnlyActivates)
{
    SingleInstance first(options());
    Recorder recorder;
    recorder.attach(first);
    ASSERT_EQ(*first.start({}), Outcome::Running);
    SingleInstance second(options());
    ASSERT_EQ(*second.start({}), Outcome::HandedOver);
    ASSERT_TRUE(runEventsUntil([&] { return !recorder.events.empty(); }));
    EXPECT_EQ(recorder.events, (std::vector<std::string> { "activate" }));
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadCopyIsTakenOver)
{
    // A socket file nobody listens on, as a copy that was killed leaves it.
    std::string path = (std::filesystem::path(m_dir) / "Corvantis.instance").string();
    {
        // bind creates the socket file; closing the descriptor without unlinking leaves the file
        // behind with no listener.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    // This check makes sure the stale file really exists, so the test covers taking it over rather
    // than a clean start.
    ASSERT_TRUE(std::filesystem::exists(path));

    SingleInstance first(options());
    Recorder recorder;
    recorder.attach(first);
    auto started = first.start({});
    ASSERT_TRUE(started.ok()) << started.status().message();
    EXPECT_EQ(*started, Outcome::Running);
    SingleInstance second(options());
    EXPECT_EQ(*second.start({ "/tmp/x.ppx" }), Outcome::HandedOver);
    // The second copy's files reaching `recorder` shows the first copy is listening on the path it
    // took over.
    EXPECT_TRUE(runEventsUntil([&] { return recorder.events.size() == 2; }));
}

TEST_F(SingleInstanceTest, EndOfTheRunningCopyFreesTheLockAndSocket)
{
    std::string socketPath;
    {
        SingleInstance first(options());
        ASSERT_EQ(*first.start({}), Outcome::Running);
        // The path is saved before `first` is destroyed at the end of the block, so its removal
        // can be checked afterwards.
        socketPath = first.socketPath();
        EXPECT_TRUE(std::filesystem::exists(socketPath));
    }
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    SingleInstance next(options());
    EXPECT_EQ(*next.start({}), Outcome::Running);
}

TEST_F(SingleInstanceTest, LockHolderThatNeverListensGivesNoAnswerAfterTheTimeOut)
{
    // A lock held from outside with no socket at all: the copy finds the lock taken but has
    // nothing it can connect to.
    ASSERT_EQ(::mkdir((m_dir + "/sub").c_str(), 0700), 0);
    std::string folder = m_dir + "/sub";
    int lock = ::open((folder + "/Corvantis.instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    SingleInstance second({ folder, 150ms });
    auto begin = std::chrono::steady_clock::now();
    auto outcome = second.start({ "/tmp/x.ppx" });
    auto elapsed = std::chrono::steady_clock::now() - begin;
    ::close(lock);
    ASSERT_TRUE(outcome.ok()) << outcome.status().message();
    EXPECT_EQ(*outcome, Outcome::NoAnswer);
    // The copy waits out the whole 150 ms time-out before reporting NoAnswer, yet returns far
    // sooner than the 5 s bound.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, 5s);
}

TEST_F(SingleInstanceTest, ACopyThatEndsWhileTheNextWaitsGivesWayToIt)
{
    // The copy holding the lock is quitting: it no longer answers, and it lets the lock go a moment later. The
    // copy started meanwhile must run, not report a copy that is gone as running.
    const struct {
        const char* name;
        // In both cases the holder never answers; they differ only in whether a connection attempt
        // is refused at once or accepted and left unanswered.
        bool listening; // its socket still takes connections (it ends without answering)
    } cases[] = { { "socket gone", false }, { "socket still there", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = m_dir + "/" + (c.listening ? "listening" : "silent");
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        int lock = ::open((folder + "/Corvantis.instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        auto server = std::make_unique<QLocalServer>();
        if (c.listening) {
            ASSERT_TRUE(server->listen(QString::fromStdString(folder + "/Corvantis.instance")));
        }
        // Ends after the next copy has found the lock taken and is waiting.
        QTimer::singleShot(300ms, [&] {
            // Dropping the server removes its socket before the lock is released, in the same
            // order as a quitting copy.
            server.reset();
            ::close(std::exchange(lock, -1));
        });

        SingleInstance next({ folder, 5s });
        Recorder recorder;
        recorder.attach(next);
        auto outcome = next.start({ "/tmp/x.ppx" });
        // The lambda sets `lock` to -1 when it closes it, so the descriptor is closed here only if
        // the timer never fired, and never twice.
        if (lock >= 0)
            ::close(lock);
        ASSERT_TRUE(outcome.ok()) << outcome.status().message();
        EXPECT_EQ(*outcome, Outcome::Running);
        // The new running copy has made its own socket at the usual path.
        EXPECT_TRUE(std::filesystem::exists(folder + "/Corvantis.instance"));
    }
}

TEST_F(SingleInstanceTest, BadPeersAreDroppedAndTheRunningCopyGoesOn)
{
    // The short 200 ms time-out lets the half-way case be dropped quickly instead of waiting the
    // default five seconds.
    SingleInstance first(options(200ms));
    Recorder recorder;
    recorder.attach(first);
    ASSERT_EQ(*first.start({}), Outcome::Running);

    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Each case is named for the flaw it carries; the last one stops mid-message, so only the
    // running copy's time-out can end that connection.
    const Case cases[] = {
        { "text of another protocol", QByteArray("GET / HTTP/1.0\r\n\r\n") },
        { "count beyond the limit", QByteArray("CVSI\xff\xff\xff\xff", 8) },
        { "empty path", QByteArray("CVSI\0\0\0\1\0\0\0\0", 12) },
        { "path with a NUL", QByteArray("CVSI\0\0\0\1\0\0\0\3a\0b", 15) },
        { "path longer than allowed", QByteArray("CVSI\0\0\0\1\0\1\0\0", 12) },
        { "stops half-way (time-out)", QByteArray("CVSI\0\0", 6) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(sendAndExpectDrop(first.socketPath(), c.bytes));
    }
    // No bad peer reached either handler, not even the activation.
    EXPECT_TRUE(recorder.events.empty());

    // A well-formed hand-over after all the bad ones still arrives, with exactly its own path.
    SingleInstance second(options());
    EXPECT_EQ(*second.start({ "/tmp/after.ppx" }), Outcome::HandedOver);
    ASSERT_TRUE(runEventsUntil([&] { return recorder.events.size() == 2; }));
    EXPECT_EQ(recorder.files, (std::vector<std::vector<std::string>> { { "/tmp/after.ppx" } }));
}

TEST_F(SingleInstanceTest, MissingFolderIsCreatedPrivate)
{
    // Two levels are missing; start creates both, and the mode check covers the innermost folder
    // only.
    std::string folder = m_dir + "/a/b";
    SingleInstance first({ folder, 5s });
    ASSERT_EQ(*first.start({}), Outcome::Running);
    struct stat st { };
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, SocketPathTooLongIsRefusedByName)
{
    // A 100-character folder name makes the socket path longer than sockaddr_un's sun_path can
    // hold, so start has to fail and name the folder in its message.
    std::string folder = m_dir + "/" + std::string(100, 'd');
    SingleInstance first({ folder, 5s });
    auto outcome = first.start({});
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.status().message().find(folder), std::string::npos);
}

TEST(SingleInstanceFolder, RuntimeFolderElseTheApplicationsHome)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(SingleInstance::defaultFolder(), "/run/user/4242");
    // A relative runtime folder is not used; the application's home folder is chosen instead, as
    // when the variable is unset.
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    EXPECT_EQ(SingleInstance::defaultFolder(), programHomeDir(Program::Application));
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::defaultFolder(), programHomeDir(Program::Application));
    if (restore)
        setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
}

TEST(SingleInstanceWire, DecodesOnlyCompleteWellFormedHandOvers)
{
    const std::vector<std::string> paths = { "/a b/c.ppx", "/\xc3\xa9.ppx" };
    // The encoded form of two paths serves both as a round-trip check and as the source of every
    // truncated prefix below.
    const std::string whole = SingleInstance::encodeHandOver(paths);
    std::vector<std::string> out;
    ASSERT_EQ(SingleInstance::decodeHandOver(whole, out), Decoded::Complete);
    EXPECT_EQ(out, paths);
    // Every proper prefix, including the empty one, must report NeedMore rather than Invalid, so a
    // message split across reads is waited for instead of rejected.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<std::string> partial;
        EXPECT_EQ(SingleInstance::decodeHandOver(std::string_view(whole).substr(0, cut), partial), Decoded::NeedMore);
    }
    std::vector<std::string> none;
    // A hand-over with no paths still encodes to a complete message, and decoding it yields an
    // empty list.
    ASSERT_EQ(SingleInstance::decodeHandOver(SingleInstance::encodeHandOver({}), none), Decoded::Complete);
    EXPECT_TRUE(none.empty());
    // Wrong magic and a malformed eight-byte message are Invalid rather than NeedMore, so the
    // reader stops at once instead of waiting for more.
    EXPECT_EQ(SingleInstance::decodeHandOver("XVSI", out), Decoded::Invalid);
    EXPECT_EQ(SingleInstance::decodeHandOver(std::string("CVSI\0\0\1\1", 8), out), Decoded::Invalid);
    // kMaxPathBytes is an inclusive bound: a path of exactly that length decodes, while one byte
    // more makes the message Invalid.
    std::string atLimit = SingleInstance::encodeHandOver({ std::string(SingleInstance::kMaxPathBytes, 'p') });
    EXPECT_EQ(SingleInstance::decodeHandOver(atLimit, out), Decoded::Complete);
    std::string overLimit = SingleInstance::encodeHandOver({ std::string(SingleInstance::kMaxPathBytes + 1, 'p') });
    EXPECT_EQ(SingleInstance::decodeHandOver(overLimit, out), Decoded::Invalid);
}

} // namespace
} // namespace corvantis
