#pragma once
// What the containment tests share: a runner for the engine's coroutines, fake resolvers and
// fake `nft` programs.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "containment/containment.hpp"
#include "support/temp.hpp"

namespace hv::containment::testing {

namespace fs = std::filesystem;

// Runs one engine coroutine on a fresh io_context on the calling thread.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::future<T> f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

// Answers the listed hosts ("host:443" keys) and fails every other one.
inline Resolver fake_resolver(std::map<std::string, std::vector<std::string>> answers) {
    return [answers = std::move(answers)](const std::string& host_port) -> Result<std::vector<std::string>> {
        auto it = answers.find(host_port);
        if (it == answers.end()) return fail("failed to lookup address information: Name or service not known");
        return it->second;
    };
}

// The resolver: two hosts answer 10.9.0.2 and one IPv6 address, the rest fail.
inline Resolver lab_resolver() {
    return fake_resolver({{"api.anthropic.com:443", {"10.9.0.2", "fd09::2"}},
                          {"api.openai.com:443", {"10.9.0.2", "fd09::2"}}});
}

// An executable shell script in `dir`.
inline fs::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
}

// Waits until `message` has been logged `count` times, up to `limit`: the egress set-up of a
// containment ends after contain_session returns.
inline bool wait_logged(const log::Capture& cap, std::string_view message, std::size_t count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (cap.find(message).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sets the log filter for the test's life and restores the environment's filter after.
struct LogLevel {
    explicit LogLevel(std::string_view level) { log::set_filter(level); }
    ~LogLevel() { log::init_from_env(); }
};

}  // namespace hv::containment::testing
