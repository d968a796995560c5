/*
 * Tracks, under one mutex, what each uid holds and when it last asked. take() refuses only when
 * the account would go past its share while another account is present. anotherAsks() decides
 * presence and forgets absent, empty accounts as it scans.
 */
#include "platform/AccountShares.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace corvantis {

namespace {

double SaneShare(double share)
{
    // Clamps the share to [0, 1]; a NaN or infinite share becomes 1, the whole limit.
    return std::isfinite(share) ? std::clamp(share, 0.0, 1.0) : 1.0;
}

} // namespace

AccountShares::AccountShares(double share, std::chrono::milliseconds presence)
    : m_presence(presence)
    , m_share(SaneShare(share))
{
}

double AccountShares::share() const
{
    MutexLock lock(m_mutex);
    return m_share;
}

void AccountShares::setShare(double share)
{
    MutexLock lock(m_mutex);
    m_share = SaneShare(share);
}

std::size_t AccountShares::shareOf(std::size_t limit) const
{
    MutexLock lock(m_mutex);
    return shareOfLocked(limit);
}

std::size_t AccountShares::shareOfLocked(std::size_t limit) const
{
    // Computes floor(limit * share), at least 1 and at most limit. Limit 10 with share 0.25 gives
    // 2, and share 0 still gives 1.
    const double part = std::floor(static_cast<double>(limit) * m_share);
    return std::max<std::size_t>(1, part >= static_cast<double>(limit) ? limit : static_cast<std::size_t>(part));
}

bool AccountShares::anotherAsks(uid_t account, std::chrono::steady_clock::time_point now)
{
    bool asks = false;
    // Accounts that hold nothing and have not asked for a while are forgotten on the way.
    for (auto it = m_accounts.begin(); it != m_accounts.end();) {
        const bool present = it->second.held > 0 || now - it->second.asked < m_presence;
        if (it->first != account && present)
            asks = true;
        // The asking account is kept even when it counts as absent, because take() still holds a
        // reference to its entry.
        it = present || it->first == account ? std::next(it) : m_accounts.erase(it);
    }
    return asks;
}

bool AccountShares::take(uid_t account, std::size_t limit, std::size_t count)
{
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(m_mutex);
    Account& own = m_accounts[account];
    own.asked = now;
    // With share 0.5 of limit 4, the share is 2. An account holding 2 is refused a third while
    // another is present, but alone it gets it.
    if (own.held + count > shareOfLocked(limit) && anotherAsks(account, now))
        return false;
    own.held += count;
    return true;
}

void AccountShares::give(uid_t account, std::size_t count)
{
    MutexLock lock(m_mutex);
    const auto found = m_accounts.find(account);
    if (found == m_accounts.end())
        return;
    // Gives back at most what is held, so the count never wraps below zero.
    found->second.held -= std::min(count, found->second.held);
}

std::size_t AccountShares::held(uid_t account) const
{
    MutexLock lock(m_mutex);
    const auto found = m_accounts.find(account);
    return found == m_accounts.end() ? 0 : found->second.held;
}

} // namespace corvantis
