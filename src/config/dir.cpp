/*
 * Resolves the storage directory on first use and caches it under a mutex. SetDirForTesting fills
 * the same cache, so calling it before the first GetDir skips the environment lookup.
 */
#include "config/dir.hpp"

#include <cstdlib>
#include <mutex>

#include "core/log.hpp"

namespace tavro::config {
namespace {

std::mutex g_dirMu;
bool g_resolved = false;
std::string g_dir;

}  // namespace

std::string DefaultStorageDir() {
#if defined(__APPLE__)
    return "/Library/Application Support/tavro";
#else
    return "/var/lib/tavro";
#endif
}

std::string GetDir() {
    std::lock_guard lk(g_dirMu);
    if (!g_resolved) {
        const char* env = std::getenv("_Q9_STORAGE_DIR");
        g_dir = (env != nullptr && *env != '\0') ? std::string(env) : DefaultStorageDir();
        g_resolved = true;
        log::Debug("storage dir (auto-detected): {}", g_dir);
    }
    // Returned as a copy, so a later SetDirForTesting cannot change the caller's string.
    return g_dir;
}

void SetDirForTesting(std::string dir) {
    std::lock_guard lk(g_dirMu);
    g_dir = std::move(dir);
    g_resolved = true;
}

}  // namespace tavro::config
