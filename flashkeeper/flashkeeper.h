// flashkeeper, the flash writer delivered inside each firmware package: it checks the package's
// images again, checks the package against the card's version record and against the firmware
// installed on the device, carries the NAND data partition (language, voice prompt sets, factory
// card image) across through the patch archive, writes the boot loader, kernel and root file
// system images to their NAND partitions, removes the package from the card and restarts the
// board.
//
// The modules of the program share this record of one run (it belongs to the main thread).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "version.h"

// Card and NAND paths of the flash writer.
#define FK_CARD_SYSTEM "/mnt/mmc/Roadlens/System"
#define FK_UPGRADE FK_CARD_SYSTEM "/upgrade/"
#define FK_CARD_RM FK_CARD_SYSTEM "/rm"
#define FK_LANGUAGE_FILE "/mnt/nand/System/system_language"
#define FK_VOICES "/mnt/nand/voices"
#define FK_FACTORY_IMAGE "/mnt/nand/default/default_sd.tgz"
#define FK_LOOPING_PATH FK_CARD_SYSTEM "/flashkeeperlooping"

// The images of a package, by their file names in the upgrade folder; each check file is the
// image's name with ".sue" appended.
#define FK_PATCH_IMAGE FK_UPGRADE "patch_QM730.bin"
#define FK_KERNEL_IMAGE FK_UPGRADE "uImage_QM730"
#define FK_ROOTFS_IMAGE FK_UPGRADE "cramfsImage_QM730"
#define FK_BOOT_IMAGE FK_UPGRADE "boot_QM730"
// The patch's check file may also carry the name the boot supervisor's table gives it.
#define FK_PATCH_SUE_SHORT FK_UPGRADE "patch_QM730.sue"
// Private copies of the package's files, read once from the card (tmpfs on the device).
#define FK_COPY_DIR "/tmp/flashkeeper"
// Where the patch is unpacked and judged before it is moved into place (on the NAND data
// partition itself, so that installing is a rename).
#define FK_STAGING "/mnt/nand/.patch_staging"
// The largest patch archive taken (bytes): it is held in memory while it is judged.
constexpr uint64_t FK_PATCH_MAX = 64ull << 20;
// The count of starts that tried to write the package (a number and a line end).
#define FK_ATTEMPTS_FILE FK_CARD_SYSTEM "/flash_attempts"

// A write that fails is tried again this many times in one start (erase and write each time);
// a package that failed to write on this many starts is set aside.
constexpr int FK_WRITE_TRIES = 3;
constexpr int FK_MAX_ATTEMPTS = 3;

// Image bits.
enum {
  FK_IMG_KERNEL = 2,
  FK_IMG_ROOTFS = 4,
  FK_IMG_BOOT = 8,
};

// NAND capability bits: /mnt/nand is mounted as yaffs2; the kernel knows yaffs2.
enum {
  FK_NAND_MOUNTED_YAFFS2 = 1,
  FK_NAND_KERNEL_YAFFS2 = 2,
  FK_NAND_READY = 3,
};

// The firmware this flash writer belongs to: packages at this version or later, for this model.
constexpr double FK_FIRMWARE_VERSION = 2.003;
constexpr const char *FK_MODEL = "730";

// One file of the package as it was read once from the card.
struct FkCopy {
  const char *path = nullptr;       // device path on the card
  std::string sue;                  // its check file
  int bit = 0;                      // image bit; 0 for the patch
  int flash = -1;                   // FlashImage, or -1 for the patch
  std::vector<unsigned char> data;  // the bytes judged, written and compared
  std::string copy;                 // the private file the write command (or tar) reads
};

struct FkRun {
  bool looping = false;   // the package stays on the card; no restart at the end
  bool factory = false;   // started by the factory ("system_start")
  int verdict = 0;        // of the last check file (0 none, 1 model, 2 failed, 3 universal)
  int nand = 0;           // NAND capability bits
  int images = 0;         // image bits
  bool patch_valid = false;
  bool patch_usable = false;  // valid, and the NAND is ready (nand == FK_NAND_READY)
  char device_language[5] = "";  // first 4 bytes of the language file (D)
  std::string voice_dir;         // "/mnt/nand/voices/ENG/WOMAN"
  VERSION_INFO package{};        // the card's version record (P)
  VERSION_INFO installed{};      // the factory card image's version record (I)
  bool backups_made = false;     // the voice set backups exist on NAND
  bool patch_installed = false;  // the patch was unpacked and its voice set accepted
  std::vector<std::string> patch_voices;  // top entries the patch brings under /mnt/nand/voices
  std::vector<FkCopy> copies;        // the images and the patch taken, in check order
  std::string patch_copy;            // private copy of the patch archive ("" when none)
  std::string rootfs_tools;          // folder of the private copies of the card's MTD tools
};

