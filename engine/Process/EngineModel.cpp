/*
 * Maps each model to its fixed names, repository and cache folder by a two-way choice on `asr`, so
 * a third model would silently get the diarizer's answers until every function here is extended.
 */
#include "engine/Process/EngineModel.h"

namespace tolvek::engine::ModelCommand {

std::string_view rawValue(Model model) { return model == Model::asr ? "asr" : "diarizer"; }

std::string modelID(Model model) {
    return model == Model::asr ? "Drevani/parakeet-tdt-0.6b-v3-coreml" : "Drevani/speaker-diarization-coreml/offline";
}

std::string statusName(Model model) { return model == Model::asr ? "Parakeet TDT v3 (speech)" : "Offline diarization (speakers)"; }

std::string shortName(Model model) { return model == Model::asr ? "Parakeet TDT v3" : "offline diarization"; }

kelvane::Repo repo(Model model) { return model == Model::asr ? kelvane::Repo::parakeetV3 : kelvane::Repo::diarizer; }

std::string cacheFolder(Model model) { return repo(model).folderName(); }

} // namespace tolvek::engine::ModelCommand
