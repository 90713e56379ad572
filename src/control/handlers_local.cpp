// Actions answered from the process itself.
#include "control/router.hpp"
#include "core/build_info.hpp"
#include "core/build_target.hpp"

namespace tavro::control {
namespace {

// Reads only build constants and the platform names, so it ignores its params and has no failure
// branch.
SResponse handleVersion(const SRequestParams&) {
    ojson info = ojson::object();
    info["version"] = build::kVersion;
    info["build_time"] = build::kBuildTime;
    info["git_commit"] = build::kGitCommit;
    info["os"] = build::OsName();
    info["arch"] = build::ArchName();
    return SuccessResponse("获取版本号成功", std::move(info));
}

}  // namespace

// Called with the table to fill; "version" is the sole entry added here.
void RegisterLocalHandlers(ActionTable& table) {
    table.Register("version", handleVersion);
}

}  // namespace tavro::control
