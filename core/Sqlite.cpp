/*
 * Ties an SQLite connection and a prepared statement to the lifetime of C++ objects. SQLite
 * failures show as a null handle or a false result, so callers check isOpen, isPrepared and done.
 * A Statement must be destroyed before its Database, because sqlite3_close refuses to close while
 * statements remain.
 */
#include "core/Sqlite.h"

#include <sqlite3.h>

namespace kestrel::sql {

namespace {
// Another connection (the screenshot writer, the music scan) may hold the file's lock for
// a moment; waiting a little keeps its change and ours.
constexpr int kBusyTimeoutMs = 5000;
} // namespace

Database::Database(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed.
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    db_ = db;
}

Database::~Database() {
    if (db_)
        sqlite3_close(db_);
}

std::string Database::errorMessage() const {
    return db_ ? sqlite3_errmsg(db_) : "not open";
}

Statement::Statement(Database& db, const std::string& text, const std::vector<Value>& values) {
    if (!db.isOpen() || sqlite3_prepare_v2(db.handle(), text.c_str(), static_cast<int>(text.size()),
                                           &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return;
    }
    // SQLite numbers parameters from 1.
    int index = 1;
    for (const auto& v : values) {
        int rc = SQLITE_OK;
        // SQLITE_TRANSIENT makes SQLite copy the text, so the values need not outlive the
        // constructor.
        if (auto* i = std::get_if<std::int64_t>(&v))
            rc = sqlite3_bind_int64(stmt_, index, *i);
        else if (auto* s = std::get_if<std::string>(&v))
            rc = sqlite3_bind_text(stmt_, index, s->data(), static_cast<int>(s->size()),
                                   SQLITE_TRANSIENT);
        else
            rc = sqlite3_bind_null(stmt_, index);
        // One value too many also lands here and leaves the statement unprepared.
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            return;
        }
        ++index;
    }
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

bool Statement::step() {
    if (!stmt_ || ended_)
        return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    // Stepping a finished statement again could restart it and, say, insert a row twice.
    ended_ = true;
    done_ = rc == SQLITE_DONE;
    return false;
}

std::optional<std::string> Statement::text(int column) const {
    if (!stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL)
        return std::nullopt;
    // The text must be fetched before its length, since fetching may convert the value and change
    // the byte count.
    const unsigned char* t = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
}

} // namespace kestrel::sql
