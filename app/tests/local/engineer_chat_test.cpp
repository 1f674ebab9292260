// engineer_chat through the bridge host against a scripted loopback model server: the reply and
// proposals, the standard-error lines, the tool list, failures, and the page staying responsive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "daemon/daemon_host.hpp"
#include "local/commands.hpp"
#include "registry/registry.hpp"
#include "local_host.hpp"
#include "support/stub_server.hpp"

namespace {

using hv::app::test::DaemonHost;
using hv::app::test::err_of;
using hv::app::test::ok_of;
using hv::json::Value;
using hv::test::EnvGuard;
using hv::test::StubReply;
using hv::test::StubRequest;
using hv::test::StubServer;
using hv::test::TempDir;

StubReply model_reply(Value message) {
    return {200, {{"Content-Type", "application/json"}},
            hv::json::dump(Value{{"choices", Value::array({Value{{"message", std::move(message)}}})}})};
}
StubReply text_reply(const std::string& text) { return model_reply(Value{{"role", "assistant"}, {"content", text}}); }
StubReply propose(const std::string& id, const std::string& kind, const std::string& target) {
    Value args{{"kind", kind}, {"target", target}, {"reason", "because " + target}};
    Value call{{"id", id}, {"type", "function"}, {"function", Value{{"name", "propose_action"}, {"arguments", hv::json::dump(args)}}}};
    return model_reply(Value{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Value::array({call})}});
}

// The model server: the replies in order, the last one repeated.
struct ScriptedModel {
    explicit ScriptedModel(std::vector<StubReply> s) : script(std::move(s)) {
        stub.handle([this](const StubRequest&) {
            std::lock_guard lock(mutex);
            return script[std::min(served++, script.size() - 1)];
        });
    }
    std::mutex mutex;
    std::vector<StubReply> script;
    size_t served = 0;
    StubServer stub;
};

