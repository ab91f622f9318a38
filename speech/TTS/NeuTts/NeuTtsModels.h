#pragma once

#include "platform/ml/MLModel.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadProgress.h"
#include "speech/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace kelvane {

// What a NeuTTS synthesis needs, loaded once and then only read: the language model's
// prefill and stateful decode step, the codec decoder, the tokenizer, and the repository
// folder that holds the speaker references ("samples/<preset>.json").
//
//   prefill  "input_ids" [1, 768] int32, "input_len" [1] int32
//            -> "logits_last" (float), "kv_k" and "kv_v" float32, 28 x 1,048,576 values
//   decode   "input_ids" [1, 1] int32, "cur_len" [1] int32 -> "logits" (float);
//            state "kv_k_<l>", "kv_v_<l>" (l = 0...27) float16, 1,048,576 values each
//   codec    "codes" [1, m] int32, m <= 2000 -> "audio" (float), 480 samples per code
struct NeuTtsModels {
    std::shared_ptr<const tolvek::ml::MLModel> prefill;
    std::shared_ptr<const tolvek::ml::MLModel> decode;
    std::shared_ptr<const tolvek::ml::MLModel> codec;
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    static const AppLogger& logger();

    // Makes sure "<root>/neutts-2e" holds the three models, "tokenizer.json" and the four
    // speaker references (downloading the repository, then fetching references it lacked,
    // when any is missing), then loads it all. `directory` is the cache root; without it,
    // "<TTS cache>/Models". Throws the download's, the fetch's, the model runtime's or the
    // tokenizer's error (TokenizerError too when the speech tokens do not take 65,536
    // consecutive ids); the file system's error (operation not permitted) when the folder
    // to download into is not the repository's folder under the root.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {});
};

} // namespace kelvane
