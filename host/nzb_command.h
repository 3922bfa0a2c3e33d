// `kestrel nzb`: downloads the posts of one .nzb with the Usenet engine.
#pragma once

#include <string>
#include <vector>

// `args` are the words after "nzb":
//   FILE.nzb --host H --port P [--ssl] [--user U] [--password-file F] [--connections N] --out DIR
// Returns 0 when every post was assembled, 1 when some failed, 2 for a usage error.
int runNzbCommand(const std::vector<std::string>& args);
