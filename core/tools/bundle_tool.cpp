// Makes the generated parts of the application bundle at build time.
//   bundle_tool template-db <file>      the empty database copied on first launch
//   bundle_tool zip <folder> <archive>  the web pages' archive
//   bundle_tool digest-into <config> <key> <file>
//                                       the file's SHA-256 (hex) under the key of the JSON file
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/Database.h"
#include "core/WebRoot.h"
#include "platform/Text.h"

namespace {

// The page script's digest, which the browser checks the script it fetches against.
int digestInto(const std::string& configPath, const std::string& key, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ifstream configIn(configPath, std::ios::binary);
    nlohmann::json config = nlohmann::json::parse(configIn, nullptr, false);
    if (!in || config.is_discarded() || !config.is_object()) {
        std::fprintf(stderr, "bundle_tool: cannot read %s or %s\n", file.c_str(),
                     configPath.c_str());
        return 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    config[key] = platform::text::toHex({reinterpret_cast<const char*>(digest), length});
    std::ofstream(configPath, std::ios::binary | std::ios::trunc) << config.dump(4) << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string command = argc > 1 ? argv[1] : "";
    std::error_code ec;
    if (command == "template-db" && argc == 3) {
        std::filesystem::remove(argv[2], ec);
        return kestrel::createTemplateDatabase(argv[2]) ? 0 : 1;
    }
    if (command == "zip" && argc == 4) {
        std::filesystem::remove(argv[3], ec);
        return kestrel::zipFolder(argv[2], argv[3]) ? 0 : 1;
    }
    if (command == "digest-into" && argc == 5)
        return digestInto(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: bundle_tool template-db FILE | zip FOLDER ARCHIVE | "
                         "digest-into CONFIG KEY FILE\n");
    return 2;
}
