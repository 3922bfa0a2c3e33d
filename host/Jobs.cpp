/*
 * Ties the name and usage line of each job subcommand to the function that runs it, in one table
 * handed out by reference.
 */
#include "host/Jobs.h"

#include "host/app_commands.h"
#include "host/nzb_command.h"
#include "host/optimize_command.h"
#include "host/play_command.h"

namespace host {

const std::vector<Job>& jobs() {
    // Built on the first call and kept until the program ends, so references into it stay good.
    // Each row follows the field order of `Job`: name, summary, run.
    static const std::vector<Job> table = {
        {"probe", "[--app-id ID] FILE  what the media probe says of a file", runProbeCommand},
        {"editions", "--app-id ID  the edition predicates of an identifier", runEditionsCommand},
        {"play",
         "[--hd] [--audio-only] [--seek F@S] [--no-sync] FILE|URL  play through the own player",
         runPlayCommand},
        {"optimize",
         "FILE|URL [--home DIR]  remux a video into an MP4 and its companion audio file",
         runOptimizeCommand},
        {"nzb",
         "FILE.nzb --host H --port P [--ssl] [--user U] [--password-file F] [--connections N] "
         "[--limit KIB] --out DIR  download the posts of an .nzb",
         runNzbCommand},
    };
    return table;
}

} // namespace host
