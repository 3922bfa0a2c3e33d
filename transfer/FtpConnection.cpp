/*
 * Serves one FTP client: reads command lines, runs a handler for each and matches transfers with a
 * data connection that may open before or after the command. Socket reads, writes and the timers
 * run on the server's io_context, while commands and transfer state belong to the main run loop,
 * and work is posted from one side to the other. The next line is read after the handler of the
 * last one has returned, so commands run one at a time. Uploads of whole files go to a temporary
 * file that takes the target's name at the end.
 */
#include "transfer/FtpConnection.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "transfer/ConfinedPath.h"
#include "transfer/FtpServer.h"
#include "transfer/PageActions.h"
#include "transfer/ReplacedFile.h"

namespace fs = std::filesystem;
using asio::ip::tcp;
using platform::klog;

namespace kestrel {

double FtpConnection::idleTimeoutSeconds = 300;
double FtpConnection::loginTimeoutSeconds = 15;
double FtpConnection::failedLoginDelaySeconds = 1;

namespace {

using Handler = void (FtpConnection::*)(const FtpConnection::Arguments&);

// Second step of the command lookup: server.commands turns the client's word into a handler name,
// and this table turns that name into a method. A command needs an entry in both, or the client is
// told it is not understood. The table is built once, on first use.
const std::map<std::string, Handler>& handlers() {
    static const std::map<std::string, Handler> table = {
        {"doUser:arguments:", &FtpConnection::doUser},
        {"doPass:arguments:", &FtpConnection::doPass},
        {"doQuit:arguments:", &FtpConnection::doQuit},
        {"doNoop:arguments:", &FtpConnection::doNoop},
        {"doSyst:arguments:", &FtpConnection::doSyst},
        {"doStat:arguments:", &FtpConnection::doStat},
        {"doFeat:arguments:", &FtpConnection::doFeat},
        {"doOpts:arguments:", &FtpConnection::doOpts},
        {"doType:arguments:", &FtpConnection::doType},
        {"doPwd:arguments:", &FtpConnection::doPwd},
        {"doCwd:arguments:", &FtpConnection::doCwd},
        {"doCdUp:arguments:", &FtpConnection::doCdUp},
        {"doList:arguments:", &FtpConnection::doList},
        {"doNlst:arguments:", &FtpConnection::doNlst},
        {"doMlst:arguments:", &FtpConnection::doMlst},
        {"doSize:arguments:", &FtpConnection::doSize},
        {"doRetr:arguments:", &FtpConnection::doRetr},
        {"doStor:arguments:", &FtpConnection::doStor},
        {"doDele:arguments:", &FtpConnection::doDele},
        {"doMkdir:arguments:", &FtpConnection::doMkdir},
        {"doRnfr:arguments:", &FtpConnection::doRnfr},
        {"doRnto:arguments:", &FtpConnection::doRnto},
        {"doPasv:arguments:", &FtpConnection::doPasv},
        {"doEpsv:arguments:", &FtpConnection::doEpsv},
        {"doPort:arguments:", &FtpConnection::doPort},
        {"doEprt:arguments:", &FtpConnection::doEprt},
        {"doLprt:arguments:", &FtpConnection::doLprt},
        {"doMlsd:arguments:", &FtpConnection::doMlsd},
        {"doRest:arguments:", &FtpConnection::doRest},
        {"doMdtm:arguments:", &FtpConnection::doMdtm},
        {"doRmd:arguments:", &FtpConnection::doRmd},
        {"doAppe:arguments:", &FtpConnection::doAppe},
        {"doAbor:arguments:", &FtpConnection::doAbor},
        {"doMode:arguments:", &FtpConnection::doMode},
        {"doStru:arguments:", &FtpConnection::doStru},
    };
    return table;
}

// Handlers that may run before the client has logged in.
bool allowedBeforeLogin(const std::string& handler) {
    // Names are compared in the full form handleLine builds, with "arguments:" at the end. A
    // handler missing from this list is answered with 530 until login, which is also what a newly
    // added command gets.
    return handler == "doUser:arguments:" || handler == "doPass:arguments:" ||
           handler == "doQuit:arguments:" || handler == "doFeat:arguments:" ||
           handler == "doSyst:arguments:" || handler == "doNoop:arguments:";
}

// The name itself is not repeated: its control characters would reach the client's screen.
const char* const controlCharacterRefusal = "553 Names may not hold control characters.";

// Empty parts are kept, so "a  b" split at a space gives "a", "" and "b". Even an empty text gives
// one empty part, which is why handleLine may read the first element without a check. For the last
// part the length is huge, and substr cuts it to what is there.
std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Accepts plain digits alone, so "-1", "+5" and the empty string give nothing. At most six digits
// reach stoi, which keeps it from overflowing; "65536" passes that test and is then refused by a
// max of 65535.
std::optional<int> number(const std::string& text, int max) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int n = std::stoi(text);
    return n <= max ? std::optional<int>(n) : std::nullopt;
}

} // namespace

// The read buffer is capped at maxLineLength, and that cap is what makes an endless line show up
// as not_found in readNextLine. The addresses are read with an error code, so a client that has
// already gone does not cause an exception here.
FtpConnection::FtpConnection(tcp::socket socket, FtpServer& server)
    : server(server), currentDir(server.baseDir), connectionSocket(std::move(socket)),
      readBuffer_(maxLineLength), idleTimer_(server.ioContext()), loginTimer_(server.ioContext()) {
    std::error_code ec;
    localAddress_ = unmapped(connectionSocket.local_endpoint(ec).address());
    peerAddress_ = unmapped(connectionSocket.remote_endpoint(ec).address());
}

// Covers a connection destroyed with an upload still open. After close() or a finished upload the
// path is empty and nothing is removed.
FtpConnection::~FtpConnection() {
    if (!uploadTempPath_.empty()) {
        ::unlink(uploadTempPath_.c_str());
    }
}

// For a client that is not to be served. The reply is posted before the close, and writeNext
// empties its queue before it shuts the socket, so the client still gets to read it.
void FtpConnection::turnAway(const std::string& reply) {
    if (closed_)
        return;
    sendMessage(reply);
    didCloseSocket();
}

