#pragma once

// The owner lookup helper served by threads of this process, for tests and benchmarks that ask it as the engine does
// without starting the helper program.

#include "os/netext/OwnerLookupCodec.h"
#include "os/netext/OwnerLookupHelper.h"
#include "os/netext/SocketOwner.h"
#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace corvantis::test {

// `channels` socket pairs, of which the client takes the first `quick` for the listener's questions
// (OwnerLookupClient), each served by a thread with one finder of the helper's own: it answers as the helper
// program does and notes the kind of every question it answered. Only the first `served` channels are answered
// (all unless given): a question on another stays unanswered until end().
class ServedOwnerLookups final {
public:
    explicit ServedOwnerLookups(
        std::size_t channels, std::size_t quick = 0, std::optional<std::size_t> served = std::nullopt)
    {
        std::vector<UniqueFd> engineEnds;
        for (std::size_t i = 0; i < channels; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
                throw std::system_error(errno, std::generic_category(), "socketpair");
            engineEnds.emplace_back(pair[0]);
            m_helperEnds.emplace_back(pair[1]);
        }
        for (std::size_t i = 0; i < served.value_or(channels) && i < channels; ++i)
            m_threads.emplace_back([this, fd = m_helperEnds[i].get()] { serve(fd); });
        m_client = std::make_shared<OwnerLookupClient>(std::move(engineEnds), 0, quick);
    }
    ~ServedOwnerLookups() { end(); }
    ServedOwnerLookups(const ServedOwnerLookups&) = delete;
    ServedOwnerLookups& operator=(const ServedOwnerLookups&) = delete;

    // Ends the helper: its channels close, and every question waiting on one fails.
    void end()
    {
        for (UniqueFd& end : m_helperEnds)
            if (end)
                ::shutdown(end.get(), SHUT_RDWR);
        for (std::thread& thread : m_threads)
            if (thread.joinable())
                thread.join();
        m_helperEnds.clear();
    }

    const std::shared_ptr<OwnerLookupClient>& client() const { return m_client; }

    // The kinds of the questions answered since the last call, in the order they were answered.
    std::vector<owner_lookup::Kind> takeQuestions()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_asked, {});
    }
    // How many questions were answered in all.
    uint64_t answered() const
    {
        std::lock_guard lock(m_mutex);
        return m_answered;
    }

private:
    void serve(int fd)
    {
        uint8_t bytes[owner_lookup::kRequestSize + 1];
        ssize_t received;
        while ((received = ::recv(fd, bytes, sizeof bytes, 0)) > 0) {
            const auto request
                = owner_lookup::DecodeRequest(std::span<const uint8_t>(bytes, static_cast<std::size_t>(received)));
            if (!request)
                return;
            const auto reply = owner_lookup::EncodeReply(AnswerOwnerLookup(*request, m_finder));
            {
                std::lock_guard lock(m_mutex);
                m_asked.push_back(request->kind);
                ++m_answered;
            }
            if (!reply || ::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL) < 0)
                return;
        }
    }

    SocketProcessFinder m_finder;
    std::vector<UniqueFd> m_helperEnds;
    std::vector<std::thread> m_threads;
    std::shared_ptr<OwnerLookupClient> m_client;
    mutable std::mutex m_mutex;
    std::vector<owner_lookup::Kind> m_asked;
    uint64_t m_answered = 0;
};

} // namespace corvantis::test
