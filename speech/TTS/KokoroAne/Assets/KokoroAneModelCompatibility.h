#pragma once

#include "speech/Shared/Download/ModelNames.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::KokoroAneModelCompatibility {

// Whether the stage bundle at `bundle` was converted with flexible-shape metadata: its
// "model.mil" holds the bytes "[FlexibleShapeInformation =" anywhere. A bundle whose
// "model.mil" is missing or unreadable has none. Never throws.
bool hasFlexibleShapeMetadata(const std::filesystem::path& bundle);

// The names of `modelNames` that exist in `folder` (as anything) and lack the metadata,
// sorted ascending. A name with nothing on disk is left out: fetching it is the ordinary
// download's business. Never throws.
std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& folder, const ModelNames::NameSet& modelNames);

} // namespace kelvane::KokoroAneModelCompatibility
