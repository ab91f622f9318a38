#pragma once

#include "speech/Shared/Download/ModelHub.h"

namespace kelvane::testing {

// Sets the model hub's offline switch until the scope ends.
class OfflineScope {
public:
    explicit OfflineScope(bool on) : saved_(ModelHub::offlineMode()) { ModelHub::setOfflineMode(on); }
    ~OfflineScope() { ModelHub::setOfflineMode(saved_); }
    OfflineScope(const OfflineScope&) = delete;
    OfflineScope& operator=(const OfflineScope&) = delete;

private:
    bool saved_;
};

} // namespace kelvane::testing
