#pragma once

// The operations the dispatcher starts once it has checked a command's arguments. A
// synchronous operation returns when the command has ended normally and throws when it
// failed; the dispatcher turns a throw into one fatal `error` event and status 1.

#include "engine/Process/EmbeddingRequest.h"
#include "engine/Process/EngineModel.h"
#include "engine/Process/ProcessOptions.h"
#include "engine/Record/RecordOptions.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvek::engine {

using ModelSelection = ModelCommand::Model;
using ModelMode = ModelCommand::Mode;

// Synchronous commands, run on the main thread.
void runRecord(const RecordOptions& options);
void runSettleList(const std::string& scratchRoot);
void runSettle(const std::string& scratchRoot, const std::map<std::string, std::string>& destinations,
               const std::optional<std::string>& only);
void runWatch();
void runMicControl(const std::vector<std::string>& preferredInputUIDs, bool fixture);
void runInspect(const std::string& path);
void runDevices();
void runOutputs();
void runPermissions();
void runRequestPermission(const std::string& kind); // "microphone" or "system-audio"
void runVersion();
void runModelsStatus();
void runApps();

// One-shot asynchronous commands: these never return (FiniteCommand ends the process).
[[noreturn]] void runProcess(const ProcessOptions& options);
[[noreturn]] void runEmbed(const std::string& systemTrack, const EmbeddingRequest& request);
[[noreturn]] void runModels(const std::vector<ModelSelection>& selection, ModelMode mode);
[[noreturn]] void runAppIcon();
// Takes the arguments after the command word; checks them inside its main-queue task.
[[noreturn]] void runPlayback(const std::vector<std::string>& arguments);

} // namespace tolvek::engine
