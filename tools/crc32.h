// CRC-32 of ISO/IEC 8802-3 (the reflected polynomial 0xEDB88320 that zlib's
// crc32 uses), with the same running-value convention as zlib's crc32:
// start from 0, feed the result of one call into the next. The arithmetic
// comes from the library the build chose (ZETO_CRC: isal, deflate or zlib).
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t ZetoCrc32(std::uint32_t crc, const unsigned char* data, std::size_t len);

// "isal", "deflate" or "zlib": the library behind ZetoCrc32.
const char* ZetoCrc32Library();

// Size of the mapped window of ZetoCrc32File (bounds its resident memory).
inline constexpr std::size_t kZetoCrcWindow = std::size_t{4} << 20;
// Size of the read buffer for what cannot be mapped (pipes, devices, files
// of the kernel's pseudo file systems); it stays in the cache between the
// read and the sum.
inline constexpr std::size_t kZetoCrcBuffer = std::size_t{128} << 10;

// The CRC and the byte count of everything from fd's current offset to its
// end. A regular file read from offset 0 is mapped in windows of
// kZetoCrcWindow, anything else is read. 0 on success, otherwise the errno
// of the failure (EIO when a mapped file shrank while it was summed).
// Not thread-safe: the mapped path catches SIGBUS with a process-wide handler.
int ZetoCrc32File(int fd, std::uint32_t* crc, std::uint64_t* size);

// The mapped path alone over the first size bytes of fd (a regular file).
int ZetoCrc32Mapped(int fd, std::uint64_t size, std::uint32_t* crc);
