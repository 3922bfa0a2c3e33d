/*
 * Publishes the application as an MPRIS media player on D-Bus, so that desktop controls can read
 * what is playing and send commands. A dedicated thread with its own GLib context answers the bus,
 * while the public methods store state under one mutex and queue change signals onto that thread.
 * Commands travel the other way: the bus thread copies the matching handler under the mutex,
 * releases it, and posts the call to the main run loop. The destructor quits the loop and joins
 * the thread before the shared state is released.
 */
#include "platform/remote/MprisRemoteControl.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <unistd.h>

#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace platform {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// GDBus checks incoming calls against this description before it calls the handlers below, so a
// member or argument type not listed here never reaches them. serve picks the interfaces by
// position, root first and player second, so their order matters.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read">
      <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="false"/>
    </property>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The strings are the values MPRIS defines for PlaybackStatus, so they must not be translated or
// reworded.
const char* statusName(NowPlayingStatus s) {
    switch (s) {
    case NowPlayingStatus::Playing:
        return "Playing";
    case NowPlayingStatus::Paused:
        return "Paused";
    case NowPlayingStatus::Stopped:
        break;
    }
    return "Stopped";
}

// A D-Bus object path may hold letters, digits and "_" only.
bool isObjectPathChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

// State shared by the public object and the bus thread. Queued jobs hold it by shared_ptr, while
// the GDBus callbacks get a plain pointer, which stays valid because the thread is joined before
// the owner lets go. Methods ending in Locked expect the caller to hold the mutex, which is not
// recursive.
struct MprisRemoteControl::Impl {
    // Set in create, read-only afterwards.
    GDBusConnection* connection = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::thread thread;
    std::string wantedName;

    // Guarded by mutex: what the bus thread answers and what the main thread set.
    mutable std::mutex mutex;
    // Signalled when the request for a bus name is settled either way; waitUntilOwned sleeps on
    // it.
    mutable std::condition_variable changed;
    Handler handler;
    SeekHandler seekHandler;
    VolumeHandler volumeHandler;
    // Called on the bus thread with the mutex held, so it must be fit for use from that thread and
    // must not call back into methods that take the mutex.
    std::function<double()> positionReader;
    double volume = 1;
    NowPlayingInfo info;
    NowPlayingStatus status = NowPlayingStatus::Stopped;
    // Goes up with each change of info and is part of the track id; 0 means nothing has been set
    // yet.
    unsigned trackNumber = 0;
    std::string ownedName;
    // True once a name was acquired or finally refused, and never reset. It stays false while the
    // instance name is being tried, so waiters keep waiting through the retry.
    bool nameAnswered = false;
    // Limits the fallback to a single attempt.
    bool triedInstance = false;
    // Bus thread only.
    guint rootId = 0, playerId = 0, ownerId = 0;

    ~Impl() {
        if (node)
            g_dbus_node_info_unref(node);
        if (loop)
            g_main_loop_unref(loop);
        if (context)
            g_main_context_unref(context);
        if (connection)
            g_object_unref(connection);
    }

