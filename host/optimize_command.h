// `kestrel optimize`: remuxes one video into the documents folder's MP4 and companion audio
// file, printing each progress report.
#pragma once

#include <string>
#include <vector>

// `args` are the words after "optimize": FILE|URL [--home DIR] [--app-id ID]
// Returns 0 when the run ended, 1 when the input cannot be opened, 2 for a usage error.
int runOptimizeCommand(const std::vector<std::string>& args);
