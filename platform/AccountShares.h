#pragma once

#include "platform/Mutex.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <unordered_map>

namespace corvantis {

// What the machine's accounts (user ids) hold of a pool that has a limit: connections, descriptors, pending
// lookups. An account may hold at most its share of the limit while another account asks for some too: one that
// holds some now, or asked (took, or was refused) within the last `presence`. Alone, an account may hold the
// whole limit: a single-user machine, or root on a machine where no other account connects, loses nothing. The
// limit of the whole pool is its caller's to check; this tells only whether an account is over its share.
//
// What an account already holds when another starts to ask is never taken back: it gets nothing more over its
// share until it has given enough back.
//
// Thread-safe.
class AccountShares final {
public:
    // `share`: the part of a limit one account may hold while another asks (0 < share <= 1); `presence`: how long
    // an account that asked counts as asking.
    AccountShares(double share, std::chrono::milliseconds presence);
    AccountShares(const AccountShares&) = delete;
    AccountShares& operator=(const AccountShares&) = delete;

    // Takes `count` for `account`, unless it would then hold more than its share of `limit` while another
    // account asks: false then, and nothing is taken. Either way the account has asked.
    bool take(uid_t account, std::size_t limit, std::size_t count = 1);
    // Gives back what take took.
    void give(uid_t account, std::size_t count = 1);

    // What `account` holds, and its share of `limit` (at least 1).
    std::size_t held(uid_t account) const;
    std::size_t shareOf(std::size_t limit) const;
    double share() const;
    void setShare(double share);

private:
    struct Account {
        std::size_t held = 0;
        std::chrono::steady_clock::time_point asked;
    };
    bool anotherAsks(uid_t account, std::chrono::steady_clock::time_point now) REQUIRES(m_mutex);

    std::size_t shareOfLocked(std::size_t limit) const REQUIRES(m_mutex);

    const std::chrono::milliseconds m_presence;
    mutable Mutex m_mutex;
    double m_share GUARDED_BY(m_mutex);
    std::unordered_map<uid_t, Account> m_accounts GUARDED_BY(m_mutex);
};

} // namespace corvantis
