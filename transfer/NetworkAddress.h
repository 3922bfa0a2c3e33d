// The address the transfer prompt tells the user to browse to.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

struct NetworkInterface {
    std::string name;
    std::string address; // dotted IPv4
    bool up = false;
    bool loopback = false;
    bool wireless = false;
};

// The machine's IPv4 interfaces, in the order the system lists them.
std::vector<NetworkInterface> ipv4Interfaces();

// The address of a wireless interface when there is one (the last listed wins), else of the
// first non-loopback interface that is up, else "error".
std::string getIPAddress(const std::vector<NetworkInterface>& interfaces);
std::string getIPAddress();

} // namespace kestrel
