// Folding with carry-less multiplication (PCLMULQDQ) over 64-byte blocks,
// reduced to 32 bits with Barrett reduction; zlib's table-driven crc32 for
// short inputs, the tail and processors without the instruction.
#include "tools/crc32_fast.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)
// Folding constants of the reflected polynomial: x^(4*128+32) and
// x^(4*128-32) mod P (k1, k2), x^(128+32) and x^(128-32) mod P (k3, k4),
// x^64 mod P (k5), P itself and the Barrett constant floor(x^64 / P).
alignas(16) const std::uint64_t kK1K2[2] = {0x0154442bd4ULL, 0x01c6e41596ULL};
// Each constant pair is loaded as one 128-bit value: carry-less multiply selector 0x00 takes the
// low quadword and 0x11 the high one, so a lane's two halves are multiplied by different
// constants.
alignas(16) const std::uint64_t kK3K4[2] = {0x01751997d0ULL, 0x00ccaa009eULL};
alignas(16) const std::uint64_t kK5K0[2] = {0x0163cd6124ULL, 0x0000000000ULL};
alignas(16) const std::uint64_t kPoly[2] = {0x01db710641ULL, 0x01f7011641ULL};

// len >= 64 and a multiple of 16; crc is the inverted running value.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t FoldClmul(const unsigned char* buf,
                                                                 std::size_t len,
                                                                 std::uint32_t crc) {
  // Four 128-bit lanes x1 to x4 hold the running remainder of 64 bytes; x5 to x8 keep the low-half
  // products while the high halves are computed.
  __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
  x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
  x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
  x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
  x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
  // The incoming running value is XORed into the low 32 bits of the first block, which is how the
  // fold starts from a value other than zero.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kK1K2));
  buf += 64;
  len -= 64;

  // Each pass moves the four lanes forward by 64 bytes and XORs in the next 64 bytes, so after the
  // loop fewer than 64 bytes remain, in whole 16-byte blocks.
  while (len >= 64) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
    x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
    // The high halves are multiplied in place after the low-half products were saved in x5 to x8,
    // because both products need the lane's old value.
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
    x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
    x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
    y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
    buf += 64;
    len -= 64;
  }

  // Four lanes into one.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kK3K4));
  // The lanes are folded into x1 one after another, in input order, each one moved forward by 128
  // bits with the k3/k4 pair.
  const __m128i lanes[3] = {x2, x3, x4};
  for (const __m128i& next : lanes) {
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, next), x5);
  }
  // Leftover 16-byte blocks use the same 128-bit fold; for a chunk of 112 bytes the first 64 start
  // the lanes, the main loop does not run, and these three passes take the last 48.
  while (len >= 16) {
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    buf += 16;
    len -= 16;
  }

  // 128 bits to 64.
  x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
  // Mask that keeps the low 32 bits of each 64-bit half; it is reused in the Barrett step.
  x3 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(x1, x2);
  // Only the low quadword of kK5K0 is loaded, so this multiply by selector 0x00 uses k5.
  x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kK5K0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_and_si128(x1, x3);
  x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);

  // Barrett reduction to 32 bits.
  x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kPoly));
  x2 = _mm_and_si128(x1, x3);
  // Selector 0x10 takes the high quadword of kPoly, the Barrett constant, and the next multiply by
  // selector 0x00 takes P from its low quadword.
  x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
  x2 = _mm_and_si128(x2, x3);
  x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // The reduced 32-bit remainder sits in the second 32-bit element of the result, bits 32 to 63.
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool HaveClmul() {
  // A function-local static is initialised once, on first use, so the processor is queried only
  // once per process.
  static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return have;
}
#endif

// zlib's crc32 takes its length as uInt, so longer inputs are summed in slices of at most 1 GiB; 3
// GiB takes three calls, each fed the previous result.
std::uint32_t Zlib(std::uint32_t crc, const unsigned char* data, std::size_t len) {
  uLong c = crc;
  while (len > 0) {
    uInt chunk = len > (1u << 30) ? (1u << 30) : static_cast<uInt>(len);
    c = crc32(c, data, chunk);
    data += chunk;
    len -= chunk;
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace

// Reports the same processor test that ZetoCrc32 uses to choose its path, so the answer matches
// what the sums actually do.
bool ZetoCrc32Accelerated() {
#if defined(__x86_64__)
  return HaveClmul();
#else
  return false;
#endif
}

std::uint32_t ZetoCrc32(std::uint32_t crc, const unsigned char* data, std::size_t len) {
#if defined(__x86_64__)
  // Inputs under 64 bytes never reach the fold, which needs at least one full 64-byte block.
  if (len >= 64 && HaveClmul()) {
    // The fold takes the largest multiple of 16; for 100 bytes it takes 96 and zlib sums the last
    // 4.
    std::size_t chunk = len & ~static_cast<std::size_t>(15);
    // The running value is inverted before and after the fold because zlib's running value carries
    // the final inversion while the fold works on the raw register.
    crc = ~FoldClmul(data, chunk, ~crc);
    data += chunk;
    len -= chunk;
  }
#endif
  // With len 0 the running value is returned as it is, so the fold's result passes through
  // unchanged when the input was a whole multiple of 16.
  return len ? Zlib(crc, data, len) : crc;
}
