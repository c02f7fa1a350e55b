/*
 * Creates, opens, writes, copies and checks files and directories by path; most functions return 0
 * or an errno value. New content goes into a temporary file beside its target, which
 * kiv_path_write_temp fills and syncs and kiv_path_write_file then renames into place.
 * kiv_path_list_temps and kiv_path_remove_temps find leftovers by the same naming pattern.
 * kiv_path_open_parent gives a directory descriptor of the kind kiv_path_open_own takes to open a
 * file by name. Path splitting and directory creation are passed on to jov_ functions.
 */
#include "kiv_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "kiv_alloc.h"
#include "kiv_log.h"
#include "kiv_system.h"

void kiv_path_split(const char *path, char **dir, char **base)
{
    jov_path_split(path, dir, base);
}

void kiv_path_split_w(const wchar_t *path, wchar_t **dir, wchar_t **base)
{
    jov_path_split_w(path, dir, base);
}

int kiv_path_mkdir_p(const char *path)
{
    return jov_path_mkdir_p(path);
}

int kiv_path_mkdir_p_w(const wchar_t *path)
{
    return jov_path_mkdir_p_w(path);
}

bool kiv_path_dir_exists(const char *path)
{
    return jov_path_dir_exists(path);
}

bool kiv_path_dir_exists_w(const wchar_t *path)
{
    return jov_path_dir_exists_w(path);
}

int kiv_path_make_parent(const char *path)
{
    char *dir = NULL;
    kiv_path_split(path, &dir, NULL);
    int err = 0;
    if (!kiv_path_dir_exists(dir))
        err = kiv_path_mkdir_p(dir);
    kiv_free(dir);
    return err;
}

