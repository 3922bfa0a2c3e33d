#include "usenet/NNTPDownload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "usenet/NzbSettings.h"
#include "usenet/file.h"
#include "usenet/journal.h"
#include "usenet/nttp_connection.h"
#include "usenet/par2.h"
#include "usenet/parse_nzb.h"
#include "usenet/process.h"
#include "usenet/queue.h"
#include "usenet/server.h"

namespace kestrel {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::klog;

// One .nzb handed to the engine. The engine holds pointers into `file` and `entries`.
struct NNTPDownload::Job {
    enum class Entry {
        Queued,   // handed to the engine
        Present,  // already in the complete folder: only to be moved
        InOutput, // already in the output folder: nothing to do
    };
    std::string path;
    std::string completeDir; // where its files are assembled
    std::string outputFolder;
    std::unique_ptr<nzb_file_s> file;
    std::vector<std::unique_ptr<nzb_file_entry_s>> entries;
    std::vector<Entry> state;
    // Monitor thread only.
    std::vector<bool> reported; // the file's end was noted (removed from the queue)
    bool settled = false;       // every file ended and the outcome was dealt with
    bool failed = false;        // a file is still broken: the .nzb waits for the next start
};

namespace {

std::string cachesFolder() {
    return platform::Application::shared().cachesDirectories().front();
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A name in `dir` that holds no file yet: the name itself, else "name.duplicateN.ext".
std::string freeNameIn(const std::string& dir, const std::string& name) {
    std::string candidate = name;
    for (int n = 1; exists(dir + "/" + candidate); ++n)
        candidate = file_duplicate_name(name, n);
    return candidate;
}

// Renames, or copies and removes across file systems (the caches and the documents folder may
// lie on different ones).
bool moveFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec)
        return true;
    if (ec != std::errc::cross_device_link) {
        klog("cannot move %@ to %@: %@", from, to, ec.message());
        return false;
    }
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) {
        klog("cannot copy %@ to %@: %@", from, to, ec.message());
        fs::remove(to, ec);
        return false;
    }
    fs::remove(from, ec);
    return true;
}

bool createFolder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path, ec)) {
        klog("cannot create dir");
        return false;
    }
    return true;
}

} // namespace

// ---- Folders and texts ---------------------------------------------------------------

std::string NNTPDownload::incomingFolder() {
    return cachesFolder() + "/tmp/nzbs";
}

std::string NNTPDownload::chunkFolder() {
    return cachesFolder() + "/tmp/chunks/";
}

std::string NNTPDownload::completeFolder() {
    return cachesFolder() + "/tmp/complete/";
}

std::string NNTPDownload::outputFolderFor(const std::string& nzbPath) {
    std::string name = fs::path(nzbPath).filename().string();
    if (name.size() >= 4 && name.ends_with(".nzb"))
        name.resize(name.size() - 4);
    // A name of dots alone would be the documents folder itself or the folder above it.
    if (name.find_first_not_of('.') == std::string::npos)
        name = "download";
    const std::string docs = platform::Application::shared().documentDirectories().front();
    return platform::formatLog("%@/%@", {docs, name});
}

std::string NNTPDownload::statusText(double totalRate, int64_t completeSize, int64_t remaining) {
    // Beyond the three units of old, GiB keeps the figure readable.
    static const char* const units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (totalRate > 1024 && unit < 3) {
        totalRate /= 1024;
        ++unit;
    }
    float percentage =
        completeSize > 0
            ? (1.0f - static_cast<float>(remaining) / static_cast<float>(completeSize)) * 100.0f
            : 100.0f;
    char text[96];
    std::snprintf(text, sizeof text, "%.02f %s/sec - %.02f%%", totalRate, units[unit],
                  static_cast<double>(percentage));
    return text;
}

// ---- Set-up --------------------------------------------------------------------------

NNTPDownload::NNTPDownload(std::shared_ptr<ui::TableView> table) : dlTable(std::move(table)) {
    // 1. The table asks this object for its rows.
    if (dlTable) {
        dlTable->setDataSource(this);
        dlTable->setDelegate(this);
    }
    // 2. The settings; the engine is made from them on the monitor thread (loading the trusted
    //    roots alone takes a while).
    NzbSettings settings = NzbSettings::load();
    // 3. Nothing queued yet.
    status_.clear();
    complete_size = 0;
    // 4.-6. Connecting (the host name is looked up), the server test and the waiting .nzb
    //    files are the monitor's: the window goes on meanwhile.
    monitor_ = std::thread([this, settings = std::move(settings)] {
        makeEngine(settings);
        monitor();
    });
}

