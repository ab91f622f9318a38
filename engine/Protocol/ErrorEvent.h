#pragma once

#include "engine/Protocol/EventCoding.h"
#include "platform/text/Utf8.h"

#include <optional>
#include <string>
#include <string_view>

namespace tolvek::protocol {

enum class ModelDownloadFailureKind { offline, server, notFound, other };

constexpr std::string_view rawValue(ModelDownloadFailureKind kind) {
    switch (kind) {
    case ModelDownloadFailureKind::offline: return "offline";
    case ModelDownloadFailureKind::server: return "server";
    case ModelDownloadFailureKind::notFound: return "notFound";
    case ModelDownloadFailureKind::other: return "other";
    }
    return "other";
}

// The `error` event of every command. A message that names a file found on disk may hold
// bytes that are no UTF-8 (a folder copied from an older system): they are shown as "\xE9",
// so the message still says which file, where U+FFFD would hide it.
struct ErrorEvent {
    std::string event = "error";
    std::string message;
    bool fatal = true;
    std::optional<ModelDownloadFailureKind> kind;

    ErrorEvent() = default;
    ErrorEvent(std::string message, bool fatal, std::optional<ModelDownloadFailureKind> kind = std::nullopt)
        : message(std::move(message)), fatal(fatal), kind(kind) {}

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("message", text::escapeInvalidUtf8(message));
        e.field("fatal", fatal);
        e.field("kind", kind);
    }
};

struct VersionEvent {
    std::string event = "version";
    std::string version;
    std::string commit;

    void encode(EventEncoder& e) const {
        e.field("event", event);
        e.field("version", version);
        e.field("commit", commit);
    }
};

} // namespace tolvek::protocol
