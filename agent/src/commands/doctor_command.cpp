#include "commands/doctor_command.hpp"

#include "commands/option_values.hpp"
#include "commands/service_manager.hpp"
#include "metrics/metrics_endpoint.hpp"

namespace velmora::agent {

doctor::DoctorOptions doctor_options(const DoctorArgs& args) {
  doctor::DoctorOptions options;
  options.run = args.run;
  if (!options.run.metrics) options.run.metrics = *parse_tcp_socket_address(metrics::DEFAULT_METRICS_ADDR);
  options.service_state = service_state;
  return options;
}

asio::awaitable<int> doctor_command(const DoctorArgs& args, std::FILE* out) {
  auto checking = doctor::run_doctor(doctor_options(args));
  const doctor::DoctorReport report = co_await std::move(checking);
  const std::string text = args.json ? doctor::report_json(report) : doctor::report_text(report);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  co_return report.failed() ? 1 : 0;
}

}  // namespace velmora::agent
