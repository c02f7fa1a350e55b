#include "jov_config_entry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kiv_alloc.h"
#include "kiv_buffer.h"
#include "kiv_build_config.h"
#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_path.h"
#include "kiv_system.h"

const char *const jov_config_product_words[JOV_CONFIG_PRODUCT_COUNT] = {"gxl", "pdl", "fyr", "sqn", "ob"};

enum { DIGEST_SIZE = 20 };

static char *g_base_dirs[JOV_CONFIG_MAX_BASE_DIRS + 1];
static char *g_shared_dir;

// Every load reads into this one buffer; results point into it.
static kiv_buffer g_load;

// Message codes of one kind of load (string or binary).
struct load_codes {
    const char *read_digest, *corrupt_digest, *read_entry, *mismatch;
};
static const load_codes k_string_codes = {"JOV00126", "JOV00125", "JOV00127", "JOV00128"};
static const load_codes k_binary_codes = {"JOV00122", "JOV00121", "JOV00123", "JOV00124"};

void jov_config_set_dirs(const char *const *base_dirs, const char *shared_dir)
{
    // Copy first: the caller may hand back the lists this module gave out.
    char *copies[JOV_CONFIG_MAX_BASE_DIRS + 1] = {};
    for (int i = 0; base_dirs != NULL && i < JOV_CONFIG_MAX_BASE_DIRS && base_dirs[i] != NULL; i++)
        copies[i] = kiv_strdup(base_dirs[i]);
    char *shared = kiv_strdup(shared_dir != NULL && *shared_dir != '\0' ? shared_dir : KIV_BUILD_SHARED_DIR);
    for (int i = 0; g_base_dirs[i] != NULL; i++)
        kiv_free(g_base_dirs[i]);
    memcpy(g_base_dirs, copies, sizeof copies);
    kiv_free(g_shared_dir);
    g_shared_dir = shared;
}

const char *jov_config_get_shared_dir(void)
{
    return g_shared_dir != NULL ? g_shared_dir : KIV_BUILD_SHARED_DIR;
}

const char *jov_config_get_base_dir(void)
{
    return g_base_dirs[0] != NULL ? g_base_dirs[0] : "";
}

const char *const *jov_config_get_base_dirs(void)
{
    return g_base_dirs;
}

void jov_config_find_base_dirs(char **list, const char **shared_dir, const char *installer_product,
                               const char *mode_word)
{
    if (*shared_dir == NULL || **shared_dir == '\0')
        *shared_dir = KIV_BUILD_SHARED_DIR;
    if (list[0] == NULL) {
        const char *mode = mode_word != NULL ? mode_word : "unknown";
        const char *installer = installer_product != NULL ? installer_product : "";
        int count = 0;
        auto consider = [&](char *dir) {
            if (access(dir, F_OK) == 0 && count < JOV_CONFIG_MAX_BASE_DIRS)
                list[count++] = dir;
            else
                kiv_free(dir);
        };
        consider(kiv_strdup_printf("%s/lib/%s", KIV_BUILD_SHARED_DIR, mode));
        char *prefix = kiv_strdup_printf("%s/lib/%s", KIV_BUILD_SHARED_DIR, installer);
        consider(kiv_strdup_printf("%s-%s", prefix, mode));
        kiv_free(prefix);
        for (const char *word : jov_config_product_words) {
            if (strcmp(word, installer) == 0)
                continue;
            prefix = kiv_strdup_printf("%s/lib/%s", KIV_BUILD_SHARED_DIR, word);
            consider(kiv_strdup_printf("%s-%s", prefix, mode));
            kiv_free(prefix);
        }
        list[count] = NULL;
    }
    jov_config_set_dirs(list, *shared_dir);
}

char *jov_config_entry_file(const char *dir, const char *name)
{
    return kiv_strdup_printf("%s/etc/%s", dir, name);
}

char *jov_config_digest_file(const char *dir, const char *name)
{
    return kiv_strdup_printf("%s/etc/%s.sha1", dir, name);
}

char *jov_config_shared_entry_path(const char *name)
{
    return jov_config_entry_file(jov_config_get_shared_dir(), name);
}

char *jov_config_entry_path(const char *name)
{
    return jov_config_entry_file(jov_config_get_base_dir(), name);
}

static bool remove_file(const char *path)
{
    return unlink(path) == 0 || errno == ENOENT;
}

