#pragma once
#include <cstdint>

// Linux namespaces of other processes: open one, enter it on the calling
// thread, work, return with kiv_namespace_exit, close. setns is looked up at
// run time; without it opens fail softly and enters and exits do nothing.

enum kiv_namespace_type {
    KIV_NAMESPACE_CGROUP = 0,
    KIV_NAMESPACE_IPC = 1,
    KIV_NAMESPACE_NET = 2,
    KIV_NAMESPACE_MNT = 3,
    KIV_NAMESPACE_PID = 4,
    KIV_NAMESPACE_USER = 5,
    KIV_NAMESPACE_UTS = 6,
    KIV_NAMESPACE_INVALID = 7,
};

// Handle, held by value (also in arrays). Valid when id != 0, type <= 6,
// pid != 0 and descriptor != -1; an invalid one is {0, 7, 0, -1}.
struct kiv_namespace {
    uint32_t id;          // inode number of the namespace
    uint32_t type;        // kiv_namespace_type
    int32_t pid;          // process whose namespace it is
    int32_t descriptor;   // open namespace file
};

// Once per process: finds setns and keeps the process's own namespaces.
void kiv_namespace_init(void);
// Opens the namespace of that type of that process (under /host first);
// returns `out`, or NULL.
kiv_namespace *kiv_namespace_open(uint32_t type, int32_t pid, kiv_namespace *out);
// Moves the calling thread into the namespace; true also when there is
// nothing to do (NULL, no setns, type unsupported).
bool kiv_namespace_enter(const kiv_namespace *ns);
// Moves the calling thread back into the process's own namespace of that type.
// Any failure ends the process: the thread must not go on in a foreign one.
void kiv_namespace_exit(uint32_t type);
bool kiv_namespace_is_default(const kiv_namespace *ns);
// Closes and invalidates the handle; the result of close (0 for NULL, -1 for
// an invalid handle).
int kiv_namespace_close(kiv_namespace *ns);
// Sorts by id; with `close_duplicates`, keeps one handle per id (the last of
// each run), closes the others and compacts. Returns the new count.
uint32_t kiv_namespace_sort(kiv_namespace *handles, uint32_t count, bool close_duplicates);
// Binary search of a sorted array by id.
kiv_namespace *kiv_namespace_find(kiv_namespace *handles, uint32_t count, uint32_t id);
// Order by id (unsigned), for qsort and bsearch over kiv_namespace.
int namespace_id_compare(const void *a, const void *b);
