#pragma once

#include <cstddef>

namespace tolvek::app {

// One file compiled into the program by tools/embed-assets.
struct EmbeddedFile {
    const char* path;          // "/index.html", "/assets/main-CGD95_hf.js"
    const unsigned char* data; // stored bytes (Brotli-compressed when the table says so)
    size_t size;               // stored bytes
    size_t originalSize;       // bytes after decompression
};

// Sorted by path, bytewise.
struct EmbeddedFileTable {
    const EmbeddedFile* files;
    size_t count;
    bool compressed;
};

// The built pages (generated at build time).
EmbeddedFileTable embeddedPages();
// The files of app/config (generated at build time).
EmbeddedFileTable embeddedConfig();

} // namespace tolvek::app
