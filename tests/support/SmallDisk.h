#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvek::testing {

// A folder on a disk that a test fills up and frees again, to see what a full disk does to
// the files written there.
//
// As root the disk is a small tmpfs mounted for the test (in a mount namespace of the
// test's own when it can have one, so even a crashed test leaves no mount behind; else
// unmounted by the destructor): filling writes a file until the disk refuses a single byte
// more. Otherwise the disk is the file size limit (RLIMIT_FSIZE) of the writing process:
// filling lowers it to the current size of the files being written, so none of them can
// grow (writes past it fail with EFBIG, as writes to a full disk fail with ENOSPC), while
// rewriting their first bytes still works, as on a full disk. SIGXFSZ must then be ignored
// by the writer (ignoringFileSizeSignal() for a child started through a shell).
class SmallDisk {
public:
    enum class Kind { tmpfs, fileSizeLimit };

    // Without a kind: a tmpfs when the test may mount one, else the file size limit.
    explicit SmallDisk(std::optional<Kind> kind = std::nullopt);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // No more room: on a tmpfs for everyone; with the file size limit for process `pid`
    // (0: this one), for the `growing` files.
    void fill(const std::vector<std::string>& growing = {}, pid_t pid = 0);
    // Room again.
    void free(pid_t pid = 0);

    // The kinds a test runs on: the one this machine allows, then the file size limit
    // (which every machine allows), so both ways of refusing bytes are seen where they can.
    static std::vector<std::optional<Kind>> everyKind() { return {std::nullopt, Kind::fileSizeLimit}; }
    std::string kindName() const { return kind_ == Kind::tmpfs ? "tmpfs" : "file size limit"; }

    // A shell command prefix that makes the command after it ignore SIGXFSZ.
    static std::string ignoringFileSizeSignal() { return "trap '' XFSZ; "; }

private:
    Kind kind_;
    std::string path_;
    bool mounted_ = false;
    bool filled_ = false;
    pid_t limitedPid_ = 0;
};

} // namespace tolvek::testing
