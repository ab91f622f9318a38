// Where the window seams fall must not change the words: a word, and a word said twice, come
// out of the sliding-window recognizer exactly as the same audio decoded away from any seam,
// and the last word of a stream is kept.
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"

#include "platform/ml/Threading.h"
#include "tests/speech/ASR/Parakeet/SlidingWindow/SlidingWindowTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

namespace kelvane {
namespace {

using namespace slidingtest;
using oracle::Item;

constexpr std::int64_t blockSamples = oracle::blockSamples;
constexpr int longestGap = 8; // a word said again 1 to 8 blocks later

// Under the sanitizers the sweep decodes every 13th layout (13 shares no factor with the 9
// gaps of an offset, so each gap comes round in turn as the offsets go on): the plain build
// decodes them all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t sweepStride = 13;
#else
constexpr std::size_t sweepStride = 1;
#endif

std::int64_t samplesOf(double seconds) { return std::llround(seconds * 16000); }

// The windows the default schedule decodes for a whole stream of `total` samples.
std::vector<SlidingWindowSchedule::Window> windowsOf(std::int64_t total) {
    const auto schedule = SlidingWindowSchedule::of(SlidingWindowAsrConfig::defaultConfig());
    std::vector<SlidingWindowSchedule::Window> windows;
    std::int64_t centre = 0;
    while (const auto window = schedule.streamingWindow(centre, total)) {
        windows.push_back(*window);
        centre += window->advance;
    }
    while (const auto window = schedule.flushWindow(centre, total)) {
        windows.push_back(*window);
        centre += window->advance;
    }
    return windows;
}

// Blocks [first, last] of a stream where the sweep puts a word of its own.
struct Site {
    int id = 0;
    int first = 0;
    int last = 0;
};

// Around each seam, every block from 4 before the later window's first block to 4 past the
// earlier window's last, and the last 12 blocks of the stream. A decode puts a word at the
// same offset into every site, so sites start at least 16 blocks apart (a stretch that would
// start nearer joins the site before): each word is decoded as if it were alone.
std::vector<Site> sitesOf(std::int64_t total) {
    const int whole = static_cast<int>(total / blockSamples);
    const auto windows = windowsOf(total);
    std::vector<std::pair<int, int>> stretches;
    for (std::size_t k = 0; k + 1 < windows.size(); ++k)
        stretches.emplace_back(static_cast<int>(windows[k + 1].start / blockSamples) - 4,
                               static_cast<int>((windows[k].end + blockSamples - 1) / blockSamples) + 4);
    stretches.emplace_back(whole - 12, whole - 1);
    std::vector<Site> sites;
    for (auto [first, last] : stretches) {
        first = std::max(first, 0);
        last = std::min(last, whole - 1);
        if (!sites.empty() && first < sites.back().first + 16) sites.back().last = std::max(sites.back().last, last);
        else sites.push_back({250 + 7 * static_cast<int>(sites.size()), first, last});
    }
    return sites;
}

// One decode of the sweep: at block `offset` of every site, that site's word, `bin` frames
// long, and when `gap` is not 0 the same word again `gap` blocks later.
struct Layout {
    double seconds = 0;
    int bin = 1;
    int gap = 0;
    int offset = 0;
};

struct Placement {
    int id = 0;
    int block = 0;
};

std::vector<Placement> placementsOf(const Layout& layout, const std::vector<Site>& sites) {
    const int whole = static_cast<int>(samplesOf(layout.seconds) / blockSamples);
    std::vector<Placement> placements;
    for (const Site& site : sites) {
        const int block = site.first + layout.offset;
        if (block <= site.last && block + layout.gap < whole) placements.push_back({site.id, block});
    }
    return placements;
}

std::vector<float> audioOf(const Layout& layout, const std::vector<Placement>& placements) {
    std::vector<float> samples(static_cast<std::size_t>(samplesOf(layout.seconds)), 0.0f);
    const auto fill = [&](int block, float level) { std::fill_n(samples.begin() + block * blockSamples, blockSamples, level); };
    for (const auto& p : placements) {
        fill(p.block, oracle::tokenLevel(p.id, layout.bin));
        if (layout.gap) fill(p.block + layout.gap, -oracle::tokenLevel(p.id, layout.bin)); // the word again
    }
    return samples;
}

std::vector<int> tokenIds(const Run& run) {
    std::vector<int> ids;
    for (const auto& update : run.updates)
        for (const auto id : update.tokenIds) ids.push_back(static_cast<int>(id));
    return ids;
}

std::string textOf(const std::vector<int>& ids) {
    std::vector<Item> items;
    for (const int id : ids) items.push_back({id, 0, 1});
    return scriptText(items);
}

std::string describe(const Layout& layout, int block) {
    std::ostringstream text;
    text << layout.seconds << " s, a word of " << layout.bin << " frame(s) at block " << block;
    if (layout.gap) text << " said again " << layout.gap << " block(s) later";
    return text.str();
}

// The sweep of one stream length and one duration.
// One stream length and one duration of the words. Printed without blanks: the test's name
// under CTest ends in it.
struct Sweep {
    double seconds = 0;
    int bin = 1;
};

void PrintTo(const Sweep& sweep, std::ostream* out) { *out << sweep.seconds << "s_" << sweep.bin << "frames"; }

std::vector<Sweep> sweeps() {
    std::vector<Sweep> all;
    for (const double seconds : {8.0, 11.2, 12.0, 15.0, 30.0, 47.3})
        for (const int bin : {1, 2, 4}) all.push_back({seconds, bin});
    return all;
}

class SlidingWindowSeams : public ::testing::TestWithParam<Sweep> {
protected:
    double seconds() const { return GetParam().seconds; }
    int bin() const { return GetParam().bin; }

