/*
 * Parses the command line, fetches the posts of one .nzb through the Usenet engine and sorts out
 * what arrived. Control runs one way: options, folders, entries, engine set-up, a polling loop
 * until the engine is idle or has no connection left, then the par2 check and a verdict for each
 * entry. The entries own the files and the engine gets plain pointers to them, so they have to
 * outlive it. Results are read from each post's output under its lock, after the engine is
 * released. The journals under --out go away only when nothing failed, which is what lets a later
 * run resume.
 */
#include "host/nzb_command.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "usenet/file.h"
#include "usenet/journal.h"
#include "usenet/par2.h"
#include "usenet/parse_nzb.h"
#include "usenet/process.h"
#include "usenet/queue.h"
#include "usenet/server.h"

namespace fs = std::filesystem;

namespace {

// An empty string or port 0 stands for "not given"; parse_options checks the required fields once
// all words are read.
struct Options {
    std::string nzb;
    std::string host;
    int port = 0;
    bool ssl = false;
    std::optional<std::string> user;
    std::optional<std::string> password;
    int connections = 4;
    int limit_kib = 0; // KiB per second, 0: no limit
    std::string trust; // a PEM certificate trusted besides the system's roots
    std::string out;
};

// Only prints; parse_options then returns nullopt, which runNzbCommand turns into exit code 2.
void usage(const char* problem) {
    std::fprintf(
        stderr,
        "kestrel nzb: %s\n"
        "usage: kestrel nzb FILE.nzb --host H --port P [--ssl] [--user U] "
        "[--password-file F] [--connections N] [--limit KIB] [--trust CERT.pem] --out DIR\n",
        problem);
}

// Accepts a whole decimal number within low..high and leaves out untouched otherwise. std::stol
// throws on text without digits and on values too big for a long, and the catch turns both into
// false.
bool parse_number(const std::string& text, int low, int high, int& out) {
    try {
        size_t used = 0;
        long v = std::stol(text, &used);
        // stol stops at the first character that is no digit: "12x" gives v = 12 with used = 2,
        // and the length 3 gives it away. The range test comes before the cast, so the value fits
        // an int.
        if (used != text.size() || v < low || v > high)
            return false;
        out = static_cast<int>(v);
        return true;
    } catch (...) {
        return false;
    }
}

// Returns nullopt after the first problem, which has then been reported through usage already.
// Options and the .nzb may come in any order, and a repeated option overwrites its earlier value.
std::optional<Options> parse_options(const std::vector<std::string>& args) {
    Options o;
    bool plainOnly = false; // after "--"
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the value it returns, so the loop does not read that word again as an
        // argument. The next word is taken whatever it looks like: "--user --ssl" makes "--ssl"
        // the user name.
        auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        const std::string* v = nullptr;
        if (!plainOnly && a == "--") {
            plainOnly = true;
        } else if (plainOnly) {
            // After "--" a word is a file name even when it starts with a dash, so the option
            // tests below are not reached.
            if (!o.nzb.empty()) {
                usage("only one .nzb file can be given");
                return std::nullopt;
            }
            o.nzb = a;
        } else if (a == "--ssl") {
            o.ssl = true;
        } else if (a == "--host" || a == "--port" || a == "--user" || a == "--password-file" ||
                   a == "--connections" || a == "--limit" || a == "--trust" || a == "--out") {
            if (!(v = value())) {
                usage((a + " needs a value").c_str());
                return std::nullopt;
            }
            if (a == "--host") {
                o.host = *v;
            } else if (a == "--port") {
                if (!parse_number(*v, 1, 65535, o.port)) {
                    usage("--port must be a number from 1 to 65535");
                    return std::nullopt;
                }
            } else if (a == "--user") {
                o.user = *v;
            } else if (a == "--trust") {
                o.trust = *v;
            } else if (a == "--password-file") {
                // The password is the first line of a file, which keeps it off the command line.
                // An empty file fails in getline and is refused, while a blank first line gives an
                // empty password.
                std::ifstream in(*v);
                std::string line;
                if (!in || !std::getline(in, line)) {
                    usage(("cannot read the password file " + *v).c_str());
                    return std::nullopt;
                }
                // getline removes only the "\n"; a file with Windows line ends would leave a "\r"
                // at the end of the password.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                o.password = line;
            } else if (a == "--limit") {
                if (!parse_number(*v, 0, 1 << 30, o.limit_kib)) {
                    usage("--limit must be a number of KiB per second (0: no limit)");
                    return std::nullopt;
                }
            } else if (a == "--connections") {
                if (!parse_number(*v, 1, 64, o.connections)) {
                    usage("--connections must be a number from 1 to 64");
                    return std::nullopt;
                }
            } else {
                o.out = *v;
            }
        } else if (!a.empty() && a[0] == '-') {
            usage(("unknown option " + a).c_str());
            return std::nullopt;
        } else if (o.nzb.empty()) {
            o.nzb = a;
        } else {
            usage("only one .nzb file can be given");
            return std::nullopt;
        }
    }
    // Port 0 can only mean that --port was missing, since parse_number lets through 1 to 65535.
    if (o.nzb.empty() || o.host.empty() || o.port == 0 || o.out.empty()) {
        usage("FILE.nzb, --host, --port and --out are required");
        return std::nullopt;
    }
    return o;
}

