// The TCP connections this process holds on one of its server ports, read from its own
// descriptor table. civetweb keeps its sockets to itself; this is how the transfer server
// finds the socket of a request (to send files with sendfile) and watches the connections
// still waiting for a request header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel {

// One accepted connection: its descriptor and its client's address as civetweb writes it.
struct ServerSocket {
    int fd = -1;
    std::string peerAddress;
    int peerPort = 0;
    // The address family of the server's end: AF_INET or AF_INET6.
    int family = 0;
};

// Every connected TCP socket of this process whose local port is `localPort`.
std::vector<ServerSocket> serverSockets(int localPort);

// True while `socket.fd` is still that connection (a descriptor may be closed and reused).
bool stillConnected(const ServerSocket& socket, int localPort);

} // namespace kestrel
