/*
 * Maps each stage to the stage name, message and percentage shown for it. Several stages share a
 * name, so a listener tells them apart by message or percentage; the percentages never fall in the
 * order a test reports them.
 */
#include "speedtest/stages.hpp"

#include <fmt/format.h>

namespace tavro::speedtest {

Step Describe(Stage s, std::string_view serverName) {
    switch (s) {
        case Stage::kFindingServer: return {"finding_server", "正在查找最佳服务器...", 0};
        case Stage::kConnectingServer: return {"finding_server", "正在连接指定服务器...", 0};
        case Stage::kPing: return {"ping_test", fmt::format("正在测试延迟 ({})...", serverName), 20};
        case Stage::kDownload: return {"download_test", "正在测试下载速度...", 40};
        // The live rate keeps the stage's starting percentage: the table's next figure belongs
        // to the finished measurement.
        case Stage::kDownloading: return {"download_test", "下载测速中...", 40};
        case Stage::kDownloaded: return {"download_test", "下载测速中...", 60};
        case Stage::kUpload: return {"upload_test", "正在测试上传速度...", 70};
        case Stage::kUploading: return {"upload_test", "上传测速中...", 70};
        case Stage::kUploaded: return {"upload_test", "上传测速中...", 90};
        case Stage::kComplete: return {"complete", "测速完成", 100};
    }
    // Reached only by a value outside the enumeration; the switch has no default, which lets
    // compilers warn about an unhandled stage.
    return {};
}

}  // namespace tavro::speedtest
