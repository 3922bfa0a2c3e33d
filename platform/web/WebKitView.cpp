// The web view on WebKitGTK 6.0: each view is a WebKitWebView of one network session whose
// cookies are kept in a file of the application's Library folder.
#include "platform/web/WebKitView.h"

#include <atomic>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/net/ProxyForwarder.h"
#include "platform/ui/gtk/HostedWidget.h"

namespace platform::web {

namespace {

NavigationType navigationType(WebKitNavigationType type) {
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
        return NavigationType::LinkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
        return NavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
        return NavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
        return NavigationType::Reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
        return NavigationType::FormResubmitted;
    default:
        return NavigationType::Other;
    }
}

} // namespace

// What every view of the engine shares: the login its proxy asks for, and the load timeout.
// Each change of the proxy settings is a new generation: a login refused once is not given
// again until the settings change, and a changed one is given at the proxy's next request.
struct EngineState {
    std::string user, password;
    bool any = false;
    unsigned generation = 0;
    // The generation whose login was last given.
    unsigned given = 0;
    // Seconds a load waits for its first answer.
    double loadTimeout = 60;
};

namespace {

class WebKitView : public WebView, public gtk::HostedWidget {
public:
    WebKitView(WebKitNetworkSession* session, std::shared_ptr<EngineState> state, ui::Rect frame)
        : state_(std::move(state)) {
        setFrame(frame);
        view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
        g_object_ref_sink(view_);
        web_ = WEBKIT_WEB_VIEW(view_);
        int w = std::max(1, static_cast<int>(frame.width()));
        int h = std::max(1, static_cast<int>(frame.height()));
        // A window of its own, never shown, holds the page while no window front end shows
        // it: the page loads, runs its scripts and lays out at the view's size.
        window_ = gtk_window_new();
        g_object_ref_sink(window_);
        gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
        gtk_window_set_child(GTK_WINDOW(window_), view_);
        g_signal_connect(web_, "load-changed", G_CALLBACK(loadChanged), this);
        g_signal_connect(web_, "load-failed", G_CALLBACK(loadFailed), this);
        g_signal_connect(web_, "decide-policy", G_CALLBACK(decidePolicy), this);
        g_signal_connect(web_, "authenticate", G_CALLBACK(authenticate), this);
        g_signal_connect(web_, "notify::estimated-load-progress", G_CALLBACK(progressChanged),
                         this);
    }

    ~WebKitView() override {
        *alive_ = false;
        g_signal_handlers_disconnect_by_data(web_, this);
        webkit_web_view_stop_loading(web_);
        gtk_window_destroy(GTK_WINDOW(window_));
        g_object_unref(window_);
        g_object_unref(view_);
    }

    GtkWidget* hostedWidget() override { return view_; }
    void setEmbedded(bool embedded) override {
        if (embedded) {
            gtk_window_set_child(GTK_WINDOW(window_), nullptr);
            return;
        }
        setScale(1);
        gtk_window_set_child(GTK_WINDOW(window_), view_);
    }
    // The page is laid out at the model's size, whatever the window's scale.
    void setScale(double scale) override { webkit_web_view_set_zoom_level(web_, scale); }

    void load(const Request& request) override {
        WebKitURIRequest* r = webkit_uri_request_new(request.url.c_str());
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(r))
            for (const auto& [name, value] : request.headers)
                soup_message_headers_replace(headers, name.c_str(), value.c_str());
        webkit_web_view_load_request(web_, r);
        g_object_unref(r);
    }
    void loadHtml(const std::string& html, const std::string& baseUrl) override {
        webkit_web_view_load_html(web_, html.c_str(), baseUrl.empty() ? nullptr : baseUrl.c_str());
    }
    void stop() override { webkit_web_view_stop_loading(web_); }
    void reload() override { webkit_web_view_reload(web_); }
    void goBack() override { webkit_web_view_go_back(web_); }
    void goForward() override { webkit_web_view_go_forward(web_); }
    bool canGoBack() const override { return webkit_web_view_can_go_back(web_); }
    bool canGoForward() const override { return webkit_web_view_can_go_forward(web_); }
    std::string url() const override {
        const char* u = webkit_web_view_get_uri(web_);
        return u ? u : "";
    }
    std::string title() const override {
        const char* t = webkit_web_view_get_title(web_);
        return t ? t : "";
    }
    bool isLoading() const override { return webkit_web_view_is_loading(web_); }
    double estimatedProgress() const override {
        return webkit_web_view_get_estimated_load_progress(web_);
    }

