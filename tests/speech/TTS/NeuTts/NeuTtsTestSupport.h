#pragma once

#include "support/NeuTtsFixtures.h"
#include "speech/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.h"

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace kelvane::testing::neutts {

// A folder of its own per test program and name, removed at the end.
struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(const std::string& name) {
        path = std::filesystem::temp_directory_path() / ("neutts-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

// A tokenizer read from this JSON text.
inline std::shared_ptr<NeuTtsBpeTokenizer> tokenizerFrom(const std::string& json, const std::string& name = "tokenizer") {
    TempFolder folder(name);
    writeText(folder.path / "tokenizer.json", json);
    return std::make_shared<NeuTtsBpeTokenizer>(folder.path / "tokenizer.json");
}

// The fixture tokenizer, read once per program (about 3 MB of JSON).
inline const NeuTtsBpeTokenizer& fixtureTokenizer() {
    static const auto tokenizer = tokenizerFrom(tokenizerJson(), "fixture-tokenizer");
    return *tokenizer;
}

} // namespace kelvane::testing::neutts
