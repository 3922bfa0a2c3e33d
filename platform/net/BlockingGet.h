// A small blocking HTTP GET over libcurl, on the calling thread.
#pragma once

#include <string>

namespace platform::net {

// The body of a GET of `url` sent with the user agent, through the HTTP proxy the environment
// names (http_proxy / HTTP_PROXY) and with the shared cookie store's cookies for the address.
// Empty (logged) when the transfer failed or the server answered an error status.
std::string blockingGetWithAgent(const std::string& url, const std::string& agent);

} // namespace platform::net