    void evaluateScript(const std::string& script,
                        std::function<void(std::string)> completion) override {
        auto* call = new Call<std::string>{alive_, std::move(completion)};
        webkit_web_view_evaluate_javascript(
            web_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call<std::string>> call(static_cast<Call<std::string>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                std::string out;
                if (value) {
                    if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
                        char* s = jsc_value_to_string(value);
                        out = s ? s : "";
                        g_free(s);
                    }
                    g_object_unref(value);
                }
                if (error)
                    g_error_free(error);
                if (*call->alive && call->completion)
                    call->completion(out);
            },
            call);
    }

    void snapshot(const std::string& pngPath, std::function<void(bool)> completion) override {
        // A page is only photographed on screen: a page that no window shows has its own
        // window shown for as long as that takes.
        if (!gtk_widget_get_mapped(view_) && gtk_widget_get_parent(view_) == window_) {
            gtk_window_present(GTK_WINDOW(window_));
            auto done = [window = window_, completion = std::move(completion)](bool ok) {
                gtk_widget_set_visible(window, FALSE);
                if (completion)
                    completion(ok);
            };
            whenDrawn(0, [this, pngPath, done] { takeSnapshot(pngPath, done); });
            return;
        }
        takeSnapshot(pngPath, std::move(completion));
    }

private:
    // Runs `then` once the page is on screen and has had time to draw (a few frames).
    void whenDrawn(int tries, std::function<void()> then) {
        std::weak_ptr<bool> alive = alive_;
        RunLoop::main().schedule(0.1, [this, alive, tries, then = std::move(then)] {
            if (alive.expired())
                return;
            if (gtk_widget_get_mapped(view_) || tries >= 30)
                RunLoop::main().schedule(0.3, [alive, then] {
                    if (!alive.expired())
                        then();
                });
            else
                whenDrawn(tries + 1, then);
        });
    }

    void takeSnapshot(const std::string& pngPath, std::function<void(bool)> completion) {
        auto* call = new Call<bool>{alive_, std::move(completion), pngPath};
        webkit_web_view_get_snapshot(
            web_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Call<bool>> call(static_cast<Call<bool>*>(data));
                GError* error = nullptr;
                GdkTexture* texture =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                bool ok = texture && gdk_texture_save_to_png(texture, call->path.c_str());
                if (texture)
                    g_object_unref(texture);
                if (error) {
                    klog("Page snapshot failed: %s", error->message);
                    g_error_free(error);
                }
                if (*call->alive && call->completion)
                    call->completion(ok);
            },
            call);
    }

public:
    void setUserAgent(const std::string& userAgent) override {
        webkit_settings_set_user_agent(webkit_web_view_get_settings(web_),
                                       userAgent.empty() ? nullptr : userAgent.c_str());
    }
    std::string userAgent() const override {
        const char* ua = webkit_settings_get_user_agent(webkit_web_view_get_settings(web_));
        return ua ? ua : "";
    }

