// JSON from outside the process: parsed with a bound on nesting, read as text only where it
// is text. A document nested deeper than any answer we use is refused before it is built, so
// that nothing later (a dump, a copy, a destructor) recurses through it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace platform {

// Deeper than every document the system reads or writes.
inline constexpr int kJsonMaxDepth = 64;

// Whether the arrays and objects of `text` nest at most `maxDepth` levels (brackets inside
// strings do not count). Says nothing about whether the text is JSON.
bool jsonNestsWithin(std::string_view text, int maxDepth = kJsonMaxDepth);

// The document, or a discarded value when the text is not JSON or nests too deep.
nlohmann::json parseJson(std::string_view text, int maxDepth = kJsonMaxDepth);
nlohmann::ordered_json parseOrderedJson(std::string_view text, int maxDepth = kJsonMaxDepth);

// The string under `key` of an object; empty when there is none or it is not a string.
std::string jsonString(const nlohmann::json& doc, const char* key);
std::string jsonString(const nlohmann::ordered_json& doc, const char* key);

} // namespace platform
