/*
 * Loads the streaming Sortformer model, from a local package or through the model hub, and runs
 * single inference steps on it. Both loading paths pick compute units by the same rule unless the
 * caller names them, time the work and end in the constructor, which allocates the input arrays in
 * the configuration's shapes. runMainModel refills those arrays on each step, passes them to the
 * model by name and copies the outputs into plain vectors. The arrays are thus shared mutable
 * state behind a const method, and steps have to run one after another.
 */
#include "speech/Diarizer/Sortformer/SortformerLogText.h"
#include "speech/Shared/Elapsed.h"
#include "speech/Diarizer/Sortformer/SortformerModels.h"

#include "speech/Diarizer/Sortformer/SortformerError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/Download/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kelvane {

namespace fs = std::filesystem;
using tolvek::ml::MLComputeUnits;
using tolvek::ml::MLFeatureValue;
using tolvek::ml::MLModel;
using tolvek::ml::MLMultiArray;
using tolvek::ml::MLMultiArrayDataType;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

std::string caseName(ModelNames::Sortformer::Variant variant) {
    using V = ModelNames::Sortformer::Variant;
    // There is no default label, so a compiler can warn when a new variant is missing here. A
    // value outside the enum falls through to the empty string.
    switch (variant) {
    case V::fastV2: return "fastV2";
    case V::fastV2_1: return "fastV2_1";
    case V::balancedV2: return "balancedV2";
    case V::balancedV2_1: return "balancedV2_1";
    case V::highContextV2: return "highContextV2";
    case V::highContextV2_1: return "highContextV2_1";
    case V::efficientV2_1: return "efficientV2_1";
    }
    return {};
}

// Decimal digits with an optional sign; nothing on anything else or on overflow.
std::optional<int64_t> parseDecimal(const std::string& text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    // Refuses empty text and a sign with no digits after it.
    if (at == text.size()) return std::nullopt;
    // Accumulated as a negative number, which reaches the type's minimum too.
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. At value
        // -922337203685477580 a digit 8 still passes and gives the type's minimum; for a digit 9
        // the bound truncates to -922337203685477579, so the value lies below it and the text is
        // refused.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart: "-9223372036854775808" parses, the same digits
    // without the sign do not.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -value;
}

// Copies `values` flat into the array (innermost dimensions are multiples of the stride
// padding) and zeroes the rest.
void pack(const MLMultiArray& array, std::span<const float> values) {
    float* data = static_cast<float*>(array.dataPointer());
    const auto count = static_cast<size_t>(array.count());
    const size_t n = std::min(values.size(), count);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n) std::memcpy(data, values.data(), n * sizeof(float));
    // The arrays are reused from step to step, so without this a shorter input would leave the
    // previous step's values behind it.
    std::fill(data + n, data + count, 0.0f);
}

// Lengths are 64-bit in the callers but int32 in the model's inputs. The range is checked before
// narrowing, so an oversized length throws instead of wrapping to a wrong one.
void storeLength(const MLMultiArray& array, int64_t length) {
    if (length < std::numeric_limits<int32_t>::min() || length > std::numeric_limits<int32_t>::max())
        throw SortformerError::invalidState("length " + std::to_string(length) + " does not fit in 32 bits");
    *static_cast<int32_t*>(array.dataPointer()) = static_cast<int32_t>(length);
}

// A missing name, a value that is not an array and an array of another element type all give
// nothing, which lets runMainModel try its alternatives in turn without telling these cases apart.
std::optional<MLMultiArray> arrayOf(const tolvek::ml::MLFeatureProvider& output, const std::string& name, MLMultiArrayDataType type) {
    auto value = output.featureValue(name);
    if (!value) return std::nullopt;
    auto array = value->multiArrayValue();
    if (!array || array->dataType() != type) return std::nullopt;
    return array;
}

} // namespace

// The shapes come from the configuration alone; the model is not consulted. The configuration
// therefore has to be the one the model was built for, and embeddedConfig() gives the model's own
// declared chunking to compare with. The optimizer is created in the initializer list because the
// body needs it to make the arrays.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<MLModel> main, double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    const auto f32 = MLMultiArrayDataType::float32, i32 = MLMultiArrayDataType::int32;
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, f32);
    fifoArray_ = memoryOptimizer_->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, f32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, f32);
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, i32);
}

