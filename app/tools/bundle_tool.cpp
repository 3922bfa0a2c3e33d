// Makes the generated parts of the application bundle at build time.
//   bundle_tool template-db <file>      the empty database copied on first launch
//   bundle_tool zip <folder> <archive>  the web pages' archive
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/Database.h"
#include "app/WebRoot.h"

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
    std::fprintf(stderr, "usage: bundle_tool template-db FILE | zip FOLDER ARCHIVE\n");
    return 2;
}
