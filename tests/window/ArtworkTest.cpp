// Every image the interface names can be shown: found in the desktop's icon theme or drawn
// by us in the bundle, rendered sharp at the size it takes, and drawn in the window.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <cairo.h>
#include <gtest/gtest.h>

#include "platform/ui/Artwork.h"
#include "platform/ui/Controls.h"
#include "platform/ui/gtk/Artwork.h"
#include "tests/window/WindowTestSupport.h"

using namespace platform::ui;
namespace fs = std::filesystem;

namespace {

const std::string kBundle = std::string(KESTREL_BINARY_DIR) + "/resources";

// Every image name written in the program's sources (the tests and benchmarks aside):
// string literals that name a picture file.
std::set<std::string> imageNamesInSources() {
    std::set<std::string> names;
    const std::regex literal(R"re("([A-Za-z0-9_@ .\-]+\.(png|jpg|jpeg|svg))")re");
    const fs::path root = KESTREL_SOURCE_DIR;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        const std::string leaf = p.filename().string();
        if (it->is_directory()) {
            if (it.depth() == 0 && (leaf == "tests" || leaf == "bench" || leaf == "build" ||
                                    leaf == "scripts" || leaf.starts_with(".")))
                it.disable_recursion_pending();
            continue;
        }
        const std::string ext = p.extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".json" && ext != ".plist")
            continue;
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        for (std::sregex_iterator m(s.begin(), s.end(), literal), end; m != end; ++m)
            names.insert((*m)[1].str());
    }
    return names;
}

// How many pixels of the picture are not transparent, and its size.
struct Drawn {
    int width = 0, height = 0, inked = 0;
};
Drawn look(cairo_surface_t* s) {
    Drawn d;
    if (!s)
        return d;
    d.width = cairo_image_surface_get_width(s);
    d.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
            if (reinterpret_cast<const uint32_t*>(data + y * stride)[x] >> 24 > 128)
                ++d.inked;
    return d;
}

class ArtworkTest : public windowtest::WindowFixture {};

} // namespace

TEST_F(ArtworkTest, EveryImageNamedInTheSourcesIsShownSharpAtTwiceItsSize) {
    const std::set<std::string> names = imageNamesInSources();
    // The scan finds what the interface names (a few that must be among them).
    for (const char* known : {"pause64.png", "house.png", "play@2x.png", "battery100.png"})
        EXPECT_TRUE(names.count(known)) << known;
    ASSERT_GT(names.size(), 30u);
    for (const std::string& name : names) {
        const ArtworkSource source = platform::gtk::findArtwork(name, kBundle);
        EXPECT_NE(source.kind, ArtworkSource::Kind::Nothing) << name << " has no picture";
        // A 48-point control on a screen of twice the density: 96 pixels, drawn at that size
        // (not a small bitmap blown up), with something to see.
        for (int size : {24, 96}) {
            cairo_surface_t* s =
                platform::gtk::renderArtwork(name, kBundle, size, size, Color::rgb(0, 0.48f, 1));
            Drawn d = look(s);
            if (s)
                cairo_surface_destroy(s);
            EXPECT_EQ(std::max(d.width, d.height), size) << name;
            EXPECT_GT(d.inked, size * size / 50) << name << " at " << size << " is empty";
        }
    }
}

TEST_F(ArtworkTest, NamesAreFoundInTheThemeInOurArtworkOrNowhere) {
    auto has = [](const std::string& path) {
        return path == "artwork/folder.svg" || path == "Welcome.m4v.json";
    };
    struct Case {
        const char* name;
        ArtworkSource::Kind kind;
        const char* value;
    } cases[] = {
        {"pause64.png", ArtworkSource::Kind::ThemeIcon, "media-playback-pause-symbolic"},
        {"folder@2x.png", ArtworkSource::Kind::BundleFile, "artwork/folder.svg"},
        {"folder.png", ArtworkSource::Kind::BundleFile, "artwork/folder.svg"},
        {"Welcome.m4v.json", ArtworkSource::Kind::BundleFile, "Welcome.m4v.json"},
        {"/tmp/thumb.jpg", ArtworkSource::Kind::File, "/tmp/thumb.jpg"},
        {"nothing@2x.png", ArtworkSource::Kind::Nothing, ""},
        {"", ArtworkSource::Kind::Nothing, ""},
    };
    for (const auto& c : cases) {
        ArtworkSource s = artworkFor(c.name, has);
        EXPECT_EQ(s.kind, c.kind) << c.name;
        EXPECT_EQ(s.value, c.value) << c.name;
    }
    // What the bundle cannot show is refused, not drawn as something else.
    EXPECT_EQ(platform::gtk::renderArtwork("nothing@2x.png", kBundle, 48, 48, Color::black()),
              nullptr);
    EXPECT_EQ(
        platform::gtk::renderArtwork("/nonexistent/thumb.png", kBundle, 48, 48, Color::black()),
        nullptr);
}

TEST_F(ArtworkTest, ImageButtonsShowTheirIconsInTheWindow) {
    open(kBundle);
    // One icon of the theme in the accent colour, one of ours in its own colours.
    auto home = std::make_shared<Button>(Rect(20, 20, 80, 80));
    home->setImageName("house.png");
    auto folder = std::make_shared<ImageView>(Rect(20, 200, 80, 80), "folder@2x.png");
    model->addSubview(home);
    model->addSubview(folder);
    Image shot = settle();
    auto count = [&](Rect r, windowtest::Rgb want) {
        int n = 0;
        for (double y = r.y(); y < r.y() + r.height(); y += 1)
            for (double x = r.x(); x < r.x() + r.width(); x += 1)
                if (windowtest::near(at(shot, x, y), want, 40))
                    ++n;
        return n;
    };
    EXPECT_GT(count(home->frame(), {0, 122, 255}), 200) << "the home icon in the accent colour";
    EXPECT_GT(count(folder->frame(), {242, 178, 51}), 1000) << "the folder in its yellow";
    // Nothing of them outside their frames.
    EXPECT_EQ(count(Rect(120, 20, 80, 80), {0, 122, 255}), 0);
}
