// The image download cache: pictures named by an address are fetched once into a folder
// (the caches folder's "images") and kept there across starts, keyed by the address. Main
// thread only; answers arrive on the main run loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::net {

class ImageCache {
public:
    // The local file of an image, or empty when it could not be loaded.
    using Done = std::function<void(const std::string& path)>;

    explicit ImageCache(std::string folder);
    ~ImageCache();

    // The cache in the application's caches folder.
    static ImageCache& shared();
    static void setShared(ImageCache* cache);

    // Calls `done` with the file of the address: at once when it is cached, once it arrived
    // otherwise. Several callers of one address share one transfer.
    void load(const std::string& url, Done done);
    // Where the address's image is (or would be) kept.
    std::string pathFor(const std::string& url) const;

private:
    class Fetch;
    void finished(const std::string& url, bool ok);

    std::string folder_;
    std::map<std::string, std::shared_ptr<Fetch>> fetches_;
    std::map<std::string, std::vector<Done>> waiting_;
};

} // namespace platform::net
