// The judge's dataset writer: line format, rotation at the cap, the bounded queue, the writer's
// failures, and private files that are never reached through a link.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analyzer/dataset.hpp"
#include "common/log.hpp"
#include "support/temp.hpp"

namespace hv::analyzer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TrainingRecord record(std::string prompt, std::optional<TeacherLabel> teacher = std::nullopt) {
    TrainingRecord r;
    r.ts = "2026-01-02T03:04:05.000Z";
    r.heuristic_score = 55;
    r.prompt = std::move(prompt);
    r.teacher = std::move(teacher);
    return r;
}

size_t line_count(const fs::path& p) {
    const std::string text = test::read_file(p);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits until the file holds `n` lines (the writer is a thread of its own).
bool wait_lines(const fs::path& p, size_t n) {
    for (int i = 0; i < 2000; ++i) {
        if (line_count(p) >= n) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(Dataset, LineFormat) {
    EXPECT_EQ(dataset_line(record("p")),
              R"({"schema":1,"ts":"2026-01-02T03:04:05.000Z","heuristic_score":55,"prompt":"p","teacher":null})");
    const std::string prompt = "a \"quoted\" \\ line\nnext é ✓";
    const std::string line = dataset_line(record(prompt, TeacherLabel{"ollama", "gemma3:4b", 62, "alert", "why"}));
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["prompt"], prompt);
    EXPECT_EQ(j["teacher"].dump(),
              R"({"action":"alert","explanation":"why","model":"gemma3:4b","risk_score":62,"source":"ollama"})");
    EXPECT_TRUE(line.ends_with(
        R"("teacher":{"source":"ollama","model":"gemma3:4b","risk_score":62,"action":"alert","explanation":"why"}})"));
    // Invalid UTF-8 never makes the line fail.
    EXPECT_EQ(nlohmann::json::parse(dataset_line(record("x\xC0\xAFy")))["prompt"], "x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

TEST(Dataset, RotatesExactlyWhenSizePlusLineExceedsTheCap) {
    const std::string line = dataset_line(record("p")) + "\n";
    for (const bool fits : {true, false}) {
        test::TempDir dir("hv-ds");
        const auto path = dir / "security-graph.jsonl";
        test::write_file(path, "0123456789\n");
        const uint64_t cap = 11 + line.size() - (fits ? 0 : 1);
        {
            auto ex = DatasetExporter::spawn(path, cap);
            ASSERT_TRUE(ex) << ex.error().to_string();
            ASSERT_TRUE((*ex)->offer(record("p")));
            for (int i = 0; i < 2000 && test::read_file(path).find("prompt") == std::string::npos; ++i)
                std::this_thread::sleep_for(5ms);
        }
        const auto rotated = dir / "security-graph.jsonl.1";
        if (fits) {
            EXPECT_EQ(test::read_file(path), "0123456789\n" + line);
            EXPECT_FALSE(fs::exists(rotated));
        } else {
            EXPECT_EQ(test::read_file(path), line);
            EXPECT_EQ(test::read_file(rotated), "0123456789\n");
        }
    }
}

TEST(Dataset, CapZeroKeepsNewestAndOneRotation) {
    test::TempDir dir("hv-ds");
    const auto path = dir / "d.jsonl";
    auto ex = DatasetExporter::spawn(path, 0);
    ASSERT_TRUE(ex);
    for (const char* p : {"a", "b", "c"}) {
        ASSERT_TRUE((*ex)->offer(record(p)));
        for (int i = 0; i < 2000 && test::read_file(path).find(std::string("\"prompt\":\"") + p) == std::string::npos; ++i)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(test::read_file(path), dataset_line(record("c")) + "\n");
    EXPECT_EQ(test::read_file(dir / "d.jsonl.1"), dataset_line(record("b")) + "\n");
    EXPECT_EQ(rotated_path("/x/name"), fs::path("/x/name.jsonl.1"));
}

TEST(Dataset, FailedRenameTruncatesInstead) {
    test::TempDir dir("hv-ds");
    const auto path = dir / "d.jsonl";
    test::write_file(path, "old\n");
    // A non-empty directory in the rotated file's place makes the rename fail.
    test::write_file(dir / "d.jsonl.1" / "keep", "x");
    log::Capture cap(true);
    auto ex = DatasetExporter::spawn(path, 4);
    ASSERT_TRUE(ex);
    ASSERT_TRUE((*ex)->offer(record("p")));
    ASSERT_TRUE(wait_lines(path, 1));
    for (int i = 0; i < 200 && test::read_file(path) == "old\n"; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(test::read_file(path), dataset_line(record("p")) + "\n");
    auto warns = cap.find("dataset exporter: rotate failed; truncating instead");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
}

TEST(Dataset, QueueKeeps2048ForABlockedWriter) {
    test::TempDir dir("hv-ds");
    const auto path = dir / "d.jsonl";
    // Shared with the detached writer, which may still call the hook after the test.
    struct Hold {
        std::mutex mu;
        std::condition_variable cv;
        bool held = true;
    };
    auto hold = std::make_shared<Hold>();
    DatasetExporter::Options opt;
    opt.before_record = [hold] {
        std::unique_lock lk(hold->mu);
        hold->cv.wait(lk, [&] { return !hold->held; });
    };
    auto ex = DatasetExporter::spawn(path, uint64_t{1} << 30, opt);
    ASSERT_TRUE(ex);
    size_t accepted = 0;
    for (int i = 0; i < 2049; ++i) accepted += (*ex)->offer(record(std::to_string(i))) ? 1 : 0;
    EXPECT_EQ(accepted, 2048u);
    {
        std::lock_guard lk(hold->mu);
        hold->held = false;
    }
    hold->cv.notify_all();
    ASSERT_TRUE(wait_lines(path, 2048));
    EXPECT_EQ(line_count(path), 2048u);
}

TEST(Dataset, PrivateDirectoryAndFileNoLinks) {
    test::TempDir dir("hv-ds");
    log::Capture cap(true);
    {
        const auto path = dir / "made" / "deeper" / "d.jsonl";
        auto ex = DatasetExporter::spawn(path, 1000);
        ASSERT_TRUE(ex);
        ASSERT_TRUE((*ex)->offer(record("p")));
        ASSERT_TRUE(wait_lines(path, 1));
        EXPECT_EQ(test::mode_of(dir / "made"), 0700u);
        EXPECT_EQ(test::mode_of(dir / "made" / "deeper"), 0700u);
        EXPECT_EQ(test::mode_of(path), 0600u);
        auto capturing = cap.find("dataset exporter: capturing distillation pairs");
        ASSERT_EQ(capturing.size(), 1u);
        EXPECT_EQ(*capturing[0].field("max_bytes"), "1000");
    }
    {
        const auto path = dir.write("existing.jsonl", "");
        ::chmod(path.c_str(), 0644);
        auto ex = DatasetExporter::spawn(path, 1000);
        ASSERT_TRUE((*ex)->offer(record("p")));
        ASSERT_TRUE(wait_lines(path, 1));
        EXPECT_EQ(test::mode_of(path), 0600u);
    }
    {
        const auto target = dir.write("target", "");
        fs::create_symlink(target, dir / "link.jsonl");
        auto ex = DatasetExporter::spawn(dir / "link.jsonl", 1000);
        ASSERT_TRUE(ex);
        for (int i = 0; i < 2000 && !cap.contains("dataset exporter: cannot open file; disabling"); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(cap.contains("dataset exporter: cannot open file; disabling"));
        // The writer is gone: offers are dropped and the link's target is untouched.
        EXPECT_FALSE((*ex)->offer(record("p")));
        EXPECT_EQ(test::read_file(target), "");
    }
    // A parent that cannot be made fails the spawn.
    dir.write("file", "");
    EXPECT_FALSE(DatasetExporter::spawn(dir / "file" / "sub" / "d.jsonl", 1000));
}

}  // namespace
}  // namespace hv::analyzer
