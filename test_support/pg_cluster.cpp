/*
 * Starts, restarts and stops a PostgreSQL cluster of a test's own by running the cluster shell
 * script through popen, and takes the admin connection string the script prints on start. Start
 * creates the test's database from template0 over that admin connection and fills it with the demo
 * data; the cluster's connection string is the admin one with its Database key replaced. The
 * destructor runs the script's stop action, and Scalar opens a fresh ODBC connection for each
 * query.
 */
#include "test_support/pg_cluster.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "database/demo/demo_database.h"
#include "dataset/convert.h"
#include "rtl/sysutils.h"
#include "test_support/pg_database.h"

namespace norvane::test_support {
namespace {

const std::string kScript = std::string(NORVANE_SOURCE_DIR) + "/scripts/pg-test-cluster.sh";

// Runs the cluster script with `action` on `dir`; its standard output, trimmed. Throws with
// the script's output when it fails.
std::string RunScript(const std::string& action, const std::string& dir) {
  // The script path and folder are single-quoted for the shell, and standard error is merged into
  // the pipe so that a failure's message carries the script's own diagnostics.
  const std::string command = "'" + kScript + "' " + action + " '" + dir + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("could not run " + kScript);
  std::string out;
  std::array<char, 512> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // pclose gives a wait status; only a normal exit with code 0 is success, so a script ended by a
  // signal also throws.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(kScript + " " + action + " failed: " + out);
  }
  return out;
}

}  // namespace

std::unique_ptr<PgCluster> PgCluster::Start(const std::string& database, std::string& why) {
  const char* env = std::getenv(kPgVariable);
  if (env == nullptr || *env == '\0') {
    why = std::string(kPgVariable) +
          " is not set: the PostgreSQL cases run where a server can be started "
          "(scripts/pg-test-cluster.sh)";
    return nullptr;
  }
  // Below the system's temporary folder itself: the server's user must reach the folder.
  static std::atomic<int> counter{0};
  // The process id and the counter keep folders apart across processes and across clusters of one
  // process.
  const std::string dir =
      "/tmp/norvane-pg-own-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const std::string admin = RunScript("start", dir);
  std::unique_ptr<PgCluster> cluster(
      new PgCluster(dir, database, WithOdbcValue(admin, "Database", database)));
  try {
    std::unique_ptr<data::Backend> server = data::OpenOdbc({admin});
    server->Execute("CREATE DATABASE \"" + database + "\" TEMPLATE template0 ENCODING 'UTF8'", {});
    std::unique_ptr<data::Backend> db = data::OpenOdbc({cluster->connection_string_});
    demo::CreateInDatabase(*db, true);
  } catch (...) {
    // Resetting before rethrowing runs the destructor, so the started server is stopped even when
    // creating or filling the database fails.
    cluster.reset();
    throw;
  }
  return cluster;
}

PgCluster::~PgCluster() {
  try {
    RunScript("stop", dir_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

std::string PgCluster::Server() const { return OdbcStringValue(connection_string_, "Server"); }
std::string PgCluster::Port() const { return OdbcStringValue(connection_string_, "Port"); }
std::string PgCluster::User() const { return OdbcStringValue(connection_string_, "Uid"); }

void PgCluster::Restart() const { RunScript("restart", dir_); }

std::string PgCluster::Scalar(const std::string& sql) const {
  std::unique_ptr<data::Backend> db = data::OpenOdbc({connection_string_});
  const data::ResultSet rs = db->Select(sql, {});
  if (rs.rows.empty() || rs.rows[0].empty()) return "<no row>";
  const data::Variant& v = rs.rows[0][0];
  if (v.IsNull()) return "<null>";
  return Utf8(data::CoerceToType(v, data::FieldType::Text).Text());
}

}  // namespace norvane::test_support
