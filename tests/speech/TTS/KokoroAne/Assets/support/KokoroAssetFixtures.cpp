#include "tests/speech/TTS/KokoroAne/Assets/support/KokoroAssetFixtures.h"

#include "speech/Shared/Download/ModelNames.h"
#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.h"

namespace kelvane::testing {

namespace fs = std::filesystem;

namespace {

bool isBundle(const std::string& name) { return name.size() > 9 && name.compare(name.size() - 9, 9, ".mlmodelc") == 0; }

std::string plainFileContent(const std::string& name) {
    if (name == "vocab.json") return R"({"a": 1, "b": 2})";
    return "bytes of " + name;
}

} // namespace

std::string milProgram(BundleKind kind) {
    std::string text = "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({})]\n{\n";
    text += "    func main<ios17>(tensor<int32, [1, 8]> input_ids) ";
    if (kind == BundleKind::current) text += "[FlexibleShapeInformation = tuple<>(\"input_ids\")] ";
    text += "{\n    } -> (input_ids);\n}\n";
    return text;
}

void writeBundle(const fs::path& folder, const std::string& name, BundleKind kind) {
    hubtest::writeFile(folder / name / "model.mil", milProgram(kind));
    hubtest::writeFile(folder / name / "coremldata.bin", "description of " + name);
}

void writeRepositoryFolder(const fs::path& folder, Repo repo, BundleKind stages) {
    const auto& stageNames = ModelNames::KokoroAne::requiredCoreMLModels();
    for (const std::string& name : ModelNames::getRequiredModelNames(repo, std::nullopt)) {
        if (stageNames.count(name)) {
            writeBundle(folder, name, stages);
        } else if (isBundle(name)) {
            writeBundle(folder, name, BundleKind::legacy);
        } else {
            hubtest::writeFile(folder / name, plainFileContent(name));
        }
    }
}

void serveRepository(tolvek::testing::FakeHub& hub, Repo repo, BundleKind stages) {
    tolvek::testing::TempDir dir;
    const fs::path folder(dir.path());
    writeRepositoryFolder(folder, repo, stages);
    const std::string prefix = repo.subPath() ? *repo.subPath() + "/" : std::string();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(kokoroHubRepo, prefix + entry.path().lexically_relative(folder).generic_string(), hubtest::readFile(entry.path()));
    }
}

std::vector<std::string> stageNames() {
    const auto& names = ModelNames::KokoroAne::requiredCoreMLModels();
    return {names.begin(), names.end()};
}

std::string bundleState(const fs::path& folder, const std::string& name) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder / name, error))) return "absent";
    return KokoroAneModelCompatibility::hasFlexibleShapeMetadata(folder / name) ? "current" : "legacy";
}

MessageCapture::MessageCapture() {
    AppLogger::setMessageObserver([this](AppLogger::Level level, const std::string& category, std::string_view message) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, category, std::string(message)});
    });
}

MessageCapture::~MessageCapture() { AppLogger::setMessageObserver({}); }

std::vector<MessageCapture::Line> MessageCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> MessageCapture::messages(const std::string& category) const {
    std::vector<std::string> result;
    for (const Line& line : lines())
        if (line.category == category) result.push_back(line.message);
    return result;
}

std::size_t MessageCapture::count(const std::string& category, const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& message : messages(category))
        if (message.find(text) != std::string::npos) ++n;
    return n;
}

void MessageCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

} // namespace kelvane::testing
