/*
 * The registered action decodes its parameters, hands a job to the shared runner and replies
 * before any result exists. The job then calls runTest, which turns each progress callback into
 * one event and the final result into another. A test that fails is therefore reported by the
 * completion event and the log, while the reply only says that the test was accepted.
 */
#include "control/handlers_speedtest.hpp"

#include "control/action_params.hpp"
#include "control/handle.hpp"
#include "control/router.hpp"
#include "core/field_reader.hpp"
#include "core/log.hpp"
#include "speedtest/stats.hpp"

namespace tavro::control {
namespace {

// Go-style duration text for the log line ("23.9ms", "1.5s").
std::string durationText(speedtest::Duration d) {
    // Picks the largest unit in which the value is at least 1: 23,900,000 ns is below 1e9 but not
    // below 1e6, so it prints as "23.9ms". Under 1,000 ns the integer count is printed as it is,
    // so zero gives "0ns".
    double ns = static_cast<double>(d.count());
    if (ns >= 1e9) return fmt::format("{}s", ns / 1e9);
    if (ns >= 1e6) return fmt::format("{}ms", ns / 1e6);
    if (ns >= 1e3) return fmt::format("{}µs", ns / 1e3);
    return fmt::format("{}ns", d.count());
}

void runTest(const SpeedtestParams& p, const speedtest::TestSetup& setup, bool waited) {
    if (waited) log::Info("[control] 上一次测速结束后开始本次测速");
    if (!p.ServerID.empty()) {
        log::Info("[control] 开始异步测速 (forceDirect: {}, serverID: {})", p.ForceDirect,
                  p.ServerID);
    } else {
        log::Info("[control] 开始异步测速 (forceDirect: {}, 自动选择服务器)", p.ForceDirect);
    }
    bool direct = p.ForceDirect;
    auto progress = [direct](std::string_view stage, std::string_view message, int percentage,
                             double speed) {
        broadcast("speedtest-progress",
                  SpeedtestProgressData(stage, message, percentage, speed, direct));
    };
    speedtest::Result r = speedtest::TestWithServerID(p.ForceDirect, p.ServerID, progress, setup);
    if (r.Error) {
        log::Error("[control] 测速失败: {}", *r.Error);
    } else {
        log::Info("[control] 测速完成: download={:.2f} Mbps, upload={:.2f} Mbps, latency={}",
                  r.DownloadSpeed, r.UploadSpeed, durationText(r.Latency));
    }
    // Sent after a failure as well as a success, so a client waiting for the end of the test needs
    // only this event.
    broadcast("speedtest-complete", SpeedtestCompleteData(r));
}

}  // namespace

ojson SpeedtestProgressData(std::string_view stage, std::string_view message, int percentage,
                            double currentSpeed, bool forcedDirect) {
    json j = {{"stage", stage},
              {"message", message},
              {"percentage", percentage},
              {"current_speed", currentSpeed},
              {"forced_direct", forcedDirect}};
    // Keys come out sorted because the object is built as json and converted afterwards; an ojson
    // filled directly would keep the order written above.
    return ojson(NormalizeNumbers(std::move(j)));
}

ojson SpeedtestCompleteData(const speedtest::Result& r) {
    // Both conditions count: a result with Success set and an Error present is reported as failed,
    // with a duration of 0.
    bool ok = r.Success && !r.Error;
    json j = {{"forced_direct", r.ForcedDirect},
              {"success", ok},
              {"server_name", r.ServerName},
              {"server_id", r.ServerID},
              {"latency_ms", speedtest::WholeMs(r.Latency)},
              {"jitter_ms", speedtest::WholeMs(r.Jitter)},
              {"download_mbps", r.DownloadSpeed},
              {"upload_mbps", r.UploadSpeed},
              {"packet_loss", r.PacketLoss},
              {"duration_ms", ok ? speedtest::WholeMs(r.TestDuration) : 0}};
    // The key exists only on failure. A result without Success and without an Error gets the fixed
    // text, so a failed event is never left without a reason.
    if (!ok) j["error"] = r.Error ? r.Error->message : std::string("speed test failed");
    return ojson(NormalizeNumbers(std::move(j)));
}

void RegisterSpeedtestHandlers(ActionTable& table, std::shared_ptr<speedtest::Runner> runner) {
    table.Register("speedtest", [runner](const SRequestParams& params) {
        return Handle<SpeedtestParams>(
            params, {.logPrefix = "[control] Speedtest参数解析失败: "},
            [&](const SpeedtestParams& p) {
                // p is copied into the job because the job can run after this handler has returned
                // and its parameters are gone.
                runner->Submit([p](const speedtest::TestSetup& setup, bool waited) {
                    runTest(p, setup, waited);
                });
                return SuccessResponse("测速已启动，结果将通过事件返回",
                                       ojson{{"forced_direct", p.ForceDirect}, {"started", true}});
            });
    });
}

}  // namespace tavro::control
