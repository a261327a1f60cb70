/*
 * Checks how an agent's connection settings are located, turned into JSON text and back, and kept
 * on disk. The text tests work on strings alone. The file tests run in a directory of their own,
 * save through the real writer, and then compare raw bytes, decoded values, permissions and the
 * directory listing. They share one sample value, which a test copies and alters when it needs
 * other fields. Windows and POSIX judge privacy and open files differently, so the fixture carries
 * a variant of those helpers for each.
 */
#include "pairing/saved_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "support/environment.hpp"

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;

// Both optional fields stay unset, so the encoded text has just the four required keys. Tests that
// need more set fields on their own copy.
SavedAgentConfig sample() {
  return SavedAgentConfig{"agent-42", "tok-secret", "edge.example.net:7000", "edge.example.net", std::nullopt,
                          std::nullopt};
}

// A fresh directory per test, removed afterwards.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test programs running at the same time apart, and the test name keeps
    // the tests of one process apart.
    dir_ = fs::temp_directory_path() / ("velmora-config-" + std::to_string(getpid()) + "-" + info->name());
    // An interrupted run can leave a directory behind, and process ids are reused. Its files would
    // show up in names() and turn a first write into a replacement.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    // Binary mode stops Windows from translating line ends, so comparisons are with the exact
    // bytes. A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A reader that lets the file be replaced while it has it open. Windows refuses to replace a
  // file that another program has open without allowing deletion; such a program delays the
  // replacement (the writer retries for a while) but can never see a partial file.
  static std::string read_shared(const fs::path& path) {
#ifdef _WIN32
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed open gives an empty text, which the polling test counts as a partial read. The path
    // must therefore exist at every moment of a replacement.
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[65536];
    // ReadFile reports the end of a file as success with zero bytes, so the loop has to test this
    // count as well as the result.
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    return text;
#else
    return read(path);
#endif
  }
  // Bypasses the encoder, so tests can plant damaged or foreign content. The temporary stream is
  // closed at the end of the statement, before the caller goes on to read the file.
  static void write_raw(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
#ifdef _WIN32
  // Whether the file's access list is its own (nothing inherited from the folder) and grants the
  // current user alone. Wine keeps no access lists on files (it shows lists made from the Unix
  // mode), so there only the descriptor the file is created with can be checked, by the platform
  // tests; Windows itself shows the file's list.
  static bool private_to_user(const fs::path& path) {
    // Wine's ntdll exports this function and Windows' own does not, so finding it tells the two
    // apart.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) return true;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
      return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // The protected flag means no entries are inherited from the folder. A null list must be ruled
    // out before AceCount is read, and it would fail the check anyway, since Windows takes it as
    // full access for everyone.
    bool ok = GetSecurityDescriptorControl(descriptor, &control, &revision) && (control & SE_DACL_PROTECTED) != 0 &&
              dacl != nullptr && dacl->AceCount == 1;
    void* ace = nullptr;
    // Other entry types can have another layout, so the type is settled before the entry is read
    // as an ACCESS_ALLOWED_ACE below.
    ok = ok && GetAce(dacl, 0, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (ok) {
      HANDLE token = nullptr;
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
      // The result is a TOKEN_USER followed by the SID it points to, so the buffer has to be
      // larger than the structure alone.
      unsigned char user[256];
      DWORD size = 0;
      // The entry stores its SID inline, beginning at SidStart, so the address of that member is
      // the address of the SID.
      ok = GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
           EqualSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
      CloseHandle(token);
    }
    // Both dacl and ace point into this one block, so it is released only after the SIDs have been
    // compared.
    LocalFree(descriptor);
    return ok;
  }
#else
  // Asks for exactly 0600, so a file its owner could only read (0400) fails too. The mask drops
  // the file type bits. When stat fails, st stays zeroed and the answer is false.
  static bool private_to_user(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return (st.st_mode & 0777) == 0600;
  }
  // Returns the bits themselves rather than a yes or no, so a failed comparison prints the mode
  // that was found.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
#endif
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // literal list. Subdirectories appear by name and are not entered.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// The order is VELMORA_CONFIG, XDG_CONFIG_HOME, HOME, APPDATA, then a bare file name. An empty
// value is skipped for the first two only. An empty HOME or APPDATA still wins and leaves a
// relative path, so HOME="" gives .config/velmora/agent.json even when APPDATA is set.
TEST(ConfigPath, FirstApplicableRuleWins) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    fs::path expected;
  };
  const Case cases[] = {
      {"explicit file", {{"VELMORA_CONFIG", "/etc/agent.json"}, {"XDG_CONFIG_HOME", "/x"}}, "/etc/agent.json"},
      {"empty explicit file is skipped", {{"VELMORA_CONFIG", ""}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       "/x/velmora/agent.json"},
      {"empty xdg is skipped", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/velmora/agent.json"},
      {"home beats appdata", {{"HOME", "/h"}, {"APPDATA", "/a"}}, "/h/.config/velmora/agent.json"},
      {"empty home is relative", {{"HOME", ""}, {"APPDATA", "/a"}}, ".config/velmora/agent.json"},
      {"appdata", {{"APPDATA", "/a"}}, "/a/velmora/agent.json"},
      {"empty appdata is relative", {{"APPDATA", ""}}, "velmora/agent.json"},
      {"nothing set", {}, "velmora-agent.json"},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so variables of the machine running the test have no
    // effect. A missing name gives nullopt and an empty value gives "", a difference the cases
    // depend on.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(config_path_from(lookup), c.expected) << c.name;
  }
}

TEST(ConfigPath, ValuesThatAreNotUnicodeCountAsUnset) {
#ifdef _WIN32
  // Windows' variables are UTF-16: an unpaired surrogate is what cannot be Unicode there.
  _wputenv_s(L"VELMORA_TEST_NOT_UTF8", L"C:\\Users\\caf\xD800");
  // Stored as UTF-16 and expected back as UTF-8: the single unit U+00E9 becomes the bytes C3 A9.
  _wputenv_s(L"VELMORA_TEST_UTF8", L"C:\\Users\\caf\u00e9");
  EXPECT_EQ(process_env("VELMORA_TEST_UTF8"), "C:\\Users\\caf\xc3\xa9");
#else
  // In UTF-8 the byte E9 opens a three-byte sequence, and here the string ends right after it.
  velmora::test::set_env("VELMORA_TEST_NOT_UTF8", "/home/caf\xe9");
  velmora::test::set_env("VELMORA_TEST_UTF8", "/home/caf\xc3\xa9");
  EXPECT_EQ(process_env("VELMORA_TEST_UTF8"), "/home/caf\xc3\xa9");
#endif
  EXPECT_EQ(process_env("VELMORA_TEST_NOT_UTF8"), std::nullopt);
  // An undecodable value and an absent variable give the same answer, so a caller cannot tell them
  // apart.
  EXPECT_EQ(process_env("VELMORA_TEST_NEVER_SET"), std::nullopt);
  // The environment belongs to the whole process and would reach later tests. The checks above are
  // EXPECT, which does not return on failure, so this cleanup still runs.
  velmora::test::unset_env("VELMORA_TEST_NOT_UTF8");
  velmora::test::unset_env("VELMORA_TEST_UTF8");
}

// Unset optional fields are left out rather than written as null. The six lines are two braces and
// four fields, indented by two spaces.
TEST(SavedConfigText, RequiredFieldsOnlyIsSixLinesWithoutFinalBreak) {
  EXPECT_EQ(encode_saved_config(sample()).value(),
            "{\n"
            "  \"agent_id\": \"agent-42\",\n"
            "  \"token\": \"tok-secret\",\n"
            "  \"edge_addr\": \"edge.example.net:7000\",\n"
            "  \"server_name\": \"edge.example.net\"\n"
            "}");
}

TEST(SavedConfigText, OptionalFieldsFollowInOrderAndEscape) {
  auto config = sample();
  config.console_url = "https://console.example.net";
  config.ca_cert_pem = "-----BEGIN CERTIFICATE-----\nMII\"B\\\x01\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(encode_saved_config(config).value(),
            "{\n"
            "  \"agent_id\": \"agent-42\",\n"
            "  \"token\": \"tok-secret\",\n"
            "  \"edge_addr\": \"edge.example.net:7000\",\n"
            "  \"server_name\": \"edge.example.net\",\n"
            "  \"ca_cert_pem\": \"-----BEGIN CERTIFICATE-----\\nMII\\\"B\\\\\\u0001\\n-----END CERTIFICATE-----\\n\",\n"
            "  \"console_url\": \"https://console.example.net\"\n"
            "}");
  EXPECT_EQ(decode_saved_config(encode_saved_config(config).value()).value(), config);
}

TEST(SavedConfigText, RefusesAFieldThatIsNotUtf8) {
  // The strict decoder would refuse the file, so the credentials of a pairing would be lost.
  auto config = sample();
  // The offset in the message counts from zero: "ok" fills bytes 0 and 1, so the bad byte is
  // number 2.
  config.ca_cert_pem = "ok\xff";
  const auto encoded = encode_saved_config(config);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "invalid UTF-8 in field `ca_cert_pem` at byte 2");
}

