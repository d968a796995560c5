/*
 * Single-threaded checks of the dispatch layer: serial queues (order, sync and its exceptions,
 * inline runs, queue-confinement asserts, delayed calls and their cancellation), kernel thread
 * names, the counting semaphore with deadlines, Once, and the errors a source's resume reports.
 * Each test makes its own queues and reads state written by their blocks only from a later sync on
 * the same queue. That sync both waits for the earlier blocks and orders the memory accesses.
 * Timing checks use steady_clock with wide time-outs, so a slow machine makes them slow rather
 * than failing.
 */
#include "platform/DispatchQueue.h"
#include "platform/DispatchSemaphore.h"
#include "platform/DispatchSource.h"
#include "platform/DispatchThreads.h"
#include "platform/Once.h"
#include "platform/ThreadName.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"

namespace corvantis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DispatchQueueTest, BlocksRunInSubmissionOrder)
{
    // A queue made by create holds no thread until blocks arrive, so every test can make its own.
    auto q = DispatchQueue::create("order");
    std::vector<int> seen; // touched only by blocks of q
    for (int i = 0; i < 1000; ++i)
        q->async([&seen, i] { seen.push_back(i); });
    std::vector<int> copy;
    // The sync is queued behind all 1000 blocks, so the copy holds every value, and a reordering
    // shows at its first wrong index.
    q->sync([&] { copy = seen; });
    ASSERT_EQ(copy.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(copy[static_cast<std::size_t>(i)], i);
}

TEST(DispatchQueueTest, BlocksSubmittedWhileTheQueueDrainsKeepTheirOrder)
{
    // The queue never runs dry here: each of the first blocks submits a later one while the rest still wait.
    auto q = DispatchQueue::create("refilled");
    DispatchSemaphore release(0);
    std::vector<int> seen; // touched only by blocks of q
    // Holds the queue until release is signalled, so all 300 blocks and the hop block below are
    // queued before any of them runs.
    q->async([&] { ASSERT_TRUE(release.waitFor(10s)); });
    constexpr int kFirst = 300;
    for (int i = 0; i < kFirst; ++i) {
        q->async([&, i] {
            seen.push_back(i);
            // Block i appends kFirst + i behind everything already queued; block 0, for instance,
            // queues 300 behind block 299 and the hop block. The expected sequence is therefore 0
            // to 599.
            q->async([&seen, i] { seen.push_back(kFirst + i); });
        });
    }
    DispatchSemaphore done(0);
    // Queued behind the first blocks, ahead of the ones they submit: it waits for those with a second hop.
    q->async([&] { q->async([&] { done.signal(); }); });
    release.signal();
    ASSERT_TRUE(done.waitFor(10s));
    std::vector<int> copy;
    q->sync([&] { copy = seen; });
    ASSERT_EQ(copy.size(), 2u * kFirst);
    for (int i = 0; i < 2 * kFirst; ++i)
        ASSERT_EQ(copy[static_cast<std::size_t>(i)], i);
}

TEST(DispatchQueueTest, SyncWaitsForTheBlockAndHandsBackItsException)
{
    auto q = DispatchQueue::create("sync");
    bool ran = false;
    q->sync([&] { ran = true; });
    EXPECT_TRUE(ran);

    // sync hands the block's exception to its caller, and the next sync shows the queue was not
    // left held by the throwing block.
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    int after = 0;
    q->sync([&] { after = 1; });
    EXPECT_EQ(after, 1) << "the queue goes on after a throwing block";
}

TEST(DispatchQueueTest, ThrowingAsyncBlockDoesNotStopTheQueue)
{
    auto q = DispatchQueue::create("throws");
    q->async([] { throw std::logic_error("escaped"); });
    // A non-std exception type is swallowed too; the queue drains past both throwing blocks to the
    // sync.
    q->async([] { throw 42; });
    bool ran = false;
    q->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(DispatchQueueTest, SyncOntoTheCurrentQueueRunsInline)
{
    auto q = DispatchQueue::create("inline");
    std::vector<int> steps;
    EXPECT_FALSE(q->isCurrent());
    q->sync([&] {
        EXPECT_TRUE(q->isCurrent());
        steps.push_back(1);
        q->sync([&] { steps.push_back(2); }); // would deadlock if queued behind ourselves
        steps.push_back(3);
    });
    EXPECT_EQ(steps, (std::vector<int> { 1, 2, 3 }));
}

TEST(DispatchQueueTest, AQueueRunsOnTheThreadOfItsBlocksAlsoWhileAnotherRunsInlineWithinThem)
{
    auto outer = DispatchQueue::create("outer");
    auto inner = DispatchQueue::create("inner");
    // runsOnThisThread is true for every queue this thread holds, while isCurrent is true only for
    // the innermost one.
    EXPECT_FALSE(outer->runsOnThisThread());
    outer->sync([&] {
        EXPECT_TRUE(outer->runsOnThisThread());
        EXPECT_FALSE(inner->runsOnThisThread());
        inner->sync([&] {
            EXPECT_TRUE(inner->runsOnThisThread());
            EXPECT_TRUE(outer->runsOnThisThread()) << "held by this thread, though not the innermost";
            EXPECT_FALSE(outer->isCurrent());
            // Passes although outer is not current, so the macro accepts any queue the thread
            // holds, not only the innermost.
            CORVANTIS_ASSERT_ON_QUEUE(outer);
        });
    });
    EXPECT_FALSE(outer->runsOnThisThread());
    EXPECT_FALSE(inner->runsOnThisThread());
}

TEST(DispatchQueueDeathTest, AStepConfinedToAQueueStopsTheProgramOffItNamingTheQueue)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the pool's threads run
    auto queue = DispatchQueue::create("confined");
    auto other = DispatchQueue::create("other");
    EXPECT_DEATH(CORVANTIS_ASSERT_ON_QUEUE(queue), "runs on the queue \"confined\" only");
    // The same abort happens inside another queue's block: holding some queue is not enough, it
    // must be the named one.
    EXPECT_DEATH(other->sync([&] { CORVANTIS_ASSERT_ON_QUEUE(queue); }), "runs on the queue \"confined\" only");
}

TEST(DispatchQueueTest, AfterNeverRunsBeforeItsDelay)
{
    // A zero delay is included: even then the block runs on the queue, not inline in after().
    const std::chrono::milliseconds delays[] = { 0ms, 20ms, 120ms };
    auto q = DispatchQueue::create("after");
    for (auto delay : delays) {
        SCOPED_TRACE(delay.count());
        DispatchSemaphore done(0);
        Clock::time_point ranAt;
        const auto start = Clock::now();
        q->after(delay, [&] {
            EXPECT_TRUE(q->isCurrent());
            ranAt = Clock::now();
            done.signal();
        });
        ASSERT_TRUE(done.waitFor(10s));
        // ranAt is written before signal and read after waitFor returns, so the semaphore orders
        // the two accesses.
        EXPECT_GE(ranAt - start, delay);
    }
}

TEST(DispatchQueueTest, DelayedCallsKeepTheirDeadlineOrder)
{
    // Scheduled latest first, so only their deadlines can put them in order. A deadline counts from the moment
    // after() is called: a test thread held up between two calls (a busy machine) moves the later call's deadline,
    // so the order expected is that of the deadlines the calls were given, which is 1, 2, 3 on a machine that
    // keeps up.
    struct Scheduled {
        DispatchQueue::DelayedCall call;
        int id;
    };
    auto q = DispatchQueue::create("after order");
    std::vector<int> seen;
    DispatchSemaphore ran(0);
    std::vector<Scheduled> scheduled;
    // Delays of 90, 30 and 60 ms carry ids 3, 1 and 2, so submission order and deadline order
    // disagree.
    for (const auto& [delay, id] : { std::pair { 90ms, 3 }, std::pair { 30ms, 1 }, std::pair { 60ms, 2 } }) {
        const auto call = q->after(delay, [&seen, &ran, id = id] {
            seen.push_back(id);
            ran.signal();
        });
        scheduled.push_back({ call, id });
    }
    // Every call has run before `seen` goes out of scope.
    for (std::size_t i = 0; i < scheduled.size(); ++i)
        ASSERT_TRUE(ran.waitFor(10s));
    std::sort(scheduled.begin(), scheduled.end(), [](const Scheduled& a, const Scheduled& b) {
        // Equal deadlines fall back to seq, the order in which after() was called.
        return std::tie(a.call.deadline, a.call.seq) < std::tie(b.call.deadline, b.call.seq);
    });
    std::vector<int> expected;
    for (const auto& entry : scheduled)
        expected.push_back(entry.id);
    std::vector<int> copy;
    q->sync([&] { copy = seen; });
    // If the thread stalled more than 30 ms between calls, the 30 ms call's deadline can land
    // after the 60 ms one's; expected then follows those deadlines.
    EXPECT_EQ(copy, expected);
}

TEST(DispatchQueueTest, CancelledDelayedCallNeverRunsAndFreesWhatItHoldsAtOnce)
{
    auto q = DispatchQueue::create("after cancel");
    std::atomic<bool> ran { false };
    auto held = std::make_shared<int>(1);
    const std::weak_ptr<int> watched = held;
    // Ten minutes keeps the call pending for the whole test, and the lambda holds the only strong
    // reference to held.
    const auto call = q->after(10min, [&ran, held = std::move(held)] { ran = true; });
    // The later call shares no deadline with the cancelled one and still runs.
    DispatchSemaphore done(0);
    const auto other = q->after(20ms, [&] { done.signal(); });
    // Dropping the queue first: cancelAfter is static and needs only the handle, and the other
    // call still fires afterwards.
    q.reset();
    DispatchQueue::cancelAfter(call);
    // Expired right after cancelAfter returns: the callable and its captures are destroyed at
    // cancellation, not when the deadline would come.
    EXPECT_TRUE(watched.expired());
    ASSERT_TRUE(done.waitFor(10s));
    DispatchQueue::cancelAfter(other); // fired already: nothing to do
    DispatchQueue::cancelAfter(call); // twice: nothing to do
    EXPECT_FALSE(ran.load());
}

TEST(DispatchThreadsTest, ThreadNamesAreCutToWhatTheKernelKeeps)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        { "short", "Corvantis pool", "Corvantis pool" },
        { "exactly 15", "123456789012345", "123456789012345" },
        { "long", "Corvantis connect thread (10.0.0.1)", "Corvantis conne" },
        { "two-byte character across the cut", "12345678901234\xC3\xA9", "12345678901234" },
        { "three-byte character across the cut", "1234567890123\xE2\x82\xAC", "1234567890123" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Names keep at most 15 bytes and never end inside a multi-byte character; in the two-byte
        // case a cut at 15 would split it, so 14 bytes remain.
        EXPECT_EQ(kernelThreadName(c.in), c.out);
    }

