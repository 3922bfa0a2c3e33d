// The service's own port when it also speaks TLS: each connection's first byte says whether
// the client starts a TLS handshake; TLS is ended here, and either kind of connection is then
// relayed byte for byte to the plain HTTP server behind it on loopback. So one host and port
// answer both "http://" and "https://" addresses, as the Kindle converter needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace companion {

class TlsFront {
public:
    TlsFront();
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // Listens on `address`:`port` (0: a free port) and relays to 127.0.0.1:`backendPort`.
    // The certificate file holds the chain in PEM; the key file its private key. False with
    // the reason in `error` when the files cannot be used or the port cannot be taken.
    bool start(const std::string& address, std::uint16_t port, std::uint16_t backendPort,
               const std::string& certificateFile, const std::string& keyFile, std::string& error);
    // Closes the port and every relayed connection; returns once its thread has ended.
    void stop();
    std::uint16_t port() const { return port_; }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
};

} // namespace companion
