/*
 * Keeps downloaded images as files in one folder, named from a hash of their address, and answers
 * each request with a file path. A request whose file exists is answered at once; otherwise its
 * callback is queued under the address and one download serves every caller waiting for it. The
 * download collects the body in memory, writes it to disk and posts the outcome to the main run
 * loop, where the queue is emptied. An empty path tells the caller there is no image.
 */
#include "platform/net/ImageCache.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/net/URLConnection.h"

namespace platform::net {

namespace fs = std::filesystem;

namespace {

ImageCache* sharedCache = nullptr;

// A picture is small; anything larger than this is not one.
constexpr size_t kMaxImage = 32u << 20;

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The address's extension when it is a short plain one, so that viewers know the type.
std::string extensionOf(const std::string& url) {
    // The query and fragment go first, so "/a/pic.png?v=1.2" gives ".png"; in "/v1.2/pic" the last
    // dot lies before the last slash, so there is no extension.
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t slash = path.rfind('/'), dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = path.substr(dot + 1);
    if (ext.empty() || ext.size() > 5)
        return {};
    for (char c : ext)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return {};
    return "." + ext;
}

} // namespace

class ImageCache::Fetch : public URLConnectionDelegate {
public:
    Fetch(ImageCache& cache, std::string url) : cache_(cache), url_(std::move(url)) {
        connection_ = URLConnection::create(URLRequest(url_), this);
    }
    // The connection holds a plain pointer to this object as its delegate, so a load still under
    // way is cancelled here.
    ~Fetch() override {
        if (connection_)
            connection_->cancel();
    }
    void didReceiveResponse(URLConnection&, const URLResponse& response) override {
        ok_ = response.statusCode < 400;
        body_.clear();
    }
    void didReceiveData(URLConnection&, std::string_view data) override {
        // Checked before appending, so a body of exactly 32 MiB still passes. Once over, ok_ stays
        // false and nothing is written.
        if (body_.size() + data.size() > kMaxImage) {
            ok_ = false;
            return;
        }
        body_.append(data);
    }
    void didFailWithError(URLConnection&, const URLError& error) override {
        klog("image %@ not loaded: %@", url_, error.message);
        done(false);
    }
    void didFinishLoading(URLConnection&) override {
        bool written = false;
        if (ok_ && !body_.empty()) {
            // Written under a ".part" name and renamed only after a good flush, because load()
            // takes any file at the final path as complete.
            std::string path = cache_.pathFor(url_), part = path + ".part";
            std::error_code ec;
            fs::create_directories(fs::path(path).parent_path(), ec);
            {
                std::ofstream out(part, std::ios::binary | std::ios::trunc);
                out << body_;
                written = static_cast<bool>(out.flush());
            }
            if (written)
                fs::rename(part, path, ec);
            written = written && !ec;
            if (!written)
                fs::remove(part, ec);
        }
        done(written);
    }

private:
    void done(bool ok) {
        connection_.reset();
        // The cache lets go of this object; the rest runs on the next turn of the loop.
        ImageCache* cache = &cache_;
        // A copy, since finished() destroys this object and its url_ while still using the
        // address.
        std::string url = url_;
        RunLoop::main().post([cache, url, ok] { cache->finished(url, ok); });
    }

    ImageCache& cache_;
    std::string url_, body_;
    bool ok_ = false;
    std::shared_ptr<URLConnection> connection_;
};

ImageCache::ImageCache(std::string folder) : folder_(std::move(folder)) {}

ImageCache::~ImageCache() {
    if (sharedCache == this)
        sharedCache = nullptr;
}

ImageCache& ImageCache::shared() {
    if (sharedCache)
        return *sharedCache;
    static ImageCache fallback(Application::shared().folders().caches() + "/images");
    return fallback;
}

void ImageCache::setShared(ImageCache* cache) {
    sharedCache = cache;
}

std::string ImageCache::pathFor(const std::string& url) const {
    // Sixteen hex digits and the terminating zero.
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(fnv1a(url)));
    return folder_ + "/" + key + extensionOf(url);
}

void ImageCache::load(const std::string& url, Done done) {
    std::error_code ec;
    if (url.empty()) {
        done({});
        return;
    }
    if (std::string path = pathFor(url); fs::exists(path, ec)) {
        // Runs the callback before load() returns, unlike a download.
        done(path);
        return;
    }
    waiting_[url].push_back(std::move(done));
    if (!fetches_.contains(url))
        fetches_[url] = std::make_shared<Fetch>(*this, url);
}

void ImageCache::finished(const std::string& url, bool ok) {
    fetches_.erase(url);
    // The queue is moved out and erased before any callback runs, so a callback may call load()
    // for the same address again.
    auto callers = std::move(waiting_[url]);
    waiting_.erase(url);
    const std::string path = ok ? pathFor(url) : std::string();
    for (auto& done : callers)
        done(path);
}

} // namespace platform::net
