#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.h"

#include "platform/io/FileInput.h"
#include "platform/io/RegularFile.h"
#include "platform/ml/BundleFormat.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>

namespace kelvane::KokoroAneModelCompatibility {

namespace fs = std::filesystem;

namespace {

// The 27 bytes a converter writes into model.mil when the program carries
// flexible-shape metadata.
std::string_view flexibleShapeAttribute() {
    static const std::string attribute = "[FlexibleShapeInformation =";
    return attribute;
}

bool contains(std::string_view haystack) {
    const std::string_view needle = flexibleShapeAttribute();
    return std::search(haystack.begin(), haystack.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
           haystack.end();
}

} // namespace

bool hasFlexibleShapeMetadata(const fs::path& bundle) {
    const fs::path file = bundle / "model.mil";
    // Opened without waiting: a named pipe under the program's name is no program.
    std::string reason;
    struct stat info {};
    const tolvek::io::FileDescriptor descriptor(tolvek::io::openRegularFile(file.string(), reason, {}, &info));
    if (!descriptor) return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size < flexibleShapeAttribute().size()) return false;
    // A private read-only mapping: the hub replaces files by renaming new ones into place,
    // so the mapped file is never truncated under the search.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor.get(), 0);
    if (mapped != MAP_FAILED) {
        const bool found = contains(std::string_view(static_cast<const char*>(mapped), size));
        ::munmap(mapped, size);
        return found;
    }
    // Some file systems cannot map; read the file instead.
    const std::optional<std::string> content = tolvek::io::readWholeFile(file, tolvek::ml::bundle::kMaxProgramBytes);
    return content && contains(*content);
}

std::vector<std::string> existingBundlesRequiringMigration(const fs::path& folder, const ModelNames::NameSet& modelNames) {
    std::vector<std::string> legacy;
    for (const std::string& name : modelNames) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(folder / name, error))) continue;
        if (!hasFlexibleShapeMetadata(folder / name)) legacy.push_back(name);
    }
    std::sort(legacy.begin(), legacy.end());
    return legacy;
}

} // namespace kelvane::KokoroAneModelCompatibility
