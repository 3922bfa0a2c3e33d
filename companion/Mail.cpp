/*
 * Checks mail addresses and sends one message with one attachment over SMTP with libcurl. sendMail
 * first puts both addresses through isPlainAddress, then cleans the subject and file name, builds
 * the envelope, the header list and the MIME tree, and runs a blocking transfer. curl keeps only
 * pointers to the two lists and the tree, so their owners must live until the transfer ends; being
 * declared after the easy handle, they are freed before it.
 */
#include "companion/Mail.h"

#include <cctype>
#include <memory>

#include <curl/curl.h>

#include "platform/Base64.h"

namespace companion {

namespace {

// The unsigned parameter matters: std::isalnum is undefined for the negative values a plain char
// can hold.
bool localChar(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
}

// A header value on one line; non-ASCII text as an RFC 2047 encoded word.
std::string headerText(const std::string& text) {
    std::string clean;
    bool ascii = true;
    for (unsigned char c : text) {
        // Dropping control characters, CR and LF among them, keeps a subject from starting a
        // header line of its own.
        if (c < 0x20 || c == 0x7F)
            continue;
        if (c >= 0x80)
            ascii = false;
        clean += static_cast<char>(c);
    }
    // The limit counts bytes, not characters, and applies before the base64 step makes the text
    // longer.
    if (clean.size() > 200)
        clean.resize(200);
    if (ascii)
        return clean;
    return "=?UTF-8?B?" + platform::base64Encode(clean) + "?=";
}

// A file name for the attachment: letters, digits, blanks, "-", "_" and "." only.
std::string safeFileName(const std::string& name) {
    std::string out;
    // Each refused byte becomes one "_", so a two-byte UTF-8 letter turns into "__" and a path
    // separator cannot survive.
    for (unsigned char c : name)
        out += (std::isalnum(c) || c == ' ' || c == '-' || c == '_' || c == '.') ? char(c) : '_';
    return out.empty() ? "page.epub" : out;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MimePtr = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

} // namespace

bool isPlainAddress(const std::string& address) {
    if (address.empty() || address.size() > 254)
        return false;
    size_t at = address.find('@');
    // Exactly one "@" may occur, and not in first place, so the local part is never empty when
    // front() and back() read it below.
    if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos)
        return false;
    std::string local = address.substr(0, at), domain = address.substr(at + 1);
    if (local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string::npos)
        return false;
    for (unsigned char c : local)
        if (!localChar(c))
            return false;
    size_t labels = 0;
    size_t start = 0;
    // The "<=" gives a trailing dot one more pass: for "a.org." start reaches the size, the label
    // is empty and the address is refused. An empty domain fails the same way.
    while (start <= domain.size()) {
        size_t dot = domain.find('.', start);
        std::string label =
            domain.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-')
                return false;
        ++labels;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return labels >= 2;
}

bool sendMail(const MailSettings& s, const std::string& to, const std::string& subject,
              const std::string& text, const Attachment& attachment, std::string& error) {
    if (!isPlainAddress(to) || !isPlainAddress(s.from)) {
        error = "not a plain mail address";
        return false;
    }
    CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        error = "cannot start a transfer";
        return false;
    }
    CURL* c = curl.get();
    std::string from = "<" + s.from + ">";
    SlistPtr recipients(curl_slist_append(nullptr, ("<" + to + ">").c_str()), &curl_slist_free_all);
    SlistPtr headers(nullptr, &curl_slist_free_all);
    // release() gives up the list before reset() takes back the head that curl_slist_append
    // returns. With get() instead, reset() would free the list just extended.
    for (std::string h :
         {"From: Kestrel <" + s.from + ">", "To: <" + to + ">", "Subject: " + headerText(subject)})
        headers.reset(curl_slist_append(headers.release(), h.c_str()));

    MimePtr mime(curl_mime_init(c), &curl_mime_free);
    curl_mimepart* body = curl_mime_addpart(mime.get());
    // This text ends at its first NUL byte, while the attachment below is passed with its size and
    // may contain any bytes.
    curl_mime_data(body, text.c_str(), CURL_ZERO_TERMINATED);
    curl_mime_type(body, "text/plain; charset=utf-8");
    curl_mime_encoder(body, "quoted-printable");
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_data(file, attachment.bytes.data(), attachment.bytes.size());
    curl_mime_type(file, attachment.type.c_str());
    // The cleaned name is a temporary; that is enough because curl copies it.
    curl_mime_filename(file, safeFileName(attachment.fileName).c_str());
    curl_mime_encoder(file, "base64");

    curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
    // Limits the configured address to mail schemes, so that it cannot start another kind of
    // transfer.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, s.timeoutMs);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // With a login, TLS is required and the transfer fails without it, so the password does not go
    // out in clear text. Without a login, TLS is used if the relay offers it.
    if (!s.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    } else {
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    }
    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        error = curl_easy_strerror(code);
        return false;
    }
    return true;
}

} // namespace companion
