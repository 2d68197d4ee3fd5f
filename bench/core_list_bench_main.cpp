// Appending 100 000 short strings: VLIBCStrList against std::vector<std::string>,
// measured in the same run. Prints the best of several rounds and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/core/vlibc_list.h"

namespace {
constexpr int kStrings = 100000;
constexpr int kRounds = 15;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The texts are built once, outside any timing, so neither contender pays for formatting numbers;
// i % 1000 makes only 1000 distinct texts, each repeated 100 times.
std::vector<std::string> MakeTexts() {
  std::vector<std::string> t;
  t.reserve(kStrings);
  for (int i = 0; i < kStrings; ++i) t.push_back("vol" + std::to_string(i % 1000));  // 4 to 6 letters
  return t;
}

// The time covers creating the list, all appends and freeing it. Append receives the address of l,
// and l is read only after the loop.
double RunList(const std::vector<std::string>& texts, long& check) {
  auto start = Clock::now();
  VLIBCStrList* l = VLIBCListAlloc(512);
  for (const auto& s : texts) {
    if (VLIBCListAppend(&l, s.c_str()) < 0) std::abort();
  }
  // Folding the count and the last item's first letter into check keeps the work observable so it
  // cannot be optimised away; the last text is "vol999", so each round adds 100000 plus the code
  // of 'v'.
  check += l->nItem + VLIBCListGet(l, kStrings - 1)[0];
  VLIBCListFree(l);
  return Seconds(Clock::now() - start);
}

double RunVector(const std::vector<std::string>& texts, long& check) {
  auto start = Clock::now();
  std::vector<std::string> v;
  // Each string is built from a C string, as the list receives one, and the vector starts empty,
  // so its growth is timed too.
  for (const auto& s : texts) v.emplace_back(s.c_str());
  check += static_cast<long>(v.size()) + v.back()[0];
  return Seconds(Clock::now() - start);
}
}  // namespace

int main() {
  const std::vector<std::string> texts = MakeTexts();
  long check = 0;
  // Starting at 1e9 seconds makes the first round's time always become the best.
  double bestList = 1e9, bestVector = 1e9;
  for (int r = 0; r < kRounds; ++r) {  // interleaved, so both see the same machine
    bestList = std::min(bestList, RunList(texts, check));
    bestVector = std::min(bestVector, RunVector(texts, check));
  }
  printf("append %d short strings (best of %d)\n", kStrings, kRounds);
  printf("  VLIBCStrList              %9.3f ms  (%.1f ns per append)\n", bestList * 1e3, bestList * 1e9 / kStrings);
  printf("  std::vector<std::string>  %9.3f ms  (%.1f ns per append)\n", bestVector * 1e3,
         bestVector * 1e9 / kStrings);
  printf("  ratio VLIBCStrList / std::vector = %.2f\n", bestList / bestVector);
  // check only grows by positive amounts, so the exit status is 0 unless something went badly
  // wrong.
  return check > 0 ? 0 : 1;
}