// Renames a temporary file over `path`; once moved, it is no longer ours to
// remove, so its name is dropped.
static int move_into_place(char **tmp, const char *path)
{
    if (rename(*tmp, path) != 0)
        return errno;
    kiv_free(*tmp);
    *tmp = NULL;
    return 0;
}

// One side of an entry as a store found it before it began moving its files.
struct found_file {
    kiv_buffer bytes;
    bool present;
    bool squatter;   // a directory in the way (something else's, never a digest)
};

// Reads what is at `path` now into `found`: 0, or the error that keeps it
// from being read, so that a store that could not put it back never begins.
static int read_found(const char *path, found_file *found)
{
    *found = found_file{};
    int err = kiv_buffer_read_file(&found->bytes, path, false);
    found->present = err == 0;
    found->squatter = err == EISDIR;
    return err == ENOENT || err == EISDIR ? 0 : err;
}

// Makes way for the new digest: removes the old one, or moves a directory
// that squats on its name to a temporary name of the digest beside it (its
// content is not ours to delete; sweeps and loads pass it by).
static int clear_digest(const char *digest, bool squatter)
{
    if (!squatter)
        return remove_file(digest) ? 0 : errno;
    char *aside = NULL;
    int err = kiv_path_write_temp("", 0, digest, 0600, &aside);   // a fresh name of the pattern
    if (err == 0 && (unlink(aside) != 0 || rename(digest, aside) != 0))
        err = errno;
    kiv_free(aside);
    return err;
}

// Puts back the entry and digest that a store found, after it failed once it
// had begun moving its own into place (the old digest is gone by then, and
// the new entry may be in). They go the way a store's own files go: both
// complete under temporary names, then the entry and the digest renamed into
// place, so that a kill meanwhile leaves what the next load finishes. False
// (logged) when they could not be put back: whatever temporary files are left
// then stay for the next load, which finishes the old store or the new one.
static bool put_back(const char *entry, const char *digest, const found_file &old_entry,
                     const found_file &old_digest, mode_t mode)
{
    char *entry_tmp = NULL;
    char *digest_tmp = NULL;
    // A digest is only ever put back beside its entry.
    bool with_digest = old_entry.present && old_digest.present;
    int err = 0;
    if (old_entry.present)
        err = kiv_path_write_temp(old_entry.bytes.data, old_entry.bytes.size, entry, mode, &entry_tmp);
    if (err == 0 && with_digest)
        err = kiv_path_write_temp(old_digest.bytes.data, old_digest.bytes.size, digest, mode, &digest_tmp);
    if (err == 0)
        err = old_entry.present ? move_into_place(&entry_tmp, entry) : remove_file(entry) ? 0 : errno;
    if (err == 0 && with_digest)
        err = move_into_place(&digest_tmp, digest);
    if (err != 0)
        kiv_log("jov_config_store_entry", KIV_LOG_ERROR, "JOV00132", 0, err,
                "Unable to put back configuration entry %s after a failed store", entry);
    kiv_free(entry_tmp);
    kiv_free(digest_tmp);
    return err == 0;
}

