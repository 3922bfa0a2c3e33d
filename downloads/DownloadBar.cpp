/*
 * Fetches one address into a temporary file, with the main loop keeping the state and the network
 * thread writing the body. Both create and resume open the file and hand it to start, which makes
 * the Writer the connection's data sink and the bar its delegate. The Writer posts progress and
 * write errors back through a weak pointer, so the bar may be gone by then. The bar leaves Loading
 * once, through didFinishLoading, fail, cancel or suspend; after suspend, the record beside the
 * file lets resume continue it.
 */
#include "downloads/DownloadBar.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "downloads/Filing.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"

namespace kestrel {

namespace net = platform::net;
namespace fs = std::filesystem;
using platform::klog;

namespace {

// Writes go out in large pieces: a chunk of the network is small, a disk write should not be.
constexpr size_t kWriteBuffer = 1 << 20;

// The whole trimmed text must be one non-negative number: "1234" gives 1234, while "*", "12a" and
// an empty text give -1, which stands for an unknown length.
long long parseLength(std::string_view raw) {
    const std::string text = platform::text::trim(raw);
    long long n = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0)
        return -1;
    return n;
}

// Sizes under 1048576 bytes are cut down to whole kilobytes, so 1000 bytes reads "0 KB"; 1572864
// bytes reads "1.5 MB".
std::string sizeText(long long bytes) {
    char buf[32];
    if (bytes >= 1048576)
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576);
    else
        std::snprintf(buf, sizeof buf, "%lld KB", bytes / 1024);
    return buf;
}

bool isPageName(const std::string& url) {
    std::string name = platform::text::lower(DownloadBar::suggestedNameOf(url));
    name = name.substr(0, name.find('?'));
    return name.ends_with(".html") || name.ends_with(".htm") || name.ends_with(".xhtml");
}

} // namespace

// The body's way to the file, on the network thread. The bar reads what it needs from the
// main thread; the mutex keeps the file from closing under a write.
class DownloadBar::Writer : public net::URLDataSink {
public:
    // How often at most the bar hears of the bytes written.
    static constexpr auto kProgressInterval = std::chrono::milliseconds(250);

    // `offset`: the bytes already in the file, kept when the answer continues them.
    Writer(std::FILE* file, std::string url, std::weak_ptr<DownloadBar> bar, long long offset)
        : file_(file), url_(std::move(url)), mayBePage_(isPageName(url_)), bar_(std::move(bar)),
          received_(offset), offset_(offset) {}
    ~Writer() override { close(); }

    // Settles whether the bytes already in the file stay and are appended to, or the file is
    // emptied and counting starts again at zero.
    void begin(const net::URLResponse& response) override {
        std::lock_guard lock(mutex_);
        // An error page is not the file: the bar fails when it hears of the response, and
        // the bytes already in the file stay as they are.
        refused_ = response.statusCode >= 400;
        if (refused_)
            return;
        mimeType_ = response.mimeType;
        // A continuation starts where the file ends: its first bytes are no file's start.
        sniffed_ = offset_ > 0 && continues(response);
        if (sniffed_) {
            received_ = offset_;
        } else {
            // A new, still empty file skips this. Otherwise buffered bytes are pushed out before
            // the cut; left in the buffer, they would reach the file afterwards and stand in front
            // of the new body.
            if (file_ && received_ > 0) {
                std::fflush(file_);
                if (::ftruncate(::fileno(file_), 0) != 0)
                    klog("cannot empty %@", url_);
            }
            received_ = 0;
        }
        // Only the first accepted response can continue the file: with the offset at zero, a later
        // one is taken as a whole new body.
        offset_ = 0;
    }

    // Whether an answer continues the bytes in the file: a part starting at their end.
    bool continues(const net::URLResponse& response) const {
        if (response.statusCode != 206)
            return false;
        auto range = response.header("Content-Range");
        if (!range)
            return false;
        std::string text = platform::text::lower(platform::text::trim(*range));
        if (!text.starts_with("bytes "))
            return false;
        long long start = -1;
        auto [end, ec] = std::from_chars(text.data() + 6, text.data() + text.size(), start);
        return ec == std::errc() && end != text.data() + text.size() && *end == '-' &&
               start == offset_;
    }

