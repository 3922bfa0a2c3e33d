// The template database shipped with the application.
#pragma once

#include <string>

namespace kestrel {

// Creates a new database file at `path` holding the empty history and bookmark tables.
bool createTemplateDatabase(const std::string& path);

} // namespace kestrel
