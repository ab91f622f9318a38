/*
 * Gathers the segmentation, embedding, PLDA and FBANK models and the PLDA psi vector into one
 * value. load() calls ModelHub twice, because FBANK runs on different compute units, and passes
 * each result through take(). loadPLDAPsi() then reads the parameter file in the repository folder
 * and decodes it from JSON to base64 to bytes to floats. A missing model or tensor throws, so a
 * returned set holds all four models and at least one psi value.
 */
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include "platform/io/FileInput.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelFileLimits.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;

namespace {

// A function-local static is built on first use, and C++ makes that initialization thread-safe.
const AppLogger& offlineModelsLogger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

// Standard base64; characters outside the alphabet (line breaks) are skipped. Nothing
// when the text cannot be decoded.
std::optional<std::vector<uint8_t>> decodeBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<int> sextets;
    size_t padding = 0;
    for (char c : text) {
        // Padding is only counted, since the output length follows from the number of sextets. The
        // count also exposes data that comes after it.
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = value(c);
        if (v < 0) continue;
        if (padding > 0) return std::nullopt; // data after padding
        sextets.push_back(v);
    }
    // Four sextets carry three bytes. A remainder of 2 or 3 still yields 1 or 2 bytes, but a
    // single leftover sextet has only 6 bits and cannot fill one. Absent padding is accepted.
    if (sextets.size() % 4 == 1 || padding > 2) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(sextets.size() * 3 / 4);
    uint32_t buffer = 0;
    int bits = 0;
    // New sextets enter at the right, and `bits` counts those not yet written out. For "TWFu" the
    // first two sextets are 19 and 22, which give 12 bits; the upper 8 form 77 and 4 stay for the
    // next round. The mask strips bits already written, and leftover bits at the end are dropped.
    for (int v : sextets) {
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

// A missing entry and a null pointer both end as modelNotLoaded, reported under the readable
// `name`. The returned pointer shares ownership, so the model outlives the map.
std::shared_ptr<const tolvek::ml::MLModel> take(const ModelHub::LoadedModels& models, const std::string& file, const char* name) {
    auto it = models.find(file);
    if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
    return it->second;
}

} // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

const char* OfflineDiarizerModels::computeUnitsName(MLComputeUnits units) {
    // Without a default label, compilers can warn when a new enumerator is not handled; the return
    // after the switch covers values outside the list.
    switch (units) {
    case MLComputeUnits::cpuOnly: return ".cpuOnly";
    case MLComputeUnits::cpuAndGPU: return ".cpuAndGPU";
    case MLComputeUnits::all: return ".all";
    case MLComputeUnits::cpuAndNeuralEngine: return ".cpuAndNeuralEngine";
    }
    return ".unknown";
}

// Only the compute units are taken from `configuration`. The progress handler is handed to both
// ModelHub calls, so it has to cope with two loads in a row.
OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& from,
                                                  const std::optional<tolvek::ml::MLModelConfiguration>& configuration,
                                                  const DownloadProgressHandler& progressHandler) {
    const fs::path directory = from ? *from : defaultModelsDirectory();
    offlineModelsLogger().info("Loading offline diarization models from " + directory.string());
    const auto started = std::chrono::steady_clock::now();
    const MLComputeUnits units = configuration ? configuration->computeUnits : MLComputeUnits::all;
    namespace names = ModelNames::OfflineDiarizer;

    const auto main = ModelHub::loadModels(Repo::diarizer, {names::segmentationFile, names::embeddingFile, names::pldaRhoFile},
                                           directory, units, "offline", DownloadConfig::defaultConfig(), progressHandler);
    OfflineDiarizerModels models;
    models.segmentationModel = take(main, names::segmentationFile, "Segmentation");
    models.embeddingModel = take(main, names::embeddingFile, "Embedding");
    models.pldaRhoModel = take(main, names::pldaRhoFile, "PldaRho");
    // loadModels() takes one compute unit setting per call, so FBANK needs a call of its own to
    // stay on the CPU whatever the caller chose.
    const auto fbank = ModelHub::loadModels(Repo::diarizer, {names::fbankFile}, directory, MLComputeUnits::cpuOnly, "offline",
                                            DownloadConfig::defaultConfig(), progressHandler);
    models.fbankModel = take(fbank, names::fbankFile, "FBank");
    models.pldaPsi = loadPLDAPsi(directory / Repo(Repo::diarizer).folderName());
    // Measured from the start of load(), so both ModelHub calls and the psi file are included.
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.3f", models.compilationDuration);
    offlineModelsLogger().info(std::string("Offline diarization models ready (compile: ") + seconds +
                               "s, computeUnits: segmentation/embedding/plda=" + computeUnitsName(units) +
                               ", fbank=" + computeUnitsName(MLComputeUnits::cpuOnly) + ")");
    return models;
}

// Expects the text at tensors.psi.data_base64. A missing file, a wrong structure or undecodable
// base64 raises processingFailed, while a file that exists but cannot be read raises
// std::system_error.
std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& repositoryFolder) {
    const fs::path file = repositoryFolder / ModelNames::OfflineDiarizer::pldaParameters;
    std::error_code error;
    // Links are not followed here, so a dangling one passes this test and fails at the read below.
    if (!fs::exists(fs::symlink_status(file, error))) {
        throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + repositoryFolder.string());
    }
    tolvek::io::FileReadFailure failure;
    const std::optional<std::string> contents = tolvek::io::readWholeFile(file, ModelFileLimits::table, &failure);
    if (!contents) throw std::system_error(failure.reason, "Could not read " + file.string() + " (" + failure.description + ")");
    const auto json = nlohmann::json::parse(*contents); // a parse error passes through unchanged

    const auto failed = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    // operator[] on a const JSON object is undefined for a missing key, so contains() has to come
    // first at each level.
    if (!json.is_object() || !json.contains("tensors") || !json["tensors"].is_object()) throw failed();
    const auto& tensors = json["tensors"];
    if (!tensors.contains("psi") || !tensors["psi"].is_object()) throw failed();
    const auto& psi = tensors["psi"];
    if (!psi.contains("data_base64") || !psi["data_base64"].is_string()) throw failed();
    const auto bytes = decodeBase64(psi["data_base64"].get<std::string>());
    if (!bytes) throw failed();
    // Fewer than four bytes cannot hold a float. Text without base64 characters also ends here,
    // because it decodes to an empty vector and not to nullopt.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    // The division rounds down, so 10 bytes give 2 values.
    std::vector<double> values(bytes->size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        // Starting from the highest byte makes the result independent of the host's byte order: 00
        // 00 80 3F becomes 0x3F800000, which is 1.0f.
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | (*bytes)[i * 4 + static_cast<size_t>(b)]; // little-endian
        values[i] = static_cast<double>(std::bit_cast<float>(bits));
    }
    return values;
}

} // namespace kelvane
