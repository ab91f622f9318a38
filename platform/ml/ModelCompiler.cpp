// Compiling a package (`<Name>.mlpackage`) into a bundle: the files are validated by
// loading the result, and compiled bundles are kept in a per-user cache keyed by the
// package's SHA-256, so a package compiled before is not compiled again.
#include "platform/ml/MLModel.h"

#include "platform/crypto/Sha256.h"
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
#include <fstream>
#include <vector>

namespace tolvek::ml {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ioFailure(const std::string& message) { throw MLModelError(MLModelError::Code::io, message); }

void copyFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) ioFailure("cannot write " + to.string() + ": " + ec.message());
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

// SHA-256 over each file's name, size and bytes, in a fixed order.
std::string packageDigest(const fs::path& package) {
    crypto::Sha256 hash;
    std::vector<char> buffer(1 << 16);
    for (const auto& file : packageFiles(package)) {
        std::ifstream in(package / file, std::ios::binary);
        if (!in) ioFailure("cannot read " + (package / file).string());
        const std::string name = file.generic_string();
        std::error_code ec;
        const auto size = fs::file_size(package / file, ec);
        if (ec) ioFailure("cannot read " + (package / file).string() + ": " + ec.message());
        const std::string header = name + '\0' + std::to_string(size) + '\0';
        hash.update(header);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (in.gcount() > 0) hash.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
    }
    return crypto::toHex(hash.finalize());
}

} // namespace

void MLModel::compileModel(const fs::path& package, const fs::path& destination) {
    std::error_code ec;
    const auto files = packageFiles(package);
    std::ifstream manifestStream(package / bundle::kManifestFile, std::ios::binary);
    std::string manifestText((std::istreambuf_iterator<char>(manifestStream)), std::istreambuf_iterator<char>());
    if (manifestText.size() > (1u << 20)) ioFailure("Manifest.json is too large");
    const auto manifest = nlohmann::json::parse(manifestText, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) ioFailure("Manifest.json is not a JSON object");
    const fs::path source = package / bundle::kPackageModelFolder;
    if (!fs::create_directory(destination, ec) || ec)
        ioFailure("cannot create " + destination.string() + (ec ? ": " + ec.message() : ": it exists"));
    try {
        copyFile(source / bundle::kProgramFile, destination / bundle::kProgramFile);
        copyFile(source / bundle::kMetadataFile, destination / bundle::kMetadataFile);
        if (files.size() > 3) {
            fs::create_directory(destination / "weights", ec);
            copyFile(source / bundle::kWeightFile, destination / bundle::kWeightFile);
        }
        std::ofstream core(destination / bundle::kCoreDataFile, std::ios::binary);
        char header[bundle::kCoreDataSize] = {};
        std::memcpy(header, bundle::kCoreDataMagic, sizeof bundle::kCoreDataMagic);
        header[8] = static_cast<char>(bundle::kFormatVersion);
        core.write(header, sizeof header);
        core.close();
        if (!core) ioFailure("cannot write " + (destination / bundle::kCoreDataFile).string());
        load(destination); // the whole bundle must load
    } catch (...) {
        fs::remove_all(destination, ec);
        throw;
    }
}

fs::path MLModel::compileModel(const fs::path& package) {
    const std::string digest = packageDigest(package);
    const fs::path folder = modelCacheFolder();
    const fs::path bundle = folder / (digest + ".mlmodelc");
    std::error_code ec;
    // Bundles enter the cache only whole (renamed into place), so one that is there is done.
    if (fs::is_directory(bundle, ec)) {
        touchModelCacheEntry(bundle);
        return bundle;
    }
    std::string pattern = (folder / (digest + ".partial-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        ioFailure("cannot create a folder in the model cache " + folder.string() + ": " + std::strerror(errno));
    const fs::path work(buffer.data());
    // Held while the bundle is made: a folder left by a compile that was killed has no holder.
    const int lock = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock >= 0) lockPartial(lock);
    const auto finish = [&] {
        fs::remove_all(work, ec);
        if (lock >= 0) ::close(lock);
    };
    try {
        compileModel(package, work / "bundle.mlmodelc");
        if (::rename((work / "bundle.mlmodelc").c_str(), bundle.c_str()) != 0 && !fs::is_directory(bundle, ec))
            ioFailure("cannot place the compiled bundle " + bundle.string() + ": " + std::strerror(errno));
    } catch (...) {
        finish();
        throw;
    }
    finish();
    trimModelCache(folder);
    return bundle;
}

} // namespace tolvek::ml
