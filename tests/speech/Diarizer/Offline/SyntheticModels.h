#pragma once

#include "SyntheticDiarizer.h"

#include "speech/Diarizer/Offline/Core/OfflineDiarizerModels.h"

#include <filesystem>

namespace kelvane::testing {

// A models directory holding the synthetic repository, written once per test program,
// and the model set loaded from it.
const std::filesystem::path& syntheticModelsDirectory();
const OfflineDiarizerModels& syntheticModels();

// A fresh models directory with the repository in the given variant (removed at exit).
std::filesystem::path writeVariantRepository(Variant variant);

std::shared_ptr<const tolvek::ml::MLModel> loadBundle(const std::filesystem::path& bundle);

} // namespace kelvane::testing
