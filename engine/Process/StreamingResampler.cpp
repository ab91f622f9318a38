#include "engine/Process/StreamingResampler.h"

#include "engine/Process/ProcessError.h"
#include "platform/media/MediaError.h"
#include "platform/media/Resampler.h"
#include "speech/Shared/AudioConverter.h"
#include "speech/Shared/AudioFile.h"
#include "speech/Shared/TaskCancellation.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <optional>

namespace tolvek::engine::StreamingResampler {

std::size_t inputChunkFrames(double inputRate) { return std::max<std::size_t>(4096, static_cast<std::size_t>(inputRate * 4.0 / 3.0)); }

namespace {

// Room the converter asks for beyond a piece's own share of output.
constexpr std::size_t converterSlack = media::Resampler::monoOutputSlack;

// Room for `more` samples. The vector grows by doubling what it holds, but not beyond what
// the header promises (with the converter's slack) while that is enough, so a right header
// costs no more than one allocation's copy and a wrong one no more than twice the audio
// really there.
void makeRoom(std::vector<float>& samples, std::size_t more, double promised) {
    const std::size_t needed = samples.size() + more;
    if (needed <= samples.capacity()) return;
    std::size_t next = std::max(needed, samples.capacity() * 2);
    const double limit = promised + 2.0 * converterSlack;
    if (limit >= static_cast<double>(needed)) next = std::min(next, static_cast<std::size_t>(limit));
    samples.reserve(next);
}

// "Unexpected end of audio at frame <n>", then the file and why it ended there.
ProcessError unexpectedEnd(const kelvane::AudioFile& file, std::int64_t frame) {
    const auto damage = file.damage();
    std::string cause = " ends there";
    if (damage && static_cast<std::int64_t>(damage->frame) <= frame) cause = " is damaged there (" + damage->what + ")";
    else if (file.length() > frame) cause += ", before the " + std::to_string(file.length()) + " frames its header declares";
    return ProcessError::invalid("Unexpected end of audio at frame " + std::to_string(frame) + ": " + file.path() + cause);
}

} // namespace

std::int64_t toleratedShortfall(double inputRate) { return static_cast<std::int64_t>(inputRate / 10); }

std::vector<float> resampleTo16kMono(const std::filesystem::path& url, const Read& read, std::optional<std::int64_t>* endedEarlyAt) {
    kelvane::AudioFile file(url.string());
    return resampleTo16kMono(file, url.filename().string(), read, endedEarlyAt);
}

std::vector<float> resampleTo16kMono(kelvane::AudioFile& file, const std::string& name, const Read& read,
                                     std::optional<std::int64_t>* endedEarlyAt) {
    const kelvane::AudioFormat input = file.processingFormat();
    const double rate = input.sampleRate;

    std::unique_ptr<media::Resampler> converter;
    try {
        converter = std::make_unique<media::Resampler>(rate, outputRate, 1, media::Resampler::Quality::veryHigh);
    } catch (const media::MediaError&) {
        throw ProcessError::invalid("Cannot create audio converter for " + name);
    }
    // Only the down-mix to one channel is borrowed; the rate change is this converter's.
    const kelvane::AudioConverter mixer(rate);

    const std::size_t chunk = inputChunkFrames(rate);
    const std::int64_t length = file.length();
    std::vector<float> samples;
    const double promised = std::max(0.0, std::ceil(outputRate * static_cast<double>(length) / rate));
    if (endedEarlyAt) endedEarlyAt->reset();

    std::optional<kelvane::AudioPCMBuffer> buffer;
    try {
        buffer.emplace(input, chunk);
    } catch (const std::bad_alloc&) {
        throw ProcessError::invalid("Cannot create input audio buffer");
    }
    // A validated track counts no frames only when its stream does not decode at all.
    if (length == 0) {
        if (!endedEarlyAt) throw unexpectedEnd(file, 0);
        *endedEarlyAt = 0;
        return samples;
    }
    for (std::int64_t remaining = length; remaining > 0;) {
        kelvane::TaskCancellation::check();
        const auto wanted = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(chunk)));
        buffer->setFrameLength(0);
        if (read) read(*buffer, wanted);
        else file.read(*buffer, wanted);
        const std::size_t got = buffer->frameLength();
        if (got == 0) {
            // A header that overstates the length by a few frames costs nothing worth failing
            // for; a file that ends well before its declared length is damaged.
            if (endedEarlyAt) *endedEarlyAt = length - remaining;
            else if (remaining > toleratedShortfall(rate)) throw unexpectedEnd(file, length - remaining);
            break;
        }
        remaining -= static_cast<std::int64_t>(got);
        makeRoom(samples, static_cast<std::size_t>(std::ceil(static_cast<double>(got) * outputRate / rate)) + converterSlack,
                 promised);
        converter->process(mixer.extractMonoFloat32(*buffer), samples);
    }
    makeRoom(samples, converterSlack, promised);
    converter->finish(samples);
    return samples;
}

} // namespace tolvek::engine::StreamingResampler
