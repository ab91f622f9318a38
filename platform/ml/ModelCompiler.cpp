// Compiling a package (`<Name>.mlpackage`) into a bundle: the files are validated by
// loading the result, and compiled bundles are kept in a per-user cache keyed by the
// package's SHA-256, so a package compiled before is not compiled again. The cache is only a
// cache: a model whose bundle it cannot take is loaded from the package's own files.
#include "platform/ml/MLModel.h"

#include "platform/crypto/Sha256.h"
#include "platform/io/FileInput.h"
#include "platform/io/RegularFile.h"
#include "platform/ml/BundleFormat.h"
#include "platform/ml/MLModelError.h"
#include "platform/ml/ModelCache.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace tolvek::ml {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ioFailure(const std::string& message) { throw MLModelError(MLModelError::Code::io, message); }

// The cache could not take a bundle: costs the cache, never the model.
struct CacheRefusal {
    std::string message;
};

// Why a write into the cache failed, in the words a user acts on.
std::string writeFailure(int error) {
    if (error == ENOSPC) return "the disk is full";
    if (error == EDQUOT) return "the disk quota is used up";
    return std::strerror(error);
}

[[noreturn]] void refuse(const std::string& what, int error) { throw CacheRefusal{what + ": " + writeFailure(error)}; }

// One of the package's files, opened as a regular file without waiting.
io::FileDescriptor openPackageFile(const fs::path& file, struct stat& info) {
    std::string reason;
    io::FileDescriptor fd(io::openRegularFile(file.string(), reason, {}, &info));
    if (!fd) ioFailure("cannot read " + file.string() + ": " + reason);
    return fd;
}

// Reads into `buffer`, through interrupted reads; throws for a failed read of `file`.
std::size_t readSome(int fd, std::vector<char>& buffer, const fs::path& file) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) ioFailure("cannot read " + file.string() + ": " + std::strerror(errno));
    }
}

// The files of a package, relative to it, that make up its compiled bundle.
std::vector<fs::path> packageFiles(const fs::path& package) {
    std::error_code ec;
    if (!fs::is_directory(package, ec)) ioFailure("model package " + package.string() + " is not a folder");
    if (!fs::is_regular_file(package / bundle::kManifestFile, ec)) ioFailure("Manifest.json is missing");
    const fs::path model = fs::path(bundle::kPackageModelFolder);
    for (const char* file : {bundle::kProgramFile, bundle::kMetadataFile})
        if (!fs::is_regular_file(package / model / file, ec))
            ioFailure(std::string("model package lacks ") + bundle::kPackageModelFolder + "/" + file);
    std::vector<fs::path> files{bundle::kManifestFile, model / bundle::kProgramFile, model / bundle::kMetadataFile};
    if (fs::exists(package / model / bundle::kWeightFile, ec)) files.push_back(model / bundle::kWeightFile);
    return files;
}

// The package's files, with its manifest checked.
std::vector<fs::path> checkedPackageFiles(const fs::path& package) {
    const auto files = packageFiles(package);
    io::FileReadFailure failure;
    const std::optional<std::string> text = io::readWholeFile(package / bundle::kManifestFile, bundle::kMaxManifestBytes, &failure);
    if (!text && failure.stage == io::FileReadFailure::Stage::size) ioFailure("Manifest.json is too large");
    if (!text) ioFailure("cannot read Manifest.json: " + failure.description);
    const auto manifest = nlohmann::json::parse(*text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) ioFailure("Manifest.json is not a JSON object");
    return files;
}

// SHA-256 over each file's name, size and bytes, in a fixed order.
std::string packageDigest(const fs::path& package) {
    crypto::Sha256 hash;
    std::vector<char> buffer(1 << 16);
    for (const auto& file : packageFiles(package)) {
        struct stat info {};
        const io::FileDescriptor fd = openPackageFile(package / file, info);
        const std::string header = file.generic_string() + '\0' + std::to_string(info.st_size) + '\0';
        hash.update(header);
        while (const std::size_t n = readSome(fd.get(), buffer, package / file)) hash.update(buffer.data(), n);
    }
    return crypto::toHex(hash.finalize());
}

// A new file of the bundle; a failed write is the cache's refusal, a failed read the
// package's fault.
class BundleFileWriter {
public:
    explicit BundleFileWriter(const fs::path& file) : file_(file) {
        fd_.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd_) refuse("cannot write " + file.string(), errno);
    }
    void write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) refuse("cannot write " + file_.string(), n < 0 ? errno : ENOSPC);
            data += n, size -= static_cast<std::size_t>(n);
        }
    }
    // A file system may report a full disk only when the file is closed.
    void close() {
        if (!fd_.close()) refuse("cannot write " + file_.string(), errno);
    }

private:
    fs::path file_;
    io::FileDescriptor fd_;
};

void copyFile(const fs::path& from, const fs::path& to) {
    struct stat info {};
    const io::FileDescriptor in = openPackageFile(from, info);
    BundleFileWriter out(to);
    std::vector<char> buffer(std::size_t{1} << 20);
    while (const std::size_t n = readSome(in.get(), buffer, from)) out.write(buffer.data(), n);
    out.close();
}

void makeFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0) refuse("cannot create " + folder.string(), errno);
}

// Writes the bundle of a checked package at `destination`, a folder this call makes (it must
// not exist yet). Throws CacheRefusal for a write that fails.
void writeBundle(const fs::path& package, const std::vector<fs::path>& files, const fs::path& destination) {
    const fs::path source = package / bundle::kPackageModelFolder;
    copyFile(source / bundle::kProgramFile, destination / bundle::kProgramFile);
    copyFile(source / bundle::kMetadataFile, destination / bundle::kMetadataFile);
    if (files.size() > 3) {
        makeFolder(destination / "weights");
        copyFile(source / bundle::kWeightFile, destination / bundle::kWeightFile);
    }
    char header[bundle::kCoreDataSize] = {};
    std::memcpy(header, bundle::kCoreDataMagic, sizeof bundle::kCoreDataMagic);
    header[8] = static_cast<char>(bundle::kFormatVersion);
    BundleFileWriter core(destination / bundle::kCoreDataFile);
    core.write(header, sizeof header);
    core.close();
}

// The package's bundle in the model cache, compiled there first when it is not; nothing,
// with `refusal` saying why, when the cache cannot take it. Throws MLModelError for a package
// that is not valid.
std::optional<fs::path> compileIntoCache(const fs::path& package, std::string& refusal) {
    const std::string digest = packageDigest(package);
    fs::path folder;
    try {
        folder = modelCacheFolder();
    } catch (const MLModelError& error) {
        refusal = error.what();
        return std::nullopt;
    }
    const fs::path bundle = folder / (digest + ".mlmodelc");
    // Bundles enter the cache only whole (renamed into place), so one that is there is done.
    if (useModelCacheBundle(bundle)) return bundle;

    const auto files = checkedPackageFiles(package);
    std::string pattern = (folder / (digest + ".partial-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        refusal = "cannot create a folder in the model cache " + folder.string() + ": " + writeFailure(errno);
        return std::nullopt;
    }
    const fs::path work(pattern);
    // Held while the bundle is made: a folder left by a compile that was killed has no holder,
    // and one whose lock cannot be taken is never written, as trimming could remove it.
    const io::FileDescriptor lock(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int lockError = lock ? 0 : errno;
    const bool locked = lock && lockPartial(lock.get());
    const auto finish = [&] {
        std::error_code ignored;
        fs::remove_all(work, ignored);
    };
    if (!locked) {
        refusal = "cannot lock " + work.string() + " in the model cache: " + std::strerror(lock ? errno : lockError);
        finish();
        return std::nullopt;
    }
    const fs::path made = work / "bundle.mlmodelc";
    try {
        makeFolder(made);
        writeBundle(package, files, made);
        MLModel::load(made); // the whole bundle must load
        if (!placeModelCacheEntry(made, bundle)) refuse("cannot place the compiled bundle " + bundle.string(), errno);
    } catch (const CacheRefusal& cacheRefusal) {
        refusal = cacheRefusal.message;
        finish();
        return std::nullopt;
    } catch (...) {
        finish();
        throw;
    }
    finish();
    trimModelCache(folder);
    return bundle;
}

} // namespace

std::string MLModel::cacheRefusalWarning(const fs::path& package, const std::string& cacheRefusal) {
    return "the model cache cannot keep the compiled bundle of " + package.string() + " (" + cacheRefusal +
           "); the model is loaded from the package itself";
}

void MLModel::compileModel(const fs::path& package, const fs::path& destination) {
    const auto files = checkedPackageFiles(package);
    std::error_code ec;
    if (!fs::create_directory(destination, ec) || ec)
        ioFailure("cannot create " + destination.string() + (ec ? ": " + ec.message() : ": it exists"));
    try {
        writeBundle(package, files, destination);
        load(destination); // the whole bundle must load
    } catch (const CacheRefusal& refusal) {
        fs::remove_all(destination, ec);
        ioFailure(refusal.message);
    } catch (...) {
        fs::remove_all(destination, ec);
        throw;
    }
}

fs::path MLModel::compileModel(const fs::path& package) {
    std::string refusal;
    if (auto bundle = compileIntoCache(package, refusal)) return *bundle;
    ioFailure(refusal);
}

fs::path MLModel::compileModel(const fs::path& package, std::string& cacheRefusal) {
    cacheRefusal.clear();
    if (auto bundle = compileIntoCache(package, cacheRefusal)) return *bundle;
    checkedPackageFiles(package);
    return package;
}

void MLModel::checkPackage(const fs::path& package) { checkedPackageFiles(package); }

std::shared_ptr<MLModel> MLModel::loadPackage(const fs::path& package, const MLModelConfiguration& configuration,
                                              const std::function<void(const std::string&)>& warning) {
    std::string refusal;
    const fs::path bundle = compileModel(package, refusal);
    if (refusal.empty()) return loadFiles({bundle, bundle, true, {.followLinks = false, .ownedByUser = true}}, configuration);
    if (warning) warning(cacheRefusalWarning(package, refusal));
    return load(package, configuration);
}

} // namespace tolvek::ml
