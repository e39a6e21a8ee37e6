// The boot supervisor's paths, constants and process state, shared by its modules.
#pragma once

#include <atomic>

// Card files (the card is mounted at /mnt/mmc).
#define CARD_ROOT "/mnt/mmc/Roadlens"
constexpr char CARD_CONFIG[] = CARD_ROOT "/Config/config.ini";
constexpr char CARD_VERSION[] = CARD_ROOT "/Config/version.bin";
constexpr char CARD_OLD_MARKER[] = CARD_ROOT "/Config/config.bin";  // card of the 410 series
constexpr char CARD_SETTIME[] = CARD_ROOT "/Config/settime.bin";
constexpr char CARD_UPGRADE[] = CARD_ROOT "/System/upgrade";
constexpr char CARD_FLASHKEEPER[] = CARD_ROOT "/System/flashkeeper";
constexpr char CARD_FLASHKEEPER_LOOPING[] = CARD_ROOT "/System/flashkeeperlooping";

// Internal flash: the reference copies and the programs.
constexpr char NAND_CONFIG[] = "/mnt/nand/System/config.ini";
constexpr char NAND_VERSION[] = "/mnt/nand/System/version.bin";
constexpr char NAND_LANGUAGE[] = "/mnt/nand/System/system_language";
constexpr char FACTORY_CARD_IMAGE[] = "/mnt/nand/default/default_sd.tgz";
constexpr char RECORDER_PROGRAM[] = "/mnt/nand/System/dashrecd";
constexpr char VOICE_BASE[] = "/mnt/nand/voices";

// The firmware this boot supervisor belongs to.
constexpr double FIRMWARE_VERSION = 2.003;
constexpr char MODEL_NUMBER[] = "730";
constexpr double CONFIG_VERSION_COMPLETE = 1.04;  // config.ini holds every required key
constexpr double CONFIG_VERSION_INCOMPLETE = 1.0;

// Exit status that has the start-up script start the recorder.
constexpr int EXIT_START_RECORDER = 100;

// 1 while the card is mounted at /mnt/mmc by this program (main thread only).
extern int card_mounted;
// Set by the key watcher when KEY0 was held longer than 10 s; never cleared.
extern std::atomic<int> format_request;
// Verdict of the last package check (SUE_VERDICT_*), also set by check_model_info.
extern int upgrade_state;
// 1.04 once check_config found every required key, else 1.0.
extern double config_format_version;
