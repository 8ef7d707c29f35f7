// Soak run: many keep-alive connections of mixed traffic against one server for a fixed
// time, then checks that the server answered sanely and that its data, memory and
// descriptors are where they should be. Prints its figures; exits non-zero on a failure.
//
//   soak [--seconds N] [--warmup N] [--connections N]   (SOAK_SECONDS also sets the duration;
//                                                        the warm-up defaults to max(10, N/2))

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/json/writer.h"
#include "tests/e2e/harness.h"

namespace soak {
namespace {

using e2e::Connection;
using e2e::Response;

using Clock = std::chrono::steady_clock;

// The result includes the surrounding quotes, so callers paste it straight into a JSON body.
std::string Quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// The "liked" flag of a toggle or status answer.
bool Liked(const std::string& body) {
  const json::Value v = e2e::ParseJSON(body);
  const json::Value* m = e2e::Member(v, "liked");
  // A missing or non-boolean field reads as not liked, so callers check the status first where the
  // difference matters.
  return m && m->kind == json::Value::Kind::Bool && m->boolean;
}

// A numeric field of /proc/<pid>/status ("VmRSS", "RssAnon", "Threads"...), -1 when absent.
long StatusField(pid_t pid, const std::string& field) {
  std::string status = e2e::ReadFile("/proc/" + std::to_string(pid) + "/status");
  // The leading newline ties the match to the start of a line, so a name that merely ends in the
  // field cannot match.
  size_t at = status.find("\n" + field + ":");
  // Skips the newline, the name and the colon, seven characters for VmRSS; stol then passes over
  // the blanks and stops before the unit.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 2));
}

long RssKiB(pid_t pid) { return StatusField(pid, "VmRSS"); }

std::string MemoryBreakdown(pid_t pid) {
  return "anon " + std::to_string(StatusField(pid, "RssAnon")) + " KiB, file " +
         std::to_string(StatusField(pid, "RssFile")) + " KiB, " +
         std::to_string(StatusField(pid, "Threads")) + " threads";
}

// What one worker saw acknowledged; only that worker touches these records, so the final
// state in the database must match them exactly.
struct Ledger {
  // An entry stays here after its deletion, which is noted in the set below, because Run still
  // expects the row to exist and to be marked deleted.
  std::map<uint64_t, std::string> comments;  // id -> content
  std::set<uint64_t> deleted_comments;
  std::map<uint64_t, std::string> micros;  // id -> last acknowledged content
  std::set<uint64_t> deleted_micros;
  std::map<std::pair<std::string, std::string>, bool> likes;  // (article, visitor) -> liked
  std::map<uint64_t, bool> micro_likes;  // micro id -> liked by this worker's user
  std::vector<std::string> registered;
};

// The mutex guards the status map, the failures and both id pools; the two counters are atomic and
// need no lock. Run reads the guarded members without locking once the worker threads are joined.
struct Totals {
  std::mutex mu;
  std::map<int, long> by_status;
  std::vector<std::string> failures;
  std::atomic<long> requests{0};
  std::atomic<long> reconnects{0};
  std::vector<uint64_t> public_micros;  // shared pool of targets for likes and reads
  std::vector<uint64_t> top_comments;   // shared pool of reply targets

  // Takes the mutex itself, so it must not be called with the mutex held. The cap keeps a broken
  // server from filling memory with messages.
  void Fail(std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 50) failures.push_back(std::move(what));
  }
};

constexpr int kArticles = 16;

// One simulated client with its own connection, account and random sequence. The same object
// serves the warm-up and the measured phase, so its ledger and counters carry on from one to the
// next. A step writes to the ledger after the server has answered, never before.
class Worker {
 public:
  Worker(int port, int index, std::string token, std::string racer_token, Totals& totals)
      : port_(port),
        index_(index),
        token_(std::move(token)),
        racer_token_(std::move(racer_token)),
        totals_(totals),
        rng_(static_cast<unsigned>(index) * 7919u + 17u) {}

