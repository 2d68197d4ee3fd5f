// CRC-32 of ISO/IEC 8802-3 (the reflected polynomial 0xEDB88320 that zlib's
// crc32 uses), with the same running-value convention as zlib's crc32:
// start from 0, feed the result of one call into the next.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint32_t ZetoCrc32(std::uint32_t crc, const unsigned char* data, std::size_t len);

// True when the carry-less multiply path is used on this processor.
bool ZetoCrc32Accelerated();