// ---- fk_main.cpp: the run ----------------------------------------------------------------
// The whole program; returns the exit status (0) when it does not restart the board.
int flashkeeper_main(int argc, char **argv);
// Reads the first 4 bytes of the language file into `out` (5 bytes). True when the file exists.
bool fk_read_language(char out[5]);
// The voice folder for a device language, as the boot supervisor picks it.
std::string fk_voice_dir(const char *language);
// Reads the NAND capability from the kernel's mount table and file system list.
int fk_nand_capability(void);
// Refusal, said on the console and in the NAND log (`why`): plays `prompt`, sets the package
// aside in the card's "upgrade_refused" folder and restarts the board, which then boots with the
// firmware it has. In looping mode (the factory) it waits for the external power to go instead,
// then ends (exit status 0). Never returns.
[[noreturn]] void fk_halt(FkRun *run, int prompt, const char *why);

// ---- fk_copy.cpp: private copies -------------------------------------------------------------
// Reads a regular file (device path, not followed through a symbolic link) once, whole, into
// `out`: refused unread when larger than `limit` bytes, and refused when it changed while it was
// read (size or time). 0, or -1 with the reason in `why`.
int fk_read_once(const char *path, uint64_t limit, std::vector<unsigned char> *out, std::string *why);
// Writes `data` into a new private file FK_COPY_DIR/`name` (created afresh, never through a link)
// and gives its device path in `copy`. 0, or -1 with the reason.
int fk_write_copy(const char *name, const std::vector<unsigned char> &data, mode_t mode, std::string *copy,
                  std::string *why);
// Reads partition `device` back: 1 when it begins with `data` followed by erased bytes to the end
// of the last page (what the write command lays down), 0 when it does not, -1 when it cannot be
// read (reason in `why` for 0 and -1).
int fk_partition_holds(const char *device, const std::vector<unsigned char> &data, std::string *why);

// ---- fk_stage.cpp: the patch unpacked into a staging folder and judged ------------------------
// Unpacks the private copy of the patch with tar into FK_STAGING (tar's exit status checked) and
// judges the staged tree: only "mnt/nand/" below it; folders, regular files (no set-user or
// set-group bit) and symbolic links that stay inside /mnt/nand; no folder to be written through a
// symbolic link on NAND. Sets run->patch_voices from the staged voices folder. 0, or -1 with the
// reason, the staging folder removed and the NAND as it was.
int fk_stage_patch(FkRun *run, std::string *why);
// Moves the staged tree into /mnt/nand (folders merged, everything else replaced by a rename) and
// removes the staging folder. 0, or -1 with the reason.
int fk_install_staged(std::string *why);
// Removes the staging folder.
void fk_discard_staged(void);

// ---- fk_version.cpp: version records ------------------------------------------------------
// The package's record (the card's Config/version.bin). 0 accepted, 1 refused (model or
// version), -1 no file, -100 not a version record.
int get_version_info(VERSION_INFO *ver);
// The package's record read without judging it (a universal package may carry any model and
// version, but its language still counts). 0, -1 or -100 as above.
int fk_package_record(VERSION_INFO *ver);
// The installed firmware's record (inside the factory card image on NAND). 0 accepted, 1 refused,
// -1 the record could not be extracted, -100 not a version record.
int get_default_info(VERSION_INFO *ver);

// ---- fk_voices.cpp: language rules and the voice set --------------------------------------
// The language rules; 0 accepted, -1 refused (the caller halts with prompt 10). Starts the LED
// thread.
int fk_language_rules(FkRun *run);
// Voice set preparation, factory rebuild, patch installation and voice set check; 0 accepted,
// -1 refused (NAND restored where a backup exists; the caller halts with prompt 10).
int fk_install_patch(FkRun *run);
// The voice set judged before the patch is unpacked: the device's own voice folder (all that the
// preparation keeps) together with what the patch's listing brings. 0 or -1 (nothing changed).
int fk_judge_patch_voices(FkRun *run);
// The voice set check alone: the first voice folder must suit the device language. 0 or -1.
int fk_check_voices(FkRun *run);

// ---- fk_io.cpp: LEDs and prompts ------------------------------------------------------------
void led_set(int pattern);
// Starts the blink thread (patterns 1 and 0 every 100 ms). 0, or -1 when it cannot be started.
int led_thread_start(void);
// Stops it; it leaves pattern 0.
void led_thread_stop(void);
// Plays prompt `number` from the card's System folder in a detached thread.
void audio_play(int number);
// The prompt file of a number ("system_reboot.wav"...), nullptr for an unknown number.
const char *fk_prompt_file(int number);
