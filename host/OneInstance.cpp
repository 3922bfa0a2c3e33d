/*
 * Uses GApplication to find out whether this launch is the first on its home, and passes its items
 * on if it is not. `claim` builds the bus name with `nameFor`, registers it, and then either sends
 * the items to the owner or returns an object that listens for later launches. Those arrive as
 * GLib signals and end in `onHandOver` and `onRaise`, which are looked up at each signal, so they
 * may be set after `claim` and either may stay empty.
 */
#include "host/OneInstance.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gio/gio.h>

#include "platform/Log.h"
#include "platform/ui/gtk/GlibDriver.h"

namespace host {

namespace {

// FNV-1a: the same digest in every process and build.
std::uint64_t digestOf(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The path is tried first because a local file has a URI as well; what has no local path is kept
// as an address. Both strings belong to the caller and are freed once copied, while the GFile
// objects stay GLib's.
std::vector<HandedOver> itemsOf(GFile** files, int count) {
    std::vector<HandedOver> items;
    for (int i = 0; i < count; ++i) {
        if (gchar* path = g_file_get_path(files[i])) {
            items.push_back({HandedOver::Kind::File, path});
            g_free(path);
        } else if (gchar* uri = g_file_get_uri(files[i])) {
            items.push_back({HandedOver::Kind::Address, uri});
            g_free(uri);
        }
    }
    return items;
}

} // namespace

// "com.2go.my app" becomes "com._2go.my_app" plus the digest element; "a..b" loses its empty
// element and becomes "a.b". A result without a dot gets a prefix, so an empty identifier gives
// "net.kestrelapp.kestrel".
std::string OneInstance::nameFor(const std::string& identifier, const std::string& home) {
    // Elements of letters, digits, "_" and "-", none starting with a digit or empty.
    std::string name;
    std::string element;
    auto flush = [&] {
        if (element.empty())
            return;
        if (std::isdigit(static_cast<unsigned char>(element[0])))
            element.insert(element.begin(), '_');
        name += (name.empty() ? "" : ".") + element;
        element.clear();
    };
    for (char c : identifier) {
        if (c == '.')
            flush();
        else
            element += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    }
    // The last element has no dot after it to flush it.
    flush();
    if (name.find('.') == std::string::npos)
        name = "net.kestrelapp." + (name.empty() ? std::string("kestrel") : name);
    char digest[24];
    // The "h" keeps the element from starting with a digit. With 16 hex digits and the NUL it
    // takes 18 of the 24 bytes.
    std::snprintf(digest, sizeof digest, "h%016llx",
                  static_cast<unsigned long long>(digestOf(home)));
    return name + "." + digest;
}

std::unique_ptr<OneInstance> OneInstance::claim(const std::string& identifier,
                                                const std::string& home,
                                                const std::vector<HandedOver>& items, Role& role) {
    // Set first, so that each early return below reports it.
    role = Role::NoBus;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        return nullptr;
    const std::string name = nameFor(identifier, home);
    if (!g_application_id_is_valid(name.c_str()))
        return nullptr;
    GApplication* application = g_application_new(name.c_str(), G_APPLICATION_HANDLES_OPEN);
    GError* error = nullptr;
    // Whether another process owns the name, and over which connection, is known only after
    // registering.
    if (!g_application_register(application, nullptr, &error)) {
        platform::klog("single instance: cannot register on the session bus (%@)",
                       error ? error->message : "no answer");
        if (error)
            g_error_free(error);
        g_object_unref(application);
        return nullptr;
    }
    // No bus reached after all: GApplication then registers locally, unique to itself.
    if (!g_application_get_dbus_connection(application)) {
        g_object_unref(application);
        return nullptr;
    }
    if (g_application_get_is_remote(application)) {
        std::vector<GFile*> files;
        for (const auto& item : items)
            files.push_back(item.kind == HandedOver::Kind::File
                                ? g_file_new_for_path(item.value.c_str())
                                : g_file_new_for_uri(item.value.c_str()));
        if (files.empty())
            g_application_activate(application);
        else
            g_application_open(application, files.data(), static_cast<int>(files.size()), "");
        for (GFile* f : files)
            g_object_unref(f);
        // The request is only queued so far, and this process is about to end: without the flush
        // it could be lost.
        g_dbus_connection_flush_sync(g_application_get_dbus_connection(application), nullptr,
                                     nullptr);
        g_object_unref(application);
        role = Role::HandedOver;
        return nullptr;
    }
    role = Role::First;
    auto instance = std::unique_ptr<OneInstance>(new OneInstance(application));
    // The handlers get the bare object pointer. It stays the same when the unique_ptr is moved,
    // and the destructor disconnects them.
    g_signal_connect(
        application, "open",
        G_CALLBACK(+[](GApplication*, GFile** files, int count, const char*, gpointer self) {
            // Items are handed over before the raise, so the application has them when it comes to
            // the front.
            auto* me = static_cast<OneInstance*>(self);
            if (me->onHandOver)
                me->onHandOver(itemsOf(files, count));
            if (me->onRaise)
                me->onRaise();
        }),
        instance.get());
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* me = static_cast<OneInstance*>(self);
                         if (me->onRaise)
                             me->onRaise();
                     }),
                     instance.get());
    return instance;
}

// Takes over the reference that `claim` got from g_application_new; the destructor gives it back.
OneInstance::OneInstance(GApplication* application) : application_(application) {}

OneInstance::~OneInstance() {
    g_signal_handlers_disconnect_by_data(application_, this);
    g_object_unref(application_);
    driver_.reset();
}

// The loop is looked at just once, at this call, so a window or web engine that brings its own
// driver should be set up before it.
void OneInstance::listenWith(platform::RunLoop& loop) {
    if (!loop.driver())
        driver_ = std::make_unique<platform::gtk::GlibDriver>(loop);
}

} // namespace host
