// Our Dropbox client: a session that signs an account in with Dropbox's OAuth 2
// authorisation-code flow with PKCE and keeps its tokens in the keychain, and a client for
// folder listings and file downloads over Dropbox's HTTP API v2. The API, content and
// sign-in addresses are settings. Main thread only; answers arrive on the main run loop.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/URLConnection.h"

namespace kestrel {

struct DropboxAddresses {
    // "https://api.dropboxapi.com/": "2/files/…" and "oauth2/token" are appended.
    std::string api;
    // "https://content.dropboxapi.com/": "2/files/download" is appended.
    std::string content;
    // "https://www.dropbox.com/oauth2/authorize".
    std::string authorize;
};

class DropboxSession {
public:
    // `root` is the access the application asks for ("dropbox": the whole account).
    DropboxSession(std::string appKey, std::string appSecret, std::string root,
                   DropboxAddresses addresses);

    // The session the application uses; null before one is made.
    static std::shared_ptr<DropboxSession> sharedSession();
    static void setSharedSession(std::shared_ptr<DropboxSession> session);

    const std::string& appKey() const { return appKey_; }
    const DropboxAddresses& addresses() const { return addresses_; }

    // An account is signed in (its tokens are in the keychain).
    bool isLinked() const;
    // Starts signing in: a new PKCE verifier and state are kept in the keychain, and the
    // returned address (Dropbox's sign-in page) is handed to `open`, which shows it to the
    // user. Its answer comes back as an address opened in the application.
    std::string linkFromController(const std::function<void(const std::string&)>& open);
    // The address the sign-in page sends its answer to: "db-<app key>://2/token".
    std::string redirectURI() const;
    // True when the address is the sign-in answer for this session. A good answer's code is
    // exchanged for tokens before this returns (the account is then linked); a refusal, a
    // foreign state or a failed exchange is logged and leaves the session unlinked.
    bool handleOpenURL(const std::string& url);
    // Signs every account out: the tokens are revoked where the service can be reached and
    // removed from the keychain.
    void unlinkAll();
    // Forgets the tokens without asking the service (it has refused them already).
    void forgetTokens();

    // The access token for a request; empty when not linked.
    std::string accessToken() const;
    // Exchanges the refresh token for a new access token (waits for the answer). False, with
    // the account signed out, when the service refuses it.
    bool refreshAccessToken();

private:
    std::optional<std::string> item(const std::string& name) const;
    void setItem(const std::string& name, const std::string& value);
    void removeItem(const std::string& name);
    // Posts a form to the token endpoint and keeps the tokens of a good answer.
    bool requestTokens(const std::string& form);

    std::string appKey_, appSecret_, root_;
    DropboxAddresses addresses_;
};

// One entry of a folder, or the item asked about.
struct DropboxMetadata {
    std::string path;     // as Dropbox shows it; "/" for the root
    std::string filename; // the last component
    bool isDirectory = false;
    long long totalBytes = 0;
    std::vector<DropboxMetadata> contents; // a folder's entries, in the service's order
};

struct DropboxError {
    int statusCode = 0; // HTTP status; 0 when no answer came
    // The service's error summary ("path/not_found/..") or the transfer's error text.
    std::string description;
    // The account must sign in again (its token was revoked or refused).
    bool needsSignIn = false;
};

// How long to wait before asking a busy service again: its Retry-After in seconds, at most
// a minute; two seconds when it names none we can read (an HTTP date included).
double dropboxRetryWait(const std::optional<std::string>& retryAfter);

class DropboxRestClientDelegate {
public:
    virtual ~DropboxRestClientDelegate() = default;
    virtual void restClientLoadedMetadata(const DropboxMetadata& metadata) = 0;
    virtual void restClientLoadMetadataFailedWithError(const DropboxError& error) = 0;
    virtual void restClientLoadProgress(float progress, const std::string& destPath) = 0;
    virtual void restClientLoadedFile(const std::string& destPath) = 0;
    virtual void restClientLoadFileFailedWithError(const DropboxError& error) = 0;
    // The service is busy (429 or 503): the request goes again after `seconds`. Answers
    // already received (the pages of a listing) are kept meanwhile.
    virtual void restClientRetrying(double seconds) { (void)seconds; }
};

class DropboxRestClient {
public:
    DropboxRestClient(std::shared_ptr<DropboxSession> session, DropboxRestClientDelegate* delegate);
    ~DropboxRestClient();

    // A folder with all its entries (every page of the listing), or a file's own record.
    // "/" and "" are the root; repeated slashes count as one.
    void loadMetadata(const std::string& path);
    // The file at `path` into `destPath` (written beside it first and moved there whole),
    // with progress from 0 to 1.
    void loadFile(const std::string& path, const std::string& destPath);
    void cancelAll();

    class Call;

private:
    friend class Call;
    void listFolder(const std::string& path, DropboxMetadata folder, const std::string& cursor);
    void metadataFailed(const DropboxError& error);
    void callEnded(Call* call);

    std::shared_ptr<DropboxSession> session_;
    DropboxRestClientDelegate* delegate_;
    std::vector<std::shared_ptr<Call>> calls_;
};

} // namespace kestrel