    // The thread that serves the bus: registers the objects, asks for the name, and runs
    // until told to quit.
    void serve() {
        // GDBus delivers method calls and name callbacks to the context that is the thread's
        // default at registration, so this must precede the calls below or they would land on
        // another thread's loop.
        g_main_context_push_thread_default(context);
        static const GDBusInterfaceVTable vtable = {
            &Impl::onMethod, &Impl::onGetProperty, &Impl::onSetProperty, {}};
        GError* error = nullptr;
        // A zero id means failure. The thread carries on even so, and the teardown skips ids that
        // are zero.
        rootId = g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[0],
                                                   &vtable, this, nullptr, &error);
        if (!rootId) {
            klog("MPRIS: cannot register the player object: %@", error->message);
            g_clear_error(&error);
        }
        playerId = g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[1],
                                                     &vtable, this, nullptr, &error);
        if (!playerId) {
            klog("MPRIS: cannot register the player interface: %@", error->message);
            g_clear_error(&error);
        }
        // The name is requested after both interfaces are registered, so a client that reacts to
        // the name appearing finds the objects in place.
        ownName(wantedName);
        g_main_loop_run(loop);
        // Teardown mirrors the setup: the name goes first, so clients stop looking here, then the
        // objects. The flush pushes out messages still waiting to be written before the thread
        // ends.
        if (ownerId)
            g_bus_unown_name(ownerId);
        if (rootId)
            g_dbus_connection_unregister_object(connection, rootId);
        if (playerId)
            g_dbus_connection_unregister_object(connection, playerId);
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        // Callbacks queued for the context while it shuts down.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    // With DO_NOT_QUEUE a taken name is reported through onNameLost at once instead of leaving
    // this process in line for it. The callbacks run from the loop, after ownerId has been stored,
    // which onNameLost relies on.
    void ownName(const std::string& name) {
        ownerId = g_bus_own_name_on_connection(
            connection, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &Impl::onNameAcquired,
            &Impl::onNameLost, this, nullptr);
    }

    static void onNameAcquired(GDBusConnection*, const gchar* name, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        klog("MPRIS: serving as %@", std::string(name));
        std::lock_guard lock(self->mutex);
        self->ownedName = name;
        self->nameAnswered = true;
        self->changed.notify_all();
    }

    // Runs on the bus thread both when a name is refused and when an owned one goes away. The
    // decision is made under the mutex, but the new request is made after it is released. For
    // process 4242 and the name kestrel, the second attempt asks for
    // org.mpris.MediaPlayer2.kestrel.instance4242.
    static void onNameLost(GDBusConnection*, const gchar* name, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string lost = name ? name : "";
        bool retry = false;
        {
            std::lock_guard lock(self->mutex);
            if (self->ownedName.empty() && !self->triedInstance) {
                // Another player holds the name: take one of this process's own.
                self->triedInstance = true;
                retry = true;
            } else {
                // Lost after having had it (the bus went away), or the instance name failed.
                self->ownedName.clear();
                self->nameAnswered = true;
                self->changed.notify_all();
            }
        }
        if (!retry) {
            klog("MPRIS: the name %@ is not ours", lost);
            return;
        }
        klog("MPRIS: %@ is taken; trying an instance name", lost);
        // The old request must be given up before ownName overwrites ownerId, or its id would be
        // lost and it could not be released at shutdown.
        g_bus_unown_name(self->ownerId);
        self->wantedName += ".instance" + std::to_string(::getpid());
        self->ownName(self->wantedName);
    }

    // The event to hand over for a method, or false for methods without one.
    static bool eventFor(const std::string& method, RemoteControlEvent& event) {
        if (method == "Next")
            event = RemoteControlEvent::NextTrack;
        else if (method == "Previous")
            event = RemoteControlEvent::PreviousTrack;
        else if (method == "Pause")
            event = RemoteControlEvent::Pause;
        else if (method == "PlayPause")
            event = RemoteControlEvent::TogglePlayPause;
        else if (method == "Play")
            event = RemoteControlEvent::Play;
        else if (method == "Stop")
            event = RemoteControlEvent::Stop;
        else
            return false;
        return true;
    }

    // Handles the methods of both interfaces. Each path runs on to the single reply at the end,
    // since an invocation must be answered exactly once. The reply means the command was accepted,
    // not carried out: handlers run later on the main loop. Reading the parameters with fixed
    // formats relies on GDBus having checked their types against the introspection data.
    static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        RemoteControlEvent event{};
        const std::string name = method;
        if (std::string(interface) == kPlayerInterface && eventFor(name, event)) {
            self->deliver(event);
        } else if (name == "Seek") {
            gint64 offset = 0;
            g_variant_get(parameters, "(x)", &offset);
            self->seekBy(offset);
        } else if (name == "SetPosition") {
            const gchar* track = nullptr;
            gint64 position = 0;
            g_variant_get(parameters, "(&ox)", &track, &position);
            self->seekTo(track ? track : "", position);
        }
        // Raise, Quit and OpenUri are accepted and do nothing: the application has no window
        // to raise from here and plays only what it chose.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The id a client must send back in SetPosition. With trackNumber 3 it ends in track/3; before
    // any info is set it is the path MPRIS reserves for "no track".
    std::string trackIdLocked() const {
        return trackNumber ? "/net/kestrelapp/track/" + std::to_string(trackNumber)
                           : std::string("/org/mpris/MediaPlayer2/TrackList/NoTrack");
    }

    // A seek asked for, in microseconds; positions outside the track are not taken.
    void seekBy(gint64 offset) {
        // Position and length are read under one lock so that they belong together, and the lock
        // ends before deliver or deliverSeek, which take the mutex themselves.
        double now = 0, length = 0;
        {
            std::lock_guard lock(mutex);
            if (!info.canSeek)
                return;
            now = positionReader ? positionReader() : 0;
            length = info.durationSeconds;
        }
        // At 10 s an offset of -15000000 gives -5 and is clamped to 0. At 195 s of a 200 s track,
        // an offset of 10000000 gives 205 and becomes NextTrack. A length of 0 means unknown, so
        // no upper bound applies.
        double target = now + static_cast<double>(offset) / 1e6;
        if (target < 0)
            target = 0;
        // Past the end is the next track, as the interface asks.
        if (length > 0 && target > length) {
            deliver(RemoteControlEvent::NextTrack);
            return;
        }
        deliverSeek(target);
    }

    // Comparing the track id drops a request that was made for the previous track but arrives
    // after the change. Both ends are allowed: 0 and exactly the duration are passed on.
    void seekTo(const std::string& track, gint64 position) {
        double target = static_cast<double>(position) / 1e6;
        {
            std::lock_guard lock(mutex);
            // A request for another track, or outside this one, is ignored.
            if (!info.canSeek || track != trackIdLocked() || target < 0 ||
                (info.durationSeconds > 0 && target > info.durationSeconds))
                return;
        }
        deliverSeek(target);
    }

    // Copies the handler under the mutex and posts it, so it runs on the main loop with no lock
    // held and may call the setters of this class. Without a handler the seek is dropped.
    void deliverSeek(double seconds) {
        SeekHandler h;
        {
            std::lock_guard lock(mutex);
            h = seekHandler;
        }
        if (h)
            RunLoop::main().post([h = std::move(h), seconds] { h(seconds); });
    }

    // Returning TRUE reports success to the client; FALSE requires error to be set.
    static gboolean onSetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* property, GVariant* value, GError** error,
                                  gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string name = property;
        if (name == "Rate") {
            // Only the normal rate plays (the minimum and the maximum); another is ignored.
            return TRUE;
        }
        if (name == "Volume") {
            double volume = g_variant_get_double(value);
            // Clamped to the range 0 to 1, so 1.4 becomes 1. The stored volume is not touched
            // here: clients see a new value once setVolume is called.
            volume = volume < 0 ? 0 : volume > 1 ? 1 : volume;
            VolumeHandler h;
            {
                std::lock_guard lock(self->mutex);
                h = self->volumeHandler;
            }
            if (h)
                RunLoop::main().post([h = std::move(h), volume] { h(volume); });
            return TRUE;
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is read-only",
                    property);
        return FALSE;
    }

    // Hands a command to the main loop in the same way as deliverSeek; with no handler set, the
    // command is dropped although the client still gets its reply.
    void deliver(RemoteControlEvent event) {
        Handler h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (!h)
            return;
        RunLoop::main().post([h = std::move(h), event] { h(event); });
    }

    // Builds the metadata dictionary as a floating GVariant, which the container or GDBus that
    // receives it takes over. The track id is present in every case, while unknown or empty fields
    // are left out rather than sent blank.
    GVariant* metadataLocked() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        std::string path = trackIdLocked();
        g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(path.c_str()));
        // MPRIS counts in microseconds, so 215.5 s is sent as 215500000.
        if (info.durationSeconds > 0)
            g_variant_builder_add(
                &b, "{sv}", "mpris:length",
                g_variant_new_int64(static_cast<gint64>(info.durationSeconds * 1000000.0)));
        // D-Bus strings must be valid UTF-8, so text that fails the check is omitted instead of
        // being passed to g_variant_new_string, which requires it.
        auto addText = [&](const char* key, const std::string& value) {
            if (!value.empty() && g_utf8_validate(value.c_str(), -1, nullptr))
                g_variant_builder_add(&b, "{sv}", key, g_variant_new_string(value.c_str()));
        };
        addText("xesam:title", info.title);
        addText("xesam:album", info.album);
        addText("xesam:url", info.url);
        addText("mpris:artUrl", info.artUrl);
        if (!info.artist.empty() && g_utf8_validate(info.artist.c_str(), -1, nullptr)) {
            // MPRIS defines the artist as a list of strings, hence a one-element array; the null
            // entry ends it, which the length -1 depends on.
            const gchar* artists[] = {info.artist.c_str(), nullptr};
            g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
        }
        return g_variant_builder_end(&b);
    }

    // Answers for both interfaces by name alone, which works because they share no property name.
    // The result is a floating reference, or null for an unknown name. A property added to the
    // introspection data needs a branch here as well.
    GVariant* propertyLocked(const std::string& name) const {
        if (name == "PlaybackStatus")
            return g_variant_new_string(statusName(status));
        if (name == "Metadata")
            return metadataLocked();
        if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate")
            return g_variant_new_double(1.0);
        if (name == "Volume")
            return g_variant_new_double(volume);
        if (name == "Position") {
            // Read now, from the player itself: it moves without telling anyone.
            const double seconds = positionReader ? positionReader() : 0;
            return g_variant_new_int64(static_cast<gint64>(seconds * 1e6));
        }
        if (name == "CanGoNext")
            return g_variant_new_boolean(info.canGoNext);
        if (name == "CanGoPrevious")
            return g_variant_new_boolean(info.canGoPrevious);
        if (name == "CanSeek")
            return g_variant_new_boolean(info.canSeek);
        if (name == "CanPlay" || name == "CanPause" || name == "CanControl")
            return g_variant_new_boolean(TRUE);
        if (name == "CanQuit" || name == "CanRaise" || name == "HasTrackList")
            return g_variant_new_boolean(FALSE);
        if (name == "Identity")
            return g_variant_new_string("Kestrel");
        if (name == "DesktopEntry")
            return g_variant_new_string("kestrel");
        if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes")
            return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::lock_guard lock(self->mutex);
        // A null result has to come with error set, because GDBus turns that error into the reply.
        GVariant* v = self->propertyLocked(property);
        if (!v)
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
                        property);
        return v;
    }

    // Bus thread: tells listeners that the player's properties changed.
    void emitChanged() {
        // Sends the values current at the time it runs, so several queued emits repeat the latest
        // state rather than replaying each step. Position is left out, matching its annotation in
        // the introspection data; jumps are announced by emitSeeked. A property that becomes
        // changeable must be added to this list, or listeners keep the old value.
        GVariantBuilder changedProps;
        g_variant_builder_init(&changedProps, G_VARIANT_TYPE("a{sv}"));
        {
            std::lock_guard lock(mutex);
            g_variant_builder_add(&changedProps, "{sv}", "PlaybackStatus",
                                  propertyLocked("PlaybackStatus"));
            g_variant_builder_add(&changedProps, "{sv}", "Metadata", metadataLocked());
            for (const char* name : {"CanGoNext", "CanGoPrevious", "CanSeek", "Volume"})
                g_variant_builder_add(&changedProps, "{sv}", name, propertyLocked(name));
        }
        // The null destination broadcasts the signal. The null at the end of the tuple makes an
        // empty list of invalidated properties, since each changed one is sent with its value.
        g_dbus_connection_emit_signal(
            connection, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
            "PropertiesChanged",
            g_variant_new("(sa{sv}as)", kPlayerInterface, &changedProps, nullptr), nullptr);
    }

    // Bus thread: tells listeners that the position jumped.
    void emitSeeked(double seconds) {
        // Seconds become microseconds, so 12.5 is sent as 12500000.
        g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                      g_variant_new("(x)", static_cast<gint64>(seconds * 1e6)),
                                      nullptr);
    }

    // Runs `work` on the bus thread, the object kept alive until it has run.
    void onBusThread(const std::shared_ptr<Impl>& self, std::function<void(Impl&)> work) {
        struct Job {
            std::shared_ptr<Impl> impl;
            std::function<void(Impl&)> work;
        };
        // Called from another thread, this queues the job for the bus loop. GLib calls the last
        // function when it is finished with the job, which frees it and drops its hold on the
        // Impl.
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* job = static_cast<Job*>(data);
                job->work(*job->impl);
                return G_SOURCE_REMOVE;
            },
            new Job{self, std::move(work)}, [](gpointer data) { delete static_cast<Job*>(data); });
    }

    // Queues emitChanged in the manner of onBusThread, with a heap-allocated shared_ptr as the
    // whole job. Callers release the mutex first, because emitChanged takes it and would run at
    // once if the caller were already on the bus thread.
    void scheduleEmit(const std::shared_ptr<Impl>& self) {
        auto* keep = new std::shared_ptr<Impl>(self);
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::shared_ptr<Impl>*>(data))->emitChanged();
                return G_SOURCE_REMOVE;
            },
            keep, [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
    }
};

