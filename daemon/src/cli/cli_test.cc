// Black-box tests of the vorn program against a database written by the real
// vorn-serverd, with results sent the way nodes and vorn-send send them.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/src/database/schema.h"
#include "daemon/src/provider/result.h"
#include "daemon/src/provider/sender.h"
#include "tests/support/daemons.h"
#include "tests/support/netns.h"
#include "tests/support/postgres.h"
#include "tests/support/results.h"
#include "tests/support/test_support.h"
#include "tests/support/webdriver.h"

namespace {

using nlohmann::json;
using namespace vorn::test;

const std::string kVorn = VORN_PATH;
const std::string kServerd = VORN_SERVERD_PATH;

// One result to send: who ran what where, its exit status, how many seconds
// ago it ended, and its standard output.
struct Sent {
  std::string provider;
  std::string host;
  std::string option_set;
  int exit_status;
  int age;
  std::string out;
  std::string err = "";
  std::string nodes = "";
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> objects;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    objects.push_back(json::parse(text.substr(start, end - start)));
  }
  EXPECT_EQ(start, text.size()) << "every JSON line ends with a newline";
  return objects;
}

// The first lines of the listed results, which name them in these tests.
std::vector<std::string> first_lines(const std::vector<json>& objects, bool sorted = true) {
  std::vector<std::string> lines;
  for (const json& o : objects) {
    lines.push_back(o.at("stdout_first_line").get<std::string>());
  }
  if (sorted) {
    std::sort(lines.begin(), lines.end());
  }
  return lines;
}

// A listing and what it must name, in the order the test compares.
struct Listing {
  const char* comment;
  std::vector<std::string> args;
  std::vector<std::string> want;
};

// The standard output of a daemon's health row (README, "Health rows"): its
// keys in their order, each value distinct so that a series read back names
// its key; `values` replaces some.
std::string health_output(const std::string& provider,
                          const std::map<std::string, std::string>& values = {}) {
  const std::string node =
      "version=3.1.2\nuptime_s=1001\nfiles_waiting=5\noldest_waiting_s=120\nruns=10\n"
      "failures=2\ntimeouts=1\nlost=3\nrejected=4\nserver=tcp://127.0.0.1:1974\n"
      "sleep_mode=1\nlast_progress_s=7\n";
  const std::string server =
      "version=3.1.2\nuptime_s=2002\nresults_stored=1000\nduplicates_dropped=11\n"
      "pub_ack_answered=12\npub_ack_dropped=13\npub_ack_refused=14\ndatabase_retries=15\n"
      "database_unavailable_s=16\nwriter_queue=17\npeers=18\n";
  std::string out = provider == "vorn-noded" ? node : server;
  for (const auto& [key, value] : values) {
    out = std::regex_replace(out, std::regex("(^|\n)" + key + "=[^\n]*"), "$1" + key + "=" + value);
  }
  return out;
}

class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    config_ = dir_ / "vornd.xml";
    // The tests count the rows they send; the server's own would be in the way.
    write_file(config_, config_xml(server_keys(port_, dir_.path(), db_path()) +
                                   "<heartbeat_period>0</heartbeat_period>\n"));
  }

  std::string db_path() const { return dir_ / "db/vorn.db"; }

  void start_server() {
    server_ = start_daemon(kServerd, config_, dir_.path());
    ASSERT_TRUE(server_->wait_for_err(kServerReady));
    publisher_ = acked_publisher(port_, sender_config_);
  }

  // Sends the results in order and waits until the server has stored them.
  void send(const std::vector<Sent>& results) {
    for (const Sent& r : results) {
      provider_result result = sample_result(r.provider, r.out, r.err, r.nodes);
      vorn::str::copy(result.header.hostname, r.host);
      vorn::str::copy(result.header.option_id, r.option_set);
      result.header.exit_status = r.exit_status;
      result.header.timestamp.tv_sec = now_ - r.age;
      ASSERT_EQ(send_result(result, sender_config_, publisher_.get()), 1);
      sent_results_.push_back(result);
    }
    sent_ += static_cast<long>(results.size());
    ASSERT_TRUE(wait_until([&] { return count_rows(db_path()) == sent_; }, milliseconds(20000)));
  }

  Outcome vorn(std::vector<std::string> args) {
    args.insert(args.begin(), kVorn);
    Process p(args, dir_.path());
    int status = p.wait_exit(milliseconds(60000));
    return {status, p.out(), p.err()};
  }

  // `vorn ARGS --json --db DATABASE`, which must succeed quietly.
  std::vector<json> vorn_json(std::vector<std::string> args, const std::string& db = "") {
    args.insert(args.end(), {"--json", "--db", db.empty() ? db_path() : db});
    Outcome run = vorn(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return json_lines(run.out);
  }

  // `vorn serve` on a port of the kernel's choice; its first line names it.
  // `database` names it (-c FILE or --db ...); the test's file when empty.
  std::unique_ptr<Process> serve(std::vector<std::string> prefix = {},
                                 std::vector<std::string> database = {}) {
    if (database.empty()) {
      database = {"--db", db_path()};
    }
    std::vector<std::string> args = {kVorn, "serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), database.begin(), database.end());
    args.insert(args.begin(), prefix.begin(), prefix.end());
    auto p = std::make_unique<Process>(args, dir_.path());
    serve_port_ = served_port(*p);
    EXPECT_NE(serve_port_, 0) << p->err();
    return p;
  }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", serve_port_);
    client.set_read_timeout(60, 0);
    return client.Get(path.c_str());
  }

  TempDir dir_;
  int port_ = free_tcp_port();
  int serve_port_ = 0;
  std::string config_;
  daemon_config sender_config_;
  std::unique_ptr<Process> server_;
  vorn::czmq::Socket publisher_;
  long sent_ = 0;
  std::vector<provider_result> sent_results_;  // by send(), in order
  const int64_t now_ = static_cast<int64_t>(std::time(nullptr));
};

