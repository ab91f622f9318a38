/*
 * Loads the PocketTTS constants and voices from a model directory and checks their shape before
 * handing them on. load() gathers the float tables, the tokenizer and one optional embedding into
 * a bundle. loadVoice() reduces the requested name to a file name, has parseSafetensors() index
 * that file's tensors, and copies the per-layer caches and offsets into a snapshot. Content that
 * does not fit is reported as LoadError, while read failures in readFile() surface as
 * std::system_error. Apart from the logger no state is kept between calls, so each call reads its
 * files again.
 */
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"

#include "platform/io/FileInput.h"
#include "platform/ml/MLMultiArray.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/ModelNames.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/Shared/StringUtils.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/Shared/TtsText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

namespace kelvane::PocketTtsConstantsLoader {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// Reads a whole file of at most the given limit. The error text says whether opening or reading
// failed and carries the file name without its directory.
std::vector<std::uint8_t> readFile(const fs::path& path, std::uint64_t limit) {
    tolvek::io::FileReadFailure failure;
    const std::optional<std::string> bytes = tolvek::io::readWholeFile(path, limit, &failure);
    if (!bytes) {
        const char* verb = failure.stage == tolvek::io::FileReadFailure::Stage::open ? "cannot open " : "cannot read ";
        throw std::system_error(failure.reason, verb + path.filename().string() + " (" + failure.description + ")");
    }
    return {bytes->begin(), bytes->end()};
}

// The caller must guarantee count * 4 readable bytes. Copying bytewise matters because the source
// may be unaligned: tensor data starts wherever the safetensors header ends. The zero check avoids
// handing memcpy the null pointer an empty vector may give.
std::vector<float> floatsOf(const std::uint8_t* data, std::size_t count) {
    std::vector<float> values(count);
    if (count) std::memcpy(values.data(), data, count * sizeof(float)); // little-endian files on little-endian hosts
    return values;
}

// For tables whose length is fixed by the model. The count is checked twice: on the size reported
// before the read, and on the bytes that actually arrived.
std::vector<float> loadFloatArray(const fs::path& path, std::int64_t expectedCount, const std::string& name) {
    if (!fs::exists(path)) throw LoadError::fileNotFound(name);
    // Its size is known: a file of another size is refused before a byte is read.
    const std::string bytes = tolvek::io::readFileOfCheckedSize(path, [&](std::uint64_t size) {
        const auto count = static_cast<std::int64_t>(size / 4);
        if (count != expectedCount) throw LoadError::invalidSize(name, expectedCount, count);
    });
    const auto count = static_cast<std::int64_t>(bytes.size() / 4);
    if (count != expectedCount) throw LoadError::invalidSize(name, expectedCount, count); // it shrank meanwhile
    return floatsOf(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() / 4);
}

// For tables with a known row width but a free number of rows. With rows of 4, 12 floats pass as
// three rows and 10 are refused. The error then reports the row size as the expected value, not a
// total.
std::vector<float> loadFloatArrayMultipleOf(const fs::path& path, std::int64_t rowSize, const std::string& name) {
    if (!fs::exists(path)) throw LoadError::fileNotFound(name);
    const std::vector<std::uint8_t> bytes = readFile(path, ModelFileLimits::table);
    const auto count = static_cast<std::int64_t>(bytes.size() / 4);
    // The explicit size test is needed because a count of 0 is a multiple of every row size and
    // would pass as an empty table.
    if (bytes.size() < 4 || count % rowSize != 0) throw LoadError::invalidSize(name, rowSize, count);
    return floatsOf(bytes.data(), bytes.size() / 4);
}

// Only absence is tolerated. A file that exists with the wrong size still throws, and load() then
// fails as a whole.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const fs::path& constants) {
    const fs::path path = constants / "bos_before_voice.bin";
    if (!fs::exists(path)) {
        logger().debug("PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
                       "language pack is updated");
        return std::nullopt;
    }
    return loadFloatArray(path, PocketTtsConstants::embeddingDim, "bos_before_voice");
}

// One entry of the header. parseSafetensors() stores it only once its span is known to lie between
// the end of the header and the end of the file, so readers may index by byteOffset and byteCount
// directly.
struct SafetensorsTensor {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0; // absolute position in the file
    std::int64_t byteCount = 0;
};

