// Requests, responses and errors of the URL-loading system.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to case.
std::optional<std::string> findHeader(const HeaderList& headers, const std::string& name);
void setHeader(HeaderList& headers, const std::string& name, const std::string& value);
void removeHeader(HeaderList& headers, const std::string& name);

struct URLRequest {
    std::string url;
    std::string method = "GET";
    HeaderList headers;
    std::string body;
    double timeoutSeconds = 60;
    // Send the cookie store's cookies and keep the ones the server sets.
    bool handleCookies = true;
    // A PEM file of the one certificate (or authority) a secure server of this request must
    // present, in place of the system's authorities; empty: the system's. Host names are
    // checked either way.
    std::string trustedCertificateFile;
    // Marks set by protocol classes (for instance "this one I have already taken").
    std::map<std::string, std::string> properties;

    URLRequest() = default;
    explicit URLRequest(std::string u) : url(std::move(u)) {}

    std::optional<std::string> header(const std::string& name) const {
        return findHeader(headers, name);
    }
    void setHeader(const std::string& name, const std::string& value) {
        net::setHeader(headers, name, value);
    }
};

struct URLResponse {
    std::string url;
    int statusCode = 0;
    HeaderList headers;
    // Lower-cased type from Content-Type without parameters, e.g. "text/html".
    std::string mimeType;
    std::string textEncoding;
    // From Content-Length; −1 when unknown.
    long long expectedContentLength = -1;
    // A plain file name (never a path): Content-Disposition's, else the address's last part.
    std::string suggestedFilename;

    std::optional<std::string> header(const std::string& name) const {
        return findHeader(headers, name);
    }
};

// Error codes follow the platform's URL error domain.
namespace error {
inline constexpr int cancelled = -999;
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int unsupportedURL = -1002;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int httpTooManyRedirects = -1007;
inline constexpr int userCancelledAuthentication = -1012;
inline constexpr int badServerResponse = -1011;
inline constexpr int cannotDecodeContentData = -1016;
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int serverCertificateUntrusted = -1202;
inline constexpr int dataLengthExceedsMaximum = -1103;
inline constexpr int cannotWriteToFile = -3003;
} // namespace error

struct URLError {
    int code = 0;
    std::string message;
    std::string url;
};

struct Credential {
    std::string user;
    std::string password;
};

struct AuthenticationChallenge {
    std::string host;
    int port = 0;
    std::string realm;
    // "Basic", "Digest", …, as the server named it.
    std::string scheme;
    bool proxy = false;
    int previousFailureCount = 0;
    URLResponse failureResponse;
};

enum class ChallengeDisposition { UseCredential, ContinueWithoutCredential, Cancel };

// Helpers shared by the loaders.
std::string resolveURL(const std::string& base, const std::string& reference);
std::string hostOf(const std::string& url);
std::string schemeOf(const std::string& url);
// Fills mimeType, textEncoding, expectedContentLength and suggestedFilename from the
// headers and the address.
void completeResponse(URLResponse& response);

} // namespace platform::net
