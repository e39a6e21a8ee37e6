// The chip kit layer: GPIO handles, the peripheral register window and the contiguous-memory
// (CMEM) device through which the AV server's frame area is mapped.
//
// The same code serves the device and the board: pins are the kernel's GPIO files
// ("/sys/class/gpio/gpioN/{direction,value}"), registers are read from the "/dev/mem" window and
// CMEM is the "/dev/cmem" device, all reached through the platform's device paths.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct CSL_GpioObj {
  int open;  // 1 between CSL_gpioOpen and CSL_gpioClose
};
typedef CSL_GpioObj CSL_GpioHndl;

enum { CSL_GPIO_MODE_OUTPUT = 1, CSL_GPIO_MODE_INPUT = 2 };

// 0, or -1 when the GPIO interface is missing.
int CSL_gpioOpen(CSL_GpioHndl *hndl);
int CSL_gpioClose(CSL_GpioHndl *hndl);
// mode 1 output, 2 input. 0 or -1.
int CSL_gpioSetMode(CSL_GpioHndl *hndl, int pin, int mode);
int CSL_gpioSet(CSL_GpioHndl *hndl, int pin);
int CSL_gpioClr(CSL_GpioHndl *hndl, int pin);
// Level 0 or 1, negative on error.
int CSL_gpioGet(CSL_GpioHndl *hndl, int pin);

// The peripheral register window: physical 0x01C00000, 0x120000 bytes.
constexpr uint32_t CSL_VPSS_PHYS_BASE = 0x01C00000u;
constexpr uint32_t CSL_VPSS_SIZE = 0x120000u;
struct CSL_VpssObj {
  volatile uint8_t *base;  // mapping of the window, nullptr when closed
  int fd;
};
typedef CSL_VpssObj CSL_VpssHndl;
extern CSL_VpssHndl gCSL_vpssHndl;

// 0 after mapping the window, else a negative error code.
int CSL_vpssOpen(CSL_VpssHndl *hndl);
int CSL_vpssClose(CSL_VpssHndl *hndl);
// 0 and the 32-bit register at physical `address`; -1 outside the window or when not mapped.
int DRV_regRead(uint32_t address, uint32_t *value);

// CMEM: 0 after opening "/dev/cmem", -1 on failure. CMEM_exit closes it.
int CMEM_init(void);
int CMEM_exit(void);
// The open CMEM descriptor, -1 when CMEM_init has not succeeded.
int CMEM_fd(void);
// CMEM device request 3: release the buffer at a physical address (after a failed mapping).
constexpr unsigned long CMEM_IOCFREEPHYS = 3;
