#include "platform/ml/PackedWeightCache.h"

#include "platform/ml/MLModelError.h"
#include "platform/ml/ModelCache.h"
#include "platform/ml/Threading.h"
#include "platform/ml/WeightFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace tolvek::ml {

namespace fs = std::filesystem;
using kernels::Format;
using kernels::Panels;
using FileHeader = PackedWeightCache::FileHeader;
using Entry = PackedWeightCache::Entry;

namespace {

constexpr std::uint64_t kAlignment = 64; // each matrix's panels start on a cache line of their own
// The file is written in whole, aligned stretches of a huge page, so that the page cache
// keeps it in huge folios, which a mapping then takes in a fault each.
constexpr std::size_t kWriteChunk = std::size_t{2} << 20;
constexpr std::size_t kPiece = std::size_t{1} << 18;

constexpr std::uint64_t kOdd1 = 0x9E3779B97F4A7C15ull, kOdd2 = 0xD6E8FEB86659FD93ull;

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 32;
    x *= kOdd2;
    x ^= x >> 29;
    x *= kOdd1;
    return x ^ (x >> 32);
}

// Four independent lanes of 8 bytes a step keep the multipliers busy: about as fast as the
// memory it reads.
std::uint64_t fastHash(const std::uint8_t* p, std::size_t n, std::uint64_t seed) {
    std::uint64_t lane[4] = {seed ^ kOdd1, seed + kOdd2, rotl(seed, 17) ^ kOdd2, ~seed};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int l = 0; l < 4; ++l) {
            std::uint64_t v;
            std::memcpy(&v, p + i + 8 * static_cast<std::size_t>(l), 8);
            lane[l] = rotl(lane[l] + v * kOdd2, 31) * kOdd1;
        }
    std::uint64_t h = mix(n ^ seed);
    for (std::uint64_t l : lane) h = mix(h ^ l) + kOdd1;
    for (; i < n; i += 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, p + i, std::min<std::size_t>(8, n - i));
        h = mix(h ^ v) + kOdd2;
    }
    return mix(h);
}

std::uint64_t roundUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

const char* precisionName(MLProductPrecision precision) {
    switch (precision) {
    case MLProductPrecision::quantizedActivations: return "quantized";
    case MLProductPrecision::expandedWeights: return "expanded";
    case MLProductPrecision::float32Activations: break;
    }
    return "compact";
}

// The per-column values a matrix's panels carry, in their order in the file.
template <class P>
auto sideArrays(P& p) {
    return std::array{&p.scale, &p.zero, &p.columnTerm, &p.table};
}

// How many of each per-column value panels of `shape` for `key` must carry.
std::array<std::uint64_t, 4> sideCounts(const Panels& shape, const PackedWeightCache::Key& key) {
    const auto padded = static_cast<std::uint64_t>(shape.panelCount * shape.width);
    const bool affine = shape.format == Format::s8 || shape.format == Format::dot8;
    return {affine ? padded : 0, affine ? padded : 0, shape.format == Format::dot8 ? padded : 0,
            shape.format == Format::index8 ? key.tableSize : 0};
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t bytes, std::uint64_t offset) {
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n, offset += static_cast<std::uint64_t>(n), bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// Lays the file down in order through one buffer of kWriteChunk bytes.
class ChunkWriter {
public:
    explicit ChunkWriter(int fd) : fd_(fd), buffer_(kWriteChunk) {}
    // Appends `bytes` bytes at `at` (no earlier than where the last ended; zeros in between).
    void put(std::uint64_t at, const void* data, std::size_t bytes) {
        while (ok_ && written_ + used_ < at) {
            const std::size_t gap = static_cast<std::size_t>(std::min<std::uint64_t>(at - written_ - used_, kWriteChunk - used_));
            std::memset(buffer_.data() + used_, 0, gap);
            advance(gap);
        }
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (ok_ && bytes > 0) {
            const std::size_t n = std::min(bytes, kWriteChunk - used_);
            std::memcpy(buffer_.data() + used_, p, n);
            advance(n);
            p += n, bytes -= n;
        }
    }
    bool finish() {
        if (ok_ && used_ > 0) ok_ = writeAll(fd_, buffer_.data(), used_, written_);
        return ok_;
    }

private:
    void advance(std::size_t n) {
        used_ += n;
        if (used_ < kWriteChunk) return;
        ok_ = writeAll(fd_, buffer_.data(), used_, written_);
        written_ += used_;
        used_ = 0;
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
    std::size_t used_ = 0;
    bool ok_ = true;
};

// Reads `size` bytes at `at` into `buffer` and returns where they lie.
using PieceReader = std::function<const std::uint8_t*(const std::uint8_t* at, std::size_t size, std::vector<std::uint8_t>& buffer)>;

// A 64-bit digest of each region (not cryptographic: it tells contents apart, not forgers),
// hashed in pieces, all in one pass over the threads: a model's many small matrices would
// each keep only a few of them busy. The pieces are read where they lie, or through `read`.
std::vector<std::uint64_t> regionHashes(const std::vector<std::pair<const std::uint8_t*, std::uint64_t>>& regions,
                                        const PieceReader& read = nullptr) {
    struct Piece {
        std::size_t region;
        std::uint64_t index;
    };
    std::vector<Piece> pieces;
    std::vector<std::size_t> first(regions.size() + 1, 0);
    for (std::size_t r = 0; r < regions.size(); ++r) {
        first[r] = pieces.size();
        for (std::uint64_t i = 0; i * kPiece < regions[r].second; ++i) pieces.push_back({r, i});
    }
    first[regions.size()] = pieces.size();
    std::vector<std::uint64_t> digests(pieces.size());
    parallelRange(static_cast<std::int64_t>(pieces.size()), 1, [&](std::int64_t lo, std::int64_t hi) {
        std::vector<std::uint8_t> buffer;
        for (std::int64_t p = lo; p < hi; ++p) {
            const auto& [region, index] = pieces[static_cast<std::size_t>(p)];
            const std::uint64_t offset = index * kPiece;
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, regions[region].second - offset));
            const std::uint8_t* at = regions[region].first + offset;
            digests[static_cast<std::size_t>(p)] = fastHash(read ? read(at, size, buffer) : at, size, index);
        }
    });
    std::vector<std::uint64_t> hashes(regions.size());
    for (std::size_t r = 0; r < regions.size(); ++r)
        hashes[r] = fastHash(reinterpret_cast<const std::uint8_t*>(digests.data() + first[r]),
                             (first[r + 1] - first[r]) * sizeof(std::uint64_t), regions[r].second);
    return hashes;
}

