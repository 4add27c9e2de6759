// The service layer against the system's real service control manager (wine's under the
// cross-build's tests), and its Linux counterpart, which refuses each command.
#include "platform/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/process.h"

namespace norvane::platform {
namespace {

// A service name of this test process's own, so that runs side by side do not meet.
std::string TestServiceName() {
  static const std::string name =
      "norvane-test-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
  return name;
}

TEST(ServiceTest, RegistersOnceAndUnregistersOnce) {
  const std::string name = TestServiceName();
  const ServiceSpec spec{name, "Norvane test " + name, "Registered by service_test.", ProgramPath(),
                         "--gtest_list_tests"};
  if (!kHasServices) {
    // Linux: each command refuses, naming itself and the way services run there.
    const ServiceResult install = InstallService(spec);
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.message.rfind("--install-service is for Windows only", 0), 0u)
        << install.message;
    EXPECT_NE(install.message.find("systemd"), std::string::npos) << install.message;
    const ServiceResult uninstall = UninstallService(name, 1);
    EXPECT_FALSE(uninstall.ok);
    EXPECT_EQ(uninstall.message.rfind("--uninstall-service is for Windows only", 0), 0u)
        << uninstall.message;
    return;
  }
  struct Step {
    const char* what;
    bool install;
    bool ok;
    const char* says;
  };
  const Step steps[] = {
      {"first install", true, true, "installed the service "},
      {"second install", true, false, "it is already installed"},
      {"uninstall", false, true, "uninstalled the service "},
      {"second uninstall", false, false, "it is not installed"},
  };
  for (const Step& step : steps) {
    const ServiceResult result = step.install ? InstallService(spec) : UninstallService(name, 10);
    EXPECT_EQ(result.ok, step.ok) << step.what << ": " << result.message;
    EXPECT_NE(result.message.find(step.says), std::string::npos)
        << step.what << ": " << result.message;
    EXPECT_NE(result.message.find(name), std::string::npos) << step.what << ": " << result.message;
  }
}

// The command line registered quotes the program's path, which may hold spaces.
TEST(ServiceTest, RegisteredCommandLineQuotesTheProgram) {
  if (!kHasServices) GTEST_SKIP() << "services are Windows only";
  const std::string name = TestServiceName();
  const ServiceResult install = InstallService(
      {name, "Norvane test " + name, "", ProgramPath(), "--service --home \"C:\\a b\""});
  ASSERT_TRUE(install.ok) << install.message;
  const ServiceResult uninstall = UninstallService(name, 10);
  EXPECT_TRUE(uninstall.ok) << uninstall.message;
  EXPECT_NE(install.message.find("\"" + ProgramPath() + "\" --service --home \"C:\\a b\""),
            std::string::npos)
      << install.message;
}

// Started by hand rather than by the service control manager, the program is told so, and
// the service's body never runs.
TEST(ServiceTest, RunServiceOutsideTheServiceManagerRefusesWithoutRunningTheBody) {
  bool ran = false;
  std::string error;
  const int result = RunService(
      TestServiceName(),
      [&](ServiceStatus&) {
        ran = true;
        return 0;
      },
      error);
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(ran);
  const char* expected = kHasServices ? "--service is for the service control manager"
                                      : "--service is for Windows only";
  EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
}

// A request posted from elsewhere (the service manager's control handler) is what Wait
// returns next: by its name on Windows, as SIGTERM on Linux.
TEST(ServiceTest, PostedStopRequestEndsTheWait) {
  StopRequests requests;
  StopRequests::Post("service stop");
  const char* name = requests.Wait();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, kHasServices ? "service stop" : "SIGTERM");
}

}  // namespace
}  // namespace norvane::platform
