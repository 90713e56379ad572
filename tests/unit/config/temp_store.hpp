// A fresh store directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/dir.hpp"
#include "config/store.hpp"

namespace tavro::testing {

class TempStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavro-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/state";  // not yet created: the store must make it
        config::SetDirForTesting(dir_);
    }
    void TearDown() override {
        config::SetBusyTimeoutForTesting(5000);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string dbFile() const { return dir_ + "/storage.db"; }

    void writeFile(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string root_;
    std::string dir_;
};

}  // namespace tavro::testing
