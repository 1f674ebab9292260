#pragma once
// Tracked leaked secrets, keyed by their fingerprint.
#include <map>
#include <mutex>
#include <string>

namespace hv::secrets {

class RotationStore {
public:
    // Waiting for the secret-rotation component: the record of one tracked secret and its
    // operations. Until then the store is the empty table that start-up creates.
    struct Tracked {};

    std::mutex mu;
    std::map<std::string, Tracked> secrets;
};

}  // namespace hv::secrets
