/*
 * Reads the model's JSON description into LSEENDMetadata, refuses values that would make its
 * arrays too large, and writes it back out. One field table drives both decode and encode, so the
 * two agree on names. decode checks each value first and then the sizes derived from them, before
 * a stream allocates anything. Later size arithmetic such as melFrames() and nFFT() relies on
 * those checks.
 */
#include "speech/Diarizer/LS-EEND/LSEENDMetadata.h"

#include "speech/Diarizer/LS-EEND/LSEENDError.h"
#include "platform/text/AsciiText.h"
#include "speech/Shared/JSONInteger.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace kelvane {
namespace {

struct Field {
    const char* name;
    std::int64_t LSEENDMetadata::*member; // null for frameDurationSeconds
};

// Each entry is a required key, so adding one makes decode refuse configs that lack it. Names are
// in camel case because decode looks them up after camelCase has run.
const std::vector<Field>& fields() {
    static const std::vector<Field> list = {
        {"chunkSize", &LSEENDMetadata::chunkSize},     {"frameDurationSeconds", nullptr},
        {"maxSpeakers", &LSEENDMetadata::maxSpeakers}, {"sampleRate", &LSEENDMetadata::sampleRate},
        {"maxNspks", &LSEENDMetadata::maxNspks},       {"hopLength", &LSEENDMetadata::hopLength},
        {"winLength", &LSEENDMetadata::winLength},     {"nMels", &LSEENDMetadata::nMels},
        {"contextSize", &LSEENDMetadata::contextSize}, {"subsampling", &LSEENDMetadata::subsampling},
        {"convDelay", &LSEENDMetadata::convDelay},     {"nUnits", &LSEENDMetadata::nUnits},
        {"nHeads", &LSEENDMetadata::nHeads},           {"encNLayers", &LSEENDMetadata::encNLayers},
        {"decNLayers", &LSEENDMetadata::decNLayers},   {"convKernelSize", &LSEENDMetadata::convKernelSize},
    };
    return list;
}

// chunk_size -> chunkSize: each underscore goes and the letter after it is upper-cased.
std::string camelCase(const std::string& key) {
    // Names already in camel case pass through unchanged. Repeated underscores count as one, and a
    // trailing one just disappears.
    std::string out;
    bool upper = false;
    for (char c : key) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out.push_back(upper ? tolvek::text::uppercased(c) : c);
        upper = false;
    }
    return out;
}

[[noreturn]] void refuse(const std::string& message) { throw LSEENDError::initializationFailed(message); }

// a × b, refusing a product past 64 bits.
std::int64_t times(std::int64_t a, std::int64_t b, const std::string& what) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) refuse("LS-EEND config: the size of " + what + " does not fit 64 bits");
    return out;
}

void requireArray(const std::vector<std::int64_t>& shape, const std::string& what) {
    // Starts at 4 for the bytes of one float32 element: a shape of 6, 4, 64, 64 comes to 393216
    // bytes. A size exactly at the limit is accepted.
    std::int64_t bytes = 4;
    for (std::int64_t d : shape) bytes = times(bytes, d, what);
    if (bytes > LSEENDMetadata::kMaxArrayBytes)
        refuse("LS-EEND config: " + what + " would take " + std::to_string(bytes) + " bytes, more than the limit of " +
               std::to_string(LSEENDMetadata::kMaxArrayBytes));
}

} // namespace

// Each of the chunkSize output frames advances by subsampling mel frames, and the window reaches
// contextSize frames to both sides: chunkSize 10, subsampling 10 and contextSize 7 give 90 + 14 +
// 1 = 105.
std::int64_t LSEENDMetadata::melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }

// The smallest power of two not below winLength: 200 gives 256, and 256 stays 256.
std::int64_t LSEENDMetadata::nFFT() const {
    std::int64_t n = 1;
    while (n < winLength) n *= 2;
    return n;
}