// Needs an object already held by a shared_ptr, because shared_from_this() is used at once. The
// greeting is queued first, then the login timer is set and the first read begins.
void FtpConnection::start() {
    sendMessage(std::string("220 ") + FtpServer::serverName() + " server ready.");
    // A connection that never logs in only takes a place another client could use.
    asio::post(server.ioContext(), [self = shared_from_this()] {
        self->loginTimer_.expires_after(
            std::chrono::milliseconds(static_cast<long>(loginTimeoutSeconds * 1000)));
        // The timer holds a weak pointer and so does not keep a finished connection alive. Whether
        // the client logged in is checked on the main run loop, where loggedIn is changed.
        self->loginTimer_.async_wait([weak = self->weak_from_this()](std::error_code ec) {
            auto s = weak.lock();
            if (ec || !s || s->socketClosed_)
                return;
            platform::RunLoop::main().post([s] {
                if (s->loggedIn || s->closed_)
                    return;
                klog("FC:no login in time");
                s->sendMessage("421 Login timed out.");
                s->didCloseSocket();
            });
        });
    });
    klog("FC: Current Directory starting at %@", currentDir);
    readNextLine();
}

// ---- control socket (I/O thread) ----

void FtpConnection::readNextLine() {
    // Starts a single read. handleLine, answerLater and the overlong line path each call this
    // after finishing with the previous line, so two reads do not share the buffer. The captured
    // self keeps the connection alive while the read is outstanding.
    asio::post(server.ioContext(), [self = shared_from_this()] {
        if (self->socketClosed_) {
            return;
        }
        self->armIdleTimer();
        // The buffer holds at most one line's worth: a client that never ends its line
        // cannot make it grow.
        asio::async_read_until(
            self->connectionSocket, self->readBuffer_, "\r\n",
            [self](std::error_code ec, size_t length) {
                // The idle time covers waiting for a line, not the work on it; the next read arms
                // the timer again.
                self->idleTimer_.cancel();
                if (ec == asio::error::not_found) {
                    return self->didReadOverlongLine();
                }
                if (ec) {
                    platform::RunLoop::main().post([self] { self->didCloseSocket(); });
                    return;
                }
                // The read may have brought in more than one line. Just the first `length` bytes,
                // line end included, are taken, and a command sent right behind stays in the
                // buffer for the next read.
                std::string line(asio::buffers_begin(self->readBuffer_.data()),
                                 asio::buffers_begin(self->readBuffer_.data()) + length);
                self->readBuffer_.consume(length);
                if (std::exchange(self->discardingLine_, false)) {
                    // The end of a line already refused: read on.
                    self->readNextLine();
                    return;
                }
                platform::RunLoop::main().post([self, line] { self->handleLine(line); });
            });
    });
}

void FtpConnection::didReadOverlongLine() {
    // The buffer is full and holds no line end. Its bytes are dropped, all but a CR that may
    // begin the line end still to come; the line is refused once, and a client that keeps
    // sending such lines (or one endless line) is let go.
    std::size_t keep = 0;
    if (readBuffer_.size() > 0) {
        auto last = asio::buffers_begin(readBuffer_.data()) + (readBuffer_.size() - 1);
        keep = *last == '\r' ? 1 : 0;
    }
    discardedBytes_ += readBuffer_.size() - keep;
    readBuffer_.consume(readBuffer_.size() - keep);
    if (!discardingLine_) {
        klog("FC:command line too long");
        writeQueue_.push_back("500 Command line too long.\r\n");
        ++overlongLines_;
        discardingLine_ = true;
        // The count starts over with each newly refused line, so the byte limit below measures how
        // long one line goes on. overlongLines_ counts the refused lines over the life of the
        // connection.
        discardedBytes_ = 0;
    }
    if (overlongLines_ >= maxOverlongLines || discardedBytes_ > 16 * maxLineLength) {
        klog("FC:closing a connection that keeps sending overlong lines");
        // The flag alone does not drop the refusal just queued: writeNext closes the socket once
        // the queue is empty. The main run loop is told separately, so that its own state and the
        // server's are cleared as well.
        closeAfterWriting_ = true;
        writeNext();
        platform::RunLoop::main().post([self = shared_from_this()] { self->didCloseSocket(); });
        return;
    }
    writeNext();
    readNextLine();
}

// Stores the time as a plain tick count in an atomic, so the idle timer can read it without a
// lock; waitIdle turns it back into a duration.
void FtpConnection::noteDataActivity() {
    lastDataActivity_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

void FtpConnection::armIdleTimer() {
    waitIdle(std::chrono::milliseconds(static_cast<long>(idleTimeoutSeconds * 1000)));
}

// Sleeps again for whatever is left of the limit. With a limit of 300 seconds and data last moved
// 40 seconds ago, the next wait is 260 seconds. A cancelled timer arrives here with an error and
// does nothing.
void FtpConnection::waitIdle(std::chrono::steady_clock::duration wait) {
    idleTimer_.expires_after(wait);
    idleTimer_.async_wait([weak = weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->socketClosed_) {
            return;
        }
        // A long transfer keeps the control connection quiet; only a connection on which
        // nothing at all moved for the whole time is idle.
        auto sinceData = std::chrono::steady_clock::now().time_since_epoch() -
                         std::chrono::steady_clock::duration(self->lastDataActivity_.load());
        auto limit = std::chrono::milliseconds(static_cast<long>(idleTimeoutSeconds * 1000));
        if (sinceData < limit) {
            return self->waitIdle(limit - sinceData);
        }
        klog("FC:closing idle connection");
        // Closing the socket after this reply makes the outstanding read fail, and that read's
        // handler then runs didCloseSocket on the main run loop.
        self->writeQueue_.push_back("421 Timeout.\r\n");
        self->closeAfterWriting_ = true;
        self->writeNext();
    });
}

// Adds the line end itself, so callers pass the bare reply. The queue is touched on the io_context
// and not here, which is why the text is copied into the posted work.
void FtpConnection::sendMessage(const std::string& line) {
    klog(">%@", line);
    asio::post(server.ioContext(), [self = shared_from_this(), data = line + "\r\n"] {
        if (self->socketClosed_) {
            return;
        }
        self->writeQueue_.push_back(data);
        self->writeNext();
    });
}

