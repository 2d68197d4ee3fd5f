// Serial-line set-up for the power-management UART: 9600 baud 8N1, raw.
#include <cstring>
#include <termios.h>

#include "lib/core/vlibc_conf.h"
#include "lib/core/vlibc_error.h"

int VLIBCSerialSetup(int fd) {
  if (fd < 0) {
    VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAMETERS);
    return -1;
  }
  struct termios tio;
  // If the current attributes cannot be read, the set-up starts from all-zero attributes instead
  // of failing.
  if (tcgetattr(fd, &tio) != 0) memset(&tio, 0, sizeof(tio));
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  // Clearing CSIZE before CS8 is set gives 8 data bits, and clearing CSTOPB and PARENB gives one
  // stop bit and no parity.
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag = 0;
  tcsetattr(fd, TCSANOW, &tio);
  return 0;
}