// A key pair written by `vorn cert new` reads back with `vorn cert show`.
TEST(CliCertTest, NewThenShow) {
  TempDir dir;
  // Into a directory that does not exist yet, as README's first key does.
  const std::string keys = dir / "keys";
  Process made({kVorn, "cert", "new", "node7", "-d", keys}, dir.path());
  ASSERT_EQ(made.wait_exit(), 0) << made.err();
  struct stat status;
  ASSERT_EQ(stat((keys + "/node7.cert_secret").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  Process shown({kVorn, "cert", "show", keys + "/node7.cert"}, dir.path());
  ASSERT_EQ(shown.wait_exit(), 0) << shown.err();
  EXPECT_TRUE(std::regex_match(shown.out(), std::regex("public-key: .{40}\n"
                                                       "hostname: node7\n"
                                                       "secret-key: absent .*\n")))
      << shown.out();
  Process again({kVorn, "cert", "new", "node7", "-d", keys}, dir.path());
  EXPECT_EQ(again.wait_exit(), 1);  // never overwrites a key
  EXPECT_NE(again.err().find("File exists"), std::string::npos) << again.err();
}

// The sets answer the same from the summary table with the rows stored after
// its catch-up, and from a copy without the table (an older server's file).
TEST_F(CliTest, LatestFailingAndStaleSetsOfAHandMadeHistory) {
  start_server();
  send({
      {"disk", "node1", "None", 0, 3600, "disk ok 1\n"},
      {"disk", "node1", "None", 1, 30, "disk full\n"},
      {"disk", "node2", "None", 1, 40, "disk full 2\n"},
      {"disk", "node2", "None", 0, 20, "disk ok again\n"},
      {"load", "node3", "None", 0, 7200, "load silent\n"},
  });
  ASSERT_TRUE(execute(
      db_path(), std::string(vorn::schema::kCreateLatestSqlite) + ";" + vorn::schema::kCatchUp));
  send({
      {"load", "node1", "None", 0, 10, "load 0.1\tx\\y\nsecond line\n"},
      {"load", "node1", "big", 2, 4000, "load big fails\n"},
      {"disk", "node1", "None", 0, 5, "disk ok now\n"},
      {"load", "node3", "None", 3, 900, "load still silent\n"},
      // Killed at its time-out: exit status 0, and the line that says so at
      // the end of a standard error longer than the tail that is read.
      {"hang", "node4", "None", 0, 20, "hung\n",
       "x\nvorn: standard error cut at 9 bytes, 1 bytes discarded\n" + time_out_line(60)},
  });
  const Listing after[] = {
      {"summary rows and the rows after them",
       {"latest"},
       {"disk ok again", "disk ok now", "hung", "load 0.1\tx\\y", "load big fails",
        "load still silent"}},
      {"an option set is a key of its own; a run killed at its time-out fails",
       {"failing"},
       {"hung", "load big fails", "load still silent"}},
      {"a pair is as fresh as its newest option set",
       {"stale", "--older-than", "10m"},
       {"load still silent"}},
      {"nothing older than an hour", {"stale", "--older-than", "1h"}, {}},
      {"--provider",
       {"latest", "--provider", "load"},
       {"load 0.1\tx\\y", "load big fails", "load still silent"}},
      {"--host", {"latest", "-H", "node1"}, {"disk ok now", "load 0.1\tx\\y", "load big fails"}},
      {"failing on one host", {"failing", "--host", "node3"}, {"load still silent"}},
  };
  std::string copy = dir_ / "copy.db";
  ASSERT_TRUE(execute(db_path(), "VACUUM INTO '" + copy + "'"));
  ASSERT_TRUE(execute(copy, "DROP TABLE IF EXISTS vorn_latest"));
  for (const std::string& db : {db_path(), copy}) {
    for (const Listing& row : after) {
      SCOPED_TRACE(std::string(row.comment) + " in " + db);
      EXPECT_EQ(first_lines(vorn_json(row.args, db)), row.want);
    }
  }

  // The same rows as tab-separated lines, read through the configuration.
  Outcome tsv = vorn({"latest", "-p", "load", "-H", "node1", "-c", config_});
  EXPECT_EQ(tsv.status, 0) << tsv.err;
  EXPECT_TRUE(std::regex_match(tsv.out, std::regex("6\tload\tnode1\tNone\t0\t[0-9]+s\t2\\.50s\t"
                                                   "load 0\\.1\\\\tx\\\\\\\\y\n"
                                                   "7\tload\tnode1\tbig\t2\t1h\t2\\.50s\t"
                                                   "load big fails\n")))
      << tsv.out;
}

// The daemons' health rows have no period in the database: each host's rows
// show theirs, and its newest is stale after three of its intervals.
TEST_F(CliTest, HealthRowsAreStaleByTheirOwnInterval) {
  start_server();
  const std::string trouble = "files waiting for 900 s without the server confirming any\n";
  struct Host {
    const char* comment;
    std::string provider;
    std::string host;
    std::vector<int> ages;  // of its rows, oldest first
    int exit_status = 0;
  } hosts[] = {
      {"a row a minute, the newest half a minute old", "vorn-noded", "alive", {150, 90, 30}},
      {"a row a minute, silent for almost seven", "vorn-noded", "silent", {520, 460, 400}},
      {"a row an hour, the newest half an hour old", "vorn-noded", "hourly", {9000, 5400, 1800}},
      {"restarted 5 s after a row: the period is the longer interval",
       "vorn-noded",
       "restarted",
       {170, 110, 105}},
      {"one row, five minutes old: judged by the others' minute", "vorn-noded", "new", {300}},
      {"in trouble", "vorn-noded", "troubled", {100, 40}, 1},
      {"the server's rows, a minute apart", "vorn-serverd", "collector", {130, 70, 10}},
  };
  std::vector<Sent> sent = {{"load", "alive", "None", 0, 7200, "load silent\n"}};
  for (const Host& h : hosts) {
    for (int age : h.ages) {
      sent.push_back({h.provider, h.host, "", h.exit_status, age, health_output(h.provider),
                      h.exit_status != 0 ? trouble : ""});
    }
  }
  send(sent);

  auto listed = [](const std::vector<json>& objects) {
    std::vector<std::string> names;
    for (const json& o : objects) {
      names.push_back(o.at("provider").get<std::string>() + " " + o.at("host").get<std::string>());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const Listing rows[] = {
      {"silent nodes, each by its own interval",
       {"stale", "-p", "vorn-noded"},
       {"vorn-noded new", "vorn-noded silent"}},
      {"and by a limit given for all",
       {"stale", "-p", "vorn-noded", "--older-than", "10m"},
       {"vorn-noded hourly"}},
      {"every provider: the others by the default 10m",
       {"stale"},
       {"load alive", "vorn-noded new", "vorn-noded silent"}},
      {"one host: still judged by the others' interval",
       {"stale", "-H", "new"},
       {"vorn-noded new"}},
      {"a health row with exit status 1 is failing", {"failing"}, {"vorn-noded troubled"}},
      {"one latest row per daemon", {"latest", "-p", "vorn-serverd"}, {"vorn-serverd collector"}},
  };
  for (const Listing& row : rows) {
    SCOPED_TRACE(row.comment);
    EXPECT_EQ(listed(vorn_json(row.args)), row.want);
  }

  Outcome help = vorn({"stale", "--help"});
  EXPECT_NE(help.out.find("three times its interval"), std::string::npos) << help.out;
}

TEST_F(CliTest, ShowAndHistory) {
  start_server();
  send({
      {"bytes", "node1", "None", 0, 6000, all_bytes()},
      {"hist", "node1", "None", 0, 5000, "h1\n", "warning \x01\n"},
      {"hist", "node1", "None", 1, 4000, "h2\n"},
      {"hist", "node1", "None", 0, 300, "h3\n"},
      {"hist", "node1", "None", 0, 200, "h4\n"},
      {"hist", "node2", "None", 0, 50, "h5\n"},
      {"hist", "node1", "None", 0, 100, "h6\n"},
  });

  std::vector<json> bytes = vorn_json({"latest", "--provider", "bytes"});
  ASSERT_EQ(bytes.size(), 1u);
  Outcome show = vorn({"show", std::to_string(bytes[0].at("rowid").get<int>()), "--db", db_path()});
  EXPECT_EQ(show.status, 0);
  EXPECT_TRUE(show.out == all_bytes()) << "byte for byte";
  Outcome err = vorn({"show", "2", "--stderr", "--db", db_path()});
  EXPECT_EQ(err.out, "warning \x01\n");
  Outcome missing = vorn({"show", "999", "--db", db_path()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "vorn: no result with rowid 999\n");

  const Listing rows[] = {
      {"newest first", {"history", "-p", "hist"}, {"h6", "h5", "h4", "h3", "h2", "h1"}},
      {"one host, at most two",
       {"history", "-p", "hist", "-H", "node1", "--limit", "2"},
       {"h6", "h4"}},
      {"since Unix seconds, inclusive",
       {"history", "-p", "hist", "--since", "@" + std::to_string(now_ - 300)},
       {"h6", "h5", "h4", "h3"}},
      {"since a date",
       {"history", "-p", "hist", "--since", "2000-01-01", "--limit", "0"},
       {"h6", "h5", "h4", "h3", "h2", "h1"}},
      {"no such provider", {"history", "-p", "none"}, {}},
  };
  for (const Listing& row : rows) {
    SCOPED_TRACE(row.comment);
    EXPECT_EQ(first_lines(vorn_json(row.args), false), row.want);
  }
}

TEST_F(CliTest, CommandLineAndDatabaseErrors) {
  std::string text_file = dir_ / "text.db";
  write_file(text_file, std::string(4096, 'x'));
  std::string other_db = dir_ / "other.db";
  ASSERT_TRUE(execute(other_db, "CREATE TABLE t (x)"));
  std::string missing = dir_ / "missing.db";
  std::string config_missing_db = dir_ / "missing.xml";
  write_file(config_missing_db, config_xml("<database_file>" + missing + "</database_file>"));
  struct Row {
    const char* comment;
    std::vector<std::string> args;
    int status;
    std::string err;  // a regular expression the whole of standard error matches
  } rows[] = {
      {"-h", {"-h"}, 0, ""},
      {"-h of a command", {"history", "-h"}, 0, ""},
      {"unknown flag",
       {"latest", "--bogus"},
       2,
       "vorn: .*--bogus[\\s\\S]*Usage: vorn latest[\\s\\S]*"},
      {"no command", {}, 2, "vorn: [\\s\\S]*Usage: vorn[\\s\\S]*"},
      {"history without -p",
       {"history"},
       2,
       "vorn: .*--provider[\\s\\S]*Usage: vorn history[\\s\\S]*"},
      {"not a length of time",
       {"stale", "--older-than", "soon"},
       2,
       "vorn: [\\s\\S]*Usage:[\\s\\S]*"},
      {"not a time",
       {"history", "-p", "x", "--since", "yesterday"},
       2,
       "vorn: [\\s\\S]*Usage:[\\s\\S]*"},
      {"not a number", {"show", "abc"}, 2, "vorn: [\\s\\S]*Usage:[\\s\\S]*"},
      {"both -c and --db", {"latest", "-c", config_, "--db", db_path()}, 2, "vorn: [\\s\\S]*"},
      {"missing database",
       {"latest", "--db", missing},
       1,
       "vorn: cannot open database " + missing + ": No such file or directory\n"},
      {"missing database named by the configuration",
       {"failing", "-c", config_missing_db},
       1,
       "vorn: cannot open database " + missing + ": No such file or directory\n"},
      {"missing configuration",
       {"latest", "-c", missing},
       1,
       "vorn: cannot read configuration file " + missing + ": No such file or directory\n"},
      {"a directory",
       {"latest", "--db", dir_.path()},
       1,
       "vorn: cannot open database " + dir_.path() + ": it is a directory\n"},
      {"not SQLite",
       {"stale", "--db", text_file},
       1,
       "vorn: " + text_file + " is not a vorn database \\(not an SQLite file\\)\n"},
      {"SQLite, not vorn",
       {"show", "1", "--db", other_db},
       1,
       "vorn: " + other_db + " is not a vorn database \\(it has no table vorn_1\\)\n"},
      {"serve checks first",
       {"serve", "--db", text_file, "--listen", "127.0.0.1:0"},
       1,
       "vorn: " + text_file + " is not a vorn database \\(not an SQLite file\\)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.comment);
    Outcome run = vorn(row.args);
    EXPECT_EQ(run.status, row.status);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(row.err))) << run.err;
    if (row.status == 0) {
      EXPECT_NE(run.out.find("Usage: vorn"), std::string::npos);
    }
  }

  // A database whose account keeps it to itself and its group: the user is
  // told whose it is. Only root can make the files and run vorn as another.
  if (::geteuid() != 0) {
    return;
  }
  TempDir open_to_all;
  ASSERT_EQ(::chmod(open_to_all.path().c_str(), 0755), 0);
  const std::string vorn_copy = open_to_all / "vorn";  // wherever the build tree is
  std::filesystem::copy_file(kVorn, vorn_copy);
  const std::string kept = open_to_all / "kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0750), 0);
  ASSERT_EQ(::chown(kept.c_str(), 1, 1), 0);  // daemon:daemon on Debian
  Process other({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", vorn_copy,
                 "latest", "--db", kept + "/vorn.db"},
                dir_.path());
  EXPECT_EQ(other.wait_exit(milliseconds(60000)), 1);
  EXPECT_EQ(other.err(), "vorn: cannot open database " + kept +
                             "/vorn.db: Permission denied (it belongs to user daemon, group "
                             "daemon)\n");
}

// Every label value from the wire, read back by Prometheus' own parser.
TEST_F(CliTest, MetricsReadBackByThePrometheusParser) {
  // Debian's interpreter, which the package's module is for.
  if (std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  start_server();
  const std::vector<Sent> sent = {
      {"quote\"d", "back\\slash", "new\nline", 0, 10, "a\n"},
      {"all\\\"\n", "node\"1\"", "None", 4, 20, "b\n"},
      {"bad\xff utf-8", "node2", "None", 0, 30, "c\n"},
      {"plain", "node2", "", 1, 40, "d\n"},
      {"hung", "node2", "None", 0, 50, "e\n", time_out_line(60)},
  };
  send(sent);
  // The daemons' health rows, one of them garbled; a node's newest over two
  // option sets.
  const std::vector<Sent> health = {
      {"vorn-noded", "node\"1\"", "", 0, 60, health_output("vorn-noded")},
      {"vorn-serverd", "collector", "", 0, 60, health_output("vorn-serverd")},
      {"vorn-serverd", "collector2", "", 1, 60, health_output("vorn-serverd", {{"peers", "-1"}})},
      {"vorn-noded", "garbled", "", 0, 60,
       "files_waiting=lots\nruns=\n=5\nuptime_s=12abc\nsleep_mode=0\r\nbogus_key=9\n\xff\x01"
       "binary\nlost=nan\noldest_waiting_s=1e2\nrejected=0x10\ntimeouts= "
       "3\nsleep_mode=1\nfailures"},
      {"vorn-noded", "node2", "", 0, 120, health_output("vorn-noded", {{"files_waiting", "1"}})},
      {"vorn-noded", "node2", "x", 0, 60, health_output("vorn-noded", {{"files_waiting", "9"}})},
  };
  send(health);
  auto server = serve();
  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string metrics_file = dir_ / "metrics.txt";
  write_file(metrics_file, metrics->body);
  std::string script = dir_ / "parse.py";
  write_file(script,
             "import json, sys\n"
             "from prometheus_client.parser import text_string_to_metric_families\n"
             "text = open(sys.argv[1], encoding='utf-8').read()\n"
             "print(json.dumps([[f.type, s.name, s.labels, s.value]\n"
             "                  for f in text_string_to_metric_families(text)\n"
             "                  for s in f.samples]))\n");
  Process parser({"/usr/bin/python3", script, metrics_file}, dir_.path());
  ASSERT_EQ(parser.wait_exit(), 0) << parser.err();
  std::map<std::string, std::string> types;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, double> values;
  for (const json& s : json::parse(parser.out())) {
    types[s[1]] = s[0];
    const json& labels = s[2];
    values[{s[1], labels.value("provider", ""), labels.value("host", ""),
            labels.value("option_set", "")}] = s[3];
  }
  EXPECT_EQ(types["vorn_result_exit_status"], "gauge");
  EXPECT_EQ(types["vorn_results_total"], "counter");
  EXPECT_EQ(types["vorn_result_timed_out"], "gauge");
  EXPECT_EQ((values[{"vorn_results_total", "", "", ""}]), 11);
  // Four series of each result, the count, and the health rows' series.
  EXPECT_EQ(values.size(), 4 * (sent.size() + health.size()) + 1 + 10 + 10 + 9 + 2 + 10)
      << parser.out();
  for (const Sent& r : sent) {
    std::string provider = r.provider == "bad\xff utf-8" ? "bad\xEF\xBF\xBD utf-8" : r.provider;
    SCOPED_TRACE(provider);
    EXPECT_EQ((values[{"vorn_result_exit_status", provider, r.host, r.option_set}]), r.exit_status);
    EXPECT_EQ((values[{"vorn_result_timestamp_seconds", provider, r.host, r.option_set}]),
              now_ - r.age);
    EXPECT_EQ((values[{"vorn_result_duration_seconds", provider, r.host, r.option_set}]), 2.5);
    EXPECT_EQ((values[{"vorn_result_timed_out", provider, r.host, r.option_set}]),
              r.provider == "hung" ? 1 : 0);
  }
  struct Series {
    const char* name;
    const char* type;
    std::string host;
    double value;
  } series[] = {
      {"vorn_node_uptime_seconds", "gauge", "node\"1\"", 1001},
      {"vorn_node_queue_files", "gauge", "node\"1\"", 5},
      {"vorn_node_oldest_file_age_seconds", "gauge", "node\"1\"", 120},
      {"vorn_node_runs_total", "counter", "node\"1\"", 10},
      {"vorn_node_failures_total", "counter", "node\"1\"", 2},
      {"vorn_node_timeouts_total", "counter", "node\"1\"", 1},
      {"vorn_node_lost_results_total", "counter", "node\"1\"", 3},
      {"vorn_node_rejected_files_total", "counter", "node\"1\"", 4},
      {"vorn_node_sleep_mode", "gauge", "node\"1\"", 1},
      {"vorn_node_last_progress_age_seconds", "gauge", "node\"1\"", 7},
      {"vorn_server_uptime_seconds", "gauge", "collector", 2002},
      {"vorn_server_results_stored_total", "counter", "collector", 1000},
      {"vorn_server_duplicates_dropped_total", "counter", "collector", 11},
      {"vorn_server_pub_ack_answered_total", "counter", "collector", 12},
      {"vorn_server_pub_ack_dropped_total", "counter", "collector", 13},
      {"vorn_server_pub_ack_refused_total", "counter", "collector", 14},
      {"vorn_server_database_retries_total", "counter", "collector", 15},
      {"vorn_server_database_unavailable_seconds_total", "counter", "collector", 16},
      {"vorn_server_writer_queue", "gauge", "collector", 17},
      {"vorn_server_peers", "gauge", "collector", 18},
      // The newest row of the host, whatever its option set.
      {"vorn_node_queue_files", "gauge", "node2", 9},
      // Of a garbled row, what is a number.
      {"vorn_node_sleep_mode", "gauge", "garbled", 0},
      {"vorn_node_oldest_file_age_seconds", "gauge", "garbled", 100},
  };
  for (const Series& x : series) {
    SCOPED_TRACE(std::string(x.name) + " of " + x.host);
    EXPECT_EQ(types[x.name], x.type);
    EXPECT_EQ((values[{x.name, "", x.host, ""}]), x.value);
  }
  EXPECT_EQ((values.count({"vorn_server_peers", "", "collector2", ""})), 0u) << "-1: unknown";
  // The parser keeps the last of two samples of a series; Prometheus refuses the scrape.
  EXPECT_EQ(occurrences(metrics->body, "\nvorn_node_queue_files{host=\"node2\"} "), 1);
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    Process lint({"/bin/sh", "-c", "exec promtool check metrics < '" + metrics_file + "'"},
                 dir_.path());
    EXPECT_EQ(lint.wait_exit(), 0) << lint.out() << lint.err();
    EXPECT_EQ(lint.out() + lint.err(), "");
  }
  // The page's view of the same rows.
  auto health_lines = get("/api/health");
  ASSERT_TRUE(health_lines);
  std::vector<json> objects = json_lines(health_lines->body);
  ASSERT_EQ(objects.size(), 5u) << health_lines->body;
  const json& node2 = objects[2];
  EXPECT_EQ(node2.at("host"), "node2");
  EXPECT_EQ(node2.at("interval_seconds"), 60);
  EXPECT_EQ(node2.at("stale_after_seconds"), 180);
  EXPECT_EQ(node2.at("fields").at("files_waiting"), "9");
  EXPECT_EQ(node2.at("fields").at("server"), "tcp://127.0.0.1:1974");

  // The JSON of the API is the command line's; ages may have moved on.
  auto without_age = [](std::vector<json> objects) {
    for (json& o : objects) {
      o.erase("age_seconds");
    }
    return objects;
  };
  struct Row {
    std::string path;
    std::vector<std::string> args;
  } rows[] = {
      {"/api/latest", {"latest"}},
      {"/api/latest?host=node2", {"latest", "--host", "node2"}},
      {"/api/history?provider=plain&since=1h", {"history", "-p", "plain", "--since", "1h"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto response = get(row.path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(without_age(json_lines(response->body)), without_age(vorn_json(row.args)));
  }
  auto result = get("/api/result?rowid=4");
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(result->body).at("stdout"), "d\n");
  struct Status {
    std::string path;
    int status;
  } statuses[] = {
      {"/api/result?rowid=99", 404},
      {"/api/result", 400},
      {"/api/history", 400},
      {"/api/history?provider=p&since=later", 400},
      {"/nothing", 404},
  };
  for (const Status& s : statuses) {
    SCOPED_TRACE(s.path);
    auto response = get(s.path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, s.status);
  }
  // Never brotli: the library's runs at its slowest quality.
  httplib::Client client("127.0.0.1", serve_port_);
  client.set_decompress(false);
  auto compressed = client.Get("/metrics", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(compressed);
  EXPECT_EQ(compressed->get_header_value("Content-Encoding"), "gzip");
  EXPECT_EQ(server->terminate(), 0);
}

// WAL readers beside the writer: every answer while the server stores a
// stream of results (and checkpoints) is whole, and the count only grows.
TEST_F(CliTest, ReadersWhileTheServerWrites) {
  start_server();
  send({{"first", "node0", "None", 0, 1, "x\n"}});
  auto server = serve();
  constexpr int kBatches = 40;
  constexpr int kBatch = 50;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::string output(8192, 'o');
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < kBatch; ++i) {
        provider_result r = sample_result("p" + std::to_string(i % 5), output);
        vorn::str::copy(r.header.hostname, "node" + std::to_string(i % 10));
        send_result(r, sender_config_, publisher_.get());
      }
      // Paced, so that the reads below spread over many commits.
      std::this_thread::sleep_for(milliseconds(25));
    }
    writing = false;
  });
  // Each reader keeps its own list of what went wrong.
  std::vector<std::string> scrape_failures;
  std::vector<std::string> run_failures;
  std::thread scraper([&] {
    long last_total = 0;
    for (int i = 0; i < 2000 && (writing || i < 3); ++i) {
      auto metrics = get("/metrics");
      std::smatch m;
      if (!metrics || metrics->status != 200 ||
          !std::regex_search(metrics->body, m, std::regex("vorn_results_total ([0-9]+)\n")) ||
          std::stol(m[1]) < last_total) {
        // The end of the answer, where the count stands.
        std::string body = metrics ? metrics->body : "no answer";
        scrape_failures.push_back(body.substr(body.size() > 100 ? body.size() - 100 : 0));
        continue;
      }
      last_total = std::stol(m[1]);
    }
  });
  int runs = 0;
  for (; runs < 200 && (writing || runs < 3); ++runs) {
    Outcome run = vorn({"latest", "--db", db_path()});
    if (run.status != 0 || !run.err.empty()) {
      run_failures.push_back(run.err);
    }
  }
  writer.join();
  scraper.join();
  sent_ += kBatches * kBatch;
  ASSERT_TRUE(wait_until([&] { return count_rows(db_path()) == sent_; }, milliseconds(20000)));
  EXPECT_EQ(scrape_failures, std::vector<std::string>{});
  EXPECT_EQ(run_failures, std::vector<std::string>{});
  EXPECT_GE(runs, 3);
  auto metrics = get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("vorn_results_total " + std::to_string(sent_) + "\n"),
            std::string::npos);
  // "first" and the ten keys of the stream (a host's number decides its provider's).
  EXPECT_EQ(vorn_json({"latest"}).size(), 11u);
}

// The page as a person's browser shows it, clicked through chromedriver.
// Chromium's own traffic has nowhere to go: with root, the browser, its
// driver and vorn serve run in a network namespace of the test's own (the
// test talks to the driver from a thread that joined it), and the browser's
// name lookups fail except for 127.0.0.1.
TEST_F(CliTest, StatusPageInHeadlessChromium) {
  for (std::string program : {"chromium", "chromedriver"}) {
    if (std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) != 0) {
      GTEST_SKIP() << program << " is not installed (Debian's packages chromium, chromium-driver)";
    }
  }
  start_server();
  std::vector<Sent> sent = {
      {"disk", "node1", "None", 0, 5, "disk fine\n"},
      {"disk", "node2", "None", 1, 5, "disk <b>full</b>\n", "no space\n"},
      {"load", "node1", "None", 0, 3600, "load old\n"},
      {"load", "node2", "None", 0, 5, "load hung\n", time_out_line(60)},
      {"load", "node3", "None", 2, 3600, "load old failure\n"},
  };
  // Columns enough to make the grid wider than the window.
  const std::string wide = "with-a-rather-long-name-";
  for (int i = 1; i <= 8; ++i) {
    sent.push_back({wide + std::to_string(i), "node4", "None", 0, 5, "wide\n"});
  }
  // The daemons' health rows, after the results the checks below name by rowid.
  const std::string trouble = health_output(
      "vorn-noded", {{"files_waiting", "12"}, {"oldest_waiting_s", "900"}, {"sleep_mode", "0"}});
  sent.insert(sent.end(), {
                              {"vorn-noded", "node1", "", 0, 65, health_output("vorn-noded")},
                              {"vorn-noded", "node1", "", 0, 5, health_output("vorn-noded")},
                              {"vorn-noded", "node2", "", 1, 5, trouble, "stuck\n"},
                              {"vorn-serverd", "node3", "", 0, 1260, health_output("vorn-serverd")},
                              {"vorn-serverd", "node3", "", 0, 1200, health_output("vorn-serverd")},
                              {"vorn-noded", "node4", "", 0, 5400, health_output("vorn-noded")},
                              {"vorn-noded", "node4", "", 0, 1800, health_output("vorn-noded")},
                          });
  send(sent);
  std::string why;
  std::unique_ptr<TestNetwork> net;
  if (TestNetwork::available(&why)) {
    net = std::make_unique<TestNetwork>(1);
    ASSERT_TRUE(net->ok());
  }
  auto in_net = [&](std::vector<std::string> argv) { return net ? net->on_host(0, argv) : argv; };
  auto server = serve(net ? in_net({}) : std::vector<std::string>{});
  ASSERT_NE(serve_port_, 0);
  int driver_port = free_tcp_port();
  Process driver(in_net({"chromedriver", "--port=" + std::to_string(driver_port)}), dir_.path());
  const std::string page = "http://127.0.0.1:" + std::to_string(serve_port_) + "/";

  auto drive = [&] {
    ASSERT_TRUE(webdriver_ready(driver_port, milliseconds(30000))) << driver.err();
    WebDriver browser(driver_port,
                      {"--headless", "--no-sandbox", "--disable-gpu", "--window-size=1000,700",
                       "--user-data-dir=" + (dir_ / "chromium"), "--disable-background-networking",
                       "--disable-component-update", "--no-first-run",
                       "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"});
    ASSERT_TRUE(browser.ok()) << browser.error();

    // A link to a result: the grid, and the result's outputs beside it.
    ASSERT_TRUE(browser.open(page + "#rowid=2")) << browser.error();
    EXPECT_EQ(
        browser.wait_for("return document.getElementById('stderr').textContent", "no space\n"),
        "no space\n");
    // The pane's result and the grid come from separate requests.
    EXPECT_EQ(browser.wait_for("return document.getElementById('count-stored').textContent", "20"),
              "20");
    std::string dom = browser.run("return document.documentElement.outerHTML").get<std::string>();
    struct Row {
      const char* comment;
      std::string pattern;
    } rows[] = {
        {"the grid's columns",
         "<div role=\"columnheader\">host</div><div role=\"columnheader\">disk</div>"
         "<div role=\"columnheader\">load</div><div role=\"columnheader\">vorn-noded</div>"
         "<div role=\"columnheader\">vorn-serverd</div><div role=\"columnheader\">" +
             wide + "1</div>"},
        {"a failing tile, the linked one",
         "<a class=\"r fail selected\" href=\"#rowid=2\" data-rowid=\"2\">1</a>"},
        {"a tile that is fine", "<a class=\"r ok\" href=\"#rowid=1\" data-rowid=\"1\">0</a>"},
        {"an old result is stale", "<a class=\"r ok stale\" href=\"#rowid=3\""},
        {"an old failure", "<a class=\"r fail stale\" href=\"#rowid=5\""},
        {"killed at its time-out: failing, exit 0",
         "<a class=\"r fail timed-out\" href=\"#rowid=4\" data-rowid=\"4\">0 T</a>"},
        {"a node's health beside its name: queue, oldest file, sleep mode",
         "<span class=\"host\">node1</span><span class=\"health\" data-health=\"[0-9]+\">5 queued, "
         "oldest 2m, asleep</span></div>"},
        {"in trouble: its exit status is 1",
         "<span class=\"host\">node2</span><span class=\"health trouble\" [^>]*>12 queued, oldest "
         "15m, in trouble</span></div>"},
        {"a server's health, stale after three of its minutes",
         "<span class=\"host\">node3</span><span class=\"health stale\" [^>]*>silent 20m, server: "
         "17 to write, 18 peers</span></div>"},
        {"a health row an hour apart is not stale at half an hour",
         "<a class=\"r ok\" href=\"#rowid=20\" data-rowid=\"20\">0</a>"},
        {"the time of a refresh", "id=\"timing\">refreshed in [0-9]+ ms"},
        {"the linked result's output, as text",
         "<pre id=\"stdout\">disk &lt;b&gt;full&lt;/b&gt;\n</pre>"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.comment);
      EXPECT_TRUE(std::regex_search(dom, std::regex(row.pattern))) << dom;
    }
    // The counts; a regular expression over the whole page would, failing,
    // take more stack than the thread has.
    EXPECT_EQ(browser.run("return ['hosts', 'providers', 'keys', 'stored', 'failing', 'stale']"
                          ".map(c => document.getElementById('count-' + c).textContent)"),
              json({"4", "12", "17", "20", "4", "3"}));
    // The host column is measured wide enough for the names and their health.
    EXPECT_EQ(browser.run("return [...document.querySelectorAll('#grid [role=rowheader]')]"
                          ".filter(e => e.scrollWidth > e.clientWidth).map(e => e.textContent)"),
              json::array());

    // The pane narrows the grid's area instead of covering it, and the
    // selected tile, in the last column, is in sight, clear of the host column:
    // after a click on it, and when a link to it is opened afresh (the grid
    // then starts scrolled to its left end).
    auto expect_selected_in_sight = [&] {
      const std::string title = wide + "8 on node4";
      EXPECT_EQ(
          browser.wait_for("return document.getElementById('detail-title').textContent", title),
          title);
      // The pane's result and the grid come from two requests, in either order.
      EXPECT_EQ(browser.wait_for("return !!document.querySelector('#grid .r.selected')", true),
                true);
      json boxes = browser.run(R"(
          const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
          const tile = document.querySelector("#grid .r.selected");
          return {tile: box(tile), pane: box(document.getElementById("detail")),
                  area: box(document.getElementById("grid-area")),
                  host: box(tile.closest(".row").firstChild)};)");
      ASSERT_TRUE(boxes.is_object()) << browser.error();
      const json& tile = boxes["tile"];
      EXPECT_LE(tile[2], boxes["pane"][0]) << boxes;
      EXPECT_GE(tile[0], boxes["host"][2]) << boxes;
      EXPECT_LE(tile[2], boxes["area"][2]) << boxes;
      EXPECT_GE(tile[1], boxes["area"][1]) << boxes;
      EXPECT_LE(tile[3], boxes["area"][3]) << boxes;
    };
    {
      SCOPED_TRACE("a click on a tile");
      ASSERT_TRUE(browser.click("#grid-body .row:last-child > :last-child .r")) << browser.error();
      expect_selected_in_sight();
    }
    {
      SCOPED_TRACE("a link to it");
      ASSERT_TRUE(browser.open("about:blank")) << browser.error();
      ASSERT_TRUE(browser.open(page + "#rowid=13")) << browser.error();
      expect_selected_in_sight();
    }

    // The view's controls: which hosts are listed, and the address that
    // reproduces the view (the selected result stays selected).
    const std::string hosts =
        "return [...document.querySelectorAll('#grid [role=rowheader] .host')].map(e => "
        "e.textContent)";
    struct Step {
      const char* comment;
      std::string click;
      std::vector<std::string> hosts;
      std::string hash;
    } steps[] = {
        {"failing only hides the healthy hosts",
         "#failing-only",
         {"node2", "node3"},
         "#rowid=13&show=failing"},
        {"all again", "#show-all", {"node1", "node2", "node3", "node4"}, "#rowid=13"},
        {"a click on the failing count",
         "#filter-failing",
         {"node2", "node3"},
         "#rowid=13&show=failing"},
        {"and another clears it",
         "#filter-failing",
         {"node1", "node2", "node3", "node4"},
         "#rowid=13"},
        {"the stale count", "#filter-stale", {"node1", "node3"}, "#rowid=13&show=stale"},
        {"failing hosts first",
         "#failing-first",
         {"node3", "node1"},
         "#rowid=13&show=stale&order=failing"},
        {"of all hosts",
         "#show-all",
         {"node2", "node3", "node1", "node4"},
         "#rowid=13&order=failing"},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.comment);
      ASSERT_TRUE(browser.click(step.click)) << browser.error();
      EXPECT_EQ(browser.wait_for(hosts, step.hosts), json(step.hosts));
      EXPECT_EQ(browser.run("return location.hash"), step.hash);
    }
    // The same address, opened afresh, shows the same view.
    ASSERT_TRUE(browser.open("about:blank")) << browser.error();
    ASSERT_TRUE(browser.open(page + "#show=failing&order=failing")) << browser.error();
    EXPECT_EQ(browser.wait_for(hosts, {"node2", "node3"}), json({"node2", "node3"}));
    EXPECT_EQ(browser.run("return [document.getElementById('failing-only').checked, "
                          "document.getElementById('failing-first').checked, "
                          "document.getElementById('shown').textContent]"),
              json({true, true, "showing 2 of 4 hosts"}));
  };
  if (net) {
    ASSERT_TRUE(net->run_on_host(0, drive, &why)) << why;
  } else {
    drive();
  }
}

