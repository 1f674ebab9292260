#pragma once
// The judge's training dataset: one JSON line per judged prompt, written by a thread of its own
// ("hv-dataset") into one file that is rotated once to "<stem>.jsonl.1" when it would pass its cap.
// Offering a record never waits: a full queue (2,048 records) or an ended writer loses it silently.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace hv::analyzer {

struct TeacherLabel {
    std::string source;  // "ollama", "gemini", "edge"
    std::string model;
    uint32_t risk_score = 0;
    std::string action;  // "allow", "alert", "block"
    std::string explanation;
    bool operator==(const TeacherLabel&) const = default;
};

struct TrainingRecord {
    uint32_t schema = 1;
    std::string ts;
    uint32_t heuristic_score = 0;
    std::string prompt;
    std::optional<TeacherLabel> teacher;
    bool operator==(const TrainingRecord&) const = default;
};

// The compact JSON line of a record, without its line feed. Invalid UTF-8 in a text is replaced
// (U+FFFD), so this never fails.
std::string dataset_line(const TrainingRecord& record);

// "<dir>/<stem>.jsonl.1" for "<dir>/<stem>.jsonl".
std::filesystem::path rotated_path(const std::filesystem::path& path);

inline constexpr std::size_t kDatasetQueueCapacity = 2048;

class DatasetExporter {
public:
    struct Options {
        // Runs on the writer thread before it takes each record (tests hold the writer with it).
        std::function<void()> before_record;
    };

    // Creates the missing parent directories (0700) and starts the detached writer thread.
    static Result<std::shared_ptr<DatasetExporter>> spawn(std::filesystem::path path, uint64_t max_bytes) {
        return spawn(std::move(path), max_bytes, Options{});
    }
    static Result<std::shared_ptr<DatasetExporter>> spawn(std::filesystem::path path, uint64_t max_bytes,
                                                          Options options);

    DatasetExporter(const DatasetExporter&) = delete;
    DatasetExporter& operator=(const DatasetExporter&) = delete;
    // Closes the queue: the writer writes what is queued and ends.
    ~DatasetExporter();

    // False when the queue is full or the writer has ended (the record is dropped).
    bool offer(TrainingRecord record);

    struct Queue;

private:
    explicit DatasetExporter(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<Queue> queue_;
};

}  // namespace hv::analyzer
