#include "speech/TTS/KokoroAne/Assets/KokoroAneModelCompatibility.h"

#include "platform/io/FileInput.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

// Closes a descriptor on every path out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

bool hasFlexibleShapeMetadata(const fs::path& bundle) {
    const fs::path file = bundle / "model.mil";
    Descriptor descriptor{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (descriptor.fd < 0) return false;
    struct stat info {};
    if (::fstat(descriptor.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size < flexibleShapeAttribute().size()) return false;
    // A private read-only mapping: the hub replaces files by renaming new ones into place,
    // so the mapped file is never truncated under the search.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor.fd, 0);
    if (mapped != MAP_FAILED) {
        const bool found = contains(std::string_view(static_cast<const char*>(mapped), size));
        ::munmap(mapped, size);
        return found;
    }
    // Some file systems cannot map; read the file instead.
    const std::optional<std::string> content = tolvek::io::readWholeFile(file);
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
