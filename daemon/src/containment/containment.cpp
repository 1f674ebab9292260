#include "containment/containment.hpp"
