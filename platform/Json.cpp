/*
 * Scans the raw text for bracket depth before nlohmann's parser sees it, and turns text that is
 * too deep or malformed into the same discarded value, which the string lookup then reads as
 * empty.
 */
#include "platform/Json.h"

namespace platform {

bool jsonNestsWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // With maxDepth 2, "[[1]]" passes and the third bracket of "[[[" returns false.
            if (++depth > maxDepth)
                return false;
            break;
        case ']':
        case '}':
            // A stray closer may take the depth below zero; the parser refuses such text anyway.
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

namespace {

template <class Json> Json parseBounded(std::string_view text, int maxDepth) {
    if (!jsonNestsWithin(text, maxDepth))
        return Json(Json::value_t::discarded);
    // The final false turns parse exceptions off: malformed text gives a discarded value instead.
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

template <class Json> std::string stringAt(const Json& doc, const char* key) {
    if (!doc.is_object())
        return {};
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string())
        return {};
    return it->template get<std::string>();
}

} // namespace

nlohmann::json parseJson(std::string_view text, int maxDepth) {
    return parseBounded<nlohmann::json>(text, maxDepth);
}

nlohmann::ordered_json parseOrderedJson(std::string_view text, int maxDepth) {
    return parseBounded<nlohmann::ordered_json>(text, maxDepth);
}

std::string jsonString(const nlohmann::json& doc, const char* key) {
    return stringAt(doc, key);
}

std::string jsonString(const nlohmann::ordered_json& doc, const char* key) {
    return stringAt(doc, key);
}

} // namespace platform