// The monitor's line: the summed rate scaled to a unit, and the share of announced bytes no
// longer waiting in the main queue.
std::string progress_line(nzb_fetch_s* engine, int64_t complete_size) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::vector<std::pair<std::string, int>> rates;
    nzb_fetch_connection_rates(engine, rates);
    float total_rate = 0;
    for (const auto& r : rates)
        total_rate += static_cast<float>(r.second);
    // major is the index into units and stops at 4, the last one. A sum of 3145728 is divided
    // twice, to 3, and prints as "3.00 MiB/sec"; exactly 1024 stays in the smaller unit.
    int major = 0;
    while (total_rate > 1024 && major < 4) {
        total_rate /= 1024;
        major++;
    }
    int64_t remaining = 0;
    {
        // The list is shared with the running engine, so the lock is held for the whole walk along
        // the next pointers.
        std::lock_guard lock(engine->main_queue->list_lock);
        for (queue_item_s* item = engine->main_queue->head; item; item = item->next)
            remaining += item->segment->size;
    }
    // With 1000 bytes announced and 250 still queued this gives (1 - 0.25) * 100 = 75. A total of
    // zero would divide by zero and reports 100 instead.
    float percentage =
        complete_size > 0
            ? (1.0f - static_cast<float>(remaining) / static_cast<float>(complete_size)) * 100.0f
            : 100.0f;
    char line[128];
    std::snprintf(line, sizeof line, "%.02f %s/sec - %.02f%%", total_rate, units[major],
                  percentage);
    return line;
}

// Scales by 1024 up to TiB: 1536 becomes "1.50 KiB". Unlike progress_line it moves up at exactly
// 1024, which prints as "1.00 KiB".
std::string format_bytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %s", bytes, units[unit]);
    return text;
}

} // namespace

