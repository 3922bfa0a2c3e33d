// A music edition over a temporary home: the delegate with its database, the controller, and
// the generated music fixtures.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../app/AppTestSupport.h"
#include "library/MusicLists.h"
#include "platform/RunLoop.h"

namespace kestrel::test {

inline std::string musicFixture(const std::string& name) {
    return std::string(KESTREL_BINARY_DIR) + "/fixtures/music/" + name;
}

struct MusicRun : ::testing::Test {
    std::string home = makeTempDir("music");
    std::unique_ptr<AppRun> run;
    BrowseriPadViewController* c = nullptr;

    KestrelAppDelegate& delegate() { return run->delegate; }
    std::string docs() { return run->docs(); }

    // The edition's delegate with its database; the controller starts when `withController`.
    void start(const std::string& edition = "mp3", bool withController = true) {
        run = std::make_unique<AppRun>(home, edition);
        auto& d = run->delegate;
        d.configDatabaseName = "Kestrel.db";
        d.oldConfigDatabasePath = run->docs() + "/Kestrel.db";
        d.configDatabasePath = *d.applicationHiddenDocumentsDirectory() + "/Kestrel.db";
        d.checkAndCreateConfigDatabase();
        d.updateDb();
        d.window = std::static_pointer_cast<platform::ui::Window>(
            platform::ui::Window::shared().shared_from_this());
        if (!withController)
            return;
        d.viewController = std::make_shared<BrowseriPadViewController>("BrowseriPhone");
        c = d.viewController.get();
        c->view();
        settle();
    }
    // Lets the background scan end and what it left on the main loop run.
    void settle() {
        delegate().waitForMp3Scan();
        platform::RunLoop::main().runFor(0.05);
    }
    void add(const std::string& fixture, const std::string& target) {
        std::filesystem::path to = docs() + "/" + target;
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(musicFixture(fixture), to,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The album of four tracks, a second artist and an untagged file.
    void addLibrary() {
        add("lighthouse.mp3", "Northwind/lighthouse.mp3");
        add("tidewater.mp3", "Northwind/tidewater.mp3");
        add("undertow.m4a", "Northwind/deep/undertow.m4a");
        add("breakwater.mp3", "breakwater.mp3");
        add("ember.mp3", "ember.mp3");
        add("untagged.mp3", "untagged.mp3");
    }
    // The texts of the table's rows, as the screen shows them.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (auto& r : c->music.mp3Table->rows())
            out.push_back(r.cell->text());
        return out;
    }
    bool tapRow(const std::string& text) { return c->music.mp3Table->selectRowWithText(text); }
    void TearDown() override {
        if (c && c->playback.internalPlayer)
            c->toggleVideo();
        run.reset();
        std::filesystem::remove_all(home);
    }
};

} // namespace kestrel::test
