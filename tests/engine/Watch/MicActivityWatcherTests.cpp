/*
 * Tests when MicActivityWatcher scans and what it reports, on virtual time. Rig joins a
 * FakeSource, a ManualQueue starting at 0 and a watcher with a 0.25 s debounce and a 2 s poll. A
 * test sets the holders, triggers a scan by notify() or by advancing the queue, then reads the
 * collected reports and the times of the scans. The first scan needs start() and a run of the
 * queue.
 */
#include "engine/Watch/MicActivityWatcher.h"

#include "platform/dispatch/ManualQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tolvek::engine;
using tolvek::dispatch::ManualQueue;

namespace {

// A source whose holders the test sets; it records when each snapshot was taken.
class FakeSource : public MicActivitySource {
public:
    explicit FakeSource(ManualQueue& queue) : queue_(queue) {}

    // Throws before keeping the callback, so after a failed start notify() has nobody to call.
    void start(std::function<void()> onChange) override {
        if (failStart) throw std::runtime_error("listen to process object list failed");
        onChange_ = std::move(onChange);
    }
    std::vector<MicHolder> snapshot() override {
        // Recorded before the possible throw, so a failed scan is counted too.
        scans.push_back(queue_.now());
        if (failSnapshot) throw std::runtime_error("read process object list failed");
        return holders;
    }
    void stop() override {
        // Dropping the callback turns a later notify() into a no-op.
        onChange_ = nullptr;
        stopped = true;
    }
    void notify() {
        if (onChange_) onChange_();
    }

    std::vector<MicHolder> holders;
    std::vector<double> scans;
    bool failStart = false;
    bool failSnapshot = false;
    bool stopped = false;

private:
    // A reference: the queue must outlive the source.
    ManualQueue& queue_;
    std::function<void()> onChange_;
};

struct Report {
    std::vector<MicHolder> activated, deactivated;
};

// Member order matters: the watcher is built last, from the source and the queue, and its callback
// writes to `reports` through `this`. A Rig must therefore stay where it was constructed.
struct Rig {
    ManualQueue queue{0.0};
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>(queue);
    std::vector<Report> reports;
    std::shared_ptr<MicActivityWatcher> watcher =
        MicActivityWatcher::create(source, queue, 0.25, 2.0, [this](const auto& on, const auto& off) {
            reports.push_back({on, off});
        });

    // Scan times from `t` on, inclusive. Tests pass 0.1 to leave out the first scan at 0.
    std::vector<double> scansSince(double t) const {
        std::vector<double> result;
        for (double s : source->scans) {
            if (s >= t) result.push_back(s);
        }
        return result;
    }
};

MicHolder watchedHolder(std::int32_t pid, std::string bundleId) { return MicHolder{pid, std::move(bundleId), {}, {}}; }

} // namespace

TEST(MicActivityWatcher, TheFirstScanReportsWhoAlreadyHoldsAMicrophone) {
    Rig rig;
    // Given out of order and with our own engine among them: the report must hold 10 before 20 and
    // leave out 5.
    rig.source->holders = {watchedHolder(20, "us.zoom.Zoom"), watchedHolder(10, "com.slack.Slack"),
                           watchedHolder(5, "dev.tolvek.core")};
    rig.watcher->start();
    rig.queue.runUntilIdle();
    ASSERT_EQ(rig.reports.size(), 1u);
    ASSERT_EQ(rig.reports[0].activated.size(), 2u);
    EXPECT_EQ(rig.reports[0].activated[0].pid, 10);
    EXPECT_EQ(rig.reports[0].activated[1].pid, 20);
    EXPECT_TRUE(rig.reports[0].deactivated.empty());
    rig.watcher->stop();
}