void NNTPDownload::makeEngine(const NzbSettings& settings) {
    auto engine = nzb_fetch_new();
    const char* user = settings.username.empty() ? nullptr : settings.username.c_str();
    const char* password = user ? settings.password.c_str() : nullptr;
    if (nzb_fetch_add_server(engine.get(), settings.host.c_str(), settings.portNumber(), user,
                             password, settings.threadCount(), settings.ssl ? 1 : 0, 0) != 0)
        klog("Usenet server %@ not added", settings.host);
    nzb_fetch_set_rate_limit(engine.get(), settings.speedLimitBytes());
    if (!settings.trustFile.empty() &&
        nzb_fetch_trust_certificate(engine.get(), settings.trustFile) != 0)
        klog("Usenet: the certificate %@ cannot be read", settings.trustFile);
    // The engine's word that a file was assembled and verified; the monitor sees it through
    // the post's own record, so this only tells the log.
    nzb_fetch_set_callback(
        engine.get(), [](nzb_file_entry_s* entry) { klog("assembled %s", entry->post->filename); });
    fetcher = std::move(engine);
}

NNTPDownload::~NNTPDownload() {
    stopping_ = true;
    {
        std::lock_guard lock(stopLock_);
        stopCond_.notify_all();
    }
    if (monitor_.joinable())
        monitor_.join();
    if (dlTable && dlTable->dataSource() == this) {
        dlTable->setDataSource(nullptr);
        dlTable->setDelegate(nullptr);
    }
    fetcher.reset();
}

bool NNTPDownload::testServer() {
    for (int round = 0; round < 10; ++round) {
        for (server_s* server = fetcher->servers; server; server = server->next)
            if (!server->conn_threads.empty() && server->conn_threads.front()->connected.load())
                return true;
        // Every connection has given up (refused, login refused, no such host): no use waiting.
        if (nzb_fetch_live_connections(fetcher.get()) == 0)
            return false;
        std::unique_lock lock(stopLock_);
        if (stopCond_.wait_for(lock, std::chrono::milliseconds(500),
                               [&] { return stopping_.load(); }))
            return false;
    }
    return false;
}

std::string NNTPDownload::serverError() const {
    // The engine is the monitor's until the server test has answered.
    if (serverState() == ServerState::Testing || !fetcher)
        return {};
    return serverErrorNow();
}

std::string NNTPDownload::serverErrorNow() const {
    if (!fetcher->servers)
        return "no server is configured";
    std::string why = server_get_error(fetcher->servers);
    if (why.empty() && fetcher->servers->connection_count == 0)
        why = "the number of connections is not set";
    return why;
}

void NNTPDownload::addNzb(const std::string& path) {
    if (!platform::RunLoop::isMainThread()) {
        addNzbNow(path);
        return;
    }
    {
        std::lock_guard lock(lock_);
        pendingAdds_.push_back(path);
    }
    std::lock_guard lock(stopLock_);
    stopCond_.notify_all();
}

void NNTPDownload::takePendingAdds() {
    std::vector<std::string> paths;
    {
        std::lock_guard lock(lock_);
        paths.swap(pendingAdds_);
    }
    for (const auto& path : paths)
        addNzbNow(path);
}

void NNTPDownload::onMain(std::function<void()> task) {
    platform::RunLoop::main().post([alive = std::weak_ptr<char>(alive_), task = std::move(task)] {
        if (!alive.expired())
            task();
    });
}

