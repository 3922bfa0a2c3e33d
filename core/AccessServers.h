// The proxy protocol's built-in proxies, as the configuration names them.
#pragma once

#include <string>

namespace kestrel {

struct AccessServer {
    std::string host;
    int port = 0;
};

// In the pool host "%d" stands for the launch's proxy number.
struct AccessServers {
    AccessServer pool, uk, social;
    std::string user, password;
};

} // namespace kestrel
