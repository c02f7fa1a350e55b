// The host metadata record: when it is rebuilt, what its checksum covers, what
// survives an unchanged rebuild, and when the master uploads it.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "../config/kiv_config_state_fixture.h"
#include "../proto/host_metadata.piqi.pb.h"
#include "kiv_dict.h"
#include "kiv_host_metadata.h"
#include "kiv_log.h"
#include "kiv_test_support.h"
#include "kiv_system.h"

namespace {

TEST(HostMetadataRules, StaleOnlyAfterTheWholeWindow)
{
    struct Case {
        int64_t built, now;
        bool stale;
    } cases[] = {
        {1000, 1000, false},
        {1000, 1300, false},   // 300 s old: still fresh
        {1000, 1301, true},
        {0, 301, true},
        {INT32_MAX - 100, (int64_t)INT32_MAX + 150, false},   // across 2038
        {INT32_MAX - 100, (int64_t)INT32_MAX + 201, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kiv_host_metadata_expired(c.built, c.now), c.stale) << c.built << " " << c.now;
}

TEST(HostMetadataRules, FailedBuildsBackOffUpToTheRecordsAge)
{
    const int64_t expect[] = {30, 30, 60, 120, 240, 300, 300};
    for (uint32_t failures = 0; failures < sizeof(expect) / sizeof(expect[0]); failures++)
        EXPECT_EQ(kiv_host_build_retry_delay(failures == 0 ? 1 : failures), expect[failures == 0 ? 0 : failures])
            << failures;
    EXPECT_EQ(kiv_host_build_retry_delay(UINT32_MAX), 300);
}

TEST(HostMetadataRules, UploadDueWhenChangedOrWhenTheTimeHasCome)
{
    uint8_t uploaded[20];
    memset(uploaded, 7, sizeof uploaded);
    std::string same((const char *)uploaded, 20);
    std::string other(20, '\x08');

    EXPECT_EQ(kiv_host_next_upload_time(1000, 0), 4600);
    EXPECT_EQ(kiv_host_next_upload_time(1000, 7199), 11799);
    EXPECT_EQ(kiv_host_next_upload_time(1000, 7200), 4600);

    EXPECT_FALSE(kiv_host_upload_due(4599, 4600, same, uploaded));
    EXPECT_TRUE(kiv_host_upload_due(4600, 4600, same, uploaded));
    EXPECT_TRUE(kiv_host_upload_due(4599, 4600, other, uploaded));
    EXPECT_TRUE(kiv_host_upload_due(4599, 4600, same.substr(0, 19), uploaded));

    // An upload shortly before 2038 sets the next one past it; a 32-bit time
    // would wrap negative and make every later check-in upload again.
    int64_t now = (int64_t)INT32_MAX - 1000;
    int64_t next = kiv_host_next_upload_time(now, 0);
    EXPECT_GT(next, (int64_t)INT32_MAX);
    EXPECT_FALSE(kiv_host_upload_due(now + 10, next, same, uploaded));
    EXPECT_TRUE(kiv_host_upload_due(next, next, same, uploaded));
}

class HostMetadataTest : public KivConfigStateTest {
protected:
    kiv_config_state *st = nullptr;
    void SetUp() override
    {
        st = configure();
        kiv_host_invalidate_metadata();
    }
    void TearDown() override { kiv_config_set_mode(KIV_MODE_AGENT); }

    // The record, released again at once.
    host_metadata::metadata current(bool at_once = false)
    {
        host_metadata::metadata copy;
        host_metadata::metadata *record = kiv_host_get_metadata(at_once);
        if (record != nullptr) {
            copy.CopyFrom(*record);
            kiv_host_unlock_metadata();
        }
        return copy;
    }

    // The record after a build whose source fails (no descriptor left for
    // the interface query).
    host_metadata::metadata current_after_failed_build(bool at_once = false)
    {
        struct rlimit saved;
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        int lowest = dup(0);
        EXPECT_GE(lowest, 0);
        close(lowest);
        struct rlimit tight = saved;
        tight.rlim_cur = (rlim_t)lowest;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        host_metadata::metadata kept = current(at_once);
        setrlimit(RLIMIT_NOFILE, &saved);
        return kept;
    }
};

TEST_F(HostMetadataTest, LocalModeHasNoRecord)
{
    kiv_config_set_mode(KIV_MODE_LOCAL);
    EXPECT_FALSE(kiv_host_fetch_metadata());
    EXPECT_EQ(kiv_host_get_metadata(true), nullptr);
}

TEST_F(HostMetadataTest, DocumentKeysInOrderAndChecksumOverUuidAndDocument)
{
    st->host_uuid = (char *)"4f5a0c1e-0000-4000-8000-000000000001";
    host_metadata::metadata record = current();
    ASSERT_TRUE(record.IsInitialized());
    EXPECT_EQ(record.host_uuid(), st->host_uuid);

    std::string keys;
    for (const kiv_dict::elem &e : record.data().elem())
        keys += e.key() + " ";
    // The sandbox's addresses sit on loopback; the stand-ins of the metadata
    // services there are link-local, so only local address keys may appear.
    EXPECT_EQ(keys.substr(0, 45), "version os_type os_details host_type is_role ");
    EXPECT_EQ(keys.substr(keys.size() - 51), "local_hostname total_mem_mb num_logical_processors ");
    EXPECT_EQ(keys.find("public_"), std::string::npos);
    EXPECT_EQ(record.data().elem(0).value().str(), "1");
    EXPECT_EQ(record.data().elem(1).value().str(), "unix");
    EXPECT_EQ(record.data().elem(3).value().str(), "unknown");
    EXPECT_FALSE(record.data().elem(4).value().b());   // a host, not a role

    host_metadata::metadata content;
    content.set_host_uuid(record.host_uuid());
    content.mutable_data()->CopyFrom(record.data());
    std::string bytes;
    content.SerializePartialToString(&bytes);
    uint8_t digest[20];
    ASSERT_EQ(kiv_system_sha1(bytes.data(), bytes.size(), digest), 0);
    EXPECT_EQ(record.data_checksum(), std::string((const char *)digest, 20));
    EXPECT_NEAR((double)record.timestamp(), (double)time(NULL), 5);
    st->host_uuid = nullptr;
}

TEST_F(HostMetadataTest, RoleWithoutUuidAndOtherInstanceTypes)
{
    st->host_uuid = (char *)"4f5a0c1e-0000-4000-8000-000000000001";
    st->role_instance_uuid = (char *)"4f5a0c1e-0000-4000-8000-000000000002";
    const kiv_dict::dict doc = current().data();
    EXPECT_EQ(doc.elem(4).key(), "is_role");
    EXPECT_TRUE(doc.elem(4).value().b());

    st->host_uuid = nullptr;
    st->role_instance_uuid = nullptr;
    kiv_host_invalidate_metadata();
    host_metadata::metadata unregistered = current();
    EXPECT_FALSE(unregistered.has_host_uuid());
    EXPECT_EQ(kiv_dict_find(&unregistered.data(), "is_role", false), nullptr);
}

TEST_F(HostMetadataTest, UnchangedRebuildKeepsTheUploadStatusAChangedOneDropsIt)
{
    host_metadata::metadata *record = kiv_host_get_metadata(false);
    ASSERT_NE(record, nullptr);
    std::string checksum = record->data_checksum();
    record->mutable_transport_status()->set_request_error(22);
    record->mutable_transport_status()->set_response_code(0);
    kiv_host_unlock_metadata();
    EXPECT_FALSE(kiv_host_metadata_stale());

    kiv_host_invalidate_metadata();
    EXPECT_TRUE(kiv_host_metadata_stale());
    host_metadata::metadata again = current();
    EXPECT_EQ(again.data_checksum(), checksum);
    ASSERT_TRUE(again.has_transport_status());
    EXPECT_EQ(again.transport_status().request_error(), 22);

    st->host_uuid = (char *)"4f5a0c1e-0000-4000-8000-000000000003";
    kiv_host_invalidate_metadata();
    host_metadata::metadata changed = current();
    EXPECT_NE(changed.data_checksum(), checksum);
    EXPECT_FALSE(changed.has_transport_status());
    st->host_uuid = nullptr;
}

// A source that fails leaves the previous record in place, and the periodic
// rebuild does not try the whole build again at once: a build holds the
// process-wide mutex through its sources' waits.
TEST_F(HostMetadataTest, AFailedBuildKeepsTheRecordAndWaitsBeforeTheNextTry)
{
    host_metadata::metadata before = current();
    ASSERT_TRUE(before.has_data_checksum());
    kiv_host_invalidate_metadata();
    {
        KivLogCapture log;
        host_metadata::metadata kept = current_after_failed_build();
        EXPECT_TRUE(log.has("KIV00704", KIV_LOG_ERROR)) << log.raw();
        EXPECT_EQ(kept.data_checksum(), before.data_checksum());
        EXPECT_EQ(kept.timestamp(), before.timestamp());
    }
    EXPECT_TRUE(kiv_host_metadata_stale());
    {
        KivLogCapture log;
        host_metadata::metadata again = current();
        EXPECT_EQ(again.data_checksum(), before.data_checksum());
        EXPECT_FALSE(log.has("KIV00704"));
        EXPECT_FALSE(log.has("KIV00705"));   // no build was tried
    }
    // A direct build (print-metadata) is not held back, and its success ends
    // the back-off.
    EXPECT_TRUE(kiv_host_fetch_metadata());
    EXPECT_FALSE(kiv_host_metadata_stale());
}

// A registration stores the host UUID and asks for a new record: the hello
// that follows must carry it even while a failed build's back-off runs, and
// so must the reply to the controller's request.
TEST_F(HostMetadataTest, ARecordAskedForAtOnceIsBuiltInAFailedBuildsBackOff)
{
    host_metadata::metadata before = current();
    ASSERT_TRUE(before.has_data_checksum());
    EXPECT_FALSE(before.has_host_uuid());
    kiv_host_invalidate_metadata();
    current_after_failed_build();
    EXPECT_TRUE(kiv_host_metadata_stale());

    st->host_uuid = (char *)"4f5a0c1e-0000-4000-8000-000000000004";
    kiv_host_invalidate_metadata();
    EXPECT_FALSE(current().has_host_uuid());   // the periodic rebuild waits
    {
        KivLogCapture log;
        host_metadata::metadata now = current(true);
        EXPECT_TRUE(log.has("KIV00705")) << log.raw();
        EXPECT_EQ(now.host_uuid(), st->host_uuid);
        EXPECT_NE(now.data_checksum(), before.data_checksum());
    }
    EXPECT_FALSE(kiv_host_metadata_stale());
    // A fresh record is not built again for the asking.
    {
        KivLogCapture log;
        current(true);
        EXPECT_FALSE(log.has("KIV00705"));
    }
    st->host_uuid = nullptr;
}

TEST_F(HostMetadataTest, OnlyTheMasterUploadsAndOnlyAnEnabledType)
{
    host_metadata::metadata *record = kiv_host_get_metadata(false);
    ASSERT_NE(record, nullptr);
    record->mutable_transport_status()->set_request_error(5);

    st->is_master = 0;
    EXPECT_TRUE(kiv_host_send_metadata(record));
    EXPECT_TRUE(record->has_transport_status());   // nothing was tried

    // No transport configuration: "hostmeta" is not enabled.
    st->is_master = 1;
    EXPECT_TRUE(kiv_host_send_metadata(record));
    EXPECT_FALSE(record->has_transport_status());
    kiv_host_unlock_metadata();
    EXPECT_TRUE(kiv_host_send_metadata(nullptr));
}

}  // namespace
