// The GeoIP country database: a MaxMind DB file in the storage directory, downloaded
// gzip-compressed on first start, validated by opening, then moved into place.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavro::geoip {

inline constexpr std::string_view kDatabaseFile = "GeoLite2-Country.mmdb";

// Loads the database once (downloading it when missing); failures leave lookups empty. A stop
// request abandons a download in flight (the service is shutting down).
void EnsureInitialized(std::stop_token stop = {});
// ISO 3166-1 alpha-2 code of the address, or empty.
std::string Country(std::string_view ipText);

std::string DatabasePath();
Result<void> loadDB(std::stop_token stop = {});
Result<void> downloadDB(const std::string& path, std::stop_token stop = {});

// Tests: close the database and forget the initialisation.
void ResetForTest();

}  // namespace tavro::geoip
