// The storage directory: where the store, the GeoIP database, rule-provider downloads and the
// DNS disk cache live.
#pragma once

#include <string>

namespace tavro::config {

// The built-in directory used when "_Q9_STORAGE_DIR" is unset or empty. macOS keeps the
// product's historical location; Linux follows the FHS place for service state.
std::string DefaultStorageDir();

// "_Q9_STORAGE_DIR" when set and non-empty, else DefaultStorageDir(). Resolved once and kept for
// the life of the process; concurrent first callers all see the same value.
std::string GetDir();

// Points the store at another directory (tests, tools). Takes effect for every later operation.
void SetDirForTesting(std::string dir);

}  // namespace tavro::config
