/*
 * Writes the end-of-utterance oracle bundles and works out, without running them, what a
 * recognizer should report for the same script. A list of codes feeds both paths: render turns it
 * into tones whose loudest mel band the encoder reads back as the code, while expect walks the
 * codes directly. Both sides take their answers from jointTable, so a changed rule there reaches
 * the joint, the fused model and the expectation together. The last token is the only decoding
 * state; it enters the table as the second index and decides whether a code answers again or turns
 * blank.
 */
#include "tests/speech/ASR/Parakeet/support/EouOracleModels.h"

#include "speech/ASR/Parakeet/Streaming/EOU/EouDebounce.h"
#include "speech/ASR/Parakeet/Streaming/TranscriptText.h"
#include "speech/Shared/AudioMelSpectrogram.h"
#include "speech/Shared/Download/ModelNames.h"
#include "tests/speech/ASR/Parakeet/support/OracleModelParts.h"
#include "tools/modelgen/ModelBuilder.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <stdexcept>

namespace kelvane::eou_oracle {

namespace fs = std::filesystem;
using tolvek::ml::MLMultiArrayDataType;
using tolvek::modelgen::Arg;
using tolvek::modelgen::ModelBuilder;
using tolvek::modelgen::Var;
using namespace oracle_parts;

namespace {

// Widths of one encoder and one decoder step. The models carry a single number in element 0, so
// the pads below add width - 1 zeros after it.
constexpr int encoderHidden = 512;
constexpr int decoderHidden = 640;

// Fourteen consonants and five vowels give 70 distinct syllables before they repeat. The consonant
// changes fastest: k = 17 takes consonant 3 and vowel 1, "ge". k must not be negative, as it
// becomes an index.
std::string syllable(int k) {
    static const std::string consonants = "bdfgklmnprstvz";
    static const std::string vowels = "aeiou";
    return std::string(1, consonants[static_cast<std::size_t>(k % 14)]) + vowels[static_cast<std::size_t>(k / 14 % 5)];
}

// Slots of one chunk's encoder output (whole slots of the chunk, look-ahead included) and
// slots per shift.
int slotsPerChunk(StreamingChunkSize chunkSize) { return chunkSize.chunkSamples() / slotSamples; }
// Slots a chunk adds to the transcript. The look-ahead slots beyond the shift are in the encoder
// output too, but expect counts them only when a later chunk reaches them.
int slotsPerShift(StreamingChunkSize chunkSize) { return chunkSize.shiftSamples() / slotSamples; }
// Encoder frames per slot: 2 of 40 ms for ms160, 1 of 80 ms otherwise.
int framesPerSlot(StreamingChunkSize chunkSize) { return slotSamples * chunkSize.validOutputLen() / chunkSize.shiftSamples(); }

// The peak frequency (Hz) of every mel band of the recognizer's front end.
const std::vector<double>& bandFrequencies() {
    // Built on the first call and kept, since renderSlot asks for it with every tone.
    static const std::vector<double> frequencies = [] {
        // These arguments have to match the front end that hears the audio; with another bank a
        // tone could peak in a different band and be read as another code.
        const auto bank = AudioMelSpectrogram::createMelFilterbank(512, codeCount, 16000, 0.0f, 8000.0f);
        std::vector<double> result;
        for (const auto& band : bank) {
            // The strict comparison keeps the lowest bin on a tie. Bins are 16000 / 512 = 31.25 Hz
            // apart, so a peak in bin 32 gives 1000 Hz.
            std::size_t peak = 0;
            for (std::size_t bin = 1; bin < band.size(); ++bin)
                if (band[bin] > band[peak]) peak = bin;
            result.push_back(static_cast<double>(peak) * 16000.0 / 512.0);
        }
        return result;
    }();
    return frequencies;
}

// token_id [1, 1, 1] = table[code * tokenCount + last], both [1, 1, 1] int32.
Var tableLookup(ModelBuilder& b, const Var& code, const Var& last) {
    // The table is baked into the model as a constant; the reshape only gives the entry the rank
    // and name of the real output.
    const Var token = tableEntry(b, jointTable(), tokenCount, code, last);
    return b.op("reshape", {{"x", token}, {"shape", b.ints({1, 1, 1})}}, i32({1, 1, 1}), "token_id");
}

} // namespace

// Codes 48 and 99 give 100 and 151, codes 100 and 119 give 600 and 619. Codes outside 48 to 119
// throw, so the special codes can't be mistaken for words.
int wordToken(int code) {
    if (code < firstWordCode || code > lastWordCode) throw std::invalid_argument("not a word code: " + std::to_string(code));
    return code < 100 ? 100 + (code - firstWordCode) : 600 + (code - 100);
}

// Starts with blank everywhere, so silence and the codes without a rule need no entries of their
// own. Rows are codes and columns last tokens, the layout tableLookup and expect index by.
std::vector<std::int32_t> jointTable() {
    std::vector<std::int32_t> table(static_cast<std::size_t>(codeCount) * tokenCount, blankToken);
    const auto entry = [&](int code, int last) -> std::int32_t& { return table[static_cast<std::size_t>(code) * tokenCount + last]; };
    for (int last = 0; last < tokenCount; ++last) {
        for (int code = firstWordCode; code <= lastWordCode; ++code)
            entry(code, last) = last == wordToken(code) ? blankToken : wordToken(code);
        entry(unknownCode, last) = last == missingToken ? blankToken : missingToken;
        // After 902 the code starts again at 900. With two tokens per slot, a first double slot
        // gives 900 and 901, and a second one right after it gives 902 and 900.
        entry(doubleCode, last) = last == doubleFirst ? doubleSecond : last == doubleSecond ? doubleThird : doubleFirst;
        entry(eouCode, last) = eouToken;
    }
    return table;
}

// Id 100 becomes "▁bada" and id 600 "ge". Syllables repeat every 70 ids, but the ids that word
// codes use, 100 to 151 and 600 to 619, all have different texts. The special ids are tested
// first; the last line catches what no range covers.
std::string piece(int id) {
    if (id == missingToken) return {};
    if (id == eouToken) return "<EOU>";
    if (id == 1025) return "<pad>";
    if (id == blankToken) return "<blank>";
    if (id == doubleFirst) return "\u2581dou";
    if (id == doubleSecond) return "ble";
    if (id == doubleThird) return "\u2581third";
    if (id >= 100 && id < 600) return "\u2581" + syllable(id - 100) + syllable((id - 100) * 3 + 1);
    if (id >= 600 && id < 900) return syllable(id - 600 + 17);
    return "<x" + std::to_string(id) + ">";
}

// Keys are the ids as decimal strings, in rising order.
std::string vocabularyJson() {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (int id = 0; id < tokenCount; ++id)
        if (id != missingToken) json[std::to_string(id)] = piece(id);
    return json.dump();
}

// Writes exactly 1280 samples, so `into` needs that much room. The phase starts at zero in every
// slot, which makes a slot's samples depend on its code alone and lets slots be rendered singly or
// in any order.
void renderSlot(int code, float* into) {
    if (code < 0 || code >= codeCount) throw std::invalid_argument("no tone for code " + std::to_string(code));
    const double frequency = code == silence ? 0.0 : bandFrequencies()[static_cast<std::size_t>(code)];
    for (int n = 0; n < slotSamples; ++n)
        into[n] = code == silence ? 0.0f : static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * n / 16000.0));
}

