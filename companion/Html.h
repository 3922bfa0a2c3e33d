// Building the service's pages: every value from outside goes through escapeHtml.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/Text.h"

namespace companion {

using platform::text::escapeHtml;
using platform::text::percentEncode;

// A whole page: the title (escaped here) and a body that the caller built from escaped parts.
std::string page(std::string_view title, std::string_view body);

// The query of a request. Keys are decoded; "+" is a space except in "url" and "email". The
// key "url" takes the rest of the query, "&" included: clients send page addresses
// unescaped as the last key.
std::map<std::string, std::string> parseQuery(std::string_view query);

} // namespace companion
