// Replies the transfer web server writes itself, each with the headers every reply carries.
#pragma once

#include <ctime>
#include <string>
#include <sys/stat.h>

struct mg_connection;

namespace kestrel {

// "attachment" with a file name every browser reads: an ASCII stand-in in filename= and
// the exact UTF-8 name in filename*= (RFC 6266, RFC 8187).
std::string attachmentDisposition(const std::string& name);

// An HTTP date (IMF-fixdate) of a time.
std::string httpDate(std::time_t t);
// The validator of one version of a file: its size and modification time.
std::string entityTag(const struct stat& st);
// A file's media type: by its extension, else by its content.
std::string mimeType(const std::string& path);
// The headers that keep a file of the library (of media type `type`, named `name`) from
// acting as a page of the server.
std::string libraryFileHeaders(const std::string& type, const std::string& name);

// "Date: <now as an HTTP date>\r\n".
std::string dateHeader();

// A whole reply with `body` (left out for HEAD). Returns the status.
int sendReply(mg_connection* conn, int status, const std::string& body, const char* type,
              const std::string& extraHeaders = {});

// An error reply whose body is a sentence for the user; the page shows it as it is.
int sendError(mg_connection* conn, int status, const std::string& reason);

// After a reply sent before the end of the request's body: reads and drops what the client
// still sends, for at most `seconds`, so that it reads the reply instead of having its
// connection reset while sending (clients stop sending once they see it). Nothing of it is
// kept.
void discardRestOfBody(mg_connection* conn, double seconds);

} // namespace kestrel
