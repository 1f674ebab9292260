#include "common/http_fetch.hpp"

#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/keep.hpp"

namespace hv::http {

namespace asio = boost::asio;

namespace {

// Open while the execution context that awaits results lives. A context shuts its services down
// first when it is destroyed (this one before its queues go), so a result that comes back on the
// client's thread after that is not posted into it: at process exit the runtime is destroyed while
// requests may still be under way.
class ResultGate : public asio::execution_context::service {
public:
    using key_type = ResultGate;
    static inline asio::execution_context::id id;

    struct State {
        std::mutex mu;
        bool open = true;
    };

    explicit ResultGate(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    const std::shared_ptr<State>& state() const { return state_; }

private:
    void shutdown() override {
        std::lock_guard lk(state_->mu);
        state_->open = false;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

async::Task<Result<Response>> fetch(Client& client, Request request) {
    const async::Executor ex = co_await asio::this_coro::executor;
    auto initiate = [&client, &ex](auto handler, Request req) {
            using H = decltype(handler);
            struct Pending {
                H handler;
                // Keeps the awaiting task's executor busy until the result is back.
                async::Executor target;
            };
            async::Executor target = asio::prefer(asio::get_associated_executor(handler, ex), asio::execution::outstanding_work.tracked);
            auto gate = asio::use_service<ResultGate>(asio::query(target, asio::execution::context)).state();
            auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(target)});
            client.start(std::move(req), [pending = std::move(pending), gate = std::move(gate)](Result<Response> r) mutable {
                std::lock_guard lk(gate->mu);
                if (!gate->open) {
                    // The awaiting task's frame belongs to the context that is gone: it can
                    // neither resume nor be destroyed.
                    keep_until_exit(std::move(pending));
                    return;
                }
                // Nothing of the context stays with this callback once the lock is released.
                auto to = pending->target;
                asio::post(std::move(to), [p = std::move(pending), r = std::move(r)]() mutable {
                    auto h = std::move(p->handler);
                    p.reset();
                    std::move(h)(std::move(r));
                });
            });
        };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Response>)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
}

}  // namespace hv::http
