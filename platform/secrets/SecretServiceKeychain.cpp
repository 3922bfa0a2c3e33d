/*
 * Stores, looks up and deletes passwords through libsecret's blocking calls, and picks between the
 * keyring and the file keychain. chooseKeychain() calls connect(), which checks the environment,
 * the bus, the service and its default collection in turn and gives null at the first that fails;
 * on success the file keychain's items are moved across. A connected object holds just the owner
 * string, which goes into the attributes of each store, lookup and delete, so the same owner must
 * be given again to find earlier items.
 */
#include "platform/secrets/SecretServiceKeychain.h"

#include <cstdlib>
#include <memory>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "platform/Log.h"

namespace platform {

namespace {

// The items' kind in the keyring; the attributes name the item.
const SecretSchema* keychainSchema() {
    // Static because callers get a pointer to it; the null name ends the attribute list. The names
    // must match those passed to the store, lookup and clear calls, and renaming one would leave
    // items already stored unfound.
    static const SecretSchema schema = {"net.kestrelapp.Keychain",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"owner", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// unique_ptr skips its deleter when it holds null, so a call that set no error needs no check
// before g_error_free().
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(void* o) const { g_object_unref(o); }
};

// Whether a Secret Service already owns its name on the session bus. One that is not
// running is not started: a keyring activated outside a desktop session may never answer,
// and the program would wait on it at every start.
bool serviceRunning() {
    GError* raw = nullptr;
    std::unique_ptr<GDBusConnection, ObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    Error error(raw);
    if (!bus) {
        klog("keychain: no session bus (%@)", error ? error->message : "none");
        return false;
    }
    // GLib wants the error pointer null before each call; the earlier error still belongs to
    // `error`.
    raw = nullptr;
    // The bus daemon itself answers NameHasOwner, so asking does not start the service. The wait
    // ends after 2000 ms, and the call consumes the floating argument tuple.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
    // A timeout or a bus error leaves no reply and counts as no service running.
    error.reset(raw);
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned)
        klog("keychain: no Secret Service runs on the session bus");
    return owned != FALSE;
}

} // namespace

std::unique_ptr<SecretServiceKeychain> SecretServiceKeychain::connect(const std::string& owner) {
    // Without a session bus named, nothing is tried: libsecret would otherwise start one.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        return nullptr;
    if (!serviceRunning())
        return nullptr;
    GError* raw = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> service(
        secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &raw));
    Error error(raw);
    if (!service) {
        klog("keychain: no Secret Service (%@)", error ? error->message : "no answer");
        return nullptr;
    }
    raw = nullptr;
    std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    if (!collection) {
        klog("keychain: the Secret Service has no default collection");
        return nullptr;
    }
    if (secret_collection_get_locked(collection.get())) {
        klog("keychain: the Secret Service's default collection is locked");
        return nullptr;
    }
    // The service and collection objects are released on return: they served as a check, and the
    // password calls below reach the service by themselves.
    return std::unique_ptr<SecretServiceKeychain>(new SecretServiceKeychain(owner));
}

// Storing again under the same owner, service and account replaces the earlier item, so this both
// adds and changes. Lookups go by the attributes, not by the label, which is for people to read:
// service "radio" and account "user1" give "Kestrel: radio (user1)".
bool SecretServiceKeychain::setPassword(const std::string& service, const std::string& account,
                                        const std::string& password) {
    const std::string label = "Kestrel: " + service + " (" + account + ")";
    GError* raw = nullptr;
    // The attributes are variadic name and value pairs: each value must be a C string, and the
    // last nullptr ends the list.
    gboolean stored = secret_password_store_sync(
        keychainSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr, &raw,
        "owner", owner_.c_str(), "service", service.c_str(), "account", account.c_str(), nullptr);
    Error error(raw);
    if (!stored) {
        klog("keychain: cannot store the item for service %@ in the keyring (%@)", service,
             error ? error->message : "refused");
        return false;
    }
    return true;
}

std::optional<std::string> SecretServiceKeychain::password(const std::string& service,
                                                           const std::string& account) const {
    GError* raw = nullptr;
    gchar* found = secret_password_lookup_sync(keychainSchema(), nullptr, &raw, "owner",
                                               owner_.c_str(), "service", service.c_str(),
                                               "account", account.c_str(), nullptr);
    // Null without an error means that no item matches. Both cases give nullopt, but only a
    // failure is logged.
    Error error(raw);
    if (error)
        klog("keychain: cannot read the item for service %@ from the keyring (%@)", service,
             error->message);
    if (!found)
        return std::nullopt;
    std::string value = found;
    // libsecret's own function wipes the password before freeing it, which g_free() would not do.
    secret_password_free(found);
    return value;
}

// False covers both no matching item and a failed call; the error is freed without a log line.
bool SecretServiceKeychain::deletePassword(const std::string& service, const std::string& account) {
    GError* raw = nullptr;
    gboolean removed =
        secret_password_clear_sync(keychainSchema(), nullptr, &raw, "owner", owner_.c_str(),
                                   "service", service.c_str(), "account", account.c_str(), nullptr);
    Error error(raw);
    return removed != FALSE;
}

// Stores each item, reads it back and only then deletes it from the files, so a failed step leaves
// the password where it was. If the keyring refuses one item of three and the rest succeed, the
// result is 2 and the refused one stays in the files.
int SecretServiceKeychain::moveItemsFrom(FileKeychain& files) {
    int moved = 0;
    for (const auto& item : files.items()) {
        if (!setPassword(item.service, item.account, item.password))
            continue;
        // Only what the keyring now holds leaves the file.
        if (password(item.service, item.account) == item.password &&
            files.deletePassword(item.service, item.account))
            ++moved;
    }
    if (moved > 0)
        klog("keychain: %d items moved from files into the keyring", moved);
    return moved;
}

// The returned reference points either at the object in `keyring` or at `files`, so both must
// outlive its use. After a fallback `keyring` is null.
Keychain& chooseKeychain(FileKeychain& files, const std::string& owner,
                         std::unique_ptr<SecretServiceKeychain>& keyring) {
    keyring = SecretServiceKeychain::connect(owner);
    if (keyring) {
        keyring->moveItemsFrom(files);
        return *keyring;
    }
    klog("keychain: no Secret Service answers; secrets are kept in files in %@", files.folder());
    return files;
}

} // namespace platform
