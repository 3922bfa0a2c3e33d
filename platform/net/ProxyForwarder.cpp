/*
 * Takes HTTP proxy requests on loopback and carries them to a SOCKS proxy, to an HTTP proxy, or
 * nowhere, with one listener for each kind. A listener opens the first time it is pointed at an
 * upstream; its accept thread copies the upstream under the mutex and gives each client a detached
 * thread with that copy. The client thread reads one request head, checks the login, drops the
 * headers meant for the forwarder and then answers or connects onward. Once the first bytes are
 * passed on, data is copied both ways without being looked at until one side ends.
 */
#include "platform/net/ProxyForwarder.h"

#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <strings.h>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Base64.h"
#include "platform/Log.h"

namespace platform::net {

namespace {

// The bound is tested before another read, not after it, so a head that ends within the last
// buffer still passes: at most 65536 + 8192 = 73728 bytes.
constexpr size_t kMaxHead = 64 * 1024;

struct Target {
    std::string host;
    int port = 0;
    std::string path; // origin form; empty for a tunnel
};

// A socket may take just part of the data, so this loops over what is left. MSG_NOSIGNAL turns a
// write to a closed peer into a false result; without it SIGPIPE would end the whole process.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool sendAll(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

// Each line in `extra` must bring its own "\r\n", since the next header follows directly. The send
// result is ignored because the callers give up on the client right after.
void answer(int fd, const std::string& status, const std::string& extra = {}) {
    sendAll(fd, "HTTP/1.1 " + status + "\r\n" + extra +
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// "host:port", "[v6]:port" or "host" (with the default port).
bool splitHostPort(const std::string& text, int defaultPort, Target& t) {
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8080" closes at 4,
    // which gives host "::1" and, from index 6, port "8080".
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        t.host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return false;
            port = text.substr(close + 2);
        }
    } else {
        // Without a colon rfind gives npos, and substr(0, npos) takes the whole text as the host.
        size_t colon = text.rfind(':');
        t.host = text.substr(0, colon);
        if (colon != std::string::npos)
            port = text.substr(colon + 1);
    }
    // A missing port, or an empty one as in "host:", keeps the default. CONNECT passes 0 as the
    // default, so there a missing port fails the range check below.
    t.port = defaultPort;
    if (!port.empty()) {
        // Digits alone, and five at most, keep stoi from throwing: "99999" still converts and is
        // then turned away by the 65535 limit.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        t.port = std::stoi(port);
    }
    // The host is later put into a URL, where a space, slash, "@" or line break would change what
    // the URL means.
    return !t.host.empty() && t.port > 0 && t.port <= 65535 &&
           t.host.find_first_of(" /@\r\n") == std::string::npos;
}

// The target of "CONNECT host:port" or of "METHOD http://host[:port]/path".
bool parseTarget(const std::string& method, const std::string& target, Target& t) {
    if (method == "CONNECT")
        return splitHostPort(target, 0, t);
    const std::string prefix = "http://";
    // The scheme is compared without regard to case, and a target must have something after it.
    // Other schemes are refused; https arrives through CONNECT.
    if (target.size() <= prefix.size() || strncasecmp(target.c_str(), prefix.c_str(), 7) != 0)
        return false;
    size_t slash = target.find('/', prefix.size());
    std::string authority = target.substr(prefix.size(), slash - prefix.size());
    t.path = slash == std::string::npos ? "/" : target.substr(slash);
    return splitHostPort(authority, 80, t);
}

// Puts back the brackets that splitHostPort took off an IPv6 address; a colon in the host is the
// sign of one.
std::string hostForURL(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A TCP connection to host:port; -1 when none can be made.
int connectTo(const std::string& host, int port) {
    // The address family stays unspecified, so IPv4 and IPv6 addresses are tried in the resolver's
    // order until one connects.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            // Back to -1 so that the loop goes on to the next address, and so that -1 is the
            // result when the last one fails too.
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    return fd;
}

// Where a forwarder sends what it takes.
struct Upstream {
    ProxyDictionary socks; // the SOCKS kind
    std::string host;      // the HTTP kind
    int port = 0;
    // With user and password both empty, no Proxy-Authorization header is sent to the proxy.
    Credential login;
    std::string refusal; // the Refuse kind's message
};

// One listener with its login and its current upstream. The mutex guards upstream_, listener_ and
// port_; kind_ and the login strings are set in the constructor and just read afterwards, so
// client threads use them without the lock.
class Forwarder {
public:
    enum class Kind { Socks, Http, Refuse };

    // The first call makes all three objects, but a socket is opened only by point(). Detached
    // threads keep a pointer to their forwarder, so these objects must not be destroyed at exit.
    static Forwarder& shared(Kind kind) {
        // They live as long as the process.
        static Forwarder* socks = new Forwarder(Kind::Socks);
        static Forwarder* http = new Forwarder(Kind::Http);
        static Forwarder* refuse = new Forwarder(Kind::Refuse);
        return kind == Kind::Socks ? *socks : kind == Kind::Http ? *http : *refuse;
    }

    ForwarderEndpoint point(const Upstream& upstream) {
        std::lock_guard lock(mutex_);
        // Stored before listening starts, so the first client accepted already finds it. If
        // listening fails, listener_ stays -1 and the next call tries again.
        upstream_ = upstream;
        if (listener_ < 0 && !listen()) {
            klog("proxy forwarder cannot listen");
            return {};
        }
        return {"http://127.0.0.1:" + std::to_string(port_), user_, password_};
    }

private:
    explicit Forwarder(Kind kind) : kind_(kind) {
        // Sixteen hex digits of 4 bits each give a password of 64 random bits.
        std::random_device random;
        std::array<char, 16> digits{};
        static const char* hex = "0123456789abcdef";
        for (auto& d : digits)
            d = hex[random() % 16];
        user_ = "kestrel";
        password_.assign(digits.begin(), digits.end());
        // The complete header value a client has to send, built once so that serve() can compare
        // it as plain text.
        expected_ = "Basic " + base64Encode(user_ + ":" + password_);
    }

    bool listen() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // The port is left at zero, so the system picks a free one and getsockname reads it back
        // into `a`. The loopback address keeps the listener off the network.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            return false;
        }
        // Set only after bind, listen and getsockname have all worked; point() takes a value of 0
        // or more as "already listening".
        listener_ = fd;
        port_ = ntohs(a.sin_port);
        // The thread gets the descriptor by value, so it need not read listener_, which belongs to
        // the mutex.
        std::thread([this, fd] { acceptLoop(fd); }).detach();
        return true;
    }