TEST(SavedConfigText, DecodesStrictly) {
  // Has no braces, so a case can append further members or cut the text short before closing it.
  const std::string required = R"("agent_id":"a","token":"t","edge_addr":"e:1","server_name":"s")";
  SavedAgentConfig base{"a", "t", "e:1", "s", std::nullopt, std::nullopt};
  // Returns a copy of base that differs in the two optional fields alone.
  auto with = [&](std::optional<std::string> ca, std::optional<std::string> url) {
    auto c = base;
    c.ca_cert_pem = std::move(ca);
    c.console_url = std::move(url);
    return c;
  };
  struct Accepted {
    const char* name;
    std::string text;
    SavedAgentConfig expected;
  };
  // An empty string and null are kept apart: "" is a value, null means unset. The unknown key
  // `extra` holds `a` twice and is accepted, while a repeated top-level `x` is refused below, so
  // repeats count at the top level and not inside skipped values.
  const Accepted accepted[] = {
      {"required only", "{" + required + "}", base},
      {"null optionals are none", "{" + required + R"(,"ca_cert_pem":null,"console_url":null})", base},
      {"empty optional is not none", "{" + required + R"(,"ca_cert_pem":""})", with("", std::nullopt)},
      {"any order", R"({"server_name":"s","console_url":"u","edge_addr":"e:1","token":"t","agent_id":"a"})",
       with(std::nullopt, "u")},
      {"unknown keys of any shape", "{" + required + R"(,"extra":{"a":[1,{"b":null}],"a":2},"n":5,"z":[true]})",
       base},
      {"unicode escapes", R"({"agent_id":"\u00e9","token":"t","edge_addr":"e:1","server_name":"s"})",
       SavedAgentConfig{"\xc3\xa9", "t", "e:1", "s", std::nullopt, std::nullopt}},
  };
  for (const auto& c : accepted) {
    auto decoded = decode_saved_config(c.text);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }

  struct Refused {
    const char* name;
    std::string text;
    std::string message;  // the error text, or its start for the reader's own messages
  };
  // The truncated case keeps 20 characters of the required members, which ends inside the second
  // key, at `"toke`. The NUL case passes a length of 3, because building the string from the
  // literal alone would stop at the NUL.
  const Refused refused[] = {
      {"missing server_name", R"({"agent_id":"a","token":"t","edge_addr":"e:1"})", "missing field `server_name`"},
      {"token is a number", R"({"agent_id":"a","token":5,"edge_addr":"e:1","server_name":"s"})",
       "invalid type: an integer, expected a string for field `token`"},
      {"required null", R"({"agent_id":null,"token":"t","edge_addr":"e:1","server_name":"s"})",
       "invalid type: null, expected a string for field `agent_id`"},
      {"optional of the wrong type", "{" + required + R"(,"console_url":["u"]})",
       "invalid type: an array, expected a string for field `console_url`"},
      {"repeated key", R"({"agent_id":"a","token":"t","token":"u","edge_addr":"e:1","server_name":"s"})",
       "duplicate field `token`"},
      {"repeated unknown key", "{" + required + R"(,"x":1,"x":2})", "duplicate field `x`"},
      {"not an object", R"(["agent_id"])", "invalid type: an array, expected an agent configuration object"},
      {"not JSON", "agent_id=a", "parse error at line 1, column 1"},
      {"truncated", "{" + required.substr(0, 20), "parse error"},
      {"trailing text", "{" + required + "} x", "parse error"},
      // The JSON library would stop at the NUL and never see what follows it.
      {"NUL before trailing text", "{" + required + std::string("}\0x", 3), "invalid NUL byte in JSON text"},
      {"empty", "", "parse error"},
  };
  for (const auto& c : refused) {
    auto decoded = decode_saved_config(c.text);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_TRUE(decoded.error().message().starts_with(c.message)) << c.name << ": " << decoded.error().message();
  }
}

