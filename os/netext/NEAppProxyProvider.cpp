/*
 * Gives default provider operations that answer at once, and the provider's calls on the system.
 * Those calls record their outcome under one mutex and hand it to the host's SystemSide functions.
 * setSystemSide replaces those functions. The host reads back the applied settings and the cancel
 * state through the const getters.
 */
#include "os/netext/NEAppProxyProvider.h"

namespace corvantis {

void NEAppProxyProvider::handleAppMessage(const std::vector<uint8_t>&, MessageCompletion completion)
{
    if (completion)
        completion(std::nullopt);
}

void NEAppProxyProvider::sleep(std::function<void()> completion)
{
    if (completion)
        completion();
}

void NEAppProxyProvider::wake()
{
}

void NEAppProxyProvider::cancelProxyWithError(std::optional<FlowError> error)
{
    // The callback is copied under the lock but called after the lock is released. So the system's
    // callback never runs while m_mutex is held, and it may call the provider's locked members.
    std::function<void(std::optional<FlowError>)> cancelled;
    {
        MutexLock lock(m_mutex);
        m_cancelled = true;
        m_cancelError = error;
        cancelled = m_side.cancelled;
    }
    if (cancelled)
        cancelled(std::move(error));
}

void NEAppProxyProvider::setTunnelNetworkSettings(
    std::optional<NETransparentProxyNetworkSettings> settings, Completion completion)
{
    std::function<std::optional<FlowError>(const std::optional<NETransparentProxyNetworkSettings>&)> apply;
    {
        MutexLock lock(m_mutex);
        apply = m_side.applySettings;
    }
    // With no applySettings function the settings count as accepted. Settings that are refused
    // leave the previously applied ones in m_applied.
    std::optional<FlowError> error = apply ? apply(settings) : std::nullopt;
    if (!error) {
        MutexLock lock(m_mutex);
        m_applied = std::move(settings);
    }
    if (completion)
        completion(std::move(error));
}

void NEAppProxyProvider::setSystemSide(SystemSide side)
{
    MutexLock lock(m_mutex);
    m_side = std::move(side);
}

std::optional<NETransparentProxyNetworkSettings> NEAppProxyProvider::appliedSettings() const
{
    MutexLock lock(m_mutex);
    return m_applied;
}

bool NEAppProxyProvider::wasCancelled() const
{
    MutexLock lock(m_mutex);
    return m_cancelled;
}

std::optional<FlowError> NEAppProxyProvider::cancelError() const
{
    MutexLock lock(m_mutex);
    return m_cancelError;
}

} // namespace corvantis