// sysconf reports failure as -1, which becomes 0 here. recommendedComputeUnits then treats the
// machine as one with little memory. Widening both factors before the product keeps it in 64 bits
// where long is 32 bits.
uint64_t SortformerModels::physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

MLComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config, std::optional<uint64_t> physicalMemoryBytes) {
    using V = ModelNames::Sortformer::Variant;
    // True only when a variant is set, so the dereference in the warning below relies on the early
    // return for other heads.
    const bool largeHead =
        config.modelVariant && (*config.modelVariant == V::highContextV2 || *config.modelVariant == V::highContextV2_1);
    if (!largeHead || config.precision != ModelNames::Sortformer::ModelPrecision::fp16) return MLComputeUnits::all;
    // Bytes to GiB: 6442450944 / 1073741824 = 6.0, which selects the CPU for a large fp16 head.
    // Exactly 8.0 still gets all units.
    const double gibibytes = static_cast<double>(physicalMemoryBytes.value_or(physicalMemory())) / 1073741824.0;
    if (gibibytes >= 8.0) return MLComputeUnits::all;
    logger().warning("Loading large fp16 " + caseName(*config.modelVariant) + " head on " + sortformerDecimals(gibibytes, 1) +
                     "GB device with .cpuOnly to avoid the multi-minute ANE compile hang" +
                     ". Use SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass computeUnits "
                     "explicitly to override.");
    return MLComputeUnits::cpuOnly;
}

// Only the presence of CI counts, not its value, so CI=false also selects CPU and Neural Engine.
tolvek::ml::MLModelConfiguration SortformerModels::defaultConfiguration() {
    return MLModelConfigurationUtils::defaultConfiguration(std::getenv("CI") ? MLComputeUnits::cpuAndNeuralEngine
                                                                             : MLComputeUnits::all);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<MLComputeUnits> computeUnits) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = std::chrono::steady_clock::now();
    logger().info("Compiling main model...");
    const MLComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
    tolvek::ml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    // Compilation and loading both happen inside this call, so the duration stored below covers
    // the two together. Warnings from the loader go to this class's log.
    auto model = MLModel::loadPackage(mainModelPath, configuration, [](const std::string& why) { logger().warning(why); });
    logger().info("Loaded main Sortformer model (computeUnits=" + std::to_string(static_cast<int>(units)) + ")");
    const double duration = secondsSince(start);
    logger().info("Models loaded in " + sortformerDecimals(duration, 2) + "s");
    return SortformerModels(config, std::move(model), duration);
}

// Turns the file system's refusal into a SortformerError, so callers handle it like other load
// failures. Other exception types pass through unchanged.
void SortformerModels::requireRepositoryFolder(const fs::path& root) {
    const Repo repo(Repo::sortformer);
    try {
        ModelCache::requireRepositoryFolder(root / repo.folderName(), repo, root);
    } catch (const fs::filesystem_error& refused) {
        throw SortformerError::modelLoadFailed(refused.what());
    }
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config, const std::optional<fs::path>& cacheDirectory,
                                                       std::optional<MLComputeUnits> computeUnits,
                                                       const DownloadProgressHandler& progressHandler) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = std::chrono::steady_clock::now();
    const fs::path root = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    // The variant supplies the file name to fetch, so a configuration without one cannot be
    // downloaded. This is settled before the folder check and the download.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    // Must come before loadModels, which may write into this folder; checking afterwards would be
    // too late to leave the disk untouched.
    requireRepositoryFolder(root);
    const Repo repo(Repo::sortformer);
    const std::string modelName = config.modelVariant->fileName(config.precision);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + modelName + "...");
    const MLComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
    auto loaded = ModelHub::loadModels(repo, {modelName}, root, units, modelName, DownloadConfig::defaultConfig(), progressHandler);
    const auto found = loaded.find(modelName);
    // The result is keyed by the file name requested above. A missing entry and a null model count
    // as the same failure.
    if (found == loaded.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    // Includes the download when one took place, so compilationDuration() can be far longer here
    // than for a local load.
    const double duration = secondsSince(start);
    logger().info("Sortformer models loaded from HuggingFace in " + sortformerDecimals(duration, 2) + "s");
    return SortformerModels(config, found->second, duration);
}

