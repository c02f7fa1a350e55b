// Health reporting: status escalation, the level a report is logged at, item
// texts (code, error text, cut with "..." on a UTF-8 boundary) and the cap of
// 100 items with its count of dropped reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kiv_health.h"
#include "kiv_log.h"
#include "kiv_system.h"
#include "kiv_test_support.h"

namespace {

class HealthTest : public ::testing::Test {
protected:
    void SetUp() override { kiv_health_reset(); }
    void TearDown() override { kiv_health_reset(); }
};

struct ReportStep {
    int level;
    int expect_status;      // kiv_health::status after the report
    char expect_letter;     // level letter the record is logged with
    int expect_item_type;   // kiv_health::status_update_item_type of the new item
};

// One story: the status only ever rises, and every report is logged at the
// level of the status it leaves, whatever level it was made at.
const ReportStep kEscalation[] = {
    {KIV_LOG_INFO, kiv_health::STATUS_OK, 'I', kiv_health::INFO_UPDATE},
    {KIV_LOG_ERROR, kiv_health::STATUS_WARNING, 'W', kiv_health::WARNING_UPDATE},
    {KIV_LOG_TRACE, kiv_health::STATUS_WARNING, 'W', kiv_health::INFO_UPDATE},
    {KIV_LOG_CRITICAL, kiv_health::STATUS_ERROR, 'E', kiv_health::ERROR_UPDATE},
    {KIV_LOG_ERROR, kiv_health::STATUS_ERROR, 'E', kiv_health::WARNING_UPDATE},
    {KIV_LOG_INFO, kiv_health::STATUS_ERROR, 'E', kiv_health::INFO_UPDATE},
};

TEST_F(HealthTest, StatusRisesAndReportsAreLoggedAtTheStatusLevel)
{
    int n = 0;
    for (const ReportStep &step : kEscalation) {
        SCOPED_TRACE(n);
        KivLogCapture capture;
        kiv_health_report("health_story", step.level, "TST00010", 0, 0, "report %d", n);
        std::vector<KivLogRecord> logged = capture.find("TST00010");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].letter, step.expect_letter);
        EXPECT_EQ(logged[0].function, "health_story");
        EXPECT_EQ(logged[0].text, "report " + std::to_string(n));

        const kiv_health::status_update *status = kiv_health_get_status();
        EXPECT_EQ(status->status(), step.expect_status);
        ASSERT_EQ(status->item_size(), n + 1);
        EXPECT_EQ(status->item(n).type(), step.expect_item_type);
        EXPECT_EQ(status->item(n).details(), "TST00010 report " + std::to_string(n));
        n++;
    }
}

TEST_F(HealthTest, AnInfoReportAloneLeavesTheStatusOk)
{
    kiv_health_report(__func__, KIV_LOG_INFO, "TST00011", 0, 0, "fine");
    EXPECT_EQ(kiv_health_get_status()->status(), kiv_health::STATUS_OK);
    EXPECT_EQ(kiv_health_get_status()->item_size(), 1);
}

struct TextCase {
    const char *name;
    const char *code;
    int sock_err;
    int err;
    const char *message;
    std::string expect;
};

TEST_F(HealthTest, ItemTexts)
{
    const TextCase cases[] = {
        {"error number", "WEF00012", 0, ENOENT, "x",
         std::string("WEF00012 x: ") + kiv_system_strerror(ENOENT)},
        {"socket error number", "KIV00300", 1, ECONNREFUSED, "y",
         std::string("KIV00300 y: ") + kiv_system_strerror_net(ECONNREFUSED)},
        {"long code is cut to eight", "ABCDEFGHIJKL", 0, 0, "z", "ABCDEFGH z"},
        {"no code", "", 0, 0, "m", " m"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.name);
        kiv_health_report(__func__, KIV_LOG_ERROR, c.code, c.sock_err, c.err, "%s", c.message);
        EXPECT_EQ(std::string(kiv_health_last_item_text()), c.expect);
    }
    // The error text has the system's "(%d) %s" form.
    EXPECT_EQ(std::string(kiv_system_strerror(ENOENT)).rfind("(2) ", 0), 0u);
}

