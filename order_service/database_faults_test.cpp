// A session whose database cannot be used: every call that needs it fails naming the
// cause, the operator is shown each cause once, and the call after the repair succeeds on
// the same session. Real files and real faults, on the native backend and on ODBC through
// the SQLite3 driver.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <vector>

#include "dataset/backend.h"
#include "order_service/resend_guard.h"
#include "order_service/test_support.h"

namespace norvane {
namespace {

using testing_support::OrderFixture;
using testing_support::OrderText;

// While it lives, the calling thread is held to file permissions like any user: the
// capabilities that let the superuser pass them are dropped from its effective set (and
// taken back at the end). Nothing to do for other users.
class PermissionsApply {
 public:
  PermissionsApply() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct now[2] = {saved_[0], saved_[1]};
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      now[cap / 32].effective &= ~(1u << (cap % 32));
    }
    dropped_ = ::syscall(SYS_capset, &header_, now) == 0;
  }
  ~PermissionsApply() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  PermissionsApply(const PermissionsApply&) = delete;
  PermissionsApply& operator=(const PermissionsApply&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};

// While it lives, the process has no file descriptor left: its limit is lowered to what it
// uses, the rest filled.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = 256;  // above what a test process holds, so the fill stays small
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

class DatabaseFaultTest : public OrderFixture {
 protected:
  void SetUp() override {
    if (test_support::OnServer(GetParam())) {
      GTEST_SKIP() << "the faults are made on the database file and its folder, which a "
                      "database server keeps to itself";
    }
    OrderFixture::SetUp();
    if (IsSkipped()) return;
    AddClient("ANA MARIA");
    AddSeller("JOAO", 5);
    AddForm("DINHEIRO", "VISTA", "Nao");
    product_ = AddProduct("X-BURGUER DA CASA");
  }

  OrderText Order() const {
    OrderText o;
    o.forma = "DINHEIRO";
    o.valor_total = "21,00";
    o.items = {{"555", "P" + std::to_string(product_), "X-BURGUER", "2", "10,50", "21,00"}};
    return o;
  }
  // The error a call raised; "" when it answered.
  static std::string ErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Error boxes holding `text`.
  size_t BoxesHolding(const std::string& text) const {
    size_t n = 0;
    for (const UString& box : console_.ErrorBoxes()) n += Utf8(box).find(text) != std::string::npos;
    return n;
  }
  // Whether this thread is refused reading the file (R_OK) or making a file in the folder
  // (W_OK), tried for real: access() lets the superuser pass whatever its effective set.
  static bool Refuses(const std::string& path, int access) {
    if (access == R_OK) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd < 0;
    }
    const std::string probe = path + "/probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
    }
    return fd < 0;
  }
  std::string File(const char* name) const { return (dir_ / name).string(); }
  void MoveAway(const std::string& path) { fs::rename(path, path + ".away"); }
  void MoveBack(const std::string& path) {
    fs::remove(path);
    fs::rename(path + ".away", path);
  }

  int64_t product_ = 0;
};

