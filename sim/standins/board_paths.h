// Paths as the stand-ins receive them. The platform's command runner maps every device path
// inside a command line into the board root before the shell sees it, so a stand-in gets host
// paths ("<root>/dev/mmcblk0p1", "<root>/.board/card/Roadlens") and turns them back into the
// device paths the board's calls and its command log use.
#pragma once

#include <string>
#include <vector>

namespace standins {

// The device path of `arg`: a host path inside the board root (the mounted card's medium counts
// as /mnt/mmc), or an absolute path that is already a device path. Relative paths are taken from
// the working folder first. False when the path lies outside the board (a path of the PC).
bool to_device_path(const std::string &arg, std::string *dev);

// The text for the command log: each argument that is a host path of the board becomes its device
// path; arguments with blanks are quoted.
std::string log_line(const std::vector<std::string> &argv);

// Host folder that holds what /mnt/mmc shows (the card medium), or the NAND tree.
std::string card_medium();
std::string nand_tree();

}  // namespace standins