    slidingtest::Run decode(const std::vector<float>& audio) const {
        return transcribe(audio, SlidingWindowAsrConfig::defaultConfig(), models_);
    }

    // The tokens of a word (said again after `gap` blocks) away from any seam: 3.2 s into an
    // 8 s stream, which one window decodes whole, far from its start and its end.
    std::vector<int> awayFromSeams(int id, int gap) const {
        const Layout layout{8.0, bin(), gap, 0};
        return tokenIds(decode(audioOf(layout, {{id, 40}})));
    }

    const std::vector<Site> sites_ = sitesOf(samplesOf(seconds()));
    const AsrModels models_ = [this] {
        std::vector<int> ids;
        for (const auto& site : sites_) ids.push_back(site.id);
        return repeatingOnce(oracleModels(), ids, bin());
    }();
};

TEST_P(SlidingWindowSeams, AWordComesOutAsAwayFromAnySeam) {
    std::map<std::pair<int, int>, std::vector<int>> reference; // (id, gap) -> tokens
    int longest = 0;
    for (const Site& site : sites_) {
        longest = std::max(longest, site.last - site.first + 1);
        for (int gap = 0; gap <= longestGap; ++gap) reference[{site.id, gap}] = awayFromSeams(site.id, gap);
    }
    // Away from a seam the decoder moves past a word by its duration: the same word again
    // inside it is never decoded, from its end on it is.
    for (const auto& [key, tokens] : reference) {
        const auto [id, gap] = key;
        const std::vector<int> once{id};
        const std::vector<int> twice{id, id};
        EXPECT_EQ(tokens, gap >= bin() ? twice : once) << id << " said again after " << gap;
    }
    std::vector<Layout> layouts;
    for (int offset = 0; offset < longest; ++offset)
        for (int gap = 0; gap <= longestGap; ++gap) layouts.push_back({seconds(), bin(), gap, offset});
    std::vector<Layout> sampled;
    for (std::size_t i = 0; i < layouts.size(); i += sweepStride) sampled.push_back(layouts[i]);

    // Each recognizer decodes on its own task: a few of them side by side, each model run on
    // the thread that asks for it (the models are small; spreading them costs more than it gains).
    struct OneThreadPerPrediction {
        const int saved = tolvek::ml::threadCount();
        OneThreadPerPrediction() { tolvek::ml::setThreadCount(1); }
        ~OneThreadPerPrediction() { tolvek::ml::setThreadCount(saved); }
    } oneThread;
    std::atomic<std::size_t> next = 0;
    std::atomic<int> tried = 0;
    std::mutex mutex;
    std::vector<std::string> differing;
    const auto work = [&] {
        for (std::size_t i = next++; i < sampled.size(); i = next++) {
            const Layout& layout = sampled[i];
            const auto placements = placementsOf(layout, sites_);
            const slidingtest::Run run = decode(audioOf(layout, placements));
            const std::vector<int> ids = tokenIds(run);
            std::vector<int> expected;
            std::vector<std::string> wrong;
            for (const auto& p : placements) {
                const auto& alone = reference.at({p.id, layout.gap});
                expected.insert(expected.end(), alone.begin(), alone.end());
                std::vector<int> got;
                std::copy_if(ids.begin(), ids.end(), std::back_inserter(got), [&](int id) { return id == p.id; });
                if (got != alone)
                    wrong.push_back(describe(layout, p.block) + ": \"" + textOf(got) + "\", away from a seam \"" + textOf(alone) +
                                    "\"");
            }
            if (wrong.empty() && run.text != textOf(expected)) wrong.push_back(describe(layout, -1) + ": \"" + run.text + "\"");
            tried += static_cast<int>(placements.size());
            std::lock_guard lock(mutex);
            differing.insert(differing.end(), wrong.begin(), wrong.end());
        }
    };
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < std::clamp(std::thread::hardware_concurrency(), 1u, 3u); ++k) threads.emplace_back(work);
    for (auto& thread : threads) thread.join();

    std::sort(differing.begin(), differing.end());
    std::ostringstream report;
    report << tried << " placements tried, " << differing.size() << " differ";
    for (std::size_t i = 0; i < std::min<std::size_t>(differing.size(), 10); ++i) report << "\n  " << differing[i];
    RecordProperty("placements", tried.load());
    RecordProperty("differing", static_cast<int>(differing.size()));
    std::cout << report.str() << "\n";
    EXPECT_TRUE(differing.empty()) << report.str();
}

INSTANTIATE_TEST_SUITE_P(Streams, SlidingWindowSeams, ::testing::ValuesIn(sweeps()));

} // namespace
} // namespace kelvane
