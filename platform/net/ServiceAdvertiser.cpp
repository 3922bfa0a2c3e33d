/*
 * Publishes one DNS-SD service through an Avahi client that runs on its own poll thread. The
 * constructor stores type and port, makes the poll and the client, and starts the thread last; the
 * client's state callback then publishes the service once the daemon is running. Failures are
 * logged or leave the object idle, and destroying it withdraws the service.
 */
#include "platform/net/ServiceAdvertiser.h"

#include <unistd.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "platform/Log.h"

namespace platform {

// The client runs on Avahi's own poll thread; the entry group is made once the daemon says
// it is running, and freed with the client.
struct ServiceAdvertiser::Avahi {
    std::string type;
    std::uint16_t port = 0;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;

    // The thread is stopped first so that no callback runs while the client is being freed, and
    // the poll goes last because the client uses it. The pointers are null where the constructor
    // gave up early.
    ~Avahi() {
        if (poll)
            avahi_threaded_poll_stop(poll);
        if (client)
            avahi_client_free(client); // frees the entry group too
        if (poll)
            avahi_threaded_poll_free(poll);
    }

    void publish(AvahiClient* c) {
        group = avahi_entry_group_new(c, nullptr, nullptr);
        char host[256] = "Kestrel";
        // The last byte is left out and stays zero, so the name is terminated even when it is cut
        // short.
        gethostname(host, sizeof host - 1);
        std::string name = std::string("Kestrel on ") + host;
        if (!group ||
            avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          AvahiPublishFlags(0), name.c_str(), type.c_str(), nullptr,
                                          nullptr, port, nullptr) < 0 ||
            avahi_entry_group_commit(group) < 0) {
            klog("not advertising %@: %@", type, avahi_strerror(avahi_client_errno(c)));
        } else {
            klog("advertising %@ on port %u", type, static_cast<unsigned>(port));
        }
    }

    // Avahi may call this before avahi_client_new has returned, when self->client is still null,
    // so the client passed in is used. The check on `group` keeps a return to the running state
    // from making a second group.
    static void clientChanged(AvahiClient* c, AvahiClientState state, void* data) {
        auto* self = static_cast<Avahi*>(data);
        if (state == AVAHI_CLIENT_S_RUNNING && !self->group)
            self->publish(c);
        else if (state == AVAHI_CLIENT_CONNECTING)
            klog("not advertising %@: the Avahi daemon is not running", self->type);
    }
};

ServiceAdvertiser::ServiceAdvertiser(std::string type, std::uint16_t port)
    : avahi_(std::make_unique<Avahi>()) {
    // "_http._tcp." becomes "_http._tcp"; a type of dots alone ends up empty.
    while (!type.empty() && type.back() == '.')
        type.pop_back();
    avahi_->type = std::move(type);
    avahi_->port = port;
    avahi_->poll = avahi_threaded_poll_new();
    if (!avahi_->poll)
        return;
    int error = 0;
    // NO_FAIL lets the client be made while no daemon runs; it then reports the connecting state
    // and waits for one.
    avahi_->client = avahi_client_new(avahi_threaded_poll_get(avahi_->poll), AVAHI_CLIENT_NO_FAIL,
                                      &Avahi::clientChanged, avahi_.get(), &error);
    if (!avahi_->client) {
        klog("not advertising %@: %@", avahi_->type, avahi_strerror(error));
        return;
    }
    avahi_threaded_poll_start(avahi_->poll);
}

// Defined here because unique_ptr needs the full Avahi type to delete it.
ServiceAdvertiser::~ServiceAdvertiser() = default;

} // namespace platform