// Sends one reply at a time and calls itself until the queue is empty. Overlapping async_write
// calls could mix the bytes of two replies, so writing_ turns a second call away; the reply it was
// made for is picked up when the current write ends.
void FtpConnection::writeNext() {
    if (writing_ || socketClosed_) {
        return;
    }
    if (writeQueue_.empty()) {
        if (closeAfterWriting_) {
            std::error_code ec;
            connectionSocket.shutdown(tcp::socket::shutdown_both, ec);
            connectionSocket.close(ec);
            // From here on, posted reads and writes find the flag and return, and both timers are
            // stopped.
            socketClosed_ = true;
            idleTimer_.cancel();
            loginTimer_.cancel();
        }
        return;
    }
    writing_ = true;
    // The buffer points into the front element, which therefore stays in the queue until the write
    // has completed. Adding to the back of a deque does not move it.
    asio::async_write(connectionSocket, asio::buffer(writeQueue_.front()),
                      [self = shared_from_this()](std::error_code ec, size_t) {
                          self->writing_ = false;
                          self->writeQueue_.pop_front();
                          // After a failed write the remaining replies cannot arrive, so they are
                          // dropped and the call below closes the socket.
                          if (ec) {
                              self->writeQueue_.clear();
                              self->closeAfterWriting_ = true;
                          }
                          self->writeNext();
                      });
}

// ---- commands (main run loop) ----

void FtpConnection::didCloseSocket() {
    // close() plus telling the server to let go of the connection. Several paths may report the
    // same end, and closed_ makes the later ones do nothing.
    if (closed_) {
        return;
    }
    close();
    server.closeConnection(this);
}

void FtpConnection::close() {
    if (closed_) {
        return;
    }
    // Set before anything is torn down, so that a report from the data connection during or after
    // this finds the connection closed and is ignored. The control socket itself stays open until
    // the replies already queued are written.
    closed_ = true;
    dropDataConnection();
    discardUpload();
    asio::post(server.ioContext(), [self = shared_from_this()] {
        self->closeAfterWriting_ = true;
        self->writeNext();
    });
}

void FtpConnection::handleLine(const std::string& raw) {
    if (closed_) {
        return;
    }
    std::string line = raw.substr(0, raw.size() >= 2 ? raw.size() - 2 : 0);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    while (!line.empty() && (line.front() == '\n' || line.front() == '\r'))
        line.erase(0, 1);
    // The password is a secret: it never reaches the log.
    bool isPass = line.size() >= 4 && strncasecmp(line.c_str(), "PASS", 4) == 0;
    klog("<%@", isPass ? std::string("PASS ****") : line);
    msgComponents = splitAt(line, ' ');
    // An empty line, or one starting with a space, gives an empty word. It gets no reply and
    // reading simply goes on.
    std::string word = msgComponents[0];
    if (!word.empty()) {
        const std::string key = platform::text::lower(word);
        auto entry = server.commands.find(key);
        if (entry == server.commands.end()) {
            sendMessage("500 '" + word + "': command not understood.");
        } else {
            // The stored name ends in a colon, so "doUser:" becomes "doUser:arguments:", the form
            // used as a key in handlers().
            std::string handlerName = entry->second + "arguments:";
            auto handler = handlers().find(handlerName);
            if (handler == handlers().end()) {
                klog("DONT UNDERSTAND");
                sendMessage("500 '" + word + "': command not understood.");
            } else if (!loggedIn && !allowedBeforeLogin(handlerName)) {
                sendMessage("530 Please login with USER and PASS.");
            } else {
                (this->*(handler->second))(msgComponents);
            }
        }
    }
    // The handler may have ended the connection or put off its answer. In the second case
    // answerLater starts the next read, and reading here too would put two reads on one buffer.
    if (!closed_ && !readingPaused_) {
        readNextLine();
    }
}

// Delays replies without blocking the main run loop, so other clients are still served. No further
// command is read until the replies are out, which means a client cannot send its next guess and
// have it tried during the wait. The scheduled work holds a weak pointer and does nothing if the
// connection has closed by then.
void FtpConnection::answerLater(double seconds, std::vector<std::string> replies, bool thenClose) {
    readingPaused_ = true;
    platform::RunLoop::main().schedule(seconds, [weak = weak_from_this(), replies, thenClose] {
        auto self = weak.lock();
        if (!self || self->closed_)
            return;
        for (const auto& reply : replies)
            self->sendMessage(reply);
        if (thenClose)
            return self->didCloseSocket();
        self->readingPaused_ = false;
        self->readNextLine();
    });
}

// Empty when the command had no argument; callers take that either as a missing name or as the
// current folder. "STOR a  b" arrives as "STOR", "a", "" and "b" and gives "a  b" with both
// spaces.
std::string FtpConnection::fileNameFromArguments(const Arguments& arguments) {
    // The components were split at single spaces, so joining them the same way gives back
    // the argument byte for byte.
    std::string name;
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (i > 1)
            name += ' ';
        name += arguments[i];
    }
    return name;
}

std::string FtpConnection::listPathFromArguments(const Arguments& arguments) {
    // Options come first ("LIST -la", "LIST -a Music"); what follows them is the path as is.
    size_t first = 1;
    while (
        first < arguments.size() &&
        (arguments[first].empty() || (arguments[first][0] == '-' && arguments[first].size() > 1))) {
        if (!arguments[first].empty())
            klog("HYPHEN FOUND IGNORE");
        ++first;
    }
    // The command word goes back in front because fileNameFromArguments skips the first element.
    // "LIST -a  My Music" thus becomes "LIST", "My", "Music" and yields "My Music", while a lone
    // "-" counts as a path.
    Arguments rest{arguments.empty() ? std::string() : arguments[0]};
    rest.insert(rest.end(), arguments.begin() + std::min(first, arguments.size()), arguments.end());
    return fileNameFromArguments(rest);
}

void FtpConnection::commandNotUnderstood(const Arguments& arguments) {
    sendMessage("500 '" + arguments[0] + "': command not understood.");
}

// A name starting with "/" is counted from the base folder and any other from the current one: in
// "/Music" the name "a.mp3" means "/Music/a.mp3", and "/a.mp3" means the file at the top. Links
// are followed, so this suits commands that work on contents. Nothing is returned for a place
// outside the base folder.
std::optional<std::string> FtpConnection::pathForName(const std::string& name) const {
    std::string joined =
        !name.empty() && name[0] == '/' ? server.baseDir + name : currentDir + "/" + name;
    auto path = confinedPath(server.baseDir, joined);
    if (!path) {
        return path;
    }
    // A name as listed (composed) finds the entry stored decomposed; the entry found is
    // judged again, as it may be a link.
    std::string stored = storedPath(*path);
    return stored == *path ? path : confinedPath(server.baseDir, stored);
}

