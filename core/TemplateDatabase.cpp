#include "core/Database.h"
#include "core/Sqlite.h"

namespace kestrel {

bool createTemplateDatabase(const std::string& path) {
    sql::Database db(path);
    if (!db.isOpen())
        return false;
    for (const char* text :
         {"CREATE TABLE IF NOT EXISTS history (history_id INTEGER PRIMARY KEY, url TEXT, title "
          "TEXT, frequency INTEGER, screenshot VARCHAR(255))",
          "CREATE TABLE IF NOT EXISTS bookmark (bookmark_id INTEGER PRIMARY KEY, url TEXT, title "
          "TEXT)",
          // The address bar's suggestions group the history by address on every key press;
          // the index covers both columns they read.
          "CREATE INDEX IF NOT EXISTS history_url ON history (url, screenshot)"}) {
        sql::Statement st(db, text);
        if (!st.isPrepared())
            return false;
        st.step();
        if (!st.done())
            return false;
    }
    return true;
}

} // namespace kestrel
