#include <gtest/gtest.h>
#include "core/log.hpp"
TEST(Log, Smoke) { tavro::log::Info("hello {}", 1); }
