// How the WebSocket layer closes a connection through our own stream layers: each passes the
// closing on to the stream beneath it. A layer opts in with `kForwardsTeardown`.
#pragma once

#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tavro::q9 {

template <class Layer>
concept ForwardsTeardown = Layer::kForwardsTeardown;

// Found by argument lookup.
template <ForwardsTeardown Layer>
void teardown(boost::beast::role_type role, Layer& s, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <ForwardsTeardown Layer, class Handler>
void async_teardown(boost::beast::role_type role, Layer& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace tavro::q9
