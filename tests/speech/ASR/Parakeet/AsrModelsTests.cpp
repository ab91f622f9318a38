/*
 * Exercises the Parakeet model-set helpers against throwaway folders: reading a vocabulary,
 * telling whether a set is present, telling whether it loads, and picking compute units. The first
 * two tests lay out small files or empty folders by hand, because parsing and presence need no
 * real models. The validity test writes a loadable set into a redirected cache and then damages
 * it. Results that depend on the process environment are checked inside scopes, whose order of
 * creation and destruction matters.
 */
#include "speech/ASR/Parakeet/AsrModels.h"
#include "tests/speech/ASR/Parakeet/support/EnvironmentScope.h"
#include "tests/speech/ASR/Parakeet/support/OracleModels.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Replaces whatever the path held before, so one path can serve a run of cases. Binary mode keeps
// bytes such as 0xFF as given, and the temporary stream closes at the end of the statement, so the
// text is on disk before a loader opens it.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The fallback text makes a missing exception show up as a failed message comparison.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(AsrModels, VocabularyFileFormsAndFaults) {
    tolvek::testing::TempDir temp;
    const fs::path folder = fs::path(temp.path()) / "parakeet-tdt-0.6b-v3";
    const fs::path file = folder / "parakeet_vocab.json";
    const auto load = [&] { return AsrModels::loadVocabulary(folder, AsrModelVersion::v3); };

    writeFile(file, R"(["<unk>", "\u2581a"])");
    EXPECT_EQ(load(), (TokenVocabulary{{0, "<unk>"}, {1, "\u2581a"}}));
    // Keys are ids and must be whole integers that fit: "+7" becomes 7, while "abc", "1.5" and
    // 99999999999, which is beyond 32 bits, are dropped without failing the load.
    writeFile(file, R"({"5": "x", "abc": "y", "-2": "m", "+7": "p", "1.5": "q", "99999999999": "z"})");
    EXPECT_EQ(load(), (TokenVocabulary{{5, "x"}, {-2, "m"}, {7, "p"}}));
    for (const char* empty : {"[]", "{}"}) {
        writeFile(file, empty);
        EXPECT_TRUE(load().empty());
    }

    // A readable array or object holding a non-string value is "unexpected format"; a bare number
    // or string, cut-off JSON and invalid UTF-8 are "parsing failed".
    const std::string unexpected = "Failed to load ASR models: Vocabulary file has unexpected format";
    const std::string unparsable = "Failed to load ASR models: Vocabulary parsing failed";
    const std::pair<const char*, std::string> faults[] = {
        {R"({"1": 2})", unexpected}, {R"(["a", 3])", unexpected}, {"42", unparsable},
        {R"("text")", unparsable},   {"{\"1\": ", unparsable},    {"[\"\xff\"]", unparsable},
    };
    for (const auto& [content, message] : faults) {
        writeFile(file, content);
        EXPECT_EQ(errorOf(load), message) << content;
    }
    fs::remove(file);
    // The path exists again but cannot be read as a file, so the error is the parsing one and not
    // the "not found" one checked below.
    fs::create_directory(file);
    EXPECT_EQ(errorOf(load), unparsable) << "a folder where the file should be";
    fs::remove(file);
    EXPECT_EQ(errorOf(load), "ASR model 'parakeet_vocab.json' not found at: " + file.string());
}

