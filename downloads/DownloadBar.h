// The download bar: a progress bar that fetches one address into a file of its own in a
// folder (named with the "tempFile" prefix the library never lists) and tells its delegate
// when the transfer finished or failed. Main thread only; its events arrive on the main loop.
// The body itself is written on the network thread, which waits for the disk: however busy
// the main thread is, the body never waits in memory for it. The bar hears of the bytes
// written a few times a second.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/URLConnection.h"
#include "platform/ui/Controls.h"

namespace kestrel {

class DownloadBar;

class DownloadBarDelegate {
public:
    virtual ~DownloadBarDelegate() = default;
    // The body is complete in bar.tempPath(); `suggestedName` is the last path component of
    // the requested address, query included, still percent-escaped.
    virtual void downloadBarFinished(DownloadBar& bar, const std::string& suggestedName) = 0;
    // No connection could be made, the server refused the address, or the transfer broke
    // off. The partial file is already gone.
    virtual void downloadBarFailed(DownloadBar& bar, const platform::net::URLError& error) = 0;
};

// A download broken off when the application ended: its partial file, and beside it (the
// same name followed by ".json") the address and the validators its answer carried.
struct PartialDownload {
    std::string tempPath, url, etag, lastModified, description;
    long long size = 0;
    // Reads the record of a partial file; null when it is unreadable, its file is gone, or it
    // holds no validator to resume against.
    static std::optional<PartialDownload> read(const std::string& recordPath);
    static std::string recordPathOf(const std::string& tempPath) { return tempPath + ".json"; }
};

class DownloadBar : public platform::ui::ProgressView,
                    private platform::net::URLConnectionDelegate {
public:
    enum class State { Loading, Finished, Failed, Cancelled };

    // Creates the empty temporary file in `folder` and starts the request (no cache, the
    // given idle time-out). Null, with the error logged, when the file cannot be made.
    static std::shared_ptr<DownloadBar> create(const std::string& url, platform::ui::Rect frame,
                                               double timeoutSeconds, DownloadBarDelegate* delegate,
                                               const std::string& folder);
    // Continues a partial download with a range request that holds only while the file is
    // the one the validators name; the server may answer with the whole file instead.
    static std::shared_ptr<DownloadBar> resume(const PartialDownload& partial,
                                               platform::ui::Rect frame, double timeoutSeconds,
                                               DownloadBarDelegate* delegate);
    ~DownloadBar() override;

    // Stops the transfer and removes the temporary file; the delegate hears nothing more.
    void cancel();
    // Stops the transfer as the application ends: a partial file that can be resumed stays
    // with its record, any other goes as with cancel.
    void suspend();
    // Kept in the record, so that a resumed download is filed with its description.
    void setDescription(const std::string& description) { description_ = description; }

    const std::string& url() const { return url_; }
    const std::string& tempPath() const { return tempPath_; }
    State state() const { return state_; }
    long long receivedBytes() const { return received_; }
    // −1 while the length is unknown.
    long long expectedBytes() const { return expected_; }
    const std::string& failure() const { return failure_; }
    // Said after "done": the name the file was filed under when it is not the one asked for.
    void setFiledAs(const std::string& name) { filedAs_ = name; }

    std::string kind() const override { return "download"; }
    // "<name> 42%", "<name> 1.5 MB" without a length, "<name> done" ("<name> done, filed as
    // <other>"), "<name> failed: …".
    std::string describe() const override;

    // The expected length of a response: the number after "/" of "Content-Range", else
    // "Content-Length"; −1 with neither (or an unknown total, "*"), and −1 for a body sent
    // encoded (gzip…): its lengths count the encoded bytes, the file holds the decoded ones.
    static long long expectedLengthOf(const platform::net::URLResponse& response);
    // The last path component of an address, query included, still escaped.
    static std::string suggestedNameOf(const std::string& url);
    // Whether a body is a web page rather than a file: its first bytes begin an HTML
    // document, or the response calls it HTML and it begins with markup.
    static bool looksLikePage(const std::string& mimeType, std::string_view firstBytes);

private:
    class Writer;

    DownloadBar(const std::string& url, platform::ui::Rect frame, DownloadBarDelegate* delegate);
    static std::shared_ptr<DownloadBar> start(std::shared_ptr<DownloadBar> bar, std::FILE* file,
                                              long long offset, platform::net::URLRequest request);
    void writeRecord(const platform::net::URLResponse& response);

    // From the writer, on the main loop.
    void showProgress();
    void writerFailed();

    void didReceiveResponse(platform::net::URLConnection&,
                            const platform::net::URLResponse& response) override;
    void didFailWithError(platform::net::URLConnection&,
                          const platform::net::URLError& error) override;
    void didFinishLoading(platform::net::URLConnection&) override;

    // Ends the transfer as failed: the file goes, the bar says why, the delegate is told.
    void fail(platform::net::URLError error);
    void removeFile();

    std::string url_, tempPath_, failure_, filedAs_, description_;
    bool resumable_ = false;
    DownloadBarDelegate* delegate_;
    std::shared_ptr<platform::net::URLConnection> connection_;
    std::shared_ptr<Writer> writer_;
    State state_ = State::Loading;
    long long received_ = 0, expected_ = -1, resumedFrom_ = 0;
};

} // namespace kestrel
