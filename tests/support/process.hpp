// Child processes for integration tests: started with arguments and environment, their output
// captured, waited for with a deadline, and ended by PID (only the processes a test started).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct ProcessResult {
  int exit_status = -1;   // the exit status, or -1 when the process was killed or timed out
  bool timed_out = false;
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  long max_rss_kib = 0;   // the most memory the process held at once (its peak resident set), in KiB
};

struct ProcessOptions {
  std::vector<std::string> args;                        // argv[1..]
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) on top of ours
  std::optional<std::string> stdin_text;                // written, then closed; otherwise /dev/null
  std::string cwd;
  // Standard output is a pipe that nobody reads (once full, the child's writes block) until
  // Child::read_held_output; for a child whose output must not hold it up.
  bool hold_stdout = false;
};

// Runs `program` to its end, or kills it after `timeout`.
ProcessResult run_process(const std::string& program, const ProcessOptions& options,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A child that runs while the test goes on. Its output is collected by a thread of its own from
// the start, so that a child which writes much while the test looks elsewhere never stalls on a
// full pipe; the destructor kills it (SIGKILL, by PID) if it is still running.
class Child {
 public:
  Child(const std::string& program, const ProcessOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Waits until standard output or standard error holds `needle`, at most `timeout`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
  // Output so far.
  std::string out() const;
  std::string err() const;
  // Starts reading standard output that was held (ProcessOptions::hold_stdout).
  void read_held_output();
  // Sends a signal to the child.
  void signal(int signo);
  // Waits for the child to end, at most `timeout`; kills it past that.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  // The reader thread: moves both pipes' bytes into out_ and err_ until both end or stop_ is set.
  void collect();
  // Waits until both pipes have ended, at most `timeout`.
  void wait_for_pipes_end(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int out_fd_ = -1;  // owned by the reader thread once it runs
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  long max_rss_kib_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // more output, or the pipes' end
  std::string out_;
  std::string err_;
  bool pipes_ended_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_stdout_{false};
  std::thread reader_;
};

// The agent program the tests run: the one the build put beside them, or the program named by the
// environment variable VELMORA_TEST_AGENT when it is set.
std::string agent_binary();
// Whether that program is the Windows build (VELMORA_TEST_AGENT_SYSTEM=windows, run under Wine):
// its system texts are Windows' own, and Wine keeps no POSIX mode on the files it writes.
bool agent_is_windows_build();

// The arguments of `velmora-agent run` against the Edge at `edge_addr` (named "localhost" in its
// certificate, issued by the CA in `ca_file`), with a configuration path that does not exist, so
// that no configuration saved on this machine takes part.
std::vector<std::string> agent_run_args(const std::string& edge_addr, const std::string& token,
                                        const std::string& ca_file);
std::string source_dir();

}  // namespace velmora::test
