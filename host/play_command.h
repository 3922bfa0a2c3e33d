// `kestrel play`: plays one file or address through the own player and prints what it did.
#pragma once

#include <string>
#include <vector>

// `args` are the words after "play":
//   [--hd] [--audio-only] [--seek FRACTION@SECONDS] [--no-sync] [--display D] [--audio A]
//   FILE|URL
// Returns 0 after playing, 1 when the input cannot be opened, 2 for a usage error.
int runPlayCommand(const std::vector<std::string>& args);