// True when `text` is well-formed UTF-8.
bool valid_utf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)text[i + k] & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

TEST_F(HealthTest, OverlongTextsEndInDotsOnACharacterBoundary)
{
    // "KIV00001 " is 9 bytes; each filler shifts where the cut at byte 1020
    // falls inside a multi-byte character.
    const char *fillers[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (const char *filler : fillers) {
        for (int pad = 0; pad < 4; pad++) {
            SCOPED_TRACE(std::string("filler bytes ") + std::to_string(strlen(filler)) + " pad " +
                         std::to_string(pad));
            std::string message(pad, 'p');
            while (message.size() < 2000)
                message += filler;
            std::string text = kiv_health_format("KIV00001", 0, 0, "%s", message.c_str());
            ASSERT_LE(text.size(), 1023u);
            ASSERT_GE(text.size(), 1023u - 3 - 4);   // at most one character (and its lead) dropped
            EXPECT_EQ(text.substr(text.size() - 3), "...");
            EXPECT_TRUE(valid_utf8(text)) << text.substr(text.size() - 12);
            // Everything before the dots is the start of the full text.
            std::string full = "KIV00001 " + message;
            EXPECT_EQ(full.compare(0, text.size() - 3, text, 0, text.size() - 3), 0);
        }
    }
    // An ASCII message cuts at exactly 1023 bytes.
    std::string ascii(2000, 'q');
    std::string text = kiv_health_format("KIV00001", 0, 0, "%s", ascii.c_str());
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text.substr(1020), "...");
    // A text of 1022 bytes fits and is not cut.
    std::string fits(1022 - 9, 'r');
    EXPECT_EQ(std::string(kiv_health_format("KIV00001", 0, 0, "%s", fits.c_str())), "KIV00001 " + fits);
}

TEST_F(HealthTest, ListIsCappedAndTheLastSlotCountsDroppedReports)
{
    for (int i = 0; i < 150; i++)
        kiv_health_report(__func__, KIV_LOG_ERROR, "TST00020", 0, 0, "report %d", i);
    const kiv_health::status_update *status = kiv_health_get_status();
    ASSERT_EQ(status->item_size(), 100);
    for (int i = 0; i < 99; i++)
        ASSERT_EQ(status->item(i).details(), "TST00020 report " + std::to_string(i));
    EXPECT_EQ(status->item(99).type(), kiv_health::INFO_UPDATE);
    EXPECT_EQ(status->item(99).details(), "KIV00601 skipped 50 kiv_health status updates");
    EXPECT_STREQ(kiv_health_last_item_text(), "KIV00601 skipped 50 kiv_health status updates");

    // Once a send went out the list starts again, and so does the count.
    kiv_health_reset();
    for (int i = 0; i < 101; i++)
        kiv_health_add_item(kiv_health::ERROR_UPDATE, "again");
    EXPECT_EQ(kiv_health_get_status()->item(99).details(),
              "KIV00601 skipped 1 kiv_health status updates");
}

TEST_F(HealthTest, ResetAndSetOk)
{
    kiv_health_report(__func__, KIV_LOG_CRITICAL, "TST00030", 0, 0, "bad");
    kiv_health_get_status()->set_timestamp(1234);

    kiv_health_set_ok();
    EXPECT_EQ(kiv_health_get_status()->status(), kiv_health::STATUS_OK);
    EXPECT_EQ(kiv_health_get_status()->item_size(), 1);
    EXPECT_STREQ(kiv_health_last_item_text(), "TST00030 bad");

    kiv_health_reset();
    const kiv_health::status_update *status = kiv_health_get_status();
    EXPECT_EQ(status->status(), kiv_health::STATUS_OK);
    EXPECT_TRUE(status->has_status());
    EXPECT_EQ(status->timestamp(), 0u);
    EXPECT_EQ(status->item_size(), 0);
    EXPECT_STREQ(kiv_health_last_item_text(), "");
}

}  // namespace
