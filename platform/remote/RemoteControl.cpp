/*
 * Holds the process-wide remote control behind a mutex and creates a null one on demand, so
 * shared() has an object to return even after setShared(nullptr).
 */
#include "platform/remote/RemoteControl.h"

#include <mutex>

namespace platform {

namespace {
std::mutex sharedMutex;
std::shared_ptr<RemoteControl> sharedRemote;
} // namespace

RemoteControl& RemoteControl::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedRemote)
        sharedRemote = std::make_shared<NullRemoteControl>();
    return *sharedRemote;
}

void RemoteControl::setShared(std::shared_ptr<RemoteControl> remote) {
    std::lock_guard lock(sharedMutex);
    sharedRemote = std::move(remote);
}

} // namespace platform
