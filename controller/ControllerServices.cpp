/*
 * Finds the services through the running application's delegate, so callers need no reference
 * passed to them.
 */
#include "controller/ControllerServices.h"

#include "platform/Application.h"

namespace kestrel {

ControllerServices* ControllerServices::shared() {
    // Checked first because the controller may run without an application object; callers
    // therefore have to handle null.
    if (!platform::Application::hasShared())
        return nullptr;
    // A delegate that does not implement ControllerServices makes the cast yield null, the same
    // answer as no application at all.
    return dynamic_cast<ControllerServices*>(platform::Application::shared().delegate());
}

} // namespace kestrel
