#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>

namespace corvantis {

// A set of at most `capacity` keys that, when full, makes room by forgetting the key used longest ago: what was
// just remembered is never the one to go, however the keys sort. Used to bound what a flow remembers of what it
// sent, so that an application that sends without end cannot grow it without end.
//
// Not thread-safe: owned by one queue or guarded by its owner's lock.
template <typename Key> class RecentlyUsed {
public:
    explicit RecentlyUsed(std::size_t capacity)
        : m_capacity(capacity)
    {
    }

    // Enters `key`, or marks it used now when it is already in.
    void remember(const Key& key)
    {
        if (const auto it = m_index.find(key); it != m_index.end()) {
            m_order.splice(m_order.end(), m_order, it->second);
            return;
        }
        if (m_capacity == 0)
            return;
        if (m_index.size() >= m_capacity) {
            m_index.erase(m_order.front());
            m_order.pop_front();
        }
        m_order.push_back(key);
        m_index.emplace(key, std::prev(m_order.end()));
    }
    bool contains(const Key& key) const { return m_index.count(key) > 0; }
    // True when `key` was in.
    bool erase(const Key& key)
    {
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        m_order.erase(it->second);
        m_index.erase(it);
        return true;
    }
    bool empty() const { return m_index.empty(); }

private:
    std::size_t m_capacity;
    std::list<Key> m_order; // used longest ago first
    std::map<Key, typename std::list<Key>::iterator> m_index;
};

} // namespace corvantis