// Accepts a whole number written as a float, so 2.0 gives 2, while 2.5, strings and other types
// give nothing.
std::optional<std::int64_t> integerOf(const nlohmann::ordered_json& value) {
    if (value.is_number_integer()) {
        // Without this test an unsigned value above INT64_MAX would come out negative after the
        // conversion.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range tests must come first, since casting a double outside the 64-bit range is
        // undefined. The bounds sit just inside 2^63, about 9.223e18, and NaN fails them as well.
        if (d >= -9.2e18 && d <= 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// The layout is an 8-byte length n, n bytes of JSON, then the data, to which the offsets are
// relative. With n = 100 the data starts at 108, so data_offsets [0, 8] gives byteOffset 108 and
// byteCount 8. One malformed entry rejects the whole file, even if the caller would not use that
// tensor.
std::map<std::string, SafetensorsTensor> parseSafetensors(const std::vector<std::uint8_t>& data, const std::string& fileLabel) {
    const std::string label = fileLabel + ".safetensors: ";
    const auto fileSize = static_cast<std::int64_t>(data.size());
    if (data.size() < 8) throw LoadError::invalidSize(label + "too small", 8, fileSize);
    std::uint64_t headerLength = 0;
    // The length is little-endian, so the loop starts at the highest byte: 10 01 followed by zeros
    // gives 0x0110 = 272.
    for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | data[static_cast<std::size_t>(i)];
    // Has to precede the cast, which would turn such a length into a negative n that passes the
    // next check.
    if (headerLength > static_cast<std::uint64_t>(INT64_MAX))
        throw LoadError::invalidSize(label + "header length " + std::to_string(headerLength) + " exceeds Int.max", INT64_MAX,
                                     fileSize);
    const auto n = static_cast<std::int64_t>(headerLength);
    // Comparing against fileSize - 8 avoids computing 8 + n before n is known to be small. The
    // subtraction cannot go negative, as shorter files were refused above.
    if (n > fileSize - 8) throw LoadError::invalidSize(label + "header overflow", fileSize, n);
    nlohmann::ordered_json header;
    try {
        header = nlohmann::ordered_json::parse(data.begin() + 8, data.begin() + 8 + n);
    } catch (const nlohmann::json::exception& error) {
        throw LoadError::malformed(label + "header JSON parse failed: " + error.what());
    }
    if (!header.is_object()) throw LoadError::malformed(label + "header is not a JSON object");
    const std::int64_t dataStart = 8 + n;
    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto& [key, entry] : header.items()) {
        // The metadata entry describes no tensor, and values that are not objects are passed over
        // in the same way.
        if (key == "__metadata__" || !entry.is_object()) continue;
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() || offsets == entry.end() ||
            !offsets->is_array() || offsets->size() != 2)
            throw LoadError::malformed(label + "malformed entry '" + key + "'");
        SafetensorsTensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            const auto value = integerOf(dimension);
            if (!value) throw LoadError::malformed(label + "bad shape for '" + key + "'");
            tensor.shape.push_back(*value);
        }
        const auto begin = integerOf((*offsets)[0]);
        const auto end = integerOf((*offsets)[1]);
        if (!begin || !end) throw LoadError::malformed(label + "bad offsets for '" + key + "'");
        // This and the next two checks work together: begin <= end, begin >= 0 and end within the
        // data section put both ends in range and keep byteCount from being negative.
        if (*end < *begin) throw LoadError::invalidSize(label + "negative span for '" + key + "'", *begin, *end);
        // A begin before the data section would point into the header (or before the file).
        if (*begin < 0) throw LoadError::invalidSize(label + "negative offset for '" + key + "'", 0, *begin);
        // Written as a subtraction because dataStart + end could overflow for a huge end;
        // dataStart is already known not to exceed fileSize.
        if (*end > fileSize - dataStart) {
            // Used only in the error text, and held at INT64_MAX where the sum would overflow.
            const std::int64_t reach = *end > INT64_MAX - dataStart ? INT64_MAX : dataStart + *end;
            throw LoadError::invalidSize(label + "tensor '" + key + "' overflows file", fileSize, reach);
        }
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors[key] = std::move(tensor);
    }
    return tensors;
}

// Gives the indices in ascending order for error messages, such as "[0, 1, 3]", and "[]" for none.
std::string listText(const std::set<int>& values) {
    std::string out = "[";
    for (auto it = values.begin(); it != values.end(); ++it) out += (it == values.begin() ? "" : ", ") + std::to_string(*it);
    return out + "]";
}