    void write(std::string_view data) override {
        std::lock_guard lock(mutex_);
        // After a refusal, an error or a close, data is dropped silently. This also keeps the
        // first error from being replaced by a later one.
        if (!file_ || refused_ || error_)
            return;
        // Only the first chunk of a body begun from zero is examined, and before fwrite, so
        // nothing of an unwanted page reaches the file. An address that itself names a page is
        // exempt.
        if (!sniffed_) {
            sniffed_ = true;
            if (!mayBePage_ && looksLikePage(mimeType_, data)) {
                failLocked({net::error::badServerResponse,
                            "The server sent a web page, not the file.", url_});
                return;
            }
        }
        // The stream is buffered, so a full disk may show itself some chunks late, or only at the
        // flush in end or finish.
        if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
            failLocked({net::error::cannotWriteToFile,
                        std::string("The file could not be written: ") + std::strerror(errno),
                        url_});
            return;
        }
        received_ += static_cast<long long>(data.size());
        auto now = std::chrono::steady_clock::now();
        // The flag is cleared when the bar calls received(), so posts do not pile up while the
        // main loop is busy. The interval is tested first: the other way round, exchange could set
        // the flag without a post to get it cleared, and progress would stop.
        if (now - lastProgress_ >= kProgressInterval && !progressPosted_.exchange(true)) {
            lastProgress_ = now;
            platform::RunLoop::main().post([bar = bar_] {
                if (auto b = bar.lock())
                    b->showProgress();
            });
        }
    }

    // The whole body is on disk as soon as it has come, whenever the bar hears of it.
    void end() override {
        std::lock_guard lock(mutex_);
        if (file_ && !error_ && std::fflush(file_) != 0)
            failLocked({net::error::cannotWriteToFile,
                        std::string("The file could not be written: ") + std::strerror(errno),
                        url_});
    }

    // Reading the count also permits the next progress post, so showProgress has to come through
    // here even when no length is known.
    long long received() {
        std::lock_guard lock(mutex_);
        progressPosted_ = false;
        return received_;
    }

    std::optional<net::URLError> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

    // The body is complete: the file is flushed and closed. False when it could not be.
    bool finish() {
        std::lock_guard lock(mutex_);
        if (!file_)
            return false;
        // The stream is closed and file_ cleared even if the flush fails, so a later write or
        // close finds nothing to do.
        bool flushed = std::fflush(file_) == 0;
        std::fclose(file_);
        file_ = nullptr;
        return flushed;
    }

    // May be called repeatedly; only the first call finds an open file. The mutex makes it wait
    // for a write in progress.
    void close() {
        std::lock_guard lock(mutex_);
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

private:
    // Called with mutex_ held, and must not lock it again, as it is not recursive. Storing the
    // error stops further writes at once; the bar hears of it later and fetches it through
    // error().
    void failLocked(net::URLError error) {
        error_ = std::move(error);
        platform::RunLoop::main().post([bar = bar_] {
            if (auto b = bar.lock())
                b->writerFailed();
        });
    }

    std::mutex mutex_;
    std::FILE* file_;
    const std::string url_;
    const bool mayBePage_;
    const std::weak_ptr<DownloadBar> bar_;
    std::string mimeType_;
    bool refused_ = false, sniffed_ = false;
    // received_ counts all bytes in the file, including those kept from an earlier run; offset_ is
    // the position at which a continuation has to start.
    long long received_ = 0, offset_ = 0;
    std::optional<net::URLError> error_;
    std::chrono::steady_clock::time_point lastProgress_{};
    std::atomic<bool> progressPosted_{false};
};

bool DownloadBar::looksLikePage(const std::string& mimeType, std::string_view firstBytes) {
    // A page with more than 512 bytes of leading white space is not recognised, as nothing beyond
    // them is looked at.
    std::string_view head = firstBytes.substr(0, 512);
    if (head.starts_with("\xEF\xBB\xBF"))
        head.remove_prefix(3);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front())))
        head.remove_prefix(1);
    // Fourteen characters are just enough for "<!doctype html", the longest beginning compared.
    const std::string start = platform::text::lower(std::string(head.substr(0, 14)));
    if (start.starts_with("<!doctype html") || start.starts_with("<html"))
        return true;
    // Markup alone does not make a page: a body starting with "<?xml" is refused only when the
    // server also calls it HTML, so ordinary XML files pass.
    const bool calledHtml = mimeType == "text/html" || mimeType == "application/xhtml+xml";
    return calledHtml && start.starts_with("<");
}

