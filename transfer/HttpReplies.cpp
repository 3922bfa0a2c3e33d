#include "transfer/HttpReplies.h"

#include <cstring>
#include <ctime>

#include <civetweb.h>

namespace kestrel {

namespace {

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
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

std::string dateHeader() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[64];
    std::strftime(text, sizeof text, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    return text;
}

int sendReply(mg_connection* conn, int status, const std::string& body, const char* type,
              const std::string& extraHeaders) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n" +
                       dateHeader() + "Content-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-cache\r\n" + extraHeaders + "\r\n";
    mg_write(conn, head.data(), head.size());
    if (std::strcmp(mg_get_request_info(conn)->request_method, "HEAD") != 0) {
        mg_write(conn, body.data(), body.size());
    }
    return status;
}

int sendError(mg_connection* conn, int status, const std::string& reason) {
    return sendReply(conn, status, reason + "\n", "text/plain; charset=utf-8");
}

} // namespace kestrel
