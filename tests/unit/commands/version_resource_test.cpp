// The Windows program's version resource (what the file's properties show) and its application
// manifest, read back from the built velmora-agent.exe as Windows reads them.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "version/version.hpp"
#include "platform/windows/wide_text.hpp"

namespace velmora::agent {
namespace {

// Opens the built agent program as a file and checks what Windows would read from its resources.
// The first test loads the version block into a buffer and compares both its strings and its fixed
// binary numbers with the project's version, since the two are stored separately and could differ.
// The second maps the program as data and looks for the needed entries in its embedded manifest.
const std::wstring PROGRAM = platform::wide_from_utf8(VELMORA_AGENT_BIN);

std::wstring string_value(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  // The middle part names one language and code page in hex; strings stored under any other pair
  // are not found and give "(none)".
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || value == nullptr) return L"(none)";
  // The pointer leads into the info buffer, so the text is copied out and does not depend on how
  // long the buffer lives.
  return static_cast<const wchar_t*>(value);
}

TEST(WindowsProgramFile, VersionResourceCarriesTheProjectVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(PROGRAM.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource in " << VELMORA_AGENT_BIN;
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(PROGRAM.c_str(), 0, size, info.data()));

  const std::wstring version = platform::wide_from_utf8(AGENT_VERSION);
  EXPECT_EQ(string_value(info, L"FileVersion"), version);
  EXPECT_EQ(string_value(info, L"ProductVersion"), version);
  EXPECT_EQ(string_value(info, L"ProductName"), L"velmora-agent");
  EXPECT_EQ(string_value(info, L"OriginalFilename"), L"velmora-agent.exe");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each 32-bit field packs two 16-bit numbers: a high field of 0x00010004 reads as "1.4", and the
  // upper half of the low field adds the third number.
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, AGENT_VERSION);
  // The project's version has three parts, so the fourth must stay zero.
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(WindowsProgramFile, ManifestAsksForTheUsersRightsWindows10AndUtf8) {
  // Mapped as data and image resource: the resources can be read without running any of the
  // program's code.
  HMODULE image = LoadLibraryExW(PROGRAM.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  // The manifest the loader reads when it starts a program: resource 1 of type RT_MANIFEST.
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const auto* data = static_cast<const char*>(LockResource(LoadResource(image, found)));
  ASSERT_NE(data, nullptr);
  // A resource has no terminating zero, so its size is needed. The copy must be made before
  // FreeLibrary, after which data no longer points at mapped memory.
  const std::string manifest(data, SizeofResource(image, found));
  FreeLibrary(image);
  for (const char* part : {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
                           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
                           ">UTF-8</activeCodePage>"}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part << " not in\n" << manifest;
  }
}

}  // namespace
}  // namespace velmora::agent
#endif
