#pragma once
// Session containment: the table of contained sessions.
#include <map>
#include <shared_mutex>
#include <string>

namespace hv::containment {

class ContainmentEngine {
public:
    // Waiting for the containment component: the record of one contained session (control
    // group, pids, egress allow-list) and the operations that contain and release.
    struct ContainedSession {};

    ContainmentEngine() = default;

    mutable std::shared_mutex mu;
    std::map<std::string, ContainedSession> sessions;  // by session id; empty at start-up
};

}  // namespace hv::containment