bool jov_config_store_entry(const char *dir, const char *name, const void *bytes, int32_t length, bool binary,
                            mode_t mode)
{
    if (length < 0)
        return false;
    if (dir == NULL || *dir == '\0') {
        // Without a base directory the path would be the system's own /etc.
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00129", 0, ENOENT, "Failed to write configuration data for entry %s",
                name);
        return false;
    }
    // Nested when the caller holds it already. A process that cannot have it
    // (no access to the shared directory) still stores, but sweeps nothing.
    jov_shared_lock_attempt lock;
    char *entry = jov_config_entry_file(dir, name);
    char *digest = jov_config_digest_file(dir, name);

    kiv_buffer content = {};
    kiv_buffer_append(&content, bytes, (uint32_t)length);
    if (!binary && length > 0 && ((const uint8_t *)bytes)[length - 1] != '\n')
        kiv_buffer_append(&content, "\n", 1);

    // Both new files are complete on disk before the old entry is touched: a
    // full disk or a failed write leaves the old entry valid, and a crash
    // leaves either the old pair or an entry without its digest beside the
    // new files, which the next load puts in place (finish_killed_store).
    // Stores of one entry are serialised by the shared lock, so a temporary
    // file of it found under the lock was left by a store that was killed;
    // without the lock it may be another process's store in flight.
    if (lock.held()) {
        kiv_path_remove_temps(entry);
        kiv_path_remove_temps(digest);
    }
    char *entry_tmp = NULL;
    char *digest_tmp = NULL;
    int err = kiv_path_write_temp(content.data, content.size, entry, mode, &entry_tmp);
    if (err == 0) {
        uint8_t sha1[DIGEST_SIZE];
        kiv_system_sha1(content.data, content.size, sha1);
        err = kiv_path_write_temp(sha1, DIGEST_SIZE, digest, mode, &digest_tmp);
    }
    kiv_buffer_free(&content);
    // What is in place now is kept in memory: a store that fails once it has
    // begun moving files puts it back, so that it ends with the old pair or
    // the new one, never with neither.
    found_file old_entry = {};
    found_file old_digest = {};
    if (err == 0)
        err = read_found(entry, &old_entry);
    if (err == 0 && old_entry.squatter)
        err = EISDIR;   // a directory where the entry goes: no rename replaces it
    if (err == 0)
        err = read_found(digest, &old_digest);
    if (err == 0)
        err = clear_digest(digest, old_digest.squatter);
    bool swapping = err == 0;
    if (swapping) {
        // The digest went first and comes back last, so that no reader ever
        // finds a digest beside content it does not describe.
        err = move_into_place(&entry_tmp, entry);
        if (err == 0)
            err = move_into_place(&digest_tmp, digest);
    }
    if (err != 0) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00129", 0, err, "Failed to write configuration data for entry %s",
                entry);
        if (!swapping || put_back(entry, digest, old_entry, old_digest, mode)) {
            if (entry_tmp != NULL)
                unlink(entry_tmp);
            if (digest_tmp != NULL)
                unlink(digest_tmp);
        }
    }
    kiv_buffer_free(&old_entry.bytes);
    kiv_buffer_free(&old_digest.bytes);
    kiv_free(entry_tmp);
    kiv_free(digest_tmp);
    kiv_free(entry);
    kiv_free(digest);
    return err == 0;
}

static bool store_string(const char *dir, const char *name, const char *text, mode_t mode = 0666)
{
    if (text == NULL)
        text = "";
    size_t n = strlen(text);
    if (n > INT32_MAX) {
        kiv_log(__func__, KIV_LOG_ERROR, "JOV00129", 0, EFBIG, "Failed to write configuration data for entry %s",
                name);
        return false;
    }
    return jov_config_store_entry(dir, name, text, (int32_t)n, false, mode);
}

bool jov_config_store_string_entry(const char *name, const char *text)
{
    return store_string(jov_config_get_base_dir(), name, text);
}

bool jov_config_store_secret_string_entry(const char *name, const char *text)
{
    return store_string(jov_config_get_base_dir(), name, text, 0600);
}

bool jov_config_store_binary_entry(const char *name, const void *bytes, int32_t length)
{
    return jov_config_store_entry(jov_config_get_base_dir(), name, bytes, length, true, 0666);
}

bool jov_config_store_shared_string_entry(const char *name, const char *text)
{
    return store_string(jov_config_get_shared_dir(), name, text);
}

bool jov_config_store_shared_binary_entry(const char *name, const void *bytes, int32_t length)
{
    return jov_config_store_entry(jov_config_get_shared_dir(), name, bytes, length, true, 0666);
}

// The SHA-1 of a whole file into `sha1`; false when it cannot be read.
static bool file_sha1(const char *path, uint8_t sha1[DIGEST_SIZE])
{
    kiv_buffer content = {};
    bool read = kiv_buffer_read_file(&content, path, false) == 0;
    if (read)
        kiv_system_sha1(content.data, content.size, sha1);
    kiv_buffer_free(&content);
    return read;
}

