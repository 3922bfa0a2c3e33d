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
// Runs the program without a shell; a set `stop` ends it early (then PAR2_FAILED).
par2_result_s par2_verify_repair(const std::string& dir, const std::string& par2_file,
                                 const std::vector<std::string>& extra_files,
                                 const std::atomic<bool>* stop = nullptr);