TEST_F(ConfigDir, RoundTripsThroughTheFileAndCreatesParents) {
  // Neither `a` nor `b` exists yet, so the writer has to create more than one level.
  auto path = dir_ / "a" / "b" / "agent.json";
  auto config = sample();
  config.ca_cert_pem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(write_saved_config(path, config));
  EXPECT_EQ(read(path), encode_saved_config(config).value());
  EXPECT_EQ(load_saved_config(path), config);
  EXPECT_TRUE(private_to_user(path));
}

TEST_F(ConfigDir, ReplacesAnOlderFileCompletelyAndMakesItPrivate) {
  auto path = dir_ / "agent.json";
  // An older, longer, world-readable file with a key we do not know.
  write_raw(path, R"({"agent_id":"old","token":"old","edge_addr":"o:1","server_name":"o","legacy":")" +
                      std::string(4096, 'x') + "\"}");
#ifndef _WIN32
  ::chmod(path.c_str(), 0644);
#endif
  // The old file is valid in spite of its unknown key. This shows that a usable file is backed up
  // too, not just a damaged one.
  ASSERT_TRUE(load_saved_config(path));

  // Taken before the write, because afterwards this content is found only under the backup name.
  const std::string old_text = read(path);
  ASSERT_TRUE(write_saved_config(path, sample()));
  // The old text is over 4096 bytes, far longer than the new one. Overwriting without truncation
  // would leave its tail behind and fail here.
  EXPECT_EQ(read(path), encode_saved_config(sample()).value());
  EXPECT_TRUE(private_to_user(path));
  // The old file is kept beside it, private like the new one; no temporary file is left behind.
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.json", "agent.json.bak"}));
  EXPECT_EQ(read(dir_ / "agent.json.bak"), old_text);
  // The backup still holds the old token and began as 0644, so keeping its former mode would leave
  // that token readable by others.
  EXPECT_TRUE(private_to_user(dir_ / "agent.json.bak"));
}