// The bridge host's standard error goes to a file for the life of the object.
struct StderrFile {
    StderrFile() : dir("hv-chat-err"), path(dir.path() / "stderr") {
        saved = ::dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Call once the child has started: the test's own standard error comes back.
    void restore() {
        if (saved < 0) return;
        ::dup2(saved, 2);
        ::close(saved);
        saved = -1;
    }
    ~StderrFile() { restore(); }
    std::string text() const { return hv::test::read_file(path); }
    TempDir dir;
    std::filesystem::path path;
    int saved = -1;
};

TEST(EngineerChat, ProposalsInCallOrderAndTheLogLines) {
    ScriptedModel model({propose("c1", "block_domain", "evil.example"), propose("c2", "remove_skill", "/s/SKILL.md"),
                         text_reply("done")});
    const std::string base = model.stub.url("/v1");
    EnvGuard url("HV_LLAMA_URL", base);
    EnvGuard name("HV_ENGINEER_MODEL", std::nullopt);
    StderrFile err;
    DaemonHost host({0, std::nullopt});
    err.restore();
    EXPECT_EQ(ok_of(host.call("engineer_chat", R"({"message":"abc"})", std::chrono::seconds(60))),
              R"({"reply":"done","proposals":[{"kind":"block_domain","target":"evil.example","reason":"because evil.example"},)"
              R"({"kind":"remove_skill","target":"/s/SKILL.md","reason":"because /s/SKILL.md"}]})");
    const std::string log = err.text();
    EXPECT_NE(log.find("[hv-engineer] req=0541574b recv chars=3 model=qwen2.5-3b-instruct endpoint=" + base +
                       " preview=\"abc\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[hv-engineer] req=0541574b reply ok chars=4 proposals=2\n"), std::string::npos) << log;

    // The first request offers exactly the eight read-only tools, in order.
    auto reqs = model.stub.requests();
    ASSERT_GE(reqs.size(), 3u);
    auto first = hv::json::parse(reqs[0].body);
    ASSERT_TRUE(first) << reqs[0].body;
    std::vector<std::string> tools;
    for (const auto& t : (*first)["tools"]) tools.push_back(t["function"]["name"].get<std::string>());
    EXPECT_EQ(tools, (std::vector<std::string>{"get_status", "get_policy", "get_network_policy", "list_sessions",
                                               "list_threats", "scan_agent_skills", "propose_action",
                                               "consult_security_model"}));
    // Nothing of it was applied: no quarantine directory appeared.
    EXPECT_FALSE(std::filesystem::exists(host.home() / ".halvorin"));
}

TEST(EngineerChat, FailuresAndFreshTurns) {
    ScriptedModel model({propose("c", "block_file", "/x")});
    EnvGuard url("HV_LLAMA_URL", model.stub.url("/v1"));
    StderrFile err;
    DaemonHost host({0, std::nullopt});
    err.restore();
    // The model never stops calling tools: the depth limit ends the turn, its proposals dropped.
    Value r = host.call("engineer_chat", R"({"message":"loop"})", std::chrono::seconds(60));
    ASSERT_TRUE(r.contains("err")) << r.dump();
    const std::string depth = err_of(r);
    EXPECT_NE(depth.find("10"), std::string::npos) << depth;
    EXPECT_NE(err.text().find(" reply ERROR: " + depth + "\n"), std::string::npos) << err.text();

    // A closed port.
    StubServer closed;
    const std::string gone = closed.url("/v1");
    closed.stop();
    {
        EnvGuard url2("HV_LLAMA_URL", gone);
        DaemonHost host2({0, std::nullopt});
        Value down = host2.call("engineer_chat", R"({"message":"x"})", std::chrono::seconds(60));
        ASSERT_TRUE(down.contains("err")) << down.dump();
    }
}

// In the test's own process, so that the environment can change between two messages.
struct InProcess {
    struct NoEvents final : hv::app::EventSink {
        void emit(std::string_view, std::string) override {}
    } sink;
    hv::app::Registry registry{sink};
    InProcess() { hv::app::local::register_local_commands(registry); }
    // Dispatches a call; its outcome arrives in `order` under its label.
    void start(const std::string& cmd, const std::string& args, const std::string& label) {
        registry.dispatch_command(cmd, args, [this, label](hv::app::Outcome o) {
            std::lock_guard lock(mutex);
            order.push_back(label + (o ? " " + hv::json::dump(*o) : " <err> " + o.error()));
        });
    }
    std::mutex mutex;
    std::vector<std::string> order;
};

TEST(EngineerChat, EachMessageStartsAfreshAndThePageStaysResponsive) {
    StubReply slow = text_reply("slow answer");
    slow.delay = std::chrono::milliseconds(3000);
    ScriptedModel model({text_reply("first"), slow});
    EnvGuard url("HV_LLAMA_URL", model.stub.url("/v1"));
    EnvGuard name("HV_ENGINEER_MODEL", "model-one");
    StderrFile err;
    InProcess app;
    app.start("engineer_chat", R"({"message":"first message"})", "chat1");
    app.registry.drain();
    ::setenv("HV_ENGINEER_MODEL", "model-two", 1);
    // While the second turn waits on the slow model, another command answers.
    app.start("engineer_chat", R"({"message":"second"})", "chat2");
    ASSERT_TRUE(model.stub.wait_for_requests(2));
    app.start("get_skills", "{}", "skills");
    app.registry.drain();
    err.restore();
    EXPECT_EQ(app.order, (std::vector<std::string>{R"(chat1 {"reply":"first","proposals":[]})", "skills []",
                                                   R"(chat2 {"reply":"slow answer","proposals":[]})"}));
    auto reqs = model.stub.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].body.find("\"model-one\""), std::string::npos);
    EXPECT_NE(reqs[1].body.find("\"model-two\""), std::string::npos) << reqs[1].body;
    EXPECT_EQ(reqs[1].body.find("first"), std::string::npos) << reqs[1].body;
}

// Twenty chats against a model that accepts and never answers: four wait, the rest are answered
// "busy" at once, and the window's other calls still answer.
TEST(EngineerChat, ChatsWithAHungModelLeaveTheOtherCommandsFree) {
    StubServer model;
    model.handle([](const StubRequest&) { return StubReply{.never = true}; });
    StubServer daemon;
    daemon.on("GET", "/api/v1/status", StubReply{.status = 200, .body = R"({"version":"9.9"})"});
    EnvGuard url("HV_LLAMA_URL", model.url("/v1"));
    StderrFile err;
    DaemonHost host({daemon.port(), std::nullopt});
    err.restore();
    std::vector<int> chats;
    for (int i = 0; i < 20; ++i) chats.push_back(host.start("engineer_chat", R"({"message":"hello"})"));
    ASSERT_TRUE(model.wait_for_requests(4, std::chrono::seconds(30)));
    int busy = 0;
    for (size_t i = 4; i < chats.size(); ++i) busy += err_of(host.answer(chats[i], std::chrono::seconds(10))) == "busy";
    EXPECT_EQ(busy, 16);
    // Generous for a loaded machine: without the chats it answers in milliseconds.
    const auto started = std::chrono::steady_clock::now();
    Value status = host.call("get_status", "{}", std::chrono::seconds(5));
    EXPECT_EQ(status["ok"]["connected"], true) << status.dump();
    EXPECT_EQ(status["ok"]["version"], "9.9") << status.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(model.request_count(), 4u);
}

}  // namespace