long long DownloadBar::expectedLengthOf(const net::URLResponse& response) {
    if (auto encoding = response.header("Content-Encoding");
        encoding && platform::text::lower(platform::text::trim(*encoding)) != "identity")
        return -1;
    // The range is asked first because the Content-Length of a partial answer counts only that
    // part: for "bytes 500-999/1000" it would be 500, while the whole file has 1000.
    if (auto range = response.header("Content-Range")) {
        size_t slash = range->rfind('/');
        if (slash != std::string::npos)
            if (long long total = parseLength(std::string_view(*range).substr(slash + 1));
                total >= 0)
                return total;
    }
    if (auto length = response.header("Content-Length"))
        return parseLength(*length);
    return -1;
}

std::string DownloadBar::suggestedNameOf(const std::string& url) {
    // The address's path ends before a fragment; the query stays with the name.
    std::string address = url.substr(0, url.find('#'));
    size_t scheme = address.find("://");
    size_t pathStart = address.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (pathStart == std::string::npos)
        return {};
    size_t queryStart = address.find('?', pathStart);
    size_t lastSlash =
        address.rfind('/', queryStart == std::string::npos ? std::string::npos : queryStart);
    return address.substr(lastSlash + 1);
}

DownloadBar::DownloadBar(const std::string& url, platform::ui::Rect frame,
                         DownloadBarDelegate* delegate)
    : ProgressView(frame), url_(url), delegate_(delegate) {}

std::shared_ptr<DownloadBar> DownloadBar::create(const std::string& url, platform::ui::Rect frame,
                                                 double timeoutSeconds,
                                                 DownloadBarDelegate* delegate,
                                                 const std::string& folder) {
    std::shared_ptr<DownloadBar> bar(new DownloadBar(url, frame, delegate));
    // Each download has a file of its own, so that two at once never write into each other.
    std::string pattern = folder + "/tempFileXXXXXX";
    // mkstemp replaces the six X in place, so it needs a writable buffer with a closing null; the
    // name it chose is read back from there.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        klog("cannot create a download file in %@: %@", folder, std::strerror(errno));
        return nullptr;
    }
    // Set before fdopen, so that removeFile knows what to delete if that fails.
    bar->tempPath_ = name.data();
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
        bar->removeFile();
        return nullptr;
    }
    net::URLRequest request(url);
    request.timeoutSeconds = timeoutSeconds;
    klog("download %@ into %@", url, bar->tempPath_);
    return start(std::move(bar), file, 0, std::move(request));
}

std::shared_ptr<DownloadBar> DownloadBar::resume(const PartialDownload& partial,
                                                 platform::ui::Rect frame, double timeoutSeconds,
                                                 DownloadBarDelegate* delegate) {
    std::shared_ptr<DownloadBar> bar(new DownloadBar(partial.url, frame, delegate));
    bar->tempPath_ = partial.tempPath;
    bar->description_ = partial.description;
    // Append mode keeps the partial bytes and puts each write at the file's current end, which
    // stays right after begin has emptied the file.
    std::FILE* file = std::fopen(partial.tempPath.c_str(), "ab");
    if (!file) {
        klog("cannot resume %@ into %@: %@", partial.url, partial.tempPath, std::strerror(errno));
        return nullptr;
    }
    net::URLRequest request(partial.url);
    request.timeoutSeconds = timeoutSeconds;
    // With 500 bytes at hand this asks for "bytes=500-", counted from zero: everything after the
    // bytes already held.
    request.setHeader("Range", "bytes=" + std::to_string(partial.size) + "-");
    // Only a strong tag names one version of the bytes; else the date does.
    request.setHeader("If-Range", !partial.etag.empty() && !partial.etag.starts_with("W/")
                                      ? partial.etag
                                      : partial.lastModified);
    klog("resume %@ into %@ after %@ bytes", partial.url, partial.tempPath,
         std::to_string(partial.size));
    return start(std::move(bar), file, partial.size, std::move(request));
}

