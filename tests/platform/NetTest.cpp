/*
 * Exercises URL loading against a local HTTP server: redirects, login challenges, synchronous
 * requests, the user agent hook, cookies, cancelling and custom protocol classes. The URLLoading
 * fixture starts one HttpServer for the suite, and tests build their addresses from its port. For
 * asynchronous loads a Recorder takes the connection's callbacks; the test creates the connection,
 * runs the main loop until the recorder is done and then inspects what it kept. The user agent
 * hook, the cookie store and the protocol registrations outlive a connection, so they are put back
 * after use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/RunLoop.h"
#include "platform/net/CookieStore.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLProtocol.h"

using namespace platform::net;
using platform::RunLoop;

namespace {

// The fixture HTTP server in tests/fixtures, one per test suite.
class HttpServer {
public:
    // Forks a child that becomes the Python server and hands it the path of a file, then polls
    // that file for the port number. After 200 tries 25 ms apart, about five seconds, it gives up
    // and leaves port_ at 0, which SetUp turns into a failure.
    HttpServer() {
        portFile_ = ::testing::TempDir() + "/http-port-" + std::to_string(::getpid());
        // An old file under this name would be taken for the new server's port.
        std::filesystem::remove(portFile_);
        pid_ = fork();
        if (pid_ == 0) {
            std::string script = std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/http_server.py";
            execlp("python3", "python3", script.c_str(), portFile_.c_str(), nullptr);
            // execlp returns only when it fails. The child must then end at once, or it would
            // carry on as a second copy of the test program.
            _exit(127);
        }
        for (int i = 0; i < 200 && port_ == 0; ++i) {
            // The file is opened afresh on each try because it may not exist yet; a failed read
            // leaves port_ at 0 and the loop goes on.
            std::ifstream in(portFile_);
            in >> port_;
            if (port_ == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~HttpServer() {
        kill(pid_, SIGTERM);
        // Waiting for the child to exit keeps it from being left as a zombie.
        waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string portFile_;
};

// Keeps what a connection reports, in order of arrival. With no hooks set it follows a redirect as
// proposed and declines a challenge, so simple tests need no setup. Connections are given its
// address, so it has to live as long as events can arrive.
struct Recorder : URLConnectionDelegate {
    std::vector<URLResponse> responses;
    std::string body;
    // One entry for each didReceiveData call, where body holds the same bytes joined together.
    std::vector<std::string> chunks;
    std::optional<URLError> error;
    bool finished = false;
    std::vector<std::string> redirects;
    std::function<std::optional<URLRequest>(const URLRequest&)> onRedirect;
    std::vector<AuthenticationChallenge> challenges;
    std::function<void(URLConnection&, const AuthenticationChallenge&)> onChallenge;
    // Several recorders can share this list, each adding its name when data arrives, which shows
    // the order across connections.
    std::vector<std::string>* events = nullptr;
    std::string name;

    std::optional<URLRequest> willSendRequest(URLConnection&, const URLRequest& r,
                                              const URLResponse& from) override {
        // Each entry joins the status of the redirecting response and the proposed address.
        // Returning no request from onRedirect refuses the redirect.
        redirects.push_back(std::to_string(from.statusCode) + " " + r.url);
        return onRedirect ? onRedirect(r) : std::optional<URLRequest>(r);
    }
    void didReceiveAuthenticationChallenge(URLConnection& c,
                                           const AuthenticationChallenge& ch) override {
        challenges.push_back(ch);
        // A challenge needs some answer, because the load stays pending until it gets one.
        if (onChallenge)
            onChallenge(c, ch);
        else
            c.continueWithoutCredential();
    }
    void didReceiveResponse(URLConnection&, const URLResponse& r) override {
        responses.push_back(r);
    }
    void didReceiveData(URLConnection&, std::string_view d) override {
        body.append(d);
        chunks.emplace_back(d);
        if (events)
            events->push_back(name);
    }
    void didFailWithError(URLConnection&, const URLError& e) override { error = e; }
    void didFinishLoading(URLConnection&) override { finished = true; }
    // Failure counts as an end too, so a waiting test stops at once instead of using up its time
    // limit.
    bool done() const { return finished || error.has_value(); }
};

bool runUntilDone(const Recorder& r, double seconds = 10) {
    return RunLoop::main().runUntil([&] { return r.done(); }, seconds);
}

// Binds to port 0, which makes the system pick a free port, asks for its number and closes the
// socket. Since listen is never called, a connection to that port is refused.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

} // namespace

class URLLoading : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new HttpServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // If the script could not be started, port_ is still 0; the ASSERT then keeps the test body
    // from running.
    void SetUp() override { ASSERT_NE(server->port(), 0) << "fixture server did not start"; }
    // A hook may capture a test's locals by reference. Clearing it here, even after a failed
    // ASSERT, keeps later requests from calling into variables that are gone.
    void TearDown() override { setUserAgentHook(nullptr); }
    static HttpServer* server;
};
HttpServer* URLLoading::server = nullptr;

TEST_F(URLLoading, TwoInterleavedConnectionsKeepTheirOwnBodies) {
    std::vector<std::string> events;
    Recorder a, b;
    a.name = "a";
    b.name = "b";
    a.events = b.events = &events;
    // The bodies are asked for in spaced pieces so that both loads are under way together.
    auto ca = URLConnection::create(URLRequest(server->url("/chunks/a?count=8&delay=0.03")), &a);
    auto cb = URLConnection::create(URLRequest(server->url("/chunks/b?count=8&delay=0.03")), &b);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return a.done() && b.done(); }, 10));
    std::string wantA, wantB;
    for (int i = 0; i < 8; ++i) {
        wantA += "a " + std::to_string(i) + "\n";
        wantB += "b " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(a.body, wantA);
    EXPECT_EQ(b.body, wantB);
    ASSERT_EQ(a.responses.size(), 1u);
    EXPECT_EQ(a.responses[0].statusCode, 200);
    EXPECT_EQ(a.responses[0].mimeType, "text/plain");
    EXPECT_EQ(a.responses[0].textEncoding, "utf-8");
    EXPECT_EQ(a.responses[0].expectedContentLength, -1); // chunked: unknown
    // They really ran side by side: b's data arrived before a's last chunk.
    auto lastA = std::find(events.rbegin(), events.rend(), "a");
    auto firstB = std::find(events.begin(), events.end(), "b");
    // The right side turns the reverse iterator into a forward index. For a, b, a, b the last a is
    // one step from the end, so 4 - 1 - 1 = 2, and the first b at 1 lies before it.
    EXPECT_LT(firstB - events.begin(), events.rend() - lastA - 1);
}

TEST_F(URLLoading, ARedirectIsReportedAndCanBeFollowedReplacedOrRefused) {
    Recorder follow;
    // The returned connection is not kept, and the load must still run to its end.
    URLConnection::create(URLRequest(server->url("/redirect?to=/target")), &follow);
    ASSERT_TRUE(runUntilDone(follow));
    EXPECT_EQ(follow.redirects, (std::vector<std::string>{"302 " + server->url("/target")}));
    EXPECT_EQ(follow.body, "target body");
    EXPECT_EQ(follow.responses.back().url, server->url("/target"));

    Recorder replace;
    replace.onRedirect = [&](const URLRequest& r) {
        URLRequest other = r;
        other.url = server->url("/other");
        return std::optional<URLRequest>(other);
    };
    URLConnection::create(URLRequest(server->url("/redirect?to=/target")), &replace);
    ASSERT_TRUE(runUntilDone(replace));
    EXPECT_EQ(replace.body, "other body");

    Recorder refuse;
    // A refused redirect is no error: the 302 response itself is delivered, with its own body and
    // a normal finish.
    refuse.onRedirect = [](const URLRequest&) { return std::nullopt; };
    URLConnection::create(URLRequest(server->url("/redirect?to=/target")), &refuse);
    ASSERT_TRUE(runUntilDone(refuse));
    ASSERT_EQ(refuse.responses.size(), 1u);
    EXPECT_EQ(refuse.responses[0].statusCode, 302);
    EXPECT_EQ(refuse.body, "moved");
    EXPECT_TRUE(refuse.finished);
}

TEST_F(URLLoading, ARefusedConnectionReportsFailure) {
    Recorder r;
    URLConnection::create(URLRequest("http://127.0.0.1:" + std::to_string(closedPort()) + "/"), &r);
    ASSERT_TRUE(runUntilDone(r));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, error::cannotConnectToHost);
    EXPECT_TRUE(r.responses.empty());
    EXPECT_FALSE(r.finished);

    Recorder bad;
    // An address that no loader takes fails through the delegate as well, so callers handle both
    // failures in one place.
    URLConnection::create(URLRequest("nosuchscheme://x/"), &bad);
    ASSERT_TRUE(runUntilDone(bad));
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->code, error::unsupportedURL);
}

TEST_F(URLLoading, AChallengeCanBeAnsweredRetriedContinuedOrCancelled) {
    Recorder good;
    good.onChallenge = [](URLConnection& c, const AuthenticationChallenge&) {
        c.useCredential({"user", "secret"});
    };
    URLConnection::create(URLRequest(server->url("/auth")), &good);
    ASSERT_TRUE(runUntilDone(good));
    ASSERT_EQ(good.challenges.size(), 1u);
    EXPECT_EQ(good.challenges[0].realm, "kestrel");
    EXPECT_EQ(good.challenges[0].scheme, "Basic");
    EXPECT_EQ(good.challenges[0].host, "127.0.0.1");
    EXPECT_EQ(good.challenges[0].port, server->port());
    EXPECT_EQ(good.challenges[0].previousFailureCount, 0);
    EXPECT_EQ(good.body, "welcome");

    // A wrong password comes back as a second challenge; giving up shows the 401 page.
    Recorder wrong;
    wrong.onChallenge = [](URLConnection& c, const AuthenticationChallenge& ch) {
        // The count is 0 for the first challenge and 1 after the wrong password, so this answers
        // once and then gives up.
        if (ch.previousFailureCount == 0)
            c.useCredential({"user", "wrong"});
        else
            c.continueWithoutCredential();
    };
    URLConnection::create(URLRequest(server->url("/auth")), &wrong);
    ASSERT_TRUE(runUntilDone(wrong));
    ASSERT_EQ(wrong.challenges.size(), 2u);
    EXPECT_EQ(wrong.challenges[1].previousFailureCount, 1);
    // The 401 behind the first challenge is not reported as a response; only the final one reaches
    // the delegate.
    ASSERT_EQ(wrong.responses.size(), 1u);
    EXPECT_EQ(wrong.responses[0].statusCode, 401);
    EXPECT_EQ(wrong.body, "denied");

    Recorder cancel;
    cancel.onChallenge = [](URLConnection& c, const AuthenticationChallenge&) {
        c.cancelAuthenticationChallenge();
    };
    URLConnection::create(URLRequest(server->url("/auth")), &cancel);
    ASSERT_TRUE(runUntilDone(cancel));
    ASSERT_TRUE(cancel.error);
    EXPECT_EQ(cancel.error->code, error::userCancelledAuthentication);

    // Answered later, as after a prompt.
    Recorder later;
    // Nothing else in the test holds this connection, so it has to stay alive by itself while its
    // challenge is open.
    URLConnection* pending = nullptr;
    later.onChallenge = [&](URLConnection& c, const AuthenticationChallenge&) { pending = &c; };
    URLConnection::create(URLRequest(server->url("/auth")), &later);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return pending != nullptr; }, 10));
    // Gives the load time to end wrongly without an answer; it must still be waiting afterwards.
    RunLoop::main().runFor(0.05);
    EXPECT_FALSE(later.done());
    pending->useCredential({"user", "secret"});
    ASSERT_TRUE(runUntilDone(later));
    EXPECT_EQ(later.body, "welcome");
}

TEST_F(URLLoading, ASynchronousRequestReturnsItsBodyWithoutRunningOtherMainLoopWork) {
    bool otherWorkRan = false;
    // Queued before the request, so a synchronous call that ran the main loop's work while waiting
    // would set the flag.
    RunLoop::main().post([&] { otherWorkRan = true; });
    URLResponse response;
    std::optional<URLError> err;
    std::string body =
        sendSynchronousRequest(URLRequest(server->url("/bytes/70000")), &response, &err);
    EXPECT_FALSE(otherWorkRan);
    EXPECT_FALSE(err);
    ASSERT_EQ(body.size(), 70000u);
    // The byte at i is i modulo 256, for example 229 at 997. Steps of 997 sample the body while
    // still noticing a piece that is lost or out of place.
    for (size_t i = 0; i < body.size(); i += 997)
        ASSERT_EQ(static_cast<unsigned char>(body[i]), i % 256);
    EXPECT_EQ(response.expectedContentLength, 70000);
    EXPECT_EQ(response.suggestedFilename, "evil.bin"); // a name, never a path

    // From a worker thread too, and POST bodies go out.
    std::string posted;
    std::thread worker([&] {
        URLRequest post(server->url("/post"));
        post.method = "POST";
        post.body = "a=1&b=2";
        posted = sendSynchronousRequest(post);
    });
    // The main thread is blocked here and its loop stands still, so the worker's request must
    // complete without it.
    worker.join();
    EXPECT_EQ(posted, "posted:a=1&b=2");

    std::optional<URLError> refused;
    EXPECT_EQ(
        sendSynchronousRequest(URLRequest("http://127.0.0.1:" + std::to_string(closedPort()) + "/"),
                               nullptr, &refused),
        "");
    // The body is empty in this case, so the error is what tells a failure from an empty reply.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, error::cannotConnectToHost);

    // The main loop's own work was only held back, not lost.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return otherWorkRan; }, 1));
}

TEST_F(URLLoading, TheUserAgentHookAppliesToEveryRequest) {
    int calls = 0;
    setUserAgentHook([&](const URLRequest&) {
        ++calls;
        return std::string("KestrelTest/1.0");
    });
    std::string direct = sendSynchronousRequest(URLRequest(server->url("/echo-headers")));
    EXPECT_NE(direct.find("User-Agent: KestrelTest/1.0"), std::string::npos) << direct;

    Recorder redirected;
    URLRequest withOwnAgent(server->url("/redirect?to=/echo-headers"));
    // The hook must win over a header set on the request itself, and also apply after the
    // redirect.
    withOwnAgent.setHeader("User-Agent", "SomethingElse");
    URLConnection::create(withOwnAgent, &redirected);
    ASSERT_TRUE(runUntilDone(redirected));
    EXPECT_NE(redirected.body.find("User-Agent: KestrelTest/1.0"), std::string::npos)
        << redirected.body;
    EXPECT_EQ(redirected.body.find("SomethingElse"), std::string::npos);
    // One call for the direct request, one for the redirecting request and one for the request
    // that follows it.
    EXPECT_GE(calls, 3);

    setUserAgentHook(nullptr);
    // The same request object now sends its own header, so the hook's value was not written into
    // it.
    std::string plain = sendSynchronousRequest(withOwnAgent);
    EXPECT_NE(plain.find("SomethingElse"), std::string::npos);
}

TEST_F(URLLoading, CookiesSetByAServerAreSentBackToIt) {
    // A cookie kept from before could satisfy the check below without the server having set one.
    CookieStore::shared().deleteAll();
    sendSynchronousRequest(URLRequest(server->url("/set-cookie")));
    std::string echoed = sendSynchronousRequest(URLRequest(server->url("/echo-headers")));
    EXPECT_NE(echoed.find("Cookie: session=abc123"), std::string::npos) << echoed;
    URLRequest without(server->url("/echo-headers"));
    without.handleCookies = false;
    EXPECT_EQ(sendSynchronousRequest(without).find("session="), std::string::npos);
    CookieStore::shared().deleteAll();
}

TEST_F(URLLoading, CancelStopsEveryFurtherEvent) {
    Recorder r;
    auto c = URLConnection::create(URLRequest(server->url("/chunks/c?count=20&delay=0.05")), &r);
    // Waiting for the first piece makes sure that the cancel hits a load already delivering data.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !r.chunks.empty(); }, 10));
    c->cancel();
    size_t seen = r.chunks.size();
    // Long enough for several more pieces at the requested spacing, had the load gone on.
    RunLoop::main().runFor(0.4);
    EXPECT_EQ(r.chunks.size(), seen);
    // Cancelling is silent: it counts neither as a finish nor as an error.
    EXPECT_FALSE(r.done());
}

namespace {
// A protocol class that answers "kestrel-test:" addresses itself, from another thread.
class EchoProtocol : public URLProtocol {
public:
    using URLProtocol::URLProtocol;
    void startLoading() override {
        // The client is called from this thread, not the main one. Capturing this is sound because
        // the destructor joins the thread before the object goes away.
        worker_ = std::thread([this] {
            URLResponse r;
            r.url = request().url;
            r.statusCode = 200;
            r.headers = {{"Content-Type", "text/plain"}};
            completeResponse(r);
            client()->didReceiveResponse(*this, r);
            client()->didLoadData(*this, "echo:" + request().url);
            client()->didFinishLoading(*this);
        });
    }
    void stopLoading() override {}
    ~EchoProtocol() override {
        // Destroying a std::thread that is still joinable ends the program. It is not joinable if
        // startLoading never ran.
        if (worker_.joinable())
            worker_.join();
    }

private:
    std::thread worker_;
};
} // namespace

TEST_F(URLLoading, RegisteredProtocolClassesTakeRequestsBeforeTheDefaultLoader) {
    // The name is the key for unregistering, the first function decides by prefix whether to take
    // a request, and the second makes the protocol object for it.
    registerProtocolClass({"echo",
                           [](const URLRequest& r) { return r.url.rfind("kestrel-test:", 0) == 0; },
                           [](const URLRequest& r, std::shared_ptr<URLProtocolClient> c) {
                               return std::make_unique<EchoProtocol>(r, std::move(c));
                           }});
    Recorder r;
    URLConnection::create(URLRequest("kestrel-test://page"), &r);
    ASSERT_TRUE(runUntilDone(r));
    EXPECT_EQ(r.body, "echo:kestrel-test://page");
    // Requests it does not take still reach the network.
    EXPECT_EQ(sendSynchronousRequest(URLRequest(server->url("/target"))), "target body");
    // Synchronous requests go through the registered classes as well.
    EXPECT_EQ(sendSynchronousRequest(URLRequest("kestrel-test://sync")),
              "echo:kestrel-test://sync");
    // Once the class is removed nothing handles this scheme, so the next request must end in an
    // error.
    unregisterProtocolClass("echo");
    std::optional<URLError> err;
    sendSynchronousRequest(URLRequest("kestrel-test://gone"), nullptr, &err);
    EXPECT_TRUE(err);
}
