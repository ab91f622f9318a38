#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tolvek::app {

// The answer to one call from a page: a JSON result or a failure text, given once.
// Copies share the answer; one that is dropped unanswered fails the call, so a page never
// waits for ever. May be answered from any thread: the sender it wraps takes it to the
// right one.
class CallReply {
public:
    // ok = true: `text` is the result as JSON text; false: the failure message.
    using Send = std::function<void(bool ok, const std::string& text)>;

    explicit CallReply(Send send);

    void resolve(const nlohmann::json& result) const;
    // `text` is the result already written as JSON text, as resolve would write it.
    void resolveText(std::string text) const;
    void reject(const std::string& message) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tolvek::app