void NNTPDownload::addNzbNow(const std::string& path) {
    std::lock_guard adding(addLock_);
    {
        std::lock_guard lock(lock_);
        for (const auto& job : jobs_)
            if (job->path == path)
                return;
    }
    // 1. The screen stays lit while downloading.
    onMain([] { platform::Device::current().setIdleTimerDisabled(true); });
    // 2. The document.
    filename = path;
    auto job = std::make_unique<Job>();
    job->path = path;
    job->file = nzb_file_new(path);
    // 3. The folders. Each .nzb assembles in a folder of its own within the complete folder:
    //    two posts of the same name in two .nzb files (a repost, a second copy) must not meet,
    //    and par2 must see only its own set.
    std::string complete = completeFolder() + fs::path(outputFolderFor(path)).filename().string();
    std::string chunks = chunkFolder();
    ret = createFolder(complete) && createFolder(chunks) ? 0 : -1;
    comPath = file_realpath(complete);
    job->completeDir = comPath;
    job->file->complete_dir = comPath;
    job->file->journal_dir = file_realpath(chunks);
    if (comPath.empty() || job->file->journal_dir.empty())
        klog("Incorrect storage path");
    // 4. The posts, and where they end up.
    num_files = nzb_file_list_files(job->file.get(), job->entries);
    job->outputFolder = outputFolderFor(path);
    const std::string name = fs::path(path).filename().string();
    if (num_files == 0 || comPath.empty()) {
        klog("nothing to fetch in %@", name);
        std::error_code ec;
        fs::remove(path, ec);
        if (!job->completeDir.empty())
            fs::remove(job->completeDir, ec);
        note(name, num_files == 0 ? "not a readable .nzb: nothing to fetch" : "no storage");
        reloadTable();
        return;
    }
    // 5. Each file not already there is fetched; what an earlier run wrote is taken up.
    int queued = 0, present = 0;
    int64_t announced = 0;
    job->state.resize(job->entries.size(), Job::Entry::Queued);
    job->reported.assign(job->entries.size(), false);
    std::vector<std::string> names;
    for (size_t i = 0; i < job->entries.size(); ++i) {
        nzb_file_entry_s* entry = job->entries[i].get();
        // A post named only by its yEnc header cannot be looked for before it is fetched.
        if (!entry->provisional && exists(job->completeDir + "/" + entry->name)) {
            job->state[i] = Job::Entry::Present;
            ++present;
            continue;
        }
        if (!entry->provisional && exists(job->outputFolder + "/" + entry->name)) {
            job->state[i] = Job::Entry::InOutput;
            continue;
        }
        journal_resume_post(entry->post);
        for (const auto& segment : entry->post->segments)
            if (entry->post->status[segment->index].load() == SEGMENT_PENDING)
                announced += segment->size;
        names.push_back(entry->name);
        ++queued;
    }
    // 6. Queued and known to the table before the engine may finish any of it.
    if (queued > 0 || present > 0) {
        Job* added = job.get();
        {
            std::lock_guard lock(lock_);
            queue_.insert(queue_.end(), names.begin(), names.end());
            complete_size += announced;
            jobs_.push_back(std::move(job));
        }
        for (size_t i = 0; i < added->entries.size(); ++i)
            if (added->state[i] == Job::Entry::Queued)
                nzb_fetch_add_file(fetcher.get(), added->entries[i].get());
        reloadTable();
        return;
    }
    // 7. Every file is there already.
    klog("%@: every file is already in %@", name, job->outputFolder);
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(job->completeDir, ec);
}

// ---- The monitor ---------------------------------------------------------------------

