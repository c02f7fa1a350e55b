#pragma once

// The ECS task-metadata endpoint: whether the agent runs in a Fargate task,
// the connection to the endpoint, and the task document as host keys and
// container entries.

namespace kiv_dict {
class dict;
}
struct kiv_buffer;
struct kiv_http_conn;

// True when a task-metadata endpoint answered with a task whose launch type
// is absent or "fargate"; the endpoint is then kept for the process.
bool kiv_container_is_fargate(void);
// The fetch parameters of the kept endpoint (the texts belong to this
// module); false when there is none.
bool kiv_container_get_ecs_task_meta_conn(kiv_http_conn *conn);
// Adds the task's facts, its containers and the addresses to the document.
bool kiv_container_fetch_ecs_task_metadata(kiv_dict::dict *doc);
// The task document of the endpoint's reply (NUL-terminated) without the
// host's own facts: the task's keys and its containers into `doc`, the
// addresses it gives appended to `lists` (KIV_ADDR_LISTS buffers), its MAC
// addresses to `macs`. False when the reply is no JSON document.
bool kiv_container_apply_ecs_task(const char *reply, kiv_dict::dict *doc, kiv_buffer *lists, kiv_buffer *macs);
// Forgets the kept endpoint (the next probe looks again).
void kiv_container_clear_ecs_endpoint(void);
