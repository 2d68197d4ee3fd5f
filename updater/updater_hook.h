// Version hooks: the pre-update and post-update tables compiled into the
// program and their runner.
#pragma once

// The work of a hook: 0 is success, any other value failure.
typedef int (*UPDT_HOOK_ACTION)();

enum : int {
  UPDT_HOOK_TYPE_SOFT = 1,  // any value other than hard is soft
  UPDT_HOOK_TYPE_HARD = 2,  // a failing hard pre-hook stops the update
};

// One row of a hook table. A table ends with a row whose action is null.
struct UPDT_HOOK {
  unsigned int version;     // applies while the running build is at most this; 0: every build
  UPDT_HOOK_ACTION action;  // null ends the table
  int type;                 // UPDT_HOOK_TYPE_HARD or soft
};

// The tables of this release.
extern const UPDT_HOOK g_updtPreHooks[];
extern const UPDT_HOOK g_updtPostHooks[];

// Runs the pre-hook table (pre 1) or the post-hook table (pre 0) of this
// release against the running system's build number. Answers 0, or the
// failing result of a hard pre-hook.
int UPDTExecHooks(int pre);

// As UPDTExecHooks with the given table (walked as the pre- or post-hook
// table as pre says).
int UPDTExecHookTable(const UPDT_HOOK* table, int pre);

// Runs the row's action when it applies to build. 0 when it did not apply or
// succeeded, the action's result when it failed, -1 for a null row.
int UPDTExecHookRow(const UPDT_HOOK* row, unsigned int build);

// Runs action in a child process. Answers the child's exit status (0 to 255),
// 128 + the signal number when the child was ended by a signal, or -1 when no
// child could be started.
int UPDTForkAction(UPDT_HOOK_ACTION action);
