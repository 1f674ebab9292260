#pragma once
// The shared test helpers the identity tests use: temporary directories, files, child commands.
#include "support/process.hpp"
#include "support/temp.hpp"
