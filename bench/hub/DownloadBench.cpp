// Downloads one large generated file from a local fake hub through the file downloader
// (streaming to a partial file, validation, move into place) and prints the throughput and
// the peak resident memory. The reference is the same transfer with the body dropped in
// memory, which is what the loopback and the server give at most.
//
//   DownloadBench [size in MiB, default 1024]

#include "speech/Shared/Download/FileDownloader.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/FakeHub.h"
#include "tests/support/Subprocess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// VmHWM / VmRSS of this process, in bytes.
std::int64_t statusBytes(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
    }
    return -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const std::int64_t mebibytes = argc > 1 ? std::atoll(argv[1]) : 1024;
    const std::int64_t size = mebibytes << 20;
    const std::string repo = "Drevani/bench-coreml";
    const std::string path = "Encoder.mlmodelc/weights/weight.bin";

    tolvek::testing::FakeHub hub;
    hub.addGeneratedFile(repo, path, size);
    kelvane::ModelRegistry::setBaseURL(hub.baseUrl());
    tolvek::testing::TempDir dir;

    // Reference: the transfer alone, body dropped as it arrives.
    auto start = std::chrono::steady_clock::now();
    {
        tolvek::http::Request request;
        request.url = kelvane::ModelRegistry::resolveModel(repo, path);
        std::int64_t received = 0;
        tolvek::http::Transfer::Handler handler;
        handler.onData = [&](const char*, std::size_t n) {
            received += static_cast<std::int64_t>(n);
            return true;
        };
        tolvek::http::Session().makeTransfer(request)->run(handler);
        if (received != size) {
            std::fprintf(stderr, "reference transfer got %lld bytes\n", static_cast<long long>(received));
            return 1;
        }
    }
    const double referenceSeconds = secondsSince(start);

    const std::int64_t residentBefore = statusBytes("VmRSS:");
    const std::int64_t peakBefore = statusBytes("VmHWM:");
    const auto destination = std::filesystem::path(dir.path()) / path;
    start = std::chrono::steady_clock::now();
    const auto outcome = kelvane::FileDownloader::ensure({path, size}, repo, destination, std::nullopt, {}, std::nullopt, {});
    const double seconds = secondsSince(start);
    const std::int64_t peakAfter = statusBytes("VmHWM:");

    if (outcome != kelvane::FileDownloader::Outcome::downloaded ||
        static_cast<std::int64_t>(std::filesystem::file_size(destination)) != size) {
        std::fprintf(stderr, "download failed\n");
        return 1;
    }
    // Spot-check the content at a few places.
    std::ifstream in(destination, std::ios::binary);
    for (std::int64_t at : {std::int64_t{0}, size / 3, size - 4096}) {
        std::string chunk(4096, '\0');
        in.seekg(at);
        in.read(chunk.data(), 4096);
        if (chunk != tolvek::testing::FakeHub::generatedContent(at, 4096)) {
            std::fprintf(stderr, "content differs at byte %lld\n", static_cast<long long>(at));
            return 1;
        }
    }

    const double megabytes = static_cast<double>(size) / 1e6;
    std::printf("{\"what\":\"hub file download to disk, %lld MiB over loopback\",\"value\":%.1f,\"unit\":\"MB/s\","
                "\"seconds\":%.3f,\"reference\":%.1f,\"reference_what\":\"same transfer, body dropped in memory\","
                "\"goal\":500}\n",
                static_cast<long long>(mebibytes), megabytes / seconds, seconds, megabytes / referenceSeconds);
    std::printf("{\"what\":\"peak resident memory during the download\",\"value\":%.1f,\"unit\":\"MiB\","
                "\"resident_before\":%.1f,\"peak_before\":%.1f,\"growth\":%.1f}\n",
                static_cast<double>(peakAfter) / 1048576.0, static_cast<double>(residentBefore) / 1048576.0,
                static_cast<double>(peakBefore) / 1048576.0, static_cast<double>(peakAfter - residentBefore) / 1048576.0);
    return 0;
}