// Returns null when there is no bus connection or the introspection data does not parse, so
// callers must be ready to run without remote control. An empty busAddress selects the session
// bus.
std::shared_ptr<MprisRemoteControl> MprisRemoteControl::create(const std::string& name,
                                                               const std::string& busAddress) {
    // Makes the name fit for one element of a bus name, which may not be empty or start with a
    // digit: "my-app" becomes my_app, "7up" becomes kestrel7up and an empty name becomes kestrel.
    std::string clean;
    for (char c : name)
        clean += isObjectPathChar(c) ? c : '_';
    if (clean.empty() || (clean[0] >= '0' && clean[0] <= '9'))
        clean = "kestrel" + clean;

    GError* error = nullptr;
    GDBusConnection* connection =
        busAddress.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
            : g_dbus_connection_new_for_address_sync(
                  busAddress.c_str(),
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    if (!connection) {
        klog("MPRIS: no session bus (%@); remote control is off",
             std::string(error ? error->message : "unknown"));
        g_clear_error(&error);
        return nullptr;
    }
    // The process lives on when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    auto impl = std::make_shared<Impl>();
    // From here Impl owns the connection, so the early return below releases it through the
    // destructor.
    impl->connection = connection;
    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!impl->node) {
        klog("MPRIS: bad interface description: %@", std::string(error->message));
        g_clear_error(&error);
        return nullptr;
    }
    // A private context lets the bus be answered even while the main thread is busy.
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    impl->wantedName = std::string(kRootInterface) + "." + clean;
    // A plain pointer is enough, and a shared one would let the thread extend the life of its own
    // state: the destructor joins the thread while impl_ still holds the object. Everything serve
    // reads must be set before the thread starts.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->serve(); });

    std::shared_ptr<MprisRemoteControl> remote(new MprisRemoteControl());
    remote->impl_ = std::move(impl);
    return remote;
}