    auto q = DispatchQueue::create("a queue label far longer than fifteen bytes");
    char name[32] = {};
    // async: a sync on an idle queue would run on this very thread.
    DispatchSemaphore ran(0);
    q->async([&] {
        // Pool threads carry the pool's fixed name, not the queue label, so the long label never
        // reaches the kernel.
        pthread_getname_np(pthread_self(), name, sizeof name);
        ran.signal();
    });
    ASSERT_TRUE(ran.waitFor(10s));
    EXPECT_STREQ(name, "Corvantis pool");
}

TEST(DispatchSemaphoreTest, DeadlineWaits)
{
    struct Case {
        const char* name;
        long initial;
        int signals;
        bool expected;
    };
    // A negative start counts as zero, not as a debt: one signal after -3 already lets a wait
    // succeed.
    const Case cases[] = {
        { "empty times out", 0, 0, false },
        { "negative start counts as empty", -3, 0, false },
        { "a unit is free", 1, 0, true },
        { "a signal gives a unit", 0, 1, true },
        { "negative start plus a signal", -3, 1, true },
    };
    constexpr auto kTimeout = 80ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DispatchSemaphore sem(c.initial);
        for (int i = 0; i < c.signals; ++i)
            sem.signal();
        const auto start = Clock::now();
        EXPECT_EQ(sem.waitFor(kTimeout), c.expected);
        const auto took = Clock::now() - start;
        if (!c.expected) {
            // Only a time-out has a lower bound; a successful wait may return at once.
            EXPECT_GE(took, kTimeout);
        }
        // Catches a wait that ignores its deadline and blocks on.
        EXPECT_LT(took, 10s);
    }
}