// Collects the cache and offset tensors by layer index, checks that they pair up and run from 0
// without a gap, then copies them layer by layer. The snapshot owns its copies, because the file's
// bytes are released on return.
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const fs::path& path, const std::string& voiceName) {
    const std::vector<std::uint8_t> data = readFile(path, ModelFileLimits::voice);
    const std::map<std::string, SafetensorsTensor> tensors = parseSafetensors(data, voiceName);
    const std::string label = voiceName + ".safetensors: ";
    static const std::string prefix = "transformer.layers.";
    // These point into the tensors map, which must stay alive and unchanged until the copying loop
    // ends.
    std::map<int, const SafetensorsTensor*> caches, offsets;
    for (const auto& [name, tensor] : tensors) {
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t dot = rest.find('.');
        const std::string digits = rest.substr(0, dot);
        // Names without a plain decimal index are ignored. At most nine digits means at most
        // 999,999,999, which fits an int, so std::stoi below cannot throw.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 9)
            continue;
        const int index = std::stoi(digits);
        const std::string remainder = dot == std::string::npos ? "" : rest.substr(dot);
        if (remainder == ".self_attn/cache") caches[index] = &tensor;
        else if (remainder == ".self_attn/offset") offsets[index] = &tensor;
    }
    if (caches.empty()) throw LoadError::invalidSize(label + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::set<int> cacheIndices, offsetIndices;
    for (const auto& entry : caches) cacheIndices.insert(entry.first);
    for (const auto& entry : offsets) offsetIndices.insert(entry.first);
    // Equal sets are what allow the later offsets.at(i) to succeed for every cache.
    if (cacheIndices != offsetIndices)
        throw LoadError::malformed(label + "cache/offset layer indices differ (caches: " + listText(cacheIndices) +
                                   ", offsets: " + listText(offsetIndices) + ")");
    // The set is sorted, so each index must equal its position. Indices 0, 1, 3 fail at position
    // 2, reported as a gap at 2. Passing also proves that layer 0 exists, which caches.at(0)
    // relies on.
    int j = 0;
    for (int index : cacheIndices) {
        if (index != j)
            throw LoadError::invalidSize(label + "layer indices not contiguous (gap at " + std::to_string(j) + ")", j, index);
        ++j;
    }
    const std::vector<std::int64_t>& shape0 = caches.at(0)->shape;
    // Only the third dimension may vary, and it becomes cacheSeqLen, hence the INT_MAX bound
    // before the narrowing. Zero is accepted. A cache of shape [2, 1, 125, 16, 64] gives a
    // cacheSeqLen of 125.
    if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[3] != 16 || shape0[4] != 64 || shape0[2] < 0 ||
        shape0[2] > INT_MAX)
        throw LoadError::malformed(label + "unexpected cache shape " + tolvek::ml::shapeText(shape0));
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = static_cast<int>(shape0[2]);
    // The map iterates in ascending index order, so with contiguous indices position i in
    // snapshot.layers is layer i.
    for (const auto& [i, cache] : caches) {
        if (cache->shape != shape0)
            throw LoadError::malformed(label + "cache shape mismatch at layer " + std::to_string(i) + " (" +
                                       tolvek::ml::shapeText(cache->shape) + " vs " + tolvek::ml::shapeText(shape0) + ")");
        if (cache->dtype != "F32")
            throw LoadError::malformed(label + "layer " + std::to_string(i) + " cache dtype " + cache->dtype + " (want F32)");
        const SafetensorsTensor& offset = *offsets.at(i);
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1})
            throw LoadError::malformed(label + "layer " + std::to_string(i) + " offset shape/dtype unexpected (" +
                                       tolvek::ml::shapeText(offset.shape) + ", " + offset.dtype + ")");
        // The shape promises 8 bytes; the span must hold them too.
        if (offset.byteCount < 8)
            throw LoadError::invalidSize(label + "layer " + std::to_string(i) + " offset holds " + std::to_string(offset.byteCount) +
                                             " bytes",
                                         8, offset.byteCount);
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache = floatsOf(data.data() + cache->byteOffset, static_cast<std::size_t>(cache->byteCount / 4));
        // Assembled byte by byte, which needs no alignment and does not depend on the host's byte
        // order. The bytes 7D followed by seven zeros give 125; a set top bit gives a negative
        // offset.
        std::uint64_t bits = 0;
        for (int k = 7; k >= 0; --k) bits = (bits << 8) | data[static_cast<std::size_t>(offset.byteOffset + k)];
        layer.offset = static_cast<std::int64_t>(bits);
        snapshot.layers.push_back(std::move(layer));
    }
    return snapshot;
}

} // namespace