// The counterpart of pathForName for removing and renaming, where a link must be acted on itself
// and not its target. Whether the entry exists is not answered here; callers that need it to exist
// check for themselves.
std::optional<std::string> FtpConnection::entryForName(const std::string& name) const {
    std::string joined =
        !name.empty() && name[0] == '/' ? server.baseDir + name : currentDir + "/" + name;
    auto entry = confinedEntry(server.baseDir, joined);
    if (entry)
        entry = confinedEntry(server.baseDir, storedPath(*entry));
    // A link that leads out of the root is not listed, and is left alone like anything
    // that is not there.
    if (entry && !confinedPath(server.baseDir, *entry))
        return std::nullopt;
    return entry;
}

// Gives the current folder as the client sees it, with a slash at both ends: the base folder is
// "/" and its folder Music is "/Music/". It relies on currentDir beginning with baseDir, which
// start and changeDirectory keep up. doCdUp depends on the closing slash.
std::string FtpConnection::visibleCurrentDir() const {
    std::string visible = currentDir.substr(std::min(currentDir.size(), server.baseDir.size()));
    if (visible.empty() || visible.back() != '/')
        visible += '/';
    if (visible[0] != '/')
        visible = "/" + visible;
    return visible;
}

void FtpConnection::doUser(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    currentUser = name;
    // Naming a user always ends the earlier login, so switching users needs the password again.
    // The reply is the same whether or not the name is the right one.
    loggedIn = false;
    sendMessage("331 Password required for " + currentUser);
}

void FtpConnection::doPass(const Arguments& arguments) {
    if (currentUser.empty()) {
        return sendMessage("503 Login with USER first.");
    }
    // Put together from the split parts so that a password may contain spaces, several in a row
    // included.
    std::string password;
    for (size_t i = 1; i < arguments.size(); ++i) {
        password += (i > 1 ? " " : "") + arguments[i];
    }
    if (currentUser == server.login.user && sameSecret(password, server.login.password)) {
        loggedIn = true;
        server.loginThrottle->succeeded(peerAddress_.to_string());
        // The timer is used on the io_context, so it is cancelled there and not from this thread.
        asio::post(server.ioContext(), [self = shared_from_this()] { self->loginTimer_.cancel(); });
        sendMessage("230 User " + currentUser + " logged in.");
    } else {
        loggedIn = false;
        klog("FC:login refused for %@", currentUser);
        // Guessing is slowed down per address, each failure more than the last whatever
        // connection it came on, and limited to a few tries per connection; connections per
        // address are limited too.
        ++failedLogins_;
        // The failure just counted is included, so with a limit of 3 the third wrong password gets
        // both replies and the connection is closed.
        bool last = failedLogins_ >= maxFailedLogins;
        std::vector<std::string> replies{"530 Login incorrect."};
        if (last)
            replies.push_back("421 Too many failed logins.");
        // failed() returns how long to wait before answering, in seconds, based on the address and
        // not on this connection.
        answerLater(server.loginThrottle->failed(peerAddress_.to_string(), failedLoginDelaySeconds),
                    replies, last);
    }
}

void FtpConnection::doQuit(const Arguments&) {
    klog("Quit : %@", currentUser);
    sendMessage("221- Data traffic for this session was 0 bytes in 0 files");
    sendMessage("221 Thank you for using the FTP service on localhost.");
    // close() comes after the replies, which are therefore still sent. The server is told directly
    // because close() has set closed_, and didCloseSocket would now return without doing so.
    close();
    server.closeConnection(this);
    platform::Device::current().setIdleTimerDisabled(false);
}

void FtpConnection::doNoop(const Arguments&) {
    sendMessage("200 NOOP command successful.");
}

void FtpConnection::doSyst(const Arguments&) {
    sendMessage(std::string("215 UNIX Type: L8 Version: ") + FtpServer::serverName() + " " +
                FtpServer::serverVersion());
}

void FtpConnection::doStat(const Arguments&) {
    sendMessage("211-localhost FTP server status:");
    sendMessage("211 End of Status");
}

void FtpConnection::doFeat(const Arguments&) {
    // Clients use what is listed here (resuming, sizes, dates, UTF-8 names) and nothing
    // else; every entry is one this server answers.
    sendMessage("211-Features supported");
    // Each feature line begins with a space, so a client cannot take it for the final line, which
    // is the code followed by a space.
    for (const char* feature :
         {" MDTM", " MLST type*;size*;modify*;", " REST STREAM", " SIZE", " UTF8"}) {
        sendMessage(feature);
    }
    sendMessage("211 End");
}

void FtpConnection::doOpts(const Arguments& arguments) {
    // Also guarantees that arguments[1] exists for the refusal at the end.
    if (arguments.size() < 2) {
        return commandNotUnderstood(arguments);
    }
    std::string option = fileNameFromArguments(arguments);
    std::transform(option.begin(), option.end(), option.begin(), ::toupper);
    if (option == "UTF8 ON" || option == "UTF8") {
        // Names are always UTF-8.
        return sendMessage("200 UTF8 set to on");
    }
    sendMessage("502 Unknown command '" + arguments[1] + "'");
}

void FtpConnection::doMode(const Arguments& arguments) {
    std::string mode = fileNameFromArguments(arguments);
    if (mode == "S" || mode == "s")
        return sendMessage("200 Mode set to S.");
    sendMessage("504 Only stream mode is supported.");
}

void FtpConnection::doStru(const Arguments& arguments) {
    std::string structure = fileNameFromArguments(arguments);
    if (structure == "F" || structure == "f")
        return sendMessage("200 Structure set to F.");
    sendMessage("504 Only file structure is supported.");
}

void FtpConnection::doRest(const Arguments& arguments) {
    std::string text = fileNameFromArguments(arguments);
    // Eighteen digits fit a signed 64-bit number, so stoll cannot overflow. A sign or a space is
    // refused with the other non-digits.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return sendMessage("501 REST needs a byte offset.");
    }
    // Kept for the next RETR, STOR or APPE, which takes it and sets it back to 0; ABOR clears it
    // as well.
    restartOffset_ = static_cast<off_t>(std::stoll(text));
    sendMessage("350 Restarting at " + text + ". Send RETR to resume.");
}