// Opens the directory that `path` names as it is (created when missing).
static int open_dir_as_is(const char *path, bool create, int *dirfd)
{
    char *dir = NULL;
    kiv_path_split(path, &dir, NULL);
    // The result is ignored because the open that follows fails and supplies the error if the
    // directory is still missing.
    if (create && !kiv_path_dir_exists(dir))
        kiv_path_mkdir_p(dir);
    *dirfd = open(*dir != '\0' ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Saved before kiv_free, which might change errno.
    int err = *dirfd < 0 ? errno : 0;
    kiv_free(dir);
    return err;
}

// Enters (creating it when `create`) the directory `name` of `fd`, which it
// closes; a symbolic link there is never followed.
static int enter_dir(int *fd, const char *name, bool create)
{
    int err = 0;
    // EEXIST is no failure, since the directory may already be there; the openat below still
    // refuses anything that is not a real directory.
    if (create && mkdirat(*fd, name, 0777) != 0 && errno != EEXIST)
        err = errno;
    int next = err == 0 ? openat(*fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (next < 0 && err == 0) {
        err = errno;
        // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory".
        struct stat st;
        if (err == ENOTDIR && fstatat(*fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            err = ELOOP;
    }
    // Closed on failure too, with *fd then set to -1, so the caller never holds a closed
    // descriptor.
    close(*fd);
    *fd = next;
    return err;
}

// Opens the directory that holds the last component of `path`. If it lies at or below `root`, it
// is reached one component at a time through enter_dir, so a symbolic link below the root fails
// with ELOOP; the root itself may be reached through links. Any other path is opened as it stands.
// On success the caller owns *dirfd; on failure it is -1.
int kiv_path_open_parent(const char *path, const char *root, bool create, int *dirfd)
{
    *dirfd = -1;
    if (path == NULL || *path == '\0')
        return EINVAL;
    const char *slash = strrchr(path, '/');
    size_t dir_len = slash != NULL ? (size_t)(slash - path) : 0;
    size_t root_len = root != NULL ? strlen(root) : 0;
    // Makes "/srv/" and "/srv" equal, while a root of "/" keeps its single slash.
    while (root_len > 1 && root[root_len - 1] == '/')
        root_len--;
    // The character after the prefix must end a component: root "/srv/a" covers "/srv/a/b/x" but
    // not "/srv/ab/x", where path[6] is 'b'. The last test serves root "/", whose own slash is
    // that boundary.
    bool beneath = root_len > 0 && dir_len >= root_len && strncmp(path, root, root_len) == 0 &&
                   (path[root_len] == '/' || root[root_len - 1] == '/');
    if (!beneath)
        return open_dir_as_is(path, create, dirfd);

    char *top = kiv_strdup(path);
    top[root_len] = '\0';
    int fd = open(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    kiv_free(top);
    if (fd < 0)
        return errno;
    int err = 0;
    const char *end = path + dir_len;
    // For root "/srv" and path "/srv/a//b/f" this enters "a", then "b"; "f" lies past `end` and is
    // left to the caller.
    for (const char *p = path + root_len; err == 0 && p < end;) {
        while (p < end && *p == '/')
            p++;
        const char *q = p;
        while (q < end && *q != '/')
            q++;
        char name[256];
        size_t n = (size_t)(q - p);
        // Trailing slashes leave an empty name, and "." stays where it is, so neither needs a
        // step.
        if (n == 0 || (n == 1 && *p == '.')) {
            p = q;
            continue;
        }
        // A name may have 255 bytes, leaving room for the NUL. ".." is refused because it could
        // climb back out of the root.
        if (n >= sizeof name)
            err = ENAMETOOLONG;
        else if (n == 2 && p[0] == '.' && p[1] == '.')
            err = EINVAL;
        if (err != 0)
            break;
        memcpy(name, p, n);
        name[n] = '\0';
        err = enter_dir(&fd, name, create);
        p = q;
    }
    if (err != 0) {
        // After a failure in enter_dir fd is already -1; after a refused name the last directory
        // entered is still open.
        if (fd >= 0)
            close(fd);
        return err;
    }
    *dirfd = fd;
    return 0;
}

// Opens `name` in `dirfd` and accepts it only if it is a regular file with no second hard link.
// O_TRUNC is held back from openat and carried out by ftruncate as the last step, so a file that
// is refused keeps its content. Returns the descriptor, or -1 with errno set.
int kiv_path_open_own(int dirfd, const char *name, int flags, mode_t mode)
{
    // Non-blocking until it is known to be a plain file: a FIFO planted there
    // must not hold the open for good.
    int fd = openat(dirfd, name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (st.st_nlink > 1)
        err = EMLINK;
    else if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        err = errno;
    else if ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        // close may have changed errno, so the first error is put back for the caller.
        errno = err;
        return -1;
    }
    return fd;
}

int kiv_path_make_parent_w(const wchar_t *path)
{
    wchar_t *dir = NULL;
    kiv_path_split_w(path, &dir, NULL);
    int err = 0;
    if (!kiv_path_dir_exists_w(dir))
        err = kiv_path_mkdir_p_w(dir);
    kiv_free(dir);
    return err;
}

// Creation and listing of temporary files both depend on this alphabet and the suffix length, so
// they must change together.
static const char k_temp_letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
enum { TEMP_SUFFIX_LENGTH = 6 };

// Creates a new, empty temporary file beside `path` (so that the final rename
// stays within one file system) with the caller's mode from the start.
static int create_temp_beside(const char *path, mode_t mode, char **tmp_path)
{
    static unsigned counter;
    // A dot, six letters and the NUL need 8 bytes beyond the path.
    size_t len = strlen(path) + 8;
    char *tmp = (char *)kiv_malloc(len + 1);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The counter makes calls within one clock tick differ. The seed only makes clashes rare; it
    // is O_EXCL below that guarantees a new file.
    unsigned seed = (unsigned)ts.tv_nsec ^ ((unsigned)getpid() << 12) ^ (counter++ * 2654435761u);
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[7];
        for (int i = 0; i < 6; i++) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat quickly, so higher ones are used. The - 1
            // leaves out the array's NUL, giving 62 letters.
            suffix[i] = k_temp_letters[(seed >> 16) % (sizeof k_temp_letters - 1)];
        }
        suffix[6] = '\0';
        kiv_snprintf(tmp, len + 1, "%s.%s", path, suffix);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            *tmp_path = tmp;
            return fd;
        }
        // Only a name already taken is worth another attempt; an error such as a missing directory
        // would come back each time.
        if (errno != EEXIST) {
            int err = errno;
            kiv_free(tmp);
            errno = err;
            return -1;
        }
    }
    kiv_free(tmp);
    errno = EEXIST;
    return -1;
}

// On success the caller owns both the file and the string in *tmp_path, and has to rename or
// unlink the one and free the other. On failure the file is removed and *tmp_path stays NULL.
int kiv_path_write_temp(const void *bytes, uint32_t length, const char *path, mode_t mode, char **tmp_path)
{
    *tmp_path = NULL;
    if (path == NULL || *path == '\0')
        return EINVAL;
    kiv_path_make_parent(path);   // the open below reports a parent that is still missing

    char *tmp = NULL;
    int fd = create_temp_beside(path, mode, &tmp);
    if (fd < 0)
        return errno;

    int err = 0;
    const uint8_t *p = (const uint8_t *)bytes;
    uint32_t left = length;
    // write may take less than it was given: if it accepts 4096 of 10000 bytes, the next round
    // offers the remaining 5904.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        // No progress is treated as a full disk, as the loop could otherwise spin forever.
        if (n == 0) {
            err = ENOSPC;
            break;
        }
        p += n;
        left -= (uint32_t)n;
    }
    // The content must be on disk before a rename makes it the file, or a
    // crash could leave a complete name over incomplete data.
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    // close can report a late write error, but an earlier error takes precedence.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        unlink(tmp);
        kiv_free(tmp);
        return err;
    }
    *tmp_path = tmp;
    return 0;
}

