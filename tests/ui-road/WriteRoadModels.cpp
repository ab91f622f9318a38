// tolvek-road-models FOLDER: writes a model cache that `tolvek-core process` accepts
// (TOLVEK_MODELS_DIRECTORY=FOLDER), made of small generated bundles.
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tests/speech/Diarizer/Offline/SyntheticDiarizer.h"

#include <exception>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tolvek-road-models FOLDER\n";
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        kelvane::oracle::writeModelSet(folder / "parakeet-tdt-0.6b-v3");
        kelvane::testing::writeDiarizerRepository(folder);
    } catch (const std::exception& e) {
        std::cerr << "tolvek-road-models: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
