#pragma once

#include <cstddef>
#include <cstdint>

// The layout of a compiled model bundle (`<Name>.mlmodelc/`), shared by the loader and the
// bundle generator:
//   coremldata.bin      16 bytes: "TOLVEKML", format version (u32 LE), reserved (u32)
//   model.mil           the network as ML-program text
//   weights/weight.bin  constant tensors (below)
//   metadata.json       inputs, outputs and states with types and shape constraints,
//                       author/version texts, creator-defined strings, output order
// A package (`<Name>.mlpackage/`) holds Manifest.json and the last three files under
// Data/Model/; compiling it validates them and writes the bundle form.
//
// weight.bin: a 64-byte file header {u32 blob count, u32 version 2, zeros}, then per blob a
// 64-byte record {u32 sentinel 0xDEADBEEF, u32 blob type, u64 size in bytes, u64 data
// offset, zeros} followed by the data; records and data start at multiples of 64. A
// BLOBFILE offset in model.mil points at a record. All integers little-endian.
namespace tolvek::ml::bundle {

inline constexpr char kCoreDataFile[] = "coremldata.bin";
inline constexpr char kProgramFile[] = "model.mil";
inline constexpr char kWeightFile[] = "weights/weight.bin";
inline constexpr char kMetadataFile[] = "metadata.json";
inline constexpr char kManifestFile[] = "Manifest.json";
inline constexpr char kPackageModelFolder[] = "Data/Model";
inline constexpr char kWeightPathInProgram[] = "@model_path/weights/weight.bin";

inline constexpr char kCoreDataMagic[8] = {'T', 'O', 'L', 'V', 'E', 'K', 'M', 'L'};
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::size_t kCoreDataSize = 16;

// The most bytes each text of a bundle or package may hold; a larger one is refused unread.
inline constexpr std::uint64_t kMaxCoreDataBytes = 4096;
inline constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxProgramBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;

inline constexpr std::uint32_t kBlobSentinel = 0xDEADBEEFu;
inline constexpr std::uint32_t kWeightFileVersion = 2;
inline constexpr std::size_t kWeightHeaderSize = 64;
inline constexpr std::size_t kBlobRecordSize = 64;
inline constexpr std::size_t kBlobAlignment = 64;

enum class BlobType : std::uint32_t {
    fp16 = 1,
    fp32 = 2,
    uint8 = 3,
    int8 = 4,
    bf16 = 5,
    int16 = 6,
    uint16 = 7,
    int32 = 8,
    uint32 = 9,
    uint1 = 11,
    uint2 = 12,
    uint3 = 13,
    uint4 = 14,
    uint6 = 15,
};

} // namespace tolvek::ml::bundle
