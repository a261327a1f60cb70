// Reading the saved configuration file, and replacing it without ever leaving a partial file.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "velmora/base/text_file.hpp"
#include "pairing/saved_config.hpp"
#ifdef _WIN32
#include "platform/windows/owner_only_security.hpp"
#include "platform/windows/wide_text.hpp"
#endif

namespace velmora::agent {
namespace {

constexpr std::string_view READ_FAILED_PREFIX = "failed to read agent config at ";
constexpr std::string_view WRITE_FAILED = "failed to write agent config at {}";
constexpr std::string_view BACKUP_FAILED = "cannot keep the existing file as {}, so it was left alone";
constexpr std::string_view NOT_WRITABLE =
    "cannot save the configuration at {}: pass --config (or set VELMORA_CONFIG) with a path this user can write";
constexpr std::string_view UNUSABLE = "The saved configuration at {} cannot be used and counts as absent: {}";

std::atomic<unsigned> g_temp_counter{0};

// A name beside the target that no other writer (thread or process) picks at the same time.
std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
  unsigned long pid = GetCurrentProcessId();
#else
  long pid = static_cast<long>(getpid());
#endif
  auto name = target.filename();
  name += fmt::format(".tmp-{}-{}-{:x}", pid, g_temp_counter.fetch_add(1), static_cast<unsigned long long>(now));
  return target.parent_path() / name;
}

// The file the path finally names: a link to the configuration keeps pointing at the new file,
// because the replacement happens where the link leads.
std::filesystem::path replacement_target(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// Makes `dir` and its missing ancestors. On POSIX each folder made here is for its owner only
// (0700, whatever the umask): the configuration's folder holds the token and its backups.
std::error_code make_config_directories(const std::filesystem::path& dir) {
  std::error_code ec;
#ifdef _WIN32
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  return ec;
#else
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (const auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto failed = make_config_directories(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int code = errno;
    if (code == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return std::error_code(code, std::system_category());
  }
  // The umask may have narrowed even the owner's bits.
  ::chmod(dir.c_str(), 0700);
  return {};
#endif
}

#ifdef _WIN32

Error windows_error(DWORD code) { return Error(platform::windows_error_text(code)); }

// Another program (a virus scanner, an editor, a backup tool) may have the old file open for a
// moment, which makes the replacement fail with a sharing error: try again for up to two seconds.
constexpr int REPLACE_ATTEMPTS = 40;
constexpr DWORD REPLACE_RETRY_MS = 50;

Result<void> replace_file(const std::filesystem::path& target, std::string_view text) {
  auto descriptor = platform::owner_only_descriptor();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.empty() ? nullptr : descriptor.data(), FALSE};
  std::filesystem::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = temporary_path_for(target);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return fail(windows_error(GetLastError()));
  }
  if (file == INVALID_HANDLE_VALUE) return fail(windows_error(ERROR_FILE_EXISTS));
  auto discard = [&](DWORD code) {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return fail(windows_error(code));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr)) return discard(GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(file)) return discard(GetLastError());
  CloseHandle(file);
  // One step: readers see the old file or the new one, never a part.
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < REPLACE_ATTEMPTS; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION) break;
    Sleep(REPLACE_RETRY_MS);
  }
  DeleteFileW(temp.c_str());
  return fail(windows_error(code));
}

#else

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The rename itself is durable only once the directory entry is on disk; a failure here leaves a
// complete file either way, so it is not reported.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view text) {
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temporary_path_for(target);
    // Owner-only from the first byte: the file holds the token.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(errno_error(errno));
  }
  if (fd < 0) return fail(errno_error(EEXIST));

  auto discard = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(errno_error(code));
  };
  // The creation mode was narrowed by the umask at most; make it exactly owner read and write.
  if (::fchmod(fd, 0600) != 0) return discard(errno);
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd) != 0) return discard(errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return fail(errno_error(code));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return fail(errno_error(code));
  }
  sync_directory(target.parent_path());
  return {};
}

#endif

// Keeps the file at `target` beside it before it is replaced: whatever it holds, even text that
// does not load, may be all the user has. A hard link keeps it without reading it; where links
// are not possible its bytes are copied (owner-only, like the configuration itself).
Result<void> keep_backup(const std::filesystem::path& target) {
  std::error_code ec;
  const auto kind = std::filesystem::symlink_status(target, ec);
  if (ec || !std::filesystem::exists(kind)) return {};
  const auto backup = backup_path_for(target);
  auto refused = [&](Error why) { return fail(why.context(fmt::format(BACKUP_FAILED, path_text(backup)))); };
#ifndef _WIN32
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return refused(errno_error(errno));
  if (::link(target.c_str(), backup.c_str()) == 0) {
    // The old file is about to leave its name anyway; its copy holds a token too.
    ::chmod(backup.c_str(), 0600);
    return {};
  }
#endif
  auto bytes = read_small_file(target);
  if (!bytes) return refused(bytes.error());
  if (auto kept = replace_file(backup, *bytes); !kept) return refused(kept.error());
  return {};
}

}  // namespace

std::filesystem::path backup_path_for(const std::filesystem::path& path) {
  auto backup = path;
  backup += ".bak";
  return backup;
}

StartupConfig load_startup_config(const std::filesystem::path& path) {
  StartupConfig out;
  auto loaded = load_saved_config(path);
  if (loaded) {
    out.config = std::move(*loaded);
    return out;
  }
  std::error_code ec;
  const bool absent = !std::filesystem::exists(path, ec) && !ec;
  if (!absent) out.problem = std::move(loaded.error());
  return out;
}

std::string unusable_config_text(const std::filesystem::path& path, const Error& problem) {
  return fmt::format(UNUSABLE, path_text(path), format_error_chain(problem));
}

Result<void> check_config_writable(const std::filesystem::path& path) {
  auto refused = [&](Error why) { return fail(why.context(fmt::format(NOT_WRITABLE, path_text(path)))); };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return refused(Error("it is a directory"));
  if (auto made = make_config_directories(path.parent_path())) return refused(Error(made.message()));
  // Beside the file that will really be replaced: a linked configuration is written where it leads.
  const auto probe = temporary_path_for(replacement_target(path));
#ifdef _WIN32
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return refused(windows_error(GetLastError()));
  CloseHandle(file);
#else
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return refused(errno_error(errno));
  ::close(fd);
  ::unlink(probe.c_str());
#endif
  return {};
}

Result<SavedAgentConfig> load_saved_config(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return fail(text.error().context(std::string(READ_FAILED_PREFIX) + path_text(path)));
  return decode_saved_config(*text);
}

Result<void> write_saved_config(const std::filesystem::path& path, const SavedAgentConfig& config) {
  // The path alone is what tells the user which file could not be written.
  auto failed = [&](Error why) { return fail(why.context(fmt::format(WRITE_FAILED, path_text(path)))); };
  if (auto made = make_config_directories(path.parent_path())) return failed(Error(made.message()));
  auto text = encode_saved_config(config);
  if (!text) return failed(std::move(text.error()));
  const auto target = replacement_target(path);
  if (auto kept = keep_backup(target); !kept) return failed(kept.error());
  if (auto written = replace_file(target, *text); !written) return failed(written.error());
  return {};
}

}  // namespace velmora::agent
