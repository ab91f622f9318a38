#pragma once

#include "platform/ml/CompactKernels.h"
#include "platform/ml/KernelPath.h"
#include "platform/ml/MLModelConfiguration.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvek::ml {

class WeightMapping;

// A model's weights packed before, kept in the model cache beside the compiled bundles, so
// that a process loading the model again maps them instead of packing them. Packing itself is
// cheap; what is not is the first touch of several hundred megabytes of fresh memory, which on
// a virtual machine whose host has not backed that memory recently costs over a second. A
// file's pages come from the page cache, which the host already backs, and the file is laid
// down so that the page cache keeps it in huge folios, mapped a huge page at a time.
//
// One file per weight file, kernel path and product precision, named by the weight file's
// size and hash ("<bytes>-<hash>.<path>.<precision>.panels"), so a changed weight file never
// meets the panels of its old bytes. A file is used only after its header and table are
// checked, every region they name is checked to lie inside it, and every region's hash
// matches; a matrix's panels only when they have the shape its weight gives. Anything else
// (stale, truncated, foreign or damaged) is ignored: the panels are packed in memory and the
// file is written anew. It is written whole (under a temporary name, then renamed) once
// every product of the model has its panels on the path; a cache that cannot be written
// leaves the packing in memory, as without it.
//
// Owned by a weight file's mapping, shared by the products whose weights lie in it; any
// thread may call it.
class PackedWeightCache {
public:
    // For the weights of `weights`, which owns the cache.
    explicit PackedWeightCache(const WeightMapping& weights);
    ~PackedWeightCache();
    PackedWeightCache(const PackedWeightCache&) = delete;
    PackedWeightCache& operator=(const PackedWeightCache&) = delete;

    // Where a matrix's panels come from: its stored weight's place in the file and form, and
    // the format and kernel width it is packed for.
    struct Key {
        std::uint64_t offset = 0, bytes = 0;
        std::int64_t n = 0, k = 0, colStride = 0, depthStride = 0;
        std::uint32_t kind = 0, format = 0, unsignedCodes = 0, axis = 0, bits = 0, width = 0, tableSize = 0, reserved = 0;
        auto operator<=>(const Key&) const = default;
    };

    // A product whose weight lies in the file and that will pack it for a model of
    // `precision`: the file is written once every one of them has.
    void expect(const void* product, MLProductPrecision precision);
    // The panels packed before for `key` with the shape `shape` (panelShape's), mapped from
    // the file, when they are there and intact. The first call for a path and precision
    // hashes the weight file and checks the whole file.
    std::optional<kernels::Panels> find(KernelPath path, MLProductPrecision precision, const Key& key, const kernels::Panels& shape);
    // `product` has its panels for `key` (null: it needs none on this path), `found` by
    // `find` or packed in memory.
    void packed(const void* product, KernelPath path, MLProductPrecision precision, const Key& key, const kernels::Panels* panels,
                bool found);

    // The file: a header, a table of entries, then each matrix's region from a cache line of
    // its own: its panels, kPanelSlack bytes, then its scales, zero points, column terms and
    // table as floats. Native byte order: the file never leaves the machine.
    static constexpr char kFileMagic[8] = {'T', 'V', 'K', 'P', 'A', 'N', 'E', 'L'};
    static constexpr std::uint32_t kFileVersion = 1;
    struct FileHeader {
        char magic[8];
        std::uint32_t version, entrySize;
        std::uint64_t weightBytes, weightHash;
        std::uint32_t path, precision;
        std::uint64_t entryCount, fileBytes, tableHash;
    };
    struct Entry {
        Key key;
        std::uint64_t dataOffset = 0, panelBytes = 0;
        std::int64_t panelCount = 0;
        std::uint64_t counts[4] = {}; // scales, zero points, column terms, table
        std::uint64_t panelHash = 0, sideHash = 0;
    };
    static std::uint64_t tableHash(const std::uint8_t* table, std::size_t bytes);

    struct Mapped;

private:
    struct Set {
        bool opened = false;
        std::shared_ptr<const Mapped> file; // null: none, or not to be trusted
        std::set<const void*> done;
        std::map<Key, kernels::Panels> panels; // every product's, until the file is written
        bool stale = false;                    // some panels were packed here, not found
    };
    const std::string& hash();
    // The file's name for the given path and precision; empty when the weights cannot be read.
    std::string fileName(KernelPath path, MLProductPrecision precision);
    void open(Set& set, KernelPath path, MLProductPrecision precision);
    void write(KernelPath path, MLProductPrecision precision, const std::map<Key, kernels::Panels>& panels);

    const WeightMapping& weights_;
    std::uint64_t bytes_;
    std::once_flag hashed_;
    std::string hash_;
    std::mutex mutex_;
    std::map<MLProductPrecision, std::set<const void*>> expected_;
    std::map<std::pair<KernelPath, MLProductPrecision>, Set> sets_;
};

static_assert(sizeof(PackedWeightCache::FileHeader) == 64 && sizeof(PackedWeightCache::Entry) % 8 == 0);

} // namespace tolvek::ml