MprisRemoteControl::~MprisRemoteControl() {
    if (!impl_)
        return;
    // The handler is cleared first so that commands arriving during shutdown are no longer passed
    // on.
    endReceiving();
    GMainLoop* loop = impl_->loop;
    // The quit is queued instead of called directly because a quit that comes before
    // g_main_loop_run has started would be lost. Queued, it runs inside the loop even if the
    // thread has only just begun.
    g_main_context_invoke(
        impl_->context,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop);
    // Must not be reached on the bus thread, which cannot join itself.
    if (impl_->thread.joinable())
        impl_->thread.join();
}

void MprisRemoteControl::beginReceiving(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

// Affects commands that arrive from now on; one already posted to the main loop carries its own
// copy of the handler.
void MprisRemoteControl::endReceiving() {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = nullptr;
}

void MprisRemoteControl::setNowPlaying(const NowPlayingInfo& info) {
    {
        std::lock_guard lock(impl_->mutex);
        // Equal info changes nothing, so repeated calls neither send signals nor invalidate the
        // track id. A difference in any field that the comparison covers gives a new id, after
        // which SetPosition requests with the old one are ignored.
        if (info == impl_->info)
            return;
        impl_->info = info;
        ++impl_->trackNumber;
    }
    impl_->scheduleEmit(impl_);
}

void MprisRemoteControl::setStatus(NowPlayingStatus status) {
    {
        std::lock_guard lock(impl_->mutex);
        if (status == impl_->status)
            return;
        impl_->status = status;
    }
    impl_->scheduleEmit(impl_);
}

void MprisRemoteControl::setSeekHandler(SeekHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->seekHandler = std::move(handler);
}

void MprisRemoteControl::setVolumeHandler(VolumeHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->volumeHandler = std::move(handler);
}

// Since the reader is called only under the mutex, the previous one is no longer running once this
// returns. Setting an empty function makes the position read as 0.
void MprisRemoteControl::setPositionReader(std::function<double()> reader) {
    std::lock_guard lock(impl_->mutex);
    impl_->positionReader = std::move(reader);
}

void MprisRemoteControl::setVolume(double volume) {
    {
        std::lock_guard lock(impl_->mutex);
        // Stops an echo: a volume handler that reports back the value already stored causes no
        // further signal.
        if (volume == impl_->volume)
            return;
        impl_->volume = volume;
    }
    impl_->scheduleEmit(impl_);
}

// To be called when playback jumps, because clients are not told of Position through
// PropertiesChanged. The signal is sent later, on the bus thread.
void MprisRemoteControl::seeked(double seconds) {
    impl_->onBusThread(impl_, [seconds](Impl& impl) { impl.emitSeeked(seconds); });
}

// Empty until a name is acquired and again after it is lost; it may be the instance name rather
// than the one asked for.
std::string MprisRemoteControl::busName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ownedName;
}

bool MprisRemoteControl::waitUntilOwned(double seconds) const {
    std::unique_lock lock(impl_->mutex);
    // Ends early when the name is refused for good, not just when it is acquired, so the result
    // comes from ownedName and not from the wait. False therefore means either refused or timed
    // out.
    impl_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return !impl_->ownedName.empty() || impl_->nameAnswered; });
    return !impl_->ownedName.empty();
}

} // namespace platform
