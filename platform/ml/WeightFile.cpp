/*
 * Opens a bundle's weight file, maps it read-only, and turns the blob a program literal refers to
 * into a tensor. The constructor checks the header and passes descriptor and mapping to a shared
 * WeightMapping. view() then checks the blob's record against the literal and returns a
 * StoredBlob, which expandStored() converts to 32-bit floats or integers; load() does both. Ranges
 * already handed out are remembered in claimed_, so later references are checked against earlier
 * ones. validateWeightData() applies the same header and record checks to a file image held in
 * memory.
 */
#include "platform/ml/WeightFile.h"
#include "platform/io/RegularFile.h"

#include "platform/ml/BundleFormat.h"
#include "platform/ml/Float16.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/PackedWeightCache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

namespace tolvek::ml {

namespace {

using bundle::BlobType;

[[noreturn]] void failWeightFile(const std::string& message) {
    throw MLModelError(MLModelError::Code::io, "weights/weight.bin: " + message);
}

// Builds the value byte by byte, lowest first, so p needs no alignment: 01 02 00 00 reads as 1 + 2
// * 256 = 513.
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t u64(const std::uint8_t* p) { return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32; }

// Maps an element type to its stored type and width in bits. On false both outputs are left unset,
// so callers must test the result before using them.
bool blobTypeFor(mil::ScalarType type, BlobType& blob, unsigned& bits) {
    using S = mil::ScalarType;
    switch (type) {
    case S::fp16: blob = BlobType::fp16, bits = 16; return true;
    case S::fp32: blob = BlobType::fp32, bits = 32; return true;
    case S::bf16: blob = BlobType::bf16, bits = 16; return true;
    case S::uint8: blob = BlobType::uint8, bits = 8; return true;
    case S::int8: blob = BlobType::int8, bits = 8; return true;
    case S::int16: blob = BlobType::int16, bits = 16; return true;
    case S::uint16: blob = BlobType::uint16, bits = 16; return true;
    case S::int32: blob = BlobType::int32, bits = 32; return true;
    case S::uint32: blob = BlobType::uint32, bits = 32; return true;
    default: return false;
    }
}

using ReadFn = std::function<void(std::uint64_t offset, std::size_t bytes, std::uint8_t* destination)>;

// Decoded blob record. dataOffset counts from the start of the file, not from the record.
struct Record {
    std::uint32_t type = 0;
    std::uint64_t size = 0;
    std::uint64_t dataOffset = 0;
};

// Reads and checks one record, throwing unless it and its data lie wholly inside the file. The
// bytes come through a callback, so view() can read from the descriptor and validateWeightData()
// from memory under the same rules.
Record readRecord(const ReadFn& read, std::uint64_t fileSize, std::uint64_t offset) {
    if (offset % bundle::kBlobAlignment != 0) failWeightFile("blob offset " + std::to_string(offset) + " is not 64-byte aligned");
    // offset > fileSize is tested before the subtraction, which is unsigned and would wrap to a
    // huge number.
    if (offset < bundle::kWeightHeaderSize || offset > fileSize || fileSize - offset < bundle::kBlobRecordSize)
        failWeightFile("blob record at offset " + std::to_string(offset) + " lies outside the file (" + std::to_string(fileSize) +
                       " bytes)");
    std::uint8_t raw[bundle::kBlobRecordSize];
    read(offset, sizeof raw, raw);
    if (u32(raw) != bundle::kBlobSentinel) failWeightFile("no blob record at offset " + std::to_string(offset));
    Record record;
    record.type = u32(raw + 4);
    record.size = u64(raw + 8);
    record.dataOffset = u64(raw + 16);
    // The data has to start behind its own record, so the two cannot overlap.
    if (record.dataOffset % bundle::kBlobAlignment != 0 || record.dataOffset < offset + bundle::kBlobRecordSize)
        failWeightFile("blob at offset " + std::to_string(offset) + " has a misplaced data offset");
    // Comparing size with the room left avoids dataOffset + size, which could overflow for a
    // corrupt size. In a 4096-byte file, data at 4032 may hold 64 bytes but not 65.
    if (record.dataOffset > fileSize || record.size > fileSize - record.dataOffset)
        failWeightFile("blob at offset " + std::to_string(offset) + " reaches beyond the end of the file (truncated weights?)");
    return record;
}

// Loops because pread may deliver fewer bytes than asked. It takes an explicit offset and leaves
// the descriptor's file position alone, so reads do not disturb one another.
void readAt(int fd, std::uint64_t offset, std::size_t bytes, std::uint8_t* destination) {
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::pread(fd, destination + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file; without treating it as a failure the loop would never finish.
        if (n <= 0) failWeightFile("read failed or the file shrank");
        done += static_cast<std::size_t>(n);
    }
}

// The length is tested first, since the version field may not exist in a shorter file.
void checkHeader(const std::uint8_t* header, std::uint64_t fileSize) {
    if (fileSize < bundle::kWeightHeaderSize) failWeightFile("file is shorter than its header");
    if (u32(header + 4) != bundle::kWeightFileVersion)
        failWeightFile("unsupported weight file version " + std::to_string(u32(header + 4)));
}

} // namespace

WeightFile::WeightFile(const std::filesystem::path& path, const io::RegularFileOptions& options) {
    std::string reason;
    struct stat st {};
    fd_ = io::openRegularFile(path.string(), reason, options, &st);
    if (fd_ < 0) failWeightFile(errno == EINVAL || errno == EISDIR ? "not a regular file" : "cannot open: " + reason);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t header[bundle::kWeightHeaderSize] = {};
    try {
        // A file too short for a header is not read, so checkHeader reports its length instead of
        // readAt reporting a failed read.
        if (size >= sizeof header) read(0, sizeof header, header);
        checkHeader(header, size);
    } catch (...) {
        ::close(fd_);
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        fd_ = -1;
        throw;
    }
    // Private and read-only: the weights are shared with the page cache, and nothing this
    // process does can write through to the file.
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapped == MAP_FAILED) {
        // Saved before close, which may change errno.
        const int mapError = errno;
        ::close(fd_);
        fd_ = -1;
        failWeightFile(std::string("cannot map: ") + std::strerror(mapError));
    }
    base_ = static_cast<const std::uint8_t*>(mapped);
    size_ = size;
    // From here on the mapping object owns both the descriptor and the pages; fd_ and base_ remain
    // as plain copies that are valid while mapping_ is held.
    mapping_ = std::make_shared<const WeightMapping>(fd_, base_, static_cast<std::size_t>(size));
}

