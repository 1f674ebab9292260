#pragma once
// The component-health state behind the detailed health route.
namespace hv::health {

class HealthState {
public:
    // Waiting for the component-health checks.
    HealthState() = default;
};

}  // namespace hv::health
