#pragma once
// Group commit for high-rate appends: entries added by any thread join one batch, which is
// handed to the commit function every `interval` after its first entry, as soon as it holds
// `max_entries`, or at flush(). Batches are committed one at a time, in the order the entries
// came. A caller that finds four full batches waiting commits them itself, so memory stays
// bounded when the committer falls behind.
//
// The commit function runs on the group's own thread or on a caller of flush()/add(); it must
// not call flush() or add() on its own group. An exception it throws is logged at ERROR with its
// cause and ends that batch only: the group goes on with the next.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/guarded.hpp"

namespace hv::store {

template <class Entry>
class GroupCommit {
public:
    using CommitFn = std::function<void(std::vector<Entry>&)>;
    struct Options {
        std::chrono::milliseconds interval{10};
        size_t max_entries = 1000;
    };

    explicit GroupCommit(CommitFn commit, Options options = {}) : commit_(std::move(commit)), options_(options) {
        if (options_.max_entries == 0) options_.max_entries = 1;
        thread_ = std::thread([this] { run_guarded("group commit", [this] { run(); }); });
    }
    ~GroupCommit() { stop(); }
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    void add(Entry entry) {
        bool inline_commit = false;
        {
            std::lock_guard lock(mu_);
            const bool first = pending_.empty();
            if (first) first_at_ = std::chrono::steady_clock::now();
            pending_.push_back(std::move(entry));
            // The first entry wakes the thread to time its batch; a full batch, to commit it now.
            if (first || pending_.size() >= options_.max_entries) cv_.notify_one();
            inline_commit = stopped_ || pending_.size() >= 4 * options_.max_entries;
        }
        if (inline_commit) flush();
    }

    // Commits everything added before the call, on the calling thread; returns when it is done.
    void flush() {
        std::lock_guard commit_lock(commit_mu_);
        for (;;) {
            std::vector<Entry> batch;
            {
                std::lock_guard lock(mu_);
                if (pending_.empty()) return;
                const size_t n = std::min(pending_.size(), options_.max_entries);
                if (n == pending_.size()) {
                    batch.swap(pending_);
                    // The adders go on in the slots of an earlier batch instead of growing a
                    // new vector for every batch.
                    pending_.swap(spare_);
                } else {
                    batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + n));
                    pending_.erase(pending_.begin(), pending_.begin() + n);
                    first_at_ = std::chrono::steady_clock::now();
                }
            }
            try {
                commit_(batch);
            } catch (...) {
                log_thread_failure("group commit", std::current_exception());
            }
            batch.clear();
            if (batch.capacity() <= 2 * options_.max_entries) {
                std::lock_guard lock(mu_);
                if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
            }
        }
    }

    // Commits what is left and ends the group's thread; later adds commit at once.
    void stop() {
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            stopped_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
        flush();
    }

    size_t pending() const {
        std::lock_guard lock(mu_);
        return pending_.size();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
            if (stopped_) return;
            cv_.wait_until(lock, first_at_ + options_.interval,
                           [&] { return stopped_ || pending_.empty() || pending_.size() >= options_.max_entries; });
            if (stopped_) return;
            if (pending_.empty()) continue;
            lock.unlock();
            flush();
            lock.lock();
        }
    }

    CommitFn commit_;
    Options options_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Entry> pending_;
    std::vector<Entry> spare_;  // always empty: the slots of a committed batch, for pending_ to take
    std::chrono::steady_clock::time_point first_at_{};
    bool stopped_ = false;
    std::mutex commit_mu_;  // taken before mu_
    std::thread thread_;
};

}  // namespace hv::store
