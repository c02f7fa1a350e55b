/*
 * Works on namespaces through handles that jov_namespace_open fills and jov_namespace_close ends;
 * jov_namespace_init comes before both.
 */
#pragma once
#include <cstdint>

#include "kiv_namespace.h"

// Linux side of kiv_namespace_*.
void jov_namespace_init(void);
kiv_namespace *jov_namespace_open(uint32_t type, int32_t pid, kiv_namespace *out);
bool jov_namespace_enter(const kiv_namespace *ns);
void jov_namespace_exit(uint32_t type);
bool jov_namespace_is_default(const kiv_namespace *ns);
int jov_namespace_close(kiv_namespace *ns);
