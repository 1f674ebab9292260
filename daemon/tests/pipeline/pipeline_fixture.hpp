#pragma once
// What the threat and short-task tests deliver to: the daemon's socket server on a temporary
// path with one subscriber, a SIEM forwarder whose one target is a loopback syslog receiver, and
// an audit log in a temporary directory, on a runtime of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "audit/audit.hpp"
#include "common/async.hpp"
#include "config/siem.hpp"
#include "ipc/server.hpp"
#include "main/socket_server.hpp"
#include "pipeline/threats.hpp"
#include "policy/network.hpp"
#include "siem/siem.hpp"
#include "support/net.hpp"
#include "support/temp.hpp"

namespace hv::test {

class PipelineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_.emplace("HALVORIN_TEST_ROOT", (tmp_ / "root").string());
        auto built = async::Runtime::build(async::Runtime::Options{2, 2});
        ASSERT_TRUE(built);
        rt_ = std::move(*built);
        auto bound = daemon::bind_socket_server(rt_->executor(), rt_->blocking_executor(), tmp_ / "d.sock",
                                                std::make_shared<policy::NetworkPolicy>(), nullptr, nullptr);
        ASSERT_TRUE(bound) << bound.error().to_string();
        socket_ = std::move(*bound);
        ASSERT_TRUE(syslog_.ok());
        config::SiemConfig siem;
        siem.targets = {config::SiemTarget{config::SiemTarget::Syslog{"127.0.0.1", syslog_.port(), 16}}};
        siem.enabled = true;
        siem_ = siem::SiemForwarder::create(rt_->executor(), std::move(siem));
        auto audit = audit::AuditLog::open(tmp_ / "audit");
        ASSERT_TRUE(audit) << audit.error().to_string();
        audit_ = std::move(*audit);
        subscriber_ = std::make_unique<UnixClient>(tmp_ / "d.sock");
        ASSERT_TRUE(subscriber_->send("{\"type\":\"subscribe\"}\n"));
        ASSERT_EQ(subscriber_->read_line(), "{\"type\":\"subscribed\"}\n");
    }
    void TearDown() override {
        subscriber_.reset();
        if (socket_.ipc) socket_.ipc->stop();
        if (rt_) rt_->shutdown(std::chrono::seconds(2));
    }

    pipeline::ThreatSinks sinks() const { return {socket_.ipc, siem_, audit_, rt_->executor()}; }

    template <class T>
    T run(async::Task<T> task) {
        return boost::asio::co_spawn(rt_->executor(), std::move(task), boost::asio::use_future).get();
    }

    // The next broadcast line without its "\n".
    std::string next_line() {
        std::string line = subscriber_->read_line();
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    // The JSON of the next SIEM datagram (after its syslog header and structured data).
    std::string next_siem() {
        const std::string d = syslog_.receive();
        constexpr std::string_view kBeforeMsg = " - - - - ";
        const auto at = d.find(kBeforeMsg);
        return at == std::string::npos ? d : d.substr(at + kBeforeMsg.size());
    }
    // Payloads of the audit entries, oldest first.
    // The audit entries, oldest first, once the log has stored every entry handed to it.
    std::vector<std::string> audit_payloads() const {
        std::vector<std::string> out;
        audit_->commit_deferred();
        auto entries = audit_->recent_entries(100);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            out.push_back(std::string(audit::entry_type_name(it->entry_type)) + " " + json::dump(it->payload));
        return out;
    }

    TempDir tmp_{"hv-pipeline"};
    std::optional<EnvGuard> root_;
    std::unique_ptr<async::Runtime> rt_;
    daemon::SocketServer socket_;
    UdpReceiver syslog_;
    std::shared_ptr<siem::SiemForwarder> siem_;
    std::shared_ptr<audit::AuditLog> audit_;
    std::unique_ptr<UnixClient> subscriber_;
};

}  // namespace hv::test