TEST_P(DatabaseFaultTest, EveryCallNamesTheCauseTheOperatorSeesItOnceAndTheRepairIsTakenUp) {
  const std::string db = db_;
  // SQLite's own words, as the backend passes them on.
  const auto sqlite_says = [&](const std::string& text, int code) {
    return GetParam() == Backend::Native ? text
                                         : "[SQLite]" + text + " (" + std::to_string(code) + ")";
  };
  struct Fault {
    const char* name;
    std::function<void()> make, repair;
    std::string cause;            // what every failed call and the operator's line say
    bool catalogue_fails = true;  // the catalogue uses only the driver connection
    // Made with file permissions: the file that must then refuse this access.
    std::string refusing = "";
    int access = 0;
    bool make_path_missing = false;  // the database file is missing meanwhile
  };
  const std::vector<std::string> sqlserver = {
      "DriverID=MSSQL",  "ODBCDriver=FreeTDS", "Server=127.0.0.1",   "User_Name=sa",
      "Password=Pw#123", "LoginTimeout=5",     "ODBCAdvanced=Port=1"};
  std::optional<DescriptorsUsedUp> descriptors;
  const auto replace_configurar = [&](std::vector<std::string> lines) {
    return [this, lines] {
      MoveAway(File("Configurar.txt"));
      WriteConfigurar(lines);
    };
  };
  const std::vector<Fault> faults = {
      {"database file missing", [&] { MoveAway(db); }, [&] { MoveBack(db); },
       "Cannot open the database file \"" + db + "\": No such file or directory", true, "", 0,
       true},
      {"database file of garbage",
       [&] {
         MoveAway(db);
         std::ofstream(db, std::ios::binary) << std::string(8192, '\x5a');
       },
       [&] { MoveBack(db); },
       "Database file \"" + db + "\": " + sqlite_says("file is not a database", 26)},
      {"folder read-only", [&] { fs::permissions(dir_, fs::perms(0555)); },
       [&] { fs::permissions(dir_, fs::perms(0755)); },
       "Database file \"" + db + "\": " + sqlite_says("attempt to write a readonly database", 8),
       true, dir_.string(), W_OK},
      {"Pelko.udl missing", [&] { MoveAway(File("Pelko.udl")); },
       [&] { MoveBack(File("Pelko.udl")); },
       "[ADOConnection1] Cannot open file \"" + File("Pelko.udl") + "\". No such file or directory",
       false},
      {"Configurar.txt missing", [&] { MoveAway(File("Configurar.txt")); },
       [&] { MoveBack(File("Configurar.txt")); },
       "Cannot open file \"" + File("Configurar.txt") + "\". No such file or directory"},
      {"Configurar.txt unreadable",
       [&] { fs::permissions(File("Configurar.txt"), fs::perms::none); },
       [&] { fs::permissions(File("Configurar.txt"), fs::perms(0644)); },
       "Cannot open file \"" + File("Configurar.txt") + "\". Permission denied", true,
       File("Configurar.txt"), R_OK},
      {"descriptors used up", [&] { descriptors.emplace(); }, [&] { descriptors.reset(); },
       "Cannot open file \"" + File("Configurar.txt") +
           "\". Too many open files (the process has used up its file descriptors)"},
      {"ODBC driver missing",
       replace_configurar({"DriverID=ODBC", "ODBCDriver=NoSuchDriver", "Database=" + db,
                           "User_Name=sa", "Password=Pw#123"}),
       [&] { MoveBack(File("Configurar.txt")); },
       "[FDConnection1] Cannot connect through ODBC (Driver=NoSuchDriver;Database=" + db +
           ";UID=sa): "},
      {"SQL Server not reachable", replace_configurar(sqlserver),
       [&] { MoveBack(File("Configurar.txt")); },
       "[FDConnection1] Cannot connect through ODBC (Driver=FreeTDS;Server=127.0.0.1;UID=sa;"},
  };
  long sales = 0;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    if (std::string(fault.name) == "SQL Server not reachable" &&
        !data::OdbcDriverInstalled("FreeTDS")) {
      continue;
    }
    std::optional<PermissionsApply> permissions;
    if (!fault.refusing.empty()) permissions.emplace();
    fault.make();
    if (!fault.refusing.empty() && !Refuses(fault.refusing, fault.access)) {
      ADD_FAILURE() << "file permissions do not hold for this process";
      fault.repair();
      continue;
    }
    const size_t boxes = console_.ErrorBoxes().size();
    auto s = NewSession();
    for (int round = 0; round < 3; ++round) {
      const std::string order = ErrorOf([&] { ReverseString(*s, U(Order().Utf8Text())); });
      EXPECT_NE(order.find(fault.cause), std::string::npos) << order;
      const std::string sales_provider =
          ErrorOf([&] { s->AS_GetRecords(u"dspVenda", -1, 0, u""); });
      const std::string catalogue = ErrorOf([&] { s->EchoString(u"", u""); });
      if (fault.catalogue_fails) {
        EXPECT_NE(catalogue.find(fault.cause), std::string::npos) << catalogue;
      } else {
        EXPECT_EQ(catalogue, "");
        EXPECT_NE(sales_provider.find(fault.cause), std::string::npos) << sales_provider;
      }
      for (const std::string& e : {order, sales_provider, catalogue}) {
        EXPECT_EQ(e.find("Pw#123"), std::string::npos) << e;
      }
    }
    if (fault.make_path_missing) {
      EXPECT_FALSE(fs::exists(db)) << "a database file was made at its path";
    }
    fault.repair();
    descriptors.reset();
    permissions.reset();
    EXPECT_EQ(BoxesHolding(fault.cause), 1u);
    EXPECT_EQ(console_.ErrorBoxes().size(), boxes + 1) << "one line for one cause";
    for (const UString& box : console_.ErrorBoxes()) {
      EXPECT_EQ(Utf8(box).find("Pw#123"), std::string::npos) << Utf8(box);
    }
    EXPECT_TRUE(fs::exists(db)) << "the database file is there after the repair";
    EXPECT_EQ(Count("Venda"), sales) << "the failed orders stored nothing";

    // Repaired: the same session takes it up at its next call.
    const std::string answer = Utf8(ReverseString(*s, U(Order().Utf8Text())));
    EXPECT_NE(answer.find("Enviado com sucesso!"), std::string::npos) << answer;
    EXPECT_EQ(Count("Venda"), ++sales);
    AnswerReceived(*s);  // the phone read it: the next case's identical order is a new one
    EXPECT_EQ(Utf8(s->EchoString(u"", u"")), "OK - Faça o sincronismo novamente");
    EXPECT_NO_THROW(s->AS_GetRecords(u"dspVenda", -1, 0, u""));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseFaultTest,
                         ::testing::Values(Backend::Native, Backend::Odbc, Backend::Pgsql,
                                           Backend::Mssql),
                         BackendName);

}  // namespace
}  // namespace norvane
