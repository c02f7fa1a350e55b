#pragma once
#include <cstdint>
#include <string>

// The process-wide host metadata record: a document of host facts, addresses,
// host names (and, with their sources, cloud and container facts), with the
// SHA-1 of its content and the time of its build. Only the agent and remote
// modes have one. Everything here is guarded by the process-wide mutex.

namespace host_metadata {
class metadata;
}

// A record older than this is rebuilt at its next use.
#define KIV_HOST_METADATA_MAX_AGE 300
// Data type of the upload to the ingestion endpoints.
#define KIV_HOST_METADATA_TYPE "hostmeta"

// Builds the record now; false (the previous record kept) when a source fails
// or outside the agent and remote modes.
bool kiv_host_fetch_metadata(void);
// The record, rebuilt first when stale, returned with the process-wide mutex
// held: release it with kiv_host_unlock_metadata. NULL (mutex not held) when
// there never was a successful build, or outside the agent and remote modes.
// After a failed build a stale record is rebuilt only once the back-off has
// passed, unless `at_once` (a registration's hello, the controller's request).
host_metadata::metadata *kiv_host_get_metadata(bool at_once);
void kiv_host_unlock_metadata(void);
// The next kiv_host_get_metadata rebuilds.
void kiv_host_invalidate_metadata(void);
bool kiv_host_metadata_stale(void);
// The record in protobuf text format on standard output.
void kiv_host_print_metadata(void);
// The master uploads the record as "hostmeta" when its checksum changed or the
// next upload time has come; true when nothing needed doing or it went out.
bool kiv_host_send_metadata(host_metadata::metadata *record);

// The rules behind the calls above, on explicit times (seconds since the epoch).
// Built at `timestamp`, the record is stale at `now`.
bool kiv_host_metadata_expired(int64_t timestamp, int64_t now);
// Seconds to wait before the next build after `failures` failed builds in a row.
int64_t kiv_host_build_retry_delay(uint32_t failures);
// The upload after one at `now`: 1 to 3 hours later (`random` >= 0 spreads them).
int64_t kiv_host_next_upload_time(int64_t now, int random);
// An upload is due at `now` unless the checksum is the one last uploaded and
// the next upload time has not come.
bool kiv_host_upload_due(int64_t now, int64_t next_upload, const std::string &checksum,
                         const uint8_t uploaded_digest[20]);
