#include <gtest/gtest.h>

#include <string>

#include "velmora/tls/pem.hpp"

namespace velmora::tls {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PemTest, Sections) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<PemSection> sections;  // expected, when no error is
    const char* error = nullptr;       // a part of the expected message
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"text without sections", "just some words\nand more\n", {}},
      {"one certificate", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       {{"CERTIFICATE", bytes("hello")}}},
      {"body over several lines, CR LF, blanks around lines",
       "-----BEGIN CERTIFICATE-----\r\n  aGVs\r\nbG8gd29y \r\nbGQ=\r\n-----END CERTIFICATE-----\r\n",
       {{"CERTIFICATE", bytes("hello world")}}},
      {"garbage around and between, no final line break",
       "subject=CN=x\nissuer=CN=y\n-----BEGIN CERTIFICATE-----\nYQ==\n-----END CERTIFICATE-----\nbetween\n"
       "-----BEGIN PRIVATE KEY-----\nYWI=\n-----END PRIVATE KEY-----",
       {{"CERTIFICATE", bytes("a")}, {"PRIVATE KEY", bytes("ab")}}},
      {"empty body", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", {{"CERTIFICATE", {}}}},
      {"missing end line", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n", {}, "CERTIFICATE section starting on line 1 has no end line"},
      {"new section before the end line",
       "x\n-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", {},
       "starting on line 2 has no end line"},
      {"end line of another label", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END PRIVATE KEY-----\n", {},
       "line 3 does not end the CERTIFICATE section"},
      {"begin line without closing dashes", "-----BEGIN CERTIFICATE\naGVsbG8=\n-----END CERTIFICATE-----\n", {},
       "line 1 is not a section start"},
      {"begin line without a label", "-----BEGIN -----\n-----END -----\n", {}, "line 1 is not a section start"},
      {"bad base64 character", "-----BEGIN CERTIFICATE-----\naGVs*G8=\n-----END CERTIFICATE-----\n", {},
       "CERTIFICATE section starting on line 1 is not valid base64"},
      {"base64 with a missing character", "-----BEGIN CERTIFICATE-----\naGVsbG8\n-----END CERTIFICATE-----\n", {},
       "not valid base64"},
      {"padding inside the body", "-----BEGIN CERTIFICATE-----\nYQ==\nYQ==\n-----END CERTIFICATE-----\n", {},
       "not valid base64"},
      {"bad base64 in another label is an error too",
       "-----BEGIN CERTIFICATE-----\nYQ==\n-----END CERTIFICATE-----\n-----BEGIN X-----\n!!!!\n-----END X-----\n", {},
       "X section starting on line 4 is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_pem_sections(c.text);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
      EXPECT_TRUE(got.error().message().starts_with("malformed PEM text: ")) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), c.sections.size());
    for (std::size_t i = 0; i < c.sections.size(); ++i) {
      EXPECT_EQ((*got)[i].label, c.sections[i].label);
      EXPECT_EQ((*got)[i].data, c.sections[i].data);
    }
  }
}

TEST(PemTest, CertificatesOnlyKeepsCertificateSectionsInOrder) {
  const std::string text =
      "-----BEGIN PRIVATE KEY-----\nYQ==\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nYg==\n-----END CERTIFICATE-----\n"
      "-----BEGIN TRUSTED CERTIFICATE-----\nYw==\n-----END TRUSTED CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nZA==\n-----END CERTIFICATE-----\n";
  auto got = read_pem_certificates(text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::vector<std::uint8_t>>{bytes("b"), bytes("d")}));
}

TEST(PemTest, Base64) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", ""},          {"YQ==", "a"},          {"YWI=", "ab"},        {"YWJj", "abc"},
      {"/+8=", "\xff\xef"}, {"YQ=", std::nullopt}, {"Y===", std::nullopt}, {"YQ=a", std::nullopt},
      {"YW J", std::nullopt}, {"YWJj-A==", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_base64(c.text);
    ASSERT_EQ(got.has_value(), c.decoded.has_value());
    if (got) {
      EXPECT_EQ(*got, bytes(*c.decoded));
    }
  }
}

}  // namespace
}  // namespace velmora::tls
