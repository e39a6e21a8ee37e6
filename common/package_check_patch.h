// Checks of a package's patch archive (a gzip'd tar of NAND content, unpacked at "/") from its
// listing, before anything of it is unpacked: members that would reach outside the NAND data
// partition (or lie outside "mnt/nand/") are refused, and the voice folders it brings
// are listed so that the voice set can be judged before the NAND changes. Shared by the flash
// writer and the package builder.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

// One member of a tar archive, as its header (and any long-name or pax record before it) says.
struct TarMember {
  std::string name;      // as stored ("./mnt/nand/System/x", "mnt/nand/voices/ENG/")
  char type = '0';       // '0' file, '1' hard link, '2' symlink, '3' char device, '4' block device,
                         // '5' folder, '6' FIFO
  std::string link;      // target of a link
  unsigned long long size = 0;  // bytes of data
  unsigned mode = 0644;          // permission bits as stored
};

// The parts of a member's path, with "." and empty parts dropped and ".." applied; false when
// ".." climbs above the start. The listing and the staged tree are judged on the same parts.
bool path_parts(const std::string &path, std::vector<std::string> *parts);

// Reads the members of an uncompressed tar stream. 0, or -1 with the reason in `why` (a header
// whose checksum is wrong, a stream cut short).
int tar_list(FILE *in, std::vector<TarMember> *members, std::string *why);

// Lists a gzip'd tar archive (device path) through "gzip -dc". 0, or -1 with the reason.
int patch_list(const char *path, std::vector<TarMember> *members, std::string *why);

// What a patch does to the camera.
struct PatchReview {
  std::vector<std::string> refused;   // "member: reason" for members that reach outside /mnt/nand
  std::vector<std::string> voices;    // top entries under mnt/nand/voices/, sorted, once each
};

// Reviews the members of a patch: absolute names, ".." parts, device files and FIFOs, set-user or
// set-group programs, symbolic or hard links whose target leaves /mnt/nand, and members outside
// "mnt/nand/" are refused.
void patch_review(const std::vector<TarMember> &members, PatchReview *review);

// The voice set a free or fixed language device may take: `first` is the first voice folder (by
// name) on NAND after the patch, `device` the device language ("Kor", "Rus", "Eng"...). True when
// a Kor or Rus device gets its own folder first and any other device gets no Kor or Rus folder
// first.
bool voice_set_acceptable(const char *device, const char *first);
