#pragma once
// The API served in-process on 127.0.0.1 (ephemeral port) with a real session store, timeline
// and audit log under a temporary root; /proc stays the real one.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "analyzer/timeline.hpp"
#include "api/auth.hpp"
#include "api/server.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/json.hpp"
#include "session/store.hpp"
#include "support.hpp"
#include "support/api/api_server.hpp"
#include "support/http_client.hpp"

namespace hv::test {

// Every fixed path, HOME and TMPDIR under a fresh root; /proc of the root is the real /proc.
class ApiRoot : public TempRoot {
public:
    ApiRoot() : TempRoot(/*real_proc=*/true, "hv-routes-api") {}
    void save(const std::string& name, const std::string& value) { set_env(name, value); }
};

inline json::Value body_of(const HttpResponse& r) { return json::Value::parse(r.body); }

}  // namespace hv::test
