// The companion's metadata path with arbitrary input: the first line is the file name asked
// about, the rest the metadata source's answer. The answer built from them is written out as
// the service sends it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion/Metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string name(input.substr(0, newline));
    std::string_view source =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    companion::NameGuess guess = companion::guessFromName(name);
    auto answer = companion::describe(name, guess);
    companion::mergeSourceAnswer(answer, source);
    (void)answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    for (const auto& g : companion::candidates(name))
        (void)g.displayTitle();
    return 0;
}
