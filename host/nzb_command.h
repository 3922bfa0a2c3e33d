// `kestrel nzb`: downloads the posts of one .nzb with the Usenet engine.
#pragma once

#include <string>
#include <vector>

// `args` are the words after "nzb":
//   FILE.nzb --host H --port P [--ssl] [--user U] [--password-file F] [--connections N]
//            [--limit KIB] [--trust CERT.pem] --out DIR
// When the posts carry a par2 recovery set, the files are verified and repaired with it.
// Returns 0 when every file is whole (assembled or repaired), 1 when some are not, 2 for a
// usage error.
int runNzbCommand(const std::vector<std::string>& args);
