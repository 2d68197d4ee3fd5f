// Device path of the system root partition.
#pragma once

// Writes "/dev/md0" (RAID models) or "/dev/sda1" into szDevPath, cut to
// cbDevPath bytes including the terminator. 0, or -1 for a null buffer or a
// length of 0 (nothing written).
int VLIBCDiskSysDevicePathGet(char* szDevPath, int cbDevPath);
