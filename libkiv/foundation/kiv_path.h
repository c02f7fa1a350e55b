#pragma once
#include <cstdint>
#include <sys/types.h>
#include <cwchar>

// Results are errno values (0 for success) unless stated otherwise.
void kiv_path_split(const char *path, char **dir, char **base);
void jov_path_split(const char *path, char **dir, char **base);
void kiv_path_split_w(const wchar_t *path, wchar_t **dir, wchar_t **base);
void jov_path_split_w(const wchar_t *path, wchar_t **dir, wchar_t **base);
int jov_path_make_dirs(char *path);
int kiv_path_mkdir_p(const char *path);
int jov_path_mkdir_p(const char *path);
int kiv_path_mkdir_p_w(const wchar_t *path);
int jov_path_mkdir_p_w(const wchar_t *path);
bool kiv_path_dir_exists(const char *path);
bool jov_path_dir_exists(const char *path);
bool kiv_path_dir_exists_w(const wchar_t *path);
bool jov_path_dir_exists_w(const wchar_t *path);
int kiv_path_make_parent(const char *path);
int kiv_path_make_parent_w(const wchar_t *path);
// Opens the directory that holds `path` (*dirfd, close-on-exec), creating what
// is missing when `create`. Below `root`, a directory that `path` lies in and
// that is taken as it is, every directory is entered on its own and never
// followed when it is a symbolic link (ELOOP); ".." there is refused (EINVAL).
// A path outside `root` (or `root` NULL) gets its directory opened as it is.
int kiv_path_open_parent(const char *path, const char *root, bool create, int *dirfd);
// Opens `name` in `dirfd` (or AT_FDCWD) as a file of our own: never through a
// symbolic link (ELOOP) and never a file with another name elsewhere (EMLINK),
// whose content or mode would change with ours; O_TRUNC happens only once
// that is known. A descriptor (close-on-exec), or -1 with errno.
int kiv_path_open_own(int dirfd, const char *name, int flags, mode_t mode);
// Writes a whole file, created with `mode` (less the umask) from the start;
// the bytes go to a temporary file in the same directory that is renamed into
// place, so a crash or a failed write never leaves a partial file.
int kiv_path_write_file(const void *bytes, uint32_t length, const char *path, bool text, mode_t mode);
// The first half of kiv_path_write_file: the bytes written and synced to a new
// temporary file beside `path`, whose name (kiv_free it) the caller renames
// into place or unlinks. Nothing is left behind on a failure.
int kiv_path_write_temp(const void *bytes, uint32_t length, const char *path, mode_t mode, char **tmp_path);
// The temporary files of `path` that writes left when they were killed
// ("<path>." and six letters or digits): their paths (NULL-terminated;
// kiv_path_free_list it), or removed (the number removed). Removing is only
// for a file whose writers are serialised, so that none of them is in flight.
char **kiv_path_list_temps(const char *path);
void kiv_path_free_list(char **list);
int kiv_path_remove_temps(const char *path);
int kiv_path_copy_file(const char *source, const char *target);
int kiv_path_check_file_a(const char *path, const uint8_t expected_sha1[20]);
// The same for an open file, read from where its offset is: 0 when its bytes
// have the digest, EINVAL when not, the errno of a failed read.
int kiv_path_check_fd(int fd, const uint8_t expected_sha1[20]);
bool kiv_system_restrict_access(const char *path);
bool jov_system_restrict_access(const char *path);
bool kiv_system_rename(const char *old_path, const char *new_path);
bool jov_system_rename(const char *old_path, const char *new_path);
