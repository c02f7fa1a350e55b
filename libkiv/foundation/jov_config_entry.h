#pragma once
#include <cstdint>
#include <sys/types.h>

// Configuration entries: a file <dir>/etc/<name> and beside it <name>.sha1 with
// the 20-byte binary SHA-1 of the entry's content. A load that finds the digest
// missing, wrongly sized or not matching treats the entry as absent and deletes
// both files, unless the digest is missing because a store was killed while it
// moved its complete new files into place: that store is then finished. Only a
// load under the shared system lock deletes or finishes anything: a load
// without it that finds an entry invalid takes the lock (waiting for a store
// of another process to end) and reads it again first; when the lock cannot
// be had, the entry is left as it is (JOV00131) and reported absent.
// Entries live in the shared directory or in the base directories (the first
// one receives stores; loads search the whole list in order).

// The product words whose per-mode directories are searched, in their order.
enum { JOV_CONFIG_PRODUCT_COUNT = 5 };
extern const char *const jov_config_product_words[JOV_CONFIG_PRODUCT_COUNT];

// At most this many base directories; a list has one more slot for its NULL.
enum { JOV_CONFIG_MAX_BASE_DIRS = 7 };

// Fills `list` (JOV_CONFIG_MAX_BASE_DIRS + 1 slots, NULL-terminated; entries are
// kiv_strdup copies owned by the caller) unless it already holds a directory
// (a root directory from the command line), and points an empty or NULL
// `*shared_dir` at the built-in shared directory. The mode word is "agent",
// "local", "remote" or "unknown". The resulting directories become the ones
// that every entry operation below uses.
void jov_config_find_base_dirs(char **list, const char **shared_dir, const char *installer_product,
                               const char *mode_word);

// Sets the directories the entry operations use (copies are kept). Before any
// call the shared directory is the built-in one and there is no base directory.
void jov_config_set_dirs(const char *const *base_dirs, const char *shared_dir);
const char *jov_config_get_shared_dir(void);
// The first base directory, or the empty string when there is none.
const char *jov_config_get_base_dir(void);
// NULL-terminated list of the base directories.
const char *const *jov_config_get_base_dirs(void);

// Newly allocated paths (kiv_free them).
char *jov_config_entry_file(const char *dir, const char *name);    // <dir>/etc/<name>
char *jov_config_digest_file(const char *dir, const char *name);   // <dir>/etc/<name>.sha1
char *jov_config_shared_entry_path(const char *name);              // in the shared directory
char *jov_config_entry_path(const char *name);                     // in the first base directory

// Stores write the new entry and its digest to temporary files first; only
// when both are on disk is the old digest removed and the two renamed into
// place (entry, then digest). A store ends with the old entry and digest or
// with the new ones, never with neither: a failure before the swap leaves the
// old pair as it was, and one during it puts the old pair back (JOV00132 when
// even that fails: the next load then finishes the old store or the new one).
// A directory squatting on the digest's name is moved aside to a temporary
// name of the digest, not deleted, so that the new pair can go in. Stores into the base
// directories fail (logged) when there is no base directory. A store holds the
// shared system lock while it works (when the process can take it), so that
// stores of one entry never interleave and no load under the lock sees one
// half done; only a store under the lock sweeps the temporary files that
// killed stores of the entry left.
bool jov_config_store_string_entry(const char *name, const char *text);
bool jov_config_store_binary_entry(const char *name, const void *bytes, int32_t length);
bool jov_config_store_shared_string_entry(const char *name, const char *text);
bool jov_config_store_shared_binary_entry(const char *name, const void *bytes, int32_t length);
// A string entry in the first base directory that holds a secret (a proxy
// URL with its password): created readable by its owner only, digest too.
bool jov_config_store_secret_string_entry(const char *name, const char *text);
// The store behind the four above, for any directory and with the files'
// creation mode (0600 for secrets such as the API key: never readable by others,
// not even for a moment). A string entry (binary false) gets a newline appended
// unless it is empty or already ends in one. An empty directory fails.
bool jov_config_store_entry(const char *dir, const char *name, const void *bytes, int32_t length,
                            bool binary, mode_t mode);

// Loads return text or bytes inside one process-wide load buffer, valid until
// the next load of any entry: copy them before loading another. String loads
// give NULL, binary loads -1 when the entry is absent or invalid.
const char *jov_config_load_string_entry_from(const char *dir, const char *name);
int32_t jov_config_load_binary_entry_from(const char *dir, const char *name, const uint8_t **bytes);
const char *jov_config_load_string_entry(const char *name);
int32_t jov_config_load_binary_entry(const char *name, const uint8_t **bytes);
// Shared loads take the shared system lock for the whole load.
const char *jov_config_load_shared_string_entry(const char *name);
int32_t jov_config_load_shared_binary_entry(const char *name, const uint8_t **bytes);

// Removes the digest, then the entry; a missing file counts as removed.
bool jov_config_remove_entry_from(const char *dir, const char *name);
bool jov_config_remove_entry(const char *name);          // from every base directory
bool jov_config_remove_shared_entry(const char *name);

// Narrows an entry of `dir` that holds a secret, and its digest (the SHA-1 of
// a short secret gives it away), to their owner when an older version left
// them readable by others. Absent files are left absent; a link or a file
// with another name elsewhere is left alone, since what it leads to is not
// ours to change. False (logged) when one could not be narrowed.
bool jov_config_restrict_entry(const char *dir, const char *name);
