// Pin wrappers and the button register (see pins.h).
#include "pins.h"

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "log.h"
#include "platform/csl.h"
#include "platform/plat.h"

pthread_mutex_t gio_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Runs one kit operation on an open handle under gio_mutex; `code` names the failure.
template <typename Op>
int with_gpio(const char *func, const char *code, Op op) {
  pthread_mutex_lock(&gio_mutex);
  CSL_GpioHndl h = {0};
  int rc;
  if (CSL_gpioOpen(&h) != 0) {
    log_msg(LOG_NAND, "[%s:%d]%s\n", func, __LINE__, code);
    rc = -1;
  } else {
    rc = op(&h);
    CSL_gpioClose(&h);
  }
  pthread_mutex_unlock(&gio_mutex);
  return rc;
}

pthread_mutex_t vpss_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

int get_gio_status(int pin) {
  return with_gpio(__func__, "EOUT5-0", [pin](CSL_GpioHndl *h) { return CSL_gpioGet(h, pin); });
}

int set_gio_status(int pin, int flag) {
  return with_gpio(__func__, "EOUT5-1", [pin, flag](CSL_GpioHndl *h) {
    if (flag == 1) CSL_gpioSet(h, pin);
    else CSL_gpioClr(h, pin);
    return 0;
  });
}

int set_gio_mode(int pin, int mode) {
  return with_gpio(__func__, "EOUT5-2", [pin, mode](CSL_GpioHndl *h) {
    CSL_gpioSetMode(h, pin, mode);
    return 0;
  });
}

int reboot_set(void) {
  log_msg(LOG_NAND, "[%s:%d]reboot set ....\n", __func__, __LINE__);
  sync();
  plat_sleep(1);
  return with_gpio(__func__, "EOUT5-2", [](CSL_GpioHndl *h) {
    CSL_gpioSetMode(h, PIN_REBOOT, CSL_GPIO_MODE_OUTPUT);
    CSL_gpioClr(h, PIN_REBOOT);
    return 0;
  });
}

int get_button_status(void) {
  // The register window is mapped on first use and kept for the life of the process.
  pthread_mutex_lock(&vpss_mutex);
  int rc = gCSL_vpssHndl.base ? 0 : CSL_vpssOpen(&gCSL_vpssHndl);
  pthread_mutex_unlock(&vpss_mutex);
  if (rc != 0) {
    fprintf(stderr, " ERROR  (%s|%s|%d): ", __FILE__, __func__, __LINE__);
    fprintf(stderr, "CSL_sysInit()\n");
    return rc;
  }
  uint32_t value = 0;
  if (DRV_regRead(BUTTON_REG_ADDR, &value) != 0) {
    fprintf(stderr, "[%s:%d] button register read failed\n", __func__, __LINE__);
    return -1;
  }
  return (int)(value & 0x777);
}
