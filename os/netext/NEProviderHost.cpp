/*
 * Holds the process's providers in a map keyed by kind, each entry with its provider and session
 * status. start and stop move the status through Connecting or Disconnecting, run the provider's
 * own start or stop, and set the final status from its completion; each status change is reported
 * to every observer. Factories, sinks, observers and providers are copied out under the mutex and
 * called after it is released. Flows from a source go only to proxies whose status is Connected.
 */
#include "os/netext/NEProviderHost.h"

namespace corvantis {

NEProviderHost& NEProviderHost::shared()
{
    // A function-local static is built once, on first use, even when several threads call at the
    // same time.
    static NEProviderHost host;
    return host;
}

void NEProviderHost::setFactories(ProxyFactory proxies, FilterFactory filter)
{
    MutexLock lock(m_mutex);
    m_proxies = std::move(proxies);
    m_filter = std::move(filter);
}

void NEProviderHost::addStatusObserver(StatusObserver observer)
{
    MutexLock lock(m_mutex);
    m_observers.push_back(std::move(observer));
}

void NEProviderHost::setSettingsSinks(ProxySettingsSink proxy, FilterSettingsSink filter)
{
    MutexLock lock(m_mutex);
    m_proxySettings = std::move(proxy);
    m_filterSettings = std::move(filter);
}

std::shared_ptr<NEFilterDataProvider> NEProviderHost::runningFilter() const
{
    MutexLock lock(m_mutex);
    const auto it = m_entries.find(ProviderKind::ContentFilter);
    return it != m_entries.end() && it->second.status == SessionStatus::Connected ? it->second.filter : nullptr;
}

void NEProviderHost::setStatus(ProviderKind kind, SessionStatus status)
{
    std::vector<StatusObserver> observers;
    {
        MutexLock lock(m_mutex);
        // operator[] makes a Disconnected entry for a kind not seen yet.
        m_entries[kind].status = status;
        // The observers are copied so they run outside the lock and may call back into the host.
        observers = m_observers;
    }
    for (const auto& observer : observers)
        observer(kind, status);
}

SessionStatus NEProviderHost::status(ProviderKind kind) const
{
    MutexLock lock(m_mutex);
    const auto it = m_entries.find(kind);
    return it == m_entries.end() ? SessionStatus::Disconnected : it->second.status;
}

std::shared_ptr<NEAppProxyProvider> NEProviderHost::proxyOf(ProviderKind kind, bool make)
{
    ProxyFactory factory;
    ProxySettingsSink settings;
    {
        MutexLock lock(m_mutex);
        if (auto existing = m_entries[kind].proxy)
            return existing;
        if (!make)
            return nullptr;
        factory = m_proxies;
        settings = m_proxySettings;
    }
    // The factory runs outside the lock, so two callers may both make a provider; the first one
    // stored below is kept and returned to both callers.
    std::shared_ptr<NEAppProxyProvider> made = factory ? factory(kind) : nullptr;
    // Once, when the provider is made: its settings go to the system, and a provider that cancels itself ends
    // its session.
    if (made) {
        NEAppProxyProvider::SystemSide side;
        if (settings)
            side.applySettings = [settings, kind](const std::optional<NETransparentProxyNetworkSettings>& applied) {
                return settings(kind, applied);
            };
        // Cancellation runs the host's stop for this kind, which sets Disconnecting and calls the
        // provider's stopProxy.
        side.cancelled = [this, kind](std::optional<FlowError>) { stop(kind, 0, nullptr); };
        made->setSystemSide(std::move(side));
    }
    MutexLock lock(m_mutex);
    Entry& entry = m_entries[kind];
    if (!entry.proxy)
        entry.proxy = std::move(made);
    return entry.proxy;
}

std::shared_ptr<NEAppProxyProvider> NEProviderHost::runningProxy(ProviderKind kind) const
{
    MutexLock lock(m_mutex);
    const auto it = m_entries.find(kind);
    return it != m_entries.end() && it->second.status == SessionStatus::Connected ? it->second.proxy : nullptr;
}

void NEProviderHost::start(ProviderKind kind, std::function<void(std::optional<FlowError>)> completion)
{
    // Only Connected is answered at once; any other status, Connecting included, goes through a
    // new start.
    if (status(kind) == SessionStatus::Connected) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    setStatus(kind, SessionStatus::Connecting);
    auto finish = [this, kind, completion](std::optional<FlowError> error) {
        setStatus(kind, error ? SessionStatus::Disconnected : SessionStatus::Connected);
        if (completion)
            completion(std::move(error));
    };
    if (kind == ProviderKind::ContentFilter) {
        std::shared_ptr<NEFilterDataProvider> filter;
        {
            MutexLock lock(m_mutex);
            Entry& entry = m_entries[kind];
            // The filter is made on its first start and kept across stops; its settings sink is
            // attached only when it is made, so sinks set later do not reach it.
            if (!entry.filter && m_filter) {
                entry.filter = m_filter();
                if (entry.filter && m_filterSettings)
                    entry.filter->setSettingsSink(m_filterSettings);
            }
            filter = entry.filter;
        }
        // finish returns void, so returning its call ends the start with Disconnected and this
        // error.
        if (!filter)
            return finish(FlowError { "", 0, "no provider of this kind" });
        return filter->startFilter(finish);
    }
    const auto proxy = proxyOf(kind, true);
    if (!proxy)
        return finish(FlowError { "", 0, "no provider of this kind" });
    // The DNS proxy names no settings of its own: the traffic it is to see is selected for it once it has started,
    // and a refusal fails its start as refused settings fail the transparent proxy's.
    ProxySettingsSink selection;
    if (kind == ProviderKind::DnsProxy) {
        MutexLock lock(m_mutex);
        selection = m_proxySettings;
    }
    // The start's completion counts once, whatever the provider does.
    auto once = std::make_shared<std::once_flag>();
    const std::weak_ptr<NEAppProxyProvider> started = proxy;
    proxy->startProxy([once, finish, selection, kind, started](std::optional<FlowError> error) {
        std::call_once(*once, [&] {
            // For the DNS proxy, a successful start is followed by the selection with empty
            // settings, and its error becomes the start's error.
            if (!error && selection)
                error = selection(kind, NETransparentProxyNetworkSettings {});
            // A refused selection stops the provider when it is still alive; if the provider is
            // gone, or the start itself failed, finish runs at once.
            const auto provider = error && selection ? started.lock() : nullptr;
            if (!provider)
                return finish(std::move(error));
            // The provider itself has started: it stops again, so that it does not run on unseen and a later
            // start begins it afresh.
            provider->stopProxy(0, [finish, error] { finish(error); });
        });
    });
}

void NEProviderHost::stop(ProviderKind kind, int reason, std::function<void()> completion)
{
    const SessionStatus current = status(kind);
    // For Disconnected, Invalid, Reasserting or Disconnecting, only the completion runs and the
    // status stays as it is.
    if (current != SessionStatus::Connected && current != SessionStatus::Connecting) {
        if (completion)
            completion();
        return;
    }
    setStatus(kind, SessionStatus::Disconnecting);
    auto done = [this, kind, completion] {
        setStatus(kind, SessionStatus::Disconnected);
        if (completion)
            completion();
    };
    if (kind == ProviderKind::ContentFilter) {
        std::shared_ptr<NEFilterDataProvider> filter;
        {
            MutexLock lock(m_mutex);
            filter = m_entries[kind].filter;
        }
        if (filter)
            return filter->stopFilter(reason, done);
        return done();
    }
    // proxyOf with make false never makes a provider, so stopping a kind that was never made only
    // moves the status.
    if (const auto proxy = proxyOf(kind, false))
        return proxy->stopProxy(reason, done);
    done();
}

void NEProviderHost::sendProviderMessage(
    const std::vector<uint8_t>& message, NEAppProxyProvider::MessageCompletion completion)
{
    // The transparent proxy is made here but not started; without a factory, or when the factory
    // makes nothing, the completion gets no reply.
    const auto proxy = proxyOf(ProviderKind::TransparentProxy, true);
    if (!proxy) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    proxy->handleAppMessage(message, std::move(completion));
}

void NEProviderHost::attachFlowSource(FlowSource& source)
{
    // For TCP, the transparent proxy is offered the flow first; only when it declines does the DNS
    // proxy see it, and then only for remote port 53.
    source.start({ [this](const NEAppProxyTCPFlowPtr& flow) {
                      if (const auto proxy = runningProxy(ProviderKind::TransparentProxy);
                          proxy && proxy->handleNewFlow(flow))
                          return true;
                      const auto dns = runningProxy(ProviderKind::DnsProxy);
                      return dns && flow->remoteEndpoint().port == "53" && dns->handleNewFlow(flow);
                  },
        [this](const NEAppProxyUDPFlowPtr& flow, const NWEndpoint& endpoint) {
            // UDP goes the other way: for port 53, a running DNS proxy decides alone, with no
            // fallback to the transparent proxy. Other endpoints, or port 53 with no DNS proxy
            // running, go to the transparent proxy.
            if (endpoint.port == "53") {
                if (const auto dns = runningProxy(ProviderKind::DnsProxy))
                    return dns->handleNewUDPFlow(flow, endpoint);
            }
            const auto proxy = runningProxy(ProviderKind::TransparentProxy);
            return proxy && proxy->handleNewUDPFlow(flow, endpoint);
        } });
}

} // namespace corvantis