private:
    template <typename T> struct Call {
        std::shared_ptr<bool> alive;
        std::function<void(T)> completion;
        std::string path{};
    };

    // The engine waits for a proxy or a site that says nothing as long as it stays
    // connected: a load with no answer in time is stopped and fails as timed out.
    void armLoadTimeout() {
        const unsigned load = ++loadSerial_;
        std::weak_ptr<bool> alive = alive_;
        RunLoop::main().schedule(state_->loadTimeout, [this, alive, load] {
            if (alive.expired() || load != loadSerial_)
                return;
            klog("web view load timed out: %@", url());
            timedOut_ = true;
            webkit_web_view_stop_loading(web_);
        });
    }

    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* me = static_cast<WebKitView*>(self);
        if (event == WEBKIT_LOAD_STARTED) {
            me->failed_ = false;
            me->timedOut_ = false;
            me->armLoadTimeout();
            if (me->onStart)
                me->onStart(*me);
        } else if (event == WEBKIT_LOAD_COMMITTED) {
            ++me->loadSerial_; // answered
        } else if (event == WEBKIT_LOAD_FINISHED) {
            ++me->loadSerial_;
            // A failed load also finishes; it was reported as a failure.
            if (!me->failed_ && me->onFinish)
                me->onFinish(*me);
        }
    }

    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error,
                               gpointer self) {
        auto* me = static_cast<WebKitView*>(self);
        me->failed_ = true;
        ++me->loadSerial_;
        if (me->timedOut_) {
            me->timedOut_ = false;
            if (me->onFail)
                me->onFail(*me, LoadError::Network, "The request timed out.");
            return TRUE;
        }
        // Connection and name errors come from the network library's own domains.
        LoadError code = LoadError::Network;
        if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            error->domain == WEBKIT_POLICY_ERROR)
            code = LoadError::Cancelled;
        else if (error->domain == WEBKIT_DOWNLOAD_ERROR)
            code = LoadError::Other;
        if (me->onFail)
            me->onFail(*me, code, error->message ? error->message : "");
        return TRUE;
    }

    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
        auto* me = static_cast<WebKitView*>(self);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !me->shouldStart)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* r = webkit_navigation_action_get_request(action);
        Request request;
        request.url = webkit_uri_request_get_uri(r) ? webkit_uri_request_get_uri(r) : "";
        if (const char* m = webkit_uri_request_get_http_method(r))
            request.method = m;
        if (me->shouldStart(*me, request,
                            navigationType(webkit_navigation_action_get_navigation_type(action))))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A proxy's login request is answered from the settings, once per generation: when the
    // proxy refuses that login it is not sent again (no loop of refusals) until the settings
    // change. A site's own request goes to the engine's default handling.
    static gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                 gpointer self) {
        auto* me = static_cast<WebKitView*>(self);
        if (!webkit_authentication_request_is_for_proxy(request))
            return FALSE;
        EngineState& login = *me->state_;
        const bool refused =
            webkit_authentication_request_is_retry(request) && login.given == login.generation;
        if (!login.any || refused) {
            klog("wrong user / pass");
            webkit_authentication_request_cancel(request);
            return TRUE;
        }
        login.given = login.generation;
        WebKitCredential* credential = webkit_credential_new(
            login.user.c_str(), login.password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
        webkit_authentication_request_authenticate(request, credential);
        webkit_credential_free(credential);
        return TRUE;
    }

    static void progressChanged(GObject*, GParamSpec*, gpointer self) {
        auto* me = static_cast<WebKitView*>(self);
        if (me->onProgress)
            me->onProgress(*me, me->estimatedProgress());
    }

    std::shared_ptr<EngineState> state_;
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    WebKitWebView* web_ = nullptr;
    bool failed_ = false;
    bool timedOut_ = false;
    unsigned loadSerial_ = 0; // a new one for each start, answer or end of a load
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct CookieCall {
    std::function<void(std::map<std::string, std::string>)> completion;
};

} // namespace

// The network session (and with it WebKit's network process) is made when a page or the
// cookies are first needed, not when the engine opens: a session that never shows a page
// never starts one. A proxy set before then is kept and applied when the session is made.
struct WebKitEngine::Impl {
    std::string dataDir;
    WebKitNetworkSession* session = nullptr;
    std::shared_ptr<EngineState> state = std::make_shared<EngineState>();
    // The proxy as the session is to use it (our forwarder's address where one stands in).
    Proxy proxy;

    WebKitNetworkSession* sessionNow() {
        if (session)
            return session;
        std::string data = dataDir + "/WebKit", cache = dataDir + "/Caches/WebKit";
        session = webkit_network_session_new(data.c_str(), cache.c_str());
        WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(session);
        std::string cookieFile = dataDir + "/Cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(cookies, cookieFile.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
        applyProxy();
        return session;
    }

    void applyProxy() {
        if (proxy.url.empty()) {
            webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                      nullptr);
            return;
        }
        std::vector<const char*> ignore;
        for (const auto& host : proxy.ignoreHosts)
            ignore.push_back(host.c_str());
        ignore.push_back(nullptr);
        WebKitNetworkProxySettings* settings =
            webkit_network_proxy_settings_new(proxy.url.c_str(), ignore.data());
        webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                  settings);
        webkit_network_proxy_settings_free(settings);
    }
};

