/*
 * Blocks outgoing traffic by driving pfctl through the command runner. Engage loads the rules into
 * the anchor and then makes sure this object holds a reference that keeps pf enabled; Release
 * undoes both in the same order. The token naming that reference lives between the two calls, and
 * the mutex keeps them from interleaving. InPlace asks pf itself, so it also sees rules loaded by
 * an earlier process.
 */
#include "net/kill_switch_darwin.hpp"

#include <ranges>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "net/interface_name.hpp"

namespace tavro::net {
namespace {

const std::string kAnchor(kKillSwitchAnchor);

std::string output(const Result<platform::CommandResult>& r) {
    return r ? std::string(TrimSpace(r->output)) : r.error().message;
}

// A result with a value only means that the command ran; it may still have exited with a failure
// status.
bool succeeded(const Result<platform::CommandResult>& r) { return r && r->exitStatus == 0; }

}  // namespace

// The device name is pasted in unquoted, so callers must check it first, as Engage does. Doubled
// braces are fmt's escape for the literal braces of pf lists.
std::string DarwinKillSwitchRules(std::string_view device) {
    // pf: the last matching rule decides unless one is "quick"; everything below the block is.
    // Replies to connections that came in leave by the state their inbound pass created.
    return fmt::format(
        "block drop out all\n"
        "pass out quick on lo0 all\n"
        "pass out quick on {} all\n"
        "pass out quick inet to {{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, "
        "224.0.0.0/4, 255.255.255.255 }}\n"
        "pass out quick inet6 to {{ fe80::/10, fc00::/7, ff00::/8 }}\n"
        "pass out quick inet6 proto icmp6 icmp6-type {{ neighbrsol, neighbradv, routersol }}\n"
        "pass out quick proto {{ tcp, udp }} user root\n",
        device);
}

std::string ParsePfToken(std::string_view out) {
    // "Token : 17293822569102704641", among other lines ("pf enabled").
    for (auto part : std::views::split(out, '\n')) {
        auto line = TrimSpace(std::string_view(part.begin(), part.end()));
        if (!line.starts_with("Token")) continue;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto token = TrimSpace(line.substr(colon + 1));
        // Only digits are accepted, because the token later becomes the argument of "pfctl -X". A
        // line that fails the test is skipped and the search goes on.
        if (!token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos) {
            return std::string(token);
        }
    }
    return {};
}

DarwinKillSwitch::DarwinKillSwitch(platform::CommandRunner& runner, std::string device)
    : runner_(runner), device_(std::move(device)) {}

Result<void> DarwinKillSwitch::Engage() {
    std::lock_guard lk(mu_);
    if (!IsValidInterfaceName(device_)) {
        return failf("kill switch: invalid device name \"{}\"", device_);
    }
    // Loaded before pf is enabled, so a refused rule set returns early without taking a reference.
    auto loaded = runner_.RunWithInput("pfctl", {"-a", kAnchor, "-f", "-"},
                                       DarwinKillSwitchRules(device_));
    if (!succeeded(loaded)) {
        return failf("kill switch: pfctl refused the rules: {}", output(loaded));
    }
    // Each -E takes a new reference. Engaging again while a token is held reloads the rules only;
    // a second token would overwrite the first, which could then never be released.
    if (token_.empty()) {
        auto enabled = runner_.Run("pfctl", {"-E"});
        token_ = enabled ? ParsePfToken(enabled->output) : std::string();
        if (token_.empty()) {
            // Rules that pf does not apply would be a block in name only.
            flushAnchor();
            return failf("kill switch: pf could not be enabled: {}", output(enabled));
        }
    }
    log::Info("[killswitch] Engaged: only {}, root's sockets, loopback and the local network may "
              "send (pf anchor {})",
              device_, kAnchor);
    return {};
}

// Called with mu_ already held; std::mutex is not recursive, so locking it here would deadlock.
void DarwinKillSwitch::flushAnchor() {
    auto r = runner_.Run("pfctl", {"-a", kAnchor, "-F", "all"});
    if (!succeeded(r)) {
        log::Warn("[killswitch] Failed to flush pf anchor {}: {}; flush it by hand with "
                  "\"pfctl -a {} -F all\"",
                  kAnchor, output(r), kAnchor);
    }
}

void DarwinKillSwitch::Release() {
    std::lock_guard lk(mu_);
    flushAnchor();
    if (!token_.empty()) {
        if (auto r = runner_.Run("pfctl", {"-X", token_}); !succeeded(r)) {
            log::Warn("[killswitch] Failed to release pf reference {}: {}", token_, output(r));
        }
        // Cleared even when the release failed, so the next Engage takes a new reference.
        token_.clear();
    }
    log::Info("[killswitch] Released");
}

bool DarwinKillSwitch::InPlace() {
    auto r = runner_.Run("pfctl", {"-a", kAnchor, "-s", "rules"});
    // Listing an anchor without rules can succeed with no text, so the output decides as well as
    // the status.
    return succeeded(r) && !TrimSpace(r->output).empty();
}

}  // namespace tavro::net
