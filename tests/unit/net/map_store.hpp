// The host-network backup store as a plain map, for the host-network tests.
#pragma once

#include <map>
#include <string>

#include "net/host_backup.hpp"

namespace tavro::net {

class MapStore : public BackupStore {
  public:
    Result<std::string> Get(std::string_view key) override {
        auto it = values.find(std::string(key));
        if (it == values.end()) return failf("key not found: {}", key);
        return it->second;
    }
    Result<> Set(std::string_view key, std::string_view value) override {
        values[std::string(key)] = std::string(value);
        return {};
    }
    Result<> Delete(std::string_view key) override {
        values.erase(std::string(key));
        return {};
    }
    std::map<std::string, std::string> values;
};

}  // namespace tavro::net
