/*
 * Lists the machine's IPv4 interfaces through getifaddrs and picks from that list the address to
 * show the user. The choice is made on a plain vector, so it works on any list handed in, and the
 * overload without arguments feeds it the live one.
 */
#include "transfer/NetworkAddress.h"

#include <arpa/inet.h>
#include <filesystem>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kestrel {

std::vector<NetworkInterface> ipv4Interfaces() {
    std::vector<NetworkInterface> list;
    struct ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        return list;
    }
    for (struct ifaddrs* i = all; i; i = i->ifa_next) {
        // An entry may carry no address at all, so the null test must come before the family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
        NetworkInterface entry;
        entry.name = i->ifa_name;
        entry.address = text;
        entry.up = (i->ifa_flags & IFF_UP) != 0;
        entry.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        std::error_code ec;
        // Either sign is enough: the kernel's "wireless" directory or a name such as "wlan0". With
        // `ec`, a failed lookup counts as absent and does not throw.
        entry.wireless =
            std::filesystem::exists("/sys/class/net/" + entry.name + "/wireless", ec) ||
            entry.name.rfind("wl", 0) == 0;
        list.push_back(entry);
    }
    freeifaddrs(all);
    return list;
}

std::string getIPAddress(const std::vector<NetworkInterface>& interfaces) {
    std::string address;
    for (const auto& i : interfaces) {
        if (i.wireless && i.up && !i.address.empty()) {
            // No break here: a later match overwrites an earlier one.
            address = i.address;
        }
    }
    if (!address.empty()) {
        return address;
    }
    for (const auto& i : interfaces) {
        if (i.up && !i.loopback && !i.address.empty()) {
            return i.address;
        }
    }
    return "error";
}

std::string getIPAddress() {
    return getIPAddress(ipv4Interfaces());
}

} // namespace kestrel