std::vector<float> render(const std::vector<int>& codes) {
    std::vector<float> samples(codes.size() * slotSamples);
    for (std::size_t slot = 0; slot < codes.size(); ++slot) renderSlot(codes[slot], samples.data() + slot * slotSamples);
    return samples;
}

// The first chunk needs its full length, each further one only a shift more. If a chunk is three
// shifts long, five shifts of audio hold (5 - 3) + 1 = 3 chunks.
int fullChunks(std::int64_t samples, StreamingChunkSize chunkSize) {
    if (samples < chunkSize.chunkSamples()) return 0;
    return static_cast<int>((samples - chunkSize.chunkSamples()) / chunkSize.shiftSamples() + 1);
}

// Shifts rounded up: no samples give 0 chunks, and one sample past a whole shift adds a chunk.
int chunksAfterFinish(std::int64_t samples, StreamingChunkSize chunkSize) {
    return static_cast<int>((samples + chunkSize.shiftSamples() - 1) / chunkSize.shiftSamples());
}

// Greedy decoding over the table, chunk by chunk. `last` and the debounce state live across
// chunks, as a token or an end of utterance may depend on an earlier chunk. Codes 48, 48, 100 give
// token 100 at 0 ms, nothing for the repeat, and token 600 at 160 ms.
Expectation expect(const std::vector<int>& codes, StreamingChunkSize chunkSize, int debounceMs, int chunks) {
    const auto table = jointTable();
    Expectation expectation;
    int last = blankToken;
    EouDebounceState eou;
    for (int chunk = 0; chunk < chunks; ++chunk) {
        bool tokens = false, eouNow = false;
        for (int k = 0; k < slotsPerShift(chunkSize); ++k) {
            const std::size_t slot = static_cast<std::size_t>(chunk * slotsPerShift(chunkSize) + k);
            // Chunks may run past the script; the audio there counts as silence.
            const int code = slot < codes.size() ? codes[slot] : silence;
            // At most two tokens per slot, so a double code never gives all three of its tokens in
            // one slot.
            for (int step = 0; step < 2; ++step) {
                const int token = table[static_cast<std::size_t>(code) * tokenCount + last];
                // Noted before the break: the end-of-utterance token ends the slot without
                // entering the ids or becoming the last token, so the word before it still blocks
                // its own repeat.
                eouNow = eouNow || token == eouToken;
                if (token == eouToken || token == blankToken) break;
                tokens = true;
                last = token;
                expectation.ids.push_back(token);
                expectation.timesMs.push_back(static_cast<std::int64_t>(slot) * slotMs);
                expectation.rawPieces.push_back(token == missingToken ? "<id:999>" : piece(token));
            }
        }
        // The debounce clock is the audio consumed up to the end of this chunk's shift, in
        // samples, so reported times fall on shift boundaries: 20480 samples give 1280 ms.
        const std::int64_t total = static_cast<std::int64_t>(chunk + 1) * chunkSize.shiftSamples();
        if (EouDebounce::advance(eou, tokens, eouNow, total, debounceMs)) expectation.eouTimesMs.push_back(total * 1000 / 16000);
    }
    // The missing id keeps its place in ids, timesMs and rawPieces, which run in parallel, but
    // adds nothing to the transcript.
    std::vector<std::string> pieces;
    for (const int id : expectation.ids)
        if (id != missingToken) pieces.push_back(piece(id));
    expectation.transcript = TranscriptText::render(pieces);
    return expectation;
}