LSEENDMetadata LSEENDMetadata::decode(const std::string& json) {
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) refuse("LS-EEND config is not a JSON object");
    std::map<std::string, const nlohmann::json*> byField;
    // The map points into parsed, which must outlive it. If both spellings of a key are present,
    // the later one in key order wins, so chunk_size replaces chunkSize.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) byField[camelCase(it.key())] = &it.value();

    LSEENDMetadata m;
    for (const Field& f : fields()) {
        auto it = byField.find(f.name);
        if (it == byField.end()) refuse(std::string("LS-EEND config has no key ") + f.name);
        const nlohmann::json& v = *it->second;
        if (!f.member) {
            if (!v.is_number()) refuse("LS-EEND config: frameDurationSeconds is not a number");
            m.frameDurationSeconds = v.get<float>();
            // Tested after the conversion to float, so a tiny value such as 1e-60, which becomes
            // 0, is refused too.
            if (!std::isfinite(m.frameDurationSeconds) || m.frameDurationSeconds <= 0)
                refuse("LS-EEND config: frameDurationSeconds must be a positive number");
            continue;
        }
        const auto whole = jsonInteger(v);
        // Digits past the signed 64-bit range are refused by the limits below as the largest value is.
        if (!whole && !v.is_number_unsigned()) refuse(std::string("LS-EEND config: ") + f.name + " is not an integer");
        const std::int64_t value = whole ? *whole : std::numeric_limits<std::int64_t>::max();
        if (value < 1) refuse(std::string("LS-EEND config: ") + f.name + " must be at least 1, not " + std::to_string(value));
        m.*(f.member) = value;
    }

    // Every array a stream allocates, and the block geometry, before anything is allocated.
    const std::int64_t headDim = m.headDim();
    // A headDim of 0 would make enc_kv and dec_kv come out as 0 bytes and slip under the size
    // limit.
    if (headDim < 1) refuse("LS-EEND config: nUnits must be at least nHeads");
    const std::int64_t window = times(2, m.convDelay, "cnn_window");
    // The same formula as melFrames(), with each step checked for overflow; the two must be
    // changed together. Once it passes here, the unchecked version cannot overflow for this
    // metadata.
    const std::int64_t melFrames = [&] {
        std::int64_t span = times(m.chunkSize - 1, m.subsampling, "features");
        std::int64_t context = times(2, m.contextSize, "features");
        std::int64_t out = 0;
        if (__builtin_add_overflow(span, context, &out) || __builtin_add_overflow(out, 1, &out))
            refuse("LS-EEND config: the size of features does not fit 64 bits");
        return out;
    }();
    // No array below depends on winLength, so it needs its own limit. It also keeps the doubling
    // in nFFT() from overflowing before it reaches winLength.
    if (m.winLength > (std::int64_t{1} << 40)) refuse("LS-EEND config: winLength is too large");
    requireArray({m.encNLayers, m.nHeads, headDim, headDim}, "enc_kv");
    requireArray({m.encNLayers}, "enc_scale");
    requireArray({m.encNLayers, m.convKernelSize, m.nUnits}, "enc_conv_cache");
    requireArray({m.nUnits, window}, "cnn_window");
    requireArray({m.decNLayers, m.maxNspks, m.nHeads, headDim, headDim}, "dec_kv");
    requireArray({m.decNLayers}, "dec_scale");
    requireArray({melFrames, m.nMels}, "features");
    requireArray({m.chunkSize, m.maxSpeakers}, "probs");
    // Audio of one block: the feature provider keeps about melFrames × hopLength samples.
    requireArray({melFrames, m.hopLength}, "the audio of one block");
    return m;
}

// Writes the table's camel case names, which decode accepts as they are. Keys outside the table
// were dropped when decoding and do not come back.
std::string LSEENDMetadata::encode() const {
    nlohmann::json out = nlohmann::json::object();
    for (const Field& f : fields()) {
        if (f.member) out[f.name] = this->*(f.member);
        else out[f.name] = frameDurationSeconds;
    }
    return out.dump();
}

} // namespace kelvane
