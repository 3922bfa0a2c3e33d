/*
 * Passes a GET with the given agent to the platform's blocking fetch.
 */
#include "downloads/Curli.h"

#include "platform/net/BlockingGet.h"

namespace kestrel {

std::string Curli::curlGetWithAgent(const std::string& url, const std::string& agent) {
    return platform::net::blockingGetWithAgent(url, agent);
}

} // namespace kestrel
