// A thin RAII layer over SQLite: one connection per operation, statements with bound
// values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrel::sql {

using Value = std::variant<std::monostate, std::int64_t, std::string>;

class Statement;

class Database {
public:
    // Opens (creating when missing) the file; check isOpen().
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool isOpen() const { return db_ != nullptr; }
    sqlite3* handle() const { return db_; }
    std::string errorMessage() const;

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    // Prepares the text with the values bound to its "?" parameters in order.
    Statement(Database& db, const std::string& text, const std::vector<Value>& values = {});
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool isPrepared() const { return stmt_ != nullptr; }
    // True while a row is available; false at the end, when busy or on failure.
    bool step();
    // True when stepping ran to completion.
    bool done() const { return done_; }
    // A column as text; nullopt for NULL.
    std::optional<std::string> text(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool done_ = false;
    bool ended_ = false;
};

} // namespace kestrel::sql
