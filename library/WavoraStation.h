// One station of the radio edition's station screen.
#pragma once

#include <string>

namespace kestrel {

struct WavoraStation {
    WavoraStation(std::string stream, std::string name, std::string logo, std::string colour,
                  std::string key)
        : stream(std::move(stream)), name(std::move(name)), logo(std::move(logo)),
          colour(std::move(colour)), key(std::move(key)) {}
    // The stream's address.
    std::string stream;
    // The name on its tile.
    std::string name;
    // The logo's address or name.
    std::string logo;
    // Hexadecimal RGB, with or without a leading "#".
    std::string colour;
    // The station's identifier.
    std::string key;
};

} // namespace kestrel