// Takes over the open file, which the Writer closes from here on. The offset is the number of
// bytes already in it, 0 for a new download.
std::shared_ptr<DownloadBar> DownloadBar::start(std::shared_ptr<DownloadBar> bar, std::FILE* file,
                                                long long offset, net::URLRequest request) {
    // The buffer has to be set before anything is written to the stream.
    std::setvbuf(file, nullptr, _IOFBF, kWriteBuffer);
    // The Writer holds the bar weakly while the bar owns the Writer; two strong pointers would
    // keep both alive for good.
    bar->writer_ = std::make_shared<Writer>(file, bar->url_, bar, offset);
    bar->received_ = bar->resumedFrom_ = offset;
    request.setHeader("Cache-Control", "no-cache");
    // The file is what the server holds, byte for byte; its lengths then count those bytes.
    request.setHeader("Accept-Encoding", "identity");
    bar->connection_ = net::URLConnection::create(std::move(request), bar.get(), false);
    // The sink is in place before the connection starts, so the body goes to the file from its
    // first byte.
    bar->connection_->setDataSink(bar->writer_);
    bar->connection_->start();
    return bar;
}

std::optional<PartialDownload> PartialDownload::read(const std::string& recordPath) {
    std::ifstream in(recordPath, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json doc = platform::parseJson(text.str());
    PartialDownload p;
    // The path must be one made by recordPathOf: the five characters of ".json" are cut off,
    // "tempFileAb.json" giving "tempFileAb".
    p.tempPath = recordPath.substr(0, recordPath.size() - 5);
    p.url = platform::jsonString(doc, "url");
    p.etag = platform::jsonString(doc, "etag");
    p.lastModified = platform::jsonString(doc, "lastModified");
    p.description = platform::jsonString(doc, "description");
    std::error_code ec;
    // The size comes from the file itself, as the record is written when the response arrives,
    // before the body is complete.
    auto size = fs::file_size(p.tempPath, ec);
    if (ec || p.url.empty() || (p.etag.empty() && p.lastModified.empty()))
        return std::nullopt;
    p.size = static_cast<long long>(size);
    return p;
}

void DownloadBar::writeRecord(const net::URLResponse& response) {
    nlohmann::ordered_json doc;
    doc["url"] = url_;
    doc["etag"] = response.header("ETag").value_or("");
    doc["lastModified"] = response.header("Last-Modified").value_or("");
    // The description is taken as it is when the response arrives; one set afterwards does not
    // reach the record.
    doc["description"] = description_;
    resumable_ =
        !doc["etag"].get<std::string>().empty() || !doc["lastModified"].get<std::string>().empty();
    // Without a validator a later range request could not tell whether the file has changed. An
    // older record is removed too, as it describes another response, and suspend will then cancel
    // instead.
    if (!resumable_) {
        std::error_code ec;
        fs::remove(PartialDownload::recordPathOf(tempPath_), ec);
        return;
    }
    // Invalid UTF-8 in a header or description is replaced; by default dump would throw on it.
    filing::writeAtomically(PartialDownload::recordPathOf(tempPath_),
                            doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A bar dropped while loading deletes its partial file, so suspend has to come first where the
// file should stay.
DownloadBar::~DownloadBar() {
    if (state_ == State::Loading)
        cancel();
    if (writer_)
        writer_->close();
}

// The delegate is let go in every state, but the file is removed only while loading: cancelling a
// finished bar leaves its file alone.
void DownloadBar::cancel() {
    if (connection_)
        connection_->cancel();
    connection_.reset();
    if (state_ == State::Loading) {
        state_ = State::Cancelled;
        if (writer_)
            writer_->close();
        removeFile();
    }
    delegate_ = nullptr;
}

void DownloadBar::suspend() {
    if (state_ != State::Loading || !resumable_ || !writer_ || writer_->received() == 0) {
        cancel();
        return;
    }
    if (connection_)
        connection_->cancel();
    connection_.reset();
    // Pushes the buffered bytes to disk, so the next run resumes after them instead of fetching
    // them again.
    writer_->finish();
    // Leaving Loading without removeFile is what keeps the file: the destructor calls cancel only
    // for a bar still loading.
    state_ = State::Cancelled;
    delegate_ = nullptr;
    klog("download of %@ kept for later in %@", url_, tempPath_);
}

std::string DownloadBar::describe() const {
    std::string name = platform::text::percentDecode(suggestedNameOf(url_));
    name = name.substr(0, name.find('?'));
    switch (state_) {
    case State::Finished:
        return filedAs_.empty() ? name + " done" : name + " done, filed as " + filedAs_;
    case State::Failed:
        return name + " failed: " + failure_;
    case State::Cancelled:
        return name + " cancelled";
    case State::Loading:
        break;
    }
    // A percentage needs a positive length; with -1 or 0 the bytes received are shown instead.
    if (expected_ > 0)
        return name + " " + ProgressView::describe();
    return name + " " + sizeText(received_);
}

void DownloadBar::didReceiveResponse(net::URLConnection&, const net::URLResponse& response) {
    // A resumed download that had everything already: the server has no bytes after them.
    if (response.statusCode == 416 && resumedFrom_ > 0 &&
        expectedLengthOf(response) == resumedFrom_) {
        received_ = expected_ = resumedFrom_;
        return;
    }
    // An error page is not the file asked for.
    if (response.statusCode >= 400) {
        fail({net::error::badServerResponse,
              "The server answered HTTP " + std::to_string(response.statusCode) + ".", url_});
        return;
    }
    // The writer continued the file or started it again for this response.
    received_ = writer_->received();
    expected_ = expectedLengthOf(response);
    // A resumed bar starts where it left off: 500 bytes kept of 1000 show as 0.5 at once.
    setProgress(expected_ > 0 ? static_cast<float>(static_cast<double>(received_) /
                                                   static_cast<double>(expected_))
                              : 0);
    // Written for a restarted file as well, so that the validators belong to the bytes now
    // arriving.
    writeRecord(response);
}

void DownloadBar::showProgress() {
    // A post may still be waiting in the loop when the transfer has already ended.
    if (state_ != State::Loading)
        return;
    received_ = writer_->received();
    if (expected_ > 0)
        setProgress(
            static_cast<float>(static_cast<double>(received_) / static_cast<double>(expected_)));
}

void DownloadBar::writerFailed() {
    if (auto error = writer_->error())
        fail(*error);
}

void DownloadBar::didFailWithError(net::URLConnection&, const net::URLError& error) {
    fail(error);
}

void DownloadBar::didFinishLoading(net::URLConnection&) {
    if (state_ != State::Loading)
        return;
    connection_.reset();
    // The Writer's own post may still be queued, so its error is asked for directly before success
    // is declared. When that post runs later, fail finds the state changed and returns.
    if (auto error = writer_->error()) {
        fail(*error);
        return;
    }
    received_ = writer_->received();
    if (!writer_->finish()) {
        fail({net::error::cannotWriteToFile, "The file could not be written.", url_});
        return;
    }
    // A body shorter than it said it would be broke off, whatever the server claims.
    if (expected_ >= 0 && received_ < expected_) {
        fail({net::error::networkConnectionLost,
              "The transfer broke off after " + std::to_string(received_) + " of " +
                  std::to_string(expected_) + " bytes.",
              url_});
        return;
    }
    std::error_code ec;
    // The complete file must not keep a record that offers it for resuming.
    fs::remove(PartialDownload::recordPathOf(tempPath_), ec);
    // Set before the delegate is called, so a cancel from inside the callback does not remove the
    // finished file.
    state_ = State::Finished;
    setProgress(1);
    if (auto* d = delegate_)
        d->downloadBarFinished(*this, suggestedNameOf(url_));
}

void DownloadBar::fail(net::URLError error) {
    // Only the first failure counts, and none after a cancel or a finish, so the delegate is told
    // at most once.
    if (state_ != State::Loading)
        return;
    state_ = State::Failed;
    failure_ = error.message;
    if (connection_)
        connection_->cancel();
    connection_.reset();
    if (writer_)
        writer_->close();
    removeFile();
    klog("download of %@ failed: %@", url_, error.message);
    // Told last, when the connection, the file and the record have been dealt with and failure()
    // already has its text.
    if (auto* d = delegate_)
        d->downloadBarFailed(*this, error);
}

void DownloadBar::removeFile() {
    std::error_code ec;
    // The path is empty when create could not make a file; without this test the record path would
    // be a bare ".json" in the working directory. The error code keeps a missing file from
    // throwing.
    if (!tempPath_.empty()) {
        fs::remove(tempPath_, ec);
        fs::remove(PartialDownload::recordPathOf(tempPath_), ec);
    }
}

} // namespace kestrel
