// The board's own System V IPC namespace (host build only; firmware code never includes this).
//
// The firmware's message queues and shared memory use keys the system fixes, so two boards that
// shared one IPC namespace would talk to each other and tear each other's queues down. Each board
// therefore gets a namespace of its own, made on the first verb that acts on it and kept for the
// board's life by a small keeper process ("board-ipc"); the keeper ends once the board root is
// gone. boardctl enters it before any verb, and every program of the host build enters it in
// plat_init (the board's programs are in it already; tools such as avdump and sensorprobe join).
//
// Where the PC refuses namespaces (not root), boards share the caller's namespace; then only one
// board may run there at a time, and a boot of a second one is refused naming the running one.
#pragma once

#include <string>

namespace board {

enum class IpcNs {
  kEntered,   // the process now runs in the board's own namespace
  kShared,    // namespaces are refused here: the process stays in the caller's namespace
};

// Enters the IPC namespace of the board ROADLENS_ROOT names; `make`: makes it first when the board
// has none. kShared when there is none and it may not or cannot be made. -1 after an error, with a
// message in *err.
int ipc_enter(bool make, IpcNs *how, std::string *err);

// For a board in a shared namespace: claims the namespace for this board before it boots. 0 when
// the namespace is free (or claimed by a board that no longer runs a program); -1 when another
// board runs in it, with a message naming that board in *err.
int ipc_claim(std::string *err);

}  // namespace board
