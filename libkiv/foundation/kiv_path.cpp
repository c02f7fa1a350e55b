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

static const char k_temp_letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
enum { TEMP_SUFFIX_LENGTH = 6 };

// Creates a new, empty temporary file beside `path` (so that the final rename
// stays within one file system) with the caller's mode from the start.
static int create_temp_beside(const char *path, mode_t mode, char **tmp_path)
{
    static unsigned counter;
    size_t len = strlen(path) + 8;
    char *tmp = (char *)kiv_malloc(len + 1);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned seed = (unsigned)ts.tv_nsec ^ ((unsigned)getpid() << 12) ^ (counter++ * 2654435761u);
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[7];
        for (int i = 0; i < 6; i++) {
            seed = seed * 1103515245u + 12345u;
            suffix[i] = k_temp_letters[(seed >> 16) % (sizeof k_temp_letters - 1)];
        }
        suffix[6] = '\0';
        kiv_snprintf(tmp, len + 1, "%s.%s", path, suffix);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            *tmp_path = tmp;
            return fd;
        }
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
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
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
        if (strlen(name) != base_length + 1 + TEMP_SUFFIX_LENGTH || strncmp(name, base, base_length) != 0 ||
            name[base_length] != '.' ||
            strspn(name + base_length + 1, k_temp_letters) != TEMP_SUFFIX_LENGTH)
            continue;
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

int kiv_path_remove_temps(const char *path)
{
    char **temps = kiv_path_list_temps(path);
    int removed = 0;
    for (char **p = temps; *p != NULL; p++)
        removed += unlink(*p) == 0;
    kiv_path_free_list(temps);
    return removed;
}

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
        if (got < sizeof chunk)
            break;
    }
    if (err == 0 && ferror(in))
        err = errno != 0 ? errno : EIO;
    if (err == 0 && ferror(out))
        err = errno != 0 ? errno : EIO;
    fclose(in);
    if (fclose(out) != 0 && err == 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0)
        unlink(target);
    return err;
}

int kiv_path_check_file_a(const char *path, const uint8_t expected_sha1[20])
{
    FILE *f = fopen(path != NULL ? path : "", "rbe");
    if (f == NULL) {
        int err = errno;
        kiv_log(__func__, KIV_LOG_TRACE, "KIV02000", 0, err, "Could not open file '%s'", path);
        return err;
    }
    // SHA1 in pieces: the updater checks program files of any size.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == NULL) {
        kiv_system_fatal(12, "%s", "malloc()");
        abort();
    }
    EVP_DigestInit_ex(ctx, EVP_sha1(), NULL);
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        EVP_DigestUpdate(ctx, chunk, got);
    bool read_error = ferror(f) != 0;
    fclose(f);
    uint8_t digest[EVP_MAX_MD_SIZE];
    EVP_DigestFinal_ex(ctx, digest, NULL);
    EVP_MD_CTX_free(ctx);
    if (!read_error && memcmp(digest, expected_sha1, 20) == 0) {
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
