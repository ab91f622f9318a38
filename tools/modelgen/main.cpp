// tolvek-modelgen: writes a model bundle from a JSON description.
//   tolvek-modelgen DESCRIPTION.json OUTPUT.mlmodelc [--fault NAME]
//   tolvek-modelgen DESCRIPTION.json OUTPUT.mlpackage --package
#include "tools/modelgen/Description.h"

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    using namespace tolvek::modelgen;
    if (argc < 3) {
        std::cerr << "usage: tolvek-modelgen DESCRIPTION.json OUTPUT [--package | --fault NAME]\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        std::stringstream text;
        text << in.rdbuf();
        ModelBuilder builder = buildFromDescription(text.str());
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