// The base class is initialized before the members, so the message is read for what() before it is
// moved into message_. Only invalidSize adds the numbers, as in "name (expected 8, actual 3)".
LoadError::LoadError(Kind kind, std::string message, std::int64_t expected, std::int64_t actual)
    : std::runtime_error(kind == Kind::invalidSize
                             ? message + " (expected " + std::to_string(expected) + ", actual " + std::to_string(actual) + ")"
                             : message),
      kind_(kind), message_(std::move(message)), expected_(expected), actual_(actual) {}

// what() is then the bare name, so callers pass whatever text should identify the file.
LoadError LoadError::fileNotFound(const std::string& name) { return {Kind::fileNotFound, name}; }
LoadError LoadError::invalidSize(const std::string& name, std::int64_t expected, std::int64_t actual) {
    return {Kind::invalidSize, name, expected, actual};
}
LoadError LoadError::malformed(const std::string& message) { return {Kind::malformed, message}; }
LoadError LoadError::tokenizerLoadFailed(const std::string& message) { return {Kind::tokenizerLoadFailed, message}; }

// The bundle is local until the end, so a failure at any step leaves the caller with an exception
// and never a half-filled bundle. Only bosBeforeVoice may be missing; the other pieces are
// required.
PocketTtsConstantsBundle load(const fs::path& directory) {
    const fs::path constants = directory / ModelNames::PocketTTS::constantsBinDir;
    PocketTtsConstantsBundle bundle;
    bundle.bosEmbedding = loadFloatArray(constants / "bos_emb.bin", PocketTtsConstants::latentDim, "bos_emb");
    bundle.textEmbedTable =
        loadFloatArrayMultipleOf(constants / "text_embed_table.bin", PocketTtsConstants::embeddingDim, "text_embed_table");
    const fs::path tokenizerPath = constants / "tokenizer.model";
    if (!fs::exists(tokenizerPath)) throw LoadError::fileNotFound("tokenizer.model");
    const std::vector<std::uint8_t> model = readFile(tokenizerPath, ModelFileLimits::vocabulary);
    // Only the tokenizer's parse error is translated to LoadError; any other exception passes
    // through unchanged.
    try {
        bundle.tokenizer = SentencePieceTokenizer(model);
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }
    bundle.bosBeforeVoice = loadBosBeforeVoiceIfPresent(constants);
    logger().info("Loaded PocketTTS constants from " + directory.filename().string());
    return bundle;
}

// Keeps letters, numbers and underscores, judging each character by its first scalar so that marks
// attached to a letter stay with it. "my-voice.2" becomes "myvoice2". Separators and dots are
// dropped, so the result adds a single component to the path. Different requests can reach the
// same file: "a-b" and "ab" both give "ab".
std::string sanitizedVoiceName(const std::string& voice) {
    std::string out;
    for (const std::string& character : StringUtils::characters(voice)) {
        const char32_t first = TtsText::firstScalar(character);
        if (TtsText::isLetter(first) || TtsText::isNumber(first) || character == "_") out += character;
    }
    return out;
}

PocketTtsVoiceData loadVoice(const std::string& voice, const fs::path& directory) {
    const std::string name = sanitizedVoiceName(voice);
    // A name made up only of dropped characters would otherwise look for a file called
    // ".safetensors". The error quotes the name as requested, since nothing is left of the cleaned
    // one.
    if (name.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
    const fs::path path = directory / ModelNames::PocketTTS::constantsBinDir / (name + ".safetensors");
    if (!fs::exists(path)) throw LoadError::fileNotFound(name + ".safetensors");
    PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(path, name);
    // Reads the layer count and length from the snapshot, so it has to come before the move below.
    logger().info("Loaded PocketTTS voice '" + name + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    PocketTtsVoiceData data;
    data.cacheSnapshot = std::move(snapshot);
    return data;
}

} // namespace kelvane::PocketTtsConstantsLoader
