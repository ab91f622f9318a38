// tolvek-modelgen: writes a model bundle from a JSON description.
//   tolvek-modelgen DESCRIPTION.json OUTPUT.mlmodelc [--fault NAME]
//   tolvek-modelgen DESCRIPTION.json OUTPUT.mlpackage --package
//   tolvek-modelgen --batch LIST
// LIST holds one "DESCRIPTION.json<TAB>OUTPUT.mlmodelc" pair per line; each bundle is
// written as by a run of its own, and standard output gets one line per pair, "ok" or
// "error: MESSAGE", in the list's order. Hundreds of small bundles then cost one start of
// the program (slow under the sanitizers) instead of one each.
#include "platform/io/FileInput.h"
#include "tools/modelgen/Description.h"

#include <fstream>
#include <iostream>

namespace {

using namespace tolvek::modelgen;

ModelBuilder builderFrom(const std::string& descriptionPath) {
    const std::optional<std::string> text = tolvek::io::readWholeFile(descriptionPath);
    if (!text) throw std::runtime_error("cannot read " + descriptionPath);
    return buildFromDescription(*text);
}

int runBatch(const std::string& listPath) {
    std::ifstream list(listPath);
    if (!list) {
        std::cerr << "tolvek-modelgen: cannot read " << listPath << "\n";
        return 1;
    }
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty()) continue;
        const auto tab = line.find('\t');
        try {
            if (tab == std::string::npos) throw std::runtime_error("no tab in list line: " + line);
            builderFrom(line.substr(0, tab)).write(line.substr(tab + 1), BundleFault::none);
            std::cout << "ok\n";
        } catch (const std::exception& e) {
            std::string message = e.what();
            for (char& c : message)
                if (c == '\n') c = ' ';
            std::cout << "error: " << message << "\n";
        }
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--batch") return runBatch(argv[2]);
    if (argc < 3) {
        std::cerr << "usage: tolvek-modelgen DESCRIPTION.json OUTPUT [--package | --fault NAME]\n"
                     "       tolvek-modelgen --batch LIST\n";
        return 2;
    }
    try {
        ModelBuilder builder = builderFrom(argv[1]);
        bool package = false;
        BundleFault fault = BundleFault::none;
        for (int i = 3; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--package") package = true;
            else if (arg == "--fault" && i + 1 < argc) fault = faultFromName(argv[++i]);
            else throw std::runtime_error("unknown option " + arg);
        }
        if (package) builder.writePackage(argv[2]);
        else builder.write(argv[2], fault);
    } catch (const std::exception& e) {
        std::cerr << "tolvek-modelgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
