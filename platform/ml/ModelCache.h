#pragma once

#include <filesystem>

namespace tolvek::ml {

// The user's model cache, $TMPDIR/tolvek-ml-<uid>: compiled bundles and packed weights.
// Made with mode 0700; throws MLModelError when it cannot be made, or when it is not a plain
// folder of this user (another user could otherwise plant files that this one loads).
std::filesystem::path modelCacheFolder();

} // namespace tolvek::ml
