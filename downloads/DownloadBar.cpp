#include "downloads/DownloadBar.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "platform/Log.h"
#include "platform/Text.h"

namespace kestrel {

namespace net = platform::net;
namespace fs = std::filesystem;
using platform::klog;

namespace {

// Writes go out in large pieces: a chunk of the network is small, a disk write should not be.
constexpr size_t kWriteBuffer = 1 << 20;

long long parseLength(std::string_view raw) {
    const std::string text = platform::text::trim(raw);
    long long n = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 0)
        return -1;
    return n;
}

std::string sizeText(long long bytes) {
    char buf[32];
    if (bytes >= 1048576)
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1048576);
    else
        std::snprintf(buf, sizeof buf, "%lld KB", bytes / 1024);
    return buf;
}

} // namespace

long long DownloadBar::expectedLengthOf(const net::URLResponse& response) {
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
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        klog("cannot create a download file in %@: %@", folder, std::strerror(errno));
        return nullptr;
    }
    bar->tempPath_ = name.data();
    bar->file_ = ::fdopen(fd, "wb");
    if (!bar->file_) {
        ::close(fd);
        bar->removeFile();
        return nullptr;
    }
    std::setvbuf(bar->file_, nullptr, _IOFBF, kWriteBuffer);

    net::URLRequest request(url);
    request.timeoutSeconds = timeoutSeconds;
    request.setHeader("Cache-Control", "no-cache");
    klog("download %@ into %@", url, bar->tempPath_);
    bar->connection_ = net::URLConnection::create(std::move(request), bar.get());
    return bar;
}

DownloadBar::~DownloadBar() {
    if (state_ == State::Loading)
        cancel();
    closeFile();
}

void DownloadBar::cancel() {
    if (connection_)
        connection_->cancel();
    connection_.reset();
    if (state_ == State::Loading) {
        state_ = State::Cancelled;
        closeFile();
        removeFile();
    }
    delegate_ = nullptr;
}

std::string DownloadBar::describe() const {
    std::string name = platform::text::percentDecode(suggestedNameOf(url_));
    name = name.substr(0, name.find('?'));
    switch (state_) {
    case State::Finished:
        return name + " done";
    case State::Failed:
        return name + " failed: " + failure_;
    case State::Cancelled:
        return name + " cancelled";
    case State::Loading:
        break;
    }
    if (expected_ > 0)
        return name + " " + ProgressView::describe();
    return name + " " + sizeText(received_);
}

void DownloadBar::didReceiveResponse(net::URLConnection&, const net::URLResponse& response) {
    // An error page is not the file asked for.
    if (response.statusCode >= 400) {
        fail({net::error::badServerResponse,
              "The server answered HTTP " + std::to_string(response.statusCode) + ".", url_});
        return;
    }
    // A new response (after a redirect, say) starts the file again.
    if (file_ && received_ > 0) {
        std::rewind(file_);
        if (::ftruncate(::fileno(file_), 0) != 0)
            klog("cannot empty %@", tempPath_);
    }
    received_ = 0;
    expected_ = expectedLengthOf(response);
    setProgress(0);
}

void DownloadBar::didReceiveData(net::URLConnection&, std::string_view data) {
    if (state_ != State::Loading || !file_)
        return;
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
        fail({net::error::cannotWriteToFile,
              std::string("The file could not be written: ") + std::strerror(errno), url_});
        return;
    }
    received_ += static_cast<long long>(data.size());
    if (expected_ > 0)
        setProgress(
            static_cast<float>(static_cast<double>(received_) / static_cast<double>(expected_)));
}

void DownloadBar::didFailWithError(net::URLConnection&, const net::URLError& error) {
    fail(error);
}

void DownloadBar::didFinishLoading(net::URLConnection&) {
    if (state_ != State::Loading)
        return;
    bool flushed = file_ && std::fflush(file_) == 0;
    closeFile();
    connection_.reset();
    if (!flushed) {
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
    state_ = State::Finished;
    setProgress(1);
    if (auto* d = delegate_)
        d->downloadBarFinished(*this, suggestedNameOf(url_));
}

void DownloadBar::fail(net::URLError error) {
    if (state_ != State::Loading)
        return;
    state_ = State::Failed;
    failure_ = error.message;
    if (connection_)
        connection_->cancel();
    connection_.reset();
    closeFile();
    removeFile();
    klog("download of %@ failed: %@", url_, error.message);
    if (auto* d = delegate_)
        d->downloadBarFailed(*this, error);
}

void DownloadBar::closeFile() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void DownloadBar::removeFile() {
    std::error_code ec;
    if (!tempPath_.empty())
        fs::remove(tempPath_, ec);
}

} // namespace kestrel
