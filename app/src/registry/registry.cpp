#include "registry/registry.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace hv::app {

std::string not_available_yet(std::string_view name) {
    std::string s = "command ";
    s.append(name).append(" is not available yet");
    return s;
}

Registry::Registry(EventSink& events, size_t workers) : events_(events) {
    for (const auto& c : command_table()) {
        auto e = std::make_unique<Entry>();
        e->name = std::string(c.name);
        e->args.assign(c.args.begin(), c.args.end());
        e->long_running = c.long_running;
        e->split_by.assign(c.split_by.begin(), c.split_by.end());
        std::string name = e->name;
        e->body = [name](const std::vector<json::Value>&, CommandEnv&) -> Outcome {
            return std::unexpected(not_available_yet(name));
        };
        entries_.emplace(e->name, std::move(e));
    }
    workers = std::max(workers, kMinWorkers);
    workers_.reserve(workers);
    for (size_t i = 0; i < workers; ++i)
        workers_.emplace_back([this] {
            pthread_setname_np(pthread_self(), "halvorin-cmd");
            work();
        });
}

Registry::~Registry() {
    drain();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

void Registry::set_body(std::string_view name, Body body) {
    auto it = entries_.find(name);
    if (it != entries_.end()) it->second->body = std::move(body);
}

void Registry::add_command(std::string name, std::vector<ArgSpec> args, Body body) {
    auto e = std::make_unique<Entry>();
    e->name = std::move(name);
    e->args = std::move(args);
    e->body = std::move(body);
    std::string key = e->name;
    entries_[key] = std::move(e);
}

bool Registry::dispatch_command(std::string_view name, std::string args_json, Reply reply) {
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    Entry& entry = *it->second;
    if (entry.long_running) {
        if (!start_long(entry, std::move(args_json), reply)) reply(std::unexpected(std::string(kBusy)));
        return true;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Job{&entry, std::move(args_json), std::move(reply)});
    }
    wake_.notify_one();
    return true;
}

namespace {

// Which of the command's places a call takes: the values of its splitting arguments as sent.
std::string place_of(const std::vector<std::string_view>& split_by, std::string_view args_json) {
    if (split_by.empty()) return {};
    auto args = json::parse(args_json);
    std::string place;
    for (auto key : split_by) {
        const json::Value* v = nullptr;
        if (args && args->is_object())
            if (auto it = args->find(key); it != args->end()) v = &*it;
        place += v ? json::dump(*v) : "null";
        place += '\n';
    }
    return place;
}

}  // namespace

// Starts the call on a thread of its own when it has a place left; false (the reply left with
// the caller) when it has none or no thread can be had.
bool Registry::start_long(Entry& entry, std::string args_json, Reply& reply) {
    std::string place = place_of(entry.split_by, args_json);
    {
        std::lock_guard lock(mutex_);
        auto it = entry.running.find(place);
        if (long_busy_ >= kMaxLongCalls || (it != entry.running.end() && it->second >= kLongPerCommand)) return false;
        ++entry.running[place];
        ++long_busy_;
    }
    auto job = std::make_shared<Job>(Job{&entry, std::move(args_json), std::move(reply)});
    try {
        std::thread([this, job, e = &entry, place] {
            pthread_setname_np(pthread_self(), "halvorin-long");
            run(*job);
            *job = Job{};
            end_long(*e, place);
        }).detach();
    } catch (const std::system_error&) {
        reply = std::move(job->reply);
        end_long(entry, place);
        return false;
    }
    return true;
}

void Registry::end_long(Entry& entry, const std::string& place) {
    std::lock_guard lock(mutex_);
    if (auto it = entry.running.find(place); it != entry.running.end() && --it->second == 0) entry.running.erase(it);
    --long_busy_;
    if (queue_.empty() && busy_ == 0 && long_busy_ == 0) idle_.notify_all();
}

void Registry::drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0 && long_busy_ == 0; });
}

void Registry::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        run(job);
        job = Job{};
        lock.lock();
        --busy_;
        if (queue_.empty() && busy_ == 0 && long_busy_ == 0) idle_.notify_all();
    }
}

void Registry::run(Job& job) {
    const Entry& e = *job.entry;
    CommandSpec command{e.name, e.args};
    Outcome out;
    auto args = read_args(command, job.args_json);
    job.args_json = std::string();
    if (!args) {
        out = std::unexpected(std::move(args.error()));
    } else {
        CommandEnv env{state_, events_};
        try {
            out = e.body(*args, env);
        } catch (const std::exception& ex) {
            out = std::unexpected(std::string(ex.what()));
        } catch (...) {
            out = std::unexpected(std::string("command failed"));
        }
    }
    job.reply(std::move(out));
}

}  // namespace hv::app