void FtpConnection::doMdtm(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    auto path = pathForName(name);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    struct tm tm {};
    // The reply is in UTC and has no separators: a modification time of 0 is sent as
    // "19700101000000".
    gmtime_r(&st.st_mtime, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    sendMessage(std::string("213 ") + text);
}

void FtpConnection::doRmd(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    // A link to a folder is listed as a folder; removing it removes the link alone.
    auto path = entryForName(name);
    std::error_code ec;
    // fs::status follows links, so a link to a folder passes this test, while fs::remove below
    // takes away the link itself. A folder that still holds something is not removed, and the
    // client gets the system's message.
    if (!path || !fs::is_directory(fs::status(*path, ec))) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    if (fs::remove(*path, ec) && !ec) {
        sendMessage("250 RMD command successful.");
        server.didReceiveFileListChanged();
    } else {
        // remove() can return false without an error when there was nothing left to remove, hence
        // the second wording.
        sendMessage("550 " + name + ": " + (ec ? ec.message() : "cannot be removed") + ".");
    }
}

void FtpConnection::doAbor(const Arguments&) {
    // Has to be worked out before the lines below clear the state it looks at. The client gets 426
    // for a transfer that was cut off, then 226 for the command itself; with nothing running it
    // gets just the 226.
    bool running = dataConnection || transferPending();
    queuedData.clear();
    discardUpload();
    dropDataConnection();
    restartOffset_ = 0;
    if (running) {
        sendMessage("426 Connection closed; transfer aborted.");
    }
    sendMessage("226 ABOR command successful.");
}

void FtpConnection::doType(const Arguments& arguments) {
    if (arguments.size() < 2) {
        return commandNotUnderstood(arguments);
    }
    sendMessage("200 Type set to  " + arguments[1] + ".");
}

void FtpConnection::doPwd(const Arguments&) {
    klog("Will PWD %@ ", currentDir);
    sendMessage("257 \"" + visibleCurrentDir() + "\" is the current directory.");
}

// currentDir changes on success alone and is stored with links resolved. After entering a folder
// through a link, CDUP therefore leads to the parent of the real folder, not of the link.
void FtpConnection::changeDirectory(const std::string& name, const char* ok, const char* failed) {
    auto path = pathForName(name);
    std::error_code ec;
    if (path && fs::is_directory(*path, ec)) {
        currentDir = *path;
        sendMessage(ok);
    } else {
        sendMessage(failed);
    }
    klog("currentDir is now %@", currentDir);
}

void FtpConnection::doCwd(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    klog("DoCwd arguments is %@", name);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    changeDirectory(name, "250 CWD command successful.", "550 CWD failed.");
}

void FtpConnection::doCdUp(const Arguments&) {
    klog("CurrentDir is %@", currentDir);
    // From "/Music/" this asks for "/Music/..", which pathForName counts from the base folder. At
    // the top the name is "/..", which lies outside a base folder below the file system's root, so
    // the client gets the failure reply.
    changeDirectory(visibleCurrentDir() + "..", "250 CDUP command successful.",
                    "550 CDUP command failed.");
}

void FtpConnection::doList(const Arguments& arguments) {
    std::string name = listPathFromArguments(arguments);
    klog("doList currentDir(%@) changeRoot%d", currentDir, static_cast<int>(server.changeRoot));
    auto path = name.empty() ? std::optional<std::string>(currentDir) : pathForName(name);
    if (!path) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    // Checked after the path and before the listing is made, so a client without a usable data
    // connection costs no folder scan.
    if (!readyForTransfer()) {
        return;
    }
    klog("Will list %@ ", *path);
    std::string listing = server.createList(*path);
    klog("doList sending this. %@", listing);
    // Sent before the data is handed over, because the reply that ends the transfer must come
    // after it.
    sendMessage("150 Opening ASCII mode data connection for '/bin/ls'.");
    sendData(FtpData{normalizedNFC(listing), nullptr});
}

void FtpConnection::doNlst(const Arguments& arguments) {
    // Name lists carry bare names, one per line, so that clients can fetch what they read.
    std::string name = listPathFromArguments(arguments);
    auto path = name.empty() ? std::optional<std::string>(currentDir) : pathForName(name);
    if (!path) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    if (!readyForTransfer()) {
        return;
    }
    std::string listing = server.createList(*path);
    std::string names;
    // The first line of the listing is not an entry and is skipped. A listing without a line end
    // gives an empty list of names.
    size_t start = listing.find("\r\n");
    start = start == std::string::npos ? listing.size() : start + 2;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        std::string line = listing.substr(start, end - start);
        // The name follows the eight fixed columns.
        size_t at = 0;
        // Each round skips spaces and then one column, ending at the space after it. For
        // "-rw-r--r-- 1 u g 12 Jan 02 10:30 a b.txt" the eighth column is "10:30", and what
        // follows its one space is "a b.txt". Spaces inside or at the start of a name survive, and
        // a line with too few columns is left out.
        for (int field = 0; field < 8 && at != std::string::npos; ++field) {
            at = line.find_first_not_of(' ', at);
            at = at == std::string::npos ? at : line.find(' ', at);
        }
        if (at != std::string::npos)
            names += line.substr(at + 1) + "\r\n";
        start = end == std::string::npos ? listing.size() : end + 1;
    }
    sendMessage("150 Opening ASCII mode data connection for '/bin/ls'.");
    sendData(FtpData{normalizedNFC(names), nullptr});
}

void FtpConnection::doMlst(const Arguments& arguments) {
    // The facts of one entry, on the control connection.
    std::string name = fileNameFromArguments(arguments);
    auto path = name.empty() ? std::optional<std::string>(currentDir) : pathForName(name);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    // Cuts the base folder off the front, so the client is shown a path counted from the top of
    // what it can reach. The base folder itself leaves nothing and is shown as "/".
    std::string visible = path->substr(std::min(path->size(), server.baseDir.size()));
    sendMessage("250-Listing " + (name.empty() ? visibleCurrentDir() : name));
    sendMessage(" " + FtpServer::facts(st) + (visible.empty() ? "/" : visible));
    sendMessage("250 End");
}