// Of 20 kinds, one is a pause, one an end of utterance, one a double or unknown code, and 17 are
// words. Every draw advances the same generator, so adding or reordering draws changes the scripts
// of existing seeds.
std::vector<int> randomScript(int slots, unsigned seed) {
    std::mt19937 random(seed);
    const auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); };
    std::vector<int> codes;
    while (static_cast<int>(codes.size()) < slots) {
        const int kind = uniform(0, 19);
        if (kind == 0) {
            codes.insert(codes.end(), static_cast<std::size_t>(uniform(1, 4)), silence);
        } else if (kind == 1) {
            codes.push_back(eouCode);
            codes.insert(codes.end(), static_cast<std::size_t>(uniform(0, 24)), silence);
        } else if (kind == 2) {
            codes.push_back(uniform(0, 1) ? doubleCode : unknownCode);
        } else {
            codes.push_back(uniform(firstWordCode, 99));
            for (int p = uniform(0, 2); p > 0; --p) codes.push_back(uniform(100, lastWordCode));
        }
    }
    // The last group may overshoot; cutting it gives exactly `slots` codes, possibly ending inside
    // a word or pause.
    codes.resize(static_cast<std::size_t>(slots));
    return codes;
}

// The graph reads the codes from the mel input alone. "audio_length" and "pre_cache" are declared
// for the interface and feed nothing.
void writeEncoder(const fs::path& bundle, StreamingChunkSize chunkSize) {
    const int melFrames = chunkSize.melFrames();
    const int preCache = chunkSize.preCacheSize();
    const int slots = slotsPerChunk(chunkSize);
    const int frames = slots * framesPerSlot(chunkSize);
    ModelBuilder b;
    const Var audio = b.input("audio_signal", MLMultiArrayDataType::float32, {1, 128, melFrames});
    b.input("audio_length", MLMultiArrayDataType::int32, {1});
    b.input("pre_cache", MLMultiArrayDataType::float32, {1, 128, preCache});
    const Var channel = b.input("cache_last_channel", MLMultiArrayDataType::float32, {17, 1, 70, 512});
    const Var time = b.input("cache_last_time", MLMultiArrayDataType::float32, {17, 1, 512, 8});
    const Var length = b.input("cache_last_channel_len", MLMultiArrayDataType::int32, {1});

    // The middle mel frame of every slot (frame m is centred on sample 160 m; a slot is 8
    // frames), its loudest band, and that band as the slot's code.
    std::vector<std::int32_t> middles;
    // Slots 0, 1 and 2 read frames 4, 12 and 20, far enough from the slot edges to hear mainly
    // their own tone.
    for (int slot = 0; slot < slots; ++slot) middles.push_back(slot * 8 + 4);
    const Var middle = b.op("gather", {{"x", audio}, {"indices", b.ints(middles)}, {"axis", b.integer(2)}}, f32({1, 128, slots}));
    const Var band = b.op("reduce_argmax", {{"x", middle}, {"axis", b.integer(1)}, {"keep_dims", b.boolean(false)}}, i32({1, slots}));
    Var code = b.op("cast", {{"x", band}, {"dtype", b.string("fp32")}}, f32({1, slots}));
    if (framesPerSlot(chunkSize) == 2) {
        // Multiplying by zero gives a zero tensor of the same shape. Stacked on a new last axis
        // and flattened, codes 48 and 49 become 48, 0, 49, 0, so the second frame of each slot
        // reads as silence.
        const Var zero = b.op("mul", {{"x", code}, {"y", b.scalar(0.0f)}}, f32({1, slots}));
        code = b.op("stack", {Arg("values", std::vector<Var>{code, zero}), {"axis", b.integer(2)}}, f32({1, slots, 2}));
    }
    const Var row = b.op("reshape", {{"x", code}, {"shape", b.ints({1, 1, frames})}}, f32({1, 1, frames}));
    // The pad list covers the last two axes as before/after pairs: 511 zero channels after channel
    // 0, and no extra frames.
    b.output(
        b.op("pad", {{"x", row}, {"pad", b.ints({0, encoderHidden - 1, 0, 0})}}, f32({1, encoderHidden, frames}), "encoded_output"));
    b.output(b.op("slice_by_index",
                  {{"x", audio}, {"begin", b.ints({0, 0, melFrames - preCache})}, {"end", b.ints({1, 128, melFrames})}},
                  f32({1, 128, preCache}), "new_pre_cache"));
    b.output(b.op("identity", {{"x", channel}}, f32({17, 1, 70, 512}), "new_cache_last_channel"));
    b.output(b.op("identity", {{"x", time}}, f32({17, 1, 512, 8}), "new_cache_last_time"));
    b.output(b.op("add", {{"x", length}, {"y", b.integer(1)}}, i32({1}), "new_cache_last_channel_len"));
    b.write(bundle);
}

