/*
 * Keeps a process-wide, mutex-guarded list of protocol classes, picks the loader for a request
 * from it, and reads and writes the string marks a request carries.
 */
#include "platform/net/URLProtocol.h"

#include <mutex>
#include <vector>

namespace platform::net {

namespace {
std::mutex registryMutex;
// Built on first use, so registering during static initialization works. Callers hold
// registryMutex.
std::vector<URLProtocolClass>& registry() {
    static std::vector<URLProtocolClass> classes;
    return classes;
}
} // namespace

std::optional<std::string> URLProtocol::propertyForKey(const std::string& key,
                                                       const URLRequest& request) {
    auto it = request.properties.find(key);
    if (it == request.properties.end())
        return std::nullopt;
    return it->second;
}

void URLProtocol::setProperty(const std::string& value, const std::string& key,
                              URLRequest& request) {
    request.properties[key] = value;
}

void URLProtocol::removeProperty(const std::string& key, URLRequest& request) {
    request.properties.erase(key);
}

void registerProtocolClass(URLProtocolClass protocolClass) {
    std::lock_guard lock(registryMutex);
    registry().push_back(std::move(protocolClass));
}

void unregisterProtocolClass(const std::string& name) {
    std::lock_guard lock(registryMutex);
    auto& classes = registry();
    std::erase_if(classes, [&](const URLProtocolClass& c) { return c.name == name; });
}

std::unique_ptr<URLProtocol> makeProtocol(const URLRequest& request,
                                          std::shared_ptr<URLProtocolClient> client) {
    // The search runs on a copy with the mutex released, so canInitWithRequest and create may
    // themselves register classes or call makeProtocol without deadlocking. The result of create
    // is returned as it is: a null one does not fall through to an older class.
    std::vector<URLProtocolClass> classes;
    {
        std::lock_guard lock(registryMutex);
        classes = registry();
    }
    for (auto it = classes.rbegin(); it != classes.rend(); ++it)
        if (it->canInitWithRequest && it->canInitWithRequest(request))
            return it->create(request, client);
    return makeDefaultProtocol(request, std::move(client));
}

} // namespace platform::net
