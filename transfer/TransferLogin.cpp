/*
 * Compares two secrets without stopping at the first difference, gathering length and byte
 * mismatches in one value.
 */
#include "transfer/TransferLogin.h"

#include <algorithm>

namespace kestrel {

bool sameSecret(const std::string& given, const std::string& secret) {
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        // The `max` avoids a remainder by zero for an empty secret, whose index 0 is its
        // terminator.
        diff |=
            static_cast<unsigned char>(given[i] ^ secret[i % std::max<size_t>(secret.size(), 1)]);
    }
    return diff == 0 && !secret.empty();
}

} // namespace kestrel