// One private PostgreSQL server for the tests of this program, started by the
// first that needs it.
PrivatePostgres& postgres() {
  static PrivatePostgres server;
  return server;
}

// Ages change while the test runs; nothing else may.
std::string without_ages(std::string text) {
  text = std::regex_replace(text, std::regex("\"age_seconds\":-?[0-9]+"), "\"age_seconds\":0");
  // The sixth field of a tab-separated line.
  return std::regex_replace(text, std::regex("^((?:[^\t\n]*\t){5})[^\t\n]*", std::regex::multiline),
                            "$1AGE");
}

// The same rows read from SQLite and from PostgreSQL (named by a URI, by the
// configuration, or without the summary table) give the same answers, byte
// for byte apart from ages.
TEST_F(CliTest, PostgresqlAnswersAsSqlite) {
  if (std::string why = PrivatePostgres::unavailable_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  start_server();
  std::vector<Sent> sent = {
      {"bytes", "node1", "None", 0, 3600, all_bytes()},
      {"disk", "node1", "None", 0, 3600, "disk ok 1\n"},
      {"disk", "node2", "None", 1, 40, "disk full 2\n", "no space\x01\n"},
      {"load", "node1", "None", 0, 10, "load 0.1\tx\\y\nsecond\n", "", "node1,node2,node3"},
      {"load", "node1", "big", 2, 4000, "load big fails\n"},
      {"load", "node3", "None", 0, 7200, "load silent\n"},
      {"hang", "node2", "None", 0, 30, "hung\n", "a\n" + time_out_line(60)},
      {"Zeta", "node1", "None", 0, 20, "capital sorts first\n"},
      {"vorn-noded", "node1", "", 0, 130, health_output("vorn-noded")},
      {"vorn-noded", "node1", "", 0, 70, health_output("vorn-noded")},
      {"vorn-serverd", "collector", "", 0, 60, health_output("vorn-serverd")},
  };
  send(sent);
  const long summarised = sent_;
  // Stored after the summary's last update: only the tail after
  // max(last_rowid) accounts for these, newer rows of old keys among them.
  send({
      {"disk", "node1", "None", 1, 5, "disk full now\n"},
      {"load", "node1", "big", 0, 50, "load big fine\n"},
      {"vorn-noded", "node1", "", 1, 10, health_output("vorn-noded"), "stuck\n"},
      {"vorn-noded", "node4", "", 0, 5000, health_output("vorn-noded")},
      {"new", "node5", "x", 3, 15, "only in the tail\n"},
  });
  server_->send_signal(SIGTERM);
  ASSERT_EQ(server_->wait_exit(), 0);

  // The same results, in the same order, stored into PostgreSQL by a server
  // of its own.
  const std::string summary_db = postgres().create_database();
  const std::string config = dir_ / "postgresql.xml";
  const int port = free_tcp_port();
  write_file(config, config_xml(server_keys(port, dir_.path(), db_path()) +
                                "<heartbeat_period>0</heartbeat_period>\n"
                                "<database_backend>postgresql</database_backend>\n"
                                "<database_url>" +
                                postgres().url(summary_db) + "</database_url>\n"));
  auto into_postgres = start_daemon(kServerd, config, dir_.path());
  ASSERT_TRUE(into_postgres->wait_for_err(kServerReady)) << into_postgres->err();
  auto publisher = acked_publisher(port, sender_config_);
  for (const provider_result& r : sent_results_) {
    ASSERT_EQ(send_result(r, sender_config_, publisher.get()), 1);
  }
  ASSERT_TRUE(request_pub_ack(publisher.get(), sender_config_, "127.0.0.1", 30000));
  into_postgres->send_signal(SIGTERM);
  ASSERT_EQ(into_postgres->wait_exit(), 0);
  // The times of storing as SQLite's server noted them.
  const auto stored_at = query(
      db_path(), "SELECT group_concat('(' || rowid || ', ' || row_timestamp || ')') FROM vorn_1");
  ASSERT_EQ(stored_at.size(), 1u);
  postgres().query(summary_db, "UPDATE vorn_1 SET row_timestamp = v.t FROM (VALUES " +
                                   stored_at[0][0] + ") AS v(id, t) WHERE rowid = v.id");
  // Both summaries stop at the same row; a copy of the PostgreSQL database
  // has none.
  const std::string summarise =
      "DELETE FROM vorn_latest; INSERT INTO vorn_latest SELECT coalesce(Provider, ''), "
      "coalesce(Hostname, ''), coalesce(OptionID, ''), max(rowid) FROM vorn_1 WHERE rowid <= " +
      std::to_string(summarised) + " GROUP BY 1, 2, 3";
  ASSERT_TRUE(execute(db_path(), summarise));
  postgres().query(summary_db, summarise);
  const std::string scan_db = summary_db + "_scan";
  postgres().query(postgres().create_database(),
                   "CREATE DATABASE " + scan_db + " TEMPLATE " + summary_db);
  postgres().query(scan_db, "DROP TABLE vorn_latest");

  struct Backend {
    const char* comment;
    std::vector<std::string> args;
  } backends[] = {
      {"SQLite", {"--db", db_path()}},
      {"PostgreSQL by URI", {"--db", postgres().uri(summary_db)}},
      {"PostgreSQL by the configuration", {"-c", config}},
      {"PostgreSQL without the summary table",
       {"--db", "postgres://" + postgres().uri(scan_db).substr(13)}},
  };
  const std::string bytes_rowid = "1";
  const std::string nodes_rowid = "4";
  const std::vector<std::vector<std::string>> commands = {
      {"latest"},
      {"latest", "--json"},
      {"latest", "-p", "load", "--json"},
      {"latest", "-H", "node1"},
      {"failing"},
      {"failing", "--json", "-H", "node2"},
      {"stale"},
      {"stale", "-p", "vorn-noded", "--json"},
      {"stale", "--older-than", "30m", "--json"},
      {"history", "-p", "load"},
      {"history", "-p", "disk", "-H", "node1", "--limit", "1", "--json"},
      {"history", "-p", "load", "--since", "1h", "--json"},
      {"show", bytes_rowid},
      {"show", "3", "--stderr"},
      {"show", "999"},
  };
  const std::vector<std::string> paths = {
      "/metrics",
      "/api/latest",
      "/api/latest?provider=vorn-noded",
      "/api/history?provider=disk",
      "/api/result?rowid=" + bytes_rowid,
      "/api/result?rowid=" + nodes_rowid,
      "/api/result?rowid=999",
      "/api/health",
  };
  std::vector<std::string> want;
  for (const Backend& backend : backends) {
    SCOPED_TRACE(backend.comment);
    std::vector<std::string> got;
    for (std::vector<std::string> args : commands) {
      args.insert(args.end(), backend.args.begin(), backend.args.end());
      Outcome run = vorn(args);
      got.push_back(std::to_string(run.status) + " " + run.err + without_ages(run.out));
    }
    auto server = serve({}, backend.args);
    for (const std::string& path : paths) {
      auto response = get(path);
      ASSERT_TRUE(response) << path;
      got.push_back(std::to_string(response->status) + " " + without_ages(response->body));
    }
    EXPECT_EQ(server->terminate(), 0);
    if (want.empty()) {
      want = got;
      continue;
    }
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i < commands.size() ? commands[i][0] + " " + std::to_string(i)
                                       : paths[i - commands.size()]);
      EXPECT_TRUE(got[i] == want[i]) << "got:\n" << got[i] << "\nwant:\n" << want[i];
    }
  }
  // What the answers hold: the tail's rows, every byte of an output, a node list.
  const std::string latest = want[0];
  for (const char* line : {"disk full now", "load big fine", "only in the tail", "load 0.1"}) {
    EXPECT_NE(latest.find(line), std::string::npos) << line << " in\n" << latest;
  }
  EXPECT_EQ(latest.find("disk ok 1"), std::string::npos) << latest;
  EXPECT_TRUE(want[12] == "0 " + all_bytes()) << "show, byte for byte";
  EXPECT_NE(want[commands.size() + 5].find("\"node_names\":\"node1,node2,node3\""),
            std::string::npos)
      << want[commands.size() + 5];

  // vorn serve outlives restarts of PostgreSQL: a connection the restart
  // ended is made anew, and while the server is down the answers say why.
  auto server = serve({}, backends[1].args);
  const std::string latest_path = paths[1];
  const std::string want_latest = want[commands.size() + 1].substr(4);
  auto expect_latest = [&] {
    auto up = get(latest_path);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200) << up->body;
    EXPECT_EQ(without_ages(up->body), want_latest);
  };
  expect_latest();
  postgres().stop();
  postgres().start();
  expect_latest();
  postgres().stop();
  auto down = get(latest_path);
  postgres().start();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 500);
  EXPECT_TRUE(std::regex_match(down->body, std::regex("cannot (read|connect to) PostgreSQL .*\n")))
      << down->body;
  expect_latest();
}

