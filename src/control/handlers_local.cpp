// Actions answered from the process itself.
#include "core/build_info.hpp"
#include "control/router.hpp"

namespace tavro::control {
namespace {

constexpr const char* buildOs() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "windows";
#else
    return "linux";
#endif
}

constexpr const char* buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__)
    return "386";
#else
    return "unknown";
#endif
}

SResponse handleVersion(const SRequestParams&) {
    ojson info = ojson::object();
    info["version"] = build::kVersion;
    info["build_time"] = build::kBuildTime;
    info["git_commit"] = build::kGitCommit;
    info["os"] = buildOs();
    info["arch"] = buildArch();
    return SuccessResponse("获取版本号成功", std::move(info));
}

}  // namespace

void RegisterLocalHandlers(ActionTable& table) { table.Register("version", handleVersion); }

}  // namespace tavro::control
