// velmo-calibrate: the rendered pair, its capture file and the image readers,
// run through the capture host on the test processor.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/Harness.h"

namespace {

struct Output {
  int status = -1;
  std::string text;
};

// Runs the tool on space-separated arguments (none holds a space), bounded;
// its output and errors together.
Output RunTool(const std::string& arguments) {
  std::vector<std::string> argv{velmo::harness::bin("velmo-calibrate")};
  std::istringstream words(arguments);
  for (std::string w; words >> w;) argv.push_back(w);
  const auto r = velmo::harness::runProgram(argv, {}, std::chrono::minutes(2));
  return {r.status, r.out + r.err};
}

class CalibrateTool : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velmo::harness::makeTempDir("velmo-calibrate-test").string(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string processor() const { return std::string("--bundle ") + VELMO_BUNDLE_DIR + "/TestProcessor.bundle "; }
  std::string dir_;
};

TEST_F(CalibrateTool, RunsARenderedPairThroughTheHost) {
  const Output rendered = RunTool("render --size 256 --magnification 1.5 " + dir_);
  ASSERT_EQ(rendered.status, 0) << rendered.text;
  const Output run = RunTool("run " + processor() + "--dump-dir " + dir_ + "/dumps " + dir_ + "/capture.json " + dir_ +
                             "/reference.ppm " + dir_ + "/auxiliary.ppm");
  ASSERT_EQ(run.status, 0) << run.text;
  EXPECT_NE(run.text.find("prewarm: 0"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("process: 0"), std::string::npos);
  EXPECT_NE(run.text.find("reference 256x256, auxiliary 256"), std::string::npos);
  // The options carry the camera information and its view matrix as data.
  EXPECT_NE(run.text.find("CameraViewMatrix"), std::string::npos);
  EXPECT_NE(run.text.find("\"referenceFocalLengthPix\""), std::string::npos);  // the truth
  // The dump directory reaches the processor as an option.
  EXPECT_NE(run.text.find("\"DebugDumpDirectory\" = \"" + dir_ + "/dumps\""), std::string::npos) << run.text;
}

TEST_F(CalibrateTool, ReadsGreyAndRawPlanes) {
  ASSERT_EQ(RunTool("render --size 64 " + dir_).status, 0);
  {
    std::ofstream pgm(dir_ + "/grey.pgm", std::fstream::binary);
    pgm << "P5\n# a comment\n8 6\n255\n" << std::string(48, '\x80');
    std::ofstream raw(dir_ + "/frame.yuv", std::fstream::binary);
    raw << std::string(8 * 6 + 8 * 3, '\x10');
  }
  const std::string capture = dir_ + "/capture.json ";
  Output grey = RunTool("run " + processor() + capture + dir_ + "/grey.pgm " + dir_ + "/grey.pgm");
  EXPECT_EQ(grey.status, 0) << grey.text;
  EXPECT_NE(grey.text.find("reference 8x6"), std::string::npos) << grey.text;
  Output raw = RunTool("run " + processor() + "--raw 8x6 " + capture + dir_ + "/frame.yuv " + dir_ + "/frame.yuv");
  EXPECT_EQ(raw.status, 0) << raw.text;
  EXPECT_NE(raw.text.find("reference 8x6"), std::string::npos) << raw.text;
}

struct BadInput {
  const char* name;
  const char* arguments;  // %s is the directory
};

class CalibrateToolRefusal : public CalibrateTool, public ::testing::WithParamInterface<BadInput> {};

TEST_P(CalibrateToolRefusal, ExitsWithTwo) {
  ASSERT_EQ(RunTool("render --size 64 " + dir_).status, 0);
  {
    std::ofstream(dir_ + "/short.pgm", std::fstream::binary) << "P5 8 6 255\n" << std::string(10, 'x');
    std::ofstream(dir_ + "/text.pgm") << "P2 8 6 255\n1 2 3";
    std::ofstream(dir_ + "/bad.json") << "{\"TuningParameters\": {\"x\": {\"floats\": [\"a\"]}}}";
  }
  std::string arguments = GetParam().arguments;
  for (size_t at; (at = arguments.find("%s")) != std::string::npos;) arguments.replace(at, 2, dir_);
  const Output out = RunTool(arguments);
  EXPECT_EQ(out.status, 2) << out.text;
}

INSTANTIATE_TEST_SUITE_P(Files, CalibrateToolRefusal,
                         ::testing::Values(BadInput{"missing_image", "run %s/capture.json %s/none.ppm %s/none.ppm"},
                                           BadInput{"truncated_image", "run %s/capture.json %s/short.pgm %s/short.pgm"},
                                           BadInput{"ascii_image", "run %s/capture.json %s/text.pgm %s/text.pgm"},
                                           BadInput{
                                               "raw_of_the_wrong_size",
                                               "run --raw 16x16 %s/capture.json %s/reference.ppm %s/reference.ppm"},
                                           BadInput{"bad_floats", "run %s/bad.json %s/reference.ppm %s/reference.ppm"},
                                           BadInput{"dump_dir_without_a_directory",
                                                    "run %s/capture.json %s/reference.ppm %s/reference.ppm --dump-dir"},
                                           BadInput{"no_arguments", "run"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
