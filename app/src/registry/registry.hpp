#pragma once
// Receives the page's command calls and runs their bodies on a pool of worker threads, so that
// no body ever runs on (or blocks) the thread that called dispatch_command. Long commands (those
// that wait on the daemon, a model, a scan or the set-up tool) each run on a thread of their own
// instead, at most kLongPerCommand of each command (for daemon_api, of each route) and
// kMaxLongCalls in all at once: the pool stays free for the short ones, and a hung daemon or
// model cannot pile calls up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "registry/app_state.hpp"
#include "registry/commands.hpp"
#include "registry/events.hpp"

namespace hv::app {

// A body's answer: the JSON result, or its failure text (the promise's rejection value).
using Outcome = std::expected<json::Value, std::string>;

struct CommandEnv {
    AppState& state;
    EventSink& events;
};

// Given the call's arguments in table order (null for an absent optional one).
using Body = std::function<Outcome(const std::vector<json::Value>& args, CommandEnv& env)>;
// Called once per accepted call, on a worker thread, in the order calls finish; for a long
// command refused as busy, at once on the thread that dispatched it.
using Reply = std::function<void(Outcome)>;

// The failure text of a long command called while it has no place left.
inline constexpr std::string_view kBusy = "busy";

class Registry {
public:
    static constexpr size_t kMinWorkers = 8;
    static constexpr size_t kLongPerCommand = 4;
    static constexpr size_t kMaxLongCalls = 64;

    // Every command of the table starts with a body that answers it is not available yet.
    explicit Registry(EventSink& events, size_t workers = kMinWorkers);
    // Waits for the calls already accepted, then stops the workers.
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Gives a command of the table its body (before the first dispatch).
    void set_body(std::string_view name, Body body);
    // Adds a command outside the table (test builds only), before the first dispatch.
    void add_command(std::string name, std::vector<ArgSpec> args, Body body);

    // Answers at once whether `name` is a command. When it is, the call is queued (a long
    // command's starts on its own thread, or is answered kBusy at once): a worker reads the
    // arguments, runs the body and hands the outcome to `reply`. Never blocks and logs nothing;
    // reads no argument but those that split a long command's places. Thread-safe.
    bool dispatch_command(std::string_view name, std::string args_json, Reply reply);

    // Blocks until every accepted call has been answered.
    void drain();

    AppState& state() { return state_; }
    EventSink& events() { return events_; }

private:
    struct Entry {
        std::string name;
        std::vector<ArgSpec> args;
        Body body;
        bool long_running = false;
        std::vector<std::string_view> split_by;
        // Long calls under way, by the values of split_by (guarded by mutex_).
        std::map<std::string, size_t, std::less<>> running;
    };
    struct Job {
        const Entry* entry;
        std::string args_json;
        Reply reply;
    };
    void work();
    void run(Job& job);
    bool start_long(Entry& entry, std::string args_json, Reply& reply);
    void end_long(Entry& entry, const std::string& place);

    AppState state_;
    EventSink& events_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    size_t busy_ = 0;
    size_t long_busy_ = 0;  // long calls under way, all commands
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// The failure text of a command whose body arrives with a later part of the backend.
std::string not_available_yet(std::string_view name);

}  // namespace hv::app
