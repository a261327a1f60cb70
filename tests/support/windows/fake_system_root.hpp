// A SystemRoot of the test's own whose System32 holds the stand-in tool (fake_system_tool.cpp)
// under the names of the system tools the code starts; what they were given is read back from its
// out folder. The variables it sets are the process's own: set in SetUp, restored in TearDown.
#pragma once
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

class FakeSystemRoot : public ::testing::Test {
 protected:
  explicit FakeSystemRoot(std::initializer_list<const char*> tools) : tools_(tools.begin(), tools.end()) {}

  void SetUp() override {
    if (const char* root = std::getenv("SystemRoot")) saved_root_ = root;
    root_ = std::filesystem::temp_directory_path() /
            ("velmora-system-root-" + std::to_string(GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "System32");
    std::filesystem::create_directories(root_ / "out");
    for (const auto& tool : tools_) std::filesystem::copy_file(VELMORA_FAKE_SYSTEM_TOOL, root_ / "System32" / tool);
    set("SystemRoot", root_.string());
    set("FAKE_TOOL_OUT", (root_ / "out").string());
    set("FAKE_TOOL_STATUS", "0");
  }
  void TearDown() override {
    set("SystemRoot", saved_root_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  static void set(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string tool(const char* name) const { return (root_ / "System32" / name).string(); }
  std::string written(const char* what) const { return read_file(root_ / "out" / what); }
  // The tool answers its calls whose first argument is `/word` (or `word`) with `status` and `output`.
  void answer(const std::string& word, int status, const std::string& output = "") const {
    std::ofstream(root_ / "out" / ("answer-" + word), std::ios::binary) << status << "\n" << output;
  }

  std::filesystem::path root_;
  std::string saved_root_;
  std::vector<std::string> tools_;
};

}  // namespace velmora::test
#endif
