// The progress a speed test reports, stage by stage: the texts and percentages the desktop
// application shows. A failed test reports nothing more; its outcome is only in the complete
// event.
#pragma once

#include <string>
#include <string_view>

namespace tavro::speedtest {

enum class Stage {
    kFindingServer,  // automatic choice
    kConnectingServer,  // a server id was given
    kPing,
    kDownload,
    kDownloading,  // the rate so far, at most every tick while the transfer runs
    kDownloaded,   // the measured rate
    kUpload,
    kUploading,
    kUploaded,
    kComplete,
};

struct Step {
    std::string_view stage;
    std::string message;
    int percentage = 0;
};

// `serverName` fills the ping stage's message.
Step Describe(Stage s, std::string_view serverName = {});

}  // namespace tavro::speedtest