int runNzbCommand(const std::vector<std::string>& args) {
    std::optional<Options> options = parse_options(args);
    if (!options)
        return 2;
    const Options& o = *options;

    // The steady clock does not jump when the system time is set, so the duration printed at the
    // end cannot turn negative.
    auto started = std::chrono::steady_clock::now();
    std::error_code ec;
    fs::path complete = fs::path(o.out) / "complete";
    // What a run cut short wrote is recorded here; the next run with the same --out goes on.
    fs::path journals = fs::path(o.out) / ".resume";
    // With an error code these calls do not throw; a folder that could not be made shows up below
    // as an empty complete_dir.
    fs::create_directories(complete, ec);
    fs::create_directories(journals, ec);
    auto nzb = nzb_file_new(o.nzb);
    nzb->complete_dir = file_realpath(complete.string());
    nzb->journal_dir = file_realpath(journals.string());
    if (nzb->complete_dir.empty()) {
        std::fprintf(stderr, "kestrel nzb: cannot create the folders under %s\n", o.out.c_str());
        return 1;
    }
    // Declared before the engine: on an early return locals are destroyed in reverse order, so the
    // engine goes before the entries it points to.
    std::vector<std::unique_ptr<nzb_file_entry_s>> entries;
    if (nzb_file_list_files(nzb.get(), entries) == 0) {
        std::fprintf(stderr, "kestrel nzb: no posts to fetch in %s\n", o.nzb.c_str());
        return 1;
    }

    auto engine = nzb_fetch_new();
    // The user's password goes to the server only together with a user name.
    const char* user = o.user ? o.user->c_str() : nullptr;
    // A user without a password file logs in with an empty password, not a null one; without a
    // user both pointers are null. They point into o, which lives until the function returns.
    const char* password = o.user ? (o.password ? o.password->c_str() : "") : nullptr;
    if (nzb_fetch_add_server(engine.get(), o.host.c_str(), o.port, user, password, o.connections,
                             o.ssl ? 1 : 0, 0) != 0)
        return 1;
    // The certificate and the rate limit are set before the connections start, so that the first
    // connection already works with them.
    if (!o.trust.empty()) {
        std::string why;
        if (nzb_fetch_trust_certificate(engine.get(), o.trust, &why) != 0) {
            std::fprintf(stderr, "kestrel nzb: --trust: %s\n", why.c_str());
            return 2;
        }
    }
    // Widened before multiplying: the largest accepted limit, 1 << 30 KiB, is 2^40 bytes per
    // second and would overflow an int.
    nzb_fetch_set_rate_limit(engine.get(), static_cast<int64_t>(o.limit_kib) * 1024);
    nzb_fetch_start_connections(engine.get());

    int64_t complete_size = 0;
    // The connections are already running here, so the sizes of an entry are summed before
    // add_file hands it over. progress_line needs the full total, which is complete before the
    // first report.
    for (auto& entry : entries) {
        for (const auto& segment : entry->post->segments)
            complete_size += segment->size;
        nzb_fetch_add_file(engine.get(), entry.get());
    }

    auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    bool stranded = false;
    while (!nzb_fetch_idle(engine.get())) {
        // The engine may finish between the loop's own test and the connection count. Asking for
        // idle again keeps a run that has just ended from being taken for a stranded one.
        if (nzb_fetch_live_connections(engine.get()) == 0 && !nzb_fetch_idle(engine.get())) {
            stranded = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() >= next_report) {
            std::string paused = nzb_fetch_paused_reason(engine.get());
            std::printf("%s%s%s\n", progress_line(engine.get(), complete_size).c_str(),
                        paused.empty() ? "" : " - ", paused.c_str());
            std::fflush(stdout);
            // Advancing from the planned time, not from now, keeps the reports one second apart on
            // average even though each turn of the loop sleeps 20 ms.
            next_report += std::chrono::seconds(1);
        }
    }
    if (stranded) {
        // Has to be read before engine.reset(), since the server list belongs to the engine.
        std::string why = server_get_error(engine->servers);
        std::fprintf(stderr, "kestrel nzb: no connection to %s is left%s%s\n", o.host.c_str(),
                     why.empty() ? "" : ": ", why.c_str());
    }
    engine.reset();

    // What came in, and what par2 makes of it when the post carries a recovery set.
    std::vector<std::string> names;
    // Runs parallel to names, one element per entry: an entry without a file name still adds its
    // empty string, so the indexes stay in step.
    std::vector<bool> whole;
    std::vector<std::string> partials;
    for (auto& entry : entries) {
        post_s* post = entry->post;
        std::lock_guard lock(post->output.lock);
        names.push_back(post->filename);
        whole.push_back(post->output.complete);
        if (!post->output.complete && !post->output.temp_path.empty())
            partials.push_back(fs::path(post->output.temp_path).filename().string());
    }
    // Needs the lists collected above and runs before the verdicts, because its status can turn a
    // broken file into a repaired or an unneeded one.
    par2_result_s check = par2_check_download(nzb->complete_dir, names, whole, partials);
    const bool repaired = check.status == PAR2_REPAIRED;
    if (repaired) {
        // par2 rebuilt the broken files under their names; their partial copies are spent.
        for (const auto& partial : partials)
            fs::remove(fs::path(nzb->complete_dir) / partial, ec);
    }

    // Each entry ends in exactly one of files and failed, so their sum is the total printed in the
    // last line. The tests run from best to worst: complete or rebuilt, then an unneeded recovery
    // volume, then failed.
    int failed = 0, files = 0;
    int64_t bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        post_s* post = entries[i]->post;
        std::lock_guard lock(post->output.lock);
        const post_output_s& out = post->output;
        // A post whose file name never became known is reported under the name of its entry.
        const std::string& name = post->filename.empty() ? entries[i]->name : post->filename;
        if (out.resumed > 0)
            std::printf("resumed %s: %d of %d segments were written before\n", name.c_str(),
                        out.resumed, post->segment_count);
        // After a repair a broken file counts when par2 put it back under its name.
        bool rebuilt = repaired && !post->filename.empty() &&
                       fs::is_regular_file(fs::path(nzb->complete_dir) / post->filename, ec);
        if (out.complete || rebuilt) {
            ++files;
            bytes += post->size;
            std::printf("%s %s\n", out.complete ? "assembled" : "repaired", name.c_str());
            continue;
        }
        // A broken recovery volume does not matter once the files are whole.
        if ((check.status == PAR2_VERIFIED || repaired) && name.ends_with(".par2")) {
            // Counts as a file, so it cannot make the run fail, but adds nothing to bytes.
            ++files;
            std::printf("not needed %s: the files are whole\n", name.c_str());
            if (!out.temp_path.empty())
                fs::remove(out.temp_path, ec);
            continue;
        }
        ++failed;
        // The post's own failure is the most exact reason; the lost connection explains only posts
        // that recorded none.
        std::string why = !out.failure.empty() ? out.failure
                          : stranded           ? "no connection to the server is left"
                                               : "not finished";
        std::printf("failed %s: %s%s%s\n", name.c_str(), why.c_str(),
                    out.temp_path.empty() ? "" : "; kept as ", out.temp_path.c_str());
    }
    // Comes after the loop, whose is_regular_file test must see the folder as par2 left it.
    if (check.status == PAR2_VERIFIED || repaired)
        par2_remove_recovery_files(nzb->complete_dir, names);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The journals stay until every file is in: a run that goes on fetches none twice.
    if (failed == 0) {
        for (auto& entry : entries)
            journal_remove(entry->post, nzb.get());
        // fs::remove deletes a folder only when it is empty. Journals of another .nzb fetched into
        // the same --out keep it in place, and the error lands in ec unread.
        fs::remove(journals, ec);
    }
    std::printf("%d of %d files, %s in %.1f s, %s/s%s%s\n", files, files + failed,
                format_bytes(static_cast<double>(bytes)).c_str(), seconds,
                format_bytes(seconds > 0 ? static_cast<double>(bytes) / seconds : 0).c_str(),
                check.status == PAR2_NOT_RUN ? "" : "; par2: ", check.text.c_str());
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}
