#pragma once

namespace kiv_control_proto { class config_input; }

// Applies a library configuration pushed by the controller (or stored by an
// earlier run): log level, log mode, ring size, compression level and host type,
// each unless a local setting overrides it. With `store`, the configuration is
// kept as the entry <instance_id>.kiv.conf and held for the check-in messages.
void kiv_config_update(const kiv_control_proto::config_input &input, bool store);

// The master captures crash dumps exactly while it logs at debug level. The
// kernel's own settings are saved in the shared directory while capture is on
// and put back when it goes off, at a clean exit, and at the first decision of
// the next start after a crash. One-shot commands never change them.
void update_crash_dump_mode(void);

// Until released, update_crash_dump_mode changes nothing: a program that may
// still be refused its start (a second master beside a running one) must not
// switch the host's settings, nor put them back at its exit. The release takes
// the decision the level calls for.
void kiv_config_hold_crash_dump_mode(void);
void kiv_config_release_crash_dump_mode(void);