// All five keys must be present and readable. One missing or malformed entry gives nothing at all,
// so a caller never sees a configuration partly filled with defaults.
std::optional<SortformerModels::EmbeddedConfig> SortformerModels::parseEmbeddedConfig(
    const std::optional<std::map<std::string, std::string>>& metadata) {
    if (!metadata) return std::nullopt;
    int64_t values[5];
    // The order must match the field order of EmbeddedConfig, because the values are handed over
    // by position at the end. Swapping two keys would still compile and exchange their meanings.
    const char* keys[5] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
    for (int i = 0; i < 5; ++i) {
        const auto entry = metadata->find(keys[i]);
        if (entry == metadata->end()) return std::nullopt;
        const auto value = parseDecimal(entry->second);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    return parseEmbeddedConfig(mainModel_->modelDescription().creatorDefinedMetadata);
}

// The lengths count frames while the spans count floats: 2 valid FIFO frames of 512 values are
// 1024 floats with fifoLength 2. The two are not checked against each other, so the caller has to
// keep them in step.
SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int64_t chunkLength,
                                                                 std::span<const float> spkcache, int64_t spkcacheLength,
                                                                 std::span<const float> fifo, int64_t fifoLength,
                                                                 const SortformerConfig&) const {
    pack(chunkArray_, chunk);
    pack(fifoArray_, fifo);
    pack(spkcacheArray_, spkcache);
    // The arrays have a fixed size, so the model cannot tell zero padding from real frames by
    // shape; these lengths mark where the valid frames end.
    storeLength(chunkLengthArray_, chunkLength);
    storeLength(fifoLengthArray_, fifoLength);
    storeLength(spkcacheLengthArray_, spkcacheLength);
    const tolvek::ml::MLDictionaryFeatureProvider input(std::map<std::string, MLFeatureValue>{
        {"chunk", MLFeatureValue(chunkArray_)},
        {"chunk_lengths", MLFeatureValue(chunkLengthArray_)},
        {"spkcache", MLFeatureValue(spkcacheArray_)},
        {"spkcache_lengths", MLFeatureValue(spkcacheLengthArray_)},
        {"fifo", MLFeatureValue(fifoArray_)},
        {"fifo_lengths", MLFeatureValue(fifoLengthArray_)},
    });
    const auto output = mainModel_->prediction(input);

    const auto f32 = MLMultiArrayDataType::float32;
    MainModelOutput result;
    // The second name is tried when the first is absent and also when it is not float32.
    auto preds = arrayOf(*output, "speaker_preds_out", f32);
    if (!preds) preds = arrayOf(*output, "speaker_preds", f32);
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    result.predictions = preds->toFloats();

    auto lengths = arrayOf(*output, "chunk_pre_encoder_lengths_out", MLMultiArrayDataType::int32);
    // An empty array counts as missing too, since front() below needs at least one element.
    if (!lengths || lengths->count() == 0) lengths = arrayOf(*output, "chunk_pre_encoder_lengths", MLMultiArrayDataType::int32);
    if (!lengths || lengths->count() == 0)
        throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    result.chunkLength = lengths->toInt32s().front();

    auto embs = arrayOf(*output, "chunk_pre_encoder_embs_out", f32);
    if (!embs) embs = arrayOf(*output, "chunk_pre_encoder_embs", f32);
    // Half precision is the last resort and is accepted under the "_out" name alone. The result
    // holds 32-bit floats either way, so callers need not know which output was used.
    if (!embs) embs = arrayOf(*output, "chunk_pre_encoder_embs_out", MLMultiArrayDataType::float16);
    if (!embs) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    result.chunkEmbeddings = embs->toFloats();
    return result;
}

} // namespace kelvane
