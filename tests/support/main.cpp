#include <gtest/gtest.h>

#include "core/runtime.hpp"

// Work a test left running on the process's pools (a background connect, a pending push) must
// finish before static objects are destroyed, or a pool thread can touch one mid-destruction.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    tavro::runtime::RequestStop();
    tavro::runtime::Shutdown();
    return rc;
}
