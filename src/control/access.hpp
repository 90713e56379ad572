// Who may talk to the control server. It drives a root service, so two doors are kept: the
// network source of a connection (net::IsLocalNetworkSource), and the Origin a browser attaches
// to a WebSocket upgrade.
#pragma once

#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tavro::control {

// The Origin rule for upgrades (empty = no Origin header). Only a web page in a browser can be
// made to connect against the user's will, and browsers always send an http(s) Origin for a
// page; web-view applications send their own schemes (tauri://, file://) or a loopback http
// origin (a dev server). So: no Origin, a non-http(s) scheme, or an http(s) origin whose host
// is loopback (localhost, *.localhost, 127/8, [::1]) is accepted; "null" (sandboxed and
// opaque pages), any other http(s) origin and anything unparsable are refused.
bool OriginAllowed(std::string_view origin);

}  // namespace tavro::control
