#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the environment as "key=value" strings, with the changes applied over our own. Entries are
// split at the first '=', so "A=b=c" is key A with value "b=c". A change without a value removes
// the key, while an empty value keeps it as "key=".
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : changes) {
    if (value) env[key] = *value; else env.erase(key);
  }
  std::vector<std::string> out;
  for (const auto& [key, value] : env) out.push_back(key + "=" + value);
  return out;
}

// Starts the program with pipes for stdout and stderr, and stdin from a pipe or /dev/null.
int spawn(const std::string& program, const ProcessOptions& options, int& out_fd, int& err_fd) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps these descriptors out of the started program, and out of other children
  // started meanwhile, which would otherwise hold a pipe open and delay its end. The copies dup2
  // makes do not carry the flag and survive execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args{program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  auto env = merged_environment(options.env);
  // These point into the strings of args and env, which must not change until execve. All of it is
  // built before fork, because a child forked from a process with several threads should not
  // allocate memory.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own, so that Ctrl-C in the terminal does not reach the child
    // directly.
    setpgid(0, 0);
    if (options.stdin_text) {
      dup2(in_pipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The working directory changes before execve, so a relative program path is looked up from
    // cwd. Status 126 tells a failed chdir and 127 a failed execve.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // Our copies of the write ends must go, or reading would never come to the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (options.stdin_text) {
    const std::string& text = *options.stdin_text;
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(in_pipe[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  close(in_pipe[1]);
  // Without blocking, drain can read until a pipe is empty and then return to serve the other one.
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  out_fd = out_pipe[0];
  err_fd = err_pipe[0];
  return pid;
}

// Reads what `fd` holds now, appending it to `into` under `mutex`; closes `fd` (and sets it to -1)
// at its end. True when bytes came.
bool drain(int& fd, std::string& into, std::mutex& mutex) {
  if (fd < 0) return false;
  char buf[8192];
  bool got = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      std::lock_guard lock(mutex);
      into.append(buf, static_cast<std::size_t>(n));
      got = true;
      continue;
    }
    // An empty pipe (EAGAIN) and an interrupted read (EINTR) leave the descriptor open; the end of
    // the output or another error closes it.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(fd);
      fd = -1;
    }
    if (n < 0 && errno == EINTR) continue;
    return got;
  }
}

}  // namespace

Child::Child(const std::string& program, const ProcessOptions& options) {
  hold_stdout_ = options.hold_stdout;
  pid_ = spawn(program, options, out_fd_, err_fd_);
  reader_ = std::thread([this] { collect(); });
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  // Grandchildren may hold the pipes open: the reader is told to stop instead of waiting for them.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Child::collect() {
  while (!stop_ && (out_fd_ >= 0 || err_fd_ >= 0)) {
    pollfd fds[2];
    int n = 0;
    const bool held = hold_stdout_;
    if (out_fd_ >= 0 && !held) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    // Bounded, so that a stop request (or the release of held output) is seen while the pipes stay quiet.
    if (poll(fds, static_cast<nfds_t>(n), 50) <= 0) continue;
    const bool got_out = !held && drain(out_fd_, out_, mutex_);
    const bool got_err = drain(err_fd_, err_, mutex_);
    if (got_out || got_err || (out_fd_ < 0 && err_fd_ < 0)) {
      {
        std::lock_guard lock(mutex_);
        pipes_ended_ = out_fd_ < 0 && err_fd_ < 0;
      }
      changed_.notify_all();
    }
  }
}

// Searches all output since the start, so a needle that came before the call is found at once. The
// search after the wait tells a found needle from a timeout or the pipes' end.
bool Child::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    // Both pipes ended: nothing more will come.
    return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos || pipes_ended_;
  });
  return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos;
}

std::string Child::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}
std::string Child::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

void Child::read_held_output() { hold_stdout_ = false; }

void Child::signal(int signo) {
  // Once the child is reaped, the system may give its PID to another process, which must not get
  // the signal.
  if (!reaped_ && pid_ > 0) kill(pid_, signo);
}

void Child::wait_for_pipes_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return pipes_ended_; });
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  auto deadline = Clock::now() + timeout;
  while (!reaped_) {
    int status = 0;
    rusage usage{};
    pid_t r = wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      max_rss_kib_ = usage.ru_maxrss;
      break;
    }
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What is left in the pipes (grandchildren may hold them open: bounded).
  wait_for_pipes_end(std::chrono::milliseconds(500));
  result.out = out();
  result.err = err();
  result.max_rss_kib = max_rss_kib_;
  if (!result.timed_out && WIFEXITED(status_)) result.exit_status = WEXITSTATUS(status_);
  return result;
}

ProcessResult run_process(const std::string& program, const ProcessOptions& options,
                          std::chrono::milliseconds timeout) {
  // Wine now and then ends a program before it has started: a failure status and not a byte of
  // output. The agent says something on every way it fails, so such a run of the Windows build is
  // one that never began; it is made again, at most twice.
  const bool under_wine = agent_is_windows_build() && program == agent_binary();
  for (int attempt = 1;; ++attempt) {
    Child child(program, options);
    ProcessResult result = child.wait(timeout);
    const bool never_began = !result.timed_out && result.exit_status != 0 && result.out.empty() && result.err.empty();
    if (!under_wine || !never_began || attempt == 3) return result;
    std::fprintf(stderr, "run_process: %s ended with status %d before writing anything (start %d of 3)\n",
                 program.c_str(), result.exit_status, attempt);
  }
}

std::vector<std::string> agent_run_args(const std::string& edge_addr, const std::string& token,
                                        const std::string& ca_file) {
  return {"run", "--edge", edge_addr, "--server-name", "localhost", "--token", token, "--ca-cert", ca_file,
          "--config", (std::filesystem::temp_directory_path() / "velmora-no-such-config.json").string()};
}

std::string agent_binary() {
  // Another build of the agent, such as the Windows one behind a launcher that runs it under Wine.
  if (const char* other = std::getenv("VELMORA_TEST_AGENT"); other != nullptr && *other != '\0') return other;
  return VELMORA_AGENT_BIN;
}
bool agent_is_windows_build() {
  const char* system = std::getenv("VELMORA_TEST_AGENT_SYSTEM");
  return system != nullptr && std::string_view(system) == "windows";
}

std::string source_dir() { return VELMORA_SOURCE_DIR; }

}  // namespace velmora::test