TEST(AsrModels, PresenceIsCheckedInTheVersionFolderBesideTheOneGiven) {
    tolvek::testing::TempDir temp;
    const fs::path root(temp.path());
    // Models are created as empty folders, which is enough because presence looks at names and not
    // at contents. An empty vocabulary name leaves that file out.
    const auto populate = [&](const fs::path& folder, const std::set<std::string>& names, const std::string& vocabulary) {
        for (const auto& name : names) fs::create_directories(folder / name);
        if (!vocabulary.empty()) writeFile(folder / vocabulary, "[]");
    };
    populate(root / "parakeet-tdt-0.6b-v3", ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8), "parakeet_vocab.json");
    populate(root / "parakeet-tdt-ctc-110m", ModelNames::ASR::requiredModelsFused(), "parakeet_vocab.json");
    populate(root / "parakeet-ja", ModelNames::TDTJa::requiredModels(), "");

    EXPECT_TRUE(AsrModels::modelsExist(root / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_FALSE(AsrModels::modelsExist(root / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
    EXPECT_TRUE(AsrModels::modelsExist(root / "anything", AsrModelVersion::v3, ParakeetEncoderPrecision::int8))
        << "looked up in the sibling named after the version";
    EXPECT_TRUE(AsrModels::modelsExist(root / "parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8));
    EXPECT_FALSE(AsrModels::modelsExist(root / "parakeet-ja", AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8))
        << "every model but no vocabulary";

    // With no version passed, it is inferred from the path.
    EXPECT_TRUE(AsrModels::modelsExist(root / "parakeet-tdt-ctc-110m"));
    EXPECT_TRUE(AsrModels::modelsExist(root / "no-marker")) << "v3 when the path names no version";
    populate(root / "PARAKEET-JA" / "parakeet-ja", ModelNames::TDTJa::requiredModels(), "vocab.json");
    EXPECT_TRUE(AsrModels::modelsExist(root / "PARAKEET-JA" / "x")) << "a marker anywhere in the path, in any case";
    // The folder's own name decides before a parent's.
    const fs::path nested = root / "parakeet-tdt-ctc-110m-old";
    // Were the parent's marker to win, the lookup would go to a parakeet-tdt-ctc-110m folder
    // inside `nested`, which does not exist, and the check would fail.
    populate(nested / "parakeet-tdt-0.6b-v3", ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision::int8),
             "parakeet_vocab.json");
    EXPECT_TRUE(AsrModels::modelsExist(nested / "parakeet-tdt-0.6b-v3"));
}

TEST(AsrModels, ValidityMeansEveryModelOfTheCachedSetLoads) {
    tolvek::testing::TempDir temp;
    // Must precede any cache lookup, since the default directory is derived from this variable.
    testing::EnvironmentScope dataHome("XDG_DATA_HOME", temp.path().c_str());
    for (const auto version : {AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa}) {
        EXPECT_FALSE(AsrModels::isModelValid(version, ParakeetEncoderPrecision::int8)) << "nothing cached yet";
        const fs::path folder = AsrModels::defaultCacheDirectory(version);
        EXPECT_EQ(folder, fs::path(temp.path()) / "Kelvane" / "Models" / AsrModelVersionInfo::repo(version).folderName());
        oracle::writeModelSet(folder, {version});
        EXPECT_TRUE(AsrModels::isModelValid(version, ParakeetEncoderPrecision::int8));
        // A joint whose program is cut short fails to load.
        const fs::path program = folder / AsrModelVersionInfo::jointFile(version) / "model.mil";
        // The file stays in place at half its size, so a check of presence alone would still pass.
        fs::resize_file(program, fs::file_size(program) / 2);
        EXPECT_FALSE(AsrModels::isModelValid(version, ParakeetEncoderPrecision::int8));
    }
}

TEST(AsrModels, ConfigurationsFollowTheEnvironment) {
    const auto defaults = AsrModels::defaultConfiguration();
    EXPECT_EQ(defaults.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(defaults.allowLowPrecisionAccumulationOnGPU);
    {
        // An empty value still counts as running under CI: the variable's presence decides, not
        // its text.
        testing::EnvironmentScope ci("CI", "");
        const auto configuration = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    testing::EnvironmentScope noCi("CI", nullptr);
    EXPECT_EQ(AsrModels::optimizedConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(computeUnitsName(static_cast<MLComputeUnits>(9)), "unknown(9)");
}

} // namespace
} // namespace kelvane