WebKitEngine::WebKitEngine(const std::string& dataDir) : impl_(std::make_unique<Impl>()) {
    impl_->dataDir = dataDir;
}

WebKitEngine::~WebKitEngine() {
    if (WebEngine::shared() == this)
        WebEngine::setShared(nullptr);
    if (impl_->session)
        g_object_unref(impl_->session);
}

std::unique_ptr<WebKitEngine> WebKitEngine::open(const std::string& dataDir) {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!((x && *x) || (wayland && *wayland)) || !gtk_init_check())
        return nullptr;
    return std::unique_ptr<WebKitEngine>(new WebKitEngine(dataDir));
}

std::shared_ptr<WebView> WebKitEngine::makeView(ui::Rect frame) {
    return std::make_shared<WebKitView>(impl_->sessionNow(), impl_->state, frame);
}

namespace {

// The host and port of "http://host:port" ("http://[v6]:port").
bool httpProxyAddress(const std::string& url, std::string& host, int& port) {
    const std::string prefix = "http://";
    if (url.rfind(prefix, 0) != 0)
        return false;
    std::string rest = url.substr(prefix.size());
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos || rest.find('@') != std::string::npos)
        return false;
    host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = std::atoi(rest.c_str() + colon + 1);
    return !host.empty() && port > 0 && port <= 65535;
}

} // namespace

void WebKitEngine::setProxy(const Proxy& given) {
    Proxy proxy = given;
    // The engine keeps the first login an HTTP proxy took for as long as it runs, and sends
    // a refused one again and again: such a proxy is reached through our forwarder, which
    // logs in with the login set last. The engine logs in to the forwarder alone.
    std::string host;
    int port = 0;
    if (!proxy.refusal.empty()) {
        // Our own refusing forwarder, not a made-up name for the resolver to look up.
        net::ForwarderEndpoint local = net::refuseEveryRequest(proxy.refusal);
        proxy.url = local.url.empty() ? "http://127.0.0.1:1" : local.url;
        proxy.user = local.user;
        proxy.password = local.password;
    } else if ((!proxy.user.empty() || !proxy.password.empty()) &&
               httpProxyAddress(proxy.url, host, port)) {
        net::ForwarderEndpoint local =
            net::forwardThroughHttpProxy(host, port, {proxy.user, proxy.password});
        if (!local.url.empty()) {
            proxy.url = local.url;
            proxy.user = local.user;
            proxy.password = local.password;
        }
    }
    EngineState& login = *impl_->state;
    login.user = proxy.user;
    login.password = proxy.password;
    login.any = !proxy.user.empty() || !proxy.password.empty();
    ++login.generation;
    impl_->proxy = proxy;
    if (impl_->session)
        impl_->applyProxy();
}

void WebKitEngine::setLoadTimeout(double seconds) {
    impl_->state->loadTimeout = seconds > 0 ? seconds : 60;
}

void WebKitEngine::cookies(const std::string& url,
                           std::function<void(std::map<std::string, std::string>)> completion) {
    auto* call = new CookieCall{std::move(completion)};
    webkit_cookie_manager_get_cookies(
        webkit_network_session_get_cookie_manager(impl_->sessionNow()), url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CookieCall> call(static_cast<CookieCall*>(data));
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                   result, nullptr);
            std::map<std::string, std::string> out;
            for (GList* l = list; l; l = l->next) {
                auto* cookie = static_cast<SoupCookie*>(l->data);
                out[soup_cookie_get_name(cookie)] = soup_cookie_get_value(cookie);
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            if (call->completion)
                call->completion(std::move(out));
        },
        call);
}

void WebKitEngine::clearCookies(std::function<void()> completion) {
    auto* call = new std::function<void()>(std::move(completion));
    webkit_website_data_manager_clear(
        webkit_network_session_get_website_data_manager(impl_->sessionNow()),
        WEBKIT_WEBSITE_DATA_COOKIES, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(data));
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                     nullptr);
            if (*call)
                (*call)();
        },
        call);
}

} // namespace platform::web
