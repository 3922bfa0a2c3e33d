// When the proxy protocol takes the process's requests, and the web view's matching proxy.
#pragma once

#include <functional>

#include "proxy/ProxyChoice.h"

namespace kestrel {

// The running application's side of the proxy choice: edition, proxy number, access servers.
ProxyEnvironment currentProxyEnvironment();

// The protocol takes every request from now on, and the web engine gets the same proxy.
void registerProxyURLProtocol();
// Requests go direct again, and so do the web view's.
void unregisterProxyURLProtocol();
bool isProxyURLProtocolRegistered();
// The web engine's proxy as the protocol's state says: the chosen proxy while it is
// registered, none otherwise; FFmpeg's network inputs get the same (applyProxyToMedia).
// Registering does this; the host calls it once its engine is open.
void applyProxyToWebEngine();
void applyProxyToMedia();
// What reloads the web view when a page redirects to its own address (the browser sets it).
void setWebViewReloader(std::function<void()> reloader);

} // namespace kestrel
