// Announces a service on the local network (DNS-SD) for as long as the object lives: through
// the Avahi daemon when one runs, otherwise only a log line says it is not advertised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class ServiceAdvertiser {
public:
    // `type` is a DNS-SD service type such as "_http._tcp."; the instance is called
    // "Kestrel on <host name>".
    ServiceAdvertiser(std::string type, std::uint16_t port);
    ~ServiceAdvertiser();
    ServiceAdvertiser(const ServiceAdvertiser&) = delete;
    ServiceAdvertiser& operator=(const ServiceAdvertiser&) = delete;

private:
    struct Avahi;
    std::unique_ptr<Avahi> avahi_;
};

} // namespace platform
