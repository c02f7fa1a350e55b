/*
 * Splits paths, creates directory chains, tests for directories, and wraps chmod and rename with
 * logging. Directory creation ends in jov_path_make_dirs, which edits its argument while it works,
 * so the const entry points hand it a copy on the stack. The wide variants convert to the locale's
 * encoding and go on through the narrow code, except the split, which stays wide throughout.
 */
#include "kiv_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv_alloc.h"
#include "kiv_log.h"
#include "kiv_system.h"

// Paths handed to directory creation are copied into a buffer of this size
// (4095 characters and the terminator).
enum { PATH_BUFFER = 4096 };

// The directory part keeps its slash, so both parts joined give the path again: "/a/b.txt" becomes
// "/a/" and "b.txt", while "b.txt" becomes "" and "b.txt". Either output may be NULL; the caller
// frees what it gets.
void jov_path_split(const char *path, char **dir, char **base)
{
    if (path == NULL)
        path = "";
    const char *slash = strrchr(path, '/');
    size_t dir_len = slash != NULL ? (size_t)(slash - path) + 1 : 0;
    if (dir != NULL) {
        char *d = (char *)kiv_malloc(dir_len + 1);
        memcpy(d, path, dir_len);
        d[dir_len] = '\0';
        *dir = d;
    }
    if (base != NULL)
        *base = kiv_strdup(path + dir_len);
}

void jov_path_split_w(const wchar_t *path, wchar_t **dir, wchar_t **base)
{
    if (path == NULL)
        path = L"";
    const wchar_t *slash = wcsrchr(path, L'/');
    size_t dir_len = slash != NULL ? (size_t)(slash - path) + 1 : 0;
    if (dir != NULL) {
        // dir_len counts wide characters, not bytes, hence the multiplication.
        wchar_t *d = (wchar_t *)kiv_malloc((dir_len + 1) * sizeof(wchar_t));
        wmemcpy(d, path, dir_len);
        d[dir_len] = L'\0';
        *dir = d;
    }
    if (base != NULL)
        *base = kiv_wcsdup(path + dir_len);
}

static int make_one_dir(const char *path)
{
    // An existing name counts as success, so a directory that another process creates at the same
    // moment is no error.
    if (mkdir(path, 0777) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

int jov_path_make_dirs(char *path)
{
    // Leading slashes are skipped because a cut at the first one would leave an empty path for
    // mkdir. An empty path or one of slashes alone has nothing to create.
    char *p = path;
    while (*p == '/')
        p++;
    if (*p == '\0')
        return 0;
    // Cuts the string at each slash in turn: "/a/b/c" creates "/a" and "/a/b" here and "/a/b/c"
    // after the loop. The slash is put back before the error check, so the caller's string is
    // whole again on failure too.
    for (char *slash = strchr(p, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        int err = make_one_dir(path);
        *slash = '/';
        if (err != 0)
            return err;
    }
    int err = make_one_dir(path);
    if (err != 0)
        return err;
    // EEXIST above also covers a plain file of that name; only an open as a
    // directory tells that the chain really exists.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

int jov_path_mkdir_p(const char *path)
{
    char copy[PATH_BUFFER];
    // The length must stay below the buffer size to leave room for the terminator that strcpy
    // writes.
    if (path == NULL || strlen(path) >= sizeof copy)
        return EINVAL;
    strcpy(copy, path);
    return jov_path_make_dirs(copy);
}

// Converts a wide path with the locale's conversion; false when it cannot be
// converted or does not fit.
static bool narrow_path(const wchar_t *path, char out[PATH_BUFFER])
{
    if (path == NULL)
        return false;
    // A result of exactly PATH_BUFFER means that wcstombs filled the buffer without terminating
    // it.
    size_t n = wcstombs(out, path, PATH_BUFFER);
    return n != (size_t)-1 && n < PATH_BUFFER;
}

int jov_path_mkdir_p_w(const wchar_t *path)
{
    char copy[PATH_BUFFER];
    if (!narrow_path(path, copy))
        return EINVAL;
    return jov_path_make_dirs(copy);
}

bool jov_path_dir_exists(const char *path)
{
    if (path == NULL)
        return false;
    // An empty path stands for the current directory, which is what jov_path_split gives for a
    // bare file name.
    if (*path == '\0')
        return true;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool jov_path_dir_exists_w(const wchar_t *path)
{
    char copy[PATH_BUFFER];
    if (!narrow_path(path, copy))
        return false;
    return jov_path_dir_exists(copy);
}

bool jov_system_restrict_access(const char *path)
{
    // chmod follows a symbolic link, so the mode changes on the file it leads to.
    if (chmod(path, 0600) != 0) {
        kiv_log(__func__, KIV_LOG_WARNING, "JOV00210", 0, errno, "Unable to restrict access to %s", path);
        return false;
    }
    return true;
}

bool jov_system_rename(const char *old_path, const char *new_path)
{
    // An existing file at the new path is replaced in one step. A move to another file system
    // fails, with no fallback to copying.
    if (rename(old_path, new_path) != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00209", 0, errno, "Unable to rename %s to %s", old_path, new_path);
        return false;
    }
    return true;
}