TEST(MicActivityWatcher, ABurstOfNotificationsGivesOneScanAfterItsLast) {
    Rig rig;
    rig.watcher->start();
    rig.queue.runUntilIdle(); // the first scan at 0
    rig.queue.advance(0.5);
    // The notifications are 0.1 s apart, less than the 0.25 s debounce, so each one has to push
    // the scan back.
    for (int i = 0; i < 10; ++i) {
        rig.source->notify();
        rig.queue.advance(0.1);
    }
    // Notifications at 0.5 ... 1.4; the poll at 2.0 is not held back by them.
    rig.queue.advance(0.8);
    std::vector<double> scans = rig.scansSince(0.1);
    ASSERT_EQ(scans.size(), 2u);
    // The last notification at 1.4 gives a scan at 1.65. Compared with a tolerance because
    // repeated steps of 0.1 add up with rounding error.
    EXPECT_NEAR(scans[0], 1.4 + 0.25, 1e-9);
    EXPECT_NEAR(scans[1], 2.0, 1e-9);
    rig.watcher->stop();
}

TEST(MicActivityWatcher, PollsWithoutNotifications) {
    Rig rig;
    rig.watcher->start();
    rig.queue.runUntilIdle();
    rig.source->holders = {watchedHolder(7, "org.mozilla.firefox")};
    rig.queue.advance(1.9);
    EXPECT_TRUE(rig.reports.empty());
    rig.queue.advance(0.1);
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].activated[0].bundleId, "org.mozilla.firefox");
    rig.queue.advance(4.0);
    EXPECT_EQ(rig.scansSince(0.1), (std::vector<double>{2.0, 4.0, 6.0}));
    rig.watcher->stop();
}

TEST(MicActivityWatcher, StoppedAndStartedInOneScanTheInactiveComesFirst) {
    Rig rig;
    rig.source->holders = {watchedHolder(30, "com.slack.Slack")};
    rig.watcher->start();
    rig.queue.runUntilIdle();
    // The holder is swapped before the notification, so a single scan sees one gone and one new,
    // and both land in the same report.
    rig.source->holders = {watchedHolder(40, "us.zoom.Zoom")};
    rig.source->notify();
    rig.queue.advance(0.25);
    ASSERT_EQ(rig.reports.size(), 2u);
    EXPECT_EQ(rig.reports[1].deactivated.size(), 1u);
    EXPECT_EQ(rig.reports[1].deactivated[0].pid, 30);
    EXPECT_EQ(rig.reports[1].activated[0].pid, 40);
    rig.watcher->stop();
}

TEST(MicActivityWatcher, AFailedSnapshotChangesNothing) {
    Rig rig;
    rig.source->holders = {watchedHolder(30, "com.slack.Slack")};
    rig.watcher->start();
    rig.queue.runUntilIdle();
    rig.source->failSnapshot = true;
    // If the failed scan at 2.0 were taken for this empty list, pid 30 would be reported as gone;
    // the scan at 4.0 would then report it as new.
    rig.source->holders = {};
    rig.queue.advance(2.0);
    EXPECT_EQ(rig.reports.size(), 1u) << "no mic_inactive for a list that could not be read";
    rig.source->failSnapshot = false;
    rig.source->holders = {watchedHolder(30, "com.slack.Slack")};
    rig.queue.advance(2.0);
    EXPECT_EQ(rig.reports.size(), 1u) << "still the same holder: nothing to report";
    rig.watcher->stop();
}

TEST(MicActivityWatcher, NothingHappensAfterStop) {
    Rig rig;
    rig.watcher->start();
    rig.queue.runUntilIdle();
    // Leaves a debounced scan due at 0.25 when stop() is called; it must be dropped along with the
    // polls.
    rig.source->notify();
    rig.watcher->stop();
    EXPECT_TRUE(rig.source->stopped);
    rig.source->holders = {watchedHolder(7, "us.zoom.Zoom")};
    rig.queue.advance(10.0);
    EXPECT_EQ(rig.scansSince(0.1), std::vector<double>{});
    EXPECT_TRUE(rig.reports.empty());
}

TEST(MicActivityWatcher, AStartFailureSetsNothingUp) {
    Rig rig;
    rig.source->failStart = true;
    EXPECT_THROW(rig.watcher->start(), std::runtime_error);
    // Long enough for five polls, so an empty scan list shows that no timer was left behind.
    rig.queue.advance(10.0);
    EXPECT_TRUE(rig.source->scans.empty());
}