void FtpConnection::doMlsd(const Arguments& arguments) {
    // Options are not skipped here as they are for LIST, so a name starting with "-" is taken as a
    // name.
    std::string name = fileNameFromArguments(arguments);
    auto path = name.empty() ? std::optional<std::string>(currentDir) : pathForName(name);
    std::error_code ec;
    if (!path || !fs::is_directory(*path, ec)) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    if (!readyForTransfer()) {
        return;
    }
    sendMessage("150 Opening ASCII mode data connection for MLSD.");
    sendData(FtpData{normalizedNFC(server.createFactsList(*path)), nullptr});
}

void FtpConnection::doSize(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    auto path = pathForName(name);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    auto size = fs::file_size(*path, ec);
    // The file can disappear between the check above and this one, so the error is tested again
    // before the size is used.
    if (ec) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    klog("File size is %llu ", static_cast<unsigned long long>(size));
    sendMessage("213 " + std::to_string(size));
}

void FtpConnection::doRetr(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    klog("FC:doRetr: %@", name);
    auto path = pathForName(name);
    std::error_code ec;
    if (!path || !fs::exists(*path, ec)) {
        klog("FC:doRetr: file %@ doesnt' exist ", name);
        return sendMessage("550 " + name + " No such file or directory.");
    }
    if (!fs::is_regular_file(*path, ec)) {
        return sendMessage("550 " + name + ": Not a plain file.");
    }
    // Tested before the file is opened, so a refused command leaves no descriptor behind.
    if (!readyForTransfer()) {
        return;
    }
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    // The offset serves one transfer; it goes back to 0 here, so the next one starts at the
    // beginning unless REST is sent again.
    off_t offset = std::exchange(restartOffset_, 0);
    sendMessage("150 Opening BINARY mode data connection for '" + name + "'.");
    sendData(FtpData{{}, std::make_shared<FtpFile>(fd), offset});
}

void FtpConnection::doStor(const Arguments& arguments) {
    store(arguments, false);
}

void FtpConnection::doAppe(const Arguments& arguments) {
    store(arguments, true);
}

void FtpConnection::store(const Arguments& arguments, bool append) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    // An upload still waiting or unfinished gives way to the new one. This comes before
    // readyForTransfer, which would otherwise count the old upload as a waiting transfer and
    // answer 450.
    discardUpload();
    // Taken before the checks below, so a refused upload uses the offset up as well and it cannot
    // affect a later transfer.
    off_t restart = std::exchange(restartOffset_, 0);
    if (holdsControlCharacter(name)) {
        return sendMessage(controlCharacterRefusal);
    }
    if (!readyForTransfer()) {
        return;
    }
    auto path = pathForName(name);
    std::error_code ec;
    int fd = -1;
    std::string temp;
    if (path && !fs::is_directory(*path, ec)) {
        if (append || restart > 0) {
            // Appending (or resuming at an offset) continues the file in place: there is no
            // whole new version to swap in.
            fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            // A restart offset must lie within the file: with 1000 bytes stored, 600 cuts the file
            // to 600 and writing goes on from there, while 1200 is refused because it would leave
            // a gap. Writing starts at the end in each case. Anything other than a plain file is
            // refused after opening, on the descriptor itself.
            struct stat st {};
            if (fd >= 0 &&
                (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                 (restart > 0 && st.st_size < restart) ||
                 (restart > 0 && ::ftruncate(fd, restart) != 0) || ::lseek(fd, 0, SEEK_END) < 0)) {
                ::close(fd);
                fd = -1;
            }
        } else {
            // The upload goes to a hidden file beside the target and takes the target's name
            // only once it is complete; a link in the target's place is replaced, not followed.
            fs::path target(*path);
            temp = uploadTemporaryPath(target.parent_path().string());
            // O_EXCL makes the open fail if the name is taken, so an existing file is not
            // overwritten and a link placed there is not followed.
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        }
    }
    // One answer for three cases: a path outside the base folder, a folder in the target's place,
    // and a file that could not be opened. Past this point fd is valid, and so path holds a value.
    if (fd < 0) {
        sendMessage("553 " + name + ": Permission denied.");
        klog("FC:doStor  %@", name);
        return;
    }
    if (!temp.empty()) {
        releaseCachedVersion(*path);
    }
    currentFile = *path;
    currentFileHandle = std::make_shared<FtpFile>(fd);
    // Empty for an upload written in place, and this tells the two kinds apart later: with a
    // temporary path the file is renamed when complete and deleted when dropped, without one it is
    // left with the bytes that arrived.
    uploadTempPath_ = temp;
    sendMessage("150 Opening BINARY mode data connection for '" + name + "'.");
    klog("FC:doStor  %@", currentFile);
    // With the data connection already open the upload starts now. Otherwise the file waits in
    // currentFileHandle and didOpenDataConnection starts it.
    if (dataConnection) {
        dataConnection->connectionState = FtpDataConnection::clientSending;
        klog("FC:setting connection state to clientSending");
        dataConnection->receiveInto(currentFileHandle, currentFile);
    } else {
        klog("FC:Erorr  Cant set connection state to Client Sending : no Connection yet ");
    }
}

void FtpConnection::doDele(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    klog("filename is %@", name);
    auto path = entryForName(name);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is missing still counts as
    // existing and can be deleted.
    if (!path || !fs::exists(fs::symlink_status(*path, ec))) {
        return sendMessage("550 " + name + " No such file or directory.");
    }
    if (fs::remove(*path, ec) && !ec) {
        sendMessage("250 DELE command successful.");
        server.didReceiveFileListChanged();
    } else {
        sendMessage("550 DELE command unsuccessful.");
    }
}

void FtpConnection::doMkdir(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    klog("current dir is %@", currentDir);
    if (holdsControlCharacter(name)) {
        return sendMessage(controlCharacterRefusal);
    }
    auto path = pathForName(name);
    std::error_code ec;
    if (!path) {
        return sendMessage("553 " + name + ": Permission denied.");
    }
    // create_directories returns false without an error for a folder that is already there, so
    // this case is tested first to get its own reply.
    if (fs::exists(fs::symlink_status(*path, ec))) {
        // A reply needs its code, or clients wait for one.
        return sendMessage("550 Error " + name + " exists");
    }
    // Missing parent folders are created along the way.
    if (fs::create_directories(*path, ec) && !ec) {
        // 257 with the new folder's path, which clients read to know where it went.
        std::string visible = path->substr(std::min(path->size(), server.baseDir.size()));
        std::string quoted;
        // Quotes inside the path are doubled, as the reply puts the path in quotes: a folder named
        // a"b is reported as "/a""b".
        for (char c : visible.empty() ? std::string("/") : visible) {
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        }
        sendMessage("257 \"" + quoted + "\" created.");
        server.didReceiveFileListChanged();
    } else {
        sendMessage("553 " + name + ": Permission denied.");
    }
}

