/*
 * Keeps up to bound empty pipes for reuse. take() pops the pipe returned most recently or makes a
 * new one. give() keeps a pipe only when the pool has room, both ends are open and the kernel
 * reports no unread bytes; any other pipe is dropped.
 */
#include "platform/PipePool.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace corvantis {

PipePool::PipePool(std::size_t bound, std::size_t capacity, MakePipe makePipe)
    : m_bound(bound)
    , m_capacity(capacity)
    , m_makePipe(std::move(makePipe))
{
    // Reserving bound up front means the pushes in give() never reallocate.
    m_pipes.reserve(bound);
}

std::optional<PipePool::Pipe> PipePool::take()
{
    if (!m_pipes.empty()) {
        Pipe pipe = std::move(m_pipes.back());
        m_pipes.pop_back();
        return pipe;
    }
    int ends[2];
    if ((m_makePipe ? m_makePipe(ends) : ::pipe2(ends, O_NONBLOCK | O_CLOEXEC)) != 0)
        return std::nullopt;
    Pipe pipe { UniqueFd(ends[0]), UniqueFd(ends[1]) };
    // A refused size leaves the system's own, which only makes each splice move less.
    if (m_capacity != 0)
        (void)::fcntl(pipe.write.get(), F_SETPIPE_SZ, static_cast<int>(m_capacity));
    return pipe;
}

void PipePool::give(Pipe pipe)
{
    if (m_pipes.size() >= m_bound || !pipe.read || !pipe.write)
        return;
    int left = 0;
    // FIONREAD reports the bytes still unread in the pipe; a failed query counts as not empty.
    if (::ioctl(pipe.read.get(), FIONREAD, &left) != 0 || left != 0)
        return;
    m_pipes.push_back(std::move(pipe));
}

void PipePool::give(std::optional<Pipe>& pipe)
{
    if (!pipe)
        return;
    give(std::move(*pipe));
    pipe.reset();
}

} // namespace corvantis
