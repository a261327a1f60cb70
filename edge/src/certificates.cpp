/*
 * Supplies the certificate and key the Edge presents over TLS. Configured PEM files are read and
 * returned as they are. Otherwise the state directory holds a CA pair, a server pair signed by it
 * and a text file of the names that server pair was issued for; whatever is missing or out of date
 * is made and written back. The order matters: the CA is settled first, because a new one makes
 * the stored server pair useless.
 */
#include "certificates.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "velmora/tls/server_config.hpp"

namespace velmora::edge {
namespace {

namespace fs = std::filesystem;

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("failed to read {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Temporary file then rename, so a crash never leaves half a key behind.
Result<void> write_text(const fs::path& path, const std::string& text, bool secret) {
  // The temporary file sits beside the target, so the rename stays within one file system and
  // replaces an existing file in one step.
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("failed to write {}", temp.string()));
    // The mode is set while the file is still empty, and it stays with the file through the
    // rename.
    if (secret) ::chmod(temp.c_str(), 0600);
    out << text;
    // Flushing here brings a failed write, such as a full disk, to the check below; the destructor
    // would swallow it.
    out.flush();
    if (!out) return fail(fmt::format("failed to write {}", temp.string()));
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("failed to write {}", path.string())));
  return {};
}

Result<tls::PemPair> read_pair(const fs::path& cert, const fs::path& key) {
  auto cert_pem = read_text(cert);
  if (!cert_pem) return fail(cert_pem.error());
  auto key_pem = read_text(key);
  if (!key_pem) return fail(key_pem.error());
  return tls::PemPair{std::move(*cert_pem), std::move(*key_pem)};
}

Result<void> write_pair(const tls::PemPair& pair, const fs::path& cert, const fs::path& key) {
  // Key first: if a first creation stops halfway, the certificate is missing and the next start
  // makes the pair again.
  if (auto ok = write_text(key, pair.key_pem, true); !ok) return ok;
  return write_text(cert, pair.cert_pem, false);
}

}  // namespace

Result<EdgeIdentity> load_or_create_identity(const EdgeConfig& config) {
  if (config.tls.cert_file && config.tls.key_file) {
    auto pair = read_pair(*config.tls.cert_file, *config.tls.key_file);
    if (!pair) return fail(pair.error().context("failed to load the edge certificate"));
    return EdgeIdentity{std::move(pair->cert_pem), std::move(pair->key_pem), {}};
  }

  const fs::path& dir = config.state_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("failed to create state directory {}", dir.string())));

  fs::path ca_cert = dir / CA_CERT_FILE, ca_key = dir / CA_KEY_FILE;
  fs::path server_cert = dir / SERVER_CERT_FILE, server_key = dir / SERVER_KEY_FILE;

  tls::PemPair ca;
  // One file without the other counts as no CA. Agents that trust the old CA then need the new
  // certificate.
  if (fs::exists(ca_cert) && fs::exists(ca_key)) {
    auto pair = read_pair(ca_cert, ca_key);
    if (!pair) return fail(pair.error().context("failed to load the edge CA"));
    ca = std::move(*pair);
  } else {
    auto made = tls::generate_certificate_authority("velmora local edge CA");
    if (!made) return fail(made.error().context("failed to create the edge CA"));
    ca = std::move(*made);
    if (auto ok = write_pair(ca, ca_cert, ca_key); !ok) return fail(ok.error());
    // A server certificate from an older CA would not verify under the new one.
    fs::remove(server_cert, ec);
    // Removing a file that does not exist is no error, so a first start passes through here too.
    fs::remove(server_key, ec);
  }

  // The names the server certificate was issued for; a change of names in the configuration
  // issues a new certificate instead of serving one the agent would refuse.
  fs::path names_file = dir / "server-names.txt";
  std::string names;
  for (const auto& n : config.tls.dns_names) names += "dns " + n + "\n";
  for (const auto& n : config.tls.ip_addresses) names += "ip " + n + "\n";
  // A failed read is not returned: a missing names file just means a new certificate.
  auto issued_for = read_text(names_file);

  tls::PemPair server;
  if (fs::exists(server_cert) && fs::exists(server_key) && issued_for && *issued_for == names) {
    auto pair = read_pair(server_cert, server_key);
    if (!pair) return fail(pair.error().context("failed to load the edge certificate"));
    server = std::move(*pair);
  } else {
    auto made = tls::issue_server_certificate(ca, config.tls.dns_names, config.tls.ip_addresses);
    if (!made) return fail(made.error().context("failed to issue the edge certificate"));
    server = std::move(*made);
    if (auto ok = write_pair(server, server_cert, server_key); !ok) return fail(ok.error());
    // Written last, so an interruption after a change of names leaves the old list in place and
    // the next start issues again.
    if (auto ok = write_text(names_file, names, false); !ok) return fail(ok.error());
  }
  return EdgeIdentity{std::move(server.cert_pem), std::move(server.key_pem), ca_cert};
}

}  // namespace velmora::edge
