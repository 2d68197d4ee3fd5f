// Two normal runs started together on one appliance: one patch for
// /volume1, another (other images) for /volume2 given with -v. They share the
// boot and factory partitions and the progress file. The boot lock must
// serialize their work on the partitions, both must end with a defined exit
// code, the boot partition must hold one complete set, and a reader of the
// progress file must never see a torn record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "boot/boot_cksum.h"
#include "tests/update_scenario.h"

namespace {

using updtest::UpdateScenario;

constexpr char kSecondPatch[] = "/volume2/upd@te";

// Counts of a reader that reads "/tmp/update.progress" under a shared flock
// in a tight loop, as the web UI does, until told to stop.
struct ReaderCounts {
  std::atomic<long> reads{0};
  std::atomic<long> records{0};  // reads that held a whole record
  std::atomic<long> torn{0};     // reads of a non-empty head that is not one
  std::atomic<bool> stop{false};
  char lastTorn[64] = {};
};

// True when head is "<letter>:<int>:" followed by six blanks, the letter one
// of A, P, C, R, S.
bool WholeRecord(const std::string& head) {
  const std::size_t end = head.find("      ");
  if (end == std::string::npos) return false;
  const zsim::ProgressRecord r = zsim::ParseProgress(head.substr(0, end + 6));
  return r.phase != 0 && std::string("APCRS").find(r.phase) != std::string::npos;
}

class ProgressReader {
 public:
  ProgressReader() {
    void* p = mmap(nullptr, sizeof(ReaderCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    counts_ = new (p) ReaderCounts;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) Loop();
  }
  ~ProgressReader() {
    Stop();
    munmap(counts_, sizeof(ReaderCounts));
  }
  void Stop() {
    if (pid_ <= 0) return;
    counts_->stop = true;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  const ReaderCounts& counts() const { return *counts_; }

 private:
  [[noreturn]] void Loop() {
    while (!counts_->stop) {
      const int fd = open("/tmp/update.progress", O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (flock(fd, LOCK_SH) == 0) {
        char buf[64];
        const ssize_t n = pread(fd, buf, sizeof buf, 0);
        flock(fd, LOCK_UN);
        ++counts_->reads;
        if (n > 0) {
          const std::string head(buf, static_cast<std::size_t>(n));
          if (WholeRecord(head)) {
            ++counts_->records;
          } else {
            ++counts_->torn;
            memcpy(counts_->lastTorn, buf, static_cast<std::size_t>(n) < sizeof buf ? n : sizeof buf - 1);
          }
        }
      }
      close(fd);
    }
    _exit(0);
  }

  ReaderCounts* counts_ = nullptr;
  pid_t pid_ = -1;
};

class ConcurrentUpdate : public UpdateScenario {
 protected:
  void SetUp() override {
    base_.grubVersion = 3;
    UpdateScenario::SetUp();
    zsim::VolumeSpec second;
    second.path = "/volume2";
    second.sizeBytes = 256 * zsim::MiB;
    Config().volumes.push_back(second);
    // Both patches upgrade the factory partition too (GRUB 4 over 3).
    first_ = MakePatch({.archiveBytes = 1 * zsim::MiB, .bootLoader = true});
    second_ = zfix::AddPatch(Config(), {.dir = kSecondPatch,
                                        .zImageBytes = 1300 * 1024,
                                        .rdBytes = 2100 * 1024,
                                        .archiveBytes = 1 * zsim::MiB,
                                        .bootLoader = true});
  }

  // The boot partition holds exactly the complete set of one of the patches.
  std::string WhoseSet() {
    std::string why1, why2;
    if (zfix::ClassifyBoot(Sim(), old_, first_, &why1) == zfix::BootSet::New) return "first";
    if (zfix::ClassifyBoot(Sim(), old_, second_, &why2) == zfix::BootSet::New) return "second";
    return "neither: " + why1 + " / " + why2;
  }

  zfix::Patch first_, second_;
};

TEST_F(ConcurrentUpdate, BootLockSerializesTwoRunsAndReadersSeeWholeRecords) {
  Boot();
  ProgressReader reader;
  zsim::RunOptions o1;
  o1.cwd = zfix::kPatchDir;
  zsim::RunOptions o2;
  o2.cwd = kSecondPatch;
  int code1 = -1, code2 = -1;
  {
    zfix::BackgroundRun run1(Sim(), {std::string(zfix::kPatchDir) + "/updater"}, o1);
    zfix::BackgroundRun run2(Sim(), {std::string(kSecondPatch) + "/updater", "-v", "/volume2"}, o2);
    code1 = run1.Wait();
    code2 = run2.Wait();
  }
  reader.Stop();

  // Both runs applied their patch.
  EXPECT_EQ(0, code1) << Log();
  EXPECT_EQ(0, code2) << Log();
  EXPECT_EQ(2, Count("Congratulations!! The update has been completed!!")) << Log();

  // Mutual exclusion: the reference count is only changed by the holder, so
  // the install flag saw strict "1" "0" pairs and never two holders at once.
  const std::string flag = Sim().InstallFlagBytes();
  ASSERT_FALSE(flag.empty());
  ASSERT_EQ(0u, flag.size() % 2) << flag;
  for (std::size_t i = 0; i < flag.size(); i += 2) {
    ASSERT_EQ("10", flag.substr(i, 2)) << "two holders at once at write " << i << ": " << flag;
  }

  // The partition holds one patch's complete set, and it verifies.
  const std::string whose = WhoseSet();
  EXPECT_TRUE(whose == "first" || whose == "second") << whose;
  ExpectReleased();

  // Each staged its own archive on its own volume.
  EXPECT_TRUE(Has("/volume1/ZetoUpgrade.tar") || Has("/volume1/ZetoUpgrade.tar.gz"));
  EXPECT_TRUE(Has("/volume2/ZetoUpgrade.tar") || Has("/volume2/ZetoUpgrade.tar.gz"));

  RecordProperty("install_flag", flag);
  RecordProperty("reads", std::to_string(reader.counts().reads.load()));
  RecordProperty("whose", whose);
  // The reader ran all along and never saw a torn record.
  EXPECT_LT(1000, reader.counts().reads.load());
  EXPECT_LT(0, reader.counts().records.load());
  EXPECT_EQ(0, reader.counts().torn.load()) << "last torn head: \"" << reader.counts().lastTorn << "\"";
}

}  // namespace
