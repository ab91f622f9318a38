#pragma once

// Generated SenseVoice model folders whose transcripts a test can work out by hand. A
// feature frame is 560 samples (FramePreprocessor.h); value k of frame t is the score of
// token k in output frame 4 + t:
//   encoder "speech" [1, B, 560] (B of 128 ... 1800), "speech_lengths", "language",
//           "textnorm" [1] int32 -> "ctc_logits" [1, 4 + B, 64]: frame 0 votes for token
//           32 + language, frame 1 for 48 + textnorm, frames 2 and 3 for nothing (blank),
//           then values 0 ... 63 of each speech frame
// Vocabulary (object form, with a key that is no number): see vocabularyJson().

#include "speech/ASR/SenseVoice/SenseVoiceConfig.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::sensevoice_fixture {

inline constexpr int logitWidth = 64;

std::string vocabularyJson();

void writeEncoder(const std::filesystem::path& bundle);
void writeEncoderPackage(const std::filesystem::path& package);

// Every file the precision needs, in `folder` (created).
void writeModelFolder(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16);

// One frame per id, each voting for its id (a negative id: an all-zero frame, so blank).
std::vector<float> audioOfFrames(const std::vector<int>& ids);

} // namespace kelvane::sensevoice_fixture
