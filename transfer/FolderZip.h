// GET "/zip?path=…": a folder of the documents folder downloaded as one ZIP archive, streamed
// as it is read.
#pragma once

#include <string>

struct mg_connection;

namespace kestrel {

class ActiveTransfers;

// Sends the folder the page path names, with everything below it that listings show, as
// "<folder>.zip" in a chunked reply. 404 for a path that is no folder inside `documents`.
// Returns the status sent.
int sendFolderZip(mg_connection* conn, const std::string& documents, const std::string& path,
                  const ActiveTransfers* transfers);

} // namespace kestrel
