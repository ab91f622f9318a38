// Update packages as the usual tools make them (GNU tar in each of its formats, Python's
// tarfile, gzip with header fields, gzip files of several members), read by our unpacker
// and compared with what `tar -x` leaves on disk from the same file.
#include "ServiceHarness.h"

#include "app/services/updater/TarGzPackage.h"
#include "tests/support/FileText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace tolvek::app {
namespace {

namespace fs = std::filesystem;
using tolvek::testing::readFile;

// Packs a folder tree with tar or Python and checks that readTarGz yields what a real extraction
// of the same archive leaves on disk. SetUp fills the tree, each case writes an archive, and
// readByUs and extractedByTar both reduce their result to an Unpacked so that the two can be
// compared. The second test packs names that lead out of the folder and expects every one to be
// refused. The packing programs run inside the tree, so relative names on their command lines
// start there.
void writeTreeFile(const std::string& path, const std::string& text, fs::perms mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// Octal 755. Modes are set explicitly after writing, so the umask of the test run has no say in
// what the archives record.
const fs::perms programMode =
    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
// Octal 644.
const fs::perms plainMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// A path of 136 bytes (a GNU long name, a ustar prefix, a POSIX extended header) and one
// that is not ASCII.
const std::string longPath = "share/doc/" + std::string(60, 'a') + "/" + std::string(60, 'b') + ".txt";
const std::string accentedPath = "share/naïve Ümlaut ñ.txt";

// Sorted containers make the comparison independent of the order in which an archive or a folder
// listing names its entries. Folders are kept by path alone, so their permission bits are not
// compared.
struct Unpacked {
    std::set<std::string> folders;
    std::map<std::string, std::pair<std::string, unsigned>> files; // contents, permission bits

    bool operator==(const Unpacked&) const = default;
};

// Used by the test framework when a comparison fails. It leaves out file contents, so two values
// that differ only there print alike. Modes appear in octal (755), and std::dec puts the stream
// back for numbers printed later.
std::ostream& operator<<(std::ostream& out, const Unpacked& unpacked) {
    for (const std::string& folder : unpacked.folders) out << folder << "/\n";
    for (const auto& [path, file] : unpacked.files) out << path << " " << std::oct << file.second << std::dec << "\n";
    return out;
}

// What our reader takes from a package: its folders (named ones and those its paths pass
// through) and its files.
Unpacked readByUs(const std::string& package) {
    Unpacked unpacked;
    for (const PackageEntry& entry : readTarGz(package)) {
        if (entry.directory) unpacked.folders.insert(entry.path);
        else unpacked.files[entry.path] = {entry.contents, entry.mode};
        // Adds every parent of the path: "share/doc/x" gives "share" and "share/doc". An archive
        // of files only has no folder entries, yet tar creates those folders, and without this
        // step the two sides would differ.
        for (size_t slash = entry.path.find('/'); slash != std::string::npos; slash = entry.path.find('/', slash + 1))
            unpacked.folders.insert(entry.path.substr(0, slash));
    }
    return unpacked;
}

// What `tar -x` leaves in a folder of its own.
Unpacked extractedByTar(const std::string& archive, const std::string& into) {
    // tar's -C option changes into the folder and does not create it, so it must exist first.
    fs::create_directories(into);
    auto extracted = tolvek::testing::runProcess(testing::programPath("tar"), {"-xf", archive, "-C", into});
    // Not an ASSERT, which returns without a value and so cannot be used in a function that
    // returns one.
    EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
    Unpacked unpacked;
    for (const auto& item : fs::recursive_directory_iterator(into)) {
        std::string path = fs::relative(item.path(), into).string();
        // lstat looks at the entry itself, so a link is not mistaken for the folder it points to.
        // The mask 07777 below drops the file type from the mode and keeps the permission, set-id
        // and sticky bits.
        struct stat status {};
        ::lstat(item.path().c_str(), &status);
        if (S_ISDIR(status.st_mode)) unpacked.folders.insert(path);
        else unpacked.files[path] = {readFile(item.path()), status.st_mode & 07777};
    }
    return unpacked;
}

class TarGzPackageTest : public ::testing::Test {
protected:
    // Declared before tree, whose initializer uses it.
    tolvek::testing::TempDir root;
    std::string tree = root.file("tree");

    void SetUp() override {
        writeTreeFile(tree + "/tolvek", "#!/bin/sh\necho 0.5.6\n", programMode);
        writeTreeFile(tree + "/share/licenses.txt", "licences\n", plainMode);
        writeTreeFile(tree + "/" + longPath, "a long name\n", plainMode);
        writeTreeFile(tree + "/" + accentedPath, "not ASCII\n", plainMode);
        // An entry of size zero has a header and no data blocks, so the reader must go straight on
        // to the next header.
        writeTreeFile(tree + "/lib/empty.dat", "", plainMode);
        // An empty folder shows up only through an entry of its own; no file path passes through
        // it.
        fs::create_directories(tree + "/lib/plugins");
    }

    // Runs a program with the tree as its working directory, which is what lets the cases pass "."
    // and names such as "share/licenses.txt".
    tolvek::testing::ProcessResult run(const std::string& program, const std::vector<std::string>& arguments) {
        tolvek::testing::RunOptions options;
        options.workingDirectory = tree;
        return tolvek::testing::runProcess(testing::programPath(program.c_str()), arguments, options);
    }

    // Python writing `archive` from the tree's folder, with `code` given `tree` and `out`.
    void python(const std::string& code, const std::string& archive) {
        // With -c, sys.argv[0] is "-c" itself, so the tree and the archive arrive as argv[1] and
        // argv[2]. The prelude names them before the case's code runs.
        auto made =
            run("python3", {"-c", "import sys, tarfile, gzip, zlib, io, struct, os\ntree, out = sys.argv[1], sys.argv[2]\n" + code,
                            tree, archive});
        // A fatal failure here leaves only this helper; the calling test carries on.
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
};

TEST_F(TarGzPackageTest, PackagesOfTheUsualToolsUnpackAsTarUnpacksThem) {
    // Python's tarfile, then its tar compressed in ways gzip itself reads whole.
    const std::string pythonTar = "def archive(form, fileobj=None, name=None):\n"
                                  "    buffer = io.BytesIO()\n"
                                  "    with tarfile.open(fileobj=buffer, mode='w', format=form) as tar:\n"
                                  "        tar.add(tree, arcname='.')\n"
                                  "    return buffer.getvalue()\n";
    // An empty tarArguments selects the Python code. Otherwise tar runs with the arguments, in
    // which "{out}" stands for the archive's path.
    struct Case {
        const char* name;
        std::vector<std::string> tarArguments; // else Python
        std::string code;
    };
    // The two-member case cuts at a block boundary: 20480 bytes give 20480 // 1024 * 512 = 10240.
    // The hand-made header sets flag byte 0x1c, which is 4 + 8 + 16 for extra field, name and
    // comment. Its window size of -15 makes zlib emit raw deflate data, since the header and the
    // trailer (CRC-32, then length) are written by hand.
    const Case cases[] = {
        {"GNU tar, gnu format", {"--format=gnu", "-czf", "{out}", "."}, ""},
        {"GNU tar, oldgnu format", {"--format=oldgnu", "-czf", "{out}", "."}, ""},
        {"GNU tar, pax format", {"--format=pax", "-czf", "{out}", "."}, ""},
        {"GNU tar, posix format", {"--format=posix", "-czf", "{out}", "."}, ""},
        {"GNU tar, ustar format", {"--format=ustar", "-czf", "{out}", "."}, ""},
        {"pax with a global header", {"--format=pax", "--pax-option=comment=release 0.5.6", "-czf", "{out}", "."}, ""},
        {"files only, no folder entries", {"-czf", "{out}", "tolvek", "share/licenses.txt", longPath, accentedPath}, ""},
        {"Python tarfile, its default (pax)", {}, pythonTar + "open(out, 'wb').write(gzip.compress(archive(tarfile.PAX_FORMAT), 9))"},
        {"Python tarfile, gnu", {}, pythonTar + "open(out, 'wb').write(gzip.compress(archive(tarfile.GNU_FORMAT)))"},
        {"two gzip members",
         {},
         pythonTar + "data = archive(tarfile.PAX_FORMAT)\nhalf = len(data) // 1024 * 512\n"
                     "open(out, 'wb').write(gzip.compress(data[:half]) + gzip.compress(data[half:]))"},
        {"a member per block and an empty one",
         {},
         pythonTar + "data = archive(tarfile.GNU_FORMAT)\n"
                     "open(out, 'wb').write(b''.join(gzip.compress(data[i:i + 512]) for i in range(0, len(data), 512)) + "
                     "gzip.compress(b''))"},
        {"gzip header with a name, a comment and an extra field",
         {},
         pythonTar + "data = archive(tarfile.PAX_FORMAT)\n"
                     "extra = b'AB' + struct.pack('<H', 4) + b'xyzw'\n"
                     "head = b'\\x1f\\x8b\\x08\\x1c' + struct.pack('<I', 1767225600) + b'\\x02\\x03' + struct.pack('<H', "
                     "len(extra)) + extra + b'tolvek-0.5.6.tar\\0' + 'release notes ü'.encode('latin-1') + b'\\0'\n"
                     "body = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                     "raw = body.compress(data) + body.flush()\n"
                     "open(out, 'wb').write(head + raw + struct.pack('<II', zlib.crc32(data), len(data)))"},
    };
    int number = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh number for each case gives it its own archive and extraction folder; files left
        // by an earlier case would otherwise count as extracted.
        std::string archive = root.file("package" + std::to_string(++number) + ".tar.gz");
        if (item.tarArguments.empty()) {
            python(item.code, archive);
        } else {
            std::vector<std::string> arguments = item.tarArguments;
            for (std::string& argument : arguments)
                if (argument == "{out}") argument = archive;
            auto made = run("tar", arguments);
            ASSERT_EQ(made.exitCode, 0) << made.err;
        }
        Unpacked expected = extractedByTar(archive, root.file("by-tar" + std::to_string(number)));
        // Checks the reference before using it: if tar had lost the long or the accented name, a
        // reader with the same loss would still compare equal.
        ASSERT_EQ(expected.files.count(longPath), 1u) << expected;
        ASSERT_EQ(expected.files.count(accentedPath), 1u) << expected;
        // Catching the exception here reports it under this case's name and lets the remaining
        // cases run.
        try {
            EXPECT_EQ(readByUs(readFile(archive)), expected);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

TEST_F(TarGzPackageTest, NamesOutsideTheFolderAreRefusedInEveryForm) {
    // A name that only a long-name header or an extended header can hold, climbing out.
    std::string deep = std::string(110, 'c');
    // tar opens the name through the file system, so "in" and the deep folder must exist for the
    // ".." steps to lead back to outside.txt.
    fs::create_directories(tree + "/in/" + deep);
    writeTreeFile(tree + "/outside.txt", "escape\n", plainMode);
    const std::string climbing = "in/" + deep + "/../../outside.txt";
    for (const char* format : {"--format=gnu", "--format=pax", "--format=ustar"}) {
        for (const std::string& name : std::vector<std::string>{climbing, "in/../outside.txt", tree + "/outside.txt"}) {
            if (std::string(format) == "--format=ustar" && name == climbing) continue; // no room for it
            SCOPED_TRACE(std::string(format) + " " + name);
            std::string archive = root.file("bad.tar.gz");
            // Without -P tar strips a leading "/" and everything up to a "..", and the archive
            // would hold a harmless name. bad.tar.gz is overwritten in each round.
            auto made = run("tar", {format, "-czPf", archive, name});
            ASSERT_EQ(made.exitCode, 0) << made.err;
            try {
                readTarGz(readFile(archive));
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& error) {
                // rfind with position 0 tests for a prefix; the end of the message is left open
                // because it varies with the name.
                EXPECT_EQ(std::string(error.what()).rfind("the update package names a path outside the installation: ", 0), 0u)
                    << error.what();
            }
        }
    }
    // An extended header's path wins over the name beside it, and is checked as any name.
    python("buffer = io.BytesIO()\n"
           "with tarfile.open(fileobj=buffer, mode='w', format=tarfile.PAX_FORMAT) as tar:\n"
           "    info = tarfile.TarInfo('safe.txt')\n"
           "    info.size = 3\n"
           "    info.pax_headers = {'path': '../evil.txt'}\n"
           "    tar.addfile(info, io.BytesIO(b'bad'))\n"
           "open(out, 'wb').write(gzip.compress(buffer.getvalue()))",
           root.file("pax-path.tar.gz"));
    EXPECT_THROW(readTarGz(readFile(root.file("pax-path.tar.gz"))), std::runtime_error);
}

} // namespace
} // namespace tolvek::app
