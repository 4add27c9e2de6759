// Services on Linux: none of the Windows kind. The Debian package runs the server under
// systemd (packaging/deb/norvane.service).
#include "platform/service.h"

namespace norvane::platform {
namespace {

constexpr const char* kWindowsOnly =
    " is for Windows only; on Linux the Debian package runs the server under systemd "
    "(systemctl start norvane)";

}  // namespace

ServiceResult InstallService(const ServiceSpec& /*spec*/) {
  return {false, std::string("--install-service") + kWindowsOnly};
}

ServiceResult UninstallService(const std::string& /*name*/, int /*stop_wait_seconds*/) {
  return {false, std::string("--uninstall-service") + kWindowsOnly};
}

int RunService(const std::string& /*name*/, const std::function<int(ServiceStatus&)>& /*body*/,
               std::string& error) {
  error = std::string("--service") + kWindowsOnly;
  return 1;
}

}  // namespace norvane::platform
