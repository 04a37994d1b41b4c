// vorn-serverd storing into PostgreSQL, seen from outside: the real server
// (and vorn-noded, vorn-send) against a private PostgreSQL server that the
// tests of this binary share, each in a database of its own.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/src/database/schema.h"
#include "daemon/src/provider/run.h"
#include "daemon/src/provider/sender.h"
#include "tests/support/daemons.h"
#include "tests/support/postgres.h"
#include "tests/support/results.h"
#include "tests/support/test_support.h"
#include "util/str.h"

namespace {

using namespace vorn::test;

// Every column as text, outputs in hexadecimal, in rowid order.
const std::string kRowsSqlite =
    "SELECT Provider, Hostname, num_nodes, node_names, Exit_status, Timestamp, Duration, "
    "Encoding, Stdout_size, lower(hex(STDOUT)), Stderr_size, lower(hex(STDERR)), OptionID, "
    "version FROM vorn_1 ORDER BY rowid";
const std::string kRowsPostgresql =
    "SELECT Provider, Hostname, num_nodes, node_names, Exit_status, Timestamp, Duration, "
    "Encoding, Stdout_size, encode(STDOUT, 'hex'), Stderr_size, encode(STDERR, 'hex'), OptionID, "
    "version FROM vorn_1 ORDER BY rowid";
// Keys whose vorn_latest row does not name their newest row, or is missing.
const std::string kWrongLatest =
    "SELECT count(*) FROM (SELECT Provider, Hostname, OptionID, max(rowid) AS id FROM vorn_1 "
    "GROUP BY 1, 2, 3) n FULL JOIN vorn_latest l USING (Provider, Hostname, OptionID) "
    "WHERE n.id IS DISTINCT FROM l.last_rowid";

// The same, as readers see them: vorn_latest with the rows it does not
// account for yet (the reader's rule in schema.h).
std::string wrong_for_readers() {
  std::string head = vorn::schema::kLatestIdsWithMarks;
  for (const char* parameter : {"?1", "?2"}) {
    for (size_t at; (at = head.find(parameter)) != std::string::npos;) {
      head.replace(at, 2, "NULL::text");
    }
  }
  return head +
         "SELECT count(*) FROM (SELECT max(rowid) AS id FROM vorn_1 GROUP BY Provider, Hostname, "
         "OptionID) n FULL JOIN ids USING (id) WHERE n.id IS NULL OR ids.id IS NULL";
}

// Rows as psql prints them: fields between '|', a row a line.
std::string lines(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += (i == 0 ? "" : "|") + row[i];
    }
    out += '\n';
  }
  return out;
}

class PostgresqlStoreTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PrivatePostgres::unavailable_reason().empty()) {
      postgres_ = new PrivatePostgres();
    }
  }
  static void TearDownTestSuite() {
    delete postgres_;
    postgres_ = nullptr;
  }

  void SetUp() override {
    if (postgres_ == nullptr) {
      GTEST_SKIP() << PrivatePostgres::unavailable_reason();
    }
    database_ = postgres_->create_database();
  }

  // A configuration of a server on `port` into this test's database (or, with
  // a `database_file`, into SQLite), for vorn-noded too.
  std::string config(int port, const std::string& extra = "", const std::string& name = "pg") {
    std::string path = dir_ / (name + ".xml");
    std::string store = extra.find("<database_") != std::string::npos
                            ? extra
                            : extra +
                                  "<database_backend>postgresql</database_backend>"
                                  "<database_url>" +
                                  postgres_->uri(database_) + "</database_url>";
    write_file(
        path,
        config_xml(store + "<accumulate_host>127.0.0.1</accumulate_host><accumulate_port>" +
                   std::to_string(port) + "</accumulate_port><accumulate_output_dir>" +
                   (dir_ / "acc") + "</accumulate_output_dir>" + node_keys(dir_.path(), out())));
    return path;
  }

  std::unique_ptr<Process> start(const std::string& program, const std::string& config_path) {
    return start_daemon(program, config_path, dir_.path());
  }

  // A server that has said it receives.
  std::unique_ptr<Process> start_ready(const std::string& config_path) {
    auto server = start(VORN_SERVERD_PATH, config_path);
    EXPECT_TRUE(server->wait_for_err(kServerReady)) << server->err();
    return server;
  }

  vorn::czmq::Socket connect_sender(int port) const {
    return acked_publisher(port, sender_config_, 30000);
  }

  std::string sql(const std::string& statement) const {
    return postgres_->query(database_, statement);
  }
  long count(const std::string& where = "true") const {
    std::string n = sql("SELECT count(*) FROM vorn_1 WHERE " + where);
    return n.empty() ? -1 : std::stol(n);
  }

  std::string out() const { return dir_ / "out"; }

  static PrivatePostgres* postgres_;
  std::string database_;
  TempDir dir_;
  int port_ = free_tcp_port();
  daemon_config sender_config_;
};

