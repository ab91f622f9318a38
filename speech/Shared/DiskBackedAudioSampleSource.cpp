/*
 * Maps a whole file read-only and serves windows of float samples from the mapped bytes. The
 * constructor does the steps that can fail, so a finished object holds a complete mapping and a
 * fixed sample count, which copySamples passes on to copyWindow.
 */
#include "speech/Shared/DiskBackedAudioSampleSource.h"

#include "platform/io/RegularFile.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kelvane {

// Unmaps when the last shared_ptr lets go. A null address means nothing was mapped, as for an
// empty file.
struct DiskBackedAudioSampleSource::Mapping {
    void* address = nullptr;
    std::size_t size = 0;
    ~Mapping() {
        if (address) ::munmap(address, size);
    }
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(const std::string& path) : fileURL_(path) {
    std::string reason;
    const int fd = tolvek::io::openRegularFile(path, reason);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path + " (" + reason + ")");
    auto mapping = std::make_shared<Mapping>();
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "cannot read " + path);
    }
    mapping->size = static_cast<std::size_t>(info.st_size);
    // mmap rejects a length of zero, so an empty file keeps a null address and zero samples.
    if (mapping->size > 0) {
        void* address = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot map " + path);
        }
        mapping->address = address;
    }
    ::close(fd);
    // Integer division drops an incomplete last sample: 10 bytes give 2 samples, while
    // mappedByteCount() still reports 10.
    sampleCount_ = static_cast<std::int64_t>(mapping->size) / floatStride;
    mappedData_ = std::move(mapping);
}

const std::byte* DiskBackedAudioSampleSource::mappedData() const { return static_cast<const std::byte*>(mappedData_->address); }

std::size_t DiskBackedAudioSampleSource::mappedByteCount() const { return mappedData_->size; }

void DiskBackedAudioSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    copyWindow(reinterpret_cast<const float*>(mappedData()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const { ::unlink(fileURL_.c_str()); }

} // namespace kelvane
