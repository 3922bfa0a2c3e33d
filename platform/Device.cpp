/*
 * Provides the current device, either the one set by the host or a built-in fallback, and reads
 * battery and kernel details from the system. Battery queries search the power-supply folder
 * afresh on each call, so nothing is cached. Files that cannot be read end up as an unknown level
 * or state.
 */
#include "platform/Device.h"
#include "platform/Text.h"

#include <atomic>
#include <filesystem>
#include <fstream>

#include <sys/utsname.h>

namespace platform {

namespace {
std::atomic<Device*> currentDevice{nullptr};

// A file that cannot be opened yields an empty string, the same as an empty first line.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}
} // namespace

// The fallback is built only when first needed. A device passed to setCurrent() is not owned and
// must outlive its use.
Device& Device::current() {
    if (Device* d = currentDevice.load())
        return *d;
    static HostDevice fallback;
    return fallback;
}

void Device::setCurrent(Device* device) {
    currentDevice.store(device);
}

HostDevice::HostDevice(DeviceKind kind, std::string powerSupplyDir)
    : kind_(kind), powerSupplyDir_(std::move(powerSupplyDir)),
      orientation_(kind == DeviceKind::Tablet ? Orientation::LandscapeLeft
                                              : Orientation::Portrait) {}

std::string HostDevice::batteryDir() const {
    std::error_code ec;
    // With ec given, a missing folder produces an empty loop. The first entry of type "Battery"
    // wins, so further batteries are ignored.
    for (const auto& entry : std::filesystem::directory_iterator(powerSupplyDir_, ec))
        if (readFirstLine(entry.path().string() + "/type") == "Battery")
            return entry.path().string();
    return {};
}

float HostDevice::batteryLevel() const {
    std::string dir = batteryDir();
    if (dir.empty())
        return -1;
    std::string capacity = readFirstLine(dir + "/capacity");
    // The file holds a whole percentage: "85" becomes 0.85. Text that is no number, or one outside
    // 0 to 100, counts as unknown.
    auto percent = text::parseInteger(text::trim(capacity));
    if (!percent || *percent < 0 || *percent > 100)
        return -1;
    return static_cast<float>(*percent) / 100.0f;
}

BatteryState HostDevice::batteryState() const {
    std::string dir = batteryDir();
    if (dir.empty())
        return BatteryState::Unknown;
    std::string status = readFirstLine(dir + "/status");
    if (status == "Charging")
        return BatteryState::Charging;
    if (status == "Full")
        return BatteryState::Full;
    if (status == "Discharging" || status == "Not charging")
        return BatteryState::Unplugged;
    return BatteryState::Unknown;
}

std::string HostDevice::systemVersion() const {
    struct utsname u {};
    if (::uname(&u) != 0)
        return "unknown";
    return u.release;
}

} // namespace platform
