#pragma once
// Runs the agent's asynchronous calls to completion from a test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>

#include "common/async.hpp"

namespace hv::engineer::fixture {

class AgentRuntime {
public:
    AgentRuntime() : rt_(std::move(*async::Runtime::build(async::Runtime::Options{2, 1}))) {}
    ~AgentRuntime() { rt_->shutdown(std::chrono::seconds(2)); }
    template <class T>
    T run(async::Task<T> task) {
        return boost::asio::co_spawn(rt_->executor(), std::move(task), boost::asio::use_future).get();
    }

private:
    std::unique_ptr<async::Runtime> rt_;
};

}  // namespace hv::engineer::fixture
