// Remote control over MPRIS: the application appears on the D-Bus session bus as
// "org.mpris.MediaPlayer2.<name>", so the desktop's media keys, its media controls and
// playerctl can play, pause and skip, and read what plays. The bus is served from a thread
// of its own; events reach the handler on the main run loop.
#pragma once

#include <memory>
#include <string>

#include "platform/remote/RemoteControl.h"

namespace platform {

class MprisRemoteControl : public RemoteControl {
public:
    // Connects to the session bus (or the bus at `busAddress`) and asks for the name; empty
    // (with a log line) when there is no bus. A name already taken by another player gets
    // ".instance<pid>" added.
    static std::shared_ptr<MprisRemoteControl> create(const std::string& name = "kestrel",
                                                      const std::string& busAddress = {});
    ~MprisRemoteControl() override;
    MprisRemoteControl(const MprisRemoteControl&) = delete;
    MprisRemoteControl& operator=(const MprisRemoteControl&) = delete;

    void beginReceiving(Handler handler) override;
    void endReceiving() override;
    void setNowPlaying(const NowPlayingInfo& info) override;
    void setStatus(NowPlayingStatus status) override;
    void setSeekHandler(SeekHandler handler) override;
    void setVolumeHandler(VolumeHandler handler) override;
    void setPositionReader(std::function<double()> reader) override;
    void setVolume(double volume) override;
    void seeked(double seconds) override;

    // The well-known name, once the bus has granted it (empty until then).
    std::string busName() const;
    // Waits until the bus has answered the request for the name; true when it was granted.
    bool waitUntilOwned(double seconds) const;

    struct Impl;

private:
    MprisRemoteControl() = default;
    std::shared_ptr<Impl> impl_;
};

} // namespace platform
