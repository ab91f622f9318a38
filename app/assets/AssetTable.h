#pragma once

#include "app/assets/EmbeddedFiles.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::app {

struct Asset {
    std::string key;         // the table key that answered, e.g. "/prompt.html"
    std::string contentType; // "text/html", "text/javascript", ...
    std::string body;        // decompressed content
};

// The pages the windows load, answered from memory. A request path falls back to
// path + ".html", then path + "/index.html", then "index.html", so an unknown path shows
// the main page.
class AssetTable {
public:
    explicit AssetTable(EmbeddedFileTable files);

    // `path` is a URI path: "/", "/prompt", "/assets/x.js". Empty only when the table
    // holds no "index.html" either.
    std::optional<Asset> resolve(std::string_view path) const;

    bool contains(std::string_view key) const { return find(key) != nullptr; }
    size_t size() const { return files_.count; }

    static std::string contentTypeFor(std::string_view key);

private:
    const EmbeddedFile* find(std::string_view key) const;
    std::string decompress(const EmbeddedFile& file) const;

    EmbeddedFileTable files_;
};

} // namespace tolvek::app