  // The clock is read between steps, so a step begun in time may finish a little after the
  // deadline.
  void Run(Clock::time_point until) {
    while (Clock::now() < until) {
      try {
        // Connecting inside the try block means that a refused connection is handled like one lost
        // in mid-request.
        if (!conn_) conn_ = std::make_unique<Connection>(port_);
        Step();
      } catch (const std::exception& e) {
        conn_.reset();
        ++totals_.reconnects;
        // Anything thrown by a step lands here, including a created id that does not parse as a
        // number. It is recorded as a failure, so even one lost connection fails the run, although
        // the worker goes on with a new connection.
        totals_.Fail(std::string("connection lost: ") + e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // Closes the socket at the end of the phase, so that the server's socket count can fall back
    // before Run measures it.
    conn_.reset();
  }

  // To be read after the worker's thread is joined; nothing locks it.
  Ledger& ledger() { return ledger_; }

 private:
  // Gives 0 to n - 1. n must be at least 1, which is why callers test a pool for emptiness before
  // drawing from it.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string Article() { return "soak-article-" + std::to_string(Pick(kArticles)); }

  // Every 5xx is a failure, the deliberate races included: their losers must be answered
  // as the endpoint documents (409 for a taken name, a toggle that took its turn).
  Response Call(const std::string& route, const std::string& method, const std::string& target,
                const std::string& body = {}, const e2e::Headers& headers = {}) {
    // Sent before the mutex is taken, so a slow answer does not hold up the other workers.
    Response r = conn_->Request(method, target, body, headers);
    ++totals_.requests;
    std::lock_guard lock(totals_.mu);
    ++totals_.by_status[r.status];
    // Adds the failure directly because the mutex is already held here; calling Fail would lock it
    // a second time.
    if (r.status >= 500 && totals_.failures.size() < 50)
      totals_.failures.push_back(std::to_string(r.status) + " on " + route + " (" + target +
                                 "): " + r.body);
    return r;
  }

  e2e::Headers Auth() const { return e2e::Bearer(token_); }

  void Step() {
    // The thresholds are cumulative, so the gap between neighbours is the share in percent: 25 to
    // 36 creates comments, 12 in 100, and a draw of 38 deletes one. Changing one bound also
    // changes the share of the next step.
    const int op = Pick(100);
    if (op < 25) return Read();
    if (op < 37) return CreateComment();
    if (op < 40) return DeleteComment();
    if (op < 58) return ToggleArticleLike();
    if (op < 62) return RacyArticleLike();
    if (op < 70) return CreateMicro();
    if (op < 76) return EditMicro();
    if (op < 79) return DeleteMicro();
    if (op < 90) return ToggleMicroLike();
    if (op < 94) return RacyMicroLike();
    if (op < 97) return Login();
    return RegisterPair();
  }

  // Statuses below 500 are counted but not judged here. A micro-post deleted by its author
  // meanwhile may thus answer 404 without failing the run.
  void Read() {
    switch (Pick(9)) {
      case 0:
        Call("GET /health", "GET", "/health");
        break;
      case 1:
        Call("GET /api/comments", "GET",
             "/api/comments?post_id=" + Article() + "&page=" + std::to_string(1 + Pick(3)));
        break;
      case 2:
        Call("GET /api/likes", "GET", "/api/likes?post_id=" + Article(), {},
             {{"X-Forwarded-For", Visitor()}});
        break;
      case 3:
        Call("GET /api/micros", "GET", "/api/micros?page=" + std::to_string(1 + Pick(5)));
        break;
      case 4: {
        uint64_t id = SharedMicro();
        // An id of 0 means that no public micro-post exists yet, and this turn sends nothing.
        if (id) Call("GET /api/micros/:id", "GET", "/api/micros/" + std::to_string(id));
        break;
      }
      case 5:
        Call("GET /api/micros/stats", "GET", "/api/micros/stats");
        break;
      case 6:
        Call("GET /api/micros/heatmap", "GET", "/api/micros/heatmap");
        break;
      case 7:
        Call("GET /api/auth/me", "GET", "/api/auth/me", {}, Auth());
        break;
      default:
        Call("GET /api/auth/profile", "GET", "/api/auth/profile", {}, Auth());
        break;
    }
  }

  // Unique within a run, such as w3-17: the index separates workers and the counter grows with
  // each use. Comments, micro-posts and edits share the counter, so a mixed-up row shows in the
  // database check.
  std::string Tag() { return "w" + std::to_string(index_) + "-" + std::to_string(seq_++); }

  void CreateComment() {
    std::string content = "comment " + Tag();
    std::string body = "{\"post_id\":" + Quote(Article()) + ",\"content\":" + Quote(content);
    uint64_t parent = 0;
    {
      // Held just for the draw. The block must end before Call, which locks the same mutex.
      std::lock_guard lock(totals_.mu);
      // About one comment in three becomes a reply once the pool has entries; a parent of 0 means
      // a top-level comment.
      if (!totals_.top_comments.empty() && Pick(3) == 0)
        parent = totals_.top_comments[Pick(static_cast<int>(totals_.top_comments.size()))];
    }
    if (parent) body += ",\"parent_id\":" + std::to_string(parent);
    body += "}";
    Response r = Call("POST /api/comments", "POST", "/api/comments", body, Auth());
    // Leaving here keeps an unacknowledged comment out of the ledger, so the final check never
    // expects it.
    if (r.status != 201) return Unexpected("create comment", r);
    const uint64_t id = std::stoull(e2e::Text(r.body, {"id"}));
    ledger_.comments[id] = content;
    if (!parent) {
      std::lock_guard lock(totals_.mu);
      // Replies are not added, so a reply never gets a reply of its own. Ids stay in the pool
      // after deletion, so a new reply may name a deleted parent and must still be answered with
      // 201.
      totals_.top_comments.push_back(id);
    }
  }

  void DeleteComment() {
    // The map is ordered by id, so the lowest id not yet deleted goes first. With none left the
    // step does nothing.
    for (const auto& [id, content] : ledger_.comments) {
      if (ledger_.deleted_comments.count(id)) continue;
      Response r = Call("DELETE /api/comments/:id", "DELETE", "/api/comments/" + std::to_string(id),
                        {}, Auth());
      if (r.status != 200) return Unexpected("delete comment", r);
      ledger_.deleted_comments.insert(id);
      return;
    }
  }

  // Visitors of this worker only, so the last acknowledged toggle is the final state.
  std::string Visitor() {
    return "10." + std::to_string(index_) + "." + std::to_string(Pick(4)) + "." +
           std::to_string(1 + Pick(250));
  }

  void ToggleArticleLike() {
    const std::string article = Article();
    const std::string visitor = Visitor();
    Response r = Call("POST /api/likes", "POST", "/api/likes",
                      "{\"post_id\":" + Quote(article) + "}", {{"X-Forwarded-For", visitor}});
    if (r.status != 200) return Unexpected("toggle like", r);
    // Stores the state the server reported instead of flipping a local flag, so a later toggle of
    // the same pair simply replaces it.
    ledger_.likes[{article, visitor}] = Liked(r.body);
  }

  // A handful of visitors shared by every worker: their toggles overlap on purpose.
  void RacyArticleLike() {
    // The article is none of those Article() returns, so these toggles cannot disturb a ledger
    // entry. The result is not recorded, as the order of overlapping toggles is unknown; the
    // counter check in Run covers it.
    Response r = Call("POST /api/likes", "POST", "/api/likes", R"({"post_id":"soak-race"})",
                      {{"X-Forwarded-For", "10.250.0." + std::to_string(1 + Pick(4))}});
    if (r.status != 200) Unexpected("racy like", r);
  }

  void CreateMicro() {
    // Three in four are public; the private ones never enter the shared pool.
    const bool is_public = Pick(4) != 0;
    std::string content = "micro " + Tag();
    Response r = Call("POST /api/micros", "POST", "/api/micros",
                      "{\"content\":" + Quote(content) + ",\"tags\":[\"soak\"],\"images\":[\"/i/" +
                          std::to_string(seq_) +
                          ".png\"],\"is_public\":" + (is_public ? "true" : "false") + "}",
                      Auth());
    if (r.status != 201) return Unexpected("create micro", r);
    const uint64_t id = std::stoull(e2e::Text(r.body, {"id"}));
    ledger_.micros[id] = content;
    // The visibility is kept because an edit sends it again; an edit thus never turns a pooled
    // post private.
    own_micros_.push_back({id, is_public});
    if (is_public) {
      std::lock_guard lock(totals_.mu);
      totals_.public_micros.push_back(id);
    }
  }

  void EditMicro() {
    if (own_micros_.empty()) return;
    auto [id, is_public] = own_micros_[Pick(static_cast<int>(own_micros_.size()))];
    if (ledger_.deleted_micros.count(id)) return;
    std::string content = "edited " + Tag();
    Response r = Call(
        "PUT /api/micros/:id", "PUT", "/api/micros/" + std::to_string(id),
        "{\"content\":" + Quote(content) + ",\"is_public\":" + (is_public ? "true" : "false") + "}",
        Auth());
    if (r.status != 200) return Unexpected("edit micro", r);
    // Replaced after the 200, so a refused edit leaves the earlier content as the expected one.
    ledger_.micros[id] = content;
  }

  void DeleteMicro() {
    // Keeps at least three posts available for editing: with four the oldest goes, with three
    // nothing happens.
    if (own_micros_.size() < 4) return;
    auto [id, is_public] = own_micros_.front();
    // Removed before the request, so a delete that fails is not tried again and later edits do not
    // pick the post. Its id remains in the shared pool, where other workers may still meet it.
    own_micros_.erase(own_micros_.begin());
    Response r =
        Call("DELETE /api/micros/:id", "DELETE", "/api/micros/" + std::to_string(id), {}, Auth());
    if (r.status != 200) return Unexpected("delete micro", r);
    ledger_.deleted_micros.insert(id);
  }

  // Returns 0 for an empty pool, which callers treat as nothing to do. The post may be deleted
  // between this draw and its use.
  uint64_t SharedMicro() {
    std::lock_guard lock(totals_.mu);
    if (totals_.public_micros.empty()) return 0;
    return totals_.public_micros[Pick(static_cast<int>(totals_.public_micros.size()))];
  }

  void ToggleMicroLike() {
    const uint64_t id = SharedMicro();
    if (!id) return;
    Response r = Call("POST /api/micros/:id/like", "POST",
                      "/api/micros/" + std::to_string(id) + "/like", {}, Auth());
    // The ledger stays as it was, so a like acknowledged before the deletion is still expected in
    // the table at the end.
    if (r.status == 404) return;  // its author deleted it meanwhile
    if (r.status != 200) return Unexpected("toggle micro like", r);
    // Exact even on a shared post, because no other worker toggles likes with this worker's
    // account.
    ledger_.micro_likes[id] = Liked(r.body);
  }

  // One account shared by every worker toggles the same few micro-posts.
  void RacyMicroLike() {
    // Ids 1 to 4 are the posts Run creates before any worker starts. They are in no worker's own
    // list, so none gets deleted and a 404 here counts as a failure.
    Response r =
        Call("POST /api/micros/:id/like", "POST",
             "/api/micros/" + std::to_string(1 + Pick(4)) + "/like", {}, e2e::Bearer(racer_token_));
    if (r.status != 200) Unexpected("racy micro like", r);
  }

  void Login() {
    // The name must match the one Run registered for this index.
    Response r =
        Call("POST /api/auth/login", "POST", "/api/auth/login",
             "{\"username\":\"soak" + std::to_string(index_) + "\",\"password\":\"secret123\"}");
    if (r.status != 200) Unexpected("login", r);
  }

  // Two workers (neighbours) race for the same new name now and then.
  void RegisterPair() {
    // Workers 6 and 7 both derive the prefix reg3 and both count from 0, so each tries reg3-0,
    // then reg3-1. With an odd number of workers the last one has no rival.
    const std::string name = "reg" + std::to_string(index_ / 2) + "-" + std::to_string(regs_++);
    Response r =
        Call("POST /api/auth/register", "POST", "/api/auth/register",
             "{\"username\":" + Quote(name) + ",\"email\":" + Quote(name + "@example.com") +
                 ",\"password\":\"secret123\"}");
    // Only the winner records the name; the loser's 409 is a proper answer and leaves no trace.
    if (r.status == 201)
      ledger_.registered.push_back(name);
    else if (r.status != 409)
      Unexpected("register", r);
  }

  // Reports a status that the step does not allow. Callers skip their ledger update afterwards, so
  // the expected state stays at the last acknowledged one.
  void Unexpected(const std::string& what, const Response& r) {
    if (r.status >= 500) return;  // already judged in Call
    totals_.Fail(what + " answered " + std::to_string(r.status) + ": " + r.body);
  }

  int port_;
  int index_;
  std::string token_;
  std::string racer_token_;
  // Shared by all workers and not owned, so it must outlive them; Run declares it before the
  // worker list.
  Totals& totals_;
  // Seeded from the index alone, so a worker draws the same numbers in each run, though the
  // interleaving between workers still varies.
  std::mt19937 rng_;
  // Null before the first step, after a lost connection and between phases; Run opens it again
  // when needed.
  std::unique_ptr<Connection> conn_;
  Ledger ledger_;
  std::vector<std::pair<uint64_t, bool>> own_micros_;
  long seq_ = 0;
  long regs_ = 0;
};

// Registers the accounts, runs the warm-up, takes baselines, runs the measured phase, and then
// compares ledgers, database, memory and sockets. Returns 0 when no problem was found and 1
// otherwise.
int Run(int seconds, int warmup, int connections) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Asks for four descriptors per connection plus 256, so 64 connections need 512, capped at the
  // hard limit. It comes before the server starts because a child process inherits the limit.
  if (lim.rlim_cur < static_cast<rlim_t>(connections) * 4 + 256) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(connections) * 4 + 256);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  e2e::Server server;
  e2e::Env env = e2e::Server::DefaultEnv();
  env["SERVER_MODE"] = "release";
  // The workers connect from this address, and their made-up visitors depend on X-Forwarded-For
  // being honoured.
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  if (!server.Start(env)) {
    std::fprintf(stderr, "server did not start\n%s\n", server.Output().c_str());
    return 1;
  }
  const pid_t pid = server.pid();
  const std::string db = server.DbPath();
  std::printf("soak: %d connections, %d s, server %s (pid %d), %u cores\n", connections, seconds,
              e2e::BinaryPath().c_str(), pid, std::thread::hardware_concurrency());

  // Accounts: one per worker, plus one shared by all for the deliberate micro-like race.
  std::vector<e2e::Account> accounts(connections);
  e2e::Account racer;
  {
    std::vector<std::thread> regs;
    // An exception that left a thread would end the whole process, so the threads set this flag
    // and Run checks it after joining them.
    std::atomic<bool> failed{false};
    for (int i = 0; i < connections; ++i)
      regs.emplace_back([&, i] {
        try {
          // Needs no lock: the vector already has its full size and each thread writes its own
          // element.
          accounts[i] = e2e::Register(server, "soak" + std::to_string(i));
        } catch (const std::exception&) {
          failed = true;
        }
      });
    for (auto& t : regs) t.join();
    racer = e2e::Register(server, "soak-racer");
    if (failed) {
      std::fprintf(stderr, "registration of the soak accounts failed\n");
      return 1;
    }
    // Micro-posts 1..4 for the shared-account race.
    for (int i = 0; i < 4; ++i)
      server.Post("/api/micros", R"({"content":"race target","is_public":true})",
                  e2e::Bearer(racer.token));
  }

  Totals totals;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < connections; ++i)
    workers.push_back(
        std::make_unique<Worker>(server.port(), i, accounts[i].token, racer.token, totals));
  // Returns after all worker threads are joined, which is what makes reading ledgers and totals
  // afterwards free of races.
  auto phase = [&](int secs) {
    const auto until = Clock::now() + std::chrono::seconds(secs);
    std::vector<std::thread> threads;
    for (auto& w : workers) threads.emplace_back([&w, until] { w->Run(until); });
    for (auto& t : threads) t.join();
  };
  // Sockets of the server (listener and client connections) once they stop changing or
  // drop to `limit`; the pool's database files are counted apart.
  auto settle_sockets = [&](size_t limit) {
    size_t n = e2e::OpenFds(pid, true);
    // Polls for up to 100 rounds of 100 ms, about ten seconds, and returns the last count even if
    // it is still above the limit.
    for (int i = 0; i < 100 && n > limit; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      n = e2e::OpenFds(pid, true);
    }
    return n;
  };