// The startup result has three states: neither member set when there is no file, only `problem`
// when the file cannot be used, and `config` when it loads.
TEST_F(ConfigDir, ADamagedFileIsKeptAndUnusableOnesAreToldApartFromAbsentOnes) {
  auto path = dir_ / "agent.json";
  auto missing = load_startup_config(path);
  EXPECT_FALSE(missing.config);
  EXPECT_FALSE(missing.problem);  // nothing to report: the first run has no file

  const std::string damaged = "{\"agent_id\":\"a\",\"tok";
  write_raw(path, damaged);
  auto found = load_startup_config(path);
  EXPECT_FALSE(found.config);
  ASSERT_TRUE(found.problem);
  const std::string line = unusable_config_text(path, *found.problem);
  EXPECT_TRUE(line.starts_with("The saved configuration at " + path.string() + " cannot be used and counts as absent: parse error"))
      << line;

  // A pairing that replaces it keeps it; when it cannot be kept, nothing is replaced.
  ASSERT_TRUE(write_saved_config(path, sample()));
  EXPECT_EQ(read(dir_ / "agent.json.bak"), damaged);
  EXPECT_EQ(load_startup_config(path).config, sample());
  fs::remove(dir_ / "agent.json.bak");
  // A file cannot take the place of a directory that has something in it, so the inner `full`
  // makes the backup step fail on demand.
  fs::create_directories(dir_ / "agent.json.bak" / "full");
  auto refused = write_saved_config(path, SavedAgentConfig{"other", "t", "e:1", "s", {}, {}});
  ASSERT_FALSE(refused);
  // Position 0 means the chain begins with this text. What follows it is left open.
  EXPECT_EQ(format_error_chain(refused.error()).find("failed to write agent config at " + path.string() +
                                                     ": cannot keep the existing file as " + path.string() + ".bak"),
            0u)
      << format_error_chain(refused.error());
  EXPECT_EQ(load_saved_config(path), sample());
}

#ifndef _WIN32
// The mask 0277 is the telling one: a file merely created with 0600 would end up as 0600 & ~0277 =
// 0400. The writer must therefore set the mode itself, not rely on the creation mode.
TEST_F(ConfigDir, ModeIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0277}) {
    // The umask is shared by the whole process. It is put back before the ASSERT below, which
    // leaves the test on failure.
    auto old = ::umask(mask);
    auto path = dir_ / ("agent-" + std::to_string(mask) + ".json");
    auto written = write_saved_config(path, sample());
    ::umask(old);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(mode_of(path), 0600u) << "umask " << mask;
  }
}

#endif

