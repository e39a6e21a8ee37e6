// The patch archive is unpacked by tar into a staging folder on the NAND data partition (the same
// file system, so installing is a rename), and the staged tree is judged as the kernel resolves
// it: only folders, regular files and symbolic links that stay inside /mnt/nand, nothing outside
// "mnt/nand/", no path on NAND that would lead a rename through a symbolic link. Only a tree
// that passes is moved into place; otherwise the staging folder is removed and the NAND is as
// it was.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flashkeeper.h"
#include "package_check_patch.h"
#include "platform/plat.h"

namespace {

// The staged tree's "mnt/nand" as a device path, and the destination it replaces.
const std::string kStagedNand = std::string(FK_STAGING) + "/mnt/nand";
const std::string kNand = "/mnt/nand";

// Names in a folder (host path), sorted; -1 when it cannot be listed.
int names(const std::string &dir, std::vector<std::string> *out) {
  out->clear();
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out->push_back(e->d_name);
  closedir(d);
  std::sort(out->begin(), out->end());
  return 0;
}

// Judges the staged entry `rel` (below mnt/nand, "" for mnt/nand itself) and what lies below it.
int judge(const std::string &host_base, const std::string &rel, std::string *why) {
  const std::string host = host_base + (rel.empty() ? "" : "/" + rel);
  const std::string dev = kNand + (rel.empty() ? "" : "/" + rel);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) {
    *why = dev + ": " + strerror(errno);
    return -1;
  }
  // The destination must not lead through a symbolic link already on NAND.
  struct stat dst;
  const std::string host_dst = plat_path(dev.c_str());
  if (!rel.empty() && lstat(host_dst.c_str(), &dst) == 0 && S_ISLNK(dst.st_mode) && S_ISDIR(st.st_mode)) {
    *why = dev + ": a folder of the patch would be written through the symbolic link on NAND";
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) {
      *why = dev + ": unreadable link";
      return -1;
    }
    target[n] = '\0';
    std::vector<std::string> parts;
    std::string from = target[0] == '/' ? std::string(target) : dev.substr(0, dev.rfind('/') + 1) + target;
    if (!path_parts(from, &parts) || parts.size() < 2 || parts[0] != "mnt" || parts[1] != "nand") {
      *why = dev + ": a symbolic link to " + target + ", outside /mnt/nand";
      return -1;
    }
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_mode & (S_ISUID | S_ISGID)) {
      *why = dev + ": a set-user or set-group program";
      return -1;
    }
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = dev + (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? ": a device node"
                  : S_ISFIFO(st.st_mode)                    ? ": a FIFO"
                                                            : ": neither a file, a folder nor a link");
    return -1;
  }
  std::vector<std::string> entries;
  if (names(host, &entries) != 0) {
    *why = dev + ": cannot be listed";
    return -1;
  }
  for (const std::string &e : entries)
    if (judge(host_base, rel.empty() ? e : rel + "/" + e, why) != 0) return -1;
  return 0;
}

bool remove_tree(const std::string &dev) {
  if (dev.find('\'') != std::string::npos) return false;
  return plat_system(("rm -rf '" + dev + "'").c_str()) == 0;
}

// Moves the staged entry `rel` into place: a folder that exists on NAND is merged into, anything
// else replaces what stands there. -1 with the reason when a rename fails.
int install(const std::string &rel, std::string *why) {
  const std::string from = kStagedNand + "/" + rel, to = kNand + "/" + rel;
  struct stat st, dst;
  if (lstat(plat_path(from.c_str()).c_str(), &st) != 0) {
    *why = from + ": " + strerror(errno);
    return -1;
  }
  const bool have = lstat(plat_path(to.c_str()).c_str(), &dst) == 0;
  if (S_ISDIR(st.st_mode) && have && S_ISDIR(dst.st_mode)) {
    std::vector<std::string> entries;
    if (names(plat_path(from.c_str()), &entries) != 0) {
      *why = from + ": cannot be listed";
      return -1;
    }
    for (const std::string &e : entries)
      if (install(rel + "/" + e, why) != 0) return -1;
    return 0;
  }
  if (have && S_ISDIR(dst.st_mode) && !remove_tree(to)) {
    *why = to + ": the folder in the way cannot be removed";
    return -1;
  }
  if (plat_rename(from.c_str(), to.c_str()) != 0) {
    *why = from + " -> " + to + ": " + strerror(errno);
    return -1;
  }
  return 0;
}

}  // namespace

int fk_stage_patch(FkRun *run, std::string *why) {
  remove_tree(FK_STAGING);
  if (plat_mkdir(FK_STAGING, 0755) != 0) {
    *why = std::string(FK_STAGING ": ") + strerror(errno);
    return -1;
  }
  const std::string cmd = "tar zxf " + run->patch_copy + " -C " FK_STAGING;
  const int st = plat_system(cmd.c_str());
  if (st == -1 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *why = "tar could not unpack the patch (" +
           (st != -1 && WIFEXITED(st) ? "exit status " + std::to_string(WEXITSTATUS(st)) : std::string("did not run")) +
           ")";
    remove_tree(FK_STAGING);
    return -1;
  }
  // Nothing but "mnt/nand" (and the folders leading to it) may come out of the archive.
  const std::string host = plat_path(FK_STAGING);
  std::vector<std::string> top, mnt;
  struct stat st_mnt, st_nand;
  int rc = 0;
  if (names(host, &top) != 0 || top.size() != 1 || top[0] != "mnt" || lstat((host + "/mnt").c_str(), &st_mnt) != 0 ||
      !S_ISDIR(st_mnt.st_mode) || names(host + "/mnt", &mnt) != 0 || mnt.size() != 1 || mnt[0] != "nand" ||
      lstat((host + "/mnt/nand").c_str(), &st_nand) != 0 || !S_ISDIR(st_nand.st_mode)) {
    *why = "the patch unpacks something outside /mnt/nand";
    rc = -1;
  } else {
    rc = judge(host + "/mnt/nand", "", why);
  }
  if (rc == 0) {
    // The voice folders the patch brings, as staged.
    std::vector<std::string> voices;
    if (names(host + "/mnt/nand/voices", &voices) == 0) run->patch_voices = voices;
    else run->patch_voices.clear();
    // Dot entries at the top of the staged NAND would be hidden from the folder's judges.
    std::vector<std::string> entries;
    names(host + "/mnt/nand", &entries);
    for (const std::string &e : entries)
      if (e == ".patch_staging") {
        *why = "the patch brings the staging folder itself";
        rc = -1;
      }
  }
  if (rc != 0) remove_tree(FK_STAGING);
  return rc;
}

int fk_install_staged(std::string *why) {
  std::vector<std::string> entries;
  int rc = 0;
  if (names(plat_path(kStagedNand.c_str()), &entries) != 0) {
    *why = kStagedNand + ": cannot be listed";
    rc = -1;
  }
  for (const std::string &e : entries)
    if (rc == 0 && install(e, why) != 0) rc = -1;
  remove_tree(FK_STAGING);
  sync();
  return rc;
}

void fk_discard_staged(void) { remove_tree(FK_STAGING); }