void FtpConnection::doRnfr(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    auto path = entryForName(name);
    std::error_code ec;
    // Cleared first, so that after a failed RNFR a following RNTO is refused instead of renaming
    // the entry named earlier.
    rnfrFilename.clear();
    if (path && fs::exists(fs::symlink_status(*path, ec))) {
        rnfrFilename = *path;
        sendMessage("350 RNFR command successful.");
    } else {
        sendMessage("550 RNFR command failed.");
    }
}

void FtpConnection::doRnto(const Arguments& arguments) {
    std::string name = fileNameFromArguments(arguments);
    if (name.empty()) {
        return commandNotUnderstood(arguments);
    }
    if (rnfrFilename.empty()) {
        return sendMessage("550 RNTO command failed.");
    }
    // Each RNTO uses up the source, whether it succeeds or not, so another rename starts with RNFR
    // again.
    std::string source = std::exchange(rnfrFilename, {});
    if (holdsControlCharacter(name)) {
        return sendMessage(controlCharacterRefusal);
    }
    auto path = entryForName(name);
    std::error_code ec;
    if (path) {
        // rename replaces an existing file at the new name, and it moves a link as a link because
        // both paths come from entryForName.
        fs::rename(source, *path, ec);
    }
    // Both parts are needed: when the new name was refused no rename was tried, and ec is still
    // clear.
    if (path && !ec) {
        sendMessage("250 RNTO command successful.");
        server.didReceiveFileListChanged();
    } else {
        klog("RNTO failed %@", name);
        sendMessage("550 RNTO command failed.");
    }
}

// ---- data connections ----

void FtpConnection::makeDataConnection(int mode, std::uint16_t port) {
    // A client has one data connection at a time, so an earlier one, open or still being set up,
    // is closed before a new one is made. The failure noted for the old one must not count against
    // the new one.
    dropDataConnection();
    dataConnectionFailed_ = false;
    transferMode = mode;
    dataPort = port;
    if (mode == passive && !localAddress_.is_v4()) {
        // PASV can only name an IPv4 address; a client on IPv6 asks with EPSV.
        dataConnectionFailed_ = true;
        return sendMessage("425 PASV names IPv4 addresses only; use EPSV.");
    }
    if (mode == passive || mode == extendedPassive) {
        std::string error;
        // The passive modes come here with port 0, and the replies below read dataPort after this
        // call, so the listening has to come first.
        dataSocket = FtpDataConnection::listen(server.ioContext(), weak_from_this(), localAddress_,
                                               peerAddress_, dataPort, error);
        if (!dataSocket) {
            klog("-- %@", error);
        }
        if (mode == passive) {
            std::string host = localAddress_.to_string();
            std::replace(host.begin(), host.end(), '.', ',');
            // The port is sent as two bytes, high one first: 50000 becomes 195,80, as 195 * 256 +
            // 80 = 50000. The address uses commas as well, which is why its dots are replaced.
            sendMessage("227 Entering Passive Mode (" + host + "," + std::to_string(dataPort >> 8) +
                        "," + std::to_string(dataPort & 0xff) + ")");
        } else {
            sendMessage("229 Entering Extended Passive Mode (|||" + std::to_string(dataPort) +
                        "|)");
        }
    } else {
        // The address named in the command is not used: data only ever goes to the client.
        dataSocket = FtpDataConnection::connect(server.ioContext(), weak_from_this(),
                                                tcp::endpoint(peerAddress_, port));
    }
}

void FtpConnection::doPasv(const Arguments&) {
    makeDataConnection(passive, 0);
}

void FtpConnection::doEpsv(const Arguments&) {
    makeDataConnection(extendedPassive, 0);
}

void FtpConnection::doPort(const Arguments& arguments) {
    auto fields = arguments.size() > 1 ? splitAt(arguments[1], ',') : std::vector<std::string>{};
    if (fields.size() < 6) {
        return commandNotUnderstood(arguments);
    }
    auto p1 = number(fields[4], 255), p2 = number(fields[5], 255);
    if (!p1 || !p2) {
        return commandNotUnderstood(arguments);
    }
    // "10,0,0,2,195,80" gives port 195 * 256 + 80 = 50000. The first four fields are the address,
    // and they are not passed on.
    makeDataConnection(active, static_cast<std::uint16_t>(*p1 * 256 + *p2));
    sendMessage("200 PORT command successful.");
}

void FtpConnection::doEprt(const Arguments& arguments) {
    auto fields = arguments.size() > 1 ? splitAt(arguments[1], '|') : std::vector<std::string>{};
    if (fields.size() < 4) {
        return commandNotUnderstood(arguments);
    }
    for (const auto& f : fields) {
        klog("%@", f);
    }
    auto port = number(fields[3], 65535);
    if (!port) {
        return commandNotUnderstood(arguments);
    }
    klog("Got Send Port %d", *port);
    makeDataConnection(extendedActive, static_cast<std::uint16_t>(*port));
    sendMessage("200 EPRT command successful.");
}

void FtpConnection::doLprt(const Arguments& arguments) {
    auto fields = arguments.size() > 1 ? splitAt(arguments[1], ',') : std::vector<std::string>{};
    auto hal = fields.size() > 1 ? number(fields[1], 255) : std::nullopt;
    // The host address has a variable length, given in the second field, so the port's position
    // depends on it. For "4,4,10,0,0,2,2,195,80" the length is 4, at least 9 fields are needed,
    // and the port bytes are at 7 and 8. The count is checked before those indexes are used.
    if (!hal || fields.size() < static_cast<size_t>(*hal) + 5) {
        return commandNotUnderstood(arguments);
    }
    auto p1 = number(fields[*hal + 3], 255), p2 = number(fields[*hal + 4], 255);
    if (!p1 || !p2) {
        return commandNotUnderstood(arguments);
    }
    klog("%d %d %d", *hal, *p1, *p2);
    makeDataConnection(longActive, static_cast<std::uint16_t>(*p1 * 256 + *p2));
    sendMessage("228 Entering Long Passive Mode \t(af, hal, h1, h2, h3,..., pal, p1, p2...)");
}