// Returns a NULL-ended list to be released with kiv_path_free_list; a directory that cannot be
// opened gives an empty list, not an error. Names match by shape alone: for "state",
// "state.aB3xYz" fits and "state.tmp" does not.
char **kiv_path_list_temps(const char *path)
{
    char *dir = NULL;
    char *base = NULL;
    kiv_path_split(path, &dir, &base);
    size_t base_length = strlen(base);
    uint32_t count = 0;
    char **list = (char **)kiv_malloc(sizeof(char *));
    DIR *d = opendir(*dir != '\0' ? dir : ".");
    while (d != NULL) {
        struct dirent *e = readdir(d);
        if (e == NULL)
            break;
        const char *name = e->d_name;
        // The length is tested first, so the later tests index within the name.
        if (strlen(name) != base_length + 1 + TEMP_SUFFIX_LENGTH || strncmp(name, base, base_length) != 0 ||
            name[base_length] != '.' ||
            strspn(name + base_length + 1, k_temp_letters) != TEMP_SUFFIX_LENGTH)
            continue;
        // Room for the new entry and the closing NULL.
        list = (char **)kiv_realloc(list, (count + 2) * sizeof(char *));
        list[count++] = kiv_strdup_printf("%s%s", dir, name);   // dir ends in its slash
    }
    list[count] = NULL;
    if (d != NULL)
        closedir(d);
    kiv_free(dir);
    kiv_free(base);
    return list;
}

void kiv_path_free_list(char **list)
{
    for (char **p = list; p != NULL && *p != NULL; p++)
        kiv_free(*p);
    kiv_free(list);
}

// Returns how many files were really removed; one that cannot be unlinked is skipped without an
// error.
int kiv_path_remove_temps(const char *path)
{
    char **temps = kiv_path_list_temps(path);
    int removed = 0;
    for (char **p = temps; *p != NULL; p++)
        removed += unlink(*p) == 0;
    kiv_path_free_list(temps);
    return removed;
}

// Since rename replaces the target in one step, readers find either the old file or the complete
// new one, and a failure leaves the old one in place. The file gets its permissions from `mode`,
// not from the file it replaces.
int kiv_path_write_file(const void *bytes, uint32_t length, const char *path, bool /*text*/, mode_t mode)
{
    char *tmp = NULL;
    int err = kiv_path_write_temp(bytes, length, path, mode, &tmp);
    if (err != 0)
        return err;
    if (rename(tmp, path) != 0) {
        err = errno;
        unlink(tmp);
    }
    kiv_free(tmp);
    return err;
}

// Writes straight into the target, unlike kiv_path_write_file: an existing file is emptied at the
// open, and a failed copy removes the target rather than leaving part of it.
int kiv_path_copy_file(const char *source, const char *target)
{
    if (source == NULL || target == NULL)
        return EINVAL;
    FILE *in = fopen(source, "rbe");
    if (in == NULL)
        return errno;
    kiv_path_make_parent(target);
    FILE *out = fopen(target, "wbe");
    if (out == NULL) {
        int err = errno;
        fclose(in);
        return err;
    }

    int err = 0;
    uint8_t chunk[4096];
    for (;;) {
        size_t got = fread(chunk, 1, sizeof chunk, in);
        if (got > 0 && fwrite(chunk, 1, got, out) < got) {
            err = errno != 0 ? errno : EIO;
            break;
        }
        // A short read means end of file or an error; ferror below tells which.
        if (got < sizeof chunk)
            break;
    }
    if (err == 0 && ferror(in))
        err = errno != 0 ? errno : EIO;
    if (err == 0 && ferror(out))
        err = errno != 0 ? errno : EIO;
    fclose(in);
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (fclose(out) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0)
        unlink(target);
    return err;
}

// Hashes from the descriptor's current position to the end, and neither rewinds nor closes it.
// Returns 0 on a match, EINVAL on a mismatch, or the errno of a failed read, in which case the
// partial digest is not compared.
int kiv_path_check_fd(int fd, const uint8_t expected_sha1[20])
{
    // SHA1 in pieces: the updater checks program files of any size.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == NULL) {
        kiv_system_fatal(12, "%s", "malloc()");
        abort();
    }
    EVP_DigestInit_ex(ctx, EVP_sha1(), NULL);
    uint8_t chunk[4096];
    int err = 0;
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            err = errno;
        if (got <= 0)
            break;
        EVP_DigestUpdate(ctx, chunk, (size_t)got);
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    EVP_DigestFinal_ex(ctx, digest, NULL);
    EVP_MD_CTX_free(ctx);
    if (err != 0)
        return err;
    return memcmp(digest, expected_sha1, 20) == 0 ? 0 : EINVAL;
}

// A file that cannot be opened gives its own errno; after that, a read error and a wrong digest
// both come back as EINVAL.
int kiv_path_check_file_a(const char *path, const uint8_t expected_sha1[20])
{
    int fd = open(path != NULL ? path : "", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02000", 0, err, "Could not open file '%s'", path);
        return err;
    }
    int err = kiv_path_check_fd(fd, expected_sha1);
    close(fd);
    if (err == 0) {
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02002", 0, 0, "File '%s' already exists", path);
        return 0;
    }
    kiv_log(__func__, KIV_LOG_TRACE, "KIV02001", 0, 0, "Existing file '%s' is corrupted or out of date", path);
    return EINVAL;
}

bool kiv_system_restrict_access(const char *path)
{
    return jov_system_restrict_access(path);
}

bool kiv_system_rename(const char *old_path, const char *new_path)
{
    return jov_system_rename(old_path, new_path);
}
