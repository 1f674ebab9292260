#include "common/http_fetch.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>

namespace hv::http {

namespace asio = boost::asio;

async::Task<Result<Response>> fetch(Client& client, Request request) {
    const async::Executor ex = co_await asio::this_coro::executor;
    auto initiate = [&client, &ex](auto handler, Request req) {
            using H = decltype(handler);
            auto h = std::make_shared<H>(std::move(handler));
            // Keeps the awaiting task's executor busy until the result is back.
            async::Executor target = asio::prefer(asio::get_associated_executor(*h, ex), asio::execution::outstanding_work.tracked);
            client.start(std::move(req), [h, target](Result<Response> r) {
                asio::post(target, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
            });
        };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Response>)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
}

}  // namespace hv::http
