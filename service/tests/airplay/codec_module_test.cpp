// The codec module as the program meets it: found beside the program's own file (not the
// current folder, not the build tree), loaded only when an encoder is wanted, and every way
// it cannot be used reported with what could not be loaded.
#include "airplay/codec_module.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace corvane::airplay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStubs = CORVANE_CODEC_STUB_DIR;

TEST(CodecModule, LoadFailuresSayWhatCouldNotBeLoaded) {
  struct Case {
    fs::path file;
    std::string cause;  // the innermost text: dlerror's, or the version refusal
  };
  const std::vector<Case> cases{
      {kStubs / "absent.so", (kStubs / "absent.so").string() + ": cannot open shared object file"},
      // As a module whose libavcodec is not installed: the library is named.
      {kStubs / "codec_stub_needs_dependency.so", "libcodec_stub_dependency.so: cannot open shared object file"},
      {kStubs / "codec_stub_no_entry.so", "undefined symbol: corvane_codecs_interface"},
      {kStubs / "codec_stub_other_version.so",
       (kStubs / "codec_stub_other_version.so").string() + ": no interface version 1 in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const auto loaded = load_codec_module(c.file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "loading the codec module");
    EXPECT_NE(loaded.error().root_cause().find(c.cause), std::string::npos) << loaded.error().chain();
  }
}

// The probe makes both encoders from the module beside it and reports, with whether
// libavcodec was mapped before and after.
class CodecModuleBesideTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-codecs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // CTest runs this in the build folder, which holds the module: a copy elsewhere must not
  // find it there.
  test::Finished run(const fs::path& probe) { return test::run(probe.string(), {}, home_.env()); }

  const fs::path probe_ = fs::path(CORVANE_PROBE_DIR) / "codec_probe";
  const fs::path module_ = fs::canonical(fs::path(CORVANE_PROBE_DIR) / CORVANE_CODECS_FILE);
  test::TempHome home_;
  fs::path dir_;
};

TEST_F(CodecModuleBesideTheProgram, IsLoadedOnlyWhenAnEncoderIsWanted) {
  const auto result = run(probe_);
  EXPECT_EQ(result.out, "libavcodec before: no\nAAC: ok\nALAC: ok\nlibavcodec after: yes\n") << result.err;
}

TEST_F(CodecModuleBesideTheProgram, IsLookedForBesideTheProgramsOwnFile) {
  // A copy without the module: both encoders are unavailable, and the text says where the
  // module was looked for.
  fs::copy_file(probe_, dir_ / "codec_probe");
  const std::string missing = (dir_ / CORVANE_CODECS_FILE).string();
  const auto alone = run(dir_ / "codec_probe");
  const std::string why = "loading the codec module: " + missing + ": cannot open shared object file: No such file or directory";
  EXPECT_EQ(alone.out, "libavcodec before: no\nAAC: " + why + "\nALAC: " + why + "\nlibavcodec after: no\n");

  // The module copied beside it is found there.
  fs::copy_file(module_, dir_ / CORVANE_CODECS_FILE);
  EXPECT_EQ(run(dir_ / "codec_probe").out, "libavcodec before: no\nAAC: ok\nALAC: ok\nlibavcodec after: yes\n");

  // Started through a link in a folder without the module: the folder of the file itself.
  fs::remove(dir_ / CORVANE_CODECS_FILE);
  fs::create_directory(dir_ / "bin");
  fs::create_symlink(probe_, dir_ / "bin" / "codec_probe");
  EXPECT_EQ(run(dir_ / "bin" / "codec_probe").out, "libavcodec before: no\nAAC: ok\nALAC: ok\nlibavcodec after: yes\n");
}

}  // namespace
}  // namespace corvane::airplay