void NNTPDownload::monitor() {
    // The server test, away from the window's thread.
    nzb_fetch_start_connections(fetcher.get());
    const bool up = testServer();
    const std::string why = up ? std::string() : serverErrorNow();
    if (stopping_)
        return;
    if (up) {
        // The .nzb files waiting, in name order (the order they were handed over in, for the
        // names the controller gives them).
        std::vector<std::string> waiting;
        std::error_code ec;
        for (fs::directory_iterator it(incomingFolder(), ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file(ec))
                waiting.push_back(it->path().string());
        std::sort(waiting.begin(), waiting.end());
        for (const auto& path : waiting)
            addNzbNow(path);
        takePendingAdds();
    } else {
        klog("Usenet server not reachable: %@", why);
        std::lock_guard lock(lock_);
        pendingAdds_.clear(); // they wait in the incoming folder for the next start
    }
    serverState_ = up ? ServerState::Up : ServerState::Dead;
    onMain([this] {
        if (onServerTest)
            onServerTest();
    });
    if (!up)
        return;
    bool first = true;
    while (!stopping_) {
        if (!first)
            checkFiles();
        first = false;
        {
            std::unique_lock lock(stopLock_);
            // Wakes early for a .nzb handed over on the main thread.
            if (stopCond_.wait_for(lock, std::chrono::seconds(1), [&] {
                    if (stopping_)
                        return true;
                    std::lock_guard pending(lock_);
                    return !pendingAdds_.empty();
                }))
                if (stopping_)
                    return;
        }
        takePendingAdds();
        updateStatus();
    }
}

int64_t NNTPDownload::remainingBytes() {
    int64_t remaining = 0;
    for (auto& queue : fetcher->queues) {
        std::lock_guard lock(queue->list_lock);
        for (queue_item_s* item = queue->head; item; item = item->next)
            remaining += item->segment->size;
    }
    return remaining;
}

void NNTPDownload::updateStatus() {
    num_connections = nzb_fetch_connection_rates(fetcher.get(), connections);
    total_rate = 0;
    for (const auto& c : connections)
        total_rate += static_cast<float>(c.second);
    rate = total_rate;
    {
        std::lock_guard lock(lock_);
        if (queue_.empty())
            return;
    }
    int64_t remaining = remainingBytes();
    major = 0;
    for (float r = total_rate; r > 1024 && major < 3; r /= 1024)
        ++major;
    const std::string paused = nzb_fetch_paused_reason(fetcher.get());
    {
        std::lock_guard lock(lock_);
        status_ = paused.empty() ? statusText(total_rate, complete_size, remaining)
                                 : "Paused: the disk is full";
    }
    reloadTable();
}

void NNTPDownload::checkFiles() {
    std::vector<Job*> jobs;
    {
        std::lock_guard lock(lock_);
        for (auto& job : jobs_)
            jobs.push_back(job.get());
    }
    bool changed = false;
    std::vector<Job*> done;
    for (Job* job : jobs) {
        if (job->settled)
            continue;
        // A file counts once the engine has ended it: verified and renamed, or given up.
        bool pending = false;
        for (size_t i = 0; i < job->entries.size(); ++i) {
            if (job->state[i] != Job::Entry::Queued || job->reported[i])
                continue;
            post_s* post = job->entries[i]->post;
            bool finished;
            {
                std::lock_guard lock(post->output.lock);
                finished = post->output.finished;
            }
            if (!finished) {
                pending = true;
                continue;
            }
            job->reported[i] = true;
            removeFromQueue(job->entries[i]->name);
            changed = true;
        }
        if (pending)
            continue;
        settle(*job);
        changed = true;
        if (!job->failed)
            done.push_back(job);
    }
    for (Job* job : done)
        completeDownload(*job);
    // Nothing more can happen in this run when only broken .nzb files are left.
    {
        std::lock_guard lock(lock_);
        if (!jobs_.empty() &&
            std::all_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j->settled; })) {
            if (status_ != "Incomplete")
                changed = true;
            status_ = "Incomplete";
        }
    }
    if (changed)
        reloadTable();
}

// Every file of the .nzb has ended. Complete ones are checked with par2 when the post carries
// a recovery set; failed ones are repaired from it when it can. What is still broken keeps
// the .nzb waiting for the next start, which fetches only what is missing.
void NNTPDownload::settle(Job& job) {
    std::vector<std::string> names;
    std::vector<std::string> failedPartials;
    std::vector<size_t> failed;
    for (size_t i = 0; i < job.entries.size(); ++i) {
        post_s* post = job.entries[i]->post;
        names.push_back(post->filename);
        if (job.state[i] != Job::Entry::Queued)
            continue;
        std::lock_guard lock(post->output.lock);
        if (!post->output.complete) {
            failed.push_back(i);
            if (!post->output.temp_path.empty())
                failedPartials.push_back(fs::path(post->output.temp_path).filename().string());
        }
    }
    std::vector<bool> complete(job.entries.size(), true);
    for (size_t i : failed)
        complete[i] = false;
    par2_result_s check =
        par2_check_download(job.completeDir, names, complete, failedPartials, &stopping_);
    const std::string nzbName = fs::path(job.path).filename().string();
    if (check.status == PAR2_STOPPED) {
        // Going away: the next start takes the .nzb up again and checks it then.
        job.settled = true;
        job.failed = true;
        return;
    }
    if (check.status != PAR2_NOT_RUN)
        note(nzbName, "par2: " + check.text);
    if (!failed.empty() && check.status != PAR2_REPAIRED) {
        for (size_t i : failed) {
            post_s* post = job.entries[i]->post;
            std::lock_guard lock(post->output.lock);
            note(post->filename.empty() ? job.entries[i]->name : post->filename,
                 "failed: " + post->output.failure);
        }
        // Waits in the incoming folder for the next start.
        job.settled = true;
        job.failed = true;
        return;
    }
    if (check.status == PAR2_REPAIRED) {
        // par2 rebuilt the broken files under their names from the partial ones.
        std::error_code ec;
        for (const auto& partial : failedPartials)
            fs::remove(job.completeDir + "/" + partial, ec);
        for (size_t i : failed)
            job.state[i] = Job::Entry::Present;
    }
    // The recovery set has done its work once the files are checked.
    if (check.status == PAR2_VERIFIED || check.status == PAR2_REPAIRED)
        par2_remove_recovery_files(job.completeDir, names);
    job.settled = true;
}

