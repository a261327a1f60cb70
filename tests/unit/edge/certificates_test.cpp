/*
 * Checks where the edge gets its TLS identity from. Without configured files, it creates a CA and
 * a server certificate in the state directory and reuses them on later calls. With configured
 * files, it takes those and leaves the state directory alone. The fixture gives each test its own
 * temporary directory, removed afterwards.
 */
#include "certificates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "velmora/tls/server_config.hpp"

namespace velmora::edge {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, not an error.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-cert-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // the path is read back from it afterwards.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir_ = pattern;
    // This directory is not created here, which lets a test see whether loading an identity made
    // it.
    config_.state_dir = dir_ / "state";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  EdgeConfig config_;
};

TEST_F(CertificatesTest, FirstStartMakesAUsableIdentityAndLaterStartsKeepTheCa) {
  auto first = load_or_create_identity(config_);
  ASSERT_TRUE(first) << format_error_chain(first.error());
  EXPECT_EQ(first->ca_cert_file, config_.state_dir / CA_CERT_FILE);
  EXPECT_TRUE(tls::build_tls_server_config(first->cert_chain_pem, first->key_pem));
  for (auto name : {CA_KEY_FILE, SERVER_KEY_FILE}) {
    struct stat st {};
    ASSERT_EQ(::stat((config_.state_dir / name).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the private keys may be read and
    // written by their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  auto ca = read(first->ca_cert_file);

  auto second = load_or_create_identity(config_);
  ASSERT_TRUE(second);
  // An equal chain shows that the stored server certificate was reused, not issued again.
  EXPECT_EQ(second->cert_chain_pem, first->cert_chain_pem);
  EXPECT_EQ(read(second->ca_cert_file), ca);

  // New names need a new server certificate, but agents keep trusting the same CA.
  config_.tls.dns_names = {"edge.test"};
  auto renamed = load_or_create_identity(config_);
  ASSERT_TRUE(renamed);
  EXPECT_NE(renamed->cert_chain_pem, first->cert_chain_pem);
  EXPECT_EQ(read(renamed->ca_cert_file), ca);
}

TEST_F(CertificatesTest, GivenFilesAreUsedAsTheyAre) {
  auto pair = tls::generate_self_signed_server({"localhost"}, {});
  ASSERT_TRUE(pair);
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(dir_ / "c.pem") << pair->cert_pem;
  std::ofstream(dir_ / "k.pem") << pair->key_pem;
  config_.tls.cert_file = dir_ / "c.pem";
  config_.tls.key_file = dir_ / "k.pem";
  auto identity = load_or_create_identity(config_);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->cert_chain_pem, pair->cert_pem);
  // No CA was made here, so there is no CA file to point to.
  EXPECT_TRUE(identity->ca_cert_file.empty());
  EXPECT_FALSE(fs::exists(config_.state_dir));

  config_.tls.key_file = dir_ / "missing.pem";
  auto missing = load_or_create_identity(config_);
  ASSERT_FALSE(missing);
  // The error has to name the file that could not be read.
  EXPECT_NE(format_error_chain(missing.error()).find("missing.pem"), std::string::npos);
}

}  // namespace
}  // namespace velmora::edge
