/*
 * Finds embedded files by path and returns them decoded with a content type. resolve turns a
 * requested path into candidate keys, find searches for each, and the first hit is unpacked by
 * decompress. The table must be sorted by path, or the binary search misses files that are there.
 */
#include "app/assets/AssetTable.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace tolvek::app {

AssetTable::AssetTable(EmbeddedFileTable files) : files_(files) {}

const EmbeddedFile* AssetTable::find(std::string_view key) const {
    const EmbeddedFile* begin = files_.files;
    const EmbeddedFile* end = files_.files + files_.count;
    // Gives the first path not below the key, so equality is checked afterwards: "/b" among "/a"
    // and "/c" lands on "/c" and counts as missing.
    const EmbeddedFile* it = std::lower_bound(
        begin, end, key, [](const EmbeddedFile& file, std::string_view k) { return std::string_view(file.path) < k; });
    return it != end && std::string_view(it->path) == key ? it : nullptr;
}

std::string AssetTable::decompress(const EmbeddedFile& file) const {
    std::string out(file.originalSize, '\0');
    if (!files_.compressed) {
        std::memcpy(out.data(), file.data, file.size);
        return out;
    }
    // Holds the buffer's capacity going in and the bytes written coming out; a result shorter than
    // originalSize also counts as damage.
    size_t decodedSize = out.size();
    if (BrotliDecoderDecompress(file.size, file.data, &decodedSize, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decodedSize != file.originalSize)
        throw std::runtime_error(std::string("embedded asset is damaged: ") + file.path);
    return out;
}

std::optional<Asset> AssetTable::resolve(std::string_view path) const {
    std::string base(path);
    while (!base.empty() && base.front() == '/') base.erase(0, 1);
    if (base.empty()) base = "index.html";
    // "settings" tries "/settings", "/settings.html", "/settings/index.html" and then
    // "/index.html", so an unknown path gets the start page.
    const std::array<std::string, 4> candidates{"/" + base, "/" + base + ".html", "/" + base + "/index.html", "/index.html"};
    for (const std::string& key : candidates) {
        if (const EmbeddedFile* file = find(key)) return Asset{key, contentTypeFor(key), decompress(*file)};
    }
    return std::nullopt;
}

std::string AssetTable::contentTypeFor(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},       {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},      {".txt", "text/plain"},
    };
    size_t slash = key.rfind('/');
    // Only the last path part is searched, so "/v1.2/readme" has no extension. Matching is
    // case-sensitive.
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = name.substr(dot);
        for (const auto& [suffix, type] : types) {
            if (extension == suffix) return std::string(type);
        }
    }
    return "application/octet-stream";
}

} // namespace tolvek::app
