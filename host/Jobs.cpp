#include "host/Jobs.h"

namespace host {

const std::vector<Job>& jobs() {
    static const std::vector<Job> table = {};
    return table;
}

} // namespace host
