#pragma once

#include "engine/Capture/ResponsibleApp.h"
#include "engine/Watch/MicActivitySource.h"
#include "platform/audio/AudioBackend.h"
#include "platform/dispatch/Executor.h"

#include <map>
#include <memory>
#include <optional>

namespace tolvek::engine {

// The microphone holders as the audio layer's process objects show them: each process
// object that is recording from a microphone (the layer leaves recordings of output
// monitors out) is one holder.
//
// Who a holder is rests on what the client cannot forge. The pid is the one the sound
// server took from the connection's credentials ('ppcr') when it has one; otherwise the
// pid the client declares ('ppid') is believed only when the kernel agrees that this pid
// runs the executable the client declares ('pexe'). From that pid on, the lookups (kernel
// facts) name the application. A claim that does not hold is still reported, since
// something is recording, but as "pid <n>" and without any identity of its own. The
// bundle id the client declares ('pbid') only travels along as `processBundleId`: it
// never names the application, so no client becomes a meeting application, or one of
// ours, by saying so.
//
// Fails with AudioError from start() and snapshot(); lives on its queue, like the
// listener calls it receives.
class CoreAudioMicSource final : public MicActivitySource, public std::enable_shared_from_this<CoreAudioMicSource> {
public:
    static std::shared_ptr<CoreAudioMicSource> create(dispatch::Executor& queue, ResponsibleApp::Lookups lookups);

    void start(std::function<void()> onChange) override;
    std::vector<MicHolder> snapshot() override;
    void stop() override;

private:
    CoreAudioMicSource(dispatch::Executor& queue, ResponsibleApp::Lookups lookups);

    std::function<void()> notifier();
    void refreshListeners(const std::vector<audio::AudioObjectID>& objects);
    std::optional<MicHolder> holder(audio::AudioObjectID object);

    dispatch::Executor& queue_;
    std::shared_ptr<audio::AudioBackend> audio_;
    std::function<void()> onChange_;
    std::optional<audio::ListenerToken> listBlock_;
    std::map<audio::AudioObjectID, audio::ListenerToken> inputBlocks_;
    ResponsibleApp::Lookups lookups_;
};

} // namespace tolvek::engine
