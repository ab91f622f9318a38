// Every file the speech package reads from a model folder is read the one way: opened without
// waiting, refused unless it is a regular file, and refused unread when it is larger than any
// file of its kind. Whatever a damaged download or a hostile user leaves under a file's name
// fails at once with the loader's message naming the cause, never blocks on a named pipe,
// never reads a device until memory runs out.
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModels.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "speech/ASR/Parakeet/Streaming/Tokenizer.h"
#include "speech/ASR/Shared/VocabularyJson.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "speech/Shared/LexiconAssetCache.h"
#include "speech/Shared/ModelFileLimits.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneVocab.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "speech/TTS/LuxTts/G2p/LuxTtsG2p.h"
#include "speech/TTS/LuxTts/LuxTtsTokenizer.h"
#include "speech/TTS/NeuTts/NeuTtsPrompt.h"
#include "speech/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"
#include "speech/TTS/Supertonic3/Supertonic3VoiceStyle.h"
#include "tests/support/HostileFiles.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <string>

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using tolvek::testing::HostileFile;

// One row of the table: a loader, the file it meets first and what its refusal must say. The test
// runs each row against the whole list of hostile files, so a new reader is covered by adding a
// row.
struct Loader {
    const char* name;
    // Relative to the folder, and may include a subfolder, as `constants_bin/bos_emb.bin` does. It
    // has to be the first file read because the test puts nothing else in the folder: a loader
    // that opened another file first would fail on its absence and never reach the planted one.
    const char* file;     // the file of `folder` that `load` reads first
    // The last size accepted, so one byte more has to fail. For the voice it is 126 * 4096 - 1 =
    // 516095 bytes, still 125 whole frames, while 516096 bytes make 126. For the constants it is
    // 131 bytes, still 32 whole floats, while 132 bytes make 33, the count its message gives.
    std::uint64_t limit;  // the most bytes it takes; 0: read in pieces, no limit
    // When false, a hostile file of any kind but the oversized one only has to make the loader
    // throw something other than std::bad_alloc; the wording is not checked.
    bool namesCause;      // its message says what stands there
    // Null in the rows without a limit, for which the oversized case is skipped.
    const char* tooLarge; // what its message says of a file past its limit
    // Reports a refusal by throwing; whatever it builds or returns is dropped.
    std::function<void(const fs::path& folder)> load;
};

const std::vector<Loader>& loaders() {
    using namespace ModelFileLimits;
    // Built at the first call and kept until the program ends, so the reference handed out stays
    // valid.
    static const std::vector<Loader> all{
        {"Nemotron metadata", "metadata.json", description, true, "more than the",
         [](const fs::path& f) { NemotronStreamingConfig(f / "metadata.json"); }},
        {"multilingual Nemotron metadata", "metadata.json", description, true, "more than the",
         [](const fs::path& f) { NemotronMultilingualStreamingConfig(f / "metadata.json"); }},
        {"array or object vocabulary", "vocab.json", vocabulary, true, "more than the",
         [](const fs::path& f) { loadArrayOrObjectVocabulary(f / "vocab.json"); }},
        {"streaming tokenizer", "vocab.json", vocabulary, true, "more than the",
         [](const fs::path& f) { Tokenizer(f / "vocab.json"); }},
        {"word-spotting BPE tokenizer", "tokenizer.json", vocabulary, true, "more than the",
         [](const fs::path& f) { BpeTokenizer::load(f); }},
        {"CTC vocabulary", "vocab.json", vocabulary, true, "more than the", [](const fs::path& f) { CtcModels::loadVocabulary(f); }},
        {"custom vocabulary", "vocabulary.json", vocabulary, true, "more than the",
         [](const fs::path& f) { CustomVocabularyContext::load(f / "vocabulary.json"); }},
        {"ARPA language model", "lm.arpa", 0, false, nullptr, [](const fs::path& f) { ARPALanguageModel::load(f / "lm.arpa"); }},
        {"English lexicon", LexiconAssetCache::fileName, lexicon, true, "more than the",
         [](const fs::path& f) { LexiconAssetCache().ensureLoaded(f, {"a"}); }},
        {"Mandarin pinyin dictionary", "singles.json", lexicon, true, "more than the",
         [](const fs::path& f) { MandarinPinyinDict::load(f / "singles.json", f / "phrases.json"); }},
        {"jieba tables", "jieba_hmm_start.bin", table, true, "more than the",
         [](const fs::path& f) { MandarinJiebaHmmTables::load(f); }},
        {"polyphone catalogue", "POLYPHONIC_CHARS.txt", table, true, "more than the",
         [](const fs::path& f) { MandarinPolyphoneCatalog::load(f / "POLYPHONIC_CHARS.txt"); }},
        {"BERT vocabulary", "vocab.txt", vocabulary, true, "more than the",
         [](const fs::path& f) { MandarinBertTokenizer::load(f / "vocab.txt"); }},
        {"Mandarin custom lexicon", "lexicon.txt", lexicon, true, "more than the",
         [](const fs::path& f) { MandarinCustomLexicon::load(f / "lexicon.txt"); }},
        {"Kokoro vocabulary", "vocab_index.json", vocabulary, true, "more than the",
         [](const fs::path& f) { KokoroAneVocab::load(f / "vocab_index.json"); }},
        {"NeuTTS speaker reference", "alba.json", voice, true, "more than the",
         [](const fs::path& f) { SpeakerReference::read(f / "alba.json"); }},
        {"NeuTTS tokenizer", "tokenizer.json", vocabulary, true, "more than the",
         [](const fs::path& f) { NeuTtsBpeTokenizer(f / "tokenizer.json"); }},
        {"LuxTTS tokens", "tokens.txt", vocabulary, true, "more than the",
         [](const fs::path& f) { LuxTtsTokenizer(f / "tokens.txt"); }},
        {"LuxTTS lexicon", "lexicon.bin", lexicon, true, "more than the",
         [](const fs::path& f) { LuxTtsG2p(f / "lexicon.bin", f / "aux.json"); }},
        // At most 125 frames of 4096 bytes.
        {"PocketTTS voice", "voice.bin", 126 * 4096 - 1, false, "Voice file too large: 126 frames",
         [](const fs::path& f) { PocketTtsVoiceCloner::loadVoice(f / "voice.bin"); }},
        // 32 floats, from any file of 128 to 131 bytes.
        {"PocketTTS constants", "constants_bin/bos_emb.bin", 32 * 4 + 3, true, "bos_emb (expected 32, actual 33)",
         [](const fs::path& f) { PocketTtsConstantsLoader::load(f); }},
        {"PLDA parameters", "plda-parameters.json", table, true, "more than the",
         [](const fs::path& f) { OfflineDiarizerModels::loadPLDAPsi(f); }},
        {"Supertonic voice style", "M1.json", voice, true, "more than the",
         [](const fs::path& f) { Supertonic3VoiceStyle::load(f / "M1.json"); }},
        {"Kokoro bundle check", "model.mil", 0, false, nullptr,
         [](const fs::path& f) {
             // This check answers with a bool, so false is turned into an exception here;
             // otherwise a refusal would look like a successful load to the test.
             if (!KokoroAneModelCompatibility::hasFlexibleShapeMetadata(f)) throw std::runtime_error("no flexible shapes");
         }},
    };
    return all;
}

