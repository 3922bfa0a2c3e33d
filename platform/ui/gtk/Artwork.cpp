#include "platform/ui/gtk/Artwork.h"

#include <algorithm>
#include <filesystem>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

namespace platform::gtk {

namespace {

GtkIconTheme* iconTheme() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gtk_icon_theme_get_for_display(display) : nullptr;
}

// The theme's file for an icon at about `size` pixels; empty when the theme lacks it.
std::string themeFile(const std::string& icon, int size) {
    GtkIconTheme* theme = iconTheme();
    if (!theme || !gtk_icon_theme_has_icon(theme, icon.c_str()))
        return {};
    GtkIconPaintable* paintable =
        gtk_icon_theme_lookup_icon(theme, icon.c_str(), nullptr, std::max(1, size), 1,
                                   GTK_TEXT_DIR_LTR, static_cast<GtkIconLookupFlags>(0));
    std::string path;
    if (GFile* file = gtk_icon_paintable_get_file(paintable)) {
        if (char* p = g_file_get_path(file)) {
            path = p;
            g_free(p);
        }
        g_object_unref(file);
    }
    g_object_unref(paintable);
    return path;
}

// A pixbuf's pixels as a premultiplied cairo surface; one-colour pictures take `tint`.
cairo_surface_t* toSurface(GdkPixbuf* pixbuf, const ui::Color* tint) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int inStride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* in = gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    unsigned char* out = cairo_image_surface_get_data(s);
    const int outStride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
        const guchar* p = in + static_cast<ptrdiff_t>(y) * inStride;
        auto* row = reinterpret_cast<uint32_t*>(out + static_cast<ptrdiff_t>(y) * outStride);
        for (int x = 0; x < w; ++x, p += channels) {
            uint32_t a = channels == 4 ? p[3] : 255;
            uint32_t r = p[0], g = p[1], b = p[2];
            if (tint) {
                a = a * static_cast<uint32_t>(tint->alpha * 255) / 255;
                r = static_cast<uint32_t>(tint->red * 255);
                g = static_cast<uint32_t>(tint->green * 255);
                b = static_cast<uint32_t>(tint->blue * 255);
            }
            row[x] = (a << 24) | ((r * a / 255) << 16) | ((g * a / 255) << 8) | (b * a / 255);
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

} // namespace

ui::ArtworkSource findArtwork(const std::string& name, const std::string& bundleDir) {
    ui::ArtworkSource source = ui::artworkFor(name, [&](const std::string& path) {
        std::error_code e;
        return std::filesystem::is_regular_file(bundleDir + "/" + path, e);
    });
    if (source.kind == ui::ArtworkSource::Kind::ThemeIcon) {
        GtkIconTheme* theme = iconTheme();
        if (!theme || !gtk_icon_theme_has_icon(theme, source.value.c_str()))
            return {};
    }
    return source;
}

cairo_surface_t* renderArtwork(const std::string& name, const std::string& bundleDir, int width,
                               int height, ui::Color accent) {
    if (width <= 0 || height <= 0)
        return nullptr;
    const ui::ArtworkSource source = findArtwork(name, bundleDir);
    std::string path;
    bool oneColour = false;
    switch (source.kind) {
    case ui::ArtworkSource::Kind::Nothing:
        return nullptr;
    case ui::ArtworkSource::Kind::ThemeIcon:
        path = themeFile(source.value, std::min(width, height));
        oneColour = source.value.ends_with("-symbolic");
        break;
    case ui::ArtworkSource::Kind::BundleFile:
        path = bundleDir + "/" + source.value;
        break;
    case ui::ArtworkSource::Kind::File:
        path = source.value;
        break;
    }
    if (path.empty())
        return nullptr;
    // Vector pictures are drawn at the size asked for; bitmaps are scaled to it.
    GError* error = nullptr;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_file_at_scale(path.c_str(), width, height, TRUE, &error);
    if (!pixbuf) {
        g_clear_error(&error);
        return nullptr;
    }
    const ui::Color tint = source.tint == ui::ArtworkTint::Light ? ui::Color::white()
                           : source.tint == ui::ArtworkTint::Dark
                               ? ui::Color::rgb(0.2f, 0.2f, 0.22f)
                               : accent;
    cairo_surface_t* s = toSurface(pixbuf, oneColour ? &tint : nullptr);
    g_object_unref(pixbuf);
    return s;
}

} // namespace platform::gtk
