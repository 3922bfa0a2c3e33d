// The object between the window and the Usenet engine: it sets the engine up from the stored
// server settings, hands it the .nzb files waiting in the incoming folder, shows progress in a
// table, and moves each .nzb's finished files into a folder of the documents folder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/Lists.h"

struct nzb_fetch_s;
struct nzb_file_s;
struct nzb_file_entry_s;

namespace kestrel {

struct NzbSettings;

class NNTPDownload : public platform::ui::TableViewDataSource,
                     public platform::ui::TableViewDelegate {
public:
    // Main thread. Creates the engine from the stored settings and starts the monitor thread,
    // which connects, tests the server and, when it answers, adds every .nzb of the incoming
    // folder. Nothing here waits for the network: the answer comes through onServerTest.
    explicit NNTPDownload(std::shared_ptr<platform::ui::TableView> table);
    // Stops the monitor (and a par2 run), then the engine and its threads.
    ~NNTPDownload() override;
    NNTPDownload(const NNTPDownload&) = delete;
    NNTPDownload& operator=(const NNTPDownload&) = delete;

    // True when a connection to a server is up within about five seconds; false at once
    // when every connection has given up. Blocks: never called on the main thread.
    bool testServer();
    enum class ServerState { Testing, Up, Dead };
    ServerState serverState() const { return serverState_.load(); }
    // Hands the posts of a .nzb in the incoming folder to the engine. From the main thread the
    // work is passed to the monitor thread (a large .nzb takes a while to read); a .nzb that
    // is already being fetched is not added twice.
    void addNzb(const std::string& path);
    // Monitor thread: notes finished files and completes the .nzb files whose files are all in.
    void checkFiles();
    // The header once every .nzb is done.
    void allComplete();
    // Why the server test failed, as the engine says it (empty when unknown).
    std::string serverError() const;

    // Folders: the incoming folder of waiting .nzb files, the journals of parts written, the
    // complete folder, and the documents folder's folder for one .nzb's files.
    static std::string incomingFolder();
    static std::string chunkFolder();
    static std::string completeFolder();
    static std::string outputFolderFor(const std::string& nzbPath);

    // The table's header for a summed rate (bytes per second) and the announced bytes queued
    // and still waiting: "%.02f %s/sec - %.02f%%".
    static std::string statusText(double totalRate, int64_t completeSize, int64_t remaining);

    // What the table shows.
    std::string status() const;
    std::vector<std::string> queue() const;
    std::vector<std::string> nzbs() const;
    int64_t completeSize() const;
    // The server answered and the monitor runs.
    bool monitorRunning() const { return serverState() == ServerState::Up; }

    // Main thread, after every .nzb is done (the library shows the new folders).
    std::function<void()> onAllComplete;
    // Main thread, once the server test has an answer (serverState() is then Up or Dead).
    std::function<void()> onServerTest;

    // Table data source and delegate.
    int numberOfRows(platform::ui::TableView&, int section) override;
    std::shared_ptr<platform::ui::TableCell> cellForRow(platform::ui::TableView&,
                                                        platform::ui::IndexPath path) override;
    std::string titleForHeader(platform::ui::TableView&, int section) override;
    void didSelectRow(platform::ui::TableView&, platform::ui::IndexPath) override {}

    std::shared_ptr<platform::ui::TableView> dlTable;

private:
    struct Job;
    struct Row {
        std::string name;
        std::string detail;
    };

    void makeEngine(const NzbSettings& settings);
    std::string serverErrorNow() const;
    void monitor();
    void addNzbNow(const std::string& path);
    void takePendingAdds();
    void onMain(std::function<void()> task);
    void updateStatus();
    // Monitor thread: moves the files of a completed .nzb and removes it.
    void completeDownload(Job& job);
    void settle(Job& job);
    void reloadTable();
    void removeFromQueue(const std::string& name);
    void note(const std::string& name, const std::string& detail);
    int64_t remainingBytes();

    std::unique_ptr<nzb_fetch_s> fetcher;
    std::string comPath;
    int num_files = 0;
    int num_connections = 0;
    std::vector<std::pair<std::string, int>> connections;
    int ret = 0;
    float rate = 0, total_rate = 0;
    int major = 0;
    std::string filename;

    mutable std::mutex lock_; // queue_, rows_, status_, jobs_, complete_size
    std::vector<std::string> queue_;
    std::vector<Row> notes_; // files that failed, and what par2 said
    std::string status_;
    int64_t complete_size = 0;
    std::deque<std::unique_ptr<Job>> jobs_;
    // Completed .nzb records stay until the engine is gone: its threads may still be
    // finishing with their segments.
    std::vector<std::unique_ptr<Job>> retired_;

    std::atomic<ServerState> serverState_{ServerState::Testing};
    std::vector<std::string> pendingAdds_; // under lock_: handed over on the main thread
    std::mutex addLock_;                   // one addNzbNow at a time

    std::atomic<bool> stopping_{false};
    std::mutex stopLock_;
    std::condition_variable stopCond_;
    std::thread monitor_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace kestrel
