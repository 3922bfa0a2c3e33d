/*
 * Builds complete HTML pages around a ready-made body and splits a request's query string into a
 * map; the two functions share no state. The title is escaped at both of its uses here, while the
 * body is inserted as it stands, so its caller has to escape outside values first.
 */
#include "companion/Html.h"

#include "platform/Text.h"

namespace companion {

std::string page(std::string_view title, std::string_view body) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    out += escapeHtml(title);
    out += "</title>\n<style>\n"
           "body{font-family:sans-serif;margin:0;background:#20262e;color:#eef1f4}\n"
           "header{background:#2f6f7e;padding:14px 20px;font-size:1.4em}\n"
           "main{padding:10px 20px;max-width:760px}\n"
           "a{color:#9fd8e6}\nli{margin:8px 0}\n"
           ".tile{display:inline-block;margin:6px;padding:10px 14px;border-radius:8px;"
           "background:#33404c;text-decoration:none}\n"
           "</style></head>\n<body>\n<header>";
    out += escapeHtml(title);
    out += "</header>\n<main>\n";
    out += body;
    out += "\n</main>\n</body></html>\n";
    return out;
}

std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        size_t amp = query.find('&');
        if (query.starts_with("url=")) {
            amp = std::string_view::npos;
        }
        std::string_view part = query.substr(0, amp);
        size_t eq = part.find('=');
        std::string key = platform::text::percentDecode(part.substr(0, eq), true);
        // A "+" inside a page or mail address is a plus, not a space.
        bool plusIsSpace = key != "url" && key != "email";
        // A part without "=" is a key with an empty value.
        std::string value = eq == std::string_view::npos
                                ? std::string()
                                : platform::text::percentDecode(part.substr(eq + 1), plusIsSpace);
        // The first value of a repeated key wins, and parts with an empty key, as from "&&" or
        // "=x", are dropped.
        if (!key.empty() && !out.contains(key))
            out.emplace(std::move(key), std::move(value));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

} // namespace companion
