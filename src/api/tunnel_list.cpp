#include "api/tunnel_list.hpp"

namespace tavro::api {

Result<std::vector<config::ApiTunnel>> GetApiTunnelList() {
    return fail("backend API is not available");
}

}  // namespace tavro::api
