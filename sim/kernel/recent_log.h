// What a listener on the bench keeps of what it saw, for the tests and the
// monitor to read, in a session that may last for hours: since it was made
// or cleared, everything up to twice `kept` items and then at least the
// newest `kept` (the older half goes at once, so that each item is moved a
// bounded number of times); or, told not to keep, nothing. The count of
// everything seen goes on either way.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace sim {

template <typename T>
class RecentLog {
public:
    explicit RecentLog(size_t kept) : kept_(kept) {}

    void add(T item) {
        ++count_;
        if (!keep_) return;
        if (items_.size() >= 2 * kept_)
            items_.erase(items_.begin(), items_.end() - static_cast<std::ptrdiff_t>(kept_));
        items_.push_back(std::move(item));
    }
    const std::vector<T>& items() const { return items_; }
    // The newest item kept, to be completed in place; null when none is.
    T* newest() { return items_.empty() ? nullptr : &items_.back(); }
    // Seen since made or cleared, kept or not.
    size_t count() const { return count_; }
    void clear() {
        items_.clear();
        count_ = 0;
    }
    // false: nothing is kept from now on (what was kept goes).
    void keep(bool keep) {
        keep_ = keep;
        if (!keep) std::vector<T>().swap(items_);
    }

private:
    size_t kept_;
    bool keep_ = true;
    size_t count_ = 0;
    std::vector<T> items_;
};

}  // namespace sim
