#pragma once
// The skill and supply-chain scanners' shared state: the verified registry and the
// prompt-injection scanner's settings and remote client (model_armor.hpp).
#include <map>
#include <mutex>
#include <string>

#include "scanner/model_armor.hpp"

namespace hv::scanner {

// Discovered packages and extensions, behind a blocking mutex.
class VerifiedRegistry {
public:
    // Waiting for the registry component: the record of one discovered package.
    struct Entry {};
    std::mutex mu;
    std::map<std::string, Entry> entries;  // empty at start-up
};

}  // namespace hv::scanner
