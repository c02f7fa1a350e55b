// Started programs and the configuration's mode: setting the mode tells the
// system layer whether children run at a lower priority.
#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>

#include "jov_process.h"
#include "kiv_buffer.h"
#include "kiv_command.h"
#include "kiv_config.h"
#include "kiv_test_support.h"

namespace {

const ::testing::Environment *const kSystemLayer = ::testing::AddGlobalTestEnvironment(new KivSystemLayer);

// The nice value of a started shell, as the kernel reports it.
std::string child_nice()
{
    kiv_buffer out = {};
    const char *argv[] = {"-c", "cut -d' ' -f19 /proc/$$/stat"};
    int32_t r = kiv_system_run_command("/bin/sh", 2, argv, NULL, NULL, &out, NULL);
    std::string text((const char *)out.data, out.size);
    kiv_buffer_free(&out);
    return r == 0 ? text : "failed " + std::to_string(r);
}

TEST(KivProcessMode, ProgramsRunAtNiceTenOnlyInAgentMode)
{
    // Outside agent mode the program keeps the caller's own priority.
    const std::string inherited = std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
    struct {
        uint32_t mode;
        std::string nice;
    } cases[] = {
        {1, "10\n"},      // agent
        {2, inherited},   // local
        {3, inherited},   // remote
    };
    uint32_t saved = kiv_config_get_state()->mode;
    for (const auto &c : cases) {
        kiv_config_set_mode(c.mode);
        EXPECT_EQ(child_nice(), c.nice) << "mode " << c.mode;
    }
    kiv_config_set_mode(saved);
    EXPECT_EQ(std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n", inherited);
}

}  // namespace
