#include "health/health.hpp"