// The bytes of an entry's region as the entry itself gives them (panels, slack, per-column
// values), or 0 when they cannot lie in a file of `fileBytes`.
std::uint64_t regionBytes(const Entry& e, std::uint64_t fileBytes) {
    if (e.panelCount < 0 || e.panelBytes > fileBytes ||
        (e.panelBytes > 0 && static_cast<std::uint64_t>(e.panelCount) > fileBytes / e.panelBytes))
        return 0;
    std::uint64_t bytes = e.panelBytes * static_cast<std::uint64_t>(e.panelCount) + kernels::kPanelSlack;
    for (std::uint64_t c : e.counts) {
        if (c > fileBytes / sizeof(float)) return 0;
        bytes += c * sizeof(float);
    }
    return bytes;
}

} // namespace

std::uint64_t PackedWeightCache::tableHash(const std::uint8_t* table, std::size_t bytes) { return regionHashes({{table, bytes}})[0]; }

// A checked file, mapped read-only for as long as any panels found in it are in use.
struct PackedWeightCache::Mapped {
    const std::uint8_t* base = nullptr;
    std::uint64_t bytes = 0;
    std::map<Key, Entry> entries;
    ~Mapped() {
        if (base) ::munmap(const_cast<std::uint8_t*>(base), bytes);
    }
};

PackedWeightCache::PackedWeightCache(const WeightMapping& weights) : weights_(weights), bytes_(weights.size()) {}

PackedWeightCache::~PackedWeightCache() = default;

const std::string& PackedWeightCache::hash() {
    std::call_once(hashed_, [this] {
        // Read out of the file, never through the mapping (see WeightMapping).
        std::atomic<bool> failed{false};
        const std::uint64_t digest = regionHashes(
            {{weights_.base(), bytes_}}, [this, &failed](const std::uint8_t* at, std::size_t size, std::vector<std::uint8_t>& buffer) {
                buffer.resize(size);
                try {
                    weights_.copy(at, size, buffer.data());
                } catch (const MLModelError&) {
                    failed = true;
                }
                return buffer.data();
            })[0];
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
        if (!failed) hash_ = hex;
    });
    return hash_;
}

std::string PackedWeightCache::fileName(KernelPath path, MLProductPrecision precision) {
    const std::string& digest = hash();
    if (digest.empty()) return {};
    return std::to_string(bytes_) + "-" + digest + "." + kernelPathName(path) + "." + precisionName(precision) + ".panels";
}

void PackedWeightCache::expect(const void* product, MLProductPrecision precision) {
    std::lock_guard lock(mutex_);
    expected_[precision].insert(product);
}

