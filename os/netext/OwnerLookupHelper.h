#pragma once

#include "os/netext/OwnerLookupCodec.h"
#include "os/netext/ProcessIdentityCache.h"
#include "platform/EngineAccount.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace corvantis {

class SocketProcessFinder;

// The one question about other users' processes that needs privileges (reading their /proc/PID/fd links and
// executables): which process holds the socket with a given inode, and what marks that process's run (its start
// time, command name, layout and executable). SocketProcessFinder asks it when the answers come from another
// process; every other part of a flow's identity is read from files any process may read.
class SocketHolders {
public:
    virtual ~SocketHolders() = default;
    // SocketProcessFinder::lookUp: may read every process's descriptors; `everyone`: Reach::UserThenEveryone.
    virtual Result<std::optional<pid_t>> lookUp(uid_t uid, uint64_t inode, bool everyone) = 0;
    // SocketProcessFinder::knownHolder: the latest `processes` holders only, never a scan.
    virtual std::optional<pid_t> knownHolder(uid_t uid, uint64_t inode, std::size_t processes) = 0;
    // ReadProcessMarks(pid) with the executable and layout of any process.
    virtual Result<ProcessMarks> marks(pid_t pid) = 0;

    // knownHolder asked without waiting for its answer, for a caller that waits for many things at once: the
    // answer comes on `fd`, which becomes readable then.
    struct Question {
        int fd = -1;
        std::optional<std::vector<uint8_t>> answer; // once it has come (empty: the channel broke)
    };
    // The question sent; nothing when it cannot be asked that way (no channel free, say), and knownHolder may be
    // asked instead.
    virtual std::optional<Question> askKnownHolder(uid_t, uint64_t, std::size_t) { return std::nullopt; }
    // Reads the question's answer when it has come, without waiting; true once it has (or never will).
    virtual bool answerCame(Question&) { return true; }
    // What knownHolder would have answered, once its answer came; nothing when it has not come (the question is
    // then given up). Either way the question is over.
    virtual std::optional<pid_t> conclude(Question&) { return std::nullopt; }
};

// The engine's side of the owner lookup helper: asks the helper process over its channels (SOCK_SEQPACKET socket
// pairs, one question in flight on each; a caller waits for a free one). The first `quickChannels` carry only the
// questions that never read every process (KnownHolderOf, MarksOf), so that they never wait behind a walk of
// /proc. The marks that come with a holder's answer serve the next marks() of that process on the same thread, so
// that naming a known process costs one question. When the helper has ended, every question fails (ECONNRESET)
// and `onEnded` runs once.
//
// The known holder is asked for the connections' loop, which must not wait on another process: askKnownHolder
// takes a quick channel only when one is free and returns at once, the loop watching the channel for the answer;
// knownHolder asks the same and waits at most `atOnceWait` for it. A channel whose answer did not come in that time
// owes it: the next question on that channel reads it first and passes it over, and until it has come the known
// holder's questions leave the channel alone, so that a helper that stalls costs that wait once per quick channel,
// not once per connection.
//
// Thread-safe.
class OwnerLookupClient final : public SocketHolders {
public:
    static constexpr std::chrono::milliseconds kDefaultAtOnceWait { 20 };

    OwnerLookupClient(std::vector<UniqueFd> channels, pid_t helper, std::size_t quickChannels = 0,
        std::chrono::milliseconds atOnceWait = kDefaultAtOnceWait);
    ~OwnerLookupClient() override;
    OwnerLookupClient(const OwnerLookupClient&) = delete;
    OwnerLookupClient& operator=(const OwnerLookupClient&) = delete;

    Result<std::optional<pid_t>> lookUp(uid_t uid, uint64_t inode, bool everyone = false) override;
    // Nothing, without waiting for it, when no quick channel is free or the answer does not come in `atOnceWait`.
    std::optional<pid_t> knownHolder(uid_t uid, uint64_t inode, std::size_t processes) override;
    Result<ProcessMarks> marks(pid_t pid) override;
    // On a quick channel free now, as knownHolder takes one; a question not concluded within `atOnceWait` is given
    // up by its asker.
    std::optional<Question> askKnownHolder(uid_t uid, uint64_t inode, std::size_t processes) override;
    bool answerCame(Question& question) override;
    std::optional<pid_t> conclude(Question& question) override;

