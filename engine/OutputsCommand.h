#pragma once

#include "engine/Protocol/AuxiliaryEvents.h"
#include "engine/Protocol/ErrorEvent.h"

#include <optional>
#include <vector>

namespace tolvek::engine {

// The `outputs` command: the default output device and where each audio process plays.
namespace Outputs {

struct Listing {
    protocol::DefaultOutputEvent defaultOutput; // always present, empty when there is none
    std::optional<protocol::ErrorEvent> error;  // non-fatal: the process list was unreadable
    std::vector<protocol::OutputRoutingEvent> routes;
};

// Never fails: every unreadable property falls back to an empty or false value.
Listing list();

// Writes the listing's events in order: default_output, then the error or the routes.
void run();

} // namespace Outputs

} // namespace tolvek::engine
