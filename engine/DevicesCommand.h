#pragma once

#include "engine/Protocol/AuxiliaryEvents.h"

#include <vector>

namespace tolvek::engine {

// The `devices` command's listing, beside the input choices of engine/Devices.h.
namespace Devices {

// One record per visible device, unique by UID, in the order of first appearance. Fails
// (AudioError "read device list") only when the device list cannot be read; every other
// unreadable property falls back to an empty or false value.
std::vector<protocol::DeviceInfo> list();

// Drops records without a UID or without any channel, and merges records that share a
// UID into the first one: flags ORed, channel counts the larger, the name and transport
// of the side with input channels, the data source of the side with output channels.
std::vector<protocol::DeviceInfo> visibleUnique(const std::vector<protocol::DeviceInfo>& devices);

} // namespace Devices

} // namespace tolvek::engine
