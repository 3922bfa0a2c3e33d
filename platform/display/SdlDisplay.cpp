// The window: an SDL2 window, created on the first present on the presenting thread (all
// SDL calls stay on that thread), showing the picture scaled to the window.
#include <SDL2/SDL.h>

#include "platform/Log.h"
#include "platform/display/Display.h"

namespace platform {

namespace {

class SdlDisplay : public Display {
public:
    ~SdlDisplay() override {
        if (texture_)
            SDL_DestroyTexture(texture_);
        if (renderer_)
            SDL_DestroyRenderer(renderer_);
        if (window_)
            SDL_DestroyWindow(window_);
    }

protected:
    bool show(const DisplayFrame& presented, uint64_t) override {
        // A turned picture is turned back first; its rows then come from the top.
        DisplayFrame turnedBack;
        if (presented.turned)
            turnedBack = presented.upright();
        const DisplayFrame& frame = presented.turned ? turnedBack : presented;
        if (!window_) {
            window_ = SDL_CreateWindow("Kestrel", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       frame.width, frame.height, SDL_WINDOW_RESIZABLE);
            renderer_ = window_ ? SDL_CreateRenderer(window_, -1, 0) : nullptr;
            if (!renderer_) {
                klog("SDL window failed: %s", SDL_GetError());
                return false;
            }
        }
        if (!texture_ || frame.width != w_ || frame.height != h_) {
            if (texture_)
                SDL_DestroyTexture(texture_);
            texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB565,
                                         SDL_TEXTUREACCESS_STREAMING, frame.width, frame.height);
            w_ = frame.width;
            h_ = frame.height;
        }
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
        }
        SDL_UpdateTexture(texture_, nullptr, frame.pixels.data(), frame.width * 2);
        SDL_RenderClear(renderer_);
        // A presented picture's rows come from the bottom.
        SDL_RenderCopyEx(renderer_, texture_, nullptr, nullptr, 0, nullptr,
                         presented.turned ? SDL_FLIP_NONE : SDL_FLIP_VERTICAL);
        SDL_RenderPresent(renderer_);
        return true;
    }

private:
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int w_ = 0, h_ = 0;
};

} // namespace

std::unique_ptr<Display> makeSdlDisplay() {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        return nullptr;
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0 && SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
        return nullptr;
    return std::make_unique<SdlDisplay>();
}

} // namespace platform