WeightFile::~WeightFile() {
    // With a mapping present the descriptor is closed by ~WeightMapping; closing it here too would
    // hit a number that blobs still read through, or that another file has since been given.
    if (fd_ >= 0 && !mapping_) ::close(fd_);
}

WeightMapping::WeightMapping(int fd, const std::uint8_t* base, std::size_t size)
    : fd_(fd), base_(base), size_(size), packedCache_(std::make_unique<PackedWeightCache>(*this)) {}

// Runs when the last holder lets go, which may be a blob that outlived the WeightFile.
// packedCache_ is destroyed after this body, so its clean-up must not read the weights.
WeightMapping::~WeightMapping() {
    ::munmap(const_cast<std::uint8_t*>(base_), size_);
    ::close(fd_);
}

// Turns a pointer into the mapping back into a file offset and reads the bytes through the
// descriptor, without touching the mapped pages. In a 1000-byte file, 100 bytes at offset 900 pass
// and 101 are refused.
void WeightMapping::copy(const std::uint8_t* data, std::size_t bytes, std::uint8_t* destination) const {
    if (data < base_ || static_cast<std::size_t>(data - base_) > size_ || bytes > size_ - static_cast<std::size_t>(data - base_))
        failWeightFile("a weight outside the mapped file was read");
    readAt(fd_, static_cast<std::uint64_t>(data - base_), bytes, destination);
}

void WeightFile::read(std::uint64_t offset, std::size_t bytes, std::uint8_t* destination) const {
    readAt(fd_, offset, bytes, destination);
}

