/*
 * Exercises loading of the diarizer's model set and of the PLDA psi vector stored beside it.
 * Synthetic models supply the bundles, and the psi cases write small JSON documents into a
 * temporary folder and call loadPLDAPsi on it directly. Outcomes are mostly compared as values or
 * as exact failure texts, so rewording a message breaks these tests. The two entry points take
 * different folders: load takes the models root, loadPLDAPsi the repository folder below it.
 */
#include "tests/support/FailureText.h"
#include "SyntheticModels.h"

#include "speech/Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"
#include "speech/Shared/Download/ModelHub.h"
#include "tests/support/Subprocess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

using namespace kelvane;
using namespace kelvane::testing;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement and a loader
// called next reads the complete text. Opening it truncates, which lets one path be rewritten case
// after case.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string psiJson(const std::string& base64) { return nlohmann::json{{"tensors", {{"psi", {{"data_base64", base64}}}}}}.dump(); }

} // namespace

TEST(OfflineDiarizerModels, LoadsTheRepositoryFolderWithItsPsi) {
    const auto& models = syntheticModels();
    EXPECT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, tolvek::ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, tolvek::ml::MLComputeUnits::all);
    const auto psi = syntheticPsi();
    ASSERT_EQ(models.pldaPsi.size(), psi.size());
    // Psi is held as double but comes from float32 data; widening a float is exact, so equality
    // needs no tolerance.
    EXPECT_EQ(models.pldaPsi.front(), static_cast<double>(psi.front()));
    EXPECT_GT(models.compilationDuration, 0.0);
    EXPECT_STREQ(OfflineDiarizerModels::computeUnitsName(tolvek::ml::MLComputeUnits::cpuAndNeuralEngine), ".cpuAndNeuralEngine");
    // A value outside the enumeration must get a name too, not a null pointer or a failure.
    EXPECT_STREQ(OfflineDiarizerModels::computeUnitsName(static_cast<tolvek::ml::MLComputeUnits>(9)), ".unknown");
}

TEST(OfflineDiarizerModels, PsiIsReadFromTheRepositoryFolderOnly) {
    tolvek::testing::TempDir dir;
    const fs::path root = dir.path();
    const fs::path repo = root / "speaker-diarization";
    // A copy in the models root or a neighbouring folder is never read instead.
    writeText(root / "plda-parameters.json", psiJson("AACAPw=="));
    writeText(root / "speaker-diarization-coreml" / "plda-parameters.json", psiJson("AACAPw=="));
    fs::create_directories(repo);
    EXPECT_EQ(failureText([&] { OfflineDiarizerModels::loadPLDAPsi(repo); }),
              "Processing failed: PLDA parameters file not found in " + repo.string());

    struct Row {
        const char* what;
        std::string json;
        std::vector<double> psi;
        // An empty error marks the rows that must decode; psi is compared only in those.
        const char* error;
    };
    const std::vector<Row> rows = {
        {"one float", psiJson("AACAPw=="), {1.0}, ""},
        {"line breaks are skipped", psiJson("AACA\nPwAA\r\nAEA="), {1.0, 2.0}, ""},
        {"six bytes give one value", psiJson("AACAPwAA"), {1.0}, ""},
        {"three bytes", psiJson("AACA"), {}, "Processing failed: PLDA psi tensor is empty"},
        {"psi not an object", R"({"tensors":{"psi":[1]}})", {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"no tensors", R"({"psi":{}})", {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"text not base64", psiJson("A"), {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"data not text", R"({"tensors":{"psi":{"data_base64":5}}})", {}, "Processing failed: Failed to decode PLDA psi parameters"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        writeText(repo / "plda-parameters.json", row.json);
        if (std::string(row.error).empty()) {
            EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(repo), row.psi);
        } else {
            EXPECT_EQ(failureText([&] { OfflineDiarizerModels::loadPLDAPsi(repo); }), row.error);
        }
    }
    // Text that does not parse leaves as the JSON library's own exception, whereas parsed JSON of
    // the wrong structure, as in the rows above, is turned into a decode failure.
    writeText(repo / "plda-parameters.json", "{not json");
    EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(repo), nlohmann::json::exception);
}

TEST(OfflineDiarizerModels, AMissingParametersFileFailsTheLoad) {
    const auto root = writeVariantRepository(Variant::good);
    fs::remove(root / "speaker-diarization" / "plda-parameters.json");
    ModelHub::setOfflineMode(true);
    // Offline, the hub refuses to fetch the missing file; either way nothing loads.
    EXPECT_ANY_THROW(OfflineDiarizerModels::load(root));
}
