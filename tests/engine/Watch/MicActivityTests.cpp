/*
 * Checks the pure rules between a snapshot and a report: which holders may be reported, and how
 * two sets of them are compared. The tests build holders by hand and need neither audio system nor
 * clock.
 */
#include "engine/Watch/MicActivity.h"

#include <gtest/gtest.h>

using namespace tolvek::engine;

namespace {

MicHolder holder(std::int32_t pid, std::string bundleId, std::optional<std::string> process = std::nullopt,
                 std::optional<std::string> name = std::nullopt) {
    return MicHolder{pid, std::move(bundleId), std::move(process), std::move(name)};
}

std::vector<std::int32_t> pids(const std::vector<MicHolder>& holders) {
    std::vector<std::int32_t> result;
    for (const auto& h : holders) result.push_back(h.pid);
    return result;
}

} // namespace

// The match is on bundleId, exact in case: 1 and 2 are dropped, while 3 stays although its process
// bundle id is ours, and 4 stays because of its capitals.
TEST(MicActivity, OurOwnApplicationsAreNeverReportable) {
    auto reportable = MicActivity::reportable({holder(1, "dev.tolvek.core"), holder(2, "dev.tolvek.app", "us.zoom.Zoom"),
                                               holder(3, "us.zoom.Zoom", "dev.tolvek.app"), holder(4, "Dev.Tolvek.App")});
    EXPECT_EQ(reportable.size(), 2u);
    EXPECT_TRUE(reportable.count(holder(3, "us.zoom.Zoom", "dev.tolvek.app")));
    EXPECT_TRUE(reportable.count(holder(4, "Dev.Tolvek.App")));
}

TEST(MicActivity, DiffListsEachGroupInReportOrder) {
    MicHolderSet previous{holder(30, "b"), holder(7, "z"), holder(12, "a")};
    MicHolderSet current{holder(7, "z"), holder(40, "d"), holder(-2, "c"), holder(40, "a"), holder(12, "a", "helper")};
    auto diff = MicActivity::diffActive(previous, current);
    // Pid 12 is in both groups, since its process bundle id went from absent to "helper", which
    // makes it a different holder. Pid 7 is unchanged and in neither.
    EXPECT_EQ(pids(diff.activated), (std::vector<std::int32_t>{-2, 12, 40, 40}));
    EXPECT_EQ(diff.activated[2].bundleId, "a"); // equal pids by bundle id
    EXPECT_EQ(pids(diff.deactivated), (std::vector<std::int32_t>{12, 30}));
}

TEST(MicActivity, ANameChangeIsNoChangeOfActivity) {
    MicHolderSet previous{holder(5, "us.zoom.Zoom", std::nullopt, "Zoom")};
    MicHolderSet current{holder(5, "us.zoom.Zoom", std::nullopt, "Zoom Meeting")};
    auto diff = MicActivity::diffActive(previous, current);
    EXPECT_TRUE(diff.activated.empty());
    EXPECT_TRUE(diff.deactivated.empty());
    // An absent process bundle id equals only an absent one.
    EXPECT_FALSE(holder(5, "x") == holder(5, "x", ""));
}
