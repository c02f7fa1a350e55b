/*
 * Tests the logger and its four outputs: standard error, the embedded ring, syslog datagrams and a
 * local file. Most ring tests empty the ring with fresh_ring, write with log_text, and read back
 * through peek, which takes the pending bytes, has parse_records check their framing and rolls the
 * take back. The logger's configuration is shared by the whole process, so the fixture restores a
 * plain standard error setup after each test. A take has to be ended with kiv_log_end_take even
 * when it found nothing, and is then committed or rolled back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <fcntl.h>
#include <netdb.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kiv_lock.h"
#include "kiv_log.h"
#include "kiv_system.h"
#include "kiv_test_support.h"

namespace {

// One record of the embedded ring after parsing. Its bytes are a 4-byte length that counts the
// whole record, a 4-byte time, the text, and 1 to 4 NULs that fill it up to a multiple of four. A
// text of 30 bytes gives 8 + 32 = 40, with 2 NULs.
struct Record {
    uint32_t length;
    uint32_t time;
    std::string text;
    uint32_t nul_count;
};

uint32_t be32(const uint8_t *p)
{
    // The bytes are widened before the shift: as plain ints, a first byte of 128 or more shifted
    // by 24 would not fit a signed int.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Splits the concatenated pieces of a take into records, checking the frame.
std::vector<Record> parse_records(const std::string &bytes)
{
    std::vector<Record> out;
    size_t at = 0;
    while (at < bytes.size()) {
        // EXPECT only notes the failure and goes on, so the break below is still needed to keep
        // be32 from reading past the end.
        EXPECT_GE(bytes.size() - at, 8u);
        if (bytes.size() - at < 8)
            break;
        const uint8_t *p = (const uint8_t *)bytes.data() + at;
        Record r;
        r.length = be32(p);
        r.time = be32(p + 4);
        EXPECT_EQ(r.length % 4, 0u);
        EXPECT_LE(r.length, 1024u);
        EXPECT_LE(at + r.length, bytes.size());
        // 12 is the least a record can have: the 8-byte header and an empty text padded to 4. The
        // check also stops a length of 0, with which the loop would never advance.
        if (r.length < 12 || at + r.length > bytes.size())
            break;
        // Reads up to the first NUL. What is left of the record then counts as padding, and the
        // loop below requires each of those bytes to be zero.
        r.text = std::string((const char *)p + 8);
        r.nul_count = r.length - 8 - (uint32_t)r.text.size();
        for (uint32_t i = 8 + (uint32_t)r.text.size(); i < r.length; i++)
            EXPECT_EQ(p[i], 0) << "padding must be zero";
        out.push_back(r);
        at += r.length;
    }
    return out;
}

// Takes the pending records without committing.
std::vector<Record> peek(bool *two_pieces = nullptr)
{
    // Left unset because the take fills them on both outcomes; the sizes are 0 when nothing is
    // pending.
    const uint8_t *a, *b;
    uint32_t na, nb;
    bool any = kiv_log_take_embedded(&a, &na, &b, &nb);
    std::string bytes;
    if (any) {
        // The older piece comes first; the second is only there when the records wrap around the
        // end of the ring. Both point into the ring, so they are copied before the take ends and
        // writers may go on.
        bytes.append((const char *)a, na);
        if (nb > 0)
            bytes.append((const char *)b, nb);
    }
    kiv_log_end_take();
    // Puts the records back as pending, so a test can peek again and see them together with later
    // ones.
    kiv_log_rollback_embedded();
    if (two_pieces != nullptr)
        *two_pieces = nb > 0;
    return parse_records(bytes);
}

std::vector<std::string> texts(const std::vector<Record> &records)
{
    // Leaves out times and lengths, which vary from run to run, so that tests can compare with
    // fixed lists.
    std::vector<std::string> out;
    for (const Record &r : records)
        out.push_back(r.text);
    return out;
}

std::string prefix(const char *code, char letter, const char *func)
{
    // The head of a line without its date, as the ring stores it: program name and pid, then the
    // code with the level letter directly behind it, then the function in brackets.
    return std::string(kiv_system_get_program_name()) + "[" + std::to_string(getpid()) + "]: " + code + letter +
           " [" + func + "] ";
}

kiv_log_config make_config(uint32_t mode, uint32_t ring = 65536, const char *file = nullptr)
{
    // Zeroed first, so file_mbytes and the syslog fields are 0 unless a test sets them. Only the
    // file's pointer is stored here: the caller's string has to live as long as the config is
    // used.
    kiv_log_config c = {};
    c.level = KIV_LOG_DEBUG;
    c.to_stderr = 0;
    c.mode = mode;
    c.max_buffer_size = ring;
    c.file = file;
    return c;
}

// A fresh, empty embedded ring of the given size.
void fresh_ring(uint32_t size = 65536)
{
    // The detour through stderr mode is what empties the ring. Configuring the embedded mode again
    // directly keeps the pending records, even with another size.
    kiv_log_config c = make_config(KIV_LOG_MODE_STDERR);
    kiv_log_configure(&c);
    c = make_config(KIV_LOG_MODE_EMBED, size);
    kiv_log_configure(&c);
}

void log_text(const char *text)
{
    // The text goes through %s, so a percent sign in it is not read as a format. line_of repeats
    // this code, letter and function: change both together.
    kiv_log("f", KIV_LOG_INFO, "KIV00001", 0, 0, "%s", text);
}

std::string line_of(const char *text)
{
    return prefix("KIV00001", 'I', "f") + text;
}

class KivLog : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Also drops what a test left in the ring and takes its local file out of the
        // configuration, before the next test runs.
        kiv_log_config c = make_config(KIV_LOG_MODE_STDERR);
        c.level = KIV_LOG_INFO;
        c.to_stderr = 1;
        kiv_log_configure(&c);
    }
};

TEST_F(KivLog, StderrLineCarriesDateCodeLevelFunctionAndErrno)
{
    KivLogCapture cap(KIV_LOG_DEBUG);
    kiv_log("do_thing", KIV_LOG_ERROR, "KIV00094", 0, 2, "Cannot open %s", "x.conf");
    const auto &recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].code, "KIV00094");
    EXPECT_EQ(recs[0].letter, 'E');
    EXPECT_EQ(recs[0].function, "do_thing");
    // The errno argument of 2 adds a colon, the number and the system's message behind the
    // formatted text. The other tests pass 0, which adds nothing.
    EXPECT_EQ(recs[0].text, "Cannot open x.conf: (2) " + std::string(strerror(2)));
    // "%b %d %H:%M:%S %Y " in front of the line.
    EXPECT_TRUE(std::regex_search(recs[0].line, std::regex(R"(^[A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4} libkiv\[)")))
        << recs[0].line;
}

TEST_F(KivLog, LevelLettersAndFiltering)
{
    struct Case {
        int current, level;
        bool shown;
        char letter;
    };
    // A record is shown when its level is not above the current one: 5 is dropped at 4 and shown
    // at 5. Level 0 therefore passes as well, and 0 and 7, which have no letter of their own, are
    // marked U.
    const Case cases[] = {
        {4, 1, true, 'C'}, {4, 2, true, 'E'}, {4, 3, true, 'W'}, {4, 4, true, 'I'},
        {4, 5, false, 0},  {5, 5, true, 'T'}, {6, 6, true, 'D'}, {7, 7, true, 'U'},
        {6, 0, true, 'U'}, {1, 2, false, 0},
    };
    for (const Case &c : cases) {
        KivLogCapture cap(c.current);
        kiv_log("f", c.level, "KIV00002", 0, 0, "level %d", c.level);
        const auto &recs = cap.records();
        ASSERT_EQ(recs.size(), c.shown ? 1u : 0u) << "level " << c.level << " at " << c.current;
        if (c.shown) {
            EXPECT_EQ(recs[0].letter, c.letter) << "level " << c.level;
        }
    }
}

TEST_F(KivLog, AnAlwaysRecordPassesEveryLevelWithItsOwnLetter)
{
    for (int current = KIV_LOG_CRITICAL; current <= KIV_LOG_DEBUG; current++) {
        KivLogCapture cap(current);
        kiv_log("f", KIV_LOG_WARNING, "KIV00002", 0, 0, "filtered");
        kiv_log_always("g", KIV_LOG_WARNING, "KIV00003", "always %d", current);
        const auto &recs = cap.records();
        // At levels 1 and 2 the ordinary warning is filtered and only the second record remains;
        // from 3 on both appear. The kiv_log_always record is written last, so back() finds it in
        // either case.
        ASSERT_EQ(recs.size(), current >= KIV_LOG_WARNING ? 2u : 1u) << "at " << current;
        EXPECT_EQ(recs.back().code, "KIV00003");
        EXPECT_EQ(recs.back().letter, 'W');
        EXPECT_EQ(recs.back().function, "g");
        EXPECT_EQ(recs.back().text, "always " + std::to_string(current));
    }
}

TEST_F(KivLog, ControlAndHighBytesAreReplaced)
{
    KivLogCapture cap;
    // The literal is split because a hex escape takes in every hex digit that follows: the c after
    // \xC3 and the e after \x7f would become part of the number. Newline, tab and carriage return
    // turn into blanks, the other bytes into question marks.
    kiv_log("f", KIV_LOG_INFO, "KIV00003", 0, 0, "a\nb\xC3" "c\td\x7f" "e\x01" "f\r");
    ASSERT_EQ(cap.records().size(), 1u) << cap.raw();
    EXPECT_EQ(cap.records()[0].text, "a b?c d?e?f ");
}

TEST_F(KivLog, FailedFormattingCountsAsNothingInEverySink)
{
    // A lone surrogate cannot be converted in any locale: the conversion fails
    // after "raw\nbytes " was already formatted.
    const wchar_t bad[] = {(wchar_t)0xD800, 0};
    struct Case {
        int err;
        std::string tail;
    };
    const Case cases[] = {{0, ""}, {2, ": (2) " + std::string(strerror(2))}};
    for (const Case &c : cases) {
        fresh_ring();
        kiv_log_config conf = make_config(KIV_LOG_MODE_EMBED);
        conf.to_stderr = 1;
        // The second configuration keeps the mode and adds standard error, so one call reaches
        // both outputs and their texts can be compared.
        kiv_log_configure(&conf);
        KivLogCapture cap;
        kiv_log("f", KIV_LOG_INFO, "KIV00006", 0, c.err, "raw\nbytes %ls", bad);
        auto recs = peek();
        ASSERT_EQ(recs.size(), 1u) << "errno " << c.err;
        // Nothing of the message remains, not even the part formatted before the failure, but the
        // head and the errno tail are still written.
        EXPECT_EQ(recs[0].text, prefix("KIV00006", 'I', "f") + c.tail) << "errno " << c.err;
        ASSERT_EQ(cap.records().size(), 1u) << cap.raw();
        EXPECT_EQ(cap.records()[0].text, c.tail) << cap.raw();
    }
}

TEST_F(KivLog, OverlongLineIsCutToAFullRecordEndingInDots)
{
    fresh_ring();
    std::string big(3000, 'x');
    kiv_log("f", KIV_LOG_INFO, "KIV00004", 0, 0, "%s", big.c_str());
    auto recs = peek();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].length, 1024u);
    // 1024 bytes less the 8-byte header and one NUL leave 1015 for the line. The dots take the
    // last three, at 1012 to 1014, so they replace text and do not lengthen the record.
    EXPECT_EQ(recs[0].text.size(), 1015u);
    EXPECT_EQ(recs[0].nul_count, 1u);
    EXPECT_EQ(recs[0].text.substr(1012), "...");
    EXPECT_EQ(recs[0].text.substr(0, 40), (prefix("KIV00004", 'I', "f") + big).substr(0, 40));
}

TEST_F(KivLog, RecordsArePaddedToTheNextMultipleOfFour)
{
    fresh_ring();
    time_t before = time(nullptr);
    std::vector<std::string> msgs;
    // Eight texts of 0 to 7 bytes give eight line lengths in a row, so each remainder of four
    // occurs twice whatever the length of the pid. They also differ from each other, so none is
    // folded.
    for (int i = 0; i < 8; i++)
        msgs.push_back(std::string((size_t)i, 'a' + i));
    for (const std::string &m : msgs)
        log_text(m.c_str());
    auto recs = peek();
    ASSERT_EQ(recs.size(), msgs.size());
    for (size_t i = 0; i < msgs.size(); i++) {
        uint32_t len = (uint32_t)line_of(msgs[i].c_str()).size();
        EXPECT_EQ(recs[i].text, line_of(msgs[i].c_str()));
        // At least one NUL is added even when the length already is a multiple of four: 32 becomes
        // 36 with 4 NULs, and 35 becomes 36 with 1.
        EXPECT_EQ(recs[i].length, 8 + ((len + 4) & ~3u)) << "text length " << len;
        EXPECT_GE(recs[i].nul_count, 1u);
        EXPECT_LE(recs[i].nul_count, 4u);
        EXPECT_GE(recs[i].time, (uint32_t)before);
        EXPECT_LE(recs[i].time, (uint32_t)time(nullptr));
    }
}

TEST_F(KivLog, FoldingExamples)
{
    struct Case {
        const char *name;
        std::vector<const char *> in;
        std::vector<std::string> out;   // "#n k" stands for a summary of n messages repeated k more times
    };
    // In the unfinished cycle, A B C is stored and its second round is counted as one repeat. The
    // third A is held back as the possible start of another round; D breaks it, so the summary
    // goes out first, then the held A, then D. In the broken cycle no round was complete, so A
    // follows without a summary.
    const Case cases[] = {
        {"cycle of two", {"A", "B", "A", "B", "A", "B", "C"}, {"A", "B", "#2 2", "C"}},
        {"one record", {"A", "A", "A", "B"}, {"A", "#1 2", "B"}},
        {"broken cycle", {"A", "B", "A", "C"}, {"A", "B", "A", "C"}},
        {"one repeat only", {"A", "A", "B"}, {"A", "#1 1", "B"}},
        {"unfinished cycle goes out again", {"A", "B", "C", "A", "B", "C", "A", "D"}, {"A", "B", "C", "#3 1", "A", "D"}},
        {"restart in the middle", {"A", "B", "C", "B", "C", "B", "X"}, {"A", "B", "C", "#2 1", "B", "X"}},
        {"ninth distinct forgets the first", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "1"},
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "1"}},
    };
    for (const Case &c : cases) {
        fresh_ring();
        for (const char *t : c.in)
            log_text(t);
        // Closes a run that is still open, so a message wrongly held back at the end of a case
        // would show up in the comparison.
        kiv_log_flush_repeated();
        std::vector<std::string> expect;
        for (const std::string &o : c.out) {
            if (o[0] == '#') {
                unsigned n, k;
                sscanf(o.c_str(), "#%u %u", &n, &k);
                // The summary is a record of its own, under its own code and function name, also
                // when a new message and not a flush brought it out. For "#3 1" it reads: Last 3
                // messages repeated 1 more times.
                expect.push_back(prefix("KIV00900", 'I', "kiv_log_flush_repeated") + "Last " + std::to_string(n) +
                                 " messages repeated " + std::to_string(k) + " more times");
            } else {
                expect.push_back(line_of(o.c_str()));
            }
        }
        EXPECT_EQ(texts(peek()), expect) << c.name;
    }
}

TEST_F(KivLog, DailyFlushSummarisesARunningRepetition)
{
    fresh_ring();
    for (int i = 0; i < 5; i++)
        log_text("same");
    // The first of the five is stored at once and the other four are only counted. They become
    // visible with the flush, as one line that says 4.
    EXPECT_EQ(texts(peek()), std::vector<std::string>{line_of("same")});
    kiv_log_flush_repeated();
    auto recs = peek();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_NE(recs[1].text.find("Last 1 messages repeated 4 more times"), std::string::npos) << recs[1].text;
    // The flush forgets the finished cycle: the same text is stored once more
    // and starts a new run instead of continuing the old one.
    log_text("same");
    log_text("same");
    kiv_log_flush_repeated();
    recs = peek();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].text, line_of("same"));
    EXPECT_NE(recs[3].text.find("Last 1 messages repeated 1 more times"), std::string::npos) << recs[3].text;
}

TEST_F(KivLog, RingWrapsAndKeepsTheNewestRecords)
{
    fresh_ring(1024);
    std::vector<std::string> all;
    for (int i = 0; i < 40; i++) {
        // The varying tail of 0 to 30 dots gives records of different sizes, so they do not line
        // up with the end of the ring.
        std::string t = "message number " + std::to_string(i) + std::string((size_t)(i % 7) * 5, '.');
        all.push_back(line_of(t.c_str()));
        log_text(t.c_str());
    }
    bool two = false;
    auto recs = peek(&two);
    EXPECT_TRUE(two) << "40 records through a 1024-byte ring must wrap";
    ASSERT_FALSE(recs.empty());
    uint32_t total = 0;
    for (const Record &r : recs)
        total += r.length;
    EXPECT_LE(total, 1024u);
    // Takes as many lines from the end of the input as the ring returned. Equality then proves
    // that only the oldest were dropped, with no gap and in order.
    std::vector<std::string> tail(all.end() - (long)recs.size(), all.end());
    EXPECT_EQ(texts(recs), tail);
    // One more record would not have fitted: the ring is as full as it can be.
    EXPECT_GT(total + 8 + ((all.front().size() + 4) & ~3u), 1024u - 64);
}

TEST_F(KivLog, FullSizeRecordEvictsEverythingInAMinimalRing)
{
    fresh_ring(1024);
    log_text("small one");
    log_text("small two");
    std::string big(2000, 'y');
    // Cut to 1024 bytes, this record needs the whole ring, so both small ones have to go. The next
    // short record evicts it in turn, since no byte is free.
    log_text(big.c_str());
    auto recs = peek();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].length, 1024u);
    log_text("after");
    recs = peek();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, line_of("after"));
}

TEST_F(KivLog, TakeWithNothingPendingStillHoldsAndReleasesTheMutex)
{
    fresh_ring();
    // Filled with nonsense values, so that the zero sizes below must come from the call.
    const uint8_t *a = reinterpret_cast<const uint8_t *>(1), *b = a;
    uint32_t na = 7, nb = 7;
    EXPECT_FALSE(kiv_log_take_embedded(&a, &na, &b, &nb));
    EXPECT_EQ(na, 0u);
    EXPECT_EQ(nb, 0u);
    auto other = std::async(std::launch::async, [] {
        kiv_mutex_lock_global();
        kiv_mutex_unlock_global();
    });
    // The other thread cannot get the mutex although the take returned false. A caller that
    // skipped kiv_log_end_take on that result would block every thread that needs the mutex.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the take must hold the process-wide mutex";
    kiv_log_end_take();
    kiv_log_rollback_embedded();
    // The 30 seconds are an upper limit for a slow machine; the wait returns as soon as the thread
    // has had the mutex.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(KivLog, OtherModesHandOutNothing)
{
    kiv_log_config c = make_config(KIV_LOG_MODE_STDERR);
    kiv_log_configure(&c);
    log_text("stderr only");
    const uint8_t *a, *b;
    uint32_t na, nb;
    EXPECT_FALSE(kiv_log_take_embedded(&a, &na, &b, &nb));
    kiv_log_end_take();
    EXPECT_EQ(na + nb, 0u);
}

TEST_F(KivLog, CommitDropsOnlyTheTakenRecords)
{
    fresh_ring();
    kiv_log_config c = make_config(KIV_LOG_MODE_EMBED);
    c.to_stderr = 1;
    kiv_log_configure(&c);
    log_text("one");
    log_text("two");
    const uint8_t *a, *b;
    uint32_t na, nb;
    ASSERT_TRUE(kiv_log_take_embedded(&a, &na, &b, &nb));
    {
        // Written during the take: not in the ring (the pieces stay valid), but on stderr.
        KivLogCapture cap;
        log_text("during take");
        EXPECT_TRUE(cap.has("KIV00001", 4, "during take"));
    }
    kiv_log_end_take();
    // Written after the take ended but before the commit, so it is in the ring without being part
    // of the take. The commit must leave it there, which the last check confirms.
    log_text("three");
    kiv_log_commit_embedded();
    EXPECT_EQ(texts(peek()), std::vector<std::string>{line_of("three")});
}

TEST_F(KivLog, RollbackHandsOutTheSameRecordsAgain)
{
    fresh_ring();
    log_text("one");
    log_text("two");
    // peek rolls its take back, so the second call has to find the same two records in the same
    // order.
    auto first = texts(peek());
    auto second = texts(peek());
    EXPECT_EQ(first, (std::vector<std::string>{line_of("one"), line_of("two")}));
    EXPECT_EQ(first, second);
}

TEST_F(KivLog, RecordsEvictedDuringAnUploadAreNeitherResentNorMiscounted)
{
    for (bool commit : {true, false}) {
        fresh_ring(1024);
        // Each record takes more than 130 bytes, so at most 7 of the 10 written in a round fit
        // into 1024. At least three of the six taken ones are therefore evicted before the commit
        // or rollback.
        for (int i = 0; i < 6; i++)
            log_text(("old " + std::to_string(i) + std::string(100, 'o')).c_str());
        const uint8_t *a, *b;
        uint32_t na, nb;
        ASSERT_TRUE(kiv_log_take_embedded(&a, &na, &b, &nb));
        // Ends the hold on the ring but not the take itself: records can be written again, while
        // the taken ones wait for the commit or rollback.
        kiv_log_end_take();
        // The upload is in flight; new records push the oldest taken ones out.
        std::vector<std::string> fresh;
        for (int i = 0; i < 4; i++) {
            std::string t = "new " + std::to_string(i) + std::string(100, 'n');
            fresh.push_back(line_of(t.c_str()));
            log_text(t.c_str());
        }
        if (commit)
            kiv_log_commit_embedded();
        else
            kiv_log_rollback_embedded();
        auto left = texts(peek());
        if (commit) {
            // A commit that dropped six records by count would be wrong here: with three old and
            // four new ones left, it would remove three of the new.
            EXPECT_EQ(left, fresh) << "a commit drops the taken records still present, and only those";
        } else {
            ASSERT_GE(left.size(), fresh.size());
            // After a rollback the surviving old records come first, so the four new ones are
            // compared from the end.
            EXPECT_EQ(std::vector<std::string>(left.end() - 4, left.end()), fresh);
            EXPECT_EQ(left.front().find(line_of("old 0")), std::string::npos) << "evicted records are gone";
        }
    }
}

TEST_F(KivLog, ResizeKeepsTheNewestRecordsInOrder)
{
    fresh_ring(65536);
    std::vector<std::string> all;
    // 200 short records stay well below 65536 bytes, so nothing is evicted before the ring
    // shrinks. What is lost afterwards is the work of the resize alone.
    for (int i = 0; i < 200; i++) {
        std::string t = "record " + std::to_string(i) + std::string(20, '-');
        all.push_back(line_of(t.c_str()));
        log_text(t.c_str());
    }
    kiv_log_config c = make_config(KIV_LOG_MODE_EMBED, 1024);
    kiv_log_configure(&c);
    auto recs = peek();
    ASSERT_FALSE(recs.empty());
    uint32_t total = 0;
    for (const Record &r : recs)
        total += r.length;
    EXPECT_LE(total, 1024u);
    // The kept records all have three-digit numbers and so the same length as the last one
    // dropped. One more of that size must not have fitted.
    EXPECT_GT(total + recs[0].length, 1024u) << "only as many dropped as needed";
    EXPECT_EQ(texts(recs), std::vector<std::string>(all.end() - (long)recs.size(), all.end()));
    // The resized ring goes on working across its wrap.
    for (int i = 0; i < 30; i++)
        log_text(("later " + std::to_string(i)).c_str());
    recs = peek();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().text, line_of("later 29"));
}

TEST_F(KivLog, RingSizeBelowTheMinimumIsRaised)
{
    fresh_ring(10);
    std::string big(2000, 'z');
    log_text(big.c_str());
    auto recs = peek();
    ASSERT_EQ(recs.size(), 1u);
    // A ring of 10 bytes could not take any record. That a full one is stored shows the size was
    // raised to at least 1024.
    EXPECT_EQ(recs[0].length, 1024u);
}

TEST_F(KivLog, SyslogDatagramsCarryPriorityAndDate)
{
    KivUdpReceiver rx;
    kiv_log_config c = make_config(KIV_LOG_MODE_SYSLOG);
    snprintf(c.syslog_host, sizeof c.syslog_host, "127.0.0.1");
    c.syslog_port = rx.port();
    kiv_log_configure(&c);
    struct Case {
        int level;
        const char *pri;
        char letter;
    };
    // The number in front is the syslog priority, facility * 8 + severity, here with facility 3:
    // an error has severity 3 and gives 27, information has 6 and gives 30. The last three levels
    // all map to severity 7, so only the letter in the line tells them apart.
    const Case cases[] = {{1, "<26>", 'C'}, {2, "<27>", 'E'}, {3, "<28>", 'W'}, {4, "<30>", 'I'},
                          {5, "<31>", 'T'}, {6, "<31>", 'D'}, {0, "<31>", 'U'}};
    for (const Case &k : cases) {
        kiv_log("send_it", k.level, "KIV00005", 0, 0, "to syslog %d", k.level);
        std::string got;
        // Each datagram is received before the next is sent, so a lost one is reported with its
        // own level.
        ASSERT_TRUE(rx.receive(&got)) << "level " << k.level;
        std::string expect_tail = prefix("KIV00005", k.letter, "send_it") + "to syslog " + std::to_string(k.level);
        EXPECT_EQ(got.substr(0, strlen(k.pri)), k.pri);
        EXPECT_TRUE(std::regex_match(got, std::regex(std::string("^<\\d+>[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                                 "\\d{4} ") +
                                                     ".*")))
            << got;
        EXPECT_EQ(got.substr(got.size() - expect_tail.size()), expect_tail);
        // A datagram carries exactly one record, so it needs no newline at its end, unlike the
        // lines in the local file.
        EXPECT_EQ(got.find('\n'), std::string::npos);
    }
    // Writes are suspended during a take, also for syslog.
    const uint8_t *a, *b;
    uint32_t na, nb;
    EXPECT_FALSE(kiv_log_take_embedded(&a, &na, &b, &nb));
    kiv_log_end_take();
}

TEST_F(KivLog, UnusableSyslogHostLeavesStderrMode)
{
    // Without a reachable name server (as in the test sandbox, which has only
    // loopback) the resolver answers "try again" at once and for ever: the
    // repeat must be bounded or configure never returns.
    struct addrinfo hints = {}, *res = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    int probe = getaddrinfo("no-such-host.invalid", "514", &hints, &res);
    if (probe == 0)
        freeaddrinfo(res);
    // Outside the sandbox a name server may answer differently, so the exact error is only
    // required here.
    if (kiv_test_in_sandbox()) {
        EXPECT_EQ(probe, EAI_AGAIN) << "the sandbox resolver should fail temporarily";
    }

    struct Case {
        const char *host;
        uint16_t port;
    };
    // An empty host, a port of 0 and a name that does not resolve: each one alone makes syslog
    // unusable.
    const Case cases[] = {{"", 514}, {"127.0.0.1", 0}, {"no-such-host.invalid", 514}};
    for (const Case &k : cases) {
        kiv_log_config c = make_config(KIV_LOG_MODE_SYSLOG);
        snprintf(c.syslog_host, sizeof c.syslog_host, "%s", k.host);
        c.syslog_port = k.port;
        auto started = std::chrono::steady_clock::now();
        kiv_log_configure(&c);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        KivLogCapture cap;
        log_text("where do I go");
        // make_config leaves to_stderr at 0, so the line on standard error shows that the mode
        // itself fell back and that the message is not lost.
        EXPECT_TRUE(cap.has("KIV00001", 4, "where do I go")) << "host '" << k.host << "': stderr mode";
    }
}

TEST_F(KivLog, SwitchingFromEmbedToSyslogDiscardsRecordsAndEmptiesTheFile)
{
    KivTempDir tmp;
    std::string file = tmp / "agent.log";
    kiv_log_config c = make_config(KIV_LOG_MODE_STDERR);
    kiv_log_configure(&c);
    c = make_config(KIV_LOG_MODE_EMBED, 65536, file.c_str());
    c.file_mbytes = 10;
    kiv_log_configure(&c);
    log_text("pending");
    EXPECT_NE(tmp.read("agent.log").find(line_of("pending")), std::string::npos);
    KivUdpReceiver rx;
    // The file stays configured and only the mode changes. That is enough to discard the ring and
    // to start the file again from nothing.
    c.mode = KIV_LOG_MODE_SYSLOG;
    snprintf(c.syslog_host, sizeof c.syslog_host, "127.0.0.1");
    c.syslog_port = rx.port();
    kiv_log_configure(&c);
    EXPECT_EQ(tmp.read("agent.log"), "");
    // Going back to the embedded mode shows that the pending record was really dropped and not
    // just hidden while syslog was active.
    c.mode = KIV_LOG_MODE_EMBED;
    kiv_log_configure(&c);
    EXPECT_TRUE(peek().empty());
}

TEST_F(KivLog, LocalFileGetsEveryRecordAndClosesWithAFinalLine)
{
    KivTempDir tmp;
    std::string file = tmp / "x.log";
    kiv_log_config c = make_config(KIV_LOG_MODE_EMBED, 65536, file.c_str());
    c.file_mbytes = 0;
    kiv_log_configure(&c);
    log_text("first");
    std::string content = tmp.read("x.log");
    KivLogRecord r;
    // The parser is given the line without its newline. That the whole content parses as one
    // record also shows that nothing else was written before it.
    ASSERT_TRUE(kiv_test_parse_log_line(content.substr(0, content.size() - 1), &r)) << content;
    EXPECT_EQ(r.text, "first");
    // Without a configured size the file covers start-up only.
    kiv_log_stop_temporary_file();
    log_text("second");
    content = tmp.read("x.log");
    // The closing line is 28 characters and a newline, so the last 29 bytes are exactly that line.
    // It has no date, code or function.
    EXPECT_EQ(content.substr(content.size() - 29), "Local file logging disabled.\n");
    EXPECT_EQ(content.find("second"), std::string::npos);

    // With a size the file stays open.
    c.file = (tmp / "y.log").c_str();
    std::string y = tmp / "y.log";
    c.file = y.c_str();
    // A size above 0 makes the file permanent, so the following stop leaves it open and the next
    // record still arrives.
    c.file_mbytes = 5;
    kiv_log_configure(&c);
    kiv_log_stop_temporary_file();
    log_text("third");
    EXPECT_NE(tmp.read("y.log").find("third"), std::string::npos);
}

// The byte count behind the file cap lives for the whole process, so the cap is
// tried in a child of its own.
TEST_F(KivLog, LocalFileStopsAtItsCapAndStaysClosed)
{
    KivTempDir tmp;
    std::string file = tmp / "cap.log";
    int rc = kiv_test_run_child([&] {
        kiv_log_config c = make_config(KIV_LOG_MODE_STDERR, 0, file.c_str());
        c.to_stderr = 0;
        c.file_mbytes = 1;
        int err = open("/dev/null", O_WRONLY);
        dup2(err, 2);   // stderr mode writes there too
        kiv_log_configure(&c);
        std::string line(900, 'l');
        // 1300 lines of more than 900 bytes make over 1,170,000 bytes, past the cap of 1,048,576.
        // The text is the same each time and is still written each time: repeats are folded in the
        // ring, not in the file.
        for (int i = 0; i < 1300; i++)
            log_text(line.c_str());
        // A new configuration with the same cap does not reopen the file.
        c.file = nullptr;
        kiv_log_configure(&c);
        c.file = file.c_str();
        // Taking the file away and giving it back would open it again and empty it if the cap had
        // been forgotten; the size check in the parent would then fail.
        kiv_log_configure(&c);
        return 0;
    });
    ASSERT_EQ(rc, 0);
    std::string content = tmp.read("cap.log");
    // The count is the process's: what earlier tests of this executable wrote
    // to local files (some lines, of a length that follows the pid's digits)
    // counts too.
    EXPECT_GT(content.size(), 1024u * 1024u - 64u * 1024u);
    // The 2000 bytes leave room for the line that crosses the cap and for the closing line.
    EXPECT_LT(content.size(), 1024u * 1024u + 2000u);
    EXPECT_EQ(content.substr(content.size() - 29), "Local file logging disabled.\n");
}

TEST_F(KivLog, ConfigureWithAnotherModeReopensTheFileEmpty)
{
    KivTempDir tmp;
    std::string file = tmp / "re.log";
    kiv_log_config c = make_config(KIV_LOG_MODE_EMBED, 65536, file.c_str());
    c.file_mbytes = 3;
    kiv_log_configure(&c);
    log_text("kept?");
    // Same mode, same file: nothing happens to the file.
    kiv_log_configure(&c);
    EXPECT_NE(tmp.read("re.log").find("kept?"), std::string::npos);
    c.mode = KIV_LOG_MODE_STDERR;
    KivLogCapture cap;   // stderr mode prints there
    kiv_log_configure(&c);
    // Changing the mode opens the file again and empties it, although its name is the same.
    // Configuring without a change, as above, must not do that, or each repeated configuration
    // would lose the log.
    EXPECT_EQ(tmp.read("re.log"), "");
}

// The logger with its file held, as a program's start-up has it until its
// start check; the configuration it was given.
kiv_log_config hold_file(const std::string &file)
{
    // The hold has to come before the configuration, which would otherwise open the file and empty
    // it at once. The returned config still points into the caller's string.
    kiv_log_hold_file();
    kiv_log_config c = make_config(KIV_LOG_MODE_EMBED, 65536, file.c_str());
    c.file_mbytes = 3;
    kiv_log_configure(&c);
    return c;
}

// A program that may not run yet (a second master before the lock) must not
// empty or write the file of the one that runs: its lines wait until it is
// allowed, and go to standard error when it is not.
TEST_F(KivLog, AHeldFileIsNeitherOpenedNorWrittenUntilItsRelease)
{
    for (bool allowed : {true, false}) {
        KivTempDir tmp;
        ASSERT_TRUE(tmp.write("held.log", "the running program's line\n"));
        std::string file = tmp / "held.log";
        // Set up before the first record, so it catches lines that go to standard error at any
        // point, including those written out by the release.
        KivLogCapture cap;
        kiv_log_config c = hold_file(file);
        log_text("start-up");
        // The same file configured again (a stored size read) changes nothing.
        kiv_log_configure(&c);
        EXPECT_EQ(tmp.read("held.log"), "the running program's line\n") << allowed;
        // Decides where the waiting lines go: true opens the file and writes them there, false
        // sends them to standard error and leaves the file alone. Records after it follow the same
        // way.
        kiv_log_release_file(allowed);
        log_text("running");
        std::string content = tmp.read("held.log");
        const std::string &err = cap.raw();
        if (allowed) {
            // Emptied, then every line in order; nothing on standard error.
            EXPECT_EQ(content.find("the running program's line"), std::string::npos);
            size_t first = content.find(line_of("start-up"));
            size_t later = content.find(line_of("running"));
            // Both lines have to be present and the held one has to stand first: the release
            // writes what was waiting before any new record.
            EXPECT_TRUE(first != std::string::npos && later != std::string::npos && later > first) << content;
            EXPECT_EQ(err.find("start-up"), std::string::npos) << err;
        } else {
            EXPECT_EQ(content, "the running program's line\n");
            size_t first = err.find(line_of("start-up"));
            size_t later = err.find(line_of("running"));
            EXPECT_TRUE(first != std::string::npos && later != std::string::npos && later > first) << err;
        }
    }
}

// Past what is held (64 KiB), lines are dropped; the file says how many.
TEST_F(KivLog, LinesHeldPastTheLimitLeaveOneLineThatCountsThem)
{
    KivTempDir tmp;
    std::string file = tmp / "held.log";
    KivLogCapture cap;
    hold_file(file);
    const int lines = 1000;   // about 100 bytes each
    // 1000 lines of about 100 bytes are some 100,000 bytes, well past the 65536 that are held, so
    // some must be dropped. The number in each line keeps them distinct.
    for (int i = 0; i < lines; i++)
        log_text(("start-up line " + std::to_string(i) + " " + std::string(40, 'x')).c_str());
    kiv_log_release_file(true);
    std::string content = tmp.read("held.log");
    int kept = 0;
    // The blank at the end of the search text matters: the warning speaks of "start-up lines" and
    // must not be counted as a kept line.
    for (size_t at = content.find("start-up line "); at != std::string::npos;
         at = content.find("start-up line ", at + 1))
        kept++;
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, lines);
    // The count in the warning has to match the lines missing from the file, so each line is
    // either written or counted as dropped.
    std::string says = "KIV00902W [kiv_log_release_file] " + std::to_string(lines - kept) +
                       " start-up lines were dropped: more than 65536 bytes were waiting\n";
    EXPECT_NE(content.find(says), std::string::npos) << content.substr(content.size() > 400 ? content.size() - 400 : 0);
    // Said once: nothing more is held or dropped after the release.
    kiv_log_hold_file();
    kiv_log_release_file(true);
    // Searches from just behind the first warning. A second hold and release with nothing waiting
    // must not repeat it, so the count of dropped lines may not be carried over.
    EXPECT_EQ(tmp.read("held.log").find("KIV00902W", content.find("KIV00902W") + 1), std::string::npos);
}

TEST(KivLogCaptureFixture, ParsesLinesWithAndWithoutDate)
{
    struct Case {
        const char *line;
        bool ok;
        const char *code;
        char letter;
        const char *func, *text;
    };
    // The parser that the tests above depend on is checked by itself. It has to accept a line with
    // a date, with a syslog priority or with neither, take only the first brackets as the
    // function, so that "a [b] c" stays whole, and allow an empty text. The closing line of the
    // local file is not a record and is refused.
    const Case cases[] = {
        {"Jan 02 03:04:05 2024 zo-master[12]: WEF00010W [main] text here", true, "WEF00010", 'W', "main", "text here"},
        {"<30>Jan 02 03:04:05 2024 libkiv[1]: KIV00094I [f] a [b] c", true, "KIV00094", 'I', "f", "a [b] c"},
        {"libkiv[1]: JOV00209E [jov_system_rename] ", true, "JOV00209", 'E', "jov_system_rename", ""},
        {"Local file logging disabled.", false, "", 0, "", ""},
    };
    for (const Case &c : cases) {
        KivLogRecord r;
        ASSERT_EQ(kiv_test_parse_log_line(c.line, &r), c.ok) << c.line;
        if (!c.ok)
            continue;
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.letter, c.letter);
        EXPECT_EQ(r.function, c.func);
        EXPECT_EQ(r.text, c.text);
    }
}

}  // namespace
