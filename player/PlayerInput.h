// Opening the input of the own players.
#pragma once

#include <atomic>
#include <string>

#include "platform/media/FFmpegPtr.h"

// Opens a file or address for playing and reads its stream information, logging each step as
// the players do; a stalled network read gives up once `quit` is set. Null on failure.
FormatContextPtr openPlayerInput(const std::string& url, const std::atomic<bool>& quit);
