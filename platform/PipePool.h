#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace corvantis {

// The pipes that splice moves bytes through, lent to a direction of a connection only while bytes wait in them:
// an idle connection then holds no descriptor beyond its sockets. A pipe that comes back empty waits in the pool
// for the next direction that has bytes to move, up to `bound` of them; past that, and whenever a pipe still holds
// bytes, it is closed: bytes left in a pipe belong to the connection that put them there and must never reach
// another one.
//
// Thread-safety: none; the owner serialises the calls (one thread, or its lock).
class PipePool final {
public:
    struct Pipe {
        UniqueFd read;
        UniqueFd write;
    };
    // Makes a pipe like pipe2(ends, O_NONBLOCK | O_CLOEXEC): 0, or -1 with errno.
    using MakePipe = std::function<int(int ends[2])>;

    // `bound`: the empty pipes kept; `capacity`: the size a new pipe is asked for (0: the system's own);
    // `makePipe` makes the pipes (empty: pipe2).
    explicit PipePool(std::size_t bound, std::size_t capacity = 0, MakePipe makePipe = nullptr);
    PipePool(const PipePool&) = delete;
    PipePool& operator=(const PipePool&) = delete;

    // A pooled pipe, or a new one; none, with errno set, when the system gives none (out of descriptors).
    std::optional<Pipe> take();
    // Takes back a pipe a direction is done with: into the pool when it is empty and the pool has room, closed
    // otherwise. Whether it is empty is asked of the kernel, so a caller's count of what it left cannot mislead.
    void give(Pipe pipe);
    // Gives `pipe` back when it holds a pipe, and leaves it empty.
    void give(std::optional<Pipe>& pipe);
    // The empty pipes waiting in the pool.
    std::size_t pooled() const { return m_pipes.size(); }

private:
    const std::size_t m_bound;
    const std::size_t m_capacity;
    const MakePipe m_makePipe;
    std::vector<Pipe> m_pipes;
};

} // namespace corvantis