void PackedWeightCache::open(Set& set, KernelPath path, MLProductPrecision precision) {
    set.opened = true;
    const std::string name = fileName(path, precision);
    if (name.empty()) return;
    int fd = -1;
    struct stat info {};
    try {
        // Nothing is read before the open file is known to be a regular file of this user.
        fd = openModelCacheFile(modelCacheFolder() / name, info);
    } catch (...) {
        return; // no cache folder: everything is packed in memory
    }
    if (fd < 0) return;
    void* base = MAP_FAILED;
    if (static_cast<std::uint64_t>(info.st_size) >= sizeof(FileHeader)) {
        base = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
        ::futimens(fd, nullptr); // used now: the cache's trim keeps it longest
    }
    ::close(fd);
    if (base == MAP_FAILED) return;
    auto mapped = std::make_shared<Mapped>();
    mapped->base = static_cast<const std::uint8_t*>(base);
    mapped->bytes = static_cast<std::uint64_t>(info.st_size);

    FileHeader header;
    std::memcpy(&header, mapped->base, sizeof header);
    const std::uint64_t tableRoom = (mapped->bytes - sizeof header) / sizeof(Entry);
    if (std::memcmp(header.magic, kFileMagic, sizeof kFileMagic) != 0 || header.version != kFileVersion ||
        header.entrySize != sizeof(Entry) || header.weightBytes != bytes_ || header.path != static_cast<std::uint32_t>(path) ||
        header.precision != static_cast<std::uint32_t>(precision) || header.fileBytes != mapped->bytes ||
        header.entryCount > tableRoom)
        return;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(header.weightHash));
    if (hash() != hex) return;
    const auto* table = mapped->base + sizeof header;
    const std::size_t tableBytes = static_cast<std::size_t>(header.entryCount) * sizeof(Entry);
    if (tableHash(table, tableBytes) != header.tableHash) return;
    // Huge pages where the page cache holds huge folios: a fault each instead of 512.
    ::madvise(const_cast<std::uint8_t*>(mapped->base), mapped->bytes, MADV_HUGEPAGE);
    ::madvise(const_cast<std::uint8_t*>(mapped->base), mapped->bytes, MADV_WILLNEED);
    // Every region must lie inside the file, and then hold what was written: one pass over
    // the threads, which also brings in every page the first prediction is about to read.
    const std::uint64_t dataStart = sizeof header + tableBytes;
    std::vector<Entry> entries(static_cast<std::size_t>(header.entryCount));
    std::vector<std::pair<const std::uint8_t*, std::uint64_t>> panels, sides;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        Entry& entry = entries[e];
        std::memcpy(&entry, table + e * sizeof(Entry), sizeof entry);
        const std::uint64_t bytes = regionBytes(entry, mapped->bytes);
        if (bytes == 0 || entry.dataOffset % kAlignment != 0 || entry.dataOffset < dataStart || entry.dataOffset > mapped->bytes ||
            bytes > mapped->bytes - entry.dataOffset)
            return;
        const std::uint64_t panelBytes = entry.panelBytes * static_cast<std::uint64_t>(entry.panelCount) + kernels::kPanelSlack;
        panels.emplace_back(mapped->base + entry.dataOffset, panelBytes);
        sides.emplace_back(mapped->base + entry.dataOffset + panelBytes, bytes - panelBytes);
    }
    const auto panelHashes = regionHashes(panels), sideHashes = regionHashes(sides);
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (panelHashes[e] != entries[e].panelHash || sideHashes[e] != entries[e].sideHash) return;
        mapped->entries.emplace(entries[e].key, entries[e]);
    }
    set.file = std::move(mapped);
}

std::optional<Panels> PackedWeightCache::find(KernelPath path, MLProductPrecision precision, const Key& key, const Panels& shape) {
    std::shared_ptr<const Mapped> file;
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        Set& set = sets_[{path, precision}];
        if (!set.opened) open(set, path, precision);
        if (!set.file) return std::nullopt;
        const auto it = set.file->entries.find(key);
        if (it == set.file->entries.end()) return std::nullopt;
        file = set.file;
        entry = it->second;
    }
    // What the panels must be is worked out from the weight, never taken from the file.
    const auto counts = sideCounts(shape, key);
    if (entry.panelBytes != shape.panelBytes || entry.panelCount != shape.panelCount ||
        !std::equal(counts.begin(), counts.end(), std::begin(entry.counts)))
        return std::nullopt;
    Panels panels = shape;
    const std::uint8_t* region = file->base + entry.dataOffset;
    const std::uint8_t* side = region + shape.panelBytes * static_cast<std::uint64_t>(shape.panelCount) + kernels::kPanelSlack;
    for (std::size_t a = 0; a < counts.size(); ++a) {
        auto* values = sideArrays(panels)[a];
        if (counts[a] == 0) continue;
        values->resize(static_cast<std::size_t>(counts[a]));
        std::memcpy(values->data(), side, values->size() * sizeof(float));
        side += values->size() * sizeof(float);
    }
    panels.memory = std::shared_ptr<std::uint8_t>(file, const_cast<std::uint8_t*>(region));
    return panels;
}

