#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "analyzer/slm.hpp"
#include <boost/asio/use_future.hpp>

#include "common/async.hpp"
#include "common/log.hpp"
#include "ebpf_loader/command.hpp"
#include "main/fixed_lists.hpp"
#include "main/startup.hpp"
#include "pipeline/tasks.hpp"
#include "secrets/dlp.hpp"
#include "siem/siem.hpp"

using namespace hv;
namespace asio = boost::asio;
using ebpf_loader::EbpfCommand;

TEST(Startup, AclEnforceSwitchIgnoresAsciiCaseOnly) {
    struct Case {
        const char* mode;
        bool enforce;
    } cases[] = {{"enforce", true}, {"ENFORCE", true}, {"EnFoRcE", true}, {"observe", false},
                 {"enforce ", false}, {"", false},     {"enforced", false}};
    for (auto& c : cases) EXPECT_EQ(daemon::acl_enforce(c.mode), c.enforce) << c.mode;
}

TEST(Startup, PlaceholderPatternKeys) {
    EXPECT_TRUE(daemon::placeholder_key(""));
    EXPECT_TRUE(daemon::placeholder_key("0000"));
    EXPECT_TRUE(daemon::placeholder_key(std::string(64, '0')));
    EXPECT_FALSE(daemon::placeholder_key("00a0"));
    EXPECT_FALSE(daemon::placeholder_key(" 0"));
}

TEST(Startup, FixedListsKeepTheirOrder) {
    auto l = daemon::build_fixed_lists();
    ASSERT_EQ(l.sensitive_paths->size(), 20u);
    EXPECT_EQ(l.sensitive_paths->front(), "id_rsa");
    EXPECT_EQ(l.sensitive_paths->back(), ".ssh/");
    ASSERT_EQ(l.priv_esc_commands->size(), 8u);
    EXPECT_EQ((*l.priv_esc_commands)[5], (std::pair<std::string, std::string>{"passwd", "credential_store"}));
    ASSERT_EQ(l.shell_escape_patterns->size(), 16u);
    EXPECT_EQ(l.shell_escape_patterns->front(), "bash -i");
    EXPECT_EQ(l.shell_escape_patterns->back(), "socat");
}

TEST(DlpEngine, KeyRoutesFromTheEnvironmentSkipUnsetAndEmptyVariables) {
    log::Capture cap(true);
    ::setenv("HV_TEST_DLP_KEY_SET", "sk-secret-value", 1);
    ::setenv("HV_TEST_DLP_KEY_EMPTY", "", 1);
    ::unsetenv("HV_TEST_DLP_KEY_UNSET");
    secrets::DlpEngine dlp;
    std::vector<config::DlpRouteConfig> routes = {{"HV_TEST_DLP_KEY_SET", "api.openai.com"},
                                                  {"HV_TEST_DLP_KEY_EMPTY", "x"},
                                                  {"HV_TEST_DLP_KEY_UNSET", "y"}};
    dlp.load_from_config(routes);
    EXPECT_EQ(dlp.route_count(), 1u);
    EXPECT_TRUE(dlp.has_route("HV_TEST_DLP_KEY_SET"));
    EXPECT_EQ(dlp.configured_routes(), routes);
    auto reg = cap.find("DLP route registered from config");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(*reg[0].field("key"), "HV_TEST_DLP_KEY_SET");
    EXPECT_EQ(*reg[0].field("dest"), "api.openai.com");
    for (auto& r : cap.records()) EXPECT_EQ(r.line.find("sk-secret-value"), std::string::npos);
}

TEST(Reload, AppliesSiemDlpAndKernelSwitches) {
    log::Capture cap(true);
    asio::io_context io;
    auto siem = siem::SiemForwarder::create(io.get_executor(), config::SiemConfig{});
    secrets::DlpEngine dlp;
    ebpf_loader::EbpfCommandSlot slot;
    auto [tx, rx] = async::make_queue<EbpfCommand>(io.get_executor(), ebpf_loader::kCommandChannelCapacity);
    slot.fill(std::move(tx));

    config::DaemonConfig cfg;
    cfg.siem.syslog_host = "127.0.0.1";
    cfg.siem.syslog_port = 514;
    cfg.dlp.enforce = false;
    cfg.dlp.pii.email = false;
    cfg.dlp.key_routes = {{"HV_TEST_RELOAD_UNSET", "example.com"}};
    pipeline::reload_config(cfg, *siem, dlp, slot);

    EXPECT_TRUE(siem->config().enabled);
    EXPECT_FALSE(dlp.pii().email);
    EXPECT_EQ(dlp.configured_routes().size(), 1u);
    auto reloaded = cap.find("DLP routes + PII config reloaded");
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(*reloaded[0].field("routes"), "1");
    EXPECT_TRUE(cap.contains("Config reloaded"));
    EXPECT_EQ(rx.try_receive(), EbpfCommand(EbpfCommand::SetDlp{true}));
    EXPECT_EQ(rx.try_receive(), EbpfCommand(EbpfCommand::SetEnforce{false}));

    // DLP off: nothing DLP is touched, both kernel switches go off.
    cap.clear();
    cfg.dlp.enabled = false;
    cfg.dlp.enforce = true;
    cfg.dlp.pii.email = true;
    pipeline::reload_config(cfg, *siem, dlp, slot);
    EXPECT_FALSE(dlp.pii().email);
    EXPECT_FALSE(cap.contains("DLP routes + PII config reloaded"));
    EXPECT_EQ(rx.try_receive(), EbpfCommand(EbpfCommand::SetDlp{false}));
    EXPECT_EQ(rx.try_receive(), EbpfCommand(EbpfCommand::SetEnforce{false}));
}

TEST(Reload, EmptySlotSendsNothingSilently) {
    log::Capture cap(true);
    asio::io_context io;
    auto siem = siem::SiemForwarder::create(io.get_executor(), config::SiemConfig{});
    secrets::DlpEngine dlp;
    ebpf_loader::EbpfCommandSlot slot;
    pipeline::reload_config(config::DaemonConfig{}, *siem, dlp, slot);
    EXPECT_FALSE(cap.contains("Kernel rule dropped"));
    EXPECT_TRUE(cap.contains("Config reloaded"));
}

TEST(EbpfStartTask, FailedLoaderLeavesTheSlotEmptyAndTheFlagDown) {
    log::Capture cap(true);
    asio::io_context io;
    auto [tx, rx] = async::make_queue<ebpf_loader::DriverMessage>(io.get_executor(), 16);
    auto active = std::make_shared<std::atomic<bool>>(false);
    auto slm = std::make_shared<analyzer::SlmAnalyzer>(config::SlmConfig{});
    auto slot = std::make_shared<ebpf_loader::EbpfCommandSlot>();
    auto done = asio::co_spawn(io, pipeline::ebpf_start_task(tx, active, slm, slot, true, true, nullptr),
                               asio::use_future);
    io.run();
    done.get();
    EXPECT_FALSE(active->load());
    EXPECT_FALSE(slot->filled());
    EXPECT_FALSE(slm->has_l0());
    auto w = cap.find("eBPF loader failed — kernel telemetry disabled");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, log::Level::Warn);
    EXPECT_NE(w[0].field("err"), nullptr);
}
