/*
 * Finds a server's client connections by walking the process's own descriptor table and asking the
 * kernel about the sockets in it. `serverSocket` judges one descriptor; `serverSockets` collects a
 * snapshot with it, and `stillConnected` uses it to check a single earlier result. The descriptors
 * stay owned by whoever opened them and are not closed here. A result can be out of date as soon
 * as it is returned, so check it again before using it.
 */
#include "transfer/ProcessSockets.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <utility>

namespace kestrel {

namespace {

// The address of a socket's end as civetweb writes a client's address, with its port.
std::optional<std::pair<std::string, int>> endpoint(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text))
            return std::nullopt;
        return std::pair{std::string(text), static_cast<int>(ntohs(in.sin_port))};
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text))
            return std::nullopt;
        return std::pair{std::string(text), static_cast<int>(ntohs(in6.sin6_port))};
    }
    return std::nullopt;
}

// The connection on `fd` when it is a connected TCP socket on `localPort`.
std::optional<ServerSocket> serverSocket(int fd, int localPort) {
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    int type = 0;
    socklen_t typeLength = sizeof type;
    // Plain files fail `getsockname`, and a listening socket has no peer, so `getpeername` turns
    // it away even though its port matches.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return std::nullopt;
    }
    auto here = endpoint(local), there = endpoint(peer);
    if (!here || !there || here->second != localPort)
        return std::nullopt;
    return ServerSocket{fd, there->first, there->second, local.ss_family};
}

} // namespace

std::vector<ServerSocket> serverSockets(int localPort) {
    std::vector<ServerSocket> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // "." and ".." hold no number and are skipped, as is the descriptor that `opendir` itself
        // holds.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir))
            continue;
        if (auto socket = serverSocket(static_cast<int>(fd), localPort))
            found.push_back(*socket);
    }
    ::closedir(dir);
    return found;
}

bool stillConnected(const ServerSocket& socket, int localPort) {
    auto now = serverSocket(socket.fd, localPort);
    // The same number on the same port may now serve another client, so the peer's address and
    // port must match too.
    return now && now->peerAddress == socket.peerAddress && now->peerPort == socket.peerPort;
}

} // namespace kestrel
