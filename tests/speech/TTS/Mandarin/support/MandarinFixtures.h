#pragma once

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.h"
#include "speech/TTS/Shared/KokoroAneError.h"
#include "tests/speech/TTS/G2P/support/G2PModelTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::testing {

void writeFile(const std::filesystem::path& file, const std::string& bytes);

// Jieba tables for ten characters: 你 世 我 begin words, 好 界 们 end them, 行 人 走 stand
// alone (their other states are "never", -1e38) and 银 may be anything. Emissions of -1e38
// make path scores through two unknown characters overflow single precision.
MandarinJiebaHmmTables jiebaFixtureTables();

// One record of "pinyin_single.bin" / "pinyin_phrases.bin".
std::string singleRecord(char32_t codePoint, const std::vector<std::string>& readings);
std::string phraseRecord(const std::string& key, const std::vector<std::string>& readings);

// The miniature dictionary files: 你 nǐ, 好 hǎo/hào, 世 shì, 界 jiè, 行 xíng/háng and the
// phrases 你好 nǐ hǎo, 世界 shì jiè.
std::string pinyinSingleBytes();
std::string pinyinPhrasesBytes();

// The same readings plus what the pipeline's cases need: 我 wǒ, 们 men, 不 bù, 一 yī, 是
// shì, 儿 ér, 花 huā, 长 cháng/zhǎng, 人 rén, 走 zǒu, 了 le, 三 sān, 嗯 ńg (no syllable the
// voice can spell), the phrases 我们 wǒ men and 银行 yín háng and the three-character
// phrase 不是人 bú shì rén.
MandarinPinyinDict pipelineDict();

// "vocab.txt": [PAD] [UNK] [CLS] [SEP] then 20 characters (你 is 4), lines ended by
// `lineEnd`, the last one too.
extern const std::vector<std::string> vocabTokens;
std::string vocabText(const std::string& lineEnd);

// "POLYPHONIC_CHARS.txt" for 行 (ㄒㄧㄥˊ, ㄏㄤˊ), 好 (ㄏㄠˋ, ㄏㄠˇ) and 长 (ㄔㄤˊ, ㄓㄤˇ), with a
// comment and a blank line. Labels sort to ㄏㄠˇ ㄏㄠˋ ㄏㄤˊ ㄒㄧㄥˊ ㄓㄤˇ ㄔㄤˊ.
std::string polyphonicCharsText();

// g2pW networks whose logits are one row of a fixed table, chosen by the vocabulary id at
// the target position: 行 favours ㄏㄤˊ (and a non-candidate label even more), 好 scores
// its two readings equally, 长 favours ㄓㄤˇ.
enum class G2pwVariant {
    float32Logits,
    float64Logits,
    withoutLogits, // the output is named "scores"
    shortLogits,   // one score fewer than the catalogue has labels
};
void writeG2pwBundle(const std::filesystem::path& bundle, G2pwVariant variant);

// The model over a bundle written into `folder`, with the fixture's tokenizer and
// catalogue and sequence length 512.
std::shared_ptr<MandarinG2pwModel> makeG2pwModel(const std::filesystem::path& folder, G2pwVariant variant);

} // namespace kelvane::testing