PrivatePostgres* PostgresqlStoreTest::postgres_ = nullptr;

// The same results through both stores give the same rows, field for field,
// and the same vorn_latest.
TEST_F(PostgresqlStoreTest, SameRowsAsSqlite) {
  const char raw[] = "\0bin\xff\xfe\x80 not UTF-8\0";
  std::string binary(raw, sizeof raw - 1);
  std::vector<provider_result> results;
  auto add = [&](provider_result r) { results.push_back(std::move(r)); };
  add(sample_result("binary", binary, std::string("err\0or", 6)));  // NUL bytes, invalid UTF-8
  provider_result encoded = sample_result("base64", "AGJpbv8=\n", "ZXJy");
  encoded.header.encoding = 1;  // decoded into "\0bin\xff" and "err"
  add(encoded);
  add(sample_result("nodes", "x", "", "n1,n2"));  // a node list
  provider_result option_set = sample_result("nodes", "y");
  vorn::str::copy(option_set.header.option_id, "fast");  // another key of the same provider
  add(option_set);
  add(sample_result("large", std::string(3 << 20, 'L')));  // 3 MiB
  provider_result failed = sample_result("binary", "", "boom");
  failed.header.exit_status = 3;
  failed.header.duration = 1.25;
  vorn::str::copy(failed.header.hostname, "node\xc3\xa9");  // UTF-8 host
  add(failed);

  int sqlite_port = free_tcp_port();
  std::string sqlite_file = dir_ / "vorn.db";
  auto sqlite =
      start(VORN_SERVERD_PATH,
            config(sqlite_port, "<database_file>" + sqlite_file + "</database_file>", "sqlite"));
  auto server = start(VORN_SERVERD_PATH, config(port_));
  ASSERT_TRUE(sqlite->wait_for_err(kServerReady));
  ASSERT_TRUE(server->wait_for_err(kServerReady));
  for (int port : {sqlite_port, port_}) {
    auto publisher = connect_sender(port);
    for (const provider_result& r : results) {
      ASSERT_EQ(send_result(r, sender_config_, publisher.get()), 1);
    }
    ASSERT_TRUE(request_pub_ack(publisher.get(), sender_config_, "127.0.0.1", 30000));
  }
  // SQLite brings vorn_latest up to date when it stops.
  sqlite->send_signal(SIGTERM);
  ASSERT_EQ(sqlite->wait_exit(), 0);

  EXPECT_EQ(sql(kRowsPostgresql) + "\n", lines(query(sqlite_file, kRowsSqlite)));
  // What both hold, byte for byte.
  EXPECT_EQ(query(sqlite_file, "SELECT Encoding, STDOUT, STDERR FROM vorn_1 WHERE rowid <= 2"),
            (std::vector<std::vector<std::string>>{{"0", binary, std::string("err\0or", 6)},
                                                   {"1", std::string("\0bin\xff", 5), "err"}}));
  const std::string latest_sqlite = lines(
      query(sqlite_file,
            "SELECT Provider, Hostname, OptionID, last_rowid FROM vorn_latest ORDER BY 1, 2, 3"));
  EXPECT_EQ(sql(wrong_for_readers()), "0");

  // A host name PostgreSQL cannot hold as text loses that row alone, said once.
  provider_result latin1 = sample_result("latin1", "x");
  vorn::str::copy(latin1.header.hostname, "node\xe9");
  auto publisher = connect_sender(port_);
  ASSERT_EQ(send_result(latin1, sender_config_, publisher.get()), 1);
  ASSERT_EQ(send_result(sample_result("after", "x"), sender_config_, publisher.get()), 1);
  ASSERT_TRUE(request_pub_ack(publisher.get(), sender_config_, "127.0.0.1", 30000));
  EXPECT_EQ(count("Provider = 'after'"), 1);
  EXPECT_EQ(count("Provider = 'latin1'"), 0);
  EXPECT_EQ(occurrences(server->err(), "Data lost!"), 1) << server->err();
  EXPECT_EQ(server->terminate(), 0);
  // A server folds its rows into vorn_latest when it stops.
  EXPECT_EQ(sql("SELECT Provider, Hostname, OptionID, last_rowid FROM vorn_latest WHERE Provider "
                "NOT IN ('after') ORDER BY 1, 2, 3") +
                "\n",
            latest_sqlite);
  EXPECT_EQ(sql(kWrongLatest), "0");
}

