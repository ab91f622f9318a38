/*
 * Gives each call one answer: copies of a reply share one State, and its atomic flag lets only the
 * first answer through to the sender.
 */
#include "app/bridge/CallReply.h"

#include <atomic>

namespace tolvek::app {

struct CallReply::State {
    Send send;
    std::atomic<bool> answered{false};

    void answer(bool ok, const std::string& text) {
        // exchange returns the old value, so of two threads answering together only one sees false
        // and sends.
        if (!answered.exchange(true)) send(ok, text);
    }

    ~State() { answer(false, "the call ended without an answer"); }
};

CallReply::CallReply(Send send) : state_(std::make_shared<State>()) { state_->send = std::move(send); }

void CallReply::resolve(const nlohmann::json& result) const {
    // Invalid UTF-8 is written as U+FFFD; the default handler would throw instead.
    state_->answer(true, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void CallReply::resolveText(std::string text) const { state_->answer(true, text); }

void CallReply::reject(const std::string& message) const { state_->answer(false, message); }

bool CallReply::answered() const { return state_->answered; }

} // namespace tolvek::app
