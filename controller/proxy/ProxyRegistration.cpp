/*
 * Switches the proxying of the app's traffic on and off for the URL protocol class, the media side
 * and the web engine. Registering or unregistering changes the shared registered flag and then
 * pushes settings out again: computed ones while the flag is set, default-constructed ones
 * otherwise. The settings are worked out afresh on each push from the edition, the configuration
 * and the stored user proxy, so a change to any of these reaches the engine only with the next
 * call of applyProxyToWebEngine.
 */
#include "proxy/ProxyRegistration.h"

#include <atomic>
#include <mutex>

#include "controller/ControllerServices.h"
#include "core/Config.h"
#include "core/Editions.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/net/URLProtocol.h"
#include "platform/web/WebView.h"
#include "proxy/ProxyURLProtocol.h"

namespace kestrel {

namespace {

std::atomic<bool> registered{false};
std::mutex reloaderMutex;
std::function<void()> webViewReloader;

void reloadWebView() {
    platform::RunLoop::main().post([] {
        std::function<void()> reload;
        {
            // The function is copied under the lock and called after its release, so a reloader
            // that itself calls setWebViewReloader does not deadlock on the mutex.
            std::lock_guard lock(reloaderMutex);
            reload = webViewReloader;
        }
        platform::klog("reload web view");
        if (reload)
            reload();
    });
}

} // namespace

ProxyEnvironment currentProxyEnvironment() {
    const Edition edition = Edition::current();
    ProxyEnvironment env;
    env.isSocial = edition.isSocial();
    env.isUKBrowse = edition.isUKBrowse();
    env.isProxyBrowse = edition.isProxyBrowse();
    auto* delegate = ControllerServices::shared();
    // Before the controller services exist the proxy number is 0.
    env.proxyNo = delegate ? delegate->getProxyNo() : 0;
    env.servers = Config::shared().accessServers;
    return env;
}

void registerProxyURLProtocol() {
    // Taking the class out first lets a second call replace the earlier registration.
    platform::net::unregisterProtocolClass(ProxyURLProtocol::kClassName);
    platform::net::registerProtocolClass(
        ProxyURLProtocol::protocolClass(&currentProxyEnvironment, &reloadWebView));
    // Must come before the apply call, which reads the flag and would otherwise still push the
    // default settings.
    registered = true;
    applyProxyToWebEngine();
}

void unregisterProxyURLProtocol() {
    platform::net::unregisterProtocolClass(ProxyURLProtocol::kClassName);
    registered = false;
    applyProxyToWebEngine();
}

bool isProxyURLProtocolRegistered() {
    return registered;
}

void applyProxyToMedia() {
    platform::media::NetworkProxy media;
    if (registered)
        media = mediaProxyFor(currentProxyEnvironment(), UserProxy::stored());
    platform::media::setNetworkProxy(media);
}

void applyProxyToWebEngine() {
    // Media comes first because the return below, taken when there is no engine, would skip it.
    applyProxyToMedia();
    auto* engine = platform::web::WebEngine::shared();
    if (!engine)
        return;
    platform::web::Proxy proxy;
    if (registered)
        proxy = webProxyFor(currentProxyEnvironment(), UserProxy::stored());
    // A refusal is only logged here; the proxy still goes to the engine with its refusal text.
    if (!proxy.refusal.empty())
        platform::klog("proxy settings not usable: pages are not loaded");
    engine->setProxy(proxy);
}

void setWebViewReloader(std::function<void()> reloader) {
    std::lock_guard lock(reloaderMutex);
    webViewReloader = std::move(reloader);
}

} // namespace kestrel