// True when a transfer command was accepted and its data connection has not opened yet: a download
// waits in queuedData, an upload in currentFileHandle.
bool FtpConnection::transferPending() const {
    return !dataConnection && (!queuedData.empty() || currentFileHandle);
}

bool FtpConnection::readyForTransfer() {
    // Refuses at once when the last attempt failed and nothing has replaced it. Without a failure
    // the command is accepted even if no connection exists yet, and the transfer waits for one.
    if (!dataConnection && !dataSocket && dataConnectionFailed_) {
        sendMessage("425 Can't open data connection.");
        return false;
    }
    if (transferPending()) {
        // One transfer waits for its data connection at a time; more would only hold files
        // open.
        sendMessage("450 Another transfer is waiting for its data connection.");
        return false;
    }
    return true;
}

// Hands the data to the open connection or keeps it until one opens. Callers have gone through
// readyForTransfer, so at most one block waits here.
void FtpConnection::sendData(FtpData data) {
    if (dataConnection) {
        dataConnection->connectionState = FtpDataConnection::sending;
        std::deque<FtpData> blocks;
        blocks.push_back(std::move(data));
        dataConnection->writeData(std::move(blocks));
    } else {
        queuedData.push_back(std::move(data));
    }
}

void FtpConnection::didOpenDataConnection(const std::shared_ptr<FtpDataConnection>& connection) {
    // A connection from an earlier PASV or PORT may open after a newer one was asked for. It is no
    // longer the one in dataSocket and is closed without touching the current transfer.
    if (closed_ || connection != dataSocket) {
        connection->close();
        return;
    }
    klog("FC:New Connection -- should be for the data port");
    dataConnection = connection;
    // Either a download or an upload is waiting, not both, because readyForTransfer lets in no
    // second transfer while one waits. With neither, the connection stays open until a command
    // uses it.
    if (!queuedData.empty()) {
        klog("FC:Write Queued Data");
        dataConnection->connectionState = FtpDataConnection::sending;
        dataConnection->writeData(std::exchange(queuedData, {}));
    } else if (currentFileHandle) {
        // STOR came first; the upload starts with the connection.
        dataConnection->connectionState = FtpDataConnection::clientSending;
        dataConnection->receiveInto(currentFileHandle, currentFile);
    }
}

void FtpConnection::didFinishSending(FtpDataConnection* connection) {
    // Reports from a connection that has been replaced or dropped are ignored, so they cannot end
    // the transfer now running.
    if (closed_ || connection != dataConnection.get()) {
        return;
    }
    klog("SENDING COMPLETED");
    sendMessage("226 Transfer complete.");
    // In stream mode the closed connection marks the end of the data, so each transfer needs a new
    // one.
    dropDataConnection();
    server.didReceiveFileListChanged();
}

void FtpConnection::didFinishReceiving(FtpDataConnection* connection, bool complete) {
    if (closed_ || connection != dataConnection.get()) {
        return;
    }
    // The upload was dropped while its data was still arriving, so there is no file to finish and
    // no reply to send here.
    if (!currentFileHandle) {
        dropDataConnection();
        return;
    }
    std::string target = std::exchange(currentFile, {});
    currentFileHandle.reset();
    // The rename is tried for a complete upload with a temporary file; one written in place has
    // nothing to rename and counts as done. Any value other than 0 is a failure and leads to the
    // 451 reply.
    int error = complete && !uploadTempPath_.empty() ? renameOver(uploadTempPath_, target) : 0;
    if (!complete || error != 0) {
        klog("FC:upload of %@ not kept", target);
        // Deletes the temporary file, so the old version of the target stays as it was. An upload
        // written in place has no temporary path and keeps what arrived, which a client can
        // continue with REST or APPE.
        discardUpload();
        sendMessage(complete ? "451 Requested action aborted: local error in processing."
                             : "426 Connection closed; transfer aborted.");
    } else {
        // The file now bears the target's name, so the old path is forgotten before a later
        // discardUpload could act on it.
        uploadTempPath_.clear();
        sendMessage("226 Transfer complete.");
        server.didReceiveFileListChanged();
    }
    connection->connectionState = FtpDataConnection::idle;
    dropDataConnection();
}

void FtpConnection::didFailDataConnection(FtpDataConnection* connection, const std::string& error) {
    klog("-- %@", error);
    if (closed_ || (connection != dataConnection.get() && connection != dataSocket.get())) {
        return;
    }
    // All three values are read before dropDataConnection, which resets dataConnection and would
    // change the answers. An open connection that fails gives 426, one that never opened gives 425
    // to a waiting transfer.
    bool transferring = connection == dataConnection.get();
    bool waiting = transferPending();
    bool uploading = static_cast<bool>(currentFileHandle);
    dropDataConnection();
    if (transferring || waiting) {
        if (uploading) {
            discardUpload();
        }
        queuedData.clear();
        // A transfer that never got its connection is told so, rather than left waiting.
        sendMessage(transferring ? "426 Connection closed; transfer aborted."
                                 : "425 Can't open data connection.");
    } else {
        // No command was waiting, so there is nothing to reply to yet. The failure is noted, and
        // readyForTransfer reports it to the next transfer command.
        dataConnectionFailed_ = true;
    }
}

void FtpConnection::dropDataConnection() {
    // Once the connection has opened, both pointers name the same object, so close() is called on
    // it twice. Waiting data and the upload's state are left alone, and callers clear those
    // themselves where needed.
    if (dataConnection) {
        dataConnection->close();
        dataConnection.reset();
    }
    if (dataSocket) {
        dataSocket->close();
        dataSocket.reset();
    }
}

void FtpConnection::discardUpload() {
    // Forgets the upload and deletes its temporary file, if it has one. With no upload running it
    // does nothing, so callers need not check first.
    currentFileHandle.reset();
    currentFile.clear();
    if (!uploadTempPath_.empty()) {
        ::unlink(uploadTempPath_.c_str());
        uploadTempPath_.clear();
    }
}

} // namespace kestrel
