// Which network addresses the page fetcher may connect to. A page address typed by anyone
// must not turn the service against the machine it runs on or the network behind it.
#pragma once

#include <string>

struct sockaddr;

namespace companion {

enum class AddressKind {
    Public,
    Loopback,    // 127/8, ::1
    Private,     // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared), fc00::/7 (unique local)
    LinkLocal,   // 169.254/16, fe80::/10
    Unspecified, // 0/8, ::
    Special,     // multicast, broadcast, reserved, documentation and other non-routable
};

// The kind of an IPv4 or IPv6 socket address; IPv4-mapped and -compatible IPv6 addresses
// are judged by their IPv4 part. Other families are Special.
AddressKind classify(const sockaddr* address);
// The same for an address in text ("127.0.0.1", "::1"); Special when it is not an address.
AddressKind classify(const std::string& numericAddress);

struct AddressPolicy {
    bool allowLoopback = false;
    bool allowPrivate = false;
    // Public always; loopback and private (with link-local) only when allowed; never the
    // unspecified address, multicast or reserved ranges.
    bool permits(AddressKind kind) const;
};

} // namespace companion
