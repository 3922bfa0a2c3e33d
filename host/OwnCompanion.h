// The companion service the program brings along: when the configuration names no companion
// address, `kestrel-companion` (installed beside `kestrel`) is started on a free loopback
// port as a child of this process, and the configuration in use points at it. The child ends
// with the object, and with the process should it end any other way.
#pragma once

#include <memory>
#include <string>

#include <sys/types.h>

#include "core/Config.h"

namespace host {

class OwnCompanion {
public:
    // Starts the service with its state in `stateDir` (port file, settings, log, data);
    // `pageScript` is the bundle's page script, served as the service's own. Null, with
    // the reason in `error`, when the program is missing or never reports its port.
    static std::unique_ptr<OwnCompanion> start(const std::string& program,
                                               const std::string& stateDir,
                                               const std::string& pageScript, std::string& error);
    ~OwnCompanion();
    OwnCompanion(const OwnCompanion&) = delete;
    OwnCompanion& operator=(const OwnCompanion&) = delete;

    int port() const { return port_; }
    // `config` with the three companion addresses on this service.
    kestrel::Config pointedAt(kestrel::Config config) const;

private:
    OwnCompanion(pid_t pid, int port) : pid_(pid), port_(port) {}
    pid_t pid_;
    int port_;
};

// True when the configuration leaves the companion to the program: no base address set.
bool needsOwnCompanion(const kestrel::Config& config);

// The `kestrel-companion` program that belongs to this `kestrel`: beside the executable when
// installed, in the build tree's companion folder when run from there. Empty when neither.
std::string companionProgramBeside(const std::string& executable);

} // namespace host
