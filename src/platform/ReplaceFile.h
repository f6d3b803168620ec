/* ReplaceFile.h -- writing a whole file so that a failure never leaves
 * half a file where a good one stood. */
#ifndef VORLAN_SRC_PLATFORM_REPLACEFILE_H
#define VORLAN_SRC_PLATFORM_REPLACEFILE_H

#include <stddef.h>

enum {
    REPLACE_NAME_ATTEMPTS = 100,  /* temporary names tried before giving up */
    REPLACE_MODE_PRIVATE  = 0600, /* readable and writable by the owner only */
    REPLACE_MODE_ORDINARY = 0666, /* as the process's umask allows */
    REPLACE_PID_LIMIT     = 1 << 22 /* above Linux's largest pid: no such writer */
};

/* Writes size bytes to a new temporary file beside path (created with mode,
   less the umask), flushes it to disk, calls beforeRename (tests; may be
   NULL), renames it over path and makes the rename durable.  1 done; 0
   failed, with the old file untouched and no temporary left.  First removes
   the temporaries of path that writers of other processes, no longer
   running, left when killed before their rename.  Callable from any
   thread. */
int ReplaceFile(const char *path, const void *bytes, size_t size, unsigned mode,
                void (*beforeRename)(const char *tempPath));

/* ReplaceFile with the content written by fill into the temporary's
   descriptor fd: fill returns 1 when it wrote everything, 0 when it failed
   (then nothing is replaced). */
int ReplaceFileWith(const char *path, unsigned mode, int (*fill)(int fd, void *context),
                    void *context, void (*beforeRename)(const char *tempPath));

/* Writes size bytes to fd whole, through short writes and EINTR: 1 done, 0 failed. */
int ReplaceWriteAll(int fd, const void *bytes, size_t size);

/* ReplaceFile inside the folder open as dirFd (read-only, O_DIRECTORY):
   name is one entry of that folder (no '/'), the temporary is made beside
   it, and beforeRename is given the temporary's name within the folder.
   Nothing is looked up by path, so no symlinked folder comes between. */
int ReplaceFileAt(int dirFd, const char *name, const void *bytes, size_t size, unsigned mode,
                  void (*beforeRename)(const char *tempName));

/* Writes size bytes as the file path (relative, its names already checked
   by the caller) below the folder work ("" or NULL: the working directory)
   with ReplaceFile's temporary and rename, walking path's folders one at a
   time without following a symbolic link (Windows: a junction or any other
   reparse point) below work; work itself is taken as it is named.  Folder
   separators: '/' (Windows: '/' and '\\').  1 written; 0 not, with
   *throughLink 1 when a link stood in the way. */
int ReplaceFileConfined(const char *work, const char *path, const void *bytes, size_t size,
                        unsigned mode, int *throughLink);

#endif
