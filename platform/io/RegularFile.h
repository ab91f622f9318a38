#pragma once

#include <string>
#include <sys/stat.h>

namespace tolvek::io {

// What else an opened file must be, beyond a regular file.
struct RegularFileOptions {
    // A symbolic link in the last component is refused rather than followed ("a symbolic
    // link, not a file"): for files in folders of our own, where a planted link must not
    // make us read a file elsewhere.
    bool followLinks = true;
    // A file another user owns is refused ("a file of another user").
    bool ownedByUser = false;
};

// Opens an existing file for reading without ever blocking: the open does not wait for a
// writer on a named pipe or for a device, and anything but a regular file is refused
// before a byte is read. Returns the descriptor, in blocking mode and closed on exec, or
// -1 with `reason` saying why: the system's text for a failed open ("No such file or
// directory"), or what stands there instead ("a named pipe, not a file"), and errno the
// cause (EISDIR for a folder, ELOOP for a refused link, EPERM for another user's file,
// EINVAL for anything else that is no file). `info`, when given, receives the file's
// status as read from the open descriptor.
int openRegularFile(const std::string& path, std::string& reason, const RegularFileOptions& options = {}, struct stat* info = nullptr);

// A descriptor closed when it goes out of scope.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now; false (errno kept) when the close reports a failure.
    bool close();

private:
    int fd_ = -1;
};

} // namespace tolvek::io