// A store killed after it removed the old digest and before it renamed the
// new one into place leaves an entry file without a digest, with the new
// digest (and, when the entry was not renamed yet, the new entry) complete
// under their temporary names. Finishing that store keeps an entry that a
// load would otherwise delete: the entry file when a temporary digest
// describes it, else a temporary entry file that one describes. Nothing is
// taken that its own digest does not vouch for.
static bool finish_killed_store(const char *entry, const char *digest)
{
    uint8_t entry_sha1[DIGEST_SIZE];
    if (!file_sha1(entry, entry_sha1))
        return false;
    char **digests = kiv_path_list_temps(digest);
    char **entries = NULL;
    bool finished = false;
    for (char **d = digests; !finished && *d != NULL; d++) {
        uint8_t want[DIGEST_SIZE];
        kiv_buffer bytes = {};
        bool usable = kiv_buffer_read_file(&bytes, *d, false) == 0 && bytes.size == DIGEST_SIZE;
        if (usable)
            memcpy(want, bytes.data, DIGEST_SIZE);
        kiv_buffer_free(&bytes);
        if (!usable)
            continue;
        if (memcmp(want, entry_sha1, DIGEST_SIZE) == 0) {
            finished = rename(*d, digest) == 0;
            continue;
        }
        if (entries == NULL)
            entries = kiv_path_list_temps(entry);
        for (char **e = entries; !finished && *e != NULL; e++) {
            uint8_t sha1[DIGEST_SIZE];
            if (file_sha1(*e, sha1) && memcmp(sha1, want, DIGEST_SIZE) == 0)
                finished = rename(*e, entry) == 0 && rename(*d, digest) == 0;
        }
    }
    kiv_path_free_list(digests);
    kiv_path_free_list(entries);
    if (finished)
        kiv_log("load_verified", KIV_LOG_WARNING, "JOV00130", 0, 0,
                "Finished an interrupted store of configuration entry %s", entry);
    return finished;
}

enum load_outcome { LOAD_VALID, LOAD_ABSENT, LOAD_INVALID };

static bool file_missing(const char *path)
{
    return access(path, F_OK) != 0 && errno == ENOENT;
}

// Reads D/etc/N and its digest into the load buffer and checks one against
// the other; what is wrong is logged when `report` is set. Removes nothing.
// Neither file there is an absent entry, which is always worth a trace.
static load_outcome read_verified(const char *entry, const char *digest, const load_codes &codes, bool report)
{
    kiv_buffer_reset(&g_load, DIGEST_SIZE);
    int err = kiv_buffer_read_file(&g_load, digest, false);
    if (err == ENOENT && file_missing(entry)) {
        kiv_log("load_verified", KIV_LOG_TRACE, codes.read_digest, 0, err, "Failed to read data from config file %s",
                digest);
        return LOAD_ABSENT;
    }
    if (err != 0) {
        if (report)
            kiv_log("load_verified", err == ENOENT ? KIV_LOG_TRACE : KIV_LOG_ERROR, codes.read_digest, 0, err,
                    "Failed to read data from config file %s", digest);
        return LOAD_INVALID;
    }
    if (g_load.size != DIGEST_SIZE) {
        if (report)
            kiv_log("load_verified", KIV_LOG_ERROR, codes.corrupt_digest, 0, 0,
                    "Failed to read data from config file, checksum file %s is corrupt", digest);
        return LOAD_INVALID;
    }
    uint8_t expected[DIGEST_SIZE];
    memcpy(expected, g_load.data, DIGEST_SIZE);
    kiv_buffer_clear(&g_load);
    err = kiv_buffer_read_file(&g_load, entry, false);
    if (err != 0) {
        if (report)
            kiv_log("load_verified", KIV_LOG_ERROR, codes.read_entry, 0, err, "Failed to read data from config file %s",
                    entry);
        return LOAD_INVALID;
    }
    uint8_t actual[DIGEST_SIZE];
    kiv_system_sha1(g_load.data, g_load.size, actual);
    if (memcmp(actual, expected, DIGEST_SIZE) != 0) {
        if (report)
            kiv_log("load_verified", KIV_LOG_ERROR, codes.mismatch, 0, 0,
                    "Failed to read data from config file %s - checksum mismatch", entry);
        return LOAD_INVALID;
    }
    return LOAD_VALID;
}

// Reads and verifies D/etc/N into the load buffer; false when the entry is
// missing or invalid. Only a load under the shared lock removes an invalid
// entry (both files) or finishes a killed store: without it, a store of
// another program may be half way through its swap, and a good entry looks
// broken for a moment. Such a finding is read again under the lock, once
// that store is done, before anything is removed.
static bool load_verified(const char *dir, const char *name, const load_codes &codes)
{
    char *entry = jov_config_entry_file(dir, name);
    char *digest = jov_config_digest_file(dir, name);
    load_outcome found = LOAD_INVALID;
    if (!jov_system_holds_shared_lock())
        found = read_verified(entry, digest, codes, false);
    if (found == LOAD_INVALID) {
        // Nested when the caller holds it already.
        jov_shared_lock_attempt lock;
        if (!lock.held())
            kiv_log(__func__, KIV_LOG_WARNING, "JOV00131", 0, lock.err,
                    "Config entry %s looks invalid and the shared lock is not available: left as it is", entry);
        if (lock.held() && file_missing(digest))
            finish_killed_store(entry, digest);
        found = read_verified(entry, digest, codes, true);
        if (found == LOAD_INVALID && lock.held()) {
            remove_file(digest);
            remove_file(entry);
        }
    }
    if (found != LOAD_VALID)
        kiv_buffer_clear(&g_load);
    kiv_free(entry);
    kiv_free(digest);
    return found == LOAD_VALID;
}

