#pragma once

// The two speech models the engine keeps in its cache, everything that follows from each,
// and the ways the `models` command maintains them.

#include "speech/Shared/Download/Repo.h"

#include <array>
#include <string>
#include <string_view>

namespace tolvek::engine::ModelCommand {

// Raw values "asr" and "diarizer": also the words of `models --only`.
enum class Model { asr, diarizer };

inline constexpr std::array<Model, 2> allModels = {Model::asr, Model::diarizer};

// missing: fetch only when the model's folder is empty or absent; force: always fetch a
// new copy; verify: test the installed copy, fetch a new one when absent or failing.
enum class Mode { missing, force, verify };

std::string_view rawValue(Model model);
// The id that progress events, `model_ready`, `models_ready` and `done` carry.
std::string modelID(Model model);
// The name `models_status` shows.
std::string statusName(Model model);
// The name progress messages use.
std::string shortName(Model model);
kelvane::Repo repo(Model model);
// The model's folder under the cache root, as the speech package names it.
std::string cacheFolder(Model model);

} // namespace tolvek::engine::ModelCommand
