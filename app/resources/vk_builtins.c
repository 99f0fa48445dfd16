// Bash loadable builtins for gs.script, in the shell's own process, where a
// command would be one more process to start:
// - "vk_rename FROM TO" renames FROM to TO with rename(2). Silent: on failure
//   the script runs mv, which says why.
// - "vk_tail NAME COUNT FILE" sets the variable NAME to the last COUNT bytes
//   of the regular file FILE (all of a shorter one), each NUL as a line feed,
//   as the script's own reads give them, without reading what comes before.
//   False when FILE cannot be read: the script then reads it itself, and
//   says why.
// - "vk_mode NAME FILE" sets NAME to the permission bits of FILE, a link
//   followed, in octal ("0644"), as the stat builtin of bash-builtins gives
//   them: one file loaded for all three.
#include <config.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The script asks for a kilobyte or two, a worksheet's 64 KB at most.
enum { vk_tail_max = 1 << 24 };

static int vk_tail_builtin(WORD_LIST* list) {
    if (!list || !list->next || !list->next->next || list->next->next->next) return EX_USAGE;
    char* name = list->word->word;
    const char* count_word = list->next->word->word;
    const char* path = list->next->next->word->word;
    char* rest;
    errno = 0;
    long count = strtol(count_word, &rest, 10);
    if (!legal_identifier(name) || errno || rest == count_word || *rest || count < 0 ||
        count > vk_tail_max)
        return EX_USAGE;

    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return EXECUTION_FAILURE;
    struct stat st;
    char* text = NULL;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(text = malloc((size_t)count + 1))) {
        close(fd);
        free(text);
        return EXECUTION_FAILURE;
    }
    off_t from = st.st_size > count ? st.st_size - count : 0;
    size_t got = 0;
    while (got < (size_t)count) {
        ssize_t n = pread(fd, text + got, (size_t)count - got, from + (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            free(text);
            return EXECUTION_FAILURE;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    close(fd);
    for (size_t i = 0; i < got; i++)
        if (text[i] == '\0') text[i] = '\n';
    text[got] = '\0';
    SHELL_VAR* var = builtin_bind_variable(name, text, 0);
    free(text);
    return var ? EXECUTION_SUCCESS : EXECUTION_FAILURE;
}

static char* vk_tail_doc[] = {"Sets NAME to the last COUNT bytes of FILE, each NUL as a line feed.",
                              NULL};

struct builtin vk_tail_struct = {
    "vk_tail", vk_tail_builtin, BUILTIN_ENABLED, vk_tail_doc, "vk_tail name count file", 0,
};

static int vk_mode_builtin(WORD_LIST* list) {
    if (!list || !list->next || list->next->next || !legal_identifier(list->word->word))
        return EX_USAGE;
    struct stat st;
    if (stat(list->next->word->word, &st) != 0) return EXECUTION_FAILURE;
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    return builtin_bind_variable(list->word->word, mode, 0) ? EXECUTION_SUCCESS : EXECUTION_FAILURE;
}

static char* vk_mode_doc[] = {"Sets NAME to the permission bits of FILE, in octal.", NULL};

struct builtin vk_mode_struct = {
    "vk_mode", vk_mode_builtin, BUILTIN_ENABLED, vk_mode_doc, "vk_mode name file", 0,
};