const char *jov_config_load_string_entry_from(const char *dir, const char *name)
{
    if (!load_verified(dir, name, k_string_codes))
        return NULL;
    uint32_t n = g_load.size;
    if (n == 0 || (g_load.data[n - 1] != '\n' && g_load.data[n - 1] != '\0')) {
        kiv_buffer_append(&g_load, "", 1);
    } else if (g_load.data[n - 1] == '\n') {
        g_load.data[n - 1] = '\0';
    } else {
        char *text = (char *)g_load.data;
        size_t len = strlen(text);
        if (len > 0 && text[len - 1] == '\n')
            text[len - 1] = '\0';
    }
    return (const char *)g_load.data;
}

int32_t jov_config_load_binary_entry_from(const char *dir, const char *name, const uint8_t **bytes)
{
    if (!load_verified(dir, name, k_binary_codes))
        return -1;
    if (g_load.size > INT32_MAX) {
        kiv_buffer_clear(&g_load);
        return -1;
    }
    *bytes = g_load.data;
    return (int32_t)g_load.size;
}

const char *jov_config_load_string_entry(const char *name)
{
    for (int i = 0; g_base_dirs[i] != NULL; i++) {
        const char *text = jov_config_load_string_entry_from(g_base_dirs[i], name);
        if (text != NULL)
            return text;
    }
    return NULL;
}

int32_t jov_config_load_binary_entry(const char *name, const uint8_t **bytes)
{
    for (int i = 0; g_base_dirs[i] != NULL; i++) {
        int32_t n = jov_config_load_binary_entry_from(g_base_dirs[i], name, bytes);
        if (n >= 0)
            return n;
    }
    return -1;
}

const char *jov_config_load_shared_string_entry(const char *name)
{
    kiv_shared_lock_guard lock;
    return jov_config_load_string_entry_from(jov_config_get_shared_dir(), name);
}

int32_t jov_config_load_shared_binary_entry(const char *name, const uint8_t **bytes)
{
    kiv_shared_lock_guard lock;
    return jov_config_load_binary_entry_from(jov_config_get_shared_dir(), name, bytes);
}

bool jov_config_remove_entry_from(const char *dir, const char *name)
{
    char *entry = jov_config_entry_file(dir, name);
    char *digest = jov_config_digest_file(dir, name);
    bool digest_gone = remove_file(digest);
    bool entry_gone = remove_file(entry);
    kiv_free(entry);
    kiv_free(digest);
    return digest_gone && entry_gone;
}

bool jov_config_remove_entry(const char *name)
{
    bool ok = true;
    for (int i = 0; g_base_dirs[i] != NULL; i++)
        ok = jov_config_remove_entry_from(g_base_dirs[i], name) && ok;
    return ok;
}

bool jov_config_remove_shared_entry(const char *name)
{
    return jov_config_remove_entry_from(jov_config_get_shared_dir(), name);
}

// Narrows one file to its owner through a descriptor of the file itself: a
// check by path and a chmod by path would follow a link swapped in between
// to whatever it names. Only a plain file with no other name is ours to change.
static bool restrict_file(const char *path)
{
    int fd = kiv_path_open_own(AT_FDCWD, path, O_RDONLY, 0);
    if (fd < 0 && errno == ENOENT)
        return true;
    struct stat st;
    int err = 0;
    if (fd < 0)
        err = errno;
    else if (fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && fchmod(fd, st.st_mode & 0700) != 0))
        err = errno;
    if (fd >= 0)
        close(fd);
    if (err != 0)
        kiv_log("jov_config_restrict_entry", KIV_LOG_WARNING, "JOV00210", 0, err, "Unable to restrict access to %s",
                path);
    return err == 0;
}

bool jov_config_restrict_entry(const char *dir, const char *name)
{
    char *paths[] = {jov_config_entry_file(dir, name), jov_config_digest_file(dir, name)};
    bool narrowed = true;
    for (char *path : paths) {
        narrowed = restrict_file(path) && narrowed;
        kiv_free(path);
    }
    return narrowed;
}
