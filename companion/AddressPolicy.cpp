/*
 * Sorts a network address into a kind and decides whether a connection to that kind may be made.
 * Text is first parsed into a socket address, which is then judged by its family. IPv6 forms that
 * carry an IPv4 address go to the IPv4 test, so both spellings get one answer. What is not
 * recognised becomes Special, which no setting permits.
 */
#include "companion/AddressPolicy.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace companion {

namespace {

AddressKind classifyV4(std::uint32_t a) {
    auto in = [a](std::uint32_t net, int bits) {
        // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
        std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
        return (a & mask) == net;
    };
    if (in(0x7F000000, 8))
        return AddressKind::Loopback;
    if (in(0x00000000, 8))
        return AddressKind::Unspecified;
    if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10))
        return AddressKind::Private;
    if (in(0xA9FE0000, 16))
        return AddressKind::LinkLocal;
    if (in(0xE0000000, 4) || in(0xF0000000, 4) || // multicast, reserved and broadcast
        in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
        in(0xC6120000, 15) || in(0xC0586300, 24))
        return AddressKind::Special;
    return AddressKind::Public;
}

AddressKind classifyV6(const unsigned char* b) {
    static const unsigned char zeros[16] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, zeros, 15) == 0) {
        if (b[15] == 1)
            return AddressKind::Loopback;
        if (b[15] == 0)
            return AddressKind::Unspecified;
    }
    // IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and NAT64 (64:ff9b::/96)
    // reach an IPv4 address: judge that one.
    static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, zeros, 12) == 0 ||
        std::memcmp(b, nat64, 12) == 0) {
        std::uint32_t v4 = (std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) |
                           (std::uint32_t(b[14]) << 8) | b[15];
        return classifyV4(v4);
    }
    if ((b[0] & 0xFE) == 0xFC)
        return AddressKind::Private;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return AddressKind::LinkLocal;
    if (b[0] == 0xFF)
        return AddressKind::Special;
    // 6to4 (2002::/16) carries an IPv4 address in its next 32 bits.
    if (b[0] == 0x20 && b[1] == 0x02) {
        // 2002:7f00:1:: carries 7F 00 00 01, so it is judged as 127.0.0.1. This has to precede the
        // 2000::/3 test, which would call it Public.
        std::uint32_t v4 = (std::uint32_t(b[2]) << 24) | (std::uint32_t(b[3]) << 16) |
                           (std::uint32_t(b[4]) << 8) | b[5];
        return classifyV4(v4);
    }
    // Only global unicast (2000::/3) is public; documentation 2001:db8::/32 is not.
    if ((b[0] & 0xE0) != 0x20 || (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8))
        return AddressKind::Special;
    return AddressKind::Public;
}

} // namespace

AddressKind classify(const sockaddr* address) {
    if (!address)
        return AddressKind::Special;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // The socket address holds network byte order; classifyV4 compares in host order.
        return classifyV4(ntohl(v4->sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return classifyV6(v6->sin6_addr.s6_addr);
    }
    return AddressKind::Special;
}

// Resolves no names: "localhost" is Special. The family is set after parsing because the other
// overload chooses its branch by it.
AddressKind classify(const std::string& numericAddress) {
    sockaddr_in v4{};
    if (inet_pton(AF_INET, numericAddress.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return classify(reinterpret_cast<const sockaddr*>(&v4));
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, numericAddress.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return classify(reinterpret_cast<const sockaddr*>(&v6));
    }
    return AddressKind::Special;
}

bool AddressPolicy::permits(AddressKind kind) const {
    switch (kind) {
    case AddressKind::Public:
        return true;
    case AddressKind::Loopback:
        return allowLoopback;
    case AddressKind::Private:
    case AddressKind::LinkLocal:
        return allowPrivate;
    case AddressKind::Unspecified:
    case AddressKind::Special:
        return false;
    }
    // Reached only by a value outside the named kinds, which is refused.
    return false;
}

} // namespace companion