void writeDecoder(const fs::path& bundle) {
    ModelBuilder b;
    const Var targets = b.input("targets", MLMultiArrayDataType::int32, {1, 1});
    const Var targetLength = b.input("target_length", MLMultiArrayDataType::int32, {1});
    const Var h = b.input("h_in", MLMultiArrayDataType::float32, {1, 1, decoderHidden});
    const Var c = b.input("c_in", MLMultiArrayDataType::float32, {1, 1, decoderHidden});
    const Var target = b.op("cast", {{"x", targets}, {"dtype", b.string("fp32")}}, f32({1, 1}));
    const Var count = b.op("cast", {{"x", targetLength}, {"dtype", b.string("fp32")}}, f32({1}));
    // The target counts only through target_length: a length of 1 passes it on, a length of 0
    // feeds token 0. Ids this small are exact in float32.
    const Var fed = b.op("reshape", {{"x", b.op("mul", {{"x", target}, {"y", count}}, f32({1, 1}))}, {"shape", b.ints({1, 1, 1})}},
                         f32({1, 1, 1}));
    b.output(b.op("pad", {{"x", fed}, {"pad", b.ints({0, decoderHidden - 1, 0, 0})}}, f32({1, decoderHidden, 1}), "decoder"));
    recurrentOutputs(b, {1, 1, decoderHidden}, fed, h, c);
    b.write(bundle);
}