  // Warm-up: the same traffic, so that caches, pools, thread stacks and the allocator's
  // per-thread arenas reach their working size before the memory baseline is taken.
  phase(warmup);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A limit of 0 cannot be reached while the listener is open, so this call waits the full time
  // and gives lingering client sockets a chance to close.
  const size_t fd_baseline = settle_sockets(0);
  const size_t fds_all_warm = e2e::OpenFds(pid);
  const long rss_warm = RssKiB(pid);
  const std::string mem_warm = MemoryBreakdown(pid);
  // The counter is never reset, so this is subtracted later to get the measured phase alone.
  const long warm_requests = totals.requests.load();

  const auto start = Clock::now();
  std::vector<std::pair<int, long>> rss_samples;
  std::atomic<bool> measuring{true};
  std::thread sampler([&] {
    for (int t = 0; measuring; ++t) {
      // One tick is 100 ms: a sample is taken every 50 ticks, about five seconds, and t / 10 turns
      // ticks into seconds, so tick 150 is labelled 15.
      if (t % 50 == 0) rss_samples.emplace_back(t / 10, RssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  phase(seconds);
  // Must be cleared before the join, or the sampler would never end. The samples are read after
  // the join, so they need no lock.
  measuring = false;
  sampler.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long main_requests = totals.requests.load() - warm_requests;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t fd_after = settle_sockets(fd_baseline);
  const size_t fds_all_after = e2e::OpenFds(pid);
  const long rss_after = RssKiB(pid);
  const std::string mem_after = MemoryBreakdown(pid);
  // Signal 0 delivers nothing and merely tests whether the process exists.
  const bool alive = ::kill(pid, 0) == 0;

  // --- checks against the database ---
  std::vector<std::string> problems = totals.failures;
  auto check = [&](bool ok, const std::string& what) {
    // The workers contribute at most 50 entries, so at least 30 places remain for the checks
    // below.
    if (!ok && problems.size() < 80) problems.push_back(what);
  };
  check(alive, "the server process is gone");
  check(server.Stderr().find("Failed to start server") == std::string::npos,
        "the server logged a serving failure");

  // Maps an id to its content and a deleted flag, in the form the ledgers are turned into below:
  // "comment w3-17|1" is a deleted comment whose row is still there.
  std::map<std::string, std::string> comment_rows, micro_rows;
  for (const auto& row :
       e2e::QuerySQL(db, "SELECT id, content, deleted_at IS NOT NULL FROM comments"))
    comment_rows[row[0]] = row[1] + "|" + row[2];
  for (const auto& row :
       e2e::QuerySQL(db, "SELECT id, content, deleted_at IS NOT NULL FROM micro_posts"))
    micro_rows[row[0]] = row[1] + "|" + row[2];
  std::set<std::string> users;
  for (const auto& row : e2e::QuerySQL(db, "SELECT username FROM users")) users.insert(row[0]);
  std::set<std::pair<std::string, std::string>> micro_like_rows;
  for (const auto& row : e2e::QuerySQL(db, "SELECT micro_post_id, user_id FROM micro_post_likes"))
    micro_like_rows.insert({row[0], row[1]});

  long acked_comments = 0, acked_micros = 0, acked_likes = 0;
  for (int i = 0; i < connections; ++i) {
    Ledger& l = workers[i]->ledger();
    for (const auto& [id, content] : l.comments) {
      ++acked_comments;
      const std::string want = content + "|" + (l.deleted_comments.count(id) ? "1" : "0");
      // Indexing the map yields an empty string for an absent row, which never equals the wanted
      // text, so a lost row is reported too.
      check(comment_rows[std::to_string(id)] == want, "comment " + std::to_string(id) + " is '" +
                                                          comment_rows[std::to_string(id)] +
                                                          "', want '" + want + "'");
    }
    for (const auto& [id, content] : l.micros) {
      ++acked_micros;
      const std::string want = content + "|" + (l.deleted_micros.count(id) ? "1" : "0");
      check(micro_rows[std::to_string(id)] == want, "micro " + std::to_string(id) + " is '" +
                                                        micro_rows[std::to_string(id)] +
                                                        "', want '" + want + "'");
    }
    for (const auto& [id, liked] : l.micro_likes) {
      // Works in both directions: a like must have its row, and a like taken back must have none.
      const bool has = micro_like_rows.count({std::to_string(id), std::to_string(accounts[i].id)});
      check(has == liked, "micro like " + std::to_string(id) + " of user " +
                              std::to_string(accounts[i].id) + " stored " + (has ? "yes" : "no"));
    }
    for (const auto& name : l.registered)
      check(users.count(name) == 1, "user " + name + " missing");
    acked_likes += static_cast<long>(l.likes.size());
  }
  // Article likes: ask the server for each visitor's state (the hash is the server's own).
  {
    long checked = 0;
    Connection c(server.port());
    // The limit is tested between workers, so one worker's entries are checked in full and the
    // total may go somewhat past 4000.
    for (int i = 0; i < connections && checked < 4000; ++i)
      for (const auto& [key, liked] : workers[i]->ledger().likes) {
        Response r = c.Request("GET", "/api/likes?post_id=" + key.first, {},
                               {{"X-Forwarded-For", key.second}});
        const bool has = Liked(r.body);
        check(has == liked, "article like " + key.first + " from " + key.second + " stored " +
                                (has ? "yes" : "no"));
        ++checked;
      }
  }
  // Compares the stored counter with the actual rows for each counted article, which also covers
  // the contested one that no ledger records.
  for (const auto& row : e2e::QuerySQL(
           db,
           "SELECT c.post_id, c.count, (SELECT count(*) FROM likes l WHERE l.post_id = c.post_id) "
           "FROM like_counts c"))
    check(row[1] == row[2],
          "article " + row[0] + " counter " + row[1] + " but " + row[2] + " rows");
  check(e2e::QueryScalar(db, "PRAGMA integrity_check") == "ok", "integrity check failed");

  const double rss_ratio = rss_warm > 0 ? static_cast<double>(rss_after) / rss_warm : 0;
  // Allows a fifth of growth, so 50000 KiB may become 60000. An unreadable baseline of -1 fails
  // instead of passing unnoticed.
  check(rss_warm > 0 && rss_after <= rss_warm * 1.2, "RSS grew from " + std::to_string(rss_warm) +
                                                         " KiB to " + std::to_string(rss_after) +
                                                         " KiB");
  // Every client has disconnected by now, so a higher count means that the server still holds
  // sockets from the run.
  check(fd_after <= fd_baseline, "sockets " + std::to_string(fd_after) +
                                     " after the run, baseline " + std::to_string(fd_baseline));

  // --- figures ---
  std::printf(
      "requests: %ld in the measured %.1f s (%.0f/s), %ld in warm-up (%d s), %ld reconnects\n",
      main_requests, elapsed, main_requests / elapsed, warm_requests, warmup,
      totals.reconnects.load());
  std::printf("by status:");
  for (const auto& [status, n] : totals.by_status) std::printf(" %d=%ld", status, n);
  std::printf("\nacknowledged: %ld comments, %ld micro-posts, %ld visitor/article like states\n",
              acked_comments, acked_micros, acked_likes);
  std::printf("RSS: %ld KiB after warm-up, %ld KiB after the run (x%.3f)\n", rss_warm, rss_after,
              rss_ratio);
  std::printf("     after warm-up: %s; after the run: %s\n", mem_warm.c_str(), mem_after.c_str());
  std::printf("RSS during the run (s:KiB):");
  for (const auto& [t, kib] : rss_samples) std::printf(" %d:%ld", t, kib);
  std::printf("\n");
  std::printf(
      "fds: sockets %zu baseline, %zu after clients disconnected; all descriptors %zu and %zu\n",
      fd_baseline, fd_after, fds_all_warm, fds_all_after);
  if (!problems.empty()) {
    std::printf("FAILED: %zu problems\n", problems.size());
    for (const auto& p : problems) std::printf("  %s\n", p.c_str());
    // Called while the server object is still in scope, so that the directory printed next remains
    // for inspection.
    server.KeepDir();
    std::printf("server files kept in %s\n", server.dir().c_str());
    std::printf("0 passed, 1 failed\n");
    return 1;
  }
  std::printf("soak: 1 passed, 0 failed\n");
  return 0;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  int seconds = 60;
  int connections = 64;
  // Negative means not given; the default depends on the duration, which is known after the
  // arguments are read.
  int warmup = -1;
  // Read before the arguments, so --seconds overrides it.
  if (const char* s = std::getenv("SOAK_SECONDS"); s && *s) seconds = std::atoi(s);
  // Stops one short of the end so that argv[++i] exists; a final option without its value is
  // ignored, as are unknown ones.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::atoi(argv[++i]);
    else if (a == "--connections")
      connections = std::atoi(argv[++i]);
    else if (a == "--warmup")
      warmup = std::atoi(argv[++i]);
  }
  // A run of 60 seconds gets 30 of warm-up, one of 10 seconds still gets 10.
  if (warmup < 0) warmup = std::max(10, seconds / 2);
  // atoi turns text that is no number into 0, so it ends here with status 2, distinct from the 1
  // of a failed run.
  if (seconds < 1 || connections < 1 || warmup < 1) {
    std::fprintf(stderr, "usage: soak [--seconds N] [--warmup N] [--connections N]\n");
    return 2;
  }
  return soak::Run(seconds, warmup, connections);
}