// What cannot be read is one line, with no password in it.
TEST_F(CliTest, PostgresqlErrorsAreOneLine) {
  if (std::string why = PrivatePostgres::unavailable_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string empty_db = postgres().create_database();
  const std::string odd_db = postgres().create_database();
  postgres().query(odd_db,
                   "CREATE TABLE vorn_1 (rowid bigint, Provider text, Hostname text, OptionID "
                   "text, Exit_status text, Timestamp bigint, Duration double precision, STDOUT "
                   "bytea, STDERR bytea)");
  postgres().query(odd_db, "INSERT INTO vorn_1 VALUES (1, 'p', 'h', 'o', 'zero', 1, 1, '', '')");
  const std::string no_url = dir_ / "no_url.xml";
  write_file(no_url, config_xml("<database_backend>postgresql</database_backend>\n"));
  const std::string nowhere = dir_ / "nowhere";
  const int closed_port = free_tcp_port();
  struct Row {
    const char* comment;
    std::vector<std::string> args;
    std::string err;  // a regular expression standard error matches whole
  } rows[] = {
      {"no server at the socket",
       {"latest", "--db",
        "postgresql://vorn:secret@" + std::regex_replace(nowhere, std::regex("/"), "%2F") + "/x"},
       "vorn: cannot connect to PostgreSQL dbname=x host=" + nowhere +
           " user=vorn: connection to server .* failed: No such file or directory .*\n"},
      {"no server at the port",
       {"failing", "--db",
        "postgres://vorn:secret@127.0.0.1:" + std::to_string(closed_port) + "/x"},
       "vorn: cannot connect to PostgreSQL dbname=x host=127\\.0\\.0\\.1 port=" +
           std::to_string(closed_port) + " user=vorn: .*Connection refused.*\n"},
      {"vorn serve says so before it listens",
       {"serve", "--listen", "127.0.0.1:0", "--db",
        "postgresql://vorn:secret@127.0.0.1:" + std::to_string(closed_port) + "/x"},
       "vorn: cannot connect to PostgreSQL .*Connection refused.*\n"},
      {"a URI libpq cannot parse",
       {"latest", "--db", "postgresql://vorn:secret%zz@localhost/x"},
       "vorn: cannot use the PostgreSQL database URL: .*\n"},
      {"a database that is not there",
       {"latest", "--db", postgres().uri("missing")},
       "vorn: cannot connect to PostgreSQL dbname=missing .*database \"missing\" does not "
       "exist\n"},
      {"a database without vorn_1",
       {"stale", "--db", postgres().uri(empty_db)},
       "vorn: PostgreSQL dbname=" + empty_db +
           " .* is not a vorn database \\(it has no table vorn_1\\)\n"},
      {"a vorn_1 with columns of other types",
       {"latest", "--db", postgres().uri(odd_db)},
       "vorn: cannot read PostgreSQL dbname=" + odd_db + " .*: .*\n"},
      {"the postgresql backend without its URL",
       {"latest", "-c", no_url},
       "vorn: configuration file " + no_url +
           " names the postgresql backend without a database_url\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.comment);
    Outcome run = vorn(row.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(row.err))) << run.err;
    EXPECT_EQ(occurrences(run.err, "\n"), 1) << run.err;
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  }
}

}  // namespace
