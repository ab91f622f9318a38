/*
 * Simulates device I/O on a timeline that merges the cycles of running procedures with the
 * scenario's events. runUntil on virtual time and driverLoop on real time both ask nextDue for the
 * earliest tick and pass it to runDue, which carries out one piece of work. A cycle renders its
 * input at once, then queues the client's block on the client's executor, where the output is read
 * back and stored as played audio. A session flag, new for each run, lets stopping or destroying a
 * procedure cancel cycles that are queued but not begun.
 */
#include "platform/audio/sim/SimObjects.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tolvek::audio::sim {

namespace {

// Integer samples are clamped first because a value such as 1.5 would scale to about 49151, beyond
// 16 bits. 1.0 gives 32767, -1.0 gives -32767 and 0.5 rounds to 16384. Copying with memcpy puts no
// alignment demand on the buffer.
void writeSample(const SimStreamFormat& format, std::byte* at, float value) {
    if (format.sample == SimStreamFormat::Sample::float32) {
        std::memcpy(at, &value, sizeof value);
    } else {
        float clamped = std::clamp(value, -1.0f, 1.0f);
        auto integer = static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
        std::memcpy(at, &integer, sizeof integer);
    }
}

float readSample(const SimStreamFormat& format, const std::byte* at) {
    if (format.sample == SimStreamFormat::Sample::float32) {
        float value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    std::int16_t integer;
    std::memcpy(&integer, at, sizeof integer);
    // Divides by the factor writeSample multiplies with, so full scale comes back as exactly 1.0,
    // while 0.5 returns as about 0.500015 after rounding.
    return static_cast<float>(integer) / 32767.0f;
}

// Fills the buffers of one stream entry, starting at buffer `first`, with a signal made of
// one sample per frame (the same on every channel).
template <class SampleAt>
void fillEntry(AudioBufferList& list, std::uint32_t first, const SimStreamFormat& format, std::uint32_t frames, SampleAt sampleAt) {
    std::uint32_t bytes = format.bytesPerSample();
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        float value = sampleAt(frame);
        if (format.interleaved) {
            auto* data = static_cast<std::byte*>(list.mBuffers[first].mData);
            for (std::uint32_t c = 0; c < format.channels; ++c) {
                // With 2-byte samples and 2 channels, frame 3 of channel 1 lies at byte (3 * 2 +
                // 1) * 2 = 14. In the non-interleaved branch the channel has its own buffer, and
                // frame 3 lies at byte 6.
                writeSample(format, data + (static_cast<std::size_t>(frame) * format.channels + c) * bytes, value);
            }
        } else {
            for (std::uint32_t c = 0; c < format.channels; ++c) {
                auto* data = static_cast<std::byte*>(list.mBuffers[first + c].mData);
                writeSample(format, data + static_cast<std::size_t>(frame) * bytes, value);
            }
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// I/O

OSStatus SimAudioBackend::createIOProc(AudioObjectID device, dispatch::Executor& queue, IOBlock block, AudioDeviceIOProcID& procID) {
    std::lock_guard lock(mutex_);
    procID = 0;
    if (!block) return kAudioHardwareIllegalOperationError;
    if (auto status = injectedFailure(SimFailure::Operation::ioProcCreate, device, nullptr)) return *status;
    const Device* d = findDevice(device);
    if (!d || !d->present) return kAudioHardwareBadDeviceError;
    auto proc = std::make_shared<IOProc>();
    proc->id = nextProcID_++;
    proc->device = device;
    // Only the address is kept, so the executor must outlive the procedure.
    proc->queue = &queue;
    // Shared so that a cycle already queued keeps the block alive after destroyIOProc has erased
    // the procedure.
    proc->block = std::make_shared<IOBlock>(std::move(block));
    procID = proc->id;
    procs_.emplace(proc->id, std::move(proc));
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    // The snapshot must precede the erase, since notifyRunningChange compares against it to find
    // the devices whose running state changed.
    RunningState before = runningState();
    // Queued cycles check this flag before they call the block. A block that is already executing
    // is not waited for and may still be running when this call returns.
    if (it->second->session) it->second->session->store(false);
    procs_.erase(it);
    notifyRunningChange(before);
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    Device* d = findDevice(device);
    if (!d || !d->present) return kAudioHardwareBadDeviceError;
    if (auto status = injectedFailure(SimFailure::Operation::deviceStart, device, nullptr)) return *status;
    IOProc& proc = *it->second;
    // Starting twice succeeds and leaves the session, the timing and the frame position of the
    // current run as they are.
    if (proc.running) return kAudioHardwareNoError;
    RunningState before = runningState();

    const double rate = nominalRate(*d);
    const std::uint64_t now = clock_->nowTicks();
    proc.running = true;
    // A new flag, not the old one set back to true: cycles left over from an earlier run hold the
    // old flag and stay cancelled after a restart.
    proc.session = std::make_shared<std::atomic<bool>>(true);
    proc.runStart = now;
    proc.framesDone = 0;
    // Frame positions count from the epoch, not from this start: half a second in at 48000 Hz
    // gives 24000. Procedures of one device started at different moments therefore read the same
    // signal at the same time.
    proc.frameCursor = static_cast<std::int64_t>(std::llround((now - epoch_) * 1e-9 * rate));
    // A cycle is due when its last frame has been captured, so 480 frames at 48000 Hz make the
    // first one due 10 ms from now.
    proc.nextDue = now + framesToTicks(d->spec.ioFrames, rate);
    // A silent procedure counts as running, but nextDue and runDue pass over it, so its block gets
    // no cycles at all. That differs from a signal of kind silence, whose cycles still come.
    proc.silent = d->spec.signal.kind == SimSignal::Kind::none;
    if (d->aggregate && d->tap && injectedFailure(SimFailure::Operation::tapSilent, device, nullptr)) proc.silent = true;
    notifyRunningChange(before);
    // The driver may be sleeping towards a later tick, or with no deadline, and has to work out
    // its wait again.
    wake_.notify_all();
    return kAudioHardwareNoError;
}

OSStatus SimAudioBackend::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second->device != device) return kAudioHardwareIllegalOperationError;
    // Cleared even if the procedure is no longer running, because runCycle can end a run on its
    // own while earlier cycles are still queued.
    if (it->second->session) it->second->session->store(false);
    if (!it->second->running) return kAudioHardwareNoError;
    RunningState before = runningState();
    it->second->running = false;
    notifyRunningChange(before);
    return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------------------
// The timeline

std::optional<std::uint64_t> SimAudioBackend::nextDue() const {
    std::optional<std::uint64_t> due;
    // The multimap is ordered by tick, so its first entry is the earliest event. The result stays
    // empty when there is neither an event nor an audible running procedure.
    if (!events_.empty()) due = events_.begin()->first;
    for (const auto& [id, proc] : procs_) {
        if (proc->running && !proc->silent && (!due || proc->nextDue < *due)) due = proc->nextDue;
    }
    return due;
}

void SimAudioBackend::runDue(std::uint64_t due) {
    // A cycle that ends when an event happens was captured before it.
    for (auto& [id, proc] : procs_) {
        // Returns after one cycle, so the caller asks nextDue again. Of several cycles due
        // together, the lowest procedure id goes first, and an event at the same tick follows once
        // they are done.
        if (proc->running && !proc->silent && proc->nextDue <= due) {
            runCycle(*proc);
            return;
        }
    }
    if (!events_.empty() && events_.begin()->first <= due) {
        // Copied out because the erase below destroys the stored event before it is applied.
        SimEvent event = events_.begin()->second;
        events_.erase(events_.begin());
        applyEvent(event);
    }
}

void SimAudioBackend::runCycle(IOProc& proc) {
    Device* d = findDevice(proc.device);
    if (!d || !d->present) {
        // nextDue is not moved on here, so leaving running set would make the timeline return the
        // same tick for ever.
        proc.running = false;
        return;
    }
    const double rate = nominalRate(*d);
    const std::uint32_t frames = d->spec.ioFrames;
    const std::uint64_t cycleStart = proc.runStart + framesToTicks(proc.framesDone, rate);
    const std::uint64_t cycleEnd = proc.nextDue;
    const std::int64_t firstFrame = proc.frameCursor;

    // Held by shared pointers because the client's block uses the buffers after this function has
    // returned.
    auto input = std::make_shared<CycleBuffers>(d->spec.inputStreams, frames);
    auto output = std::make_shared<CycleBuffers>(d->spec.outputStreams, frames);
    // An aggregate takes the signal for its ordinary inputs from its main device, or silence if
    // that device cannot be found.
    const Device* source = d->aggregate ? findDevice(d->mainDevice) : d;
    const SimSignal signal = source ? source->spec.signal : SimSignal{SimSignal::Kind::silence};

    // What a tap hears: every process playing now, less those the tap leaves out.
    std::vector<SimSignal> tapSignals;
    if (const Tap* tap = d->tap ? findTap(d->tap) : nullptr) {
        const TapDescription& td = tap->description;
        for (const auto& p : processes_) {
            if (!p->present || !p->spec.runningOutput) continue;
            bool listed = std::find(td.processes.begin(), td.processes.end(), p->id) != td.processes.end() ||
                          (!p->spec.bundleId.empty() &&
                           std::find(td.bundleIDs.begin(), td.bundleIDs.end(), p->spec.bundleId) != td.bundleIDs.end());
            // An exclusive tap lists what it leaves out, any other tap what it hears. With process
            // A listed, an exclusive tap hears the others but not A, and a non-exclusive one hears
            // A alone.
            if (listed != td.isExclusive) tapSignals.push_back(p->spec.signal);
        }
    }

    std::uint32_t buffer = 0;
    for (std::size_t e = 0; e < d->spec.inputStreams.size(); ++e) {
        const SimStreamFormat& format = d->spec.inputStreams[e];
        if (d->tapEntry && *d->tapEntry == e) {
            // The samples are computed before the cycle is queued, so later changes to processes
            // do not alter audio already captured. The sum is not limited here; only integer
            // formats clamp it, in writeSample.
            fillEntry(*input->list.get(), buffer, format, frames, [&](std::uint32_t f) {
                float sum = 0;
                for (const SimSignal& s : tapSignals) sum += s.sample(firstFrame + f, rate);
                return sum;
            });
        } else {
            fillEntry(*input->list.get(), buffer, format, frames,
                      [&](std::uint32_t f) { return signal.sample(firstFrame + f, rate); });
        }
        buffer += format.bufferCount();
    }

    const auto offset = static_cast<std::int64_t>(std::llround(d->spec.hostTimeOffset * 1e9));
    AudioTimeStamp now{static_cast<double>(firstFrame + frames), cycleEnd,
                       kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};
    // For a 10 ms cycle starting at 100 ms, the host times are 100 ms for input, 110 ms for now
    // and 120 ms for output. The device's offset moves the input time alone; it may be negative,
    // so the sum is held at zero before becoming unsigned.
    AudioTimeStamp inputTime{static_cast<double>(firstFrame),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(cycleStart) + offset)),
                             kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};
    AudioTimeStamp outputTime{static_cast<double>(firstFrame + frames), cycleEnd + (cycleEnd - cycleStart),
                              kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid};

    proc.framesDone += frames;
    proc.frameCursor += frames;
    // Derived from the run's total frame count instead of adding a period each time. 512 frames at
    // 44100 Hz last about 11609977.3 ns, and a fraction dropped in every cycle would add up to
    // drift.
    proc.nextDue = proc.runStart + framesToTicks(proc.framesDone + frames, rate);

    std::weak_ptr<SimAudioBackend> weakSelf = weak_from_this();
    // Captures values and shared pointers, never proc itself, which may be destroyed or restarted
    // before this runs. The backend is held weakly so that queued cycles do not keep it alive.
    proc.queue->async([session = proc.session, block = proc.block, input, output, now, inputTime, outputTime, weakSelf, device = d->id,
                       formats = d->spec.outputStreams, rate, frames] {
        // The client's block is called before this lambda takes mutex_, which it holds only to
        // store the result.
        if (!session->load()) return;
        (*block)(now, *input->list.get(), inputTime, *output->list.get(), outputTime);
        if (formats.empty()) return;
        auto self = weakSelf.lock();
        if (!self) return;
        // Keep what was played, as float frames across every output channel.
        std::uint32_t channels = 0;
        for (const SimStreamFormat& f : formats) channels += f.channels;
        std::vector<float> frame(static_cast<std::size_t>(frames) * channels);
        std::uint32_t buffer = 0;
        std::uint32_t channel = 0;
        const AudioBufferList& list = *output->list.get();
        for (const SimStreamFormat& f : formats) {
            std::uint32_t bytes = f.bytesPerSample();
            for (std::uint32_t i = 0; i < frames; ++i) {
                for (std::uint32_t c = 0; c < f.channels; ++c) {
                    const auto* data = static_cast<const std::byte*>(list.mBuffers[buffer + (f.interleaved ? 0 : c)].mData);
                    std::size_t at =
                        f.interleaved ? (static_cast<std::size_t>(i) * f.channels + c) * bytes : static_cast<std::size_t>(i) * bytes;
                    // The output streams are laid side by side in each frame. With a 2-channel
                    // stream followed by a mono one, channels is 3 and the mono stream starts at
                    // channel 2, so its frame 4 goes to index 4 * 3 + 2 = 14.
                    frame[static_cast<std::size_t>(i) * channels + channel + c] = readSample(f, data + at);
                }
            }
            buffer += f.bufferCount();
            channel += f.channels;
        }
        std::lock_guard lock(self->mutex_);
        // Looked up again by id, as the device may have been removed since the cycle was queued.
        // Samples are appended, while the rate and channel count are those of the latest cycle.
        if (Device* target = self->findDevice(device)) {
            target->played.sampleRate = rate;
            target->played.channels = channels;
            target->played.samples.insert(target->played.samples.end(), frame.begin(), frame.end());
        }
    });
}

void SimAudioBackend::runUntil(std::uint64_t ticks) {
    if (!manualClock_) throw std::logic_error("runUntil needs a simulation on virtual time");
    for (;;) {
        // Locked afresh for each step, so other threads can get in between two pieces of work.
        std::lock_guard lock(mutex_);
        auto due = nextDue();
        if (!due || *due > ticks) break;
        // Set before the work runs, so that it sees its own time. With cycles due at 10 and 20 ms
        // and a target of 25 ms, the clock goes to 10, 20 and finally 25.
        manualClock_->setTicks(*due);
        runDue(*due);
    }
    manualClock_->setTicks(ticks);
}

void SimAudioBackend::advance(double seconds) { runUntil(nowTicks() + secondsToTicks(seconds)); }

// Holds the lock except while waiting. Work that is overdue still runs one piece at a time in due
// order, and the next due tick is computed again after each piece because an event may have
// changed the timeline.
void SimAudioBackend::driverLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto due = nextDue();
        std::uint64_t now = clock_->nowTicks();
        if (due && *due <= now) {
            runDue(*due);
            continue;
        }
        if (due) {
            // due is later than now at this point, so the unsigned difference cannot wrap. Waking
            // early does no harm, since the loop checks the time again before running anything.
            wake_.wait_for(lock, std::chrono::nanoseconds(*due - now));
        } else {
            wake_.wait(lock);
        }
    }
}

} // namespace tolvek::audio::sim
