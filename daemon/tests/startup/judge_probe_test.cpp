// The judge's start-up probe as slm_startup_task runs it: per mode the log line, the backend
// label and whether the judge counts as usable; an empty Gemini key counts as none.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "analyzer/slm.hpp"
#include "common/log.hpp"
#include "config/vendor.hpp"
#include "pipeline/tasks.hpp"
#include "support/net.hpp"
#include "support/runtime.hpp"
#include "support/stub_server.hpp"

namespace hv::pipeline {
namespace {

using config::SlmMode;

struct ProbeCase {
    std::string name;
    SlmMode mode;
    std::optional<std::string> env_key;
    std::optional<std::string> file_key;
    std::optional<std::string> model_path;
    bool stub_up;  // local mode: a stub answering 200, else a closed port
    std::string line;
    log::Level level;
    std::optional<std::string> label;
    bool available;
};

class JudgeProbe : public ::testing::Test {
protected:
    void TearDown() override { config::vendor::set_ollama_origin_override(std::nullopt); }
    test::TestRuntime rt_{2, 2};
};

TEST_F(JudgeProbe, EachModeLogsAndLabels) {
    const ProbeCase cases[] = {
        {"off", SlmMode::Off, {}, {}, {}, false, "SLM analyzer disabled", log::Level::Info, std::nullopt, false},
        {"local closed port", SlmMode::Local, {}, {}, {}, false,
         "SLM local mode — ollama not reachable at 127.0.0.1:11434", log::Level::Warn, "gemma3:4b (ollama offline)", false},
        {"local up", SlmMode::Local, {}, {}, "llama3:8b", true, "SLM local mode — ollama connected", log::Level::Info,
         "llama3:8b", true},
        {"cloud empty env, no file key", SlmMode::Cloud, "", {}, {}, false,
         "SLM cloud mode — no GEMINI_API_KEY set (env var or config)", log::Level::Warn,
         "gemma-4-27b-it (no api key)", false},
        {"cloud empty env and file key", SlmMode::Cloud, "", "", {}, false,
         "SLM cloud mode — no GEMINI_API_KEY set (env var or config)", log::Level::Warn,
         "gemma-4-27b-it (no api key)", false},
        {"cloud file key", SlmMode::Cloud, "", "AIza-file", {}, false, "SLM cloud mode — Gemini API configured",
         log::Level::Info, "gemma-4-27b-it", true},
        {"cloud env key", SlmMode::Cloud, "AIza-env", {}, {}, false, "SLM cloud mode — Gemini API configured",
         log::Level::Info, "gemma-4-27b-it", true},
        {"edge without a model", SlmMode::Edge, {}, {}, {}, false,
         "SLM edge mode — security brain not loaded (see earlier warning)", log::Level::Warn,
         "functiongemma-hv (unavailable)", false},
    };
    for (const auto& c : cases) {
        test::StubServer stub;
        stub.on("GET", "/api/tags", test::StubReply{200, {}, R"({"models":[]})"});
        const test::ReservedPort nobody_listens;
        config::vendor::set_ollama_origin_override(c.stub_up ? stub.url("") : "http://" + nobody_listens.addr());
        config::SlmConfig cfg;
        cfg.mode = c.mode;
        cfg.gemini_api_key = c.file_key;
        cfg.model_path = c.model_path;
        cfg.edge_model_path = "/nonexistent/security-brain.litertlm";
        analyzer::SlmAnalyzer::Options opt;
        opt.blocking = rt_.blocking();
        opt.getenv = [key = c.env_key](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "GEMINI_API_KEY") return key;
            return std::nullopt;
        };
        auto judge = std::make_shared<analyzer::SlmAnalyzer>(cfg, std::move(opt));
        log::Capture cap(true);
        rt_.run(slm_startup_task(judge));
        const auto lines = cap.find(c.line);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].level, c.level) << c.name;
        EXPECT_EQ(judge->model_label(), c.label) << c.name;
        EXPECT_EQ(judge->available(), c.available) << c.name;
        // The Gemini key never counts when empty, for the probe and for the requests alike.
        if (c.mode == SlmMode::Cloud && !c.available) EXPECT_FALSE(judge->gemini_key().has_value()) << c.name;
        for (const auto& r : cap.records()) EXPECT_EQ(r.line.find("AIza-"), std::string::npos) << r.line;
    }
}

}  // namespace
}  // namespace hv::pipeline
