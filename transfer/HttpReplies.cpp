/*
 * Builds complete HTTP replies as text and writes them to a civetweb connection. sendError() goes
 * through sendReply(), which puts together the status line, date, length and extra headers and
 * hands the status back for the caller to return. The exact Content-Length lets a kept-alive
 * connection carry another request after the reply.
 */
#include "transfer/HttpReplies.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>

#include <civetweb.h>

namespace kestrel {

namespace {

// A status without a case here is still sent with its own number, but with the text of 500, so a
// newly used status needs its own case.
const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 207:
        return "Multi-Status";
    case 405:
        return "Method Not Allowed";
    case 412:
        return "Precondition Failed";
    case 415:
        return "Unsupported Media Type";
    case 423:
        return "Locked";
    case 502:
        return "Bad Gateway";
    case 301:
        return "Moved Permanently";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 507:
        return "Insufficient Storage";
    default:
        return "Internal Server Error";
    }
}

} // namespace

// "attachment" with a file name every browser reads: an ASCII stand-in in filename= and
// the exact UTF-8 name in filename*= (RFC 6266, RFC 8187).
std::string attachmentDisposition(const std::string& name) {
    std::string ascii, encoded;
    static const char hex[] = "0123456789ABCDEF";
    // Works byte by byte, unsigned so that the shift below gives a valid index. "é" is the bytes
    // C3 A9 and becomes "__" in the plain name and "%C3%A9" in the encoded one.
    for (unsigned char c : name) {
        // A quote or backslash would break the quoted string, and a line break would end the
        // header.
        bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
        ascii += plain ? static_cast<char>(c) : '_';
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

std::string dateHeader() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The reentrant form, because several worker threads may build replies at once.
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    return text;
}

// `extraHeaders` must end each of its lines with CRLF, because the blank line that closes the head
// follows directly.
int sendReply(mg_connection* conn, int status, const std::string& body, const char* type,
              const std::string& extraHeaders) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" +
                       dateHeader() + "Content-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-cache\r\n" + extraHeaders + "\r\n";
    mg_write(conn, head.data(), head.size());
    // HEAD still gets the Content-Length of the body it is not sent.
    if (std::strcmp(mg_get_request_info(conn)->request_method, "HEAD") != 0) {
        mg_write(conn, body.data(), body.size());
    }
    return status;
}

void discardRestOfBody(mg_connection* conn, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[65536];
    // Ends early when mg_read() returns 0 at the end of the body, or a negative value on an error.
    // The steady clock keeps changes of the system time out of the limit.
    while (std::chrono::steady_clock::now() < until && mg_read(conn, buffer, sizeof buffer) > 0) {
    }
}

int sendError(mg_connection* conn, int status, const std::string& reason) {
    return sendReply(conn, status, reason + "\n", "text/plain; charset=utf-8");
}

} // namespace kestrel
