#include "player/CacheBuffer.h"

#include "player/FrameData.h"

// The player's frame cache.
template class CacheBuffer<FrameData>;
