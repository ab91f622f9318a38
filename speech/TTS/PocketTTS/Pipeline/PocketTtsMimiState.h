#pragma once

#include "platform/ml/MLModel.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsModelKeys.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelvane::PocketTtsSynthesizer {

// The streaming state of the Mimi decoder: one tensor per state input, replaced after each
// step by the outputs the keys map to it (whatever their element type).
struct MimiState {
    std::map<std::string, tolvek::ml::MLMultiArray> tensors;
};

// The initial state from `directory`/constants_bin/mimi_init_state/<name>.bin (raw
// little-endian float32, row-major); a missing file leaves that tensor zero. A file of any
// size but the tensor's throws PocketTTSError::processingFailed naming it and both sizes.
MimiState loadMimiInitialState(const std::filesystem::path& directory, const PocketTtsMimiKeys& mimiKeys);

// One decoder step: the latent (32 values) and the mapped state tensors in, 1920 samples out;
// the state takes the step's state outputs.
std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const tolvek::ml::MLModel& model,
                                  const PocketTtsMimiKeys& mimiKeys);

} // namespace kelvane::PocketTtsSynthesizer
