// The framework search: the candidate list as a table, and the loading with real dlopen.
#include "framework_search.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelmora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace fs = std::filesystem;

// Closes the expected list in every row of the table, and also fills the home folder's place when
// no usable home is given.
constexpr const char* kSystem = "/Library/Frameworks/Syphon.framework/Syphon";

// One case of the table. The two inputs are views onto string literals, which live as long as the
// program, so copying a row is harmless; a view onto a local string would dangle by the time the
// tests run.
struct CandidateRow {
    const char* name;
    std::optional<std::string_view> executable;
    std::optional<std::string_view> home;
    std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CandidateRow. Without it a failing case would show the raw bytes of the struct instead of its
// name.
void PrintTo(const CandidateRow& row, std::ostream* out) { *out << row.name; }

// The first entry is the executable path less its last two components, plus the framework's path:
// /work/build/bin/pelmora gives /work/build/Frameworks/Syphon.framework/Syphon. Doubled slashes
// inside the kept part stay. Where there is no second parent, or the path is unknown, empty or not
// UTF-8, this entry is left out and the list has two entries. A home that is unset or not UTF-8
// shortens nothing: the system path takes its place and so appears twice. A home's trailing slash
// is kept, hence the double slash.
std::vector<CandidateRow> candidate_rows() {
    using namespace std::string_view_literals;
    // The row with the NUL byte needs explicit lengths on both sides, as a plain literal would end
    // at the NUL. The sv suffix does it for the input; the expected string counts 8 bytes for the
    // folder and 35 for the rest, 43 in all.
    return {
        {"ApplicationBundle",
         "/Applications/Pelmora.app/Contents/MacOS/Pelmora",
         "/Users/ana",
         {"/Applications/Pelmora.app/Contents/Frameworks/Syphon.framework/Syphon",
          "/Users/ana/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"BuildTree",
         "/work/build/bin/pelmora",
         "/root",
         {"/work/build/Frameworks/Syphon.framework/Syphon", "/root/Library/Frameworks/Syphon.framework/Syphon",
          kSystem}},
        {"HomeUnsetTheSystemPathTwice",
         "/opt/p/bin/pelmora",
         std::nullopt,
         {"/opt/p/Frameworks/Syphon.framework/Syphon", kSystem, kSystem}},
        {"HomeEndingInASlash",
         "/opt/p/bin/pelmora",
         "/home/ana/",
         {"/opt/p/Frameworks/Syphon.framework/Syphon", "/home/ana//Library/Frameworks/Syphon.framework/Syphon",
          kSystem}},
        {"HomeNotUtf8",
         "/opt/p/bin/pelmora",
         "/home/\xFF",
         {"/opt/p/Frameworks/Syphon.framework/Syphon", kSystem, kSystem}},
        {"ExecutableDirectlyUnderTheRoot",
         "/Pelmora",
         "/root",
         {"/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"ExecutableInAFolderUnderTheRoot",
         "/bin/pelmora",
         "/root",
         {"/Frameworks/Syphon.framework/Syphon", "/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"UnknownExecutablePath", std::nullopt, "/root", {"/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"EmptyExecutablePath", "", "/root", {"/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"RelativePath",
         "./bin/pelmora",
         "/root",
         {"./Frameworks/Syphon.framework/Syphon", "/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"RelativeWithoutADotTheEmptyDirectory",
         "bin/pelmora",
         "/root",
         {"Frameworks/Syphon.framework/Syphon", "/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"BareNameNoSecondParent", "pelmora", "/root", {"/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"RepeatedSeparatorsAndInnerDots",
         "/opt//p/./bin//pelmora",
         "/root",
         {"/opt//p/Frameworks/Syphon.framework/Syphon", "/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"PathNotUtf8",
         "/opt/\xFF/bin/pelmora",
         "/root",
         {"/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"NulByteKeptHereSkippedWhenLoading",
         "/opt/a\0b/bin/pelmora"sv,
         "/root",
         {std::string("/opt/a\0b/Frameworks/Syphon.framework/Syphon", 43),
          "/root/Library/Frameworks/Syphon.framework/Syphon", kSystem}},
        {"NeitherExecutablePathNorHome", std::nullopt, std::nullopt, {kSystem, kSystem}},
    };
}

class SyphonFrameworkCandidates : public ::testing::TestWithParam<CandidateRow> {};

// The matcher compares order and length too, so a dropped duplicate of the system path fails the
// test.
TEST_P(SyphonFrameworkCandidates, AreTheBundleTheAccountAndTheSystemInThatOrder) {
    EXPECT_THAT(syphon_framework_candidates(GetParam().executable, GetParam().home),
                ElementsAreArray(GetParam().expected));
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SyphonFrameworkCandidates, ::testing::ValuesIn(candidate_rows()),
                         [](const ::testing::TestParamInfo<CandidateRow>& row) { return std::string(row.param.name); });

struct LoadResult {
    std::vector<std::string> tried;
    std::string out;
    std::string err;
    std::optional<std::string> loaded;
};

// Runs the search with a fake opener, so no library is loaded and the outcome depends on the given
// predicate alone.
LoadResult load_with(const std::vector<std::string>& candidates, const std::function<bool(const char*)>& open) {
    LoadResult result;
    std::ostringstream out;
    std::ostringstream err;
    result.loaded = load_first_candidate(
        candidates,
        [&](const char* path) {
            // Recorded before the opener answers, so failed attempts are listed as well. The path
            // arrives as a C string: an entry cut at a NUL would show up here in its short form.
            result.tried.emplace_back(path);
            return open(path);
        },
        out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
}

TEST(SyphonFrameworkLoad, TriesInOrderAndStopsAtTheFirstThatLoads) {
    auto result = load_with({"/a/Syphon", "/b/Syphon", "/c/Syphon"},
                            [](const char* path) { return std::string_view(path) == "/b/Syphon"; });
    // /c/Syphon is missing from the list because the search ended with the success before it.
    EXPECT_THAT(result.tried, ElementsAre("/a/Syphon", "/b/Syphon"));
    EXPECT_EQ(result.out, "Successfully loaded Syphon framework dynamically from: /b/Syphon\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.loaded, "/b/Syphon");
}

TEST(SyphonFrameworkLoad, HomeUnsetTriesTheSystemPathTwiceThenWarns) {
    auto result =
        load_with(syphon_framework_candidates("/opt/p/bin/pelmora", std::nullopt), [](const char*) { return false; });
    EXPECT_THAT(result.tried, ElementsAre("/opt/p/Frameworks/Syphon.framework/Syphon", kSystem, kSystem));
    EXPECT_EQ(result.out, "");
    // Three failed attempts give one warning, not one each.
    EXPECT_EQ(result.err, "Warning: Syphon framework could not be loaded dynamically via dlopen.\n");
    EXPECT_FALSE(result.loaded.has_value());
}

// The length 8 covers /ok, the NUL and junk (3 + 1 + 4); without it the string would already end
// at /ok and the test would prove nothing.
TEST(SyphonFrameworkLoad, EntryWithANulByteIsSkippedNotCut) {
    // Cut at the NUL it would name a file that loads; skipped, it must not be tried at all.
    auto result = load_with({std::string("/ok\0junk", 8), "/missing"},
                            [](const char* path) { return std::string_view(path) == "/ok"; });
    EXPECT_THAT(result.tried, ElementsAre("/missing"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Warning: Syphon framework could not be loaded dynamically via dlopen.\n");
}

// Gives each test a fresh folder of its own, so files left by one cannot satisfy the search of
// another.
class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/pelmora-search-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(TempTree, RealDlopenLoadsTheBundleCopyAndPrintsItsPath) {
    // A stand-in framework image laid out as in an application bundle.
    const fs::path framework = root_ / "App/Contents/Frameworks/Syphon.framework/Syphon";
    fs::create_directories(framework.parent_path());
    fs::copy_file(PELMORA_SEARCH_FIXTURE, framework);
    // No file is created at this path. The expected candidate follows from the text alone:
    // dropping MacOS/Pelmora leaves App/Contents.
    const std::string executable = (root_ / "App/Contents/MacOS/Pelmora").string();

    // The home folder does not exist either, so the copy in the bundle is the only candidate under
    // the temporary root that can load.
    const auto candidates = syphon_framework_candidates(executable, (root_ / "nohome").string());
    ASSERT_EQ(candidates.front(), framework.string());
    std::ostringstream out;
    std::ostringstream err;
    auto loaded = load_first_candidate(candidates, &open_library_now, out, err);
    EXPECT_EQ(out.str(), "Successfully loaded Syphon framework dynamically from: " + framework.string() + "\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(loaded, framework.string());
    // Loaded with RTLD_NOW and still there: opening it again without loading finds it.
    void* again = dlopen(framework.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr);
    // A successful dlopen adds a reference even with RTLD_NOLOAD; this gives back that one only,
    // not the one taken by the search.
    if (again != nullptr) {
        dlclose(again);
    }
}

TEST_F(TempTree, RealDlopenOfMissingOrBrokenFilesWarns) {
    const fs::path broken = root_ / "Frameworks/Syphon.framework/Syphon";
    fs::create_directories(broken.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // dlopen reads the file.
    std::ofstream(broken) << "not a library";
    std::ostringstream out;
    std::ostringstream err;
    auto loaded = load_first_candidate({broken.string(), (root_ / "absent").string()}, &open_library_now, out, err);
    EXPECT_FALSE(loaded.has_value());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Warning: Syphon framework could not be loaded dynamically via dlopen.\n");
}

TEST(ExecutablePath, IsThePathThisProcessWasStartedWith) {
    auto path = executable_path();
    ASSERT_TRUE(path.has_value());
    // Only the file name is compared, as the folder depends on where the build tree lies. Renaming
    // the test binary means changing this string.
    EXPECT_EQ(fs::path(*path).filename(), "framework_search_test");
}

// The application's own call, from the build tree: the test runs from <build>/bin, so the
// first place is <build>/Frameworks/Syphon.framework/Syphon, where the build puts the stand-in
// framework. HOME points at an empty folder, so nothing else could load in its stead.
TEST(LoadSyphonFramework, LoadsTheFrameworkBesideItsBinFolderAndSaysSoOnStandardOutput) {
    // Leaving out the home is fine here, since only the first entry is used and that one comes
    // from the executable path.
    const std::string first = syphon_framework_candidates(executable_path(), std::nullopt).front();
    // Compares the files themselves, not the spelling of their paths, so a symbolic link on the
    // way does no harm. The existence check comes first because equivalent can throw for a missing
    // file.
    ASSERT_TRUE(fs::exists(first) && fs::equivalent(first, PELMORA_BUILD_FRAMEWORK))
        << first << " is not the build's framework: start the test through its bin folder, as ctest does";
    char pattern[] = "/tmp/pelmora-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const char* saved = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer from getenv. After that the pointer
    // serves only to tell an unset HOME from an empty one.
    const std::string saved_home = saved != nullptr ? saved : "";
    setenv("HOME", pattern, 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    load_syphon_framework();
    // Both captures end and HOME is restored before the first expectation, so failure messages
    // reach the real output and a failed check cannot leave the changed environment behind.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (saved != nullptr) {
        setenv("HOME", saved_home.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    fs::remove_all(pattern);

    EXPECT_EQ(out, "Successfully loaded Syphon framework dynamically from: " + first + "\n");
    EXPECT_EQ(err, "");
    void* loaded = dlopen(PELMORA_BUILD_FRAMEWORK, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(loaded, nullptr) << "the framework is loaded and stays loaded";
    if (loaded != nullptr) {
        dlclose(loaded);
    }
}

}  // namespace
}  // namespace pelmora
