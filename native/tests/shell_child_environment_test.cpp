// What the opener passes on to the programs it starts: everything but the web engine's own
// memory settings.
#include "child_environment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::shell {
namespace {

// Runs environment_for_other_programs on small environments. A row's strings are laid out as a
// null-terminated pointer array, and the result is read up to its closing null and compared in
// order. A setting is dropped by its exact name before the '=', so "Malloc=" goes while
// "MallocX=1", "malloc=1" and a bare "Malloc" stay.
struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> kept;
};

// Gtest prints a failing row through this, by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const Case kCases[] = {
    {"Empty", {}, {}},
    {"UnrelatedKept", {"HOME=/home/op", "DISPLAY=:0"}, {"HOME=/home/op", "DISPLAY=:0"}},
    {"BothSettingsDropped",
     {"Malloc=1", "HOME=/h", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1", "PATH=/usr/bin"},
     {"HOME=/h", "PATH=/usr/bin"}},
    {"EmptyValueDropped", {"Malloc=", "X=1"}, {"X=1"}},
    {"LongerNameKept", {"MallocX=1", "GLIBC_TUNABLES_OLD=1"}, {"MallocX=1", "GLIBC_TUNABLES_OLD=1"}},
    {"NameCaseMatters", {"malloc=1"}, {"malloc=1"}},
    {"NameWithoutValueKept", {"Malloc"}, {"Malloc"}},
};

class ChildEnvironment : public ::testing::TestWithParam<Case> {};

TEST_P(ChildEnvironment, DropsOnlyTheWebEngineSettings) {
    std::vector<std::string> storage = GetParam().given;
    std::vector<char*> env;
    for (auto& entry : storage) {
        // These pointers lead into storage, so its strings must not be added to or moved from here
        // on.
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    const std::vector<char*> out = environment_for_other_programs(env.data());
    // back() on an empty vector is undefined, so the test has to end here if not even the closing
    // null came back.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), nullptr);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        kept.emplace_back(out[i]);
    }
    EXPECT_EQ(kept, GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Table, ChildEnvironment, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pelmora::shell
