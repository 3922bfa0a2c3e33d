// Verification and repair of a finished download through Debian's `par2` program, when the post
// carried .par2 files and the program is installed.
#pragma once

#include <atomic>
#include <string>
#include <vector>

enum par2_status_e {
    PAR2_NOT_RUN,  // no .par2 file, or the program is not installed
    PAR2_VERIFIED, // every file matches the recovery set
    PAR2_REPAIRED, // damaged or missing files were rebuilt
    PAR2_FAILED,   // damaged beyond what the recovery set can mend, or par2 failed
    PAR2_STOPPED,  // stopped before it ended; nothing is known
};

struct par2_result_s {
    par2_status_e status = PAR2_NOT_RUN;
    std::string text; // a short line for the user: "verified", "repaired", why it failed
};

// The `par2` program on PATH; empty when it is not installed. KESTREL_PAR2 names another one.
std::string par2_program();

// The main .par2 file among the names (the one without ".volN+M"), empty when none.
std::string par2_main_file(const std::vector<std::string>& names);

// Verifies the recovery set `par2_file` in `dir` and repairs what it can; `extra_files` (in the
// same folder) are searched for usable blocks too, so that a file kept under a temporary name
// with gaps still helps. After a repair par2 has removed its backups and the .par2 files.
// Runs the program without a shell; a set `stop` ends it early (then PAR2_STOPPED, unless the
// program had already finished: its result then counts).
par2_result_s par2_verify_repair(const std::string& dir, const std::string& par2_file,
                                 const std::vector<std::string>& extra_files,
                                 const std::atomic<bool>* stop = nullptr);

// The check of a finished download: `names` are its posts' file names, `complete` says which
// of them are whole, `partials` the temporary names of the broken ones (all in `dir`). par2
// runs when the set's main .par2 file is among the complete ones; PAR2_NOT_RUN otherwise.
// After a repair that did not end, a file par2 had begun under a broken post's name is removed
// (it would pass for a complete one later); the partial files stay for the next attempt.
par2_result_s par2_check_download(const std::string& dir, const std::vector<std::string>& names,
                                  const std::vector<bool>& complete,
                                  const std::vector<std::string>& partials,
                                  const std::atomic<bool>* stop = nullptr);
// Removes the .par2 files among `names` from `dir`, once they have done their work.
void par2_remove_recovery_files(const std::string& dir, const std::vector<std::string>& names);