TEST(DispatchSemaphoreTest, CountsUnits)
{
    DispatchSemaphore sem(2);
    EXPECT_TRUE(sem.waitFor(0ms));
    EXPECT_TRUE(sem.waitFor(0ms));
    // Two units allow two zero-time takes; the third finds none and fails at once instead of
    // waiting.
    EXPECT_FALSE(sem.waitFor(0ms));
    sem.signal();
    sem.wait();
    // The time_point overload returns false for a deadline already past, without blocking.
    EXPECT_FALSE(sem.wait(Clock::now() - 1s)) << "a deadline in the past is a time-out, not a wait";
}

TEST(OnceTest, RunsOnceAndRetriesAfterAThrow)
{
    Once once;
    int calls = 0;
    EXPECT_THROW(once.run([&] {
        ++calls;
        throw std::runtime_error("first try fails");
    }),
        std::runtime_error);
    // The throw left the Once unrun, so this call runs the code; after it completes, the next call
    // does nothing, and calls ends at 2.
    once.run([&] { ++calls; });
    once.run([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}

TEST(DispatchSourceTest, ResumeFailsForDescriptorsThatCannotBeWatched)
{
    test::TempDir dir;
    UniqueFd file(::open((dir / "f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    auto q = DispatchQueue::create("sources");
    {
        // Starts the layer's own descriptors first, so that the closed number below stays closed.
        int sp[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        auto warmUp = DispatchSource::create(DispatchSource::Kind::Read, sp[0], q, [] {});
        // resume must succeed on a watchable socket, making the later failures depend on the
        // descriptor alone.
        ASSERT_TRUE(warmUp->resume().ok());
        warmUp->cancel();
        ::close(sp[0]);
        ::close(sp[1]);
    }
    int fds[2];
    // Both ends are closed at once, so fds[0] is a number known to be closed; no later open in the
    // layer reuses it, thanks to the warm-up above.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    ::close(fds[1]);

    struct Case {
        const char* name;
        int fd;
        int err;
    };
    const Case cases[] = {
        { "regular file", file.get(), EPERM },
        { "closed descriptor", fds[0], EBADF },
        { "negative descriptor", -1, EBADF },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        auto source = DispatchSource::create(DispatchSource::Kind::Read, c.fd, q, [&] { ran = true; });
        Status st = source->resume();
        // st.message() is printed on a mismatch to show what resume reported.
        EXPECT_EQ(st.errnum(), c.err) << st.message();
        // cancel also works on a source whose resume failed.
        source->cancel();
        // Anything the handler had queued would run before this sync returns, so ran staying false
        // shows no handler was ever scheduled.
        q->sync([] {});
        EXPECT_FALSE(ran);
    }
}

} // namespace
} // namespace corvantis
