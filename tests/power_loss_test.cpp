// The power-loss campaign's choice of cuts and crash states, on logs made
// here (no appliance).
#include "tests/power_loss.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

namespace {

using zsim::BlockOp;
using Kind = BlockOp::Kind;

std::int64_t Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Waits until the clock has moved on, so that what comes next has a later time.
std::int64_t Tick() {
  const std::int64_t t = Now();
  while (Now() <= t + 1000) {
  }
  return Now();
}

class PowerLossPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/power-loss-plan.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    for (const auto& dev : powerloss::Devices()) {
      const std::string path = dir_ + "/" + dev + ".log";
      writers_.emplace(dev, zsim::BlockLogWriter(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600),
                                                 1 << 20));
    }
    // Before the run: a flush of the building.
    Op("volume1", Kind::Write);
    Op("volume1", Kind::Flush);
    rec_.startNs = Tick();
    Op("zetoboot2", Kind::Write);
    Record('A', 10);
    Record('P', 0);
    Op("zetoboot2", Kind::Write);
    Op("zetoboot2", Kind::Flush);
    Op("volume1", Kind::Write);
    Record('P', 60);
    Op("zetoboot2", Kind::Write);
    Record('C', 0);
    Op("md0", Kind::Write);
    Op("md0", Kind::Flush);
    Op("volume1", Kind::Write);
    Record('R', 0);
    rec_.endNs = Tick();
    Op("volume1", Kind::Flush);  // after the run: the teardown
    writers_.clear();
    for (const auto& dev : powerloss::Devices()) {
      rec_.logs.emplace(dev, zsim::BlockLog::Load(dir_ + "/" + dev + ".log"));
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Op(const std::string& dev, Kind kind) {
    Tick();
    const char data[4] = {'d', 'a', 't', 'a'};
    ASSERT_TRUE(writers_.at(dev).Append(kind, kind == Kind::Flush ? 0 : 512, kind == Kind::Flush ? 0 : 4, data));
  }
  void Record(char phase, int value) {
    zsim::ProgressRecord r;
    r.phase = phase;
    r.value = value;
    r.timeNs = Tick();
    rec_.records.push_back(r);
  }

  powerloss::Recording rec_;

 private:
  std::string dir_;
  std::map<std::string, zsim::BlockLogWriter> writers_;
};

TEST_F(PowerLossPlan, CutsAtEveryFlushAndRecordOfTheRunAndInEachPhase) {
  const auto cuts = powerloss::Plan(rec_, 3, 2);
  std::multiset<std::string> areas;
  std::vector<std::string> labels;
  for (const auto& c : cuts) {
    areas.insert(c.area);
    labels.push_back(c.label);
    EXPECT_GE(c.timeNs, rec_.startNs) << c.label;
    EXPECT_LE(c.timeNs, rec_.endNs) << c.label;
  }
  // The flushes of the building and of the teardown are outside the run.
  EXPECT_EQ(2u, areas.count("flush"));
  EXPECT_NE(labels.end(), std::find(labels.begin(), labels.end(), "zetoboot2 flush 1"));
  EXPECT_NE(labels.end(), std::find(labels.begin(), labels.end(), "md0 flush 1"));
  EXPECT_EQ(5u, areas.count("record"));
  for (const char* phase : {"phase A", "phase P", "phase C", "after"}) EXPECT_EQ(2u, areas.count(phase)) << phase;
  EXPECT_EQ(1u, areas.count("end"));
  EXPECT_TRUE(std::is_sorted(cuts.begin(), cuts.end(),
                             [](const powerloss::Cut& a, const powerloss::Cut& b) { return a.timeNs < b.timeNs; }));
  // Random moments lie in their phase.
  const std::int64_t p = rec_.records[1].timeNs, c = rec_.records[3].timeNs, r = rec_.records[4].timeNs;
  for (const auto& cut : cuts) {
    if (cut.area == "phase P") {
      EXPECT_GE(cut.timeNs, p);
      EXPECT_LT(cut.timeNs, c);
    }
    if (cut.area == "after") {
      EXPECT_GE(cut.timeNs, r);
    }
  }

  // The same seed draws the same moments, another seed others.
  auto randomTimes = [](const std::vector<powerloss::Cut>& v) {
    std::vector<std::int64_t> out;
    for (const auto& c : v) {
      if (c.area.rfind("phase", 0) == 0 || c.area == "after") out.push_back(c.timeNs);
    }
    return out;
  };
  EXPECT_EQ(randomTimes(cuts), randomTimes(powerloss::Plan(rec_, 3, 2)));
  EXPECT_NE(randomTimes(cuts), randomTimes(powerloss::Plan(rec_, 4, 2)));
}

TEST_F(PowerLossPlan, StatesKeepTheFlushedWritesAndSubsetsOfTheOthers) {
  // A cut right after the second progress record: the boot partition has
  // taken one write, none flushed; the volume's build is flushed.
  const powerloss::Cut cut{"record", "P:0", rec_.records[1].timeNs};
  const auto states = powerloss::States(rec_, {cut}, 2, 9);
  ASSERT_EQ(2u + 2 * 2, states.size());
  std::set<std::string> keys;
  for (const auto& st : states) {
    keys.insert(st.Key());
    const auto& boot = st.devices.at("zetoboot2");
    EXPECT_EQ(1u, boot.end) << "the boot partition took the first write of the run";
    const auto& volume = st.devices.at("volume1");
    EXPECT_EQ(2u, volume.durable) << "what the building wrote is flushed";
    EXPECT_TRUE(volume.kept.empty());
    for (const auto& [dev, d] : st.devices) {
      const auto unflushed = rec_.logs.at(dev).Unflushed(d.end);
      EXPECT_TRUE(std::includes(unflushed.begin(), unflushed.end(), d.kept.begin(), d.kept.end())) << dev;
    }
  }
  EXPECT_EQ(zsim::Survivors::None, states[0].survivors);
  EXPECT_TRUE(states[0].devices.at("zetoboot2").kept.empty());
  EXPECT_EQ(zsim::Survivors::All, states[1].survivors);
  EXPECT_EQ(std::vector<std::size_t>{0}, states[1].devices.at("zetoboot2").kept);
  // With one unflushed write there are only two different states.
  EXPECT_EQ(2u, keys.size());
}

}  // namespace