void PackedWeightCache::packed(const void* product, KernelPath path, MLProductPrecision precision, const Key& key,
                               const Panels* panels, bool found) {
    std::map<Key, Panels> toWrite;
    {
        std::lock_guard lock(mutex_);
        Set& set = sets_[{path, precision}];
        if (!set.done.insert(product).second) return;
        if (panels) set.panels.emplace(key, *panels);
        if (panels && !found) set.stale = true;
        if (set.done.size() < expected_[precision].size()) return;
        if (set.stale) toWrite.swap(set.panels);
        set.panels.clear();
        set.stale = false;
    }
    if (!toWrite.empty()) write(path, precision, toWrite);
}

void PackedWeightCache::write(KernelPath path, MLProductPrecision precision, const std::map<Key, Panels>& panels) {
    const std::string name = fileName(path, precision);
    if (name.empty()) return;
    fs::path folder;
    try {
        folder = modelCacheFolder();
    } catch (...) {
        return;
    }
    std::vector<Entry> entries;
    std::vector<std::vector<std::uint8_t>> sideBytes;
    std::vector<std::pair<const std::uint8_t*, std::uint64_t>> panelRegions, sideRegions;
    std::uint64_t offset = roundUp(sizeof(FileHeader) + panels.size() * sizeof(Entry), kAlignment);
    for (const auto& [key, p] : panels) {
        Entry entry;
        entry.key = key;
        entry.dataOffset = offset;
        entry.panelBytes = p.panelBytes;
        entry.panelCount = p.panelCount;
        const std::uint64_t bytes = p.panelBytes * static_cast<std::uint64_t>(p.panelCount) + kernels::kPanelSlack;
        panelRegions.emplace_back(p.memory.get(), bytes);
        auto& side = sideBytes.emplace_back();
        const auto arrays = sideArrays(p);
        for (std::size_t a = 0; a < arrays.size(); ++a) {
            entry.counts[a] = arrays[a]->size();
            const auto* values = reinterpret_cast<const std::uint8_t*>(arrays[a]->data());
            side.insert(side.end(), values, values + arrays[a]->size() * sizeof(float));
        }
        entries.push_back(entry);
        offset = roundUp(offset + bytes + side.size(), kAlignment);
    }
    // A cache never takes the last of the disk: the file is written only when as much again
    // and 64 MB more would still be free.
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) != 0 ||
        static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize) < 2.0 * static_cast<double>(offset) + 64e6)
        return;
    for (const auto& side : sideBytes) sideRegions.emplace_back(side.data(), side.size());
    const auto panelHashes = regionHashes(panelRegions), sideHashes = regionHashes(sideRegions);
    for (std::size_t e = 0; e < entries.size(); ++e) {
        entries[e].panelHash = panelHashes[e];
        entries[e].sideHash = sideHashes[e];
    }
    FileHeader header{};
    std::memcpy(header.magic, kFileMagic, sizeof kFileMagic);
    header.version = kFileVersion;
    header.entrySize = sizeof(Entry);
    header.weightBytes = bytes_;
    header.weightHash = std::stoull(hash(), nullptr, 16);
    header.path = static_cast<std::uint32_t>(path);
    header.precision = static_cast<std::uint32_t>(precision);
    header.entryCount = entries.size();
    header.fileBytes = offset;
    header.tableHash = tableHash(reinterpret_cast<const std::uint8_t*>(entries.data()), entries.size() * sizeof(Entry));

    std::string temporary = (folder / (name + ".partial-XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return; // a cache without write access: the panels stay in memory
    if (!lockPartial(fd)) {
        // Unlocked, trimming could take it from under the writer: the panels stay in memory.
        ::close(fd);
        ::unlink(temporary.c_str());
        return;
    }
    ChunkWriter out(fd);
    out.put(0, &header, sizeof header);
    out.put(sizeof header, entries.data(), entries.size() * sizeof(Entry));
    for (std::size_t e = 0; e < entries.size(); ++e) {
        out.put(entries[e].dataOffset, panelRegions[e].first, static_cast<std::size_t>(panelRegions[e].second));
        out.put(entries[e].dataOffset + panelRegions[e].second, sideBytes[e].data(), sideBytes[e].size());
    }
    // Renamed while still open, so the partial stays locked for as long as it exists.
    const fs::path file = folder / name;
    const bool written = out.finish() && ::ftruncate(fd, static_cast<off_t>(offset)) == 0;
    const bool placed = written && placeModelCacheEntry(temporary, file);
    if (::close(fd) != 0 && placed) ::unlink(file.c_str());
    if (!placed) ::unlink(temporary.c_str());
    trimModelCache(folder);
}

} // namespace tolvek::ml
