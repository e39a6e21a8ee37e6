// The recorder's reading of its configuration at start: "config.ini" into the configuration
// record, "version.bin" into the version record, and the device language into the voice folder.
//
// Files (device paths): "<base>/Config/config.ini" and "<base>/Config/version.bin", where <base>
// is "/mnt/mmc/Roadlens" (the card), or "/etc/sysconfig" in test mode; the device language is
// "/mnt/nand/System/system_language".
#pragma once

#include "bb_config.h"
#include "version.h"

constexpr const char CONFIG_CARD_BASE[] = "/mnt/mmc/Roadlens";
constexpr const char CONFIG_TEST_BASE[] = "/etc/sysconfig";
constexpr const char SYSTEM_LANGUAGE_PATH[] = "/mnt/nand/System/system_language";
constexpr const char SYSTEM_LANGUAGE_TEST_PATH[] = "/etc/sysconfig/system_language";
constexpr const char VOICES_PATH[] = "/mnt/nand/voices";

// Firmware version of the version record, written into every recording's header.
extern double sys_firmware_ver;
// Code of the language finally chosen ("Kor", "Eng", ...), NUL-terminated.
extern char sys_firmware_lang[4];
// Folder of the voice prompts, e.g. "/mnt/nand/voices/ENG/WOMAN".
extern char path_sys_lang[100];

// True when the program runs in test mode (the recorder sets it from its command line before
// readConfig): the files are then read from the test base.
extern bool config_test_mode;

// Folder that holds "Config/config.ini" and "Config/version.bin" in the current mode.
const char *config_base();

// Reads the configuration into *bb_config_live (and def_bb_config), the version record into
// *verInfo (cleared first), and chooses the language and voice folder. Returns 0, or -1 when the
// device language file or config.ini cannot be opened (the failure is logged as EOUT7-0). A
// missing version.bin is no error: the language then comes from the device language file.
int readConfig(VERSION_INFO *verInfo);

// Reads "<base>/Config/version.bin" into *verInfo (fields of sections not read stay as they were)
// and copies the firmware version into sys_firmware_ver. 0, or -1 when it cannot be opened.
int get_version_info(VERSION_INFO *verInfo);
