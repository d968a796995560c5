#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace corvantis {

// The rows of a list that may lose many scattered runs of rows in one update (connections closing between open
// ones), removed in one pass instead of one pass per run.
//
// Erasing a run from the middle of a vector moves every row below it, once per run. removeUnkept() instead sets
// the rows it has passed aside (in reverse), so that each run is cut from the end; while it runs, the rows are
// those still in place followed by those set aside, backwards, which is exactly the order a view asked between
// two cuts must see. Each row kept is moved a small constant number of times, whatever the number of runs.
//
// Thread-safety: none; the owner's thread only.
template <typename Row> class RunRemovingRows final {
public:
    // The rows, to read and change outside removeUnkept().
    std::vector<Row>& rows() { return m_rows; }
    const std::vector<Row>& rows() const { return m_rows; }

    // The number of rows, and the row at `index` (which must be in range), also from inside removeUnkept()'s
    // announcements.
    std::size_t size() const { return m_rows.size() + m_passed.size(); }
    const Row& at(std::size_t index) const
    {
        if (index < m_rows.size())
            return m_rows[index];
        return m_passed.at(m_passed.size() - 1 - (index - m_rows.size()));
    }

    // Removes each row whose entry in `keep` (one per row) is false, one contiguous run at a time from the bottom
    // up: `removing(first, last)` is called before the run of rows first..last goes and `removed()` after, as a
    // list model announces its rows. The rows kept stay in their order. Returns the number of rows removed.
    template <typename Removing, typename Removed>
    std::size_t removeUnkept(const std::vector<bool>& keep, Removing removing, Removed removed)
    {
        std::size_t count = 0;
        m_passed.reserve(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)));
        for (std::size_t end = m_rows.size(); end > 0;) {
            if (keep[end - 1]) {
                m_passed.push_back(std::move(m_rows.back()));
                m_rows.pop_back();
                --end;
                continue;
            }
            std::size_t first = end - 1;
            while (first > 0 && !keep[first - 1])
                --first;
            removing(first, end - 1);
            m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(first), m_rows.end());
            removed();
            count += end - first;
            end = first;
        }
        std::reverse(m_passed.begin(), m_passed.end());
        m_rows = std::move(m_passed);
        m_passed = {};
        return count;
    }

private:
    std::vector<Row> m_rows;
    std::vector<Row> m_passed; // the rows removeUnkept() has passed, last row first; empty outside it
};

} // namespace corvantis
