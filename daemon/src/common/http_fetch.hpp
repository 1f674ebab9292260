#pragma once
// Awaiting a request of the outbound HTTP client from a task: the result is posted back to the
// awaiting task's executor, so no task waits on the client's thread.
#include "common/async.hpp"
#include "common/http_client.hpp"

namespace hv::http {

async::Task<Result<Response>> fetch(Client& client, Request request);

}  // namespace hv::http
