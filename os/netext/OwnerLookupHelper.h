#pragma once

#include "os/netext/OwnerLookupCodec.h"
#include "os/netext/ProcessIdentityCache.h"
#include "platform/EngineAccount.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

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
};

// The engine's side of the owner lookup helper: asks the helper process over its channels (SOCK_SEQPACKET socket
// pairs, one question in flight on each; a caller waits for a free one). The first `quickChannels` carry only the
// questions that never read every process (KnownHolderOf, MarksOf), so that the listener's thread, which asks those
// alone, never waits behind a walk of /proc. The marks that come with a holder's
// answer serve the next marks() of that process on the same thread, so that naming a known process costs one
// question. When the helper has ended, every question fails (ECONNRESET) and `onEnded` runs once.
//
// Thread-safe.
class OwnerLookupClient final : public SocketHolders {
public:
    OwnerLookupClient(std::vector<UniqueFd> channels, pid_t helper, std::size_t quickChannels = 0);
    ~OwnerLookupClient() override;
    OwnerLookupClient(const OwnerLookupClient&) = delete;
    OwnerLookupClient& operator=(const OwnerLookupClient&) = delete;

    Result<std::optional<pid_t>> lookUp(uid_t uid, uint64_t inode, bool everyone = false) override;
    std::optional<pid_t> knownHolder(uid_t uid, uint64_t inode, std::size_t processes) override;
    Result<ProcessMarks> marks(pid_t pid) override;

    // Runs once, on the thread that noticed, when the helper has ended (its channel closed or broken).
    void setOnEnded(std::function<void()> onEnded);
    // The helper's pid (0 when the channels were given without one, in tests).
    pid_t helperPid() const { return m_helper; }

    // One question and its answer, as sent and received: the codec's errors are EBADMSG, a helper that has
    // ended ECONNRESET.
    Result<owner_lookup::Reply> ask(const owner_lookup::Request& request);

private:
    int acquire(bool quick);
    void release(int fd, bool quick);
    void ended();
    // A holder's answer as the finder wants it; its marks go to the thread's slot for marks().
    Result<std::optional<pid_t>> holderFrom(Result<owner_lookup::Reply> reply);

    const pid_t m_helper;
    const std::vector<UniqueFd> m_channels;
    const std::size_t m_quickCount;
    Mutex m_mutex;
    CondVar m_freed;
    std::vector<int> m_free GUARDED_BY(m_mutex);
    std::vector<int> m_freeQuick GUARDED_BY(m_mutex);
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
