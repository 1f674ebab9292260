#pragma once
// The shared test helpers the configuration tests use.
#include <gtest/gtest.h>

#include "support/temp.hpp"

namespace cfgtest {

using hv::test::EnvGuard;
using hv::test::mode_of;
using hv::test::read_file;
using hv::test::TempDir;

}  // namespace cfgtest
