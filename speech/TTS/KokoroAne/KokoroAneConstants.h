#pragma once

#include <cstdint>
#include <string>

// The fixed numbers and names of the Kokoro synthesizer: audio rate, input and frame limits,
// voice-pack layout, boundary ids, default voices and the Mandarin asset names.
namespace kelvane::KokoroAneConstants {

inline constexpr int sampleRate = 24000;     // Hz of every synthesized waveform
inline constexpr int maxInputTokens = 512;   // 510 phonemes plus the two boundary ids
inline constexpr int maxPhonemeLength = 510; // phoneme characters one call accepts
inline constexpr int voicePackRows = 510;
inline constexpr int voicePackCols = 256;      // timbre half first, prosody style half second
inline constexpr int styleDim = 128;           // values of each style vector
inline constexpr int maxAcousticFrames = 2000; // sum of predicted durations one call may produce
inline constexpr std::int32_t bosTokenId = 0;
inline constexpr std::int32_t eosTokenId = 0;
inline constexpr float defaultSpeed = 1.0f;

inline const std::string defaultVoice = "af_heart";
inline const std::string defaultVoiceMandarin = "zf_001";
inline const std::string defaultVoiceJapanese = "jf_alpha";

inline const std::string g2pSubdir = "g2p";
inline const std::string g2pPinyinSingleFile = "pinyin_single.bin";
inline const std::string g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline const std::string g2pPinyinSingleRemoteFile = "pinyin_single.bin";
inline const std::string g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
inline const std::string g2pRemoteRepo = "Drevani/kokoro-82m-coreml";
inline const std::string g2pRemoteSubdir = "ANE-zh/assets";
inline const std::string jiebaHmmStartFile = "jieba_hmm_start.bin";
inline const std::string jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline const std::string jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline const std::string jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
inline const std::string jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
inline const std::string jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
inline const std::string g2pwSubdir = "g2pw";
inline const std::string g2pwModelBundle = "g2pw.mlmodelc";
inline const std::string g2pwVocabFile = "vocab.txt";
inline const std::string g2pwVocabRemoteFile = "vocab.txt";
inline const std::string g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline const std::string g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
inline const std::string g2pwRemoteSubdir = "ANE-zh/g2pw";

} // namespace kelvane::KokoroAneConstants
