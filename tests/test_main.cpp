#include <gtest/gtest.h>

#include "platform/RunLoop.h"

int main(int argc, char** argv) {
    // Bind the main run loop to this thread before any test posts to it.
    platform::RunLoop::main();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
