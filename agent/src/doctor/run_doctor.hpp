// `velmora-agent doctor`: every link from the saved configuration to the game servers, checked in
// order, as one report. Reads the same options and saved configuration as `run`.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "doctor/doctor_checks.hpp"
#include "doctor/doctor_report.hpp"
#include "config/run_args.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::agent::doctor {

struct DoctorOptions {
  RunArgs run;  // as `run` reads them; `metrics` is where an agent already running here answers
  std::function<Result<ServiceState>()> service_state;    // the service manager's answer
  // The caller's own authenticated connection with this token (the interface's session): its
  // acceptance stands in for a second authentication, which would push it off.
  std::optional<protocol::frames::AuthOk> own_session;
};

// Runs the checks in order and gives one line each. A failed link skips only the checks that
// depend on it; the service is always asked. Never holds the token in any line. Does not
// authenticate while another agent here is connected to the same Edge, since the Edge would then
// drop that agent's connection.
asio::awaitable<DoctorReport> run_doctor(DoctorOptions options);

}  // namespace velmora::agent::doctor