// A PUB_ACK answered after 5,000 results: all of them are committed, with
// their identities; hours of identities nothing was stored into for more than
// a day are forgotten. The identities here were stored by an earlier server,
// which kept an index of their time of storing: it is dropped, and their
// hours noted from it.
TEST_F(PostgresqlStoreTest, EchoAfterResultsFindsThemCommitted) {
  constexpr int kResults = 5000;
  sql(std::string(vorn::schema::kCreateIdentitiesPostgresql) +
      "; CREATE INDEX vorn_result_ids_by_age ON vorn_result_ids (stored_at)");
  // In hours 1000 + n, stored n hours ago.
  sql("INSERT INTO vorn_result_ids (end_seconds, hash, stored_at) SELECT (1000 + n) * 3600 + 5, "
      "'00000000-0000-0000-0000-00000000001d', "
      "extract(epoch FROM now())::bigint - n * 3600 FROM (VALUES (23), (25), (48)) AS v(n)");
  auto server = start_ready(config(port_));
  auto publisher = connect_sender(port_);
  provider_result r = sample_result("echo", std::string(1024, 'e'));
  for (int i = 0; i < kResults; ++i) {
    r.header.timestamp.tv_sec = i;
    ASSERT_EQ(send_result(r, sender_config_, publisher.get()), 1);
  }
  ASSERT_TRUE(request_pub_ack(publisher.get(), sender_config_, "127.0.0.1", 60000));
  EXPECT_EQ(count(), kResults);
  EXPECT_EQ(sql("SELECT count(DISTINCT Timestamp) FROM vorn_1"), std::to_string(kResults));
  EXPECT_EQ(sql("SELECT count(*) FROM vorn_result_ids WHERE hash <> "
                "'00000000-0000-0000-0000-00000000001d'"),
            std::to_string(kResults));
  EXPECT_EQ(sql("SELECT end_seconds FROM vorn_result_ids WHERE hash = "
                "'00000000-0000-0000-0000-00000000001d'"),
            std::to_string(1023 * 3600 + 5));
  EXPECT_EQ(sql("SELECT to_regclass('vorn_result_ids_by_age') IS NULL"), "t");
  // Every identity's hour is noted, so that none stays for ever.
  EXPECT_EQ(sql("SELECT count(*) FROM (SELECT DISTINCT end_seconds / 3600 AS hour FROM "
                "vorn_result_ids) i LEFT JOIN vorn_result_id_hours h USING (hour) WHERE "
                "h.stored_at IS NULL"),
            "0");
  EXPECT_EQ(sql("SELECT string_agg(hour::text, ',' ORDER BY hour) FROM vorn_result_id_hours "
                "WHERE hour >= 1000"),
            "1023");
  EXPECT_EQ(server->terminate(), 0);
}