    void acceptLoop(int fd) {
        for (;;) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // These two errors concern a single attempt and leave the listener usable.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            // The copy ties this client to the upstream of the moment it was accepted. The lock is
            // let go before any network work, so a slow client cannot hold up point().
            Upstream upstream;
            {
                std::lock_guard lock(mutex_);
                upstream = upstream_;
            }
            // This thread owns the client socket and closes it once serve() returns, which is why
            // the early returns in serve() do not close it.
            std::thread([this, client, upstream] {
                serve(client, upstream);
                ::close(client);
            }).detach();
        }
    }

    // Reads the request's head; `rest` keeps what came after it.
    static bool readHead(int fd, std::string& head, std::string& rest) {
        std::string in;
        char buffer[8192];
        for (;;) {
            // Searched again from the start after each read, because the blank line may be split
            // between two reads.
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                // The closing blank line stays in `head`, since the header loop in serve() stops
                // at it. What follows may be the start of a body or of tunnelled data and must not
                // be lost.
                head = in.substr(0, end + 4);
                rest = in.substr(end + 4);
                return true;
            }
            if (in.size() > kMaxHead)
                return false;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return false;
            in.append(buffer, static_cast<size_t>(n));
        }
    }

    void serve(int client, const Upstream& upstream) {
        std::string head, rest;
        if (!readHead(client, head, rest))
            return;
        size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) {
            answer(client, "400 Bad Request");
            return;
        }
        std::string method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string version = line.substr(sp2 + 1);

        // The headers, without those meant for us.
        std::string headers;
        bool loggedIn = false;
        for (size_t at = lineEnd + 2; at < head.size();) {
            // Always finds an end, because the head closes with "\r\n\r\n"; the empty line there
            // ends the loop.
            size_t end = head.find("\r\n", at);
            std::string h = head.substr(at, end - at);
            at = end + 2;
            if (h.empty())
                break;
            size_t colon = h.find(':');
            std::string name = h.substr(0, colon);
            // Not copied to `headers`: this login is for the forwarder itself and must not reach
            // the site or the next proxy. If the header is repeated, the last one decides.
            if (strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
                std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
                // A value of blanks alone makes the search give npos, and erase then empties it.
                value.erase(0, value.find_first_not_of(" \t"));
                loggedIn = value == expected_;
                continue;
            }
            if (strcasecmp(name.c_str(), "Proxy-Connection") == 0)
                continue;
            // One request per connection to the proxy, each with the login of the moment.
            if (kind_ == Kind::Http && (strcasecmp(name.c_str(), "Connection") == 0 ||
                                        strcasecmp(name.c_str(), "Keep-Alive") == 0))
                continue;
            headers += h + "\r\n";
        }
        // Checked before the target is parsed or anything is connected, so a client without the
        // login gets the same 407 whatever it asks for.
        if (!loggedIn) {
            answer(client, "407 Proxy Authentication Required",
                   "Proxy-Authenticate: Basic realm=\"kestrel\"\r\n");
            return;
        }
        if (kind_ == Kind::Refuse) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n"
                            "Content-Length: " +
                                std::to_string(upstream.refusal.size()) +
                                "\r\nConnection: close\r\n\r\n" + upstream.refusal);
            return;
        }
        Target t;
        // The HTTP kind passes the original line on and does not use `t`, but a malformed target
        // is still refused here.
        if (!parseTarget(method, target, t)) {
            answer(client, "400 Bad Request");
            return;
        }
        if (kind_ == Kind::Http) {
            forwardToHttpProxy(client, upstream, line, headers, rest, method == "CONNECT");
            return;
        }
        const ProxyDictionary& socks = upstream.socks;

        CURL* easy = curl_easy_init();
        if (!easy) {
            answer(client, "502 Bad Gateway");
            return;
        }
        std::string origin = "http://" + hostForURL(t.host) + ":" + std::to_string(t.port) + "/";
        std::string via = socks.proxyURLFor(origin);
        curl_easy_setopt(easy, CURLOPT_URL, origin.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, via.c_str());
        if (!socks.socksUser.empty() || !socks.socksPassword.empty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, socks.socksUser.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, socks.socksPassword.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
        // libcurl may otherwise use signals for timeouts, which does not work in a process with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
        CURLcode code = curl_easy_perform(easy);
        curl_socket_t site = CURL_SOCKET_BAD;
        if (code == CURLE_OK)
            curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &site);
        if (code != CURLE_OK || site == CURL_SOCKET_BAD) {
            klog("proxy forwarder cannot reach %@ via %@: %@", origin, via,
                 curl_easy_strerror(code));
            answer(client, "502 Bad Gateway");
            curl_easy_cleanup(easy);
            return;
        }
        bool ok;
        if (method == "CONNECT")
            ok = sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        else
            ok = sendAll(site, method + " " + t.path + " " + version + "\r\n" + headers + "\r\n");
        // Bytes read along with the head come before anything still in the socket, so they go out
        // before pump() starts.
        if (ok && !rest.empty())
            ok = sendAll(site, rest);
        if (ok)
            pump(client, site);
        // The handle owns the site's socket and closes it here, so this has to wait until pump()
        // has returned.
        curl_easy_cleanup(easy);
    }

    // The request as it came, with our login for the proxy; the proxy's answer handed back,
    // except a refusal of the login, which ends the request.
    static void forwardToHttpProxy(int client, const Upstream& upstream, const std::string& line,
                                   const std::string& headers, const std::string& rest,
                                   bool tunnel) {
        int proxy = connectTo(upstream.host, upstream.port);
        if (proxy < 0) {
            klog("proxy forwarder cannot reach %@:%@", upstream.host,
                 std::to_string(upstream.port));
            answer(client, "502 Bad Gateway");
            return;
        }
        std::string head = line + "\r\n" + headers;
        if (!upstream.login.user.empty() || !upstream.login.password.empty())
            head += "Proxy-Authorization: Basic " +
                    base64Encode(upstream.login.user + ":" + upstream.login.password) + "\r\n";
        // Asks the proxy to close after its answer, which is what ends pump(). A tunnel goes
        // without it, as its connection must stay open.
        if (!tunnel)
            head += "Connection: close\r\n";
        head += "\r\n";
        std::string answerHead, answerRest;
        if (!sendAll(proxy, head) || (!rest.empty() && !sendAll(proxy, rest)) ||
            !readHead(proxy, answerHead, answerRest)) {
            answer(client, "502 Bad Gateway");
            ::close(proxy);
            return;
        }
        size_t sp = answerHead.find(' ');
        // In "HTTP/1.1 407 Denied" the space is at 8 and atoi reads 407 from index 9, stopping at
        // the next space. An answer without a space counts as status 0 and is handed on as it is.
        int status = sp == std::string::npos ? 0 : std::atoi(answerHead.c_str() + sp + 1);
        // A 407 handed on would look to the client like a refusal of its login for this forwarder,
        // so it gets a 502 with a readable body instead.
        if (status == 407) {
            klog("wrong user / pass");
            const std::string body = "wrong user / pass";
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\n"
                            "Content-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body);
            ::close(proxy);
            return;
        }
        // Both parts must go out before pump(), as they are already read from the proxy's socket.
        // A tunnel's 200 reaches the client this way too.
        if (sendAll(client, answerHead) && (answerRest.empty() || sendAll(client, answerRest)))
            pump(client, proxy);
        ::close(proxy);
    }

    // Copies each side to the other until either ends.
    static void pump(int a, int b) {
        char buffer[64 * 1024];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            // Waits without a time limit, so an idle tunnel stays open.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            for (int i = 0; i < 2; ++i) {
                // A hang-up or error is reported without being asked for; recv then gives any data
                // still there, or a result of 0 or less that ends the loop.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                // With two entries, 1 - i is the other side: what is read from fds[0] goes to
                // fds[1] and the reverse. An end on either side stops both directions, and the
                // callers close the sockets.
                if (n <= 0 || !sendAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) {
                    ::shutdown(fds[1 - i].fd, SHUT_WR);
                    return;
                }
            }
        }
    }

    const Kind kind_;
    std::mutex mutex_;
    // Replaced as a whole by point(), copied as a whole by acceptLoop().
    Upstream upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::string user_, password_, expected_;
};

} // namespace

ForwarderEndpoint forwardThroughSocks(const ProxyDictionary& socks) {
    // libcurl's global setup has to come before the first handle and need not be thread-safe, so
    // it runs once, here; the other two kinds do not use libcurl.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Upstream upstream;
    upstream.socks = socks;
    return Forwarder::shared(Forwarder::Kind::Socks).point(upstream);
}

ForwarderEndpoint forwardThroughHttpProxy(const std::string& host, int port,
                                          const Credential& login) {
    Upstream upstream;
    upstream.host = host;
    upstream.port = port;
    upstream.login = login;
    return Forwarder::shared(Forwarder::Kind::Http).point(upstream);
}

// Nothing but the message is filled in, since serve() answers this kind before it looks at a
// target or a proxy.
ForwarderEndpoint refuseEveryRequest(const std::string& message) {
    Upstream upstream;
    upstream.refusal = message;
    return Forwarder::shared(Forwarder::Kind::Refuse).point(upstream);
}

} // namespace platform::net
