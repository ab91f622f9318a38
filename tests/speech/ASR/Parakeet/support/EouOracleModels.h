#pragma once

// "Oracle" model sets of the end-of-utterance recognizer for tests and benchmarks: bundles
// with the real feature names, shapes and element types, whose answers are driven by the
// audio, so transcripts, token times and end-of-utterance times are known in advance.
//
// Audio coding: the audio is a sequence of 80 ms tones (1280 samples), one per slot; tone
// `code` is a sine at the peak frequency of mel band `code`, and code 0 is silence. Chunks
// start at slot boundaries for every chunk size.
//
//   streaming_encoder  "audio_signal" [1, 128, melFrames], "audio_length" [1] i32,
//                      "pre_cache" [1, 128, preCacheSize], "cache_last_channel"
//                      [17, 1, 70, 512], "cache_last_time" [17, 1, 512, 8],
//                      "cache_last_channel_len" [1] i32
//                      -> "encoded_output" [1, 512, frames]: channel 0 of the first encoder
//                         frame of each slot holds the slot's code (the mel band that peaks
//                         in the slot's middle mel frame), every other value 0; frames
//                         cover the chunk's whole slots, look-ahead included (ms160: 4 frames
//                         of 40 ms, ms320: 7 and ms1280: 16 frames of 80 ms);
//                         "new_pre_cache" = the chunk's last preCacheSize mel frames;
//                         "new_cache_last_channel" and "new_cache_last_time" = the inputs;
//                         "new_cache_last_channel_len" = input + 1 (chunks seen)
//   decoder            "targets" [1, 1] i32, "target_length" [1] i32, "h_in"/"c_in"
//                      [1, 1, 640] -> "decoder" [1, 640, 1] (target in element 0),
//                      "h_out" = the target everywhere, "c_out" = c_in + 1
//   joint_decision     "encoder_step" [1, 512, 1], "decoder_step" [1, 640, 1] ->
//                      "token_id" [1, 1, 1] i32 = table[code][last token] (jointTable)
//   decoder_joint_decision_fused  "targets", "h_in", "c_in", "encoder_step" ->
//                      "token_id", "h_out", "c_out" as the pair above
//   vocab.json         ids 0 ... 1026 except `missingToken`
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::eou_oracle {

inline constexpr int slotSamples = 1280; // one tone, 80 ms
inline constexpr int slotMs = 80;
inline constexpr int codeCount = 128;   // mel bands
inline constexpr int tokenCount = 1027; // ids 0 ... 1026
inline constexpr int eouToken = 1024;
inline constexpr int blankToken = 1026;
inline constexpr int missingToken = 999; // no piece in vocab.json

// Codes (mel bands; every band from 47 up peaks in its own slot).
inline constexpr int silence = 0;
inline constexpr int firstWordCode = 48; // codes 48 ... 119: one token each
// Word codes 48, 49, ... so that no two neighbours repeat, and suffix codes after them.
inline int word(int k) { return firstWordCode + k % 52; }
inline int suffix(int k) { return 100 + k % 20; }
inline constexpr int lastWordCode = 119;
inline constexpr int unknownCode = 124; // token 999
inline constexpr int doubleCode = 125;  // the joint answers 900, then 901, then 902 on one frame
inline constexpr int eouCode = 127;     // the end-of-utterance token

// The token of a word code: codes 48 ... 99 start words (ids 100 ..., "▁" + syllables),
// codes 100 ... 119 continue them (ids 600 ...).
int wordToken(int code);
inline constexpr int doubleFirst = 900, doubleSecond = 901, doubleThird = 902;

// table[code * tokenCount + lastToken]: a word code answers its token unless that token was
// the last one (then blank); the unknown code answers 999 the same way; the double code
// answers 900, after 900 it answers 901 and after 901 902; the end-of-utterance code answers
// 1024 whatever came before; everything else is blank.
std::vector<std::int32_t> jointTable();

// The vocabulary piece of an id (empty for the missing one).
std::string piece(int id);
std::string vocabularyJson();

// One tone per code, 1280 samples each; `into` receives the samples of one slot.
std::vector<float> render(const std::vector<int>& codes);
void renderSlot(int code, float* into);

// What the recognizer should report for a script decoded in `chunks` chunks from the start of
// the stream.
struct Expectation {
    std::vector<int> ids;
    std::vector<std::int64_t> timesMs;
    std::vector<std::string> rawPieces;
    std::vector<std::int64_t> eouTimesMs;
    std::string transcript;
};
Expectation expect(const std::vector<int>& codes, StreamingChunkSize chunkSize, int debounceMs, int chunks);
// Chunks decoded by the chunk loop alone over `samples` samples, and by finish().
int fullChunks(std::int64_t samples, StreamingChunkSize chunkSize);
int chunksAfterFinish(std::int64_t samples, StreamingChunkSize chunkSize);

// Random words (1 to 3 tokens), pauses, double tokens, unknown tokens and ends of utterance
// followed by silence, about `slots` long; the same seed gives the same script.
std::vector<int> randomScript(int slots, unsigned seed);

struct SetOptions {
    bool fused = true; // also write decoder_joint_decision_fused.mlmodelc
};
// Writes the chunk size's bundles and vocab.json into `folder`.
void writeModelSet(const std::filesystem::path& folder, StreamingChunkSize chunkSize, const SetOptions& options = {});
void writeEncoder(const std::filesystem::path& bundle, StreamingChunkSize chunkSize);
void writeDecoder(const std::filesystem::path& bundle);
void writeJoint(const std::filesystem::path& bundle);
void writeFused(const std::filesystem::path& bundle);

} // namespace kelvane::eou_oracle