// PostgreSQL stopped for 10 s under a steady stream from a node, then started
// again: every result stored exactly once, the trouble logged once and its
// end once.
TEST_F(PostgresqlStoreTest, PostgresqlStoppedUnderAStream) {
  constexpr int kResults = 1500;
  ASSERT_EQ(::mkdir(out().c_str(), 0755), 0);
  std::string config_path = config(port_);
  auto server = start_ready(config_path);
  auto node = start(VORN_NODED_PATH, config_path);
  std::atomic<int> written{0};
  std::thread stream([&] {
    // About 100 results a second, through the outage and after it.
    for (int i = 0; i < kResults; ++i) {
      write_output_file(sample_result("stream", std::to_string(i)), out());
      written = i + 1;
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  bool flowing = wait_until([&] { return count() >= 100; }, milliseconds(30000));
  postgres_->stop();
  // The outage itself is what is tested: it lasts the time asked for.
  std::this_thread::sleep_for(milliseconds(10000));
  postgres_->start();
  stream.join();
  ASSERT_TRUE(flowing) << node->err();
  ASSERT_TRUE(wait_until([&] { return count() >= kResults; }, milliseconds(90000)))
      << count() << " of " << kResults << "\n"
      << server->err();
  ASSERT_TRUE(wait_until([&] { return output_files(out()) == 0; }, milliseconds(30000)));
  EXPECT_EQ(count(), kResults);
  EXPECT_EQ(sql("SELECT count(DISTINCT STDOUT) FROM vorn_1"), std::to_string(kResults));
  EXPECT_EQ(occurrences(server->err(), "Database unavailable"), 1) << server->err();
  EXPECT_EQ(occurrences(server->err(), "Database writable again"), 1) << server->err();
  EXPECT_EQ(node->terminate(), 0);
  EXPECT_EQ(server->terminate(), 0);
}

// A server started while PostgreSQL is down waits for it, then stores.
TEST_F(PostgresqlStoreTest, ServerStartedBeforePostgresqlWaitsThenStores) {
  postgres_->stop();
  std::string config_path = config(port_);
  auto server = start(VORN_SERVERD_PATH, config_path);
  EXPECT_TRUE(server->wait_for_err("Waiting for PostgreSQL")) << server->err();
  ASSERT_TRUE(server->wait_for_err(kServerReady)) << server->err();
  std::string output = dir_ / "early.txt";
  write_file(output, "before the database");
  Process sender({VORN_SEND_PATH, "-c", config_path, "-t", "60", "early", output}, dir_.path());
  ASSERT_TRUE(server->wait_for_err("Database unavailable")) << server->err();
  postgres_->start();
  EXPECT_EQ(sender.wait_exit(milliseconds(60000)), 0) << sender.err();
  EXPECT_EQ(count("Provider = 'early'"), 1);
  EXPECT_EQ(server->terminate(), 0);
}

// Two servers into one database at once, a node failing over between them
// sending some results through both: every result once, vorn_latest right.
TEST_F(PostgresqlStoreTest, TwoServersIntoOneDatabase) {
  constexpr int kEach = 2000;
  constexpr int kThroughBoth = 500;
  int ports[] = {port_, free_tcp_port()};
  std::unique_ptr<Process> servers[2];
  for (int s = 0; s < 2; ++s) {
    servers[s] = start(VORN_SERVERD_PATH, config(ports[s], "", "pg" + std::to_string(s)));
  }
  for (auto& server : servers) {
    ASSERT_TRUE(server->wait_for_err(kServerReady)) << server->err();
  }
  std::thread senders[2];
  for (int s = 0; s < 2; ++s) {
    senders[s] = std::thread([&, s] {
      auto publisher = connect_sender(ports[s]);
      for (int i = 0; i < kEach + kThroughBoth; ++i) {
        bool shared = i % 5 == 0 && i / 5 < kThroughBoth;
        provider_result r = sample_result(
            shared ? "shared" : "own", std::to_string(i) + (shared ? "" : "/" + std::to_string(s)));
        vorn::str::copy(r.header.hostname, "node" + std::to_string(i % 50));
        r.header.timestamp = {i, 0};
        EXPECT_EQ(send_result(r, sender_config_, publisher.get()), 1);
      }
      EXPECT_TRUE(request_pub_ack(publisher.get(), sender_config_, "127.0.0.1", 60000));
    });
  }
  for (auto& sender : senders) {
    sender.join();
  }
  EXPECT_EQ(count(), 2 * kEach + kThroughBoth);
  EXPECT_EQ(count("Provider = 'shared'"), kThroughBoth);
  EXPECT_EQ(sql("SELECT count(DISTINCT (Provider, STDOUT)) FROM vorn_1"),
            std::to_string(2 * kEach + kThroughBoth));
  EXPECT_EQ(sql(wrong_for_readers()), "0");
  // The later of two commits holding the same result found it stored.
  EXPECT_GE(
      occurrences(servers[0]->err() + servers[1]->err(), "received again were stored already"), 1);
  for (auto& server : servers) {
    EXPECT_EQ(server->terminate(), 0);
  }
  EXPECT_EQ(sql(kWrongLatest), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM vorn_latest_marks"), "0");
}

// A server killed after committing rows it had not yet folded into
// vorn_latest: readers still find them, and the next server to start folds
// them in. vorn_latest is folded about once a second, so the kill may come
// after a fold: rounds are repeated until one leaves rows pending.
TEST_F(PostgresqlStoreTest, RowsOfAKilledServerStayVisibleAndAreFoldedIn) {
  std::string config_path = config(port_);
  bool left_pending = false;
  for (int round = 0; round < 5 && !left_pending; ++round) {
    auto server = start_ready(config_path);
    auto publisher = connect_sender(port_);
    // Newer rows of keys in vorn_latest, and keys of their own.
    for (int i = 0; i < 200; ++i) {
      provider_result r = sample_result(i % 2 == 0 ? "old" : "new" + std::to_string(round), "x");
      vorn::str::copy(r.header.hostname, "node" + std::to_string(i / 2));
      r.header.timestamp = {round * 1000 + i, 0};
      ASSERT_EQ(send_result(r, sender_config_, publisher.get()), 1);
    }
    ASSERT_TRUE(request_pub_ack(publisher.get(), sender_config_, "127.0.0.1", 30000));
    server->send_signal(SIGKILL);
    server->wait_exit();
    left_pending = sql("SELECT count(*) FROM vorn_latest_marks WHERE pending IS NOT NULL") != "0";
    EXPECT_EQ(sql(wrong_for_readers()), "0") << "round " << round;
  }
  ASSERT_TRUE(left_pending);
  EXPECT_NE(sql(kWrongLatest), "0");
  // Another server's commit and fold, of a row after them.
  sql("WITH r AS (INSERT INTO vorn_1 (Provider, Hostname, OptionID) VALUES ('other', 'x', '') "
      "RETURNING rowid) INSERT INTO vorn_latest SELECT 'other', 'x', '', rowid FROM r");
  EXPECT_EQ(sql(wrong_for_readers()), "0");
  auto server = start_ready(config_path);
  EXPECT_TRUE(wait_until([&] { return sql(kWrongLatest) == "0"; }, milliseconds(10000)));
  EXPECT_EQ(sql("SELECT count(*) FROM vorn_latest_marks WHERE pending IS NOT NULL"), "0");
  EXPECT_EQ(server->terminate(), 0);
}

// What the server cannot work with is one clear line and exit status 1,
// never a password.
TEST_F(PostgresqlStoreTest, UnusableSettingsStopTheServerWithOneLine) {
  std::string odd = postgres_->create_database();
  postgres_->query(odd, "CREATE TABLE vorn_1 (rowid bigint, note text)");
  // One role that must give its password; everyone else is trusted, as before.
  std::string hba = vorn::str::dirname(postgres_->log_path()) + "/data/pg_hba.conf";
  write_file(hba, "local all pwuser scram-sha-256\n" + read_file(hba));
  sql("DROP ROLE IF EXISTS pwuser; CREATE ROLE pwuser LOGIN PASSWORD 'right'; "
      "SELECT pg_reload_conf()");
  struct Row {
    const char* comment;
    std::string url;
    std::string want;
  } rows[] = {
      {"not key=value", "host=db1 dbname", "database_url is not a PostgreSQL connection string"},
      {"unknown keyword", "hots=db1 password=s3cret", "invalid connection option \"hots\""},
      {"broken URI", "postgresql://vorn:s3cret%zz@db1/vorn", "database_url is not a PostgreSQL"},
      {"a port that is no number", "postgresql://vorn:s3cret@db1:5x/vorn", "invalid integer value"},
      {"no such database", postgres_->uri(database_ + "_none"), "PostgreSQL cannot be used"},
      {"no such role", postgres_->url(database_) + " user=nobody",
       "role \"nobody\" does not exist"},
      {"wrong password", postgres_->url(database_) + " user=pwuser password=s3cret",
       "password authentication failed"},
      {"vorn_1 of other columns", postgres_->uri(odd), "table vorn_1 has the columns"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.comment);
    auto server =
        start(VORN_SERVERD_PATH,
              config(port_, "<database_backend>postgresql</database_backend><database_url>" +
                                row.url + "</database_url>"));
    EXPECT_EQ(server->wait_exit(), 1);
    std::string err = server->err();
    EXPECT_NE(err.find(row.want), std::string::npos) << err;
    EXPECT_EQ(occurrences(err, "\n"), 1) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  }
}

// Retention of two seconds under a steady stream, in each store: results of
// a day ago and then the stream's own expire while every result sent is
// stored and acknowledged, rowids keep growing (vorn_results_total counts
// max(rowid)), vorn_latest names only rows that exist and `vorn latest`
// forgets the expired keys. SQLite reuses the freed pages instead of growing
// the file; PostgreSQL's servers sharing a database delete one at a time.
TEST_F(PostgresqlStoreTest, RetentionDeletesExpiredRowsWhileResultsArrive) {
  constexpr int kOld = 6000;  // 1 KiB each, a day old, under 50 keys
  const std::string old_rows =
      "INSERT INTO vorn_1 (row_timestamp, Provider, Hostname, OptionID, STDOUT) SELECT NOW - "
      "86400, 'expired' || (n % 50), 'node17', 'default', BLOB FROM ";
  const std::string count_inserts_sqlite =
      "; CREATE TABLE inserted (n INTEGER); INSERT INTO inserted VALUES (0); CREATE TRIGGER "
      "count_inserts AFTER INSERT ON vorn_1 BEGIN UPDATE inserted SET n = n + 1; END";
  const std::string count_inserts_postgresql =
      "; CREATE TABLE inserted (n bigint); INSERT INTO inserted VALUES (0); CREATE FUNCTION "
      "count_insert() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN UPDATE inserted SET n = n + 1; "
      "RETURN NULL; END'; CREATE TRIGGER count_inserts AFTER INSERT ON vorn_1 FOR EACH ROW "
      "EXECUTE FUNCTION count_insert()";
  const std::string sqlite_file = dir_ / "vorn.db";
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  struct Row {
    const char* comment;
    bool postgresql;
    bool second_server;  // another server with retention on the same database
  } rows[] = {
      {"SQLite", false, false},
      {"PostgreSQL", true, false},
      {"PostgreSQL, two servers' retention on one database", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.comment);
    std::filesystem::remove(sqlite_file);
    database_ = postgres_->create_database();
    std::string now =
        row.postgresql ? "extract(epoch FROM now())::bigint" : "strftime('%s', 'now')";
    std::function<long(const std::string&)> number;
    std::string store = "<retention>2s</retention>";
    std::vector<std::string> vorn_db;
    std::string insert =
        replace(replace(old_rows, "NOW", now), "BLOB",
                row.postgresql ? "convert_to(repeat('x', 1024), 'UTF8')" : "randomblob(1024)");
    if (row.postgresql) {
      sql(std::string(vorn::schema::kCreateResultsPostgresql) + "; " + insert +
          "generate_series(1, " + std::to_string(kOld) + ") AS n" + count_inserts_postgresql);
      number = [&](const std::string& statement) { return std::stol(sql(statement)); };
      vorn_db = {"--db", postgres_->uri(database_)};
    } else {
      ASSERT_TRUE(execute(sqlite_file,
                          std::string(vorn::schema::kCreateResultsSqlite) +
                              "; WITH RECURSIVE i(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM i "
                              "WHERE n < " +
                              std::to_string(kOld) + ") " + insert + "i" + count_inserts_sqlite));
      number = [&](const std::string& statement) {
        return std::stol(query(sqlite_file, statement)[0][0]);
      };
      store += "<database_file>" + sqlite_file + "</database_file>";
      vorn_db = {"--db", sqlite_file};
    }
    const auto initial_size = row.postgresql ? 0 : std::filesystem::file_size(sqlite_file);
    std::vector<std::unique_ptr<Process>> servers;
    servers.push_back(start(VORN_SERVERD_PATH, config(port_, store)));
    if (row.second_server) {
      servers.push_back(start(VORN_SERVERD_PATH, config(free_tcp_port(), store, "second")));
    }
    for (auto& server : servers) {
      ASSERT_TRUE(server->wait_for_err(kServerReady)) << server->err();
    }
    auto publisher = connect_sender(port_);

    constexpr int kBatch = 100;  // then a PUB_ACK; ten a second
    constexpr int kBatches = 60;
    provider_result r = sample_result("", std::string(1024, 's'));
    long last_max = kOld;
    auto next = std::chrono::steady_clock::now();
    for (int batch = 0; batch < kBatches; ++batch) {
      for (int i = 0; i < kBatch; ++i) {
        r.header.timestamp.tv_sec = batch * kBatch + i;
        vorn::str::copy(r.header.name, "live" + std::to_string(i % 10));
        ASSERT_EQ(send_result(r, sender_config_, publisher.get()), 1);
      }
      ASSERT_TRUE(request_pub_ack(publisher.get(), sender_config_, "127.0.0.1", 10000))
          << "batch " << batch;
      long max_rowid = number("SELECT max(rowid) FROM vorn_1");
      EXPECT_EQ(max_rowid, last_max + kBatch) << "batch " << batch;
      last_max = max_rowid;
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    const long sent = kBatches * kBatch;
    EXPECT_EQ(number("SELECT n FROM inserted"), sent) << "every result stored";
    EXPECT_EQ(number("SELECT count(*) FROM vorn_1 WHERE Provider LIKE 'expired%'"), 0);
    EXPECT_EQ(
        number("SELECT count(*) FROM vorn_1 WHERE Timestamp >= " + std::to_string(sent - kBatch)),
        kBatch)
        << "the last batch, a moment old, is kept";
    // Expired 3 s after their second at the latest, gone within a pass (1 s).
    EXPECT_EQ(number("SELECT count(*) FROM vorn_1 WHERE row_timestamp < " + now + " - 6"), 0);
    EXPECT_LT(number("SELECT count(*) FROM vorn_1"), sent - 1000) << "the stream's own rows expire";
    EXPECT_EQ(number("SELECT count(*) FROM vorn_latest WHERE last_rowid NOT IN "
                     "(SELECT rowid FROM vorn_1)"),
              0)
        << "vorn_latest names a deleted row";
    if (!row.postgresql) {
      // Without retention it would hold both the old rows and the stream:
      // twice its first size.
      EXPECT_LT(std::filesystem::file_size(sqlite_file), initial_size * 5 / 4);
    }

    std::vector<std::string> latest_args = {VORN_PATH, "latest"};
    latest_args.insert(latest_args.end(), vorn_db.begin(), vorn_db.end());
    Process latest(latest_args, dir_.path());
    EXPECT_EQ(latest.wait_exit(), 0);
    EXPECT_EQ(latest.out().find("expired"), std::string::npos) << latest.out();
    EXPECT_NE(latest.out().find("live9"), std::string::npos) << latest.out();

    std::string output_file = dir_ / "out.txt";
    write_file(output_file, "x");
    Process sender({VORN_SEND_PATH, "-c", config(port_, store), "by-send", output_file},
                   dir_.path());
    EXPECT_EQ(sender.wait_exit(), 0) << sender.err();
    EXPECT_EQ(number("SELECT max(rowid) FROM vorn_1 WHERE Provider = 'by-send'"), kOld + sent + 1);
    for (auto& server : servers) {
      EXPECT_EQ(server->terminate(), 0);
      EXPECT_EQ(server->err().find("Could not delete"), std::string::npos) << server->err();
    }
  }
}

}  // namespace
