// The device: kind, orientation, idle timer, battery, system version.
#pragma once

#include <string>

namespace platform {

enum class DeviceKind { Phone, Tablet, Unknown };
enum class Orientation {
    Unknown,
    Portrait,
    PortraitUpsideDown,
    LandscapeLeft,
    LandscapeRight,
    FaceUp,
    FaceDown
};
// Posted on the main loop when the device turns between portrait and landscape.
inline constexpr const char* kOrientationDidChange = "UIDeviceOrientationDidChangeNotification";

enum class BatteryState { Unknown, Unplugged, Charging, Full };

inline bool isLandscape(Orientation o) {
    return o == Orientation::LandscapeLeft || o == Orientation::LandscapeRight;
}
inline bool isPortrait(Orientation o) {
    return o == Orientation::Portrait || o == Orientation::PortraitUpsideDown;
}

class Device {
public:
    virtual ~Device() = default;

    static Device& current();
    static void setCurrent(Device* device);

    virtual DeviceKind kind() const = 0;
    virtual Orientation orientation() const = 0;
    virtual void setOrientation(Orientation orientation) = 0;
    virtual bool idleTimerDisabled() const = 0;
    virtual void setIdleTimerDisabled(bool disabled) = 0;
    // 0…1, or −1 when unknown.
    virtual float batteryLevel() const = 0;
    virtual BatteryState batteryState() const = 0;
    virtual std::string systemVersion() const = 0;
};

// Kind and orientation come from the host's options; the battery from
// /sys/class/power_supply when the machine has one; the version is the kernel's release.
class HostDevice : public Device {
public:
    explicit HostDevice(DeviceKind kind = DeviceKind::Phone,
                        std::string powerSupplyDir = "/sys/class/power_supply");

    DeviceKind kind() const override { return kind_; }
    Orientation orientation() const override { return orientation_; }
    void setOrientation(Orientation orientation) override { orientation_ = orientation; }
    bool idleTimerDisabled() const override { return idleTimerDisabled_; }
    void setIdleTimerDisabled(bool disabled) override { idleTimerDisabled_ = disabled; }
    float batteryLevel() const override;
    BatteryState batteryState() const override;
    std::string systemVersion() const override;

private:
    std::string batteryDir() const;

    DeviceKind kind_;
    std::string powerSupplyDir_;
    Orientation orientation_;
    bool idleTimerDisabled_ = false;
};

} // namespace platform
