// A bash loadable builtin for gs.script: "vk_rename FROM TO" renames FROM to
// TO with rename(2), in the shell's own process, where mv would be one more
// process to start. Silent: on failure the script runs mv, which says why.
#include <config.h>

#include <stdio.h>

// bash's own order: common.h needs what shell.h declares.
#include "builtins.h"
#include "shell.h"

#include "common.h"

static int vk_rename_builtin(WORD_LIST* list) {
    if (!list || !list->next || list->next->next) return EX_USAGE;
    return rename(list->word->word, list->next->word->word) == 0 ? EXECUTION_SUCCESS
                                                                 : EXECUTION_FAILURE;
}

static char* vk_rename_doc[] = {"Renames FROM to TO, as rename(2) does.", NULL};

struct builtin vk_rename_struct = {
    "vk_rename", vk_rename_builtin, BUILTIN_ENABLED, vk_rename_doc, "vk_rename from to", 0,
};