TEST_F(ConfigDir, ReadersNeverSeeAPartialFile) {
  // A reader polling the file while it is rewritten over and over must only ever find one of the two
  // complete texts. Rewriting in place would show it empty or cut short files at once.
  auto path = dir_ / "agent.json";
  auto a = sample();
  // The texts differ in length and in fill, so one that is cut short or mixed from both equals
  // neither. At 512 and 256 KiB each also takes several of the reader's 64 KiB reads on Windows.
  a.ca_cert_pem = std::string(512 * 1024, 'A');
  auto b = sample();
  b.agent_id = "agent-43";
  b.ca_cert_pem = std::string(256 * 1024, 'B');
  const auto text_a = encode_saved_config(a).value(), text_b = encode_saved_config(b).value();
  // The file has to exist before the reader starts, since a missing one would read as empty and
  // count as partial.
  ASSERT_TRUE(write_saved_config(path, a));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, partial{0};
  // The reader pauses a moment between reads, as any real one does: on Windows a file held open
  // without a pause can keep the replacement waiting past its retries on a loaded machine.
  std::thread reader([&] {
    while (!done) {
      auto text = read_shared(path);
      if (text != text_a && text != text_b) ++partial;
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // A failure is stored instead of asserted in the loop. Leaving the test there would destroy a
  // thread that was not joined, which ends the whole program.
  std::string failed;
  for (int i = 0; i < 60 && failed.empty(); ++i) {
    // The file already holds a, so round 0 writes b and each later round changes the content
    // again.
    if (auto written = write_saved_config(path, i % 2 ? a : b); !written) failed = format_error_chain(written.error());
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, "") << "a write failed while the file was being read";
  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
  // Sixty replacements leave a single backup, not a series of them.
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.json", "agent.json.bak"}));
}

#ifndef _WIN32  // links need an administrator there
// The writer has to replace the file the link points to. Renaming a new file over the link itself
// would turn it into a plain file and leave real.json with the old token.
TEST_F(ConfigDir, WritingThroughALinkKeepsTheLink) {
  auto real = dir_ / "real.json";
  auto link = dir_ / "agent.json";
  ASSERT_TRUE(write_saved_config(real, sample()));
  fs::create_symlink(real, link);
  auto changed = sample();
  changed.token = "tok-new";
  ASSERT_TRUE(write_saved_config(link, changed));
  // symlink_status examines the link itself, whereas status would follow it and report a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(load_saved_config(real), changed);
}

#endif

TEST_F(ConfigDir, RelativePathWithoutParentCreatesNoDirectory) {
  auto cwd = fs::current_path();
  // The working directory is shared by the whole process, so both calls finish and it is restored
  // before an ASSERT can leave the test.
  fs::current_path(dir_);
  auto written = write_saved_config("velmora-agent.json", sample());
  auto loaded = load_saved_config("velmora-agent.json");
  fs::current_path(cwd);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(loaded, sample());
  // There was no earlier file, so there is no backup either.
  EXPECT_EQ(names(), std::vector<std::string>{"velmora-agent.json"});
}

TEST_F(ConfigDir, ReadFailuresNameThePathAndKeepTheCause) {
  write_raw(dir_ / "latin1.json", "{\"agent_id\":\"caf\xe9\"}");
  // Three different failures get the same message with one cause each: no file, bytes that are not
  // UTF-8, and a path that is a directory.
  for (const auto& path : {dir_ / "missing.json", dir_ / "latin1.json", dir_}) {
    auto loaded = load_saved_config(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "failed to read agent config at " + path.string());
    ASSERT_EQ(loaded.error().causes().size(), 1u);
  }
  EXPECT_EQ(load_saved_config(dir_ / "latin1.json").error().causes()[0], "stream did not contain valid UTF-8");

  // Bad JSON is the reader's own error, with no added message.
  write_raw(dir_ / "cut.json", encode_saved_config(sample()).value().substr(0, 30));
  auto cut = load_saved_config(dir_ / "cut.json");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("parse error")) << cut.error().message();
  EXPECT_TRUE(cut.error().causes().empty());
}

TEST_F(ConfigDir, ParentThatIsAFileFailsWithTheSystemError) {
  write_raw(dir_ / "plain", "x");
  auto written = write_saved_config(dir_ / "plain" / "agent.json", sample());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to write agent config at " + (dir_ / "plain" / "agent.json").string());
  ASSERT_EQ(written.error().causes().size(), 1u);
  EXPECT_EQ(read(dir_ / "plain"), "x");

  // The check before pairing finds the same, naming the path and what to do.
  auto checked = check_config_writable(dir_ / "plain" / "agent.json");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("cannot save the configuration at " +
                                                    (dir_ / "plain" / "agent.json").string() + ": pass --config"))
      << checked.error().message();
  // The check creates the missing parent and leaves it there, which is why `new` is in the list
  // below.
  EXPECT_TRUE(check_config_writable(dir_ / "new" / "agent.json"));
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "plain"}));  // the probe file is gone again
}

}  // namespace
}  // namespace velmora::agent