// Nothing in the literal is taken on faith: path, element type, record type and byte count must
// all agree before a pointer is returned. The method is const yet adds to claimed_.
StoredBlob WeightFile::view(const mil::Literal& literal) const {
    if (literal.blob.path != bundle::kWeightPathInProgram)
        failWeightFile("BLOBFILE path \"" + literal.blob.path + "\" is not this bundle's weight file");
    if (!base_) failWeightFile("the bundle has no weight file");
    BlobType expected;
    unsigned bits = 0;
    if (!blobTypeFor(literal.type.element, expected, bits))
        failWeightFile(std::string("element type ") + mil::scalarTypeName(literal.type.element) +
                       " cannot be stored in the weight file");
    const std::int64_t count = rt::elementCount(literal.type.dims);
    // Records are read, not touched through the mapping: a fault there maps the whole
    // page-cache folio around it, megabytes of neighbouring weights on newer kernels.
    const ReadFn readBytes = [this](std::uint64_t offset, std::size_t bytes, std::uint8_t* destination) {
        read(offset, bytes, destination);
    };
    const std::uint64_t offset = literal.blob.offset;
    const Record record = readRecord(readBytes, size_, offset);
    if (record.type != static_cast<std::uint32_t>(expected))
        failWeightFile("blob at offset " + std::to_string(offset) + " holds type " + std::to_string(record.type) + ", not " +
                       mil::scalarTypeName(literal.type.element));
    // Rounded up to whole bytes: 3 fp16 elements need (48 + 7) / 8 = 6.
    const std::uint64_t bytes = (static_cast<std::uint64_t>(count) * bits + 7) / 8;
    if (record.size != bytes)
        failWeightFile("blob at offset " + std::to_string(offset) + " holds " + std::to_string(record.size) + " bytes, but shape " +
                       shapeText(literal.type.dims) + " needs " + std::to_string(bytes));
    // Two constants may name one record, but no record may reach into another's: views of
    // the one mapping would otherwise alias bytes that mean different things.
    const std::uint64_t end = record.dataOffset + record.size;
    // claimed_ maps a record's offset to the end of its data. The entries are sorted and disjoint,
    // so checking the two neighbours is enough. With 1024 to 2048 claimed, a record at 2048 is
    // accepted, while one at 1536 is refused because its predecessor ends after it starts.
    auto next = claimed_.lower_bound(offset);
    if (next != claimed_.end() && next->first == offset) {
        if (next->second != end) failWeightFile("blob at offset " + std::to_string(offset) + " changed size between references");
    } else {
        if (next != claimed_.end() && next->first < end)
            failWeightFile("blob at offset " + std::to_string(offset) + " overlaps the blob at offset " + std::to_string(next->first));
        if (next != claimed_.begin() && std::prev(next)->second > offset)
            failWeightFile("blob at offset " + std::to_string(offset) + " overlaps the blob at offset " +
                           std::to_string(std::prev(next)->first));
        claimed_.emplace(offset, end);
    }
    StoredBlob blob;
    blob.type = literal.type.element;
    blob.shape = literal.type.dims;
    blob.bytes = static_cast<std::size_t>(record.size);
    if (blob.bytes <= kSmallBlob) {
        // Small constants (biases, scales, norms) are read into memory of their own for the
        // same reason: a view would keep a large folio of the file mapped for a few bytes.
        auto copy = std::make_shared<rt::Tensor>(rt::Tensor::bytes(std::max<std::size_t>(blob.bytes, 1)));
        read(record.dataOffset, blob.bytes, copy->raw());
        // The pointer is taken before the move below, which leaves copy empty.
        blob.data = copy->raw();
        blob.owner = std::move(copy);
        return blob;
    }
    // Larger blobs point straight into the file's pages. Sharing mapping_ as owner keeps those
    // pages mapped for as long as the blob is held, even after this WeightFile is gone; only this
    // path sets blob.mapping.
    blob.data = base_ + record.dataOffset;
    blob.owner = mapping_;
    blob.mapping = mapping_.get();
    return blob;
}

