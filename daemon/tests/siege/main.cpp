// The siege runs in namespaces of its own: they are made before gtest starts any thread.
#include <gtest/gtest.h>

#include "support/siege.hpp"

int main(int argc, char** argv) {
    hv::test::siege::isolate(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
