// The files of a downloaded model folder that the speech engines read themselves, for the
// model parser fuzzer: a file's bytes are put in an in-memory file and read through its path.
// Whatever a file says, reading it and making what it sizes must stay small: the arrays a
// streaming recognizer makes from its metadata are made here whenever the metadata passes
// the checks against models of the test sets' shapes, so a check that lets through too much
// shows as an allocation past the fuzzer's limit.
#include "tools/fuzz/ModelFolderFiles.h"

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneVoicePack.h"
#include "speech/TTS/Shared/KokoroAneError.h"

#include <nlohmann/json.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::fuzz {

namespace {

using ml::MLFeatureDescription;
using ml::MLModel;
using ml::MLModelDescription;
using ml::MLMultiArrayConstraint;
using ml::MLMultiArrayDataType;
using ml::MLMultiArrayShapeConstraint;

// One in-memory file, emptied and filled anew for every input.
const std::filesystem::path& memoryFile(const std::uint8_t* data, std::size_t size, std::uint64_t length) {
    static const int fd = ::memfd_create("model-folder-file", MFD_CLOEXEC);
    static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::ftruncate(fd, static_cast<off_t>(length)) != 0)
        std::abort();
    return path;
}

// A model that only describes its inputs: `flexibleLast` leaves the last dimension of the
// first input open from its default size on.
std::shared_ptr<const MLModel> describing(const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& inputs,
                                          bool flexibleLast = false) {
    MLModelDescription description;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& [name, shape] = inputs[i];
        MLMultiArrayConstraint constraint;
        constraint.shape = shape;
        constraint.defaultShape = shape;
        if (flexibleLast && i == 0) {
            constraint.shape.back() = 0;
            constraint.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
            for (const std::int64_t d : shape) constraint.shapeConstraint.sizeRangeForDimension.push_back({d, d});
            constraint.shapeConstraint.sizeRangeForDimension.back().upperBound = -1;
        }
        description.inputDescriptionsByName[name] = MLFeatureDescription{name, ml::MLFeatureType::multiArray, false, constraint};
        description.inputOrder.push_back(name);
    }
    return MLModel::scripted(std::move(description), [](const ml::MLFeatureProvider&, ml::MLState*) { return nullptr; });
}

// Makes every array the configuration sizes, as a stream would.
template <class Config>
void makeArrays(const Config& config) {
    for (const auto& array : config.sizedArrays()) ml::MLMultiArray(array.shape, MLMultiArrayDataType::float32);
}

void englishMetadata(const std::filesystem::path& file) {
    static const auto encoder =
        describing({{"mel", {1, 128, 65}}, {"cache_channel", {1, 2, 3, 4}}, {"cache_time", {1, 2, 4, 2}}}, true);
    static const auto decoder = describing({{"h_in", {2, 1, 16}}, {"c_in", {2, 1, 16}}});
    const kelvane::NemotronStreamingConfig config(file);
    config.validate();
    config.requireTakenBy({encoder.get(), decoder.get()});
    makeArrays(config);
}

void multilingualMetadata(const std::filesystem::path& file) {
    static const auto encoder = describing({{"mel", {1, 128, 65}}, {"cache_channel", {1, 2, 3, 4}}, {"cache_time", {1, 2, 4, 2}}});
    static const auto decoder = describing({{"h_in", {2, 1, 640}}, {"c_in", {2, 1, 640}}});
    static const auto joint = describing({{"encoder", {1, 16, 1}}, {"decoder", {1, 640, 1}}});
    const kelvane::NemotronMultilingualStreamingConfig config(file);
    config.validate();
    config.requireTakenBy({encoder.get(), decoder.get(), joint.get()});
    makeArrays(config);
    config.promptId(std::string("en_US"));
}

} // namespace

void fuzzModelFolderFile(int selector, const std::uint8_t* data, std::size_t size) {
    try {
        if (selector == metadataSelector) {
            englishMetadata(memoryFile(data, size, size));
        } else if (selector == multilingualMetadataSelector) {
            multilingualMetadata(memoryFile(data, size, size));
        } else if (selector == voicePackSelector && size >= 8) {
            // The file's length (up to a terabyte, holes past the bytes given), then its first bytes.
            std::uint64_t length = 0;
            std::memcpy(&length, data, sizeof length);
            length = std::min(length, std::uint64_t{1} << 40);
            const auto pack =
                kelvane::KokoroAneVoicePack::load(memoryFile(data + 8, std::min<std::uint64_t>(size - 8, length), length));
            pack.slice(static_cast<long long>(length % 1024));
        }
    } catch (const kelvane::ASRError&) {
    } catch (const kelvane::KokoroAneError&) {
    } catch (const nlohmann::json::exception&) {
    } catch (const std::filesystem::filesystem_error&) {
    }
}

} // namespace tolvek::fuzz