rt::Tensor WeightFile::load(const mil::Literal& literal) const { return expandStored(view(literal)); }

// fp32 and int32 become views that share the blob's owner, fp16 and bf16 are widened into a new
// f32 tensor, and the remaining integer types into a new i32 tensor.
rt::Tensor expandStored(const StoredBlob& blob) {
    using S = mil::ScalarType;
    const S type = blob.type;
    const std::int64_t count = rt::elementCount(blob.shape);
    const std::uint8_t* data = blob.data;
    // Record data starts 64-byte aligned in a page-aligned mapping, and this host is
    // little-endian like the file: 32-bit values are used where they lie.
    if (type == S::fp32) return rt::Tensor::view(rt::DType::f32, blob.shape, blob.owner, data);
    if (type == S::int32) return rt::Tensor::view(rt::DType::i32, blob.shape, blob.owner, data);
    if (type == S::fp16 || type == S::bf16) {
        rt::Tensor t = rt::Tensor::empty(rt::DType::f32, blob.shape);
        if (type == S::fp16) {
            halvesToFloats(reinterpret_cast<const std::uint16_t*>(data), t.f(), static_cast<std::size_t>(count));
        } else {
            for (std::int64_t k = 0; k < count; ++k) {
                // A bf16 value is the upper half of a float, so shifting it up by 16 bits is the
                // whole conversion: bytes 80 3F give 0x3F80, then 0x3F800000, which is 1.0.
                const std::uint32_t word = static_cast<std::uint32_t>(data[2 * k] | data[2 * k + 1] << 8) << 16;
                std::memcpy(t.f() + k, &word, sizeof word);
            }
        }
        return t;
    }
    BlobType ignored;
    unsigned bits = 0;
    if (!blobTypeFor(type, ignored, bits))
        failWeightFile(std::string("element type ") + mil::scalarTypeName(type) + " cannot be expanded");
    rt::Tensor t = rt::Tensor::empty(rt::DType::i32, blob.shape);
    for (std::int64_t k = 0; k < count; ++k) {
        const std::uint8_t* p = data + k * (bits / 8);
        // Held in 64 bits so that a large uint32 keeps its value until the range check below.
        std::int64_t v = 0;
        switch (type) {
        case S::int8: v = static_cast<std::int8_t>(p[0]); break;
        case S::uint8: v = p[0]; break;
        // The cast restores the sign: bytes FE FF combine to 65534 and become -2.
        case S::int16: v = static_cast<std::int16_t>(p[0] | p[1] << 8); break;
        case S::uint16: v = p[0] | p[1] << 8; break;
        // Only uint32 gets here; the other 32-bit types returned earlier and unsupported ones have
        // thrown.
        default: v = u32(p); break;
        }
        // 3000000000, for example, is refused here instead of turning negative in the i32 tensor.
        if (v > std::numeric_limits<std::int32_t>::max()) failWeightFile("uint32 value too large");
        t.i()[k] = static_cast<std::int32_t>(v);
    }
    return t;
}

// Walks the records in file order and throws at the first bad one. Bytes after the last counted
// record are not looked at.
void validateWeightData(const std::uint8_t* data, std::size_t size) {
    checkHeader(data, size);
    // Copies without a bounds check of its own, relying on readRecord to check the offset before
    // it calls.
    ReadFn read = [data](std::uint64_t offset, std::size_t bytes, std::uint8_t* destination) {
        std::memcpy(destination, data + offset, bytes);
    };
    std::uint64_t offset = bundle::kWeightHeaderSize;
    const std::uint32_t count = u32(data);
    for (std::uint32_t i = 0; i < count; ++i) {
        const Record record = readRecord(read, size, offset);
        // The next record is expected at the first aligned offset after this data: with 64-byte
        // alignment, data ending at 1000 puts it at 1024.
        offset = (record.dataOffset + record.size + bundle::kBlobAlignment - 1) / bundle::kBlobAlignment * bundle::kBlobAlignment;
    }
}

} // namespace tolvek::ml
