#pragma once
// The daemon's runtime for tests that run tasks: a few I/O threads and a small blocking pool,
// and `run`, which starts a task on it and waits for its result.
#include <cstddef>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/async.hpp"

namespace hv::test {

class TestRuntime {
public:
    explicit TestRuntime(std::size_t workers = 1, std::size_t blocking = 2) {
        auto rt = async::Runtime::build(async::Runtime::Options{workers, blocking});
        EXPECT_TRUE(rt) << rt.error().message();
        if (rt) rt_ = std::move(*rt);
    }

    async::Runtime& runtime() { return *rt_; }
    async::Executor executor() { return rt_->executor(); }
    async::Executor blocking() { return rt_->blocking_executor(); }

    // Runs the task on the I/O threads and waits for it; an exception it throws is rethrown.
    template <class T>
    T run(async::Task<T> task) {
        return boost::asio::co_spawn(rt_->executor(), std::move(task), boost::asio::use_future).get();
    }

private:
    std::unique_ptr<async::Runtime> rt_;
};

}  // namespace hv::test
