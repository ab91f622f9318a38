/*
 * Builds the miniature data that the Mandarin tests share: segmentation tables, binary
 * dictionaries, a vocabulary, a polyphone list and a small model. The pieces depend on each other
 * by position: a token's place in the vocabulary is its row in the model's score table, and a
 * label's place in the catalogue is its column. Changing a list here therefore shifts numbers that
 * the tests spell out.
 */
#include "MandarinFixtures.h"

#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinText.h"
#include "tools/modelgen/ModelBuilder.h"

#include <fstream>
#include <map>

namespace kelvane::testing {

namespace fs = std::filesystem;
using namespace tolvek::modelgen;
using tolvek::ml::MLMultiArrayDataType;

// The temporary stream closes at the end of the statement, so the bytes are on disk when the
// function returns. An existing file is replaced.
void writeFile(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }

MandarinJiebaHmmTables jiebaFixtureTables() {
    constexpr double never = -1e30; // transitions the segmenter never considers
    // Still within the range of a 32-bit float (about 3.4e38), so it survives encoding.
    constexpr double impossible = -1e38;
    // The four values stand for begin, middle, end and single, in the order of the transition
    // rows.
    const MandarinJiebaHmmTables::Vector start = {-0.5, never, never, -1.0};
    const std::array<MandarinJiebaHmmTables::Vector, 4> trans = {{
        {never, -1.0, -0.5, never}, // from begin: to middle, to end
        {never, -1.0, -0.5, never}, // from middle
        {-0.7, never, never, -0.7}, // from end: to begin, to single
        {-0.7, never, never, -0.7}, // from single
    }};
    // Characters with these scores prefer to start a word. 你好 as one word scores -0.5 - 1.0 - 0.5
    // - 1.0 = -3.0, against -1.0 - 5.0 - 0.7 - 5.0 = -11.7 as two singles.
    const MandarinJiebaHmmTables::Vector opens = {-1.0, impossible, impossible, -5.0};
    const MandarinJiebaHmmTables::Vector closes = {impossible, impossible, -1.0, -5.0};
    const MandarinJiebaHmmTables::Vector alone = {impossible, impossible, impossible, -1.0};
    std::map<std::string, MandarinJiebaHmmTables::Vector> emit = {
        {"你", opens},  {"世", opens}, {"我", opens}, {"好", closes}, {"界", closes},
        {"们", closes}, {"行", alone}, {"人", alone}, {"走", alone},  {"银", {-2.0, -3.0, -3.0, -3.0}},
    };
    return MandarinJiebaHmmTables(start, trans, std::move(emit));
}

namespace {

std::string readings(const std::vector<std::string>& list) {
    // The count and each length take one byte, so lists and readings must stay below 256. Lengths
    // count bytes, not characters: nǐ is 3.
    std::string out(1, static_cast<char>(list.size()));
    for (const std::string& reading : list) out += static_cast<char>(reading.size()) + reading;
    return out;
}

} // namespace

std::string singleRecord(char32_t codePoint, const std::vector<std::string>& list) {
    std::string out;
    // Lowest byte first: 行 (U+884C) is written as 4C 88 00 00.
    for (int k = 0; k < 4; ++k) out += static_cast<char>(static_cast<std::uint32_t>(codePoint) >> (8 * k) & 0xFF);
    return out + readings(list);
}

std::string phraseRecord(const std::string& key, const std::vector<std::string>& list) {
    std::string out;
    // The key length takes two bytes, lowest first, and counts bytes: 你好 gives 06 00.
    out += static_cast<char>(key.size() & 0xFF);
    out += static_cast<char>(key.size() >> 8 & 0xFF);
    return out + key + readings(list);
}

std::string pinyinSingleBytes() {
    return singleRecord(U'你', {"nǐ"}) + singleRecord(U'好', {"hǎo", "hào"}) + singleRecord(U'世', {"shì"}) +
           singleRecord(U'界', {"jiè"}) + singleRecord(U'行', {"xíng", "háng"});
}

std::string pinyinPhrasesBytes() { return phraseRecord("你好", {"nǐ", "hǎo"}) + phraseRecord("世界", {"shì", "jiè"}); }

MandarinPinyinDict pipelineDict() {
    MandarinPinyinDict::Singles singles = MandarinPinyinDict::parseSingles(pinyinSingleBytes());
    MandarinPinyinDict::Phrases phrases = MandarinPinyinDict::parsePhrases(pinyinPhrasesBytes());
    const std::vector<std::pair<char32_t, std::vector<std::string>>> more = {
        {U'我', {"wǒ"}},  {U'们', {"men"}}, {U'不', {"bù"}},  {U'一', {"yī"}},
        {U'是', {"shì"}}, {U'儿', {"ér"}},  {U'花', {"huā"}}, {U'长', {"cháng", "zhǎng"}},
        {U'人', {"rén"}}, {U'走', {"zǒu"}}, {U'了', {"le"}},  {U'三', {"sān"}},
        {U'嗯', {"ńg"}},
    };
    // Assignment adds the character or replaces the readings it already has.
    for (const auto& [codePoint, list] : more) singles[static_cast<std::uint32_t>(codePoint)] = list;
    phrases["我们"] = {"wǒ", "men"};
    // The phrase carries bú, while 不 alone reads bù, so a result shows which of the two tables was
    // used.
    phrases["不是人"] = {"bú", "shì", "rén"};
    phrases["银行"] = {"yín", "háng"};
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

// The index in this list is the token id, for example 你 = 4, 行 = 8 and 长 = 9. Append new tokens at
// the end, or the ids already in use move.
const std::vector<std::string> vocabTokens = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "你", "好", "世", "界", "行", "长", "人", "走",
                                              "我",    "们",    "银",    "不",    "一", "是", "儿", "花", "十", "了", "的", "中"};

std::string vocabText(const std::string& lineEnd) {
    std::string out;
    for (const std::string& token : vocabTokens) out += token + lineEnd;
    return out;
}

// Tabs, single and double spaces, a comment and an empty line are mixed on purpose of coverage,
// and the readings are out of sorted order, so label numbers differ from line numbers.
std::string polyphonicCharsText() {
    return "# polyphonic characters of the fixture\n"
           "行\tㄒㄧㄥˊ\n"
           "好 ㄏㄠˋ\n"
           "\n"
           "行\tㄏㄤˊ\n"
           "长\tㄔㄤˊ\n"
           "好\tㄏㄠˇ\n"
           "长  ㄓㄤˇ\n";
}

// The model is a plain lookup: it takes the token id at the target position and returns that
// token's row of label scores.
void writeG2pwBundle(const fs::path& bundle, G2pwVariant variant) {
    const MandarinPolyphoneCatalog catalog(polyphonicCharsText());
    const auto labelCount = static_cast<std::int64_t>(catalog.labels().size());
    const auto rows = static_cast<std::int64_t>(vocabTokens.size());
    const auto label = [&](const std::string& reading) {
        for (std::size_t i = 0; i < catalog.labels().size(); ++i)
            if (catalog.labels()[i] == reading) return static_cast<std::int64_t>(i);
        // Throwing turns a misspelt reading into an error; otherwise it would lead to a write at a
        // wrong place in the table.
        throw std::logic_error("no such label");
    };
    const auto id = [&](const std::string& token) {
        for (std::size_t i = 0; i < vocabTokens.size(); ++i)
            if (vocabTokens[i] == token) return static_cast<std::int64_t>(i);
        throw std::logic_error("no such token");
    };
    // Tokens and readings that are not set below score 0.
    std::vector<float> table(static_cast<std::size_t>(rows * labelCount), 0.0f);
    const auto set = [&](const std::string& token, const std::string& reading, float score) {
        // Rows lie one after another: with 6 labels, 行 (8) and ㄏㄤˊ (2) meet at 8 x 6 + 2 = 50. The
        // 100 for 行 beats its real readings, so a choice over all labels instead of the candidates
        // gives a wrong result. The two scores of 好 are equal, which makes a tie.
        table[static_cast<std::size_t>(id(token) * labelCount + label(reading))] = score;
    };
    set("行", "ㄏㄤˊ", 5.0f);
    set("行", "ㄒㄧㄥˊ", 1.0f);
    set("行", "ㄏㄠˇ", 100.0f); // not a reading of 行
    set("好", "ㄏㄠˇ", 2.0f);
    set("好", "ㄏㄠˋ", 2.0f);
    set("长", "ㄓㄤˇ", 3.0f);
    set("长", "ㄔㄤˊ", 1.0f);

    // The shapes below write 512 as a number, so it must match defaultMaxLength, which sizes the
    // inputs.
    ModelBuilder b;
    const Var ids = b.input("input_ids", MLMultiArrayDataType::int32, {1, MandarinBertTokenizer::defaultMaxLength});
    const Var attention = b.input("attention_mask", MLMultiArrayDataType::int32, {1, MandarinBertTokenizer::defaultMaxLength});
    const Var types = b.input("token_type_ids", MLMultiArrayDataType::int32, {1, MandarinBertTokenizer::defaultMaxLength});
    const Var position = b.input("target_position", MLMultiArrayDataType::int32, {1});
    // The id at the target position (the mask and type ids take part as factors 1 and +0).
    const Var masked =
        b.op("add", {{"x", b.op("mul", {{"x", ids}, {"y", attention}}, OutType{ScalarType::int32, {1, 512}})}, {"y", types}},
             OutType{ScalarType::int32, {1, 512}});
    // The ids pass through floating point on the way to the lookup; they are far below the limit
    // of exact integers in fp32, so the cast back returns the same id.
    const Var flat = b.op("cast",
                          {{"x", b.op("reshape", {{"x", masked}, {"shape", b.ints({-1})}}, OutType{ScalarType::int32, {512}})},
                           {"dtype", b.string("fp32")}},
                          OutType{ScalarType::fp32, {512}});
    const Var picked = b.op("gather", {{"x", flat}, {"indices", position}, {"axis", b.integer(0)}}, OutType{ScalarType::fp32, {1}});
    const Var tokenId = b.op("cast", {{"x", picked}, {"dtype", b.string("int32")}}, OutType{ScalarType::int32, {1}});
    Var logits = b.op("gather", {{"x", b.constant(table, {rows, labelCount})}, {"indices", tokenId}, {"axis", b.integer(0)}},
                      OutType{ScalarType::fp32, {1, labelCount}});
    std::int64_t width = labelCount;
    // Drops the last label, leaving 5 scores for 6 labels, so that tests can feed the reader a row
    // of the wrong width.
    if (variant == G2pwVariant::shortLogits) {
        width = labelCount - 1;
        logits =
            b.op("slice_by_size", {{"x", logits}, {"begin", b.ints({0, 0})}, {"size", b.ints({1, static_cast<std::int32_t>(width)})}},
                 OutType{ScalarType::fp32, {1, width}});
    }
    // The variants differ at the output alone: another declared type here, or the name "scores" in
    // place of "logits" below.
    const ScalarType type = variant == G2pwVariant::float64Logits ? ScalarType::fp64 : ScalarType::fp32;
    b.output(
        b.op("identity", {{"x", logits}}, OutType{type, {1, width}}, variant == G2pwVariant::withoutLogits ? "scores" : "logits"));
    b.write(bundle);
}

std::shared_ptr<MandarinG2pwModel> makeG2pwModel(const fs::path& folder, G2pwVariant variant) {
    // The variant number is part of the name, so several variants can share a folder, and a bundle
    // that exists is used again. The vocabulary is the same for all of them and is simply
    // rewritten.
    const fs::path bundle = folder / ("g2pw-" + std::to_string(static_cast<int>(variant)) + ".mlmodelc");
    if (!fs::exists(bundle)) writeG2pwBundle(bundle, variant);
    writeFile(folder / "vocab.txt", vocabText("\n"));
    // The catalogue comes from the same text that numbered the table columns in writeG2pwBundle();
    // another text would make the scores point at wrong readings.
    return std::make_shared<MandarinG2pwModel>(tolvek::ml::MLModel::load(bundle), MandarinBertTokenizer::load(folder / "vocab.txt"),
                                               MandarinPolyphoneCatalog(polyphonicCharsText()),
                                               MandarinBertTokenizer::defaultMaxLength);
}

} // namespace kelvane::testing