// The outcome of each pair of loader and hostile file is reduced to one string: the exception's
// message, or one of two fixed texts that stand for a wrong outcome.
TEST(ModelFileRead, WhatStandsInAModelFilesPlaceIsRefusedAtOnceNamingTheCause) {
    for (const Loader& loader : loaders()) {
        for (const HostileFile& hostile : tolvek::testing::kHostileFiles) {
            if (hostile.kind == HostileFile::Kind::tooLarge && loader.limit == 0) continue;
            SCOPED_TRACE(std::string(loader.name) + ", " + hostile.name);
            // A new folder for each pair, so that nothing planted for one case can be met by the
            // next.
            tolvek::testing::TempDir dir;
            const fs::path folder = dir.path();
            const fs::path file = folder / loader.file;
            // Creates `constants_bin` for the one row that names a subfolder. For a plain file
            // name the parent is the folder itself, and an existing directory is no error here.
            fs::create_directories(file.parent_path());
            // The loader's limit goes along because the size that counts as too large differs from
            // row to row.
            tolvek::testing::plantHostileFile(file, hostile, loader.limit);
            // The return type is spelled out so that the message is copied while the exception
            // still exists; a deduced `const char*` from `what()` would dangle once the catch
            // block ends.
            const std::string message = tolvek::testing::withHostileFile(file, hostile, [&]() -> std::string {
                try {
                    loader.load(folder);
                } catch (const std::bad_alloc&) {
                    // This handler has to stand before the one for std::exception, which is a base
                    // of std::bad_alloc; the other way round, running out of memory would pass as
                    // an ordinary refusal.
                    return "read until memory ran out";
                } catch (const std::exception& error) {
                    return error.what();
                }
                return "loaded";
            });
            EXPECT_NE(message, "loaded");
            EXPECT_NE(message, "read until memory ran out");
            const bool sized = hostile.kind == HostileFile::Kind::tooLarge;
            // An oversized file is checked against the row's own text, the other kinds against the
            // cause listed with the hostile file. The two conditions are independent: the
            // PocketTTS voice row has `namesCause` false, yet its message for 126 frames is still
            // checked.
            if (sized ? loader.tooLarge != nullptr : loader.namesCause) {
                EXPECT_NE(message.find(sized ? loader.tooLarge : hostile.cause), std::string::npos) << message;
            }
        }
    }
}

} // namespace
} // namespace kelvane
