#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/ConnectLoop.h"
#include "platform/UniqueFd.h"
#include "tests/support/Wait.h"

namespace corvantis::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The threads of this process named as the loop's thread is (the name is cut to the system's 15 characters).
int LoopThreads()
{
    int found = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == std::string("Corvantis connect loop").substr(0, 15))
            ++found;
    }
    ::closedir(tasks);
    return found;
}

struct SocketPair {
    UniqueFd ours;
    UniqueFd theirs;
    SocketPair()
    {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        ours.reset(ends[0]);
        theirs.reset(ends[1]);
    }
};

// What the loop told one watched socket.
struct Heard {
    std::atomic<int> steps { 0 };
    std::atomic<bool> deadlinePassed { false };
    std::promise<Clock::time_point> finished;
};

bool Watch(ConnectLoop& loop, int fd, Clock::time_point deadline, Heard& heard, char wanted = 0)
{
    return loop.watch(
        fd, deadline,
        [&heard, fd, wanted](bool deadlinePassed) {
            ++heard.steps;
            heard.deadlinePassed = deadlinePassed;
            char byte = 0;
            return wanted != 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1 && byte == wanted;
        },
        [&heard] { heard.finished.set_value(Clock::now()); });
}

// A socket's step runs when its bytes come, and the wait ends when the step says so; a silent socket hears of
// its deadline once it has passed, never before, and the loop forgets both.
TEST(ConnectLoop, StepsRunOnReadinessAndOnceTheDeadlinePassed)
{
    ConnectLoop loop;
    SocketPair answering;
    SocketPair silent;
    Heard answered;
    Heard timedOut;
    const auto start = Clock::now();
    ASSERT_TRUE(Watch(loop, answering.ours.get(), start + 30s, answered, 'x'));
    ASSERT_TRUE(Watch(loop, silent.ours.get(), start + 300ms, timedOut));
    EXPECT_EQ(loop.count(), 2u);
    ASSERT_EQ(::send(answering.theirs.get(), "x", 1, 0), 1);
    auto answeredAt = answered.finished.get_future();
    ASSERT_EQ(answeredAt.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(answered.deadlinePassed.load());
    auto timedOutAt = timedOut.finished.get_future();
    ASSERT_EQ(timedOutAt.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(timedOut.deadlinePassed.load());
    EXPECT_GE(timedOutAt.get() - start, 300ms);
    EXPECT_TRUE(waitUntil([&] { return loop.count() == 0; }));
}

// A loop asleep until a far deadline wakes for a nearer one watched later.
TEST(ConnectLoop, ANearerDeadlineWakesTheSleepingLoop)
{
    ConnectLoop loop;
    SocketPair far;
    SocketPair near;
    Heard farHeard;
    Heard nearHeard;
    ASSERT_TRUE(Watch(loop, far.ours.get(), Clock::now() + 60s, farHeard));
    // Long enough for the loop to be asleep until the far deadline.
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    ASSERT_TRUE(Watch(loop, near.ours.get(), start + 200ms, nearHeard));
    auto nearAt = nearHeard.finished.get_future();
    ASSERT_EQ(nearAt.wait_for(20s), std::future_status::ready);
    EXPECT_GE(nearAt.get() - start, 200ms);
    EXPECT_EQ(loop.count(), 1u);
}

// Posted tasks and steps run on the loop's one thread; the thread ends once nothing has been watched for the
// idle time, and the next task starts it again.
TEST(ConnectLoop, OneThreadThatEndsWhenIdleAndComesBack)
{
    const int before = LoopThreads();
    ASSERT_GE(before, 0);
    ConnectLoop loop(100ms);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::promise<std::thread::id> posted;
        ASSERT_TRUE(loop.post([&posted] { posted.set_value(std::this_thread::get_id()); }));
        const std::thread::id loopThread = posted.get_future().get();
        EXPECT_NE(loopThread, std::this_thread::get_id());
        EXPECT_EQ(LoopThreads(), before + 1);
        SocketPair pair;
        std::promise<std::thread::id> stepped;
        std::promise<void> finished;
        std::atomic<bool> once { false };
        ASSERT_TRUE(loop.watch(
            pair.ours.get(), Clock::now() + 100ms,
            [&](bool) {
                if (!once.exchange(true))
                    stepped.set_value(std::this_thread::get_id());
                return true;
            },
            [&finished] { finished.set_value(); }));
        ASSERT_EQ(::send(pair.theirs.get(), "x", 1, 0), 1);
        EXPECT_EQ(stepped.get_future().get(), loopThread);
        // The socket stays open until the loop has let go of it.
        finished.get_future().get();
        EXPECT_TRUE(waitUntil([&] { return LoopThreads() == before; })) << "the idle thread lives on";
    }
}

// A connect begun on a loop's thread stays on that loop: there, forThisThread() is that loop; anywhere else, the
// process's own.
TEST(ConnectLoop, ThisThreadsLoopIsTheOneRunningIt)
{
    ConnectLoop loop;
    std::promise<ConnectLoop*> onLoop;
    std::atomic<bool> isLoopThread { false };
    ASSERT_TRUE(loop.post([&] {
        isLoopThread = loop.isLoopThread();
        onLoop.set_value(&ConnectLoop::forThisThread());
    }));
    EXPECT_EQ(onLoop.get_future().get(), &loop);
    EXPECT_TRUE(isLoopThread.load());
    EXPECT_FALSE(loop.isLoopThread());
    EXPECT_EQ(&ConnectLoop::forThisThread(), &ConnectLoop::instance());
}

// A socket watched for input alone is not stepped for the room it has at once; one watched for both is. Either
// is stepped when its bytes come.
TEST(ConnectLoop, ASocketWatchedForInputAloneIsSteppedOnlyForItsBytes)
{
    struct Case {
        ConnectLoop::Readiness readiness;
        int stepsBeforeBytes;
    };
    for (const Case& c :
        { Case { ConnectLoop::Readiness::InputOrOutput, 1 }, Case { ConnectLoop::Readiness::Input, 0 } }) {
        SCOPED_TRACE(static_cast<int>(c.readiness));
        ConnectLoop loop;
        SocketPair pair;
        Heard heard;
        const int fd = pair.ours.get();
        ASSERT_TRUE(loop.watch(
            fd, Clock::now() + 30s,
            [&heard, fd](bool) {
                ++heard.steps;
                char byte = 0;
                return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 1;
            },
            [&heard] { heard.finished.set_value(Clock::now()); }, c.readiness));
        // The socket was writable when it was registered: a step for that runs in the round that runs this task,
        // before it.
        std::promise<void> round;
        ASSERT_TRUE(loop.post([&round] { round.set_value(); }));
        round.get_future().get();
        EXPECT_EQ(heard.steps.load(), c.stepsBeforeBytes);
        ASSERT_EQ(::send(pair.theirs.get(), "x", 1, 0), 1);
        ASSERT_EQ(heard.finished.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_EQ(heard.steps.load(), c.stepsBeforeBytes + 1);
    }
}

} // namespace
} // namespace corvantis::test
