#pragma once
// What one on-demand scan may spend, and how a scan that stopped short says so. A scan walks
// trees a user controls: each has a bound on what it reads and, for the automatic scan, on its
// time, and it stops when the one who asked for it has gone.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hv::scanner {

// Bytes one scan reads at most, over all its files.
inline constexpr std::uint64_t kScanByteBudget = std::uint64_t{256} << 20;
// How long the automatic scan runs at most.
inline constexpr std::chrono::seconds kAutoScanTimeBudget{60};

inline constexpr std::string_view kBytesSpentReason = "the scan's budget of 268435456 bytes read was spent";
inline constexpr std::string_view kTimeSpentReason = "the scan's budget of 60 s was spent";

// "Too many files under <path>: more than <n>": a walk that stopped at its entry bound.
inline std::string too_many_files_message(std::string_view path, std::size_t bound) {
    return "Too many files under " + std::string(path) + ": more than " + std::to_string(bound);
}

// "Scan incomplete under <path>: <reason>": a scan that left part of a tree out.
inline std::string incomplete_message(std::string_view path, std::string_view reason) {
    return "Scan incomplete under " + std::string(path) + ": " + std::string(reason);
}

// What a scan may spend; one per scan, shared by its roots.
struct ScanLimits {
    std::uint64_t max_bytes = kScanByteBudget;
    // None: no bound on time.
    std::optional<std::chrono::steady_clock::duration> max_time;
    // Set (by another thread) once nobody waits for the result: the scan stops at the next file.
    std::shared_ptr<const std::atomic<bool>> stop;

    bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }
};

}  // namespace hv::scanner
