// The configuration reload in process: which files are applied, which keep the running settings
// (nothing reaches the SIEM, the DLP engine or the kernel channel then), and the merging of
// reload requests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async.hpp"
#include "common/log.hpp"
#include "ebpf_loader/command.hpp"
#include "pipeline/config_reload.hpp"
#include "secrets/dlp.hpp"
#include "siem/siem.hpp"
#include "support/temp.hpp"

namespace hv::pipeline {
namespace {

namespace fs = std::filesystem;
using ebpf_loader::EbpfCommand;

constexpr std::string_view kSiemFile =
    "[siem]\nsyslog_host = \"127.0.0.1\"\nsyslog_port = 5514\n\n"
    "[dlp]\nenabled = true\nenforce = false\n\n"
    "[[dlp.key_routes]]\nenv_var = \"HV_RELOAD_TEST_KEY\"\ndestination = \"api.example.test\"\n";

class Reload : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = async::make_queue<EbpfCommand>(io_.get_executor(), ebpf_loader::kCommandChannelCapacity);
        slot_.fill(std::move(tx));
        kernel_ = std::move(rx);
        siem_ = siem::SiemForwarder::create(io_.get_executor(), {});
    }

    std::vector<EbpfCommand> kernel_commands() {
        std::vector<EbpfCommand> out;
        while (auto c = kernel_.try_receive()) out.push_back(std::move(*c));
        return out;
    }

    fs::path write(std::string_view name, std::string_view bytes) { return dir_.write(std::string(name), std::string(bytes)); }

    test::TempDir dir_{"hv-reload"};
    boost::asio::io_context io_;
    ebpf_loader::EbpfCommandSlot slot_;
    async::Receiver<EbpfCommand> kernel_;
    std::shared_ptr<siem::SiemForwarder> siem_;
    secrets::DlpEngine dlp_;
    test::EnvGuard key_{"HV_RELOAD_TEST_KEY", "sk-reload-test-0123456789"};
};

TEST_F(Reload, AFileIsAppliedWhole) {
    const fs::path file = write("daemon.toml", kSiemFile);
    log::Capture cap(true);
    ASSERT_TRUE(reload_from(file, *siem_, dlp_, slot_));
    EXPECT_EQ(siem_->config().targets.size(), 1u);
    EXPECT_TRUE(dlp_.has_route("HV_RELOAD_TEST_KEY"));
    const auto registered = cap.find("DLP route registered from config");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(*registered[0].field("key"), "HV_RELOAD_TEST_KEY");
    const auto reloaded = cap.find("DLP routes + PII config reloaded");
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(*reloaded[0].field("routes"), "1");
    EXPECT_EQ(cap.find("Config reloaded").size(), 1u);
    // The key's value never reaches the log.
    for (const auto& r : cap.records()) EXPECT_EQ(r.line.find("sk-reload-test"), std::string::npos) << r.line;
    EXPECT_EQ(kernel_commands(), (std::vector<EbpfCommand>{EbpfCommand::SetDlp{true}, EbpfCommand::SetEnforce{false}}));
}

TEST_F(Reload, ABrokenFileKeepsEverySetting) {
    ASSERT_TRUE(reload_from(write("good.toml", kSiemFile), *siem_, dlp_, slot_));
    (void)kernel_commands();
    const auto siem_before = siem_->config();
    const auto pii_before = dlp_.pii();
    const auto routes_before = dlp_.configured_routes();

    fs::create_directories(dir_.path() / "a-directory");
    const std::string fifo = (dir_.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        fs::path path;
    };
    const std::vector<Case> cases = {
        {"truncated TOML", write("truncated.toml", "[dlp\n")},
        {"invalid UTF-8", write("latin1.toml", "[dlp]\nenabled = false\n# caf\xe9\n")},
        {"wrong type", write("type.toml", "[dlp]\nenabled = \"no\"\n")},
        {"a directory", dir_.path() / "a-directory"},
        {"a FIFO", fifo},
    };
    for (const auto& c : cases) {
        log::Capture cap(true);
        EXPECT_FALSE(reload_from(c.path, *siem_, dlp_, slot_)) << c.name;
        const auto failed = cap.find("Config reload failed — keeping the running settings");
        ASSERT_EQ(failed.size(), 1u) << c.name;
        EXPECT_EQ(failed[0].level, log::Level::Warn) << c.name;
        EXPECT_EQ(*failed[0].field("path"), c.path.string()) << c.name;
        EXPECT_FALSE(failed[0].field("err")->empty()) << c.name;
        EXPECT_FALSE(cap.contains("Config reloaded")) << c.name;
        EXPECT_FALSE(cap.contains("Config parse error — using defaults")) << c.name;
        EXPECT_FALSE(cap.contains("Config not found — using defaults")) << c.name;
        EXPECT_FALSE(cap.contains("DLP routes + PII config reloaded")) << c.name;
        EXPECT_EQ(siem_->config(), siem_before) << c.name;
        EXPECT_EQ(dlp_.pii(), pii_before) << c.name;
        EXPECT_EQ(dlp_.configured_routes(), routes_before) << c.name;
        EXPECT_TRUE(kernel_commands().empty()) << c.name;
    }
}

TEST_F(Reload, ADeletedFileAppliesTheDefaults) {
    ASSERT_TRUE(reload_from(write("good.toml", kSiemFile), *siem_, dlp_, slot_));
    (void)kernel_commands();
    log::Capture cap(true);
    ASSERT_TRUE(reload_from(dir_.path() / "gone.toml", *siem_, dlp_, slot_));
    EXPECT_TRUE(cap.contains("Config not found — using defaults"));
    EXPECT_TRUE(cap.contains("Config reloaded"));
    EXPECT_TRUE(siem_->config().targets.empty());
    EXPECT_FALSE(siem_->enabled());
    // A route the file no longer names stays registered.
    EXPECT_TRUE(dlp_.has_route("HV_RELOAD_TEST_KEY"));
    EXPECT_EQ(kernel_commands(), (std::vector<EbpfCommand>{EbpfCommand::SetDlp{true}, EbpfCommand::SetEnforce{true}}));
}

TEST(ReloadGate, RequestsDuringAReloadMakeExactlyOneMore) {
    ReloadGate gate;
    EXPECT_TRUE(gate.request());   // the first reload starts
    EXPECT_FALSE(gate.request());  // three more while it runs
    EXPECT_FALSE(gate.request());
    EXPECT_FALSE(gate.request());
    EXPECT_TRUE(gate.finish());    // one more reload
    EXPECT_FALSE(gate.finish());   // and then none
    EXPECT_TRUE(gate.request());   // idle again: a new request starts at once
    EXPECT_FALSE(gate.finish());
}

}  // namespace
}  // namespace hv::pipeline
