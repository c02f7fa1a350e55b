/*
 * Hands the opening, entering, leaving and closing of Linux namespaces to the jov_ functions, and
 * adds sorting and searching of handle arrays by id. Sort and search share namespace_id_compare,
 * so an array must be sorted before kiv_namespace_find is used on it.
 */
#include "kiv_namespace.h"

#include <cstdlib>

#include "jov_namespace.h"
#include "kiv_log.h"

void kiv_namespace_init(void)
{
    jov_namespace_init();
}

kiv_namespace *kiv_namespace_open(uint32_t type, int32_t pid, kiv_namespace *out)
{
    return jov_namespace_open(type, pid, out);
}

bool kiv_namespace_enter(const kiv_namespace *ns)
{
    return jov_namespace_enter(ns);
}

void kiv_namespace_exit(uint32_t type)
{
    jov_namespace_exit(type);
}

bool kiv_namespace_is_default(const kiv_namespace *ns)
{
    return jov_namespace_is_default(ns);
}

int kiv_namespace_close(kiv_namespace *ns)
{
    return jov_namespace_close(ns);
}

int namespace_id_compare(const void *a, const void *b)
{
    uint32_t x = ((const kiv_namespace *)a)->id;
    uint32_t y = ((const kiv_namespace *)b)->id;
    // Compared rather than subtracted: 3000000000 - 1 does not fit in an int and could come out
    // negative.
    return x < y ? -1 : x > y ? 1 : 0;
}

uint32_t kiv_namespace_sort(kiv_namespace *handles, uint32_t count, bool close_duplicates)
{
    if (handles == NULL || count == 0)
        return 0;
    qsort(handles, count, sizeof *handles, namespace_id_compare);
    if (!close_duplicates)
        return count;
    uint32_t kept = 0;
    // With ids 5, 5, 9 the first 5 is closed, the second goes to slot 0 and 9 to slot 1; 2 is
    // returned, and slots from there on hold stale copies.
    for (uint32_t i = 0; i < count; i++) {
        if (i + 1 < count && handles[i + 1].id == handles[i].id) {
            // Not the last of its run: the last one is kept.
            kiv_log(__func__, KIV_LOG_DEBUG, "KIV01500", 0, 0, "Closing duplicate namespace %llu handle of pid %d",
                    (unsigned long long)handles[i].id, handles[i].pid);
            kiv_namespace_close(&handles[i]);
            continue;
        }
        handles[kept++] = handles[i];
    }
    return kept;
}

kiv_namespace *kiv_namespace_find(kiv_namespace *handles, uint32_t count, uint32_t id)
{
    if (handles == NULL || count == 0)
        return NULL;
    // The comparison reads the id alone; the other fields are filler.
    kiv_namespace key = {id, KIV_NAMESPACE_INVALID, 0, -1};
    return (kiv_namespace *)bsearch(&key, handles, count, sizeof *handles, namespace_id_compare);
}
