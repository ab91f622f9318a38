// Commands whose subsystems are not in this build yet. Each answers with one fatal error
// and status 1. A command's real implementation replaces its line here.
#include "engine/Commands.h"
#include "engine/FiniteCommand.h"

namespace tolvek::engine {

void runRecord(const RecordOptions&) { throw NotAvailable("record"); }
void runWatch() { throw NotAvailable("watch"); }
void runMicControl(const std::vector<std::string>&, bool) { throw NotAvailable("mic-control"); }
void runInspect(const std::string&) { throw NotAvailable("inspect"); }
void runDevices() { throw NotAvailable("devices"); }
void runOutputs() { throw NotAvailable("outputs"); }
void runPermissions() { throw NotAvailable("permissions"); }
void runRequestPermission(const std::string&) { throw NotAvailable("request-permission"); }
void runModelsStatus() { throw NotAvailable("models-status"); }

void runProcess(const ProcessOptions&) {
    FiniteCommand::run([] { throw NotAvailable("process"); });
}
void runEmbed(const std::string&, const EmbeddingRequest&) {
    FiniteCommand::run([] { throw NotAvailable("embed"); });
}
void runModels(const std::vector<ModelSelection>&, ModelMode) {
    FiniteCommand::run([] { throw NotAvailable("models"); });
}
void runAppIcon() {
    FiniteCommand::run([] { throw NotAvailable("app-icon"); });
}
void runPlayback(const std::vector<std::string>&) {
    FiniteCommand::run([] { throw NotAvailable("playback"); });
}

} // namespace tolvek::engine