void NNTPDownload::completeDownload(Job& job) {
    // 1.-2. The output folder.
    if (!createFolder(job.outputFolder))
        return;
    // 3. Each file that is in the complete folder goes there.
    for (size_t i = 0; i < job.entries.size(); ++i) {
        if (job.state[i] == Job::Entry::InOutput)
            continue;
        post_s* post = job.entries[i]->post;
        const std::string name = job.state[i] == Job::Entry::Present && post->filename.empty()
                                     ? job.entries[i]->name
                                     : post->filename;
        const std::string from = platform::formatLog("%@/%@", {job.completeDir, name});
        // The journal goes in every case, also for a recovery file par2 has removed.
        journal_remove(post, job.file.get());
        if (!exists(from))
            continue;
        moveFile(from, job.outputFolder + "/" + freeNameIn(job.outputFolder, name));
    }
    // 4. The .nzb is done.
    klog("%@ complete in %@", fs::path(job.path).filename().string(), job.outputFolder);
    std::error_code ec;
    fs::remove(job.path, ec);
    fs::remove(job.completeDir, ec); // when empty: what could not be moved stays
    bool empty;
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(jobs_.begin(), jobs_.end(),
                               [&](const std::unique_ptr<Job>& j) { return j.get() == &job; });
        if (it != jobs_.end()) {
            retired_.push_back(std::move(*it));
            jobs_.erase(it);
        }
        empty = jobs_.empty();
    }
    if (empty)
        allComplete();
    reloadTable();
}

void NNTPDownload::allComplete() {
    {
        std::lock_guard lock(lock_);
        status_ = "Complete";
    }
    platform::RunLoop::main().post([alive = std::weak_ptr<char>(alive_), this] {
        if (alive.expired())
            return;
        platform::Device::current().setIdleTimerDisabled(false);
        if (onAllComplete)
            onAllComplete();
    });
    reloadTable();
}

// ---- The table -----------------------------------------------------------------------

void NNTPDownload::reloadTable() {
    if (!dlTable)
        return;
    auto reload = [alive = std::weak_ptr<char>(alive_), this] {
        if (!alive.expired() && dlTable)
            dlTable->reloadData();
    };
    if (platform::RunLoop::isMainThread())
        reload();
    else
        platform::RunLoop::main().post(reload);
}

void NNTPDownload::removeFromQueue(const std::string& name) {
    std::lock_guard lock(lock_);
    auto it = std::find(queue_.begin(), queue_.end(), name);
    if (it != queue_.end())
        queue_.erase(it);
}

void NNTPDownload::note(const std::string& name, const std::string& detail) {
    std::lock_guard lock(lock_);
    notes_.push_back({name, detail});
}

std::string NNTPDownload::status() const {
    std::lock_guard lock(lock_);
    return status_;
}

std::vector<std::string> NNTPDownload::queue() const {
    std::lock_guard lock(lock_);
    return queue_;
}

std::vector<std::string> NNTPDownload::nzbs() const {
    std::lock_guard lock(lock_);
    std::vector<std::string> paths;
    for (const auto& job : jobs_)
        paths.push_back(job->path);
    return paths;
}

int64_t NNTPDownload::completeSize() const {
    std::lock_guard lock(lock_);
    return complete_size;
}

int NNTPDownload::numberOfRows(ui::TableView&, int) {
    std::lock_guard lock(lock_);
    return static_cast<int>(queue_.size() + notes_.size());
}

std::shared_ptr<ui::TableCell> NNTPDownload::cellForRow(ui::TableView&, ui::IndexPath path) {
    std::lock_guard lock(lock_);
    auto row = static_cast<size_t>(path.row);
    std::shared_ptr<ui::TableCell> cell;
    if (path.row >= 0 && row < queue_.size())
        cell = std::make_shared<ui::TableCell>(queue_[row]);
    else if (path.row >= 0 && row - queue_.size() < notes_.size())
        cell = std::make_shared<ui::TableCell>(notes_[row - queue_.size()].name,
                                               notes_[row - queue_.size()].detail);
    else
        cell = std::make_shared<ui::TableCell>("");
    cell->setTag(path.row);
    return cell;
}

std::string NNTPDownload::titleForHeader(ui::TableView&, int) {
    std::lock_guard lock(lock_);
    return status_;
}

} // namespace kestrel