    // Runs once, on the thread that noticed, when the helper has ended (its channel closed or broken).
    void setOnEnded(std::function<void()> onEnded);
    // The helper's pid (0 when the channels were given without one, in tests).
    pid_t helperPid() const { return m_helper; }

    // One question and its answer, as sent and received: the codec's errors are EBADMSG, a helper that has
    // ended ECONNRESET.
    Result<owner_lookup::Reply> ask(const owner_lookup::Request& request);

private:
    // A channel of the pool `quick` picks, waited for; -1 once the helper has ended. A channel that owes an
    // answer is taken only when no other is free, and its answer read first.
    int acquire(bool quick);
    // A channel of the pool `quick` picks that is free now, or owed an answer that has come meanwhile; -1 when none.
    int tryAcquire(bool quick);
    void release(int fd, bool quick);
    // The channel `fd` owes the answer to a question whose asker gave up on it.
    void owes(int fd, bool quick);
    // Reads and passes over the answer `fd` owes: waiting for it, or only when it is there. False when it has not
    // come (only without waiting) or the helper has ended.
    bool settleOwed(int fd, bool wait);
    std::vector<int>& freeOf(bool quick) REQUIRES(m_mutex);
    std::vector<int>& owingOf(bool quick) REQUIRES(m_mutex);
    // Sends `request` on `fd` and reads its answer, waiting at most `waitMs` for it (-1: no bound): ETIMEDOUT when
    // it did not come (the channel then owes it), ECONNRESET when the helper has ended, EBADMSG when it does not
    // decode.
    Result<owner_lookup::Reply> exchange(int fd, const owner_lookup::Request& request, int waitMs);
    // Sends `request` on `fd`, without waiting: ECONNRESET when the helper has ended, EINVAL when it does not encode.
    Status send(int fd, const owner_lookup::Request& request);
    // The answer `received` bytes of `answer` hold, for a question of `kind`.
    Result<owner_lookup::Reply> decode(
        owner_lookup::Kind kind, const std::vector<uint8_t>& answer, ssize_t received) const;
    void ended();
    // A holder's answer as the finder wants it; its marks go to the thread's slot for marks().
    Result<std::optional<pid_t>> holderFrom(Result<owner_lookup::Reply> reply);

    const pid_t m_helper;
    const std::vector<UniqueFd> m_channels;
    const std::size_t m_quickCount;
    const std::chrono::milliseconds m_atOnceWait;
    Mutex m_mutex;
    CondVar m_freed;
    std::vector<int> m_free GUARDED_BY(m_mutex);
    std::vector<int> m_freeQuick GUARDED_BY(m_mutex);
    // Channels that owe the answer to a question given up on, by pool.
    std::vector<int> m_owing GUARDED_BY(m_mutex);
    std::vector<int> m_owingQuick GUARDED_BY(m_mutex);
    bool m_ended GUARDED_BY(m_mutex) = false;
    std::function<void()> m_onEnded GUARDED_BY(m_mutex);
};

// The helper's side: answers the questions arriving on `channel` with `finder` (an in-process one) until the
// channel closes. A question that does not decode ends the channel. Never throws.
void ServeOwnerLookups(int channel, SocketProcessFinder& finder);

// The answer to one question, for tests and the fuzz target's round trip.
owner_lookup::Reply AnswerOwnerLookup(const owner_lookup::Request& request, SocketProcessFinder& finder);

// Starts the helper: forks this process (which must not have started any thread yet), and the child keeps only
// CAP_SYS_PTRACE and CAP_DAC_READ_SEARCH (with no_new_privs), runs as `account` when one is given (which takes
// CAP_SETUID and CAP_SETGID here), is not dumpable (so that nobody, the engine under the same account included,
// may attach to it or read its memory), closes every descriptor but its channels and standard error, ends with this
// process (PR_SET_PDEATHSIG) and serves `channels` questions at once, `quickChannels` of them for the questions
// that never read every process. `arguments` (argv of main) are overwritten
// in the child, so that its command line reads "corvantis-owner-lookup" and it is not taken for the engine.
Result<std::shared_ptr<OwnerLookupClient>> StartOwnerLookupHelper(const std::optional<EngineAccount>& account, int argc,
    char** argv, std::size_t channels = 5, std::size_t quickChannels = 2);

} // namespace corvantis