void writeJoint(const fs::path& bundle) {
    ModelBuilder b;
    const Var encoderStep = b.input("encoder_step", MLMultiArrayDataType::float32, {1, encoderHidden, 1});
    const Var decoderStep = b.input("decoder_step", MLMultiArrayDataType::float32, {1, decoderHidden, 1});
    // Element 0 of each step holds the code and the last token, as writeEncoder and writeDecoder
    // leave them.
    b.output(tableLookup(b, firstAsInt(b, encoderStep), firstAsInt(b, decoderStep)));
    b.write(bundle);
}

// Takes the last token straight from "targets" and has no "target_length", so it matches the pair
// for a length of 1.
void writeFused(const fs::path& bundle) {
    ModelBuilder b;
    const Var targets = b.input("targets", MLMultiArrayDataType::int32, {1, 1});
    const Var h = b.input("h_in", MLMultiArrayDataType::float32, {1, 1, decoderHidden});
    const Var c = b.input("c_in", MLMultiArrayDataType::float32, {1, 1, decoderHidden});
    const Var encoderStep = b.input("encoder_step", MLMultiArrayDataType::float32, {1, encoderHidden, 1});
    const Var last = b.op("reshape", {{"x", targets}, {"shape", b.ints({1, 1, 1})}}, i32({1, 1, 1}));
    b.output(tableLookup(b, firstAsInt(b, encoderStep), last));
    recurrentOutputs(b, {1, 1, decoderHidden}, b.op("cast", {{"x", last}, {"dtype", b.string("fp32")}}, f32({1, 1, 1})), h, c);
    b.write(bundle);
}

// Only the encoder depends on the chunk size; the other files are the same in every set.
void writeModelSet(const fs::path& folder, StreamingChunkSize chunkSize, const SetOptions& options) {
    fs::create_directories(folder);
    writeEncoder(folder / ModelNames::ParakeetEOU::encoderFile, chunkSize);
    writeDecoder(folder / ModelNames::ParakeetEOU::decoderFile);
    writeJoint(folder / ModelNames::ParakeetEOU::jointFile);
    if (options.fused) writeFused(folder / "decoder_joint_decision_fused.mlmodelc");
    writeText(folder / ModelNames::ParakeetEOU::vocab, vocabularyJson());
}

} // namespace kelvane::eou_oracle
