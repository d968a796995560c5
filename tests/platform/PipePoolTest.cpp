#include "platform/PipePool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace corvantis {
namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Both ends of a pipe as numbers, to see later whether the pool closed them.
std::pair<int, int> Ends(const PipePool::Pipe& pipe)
{
    return { pipe.read.get(), pipe.write.get() };
}

TEST(PipePoolTest, AnEmptyPipeGivenBackIsTheNextOneTaken)
{
    PipePool pool(4);
    auto first = pool.take();
    ASSERT_TRUE(first);
    const auto ends = Ends(*first);
    // A pipe that carried bytes and was drained counts as empty.
    ASSERT_EQ(::write(first->write.get(), "abc", 3), 3);
    char buffer[3];
    ASSERT_EQ(::read(first->read.get(), buffer, 3), 3);
    pool.give(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(pool.pooled(), 1u);
    EXPECT_TRUE(isOpen(ends.first) && isOpen(ends.second));

    auto again = pool.take();
    ASSERT_TRUE(again);
    EXPECT_EQ(Ends(*again), ends);
    EXPECT_EQ(pool.pooled(), 0u);
    // Made non-blocking: a read of the empty pipe never waits.
    EXPECT_EQ(::read(again->read.get(), buffer, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// Bytes left in a pipe belong to the connection that put them there: such a pipe is closed, never pooled, whether
// its direction gives it back or its connection ends with it.
TEST(PipePoolTest, APipeWithBytesLeftIsClosedNotPooled)
{
    PipePool pool(4);
    auto pipe = pool.take();
    ASSERT_TRUE(pipe);
    const auto ends = Ends(*pipe);
    ASSERT_EQ(::write(pipe->write.get(), "residue", 7), 7);
    pool.give(std::move(*pipe));
    EXPECT_EQ(pool.pooled(), 0u);
    EXPECT_FALSE(isOpen(ends.first));
    EXPECT_FALSE(isOpen(ends.second));

    // The next one taken is a new, empty pipe.
    auto next = pool.take();
    ASSERT_TRUE(next);
    char byte;
    EXPECT_EQ(::read(next->read.get(), &byte, 1), -1);
}

TEST(PipePoolTest, KeepsNoMoreThanItsBound)
{
    PipePool pool(2);
    std::vector<PipePool::Pipe> taken;
    for (int i = 0; i < 5; ++i) {
        auto pipe = pool.take();
        ASSERT_TRUE(pipe);
        taken.push_back(std::move(*pipe));
    }
    std::vector<std::pair<int, int>> ends;
    for (auto& pipe : taken) {
        ends.push_back(Ends(pipe));
        pool.give(std::move(pipe));
    }
    EXPECT_EQ(pool.pooled(), 2u);
    // The first two given back wait in the pool; the others are closed.
    for (std::size_t i = 0; i < ends.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(isOpen(ends[i].first), i < 2);
        EXPECT_EQ(isOpen(ends[i].second), i < 2);
    }
}

TEST(PipePoolTest, NoPipeWhenTheSystemGivesNone)
{
    PipePool pool(2, 0, [](int*) {
        errno = EMFILE;
        return -1;
    });
    EXPECT_FALSE(pool.take());
    EXPECT_EQ(errno, EMFILE);
    // Nothing to give back is no harm.
    std::optional<PipePool::Pipe> none;
    pool.give(none);
    EXPECT_EQ(pool.pooled(), 0u);
}

TEST(PipePoolTest, NewPipesAreAskedForTheirCapacity)
{
    PipePool pool(1, 1 << 20);
    auto pipe = pool.take();
    ASSERT_TRUE(pipe);
    EXPECT_EQ(::fcntl(pipe->write.get(), F_GETPIPE_SZ), 1 << 20);
}

} // namespace
} // namespace corvantis
