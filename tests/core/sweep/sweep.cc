/*
 * Draws repeatable kill times, starts and kills child processes, and compares what they leave on
 * disk with a reference taken from an unharmed run. A caller builds reference_of once, then per
 * run takes moment(), passes it to kill_after, lets the operation run again to its end and hands
 * the problems of check_install to record(). Checks return texts instead of failing at once, so
 * one run reports its differences together. Trees and records are reduced to comparable maps
 * first, leaving out what differs between good runs.
 */
#include "core/sweep/sweep.h"

#include <fmt/format.h>

#include <cstdio>
#include <regex>

#include "zyv/platform/random.h"

namespace zyv::sweep {

Options& options() {
  // One instance per process: flags must be written here before a Sweep is built, since its
  // constructor reads the seed.
  static Options o;
  return o;
}

Sweep::Sweep(std::string name, Ms length) : name_(std::move(name)), length_(length) {
  if (options().seed) {
    seed_ = *options().seed;
  } else {
    platform::secure_random(&seed_, sizeof seed_);
  }
  rng_.seed(seed_);
  // Printed and flushed before the first kill, so the seed is known even if this process dies
  // midway.
  std::printf("%s sweep: %d kills over a run of %lld ms, seed %llu\n", name_.c_str(),
              options().runs, static_cast<long long>(length_.count()),
              static_cast<unsigned long long>(seed_));
  std::fflush(stdout);
}

Sweep::~Sweep() {
  const auto secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
  std::printf(
      "%s sweep: %d of %d recovered (%d kills met the operation still going) in %.1f s "
      "(seed %llu)\n",
      name_.c_str(), recovered_, done_, mid_run_, secs, static_cast<unsigned long long>(seed_));
  // The destructor runs while the test is still current, which is how the replay line gets its
  // filter; outside a test it falls back to "*".
  if (recovered_ != done_) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("%s sweep: replay with --seed=%llu --runs=%d --gtest_filter=%s.%s\n", name_.c_str(),
                static_cast<unsigned long long>(seed_), options().runs,
                test ? test->test_suite_name() : "*", test ? test->name() : "*");
  }
  std::fflush(stdout);
}

Ms Sweep::moment() {
  // Both bounds are inclusive, hence the minus one: 500 ms gives 0 to 499. A length of 0 is raised
  // to 1, giving 0 to 0, because the distribution needs a lower bound no greater than the upper.
  std::uniform_int_distribution<std::int64_t> pick(0,
                                                   std::max<std::int64_t>(length_.count(), 1) - 1);
  return Ms(pick(rng_));
}

void Sweep::record(int run, Ms at, bool mid_run, const std::vector<std::string>& problems) {
  ++done_;
  if (mid_run) ++mid_run_;
  if (problems.empty()) {
    ++recovered_;
    return;
  }
  std::string text;
  for (const auto& p : problems) text += "\n  " + p;
  // A non-fatal failure, so the sweep goes on to its next kill and the tally covers the remaining
  // runs.
  ADD_FAILURE() << name_ << " run " << run << " killed at " << at.count() << " ms (seed " << seed_
                << "):" << text;
}

const zyv::testing::TestAccount* account() {
  // Made on the first call and kept until the process exits; a null result is kept too, so making
  // it is not tried again.
  static std::unique_ptr<zyv::testing::TestAccount> made = [] {
    auto a = zyv::testing::TestAccount::make();
    if (::geteuid() == 0 && !a)
      std::printf("no ordinary account could be made: children run as root\n");
    return a;
  }();
  return made.get();
}

// Call this after the files are written: what this process creates later in the tree keeps its own
// owner.
void give_to_account(const fs::path& tree) {
  const auto* a = account();
  if (!a) return;
  // A file left root's would fail the child later, far from here: say which one at once.
  const auto give = [a](const fs::path& p) {
    // lchown changes a link itself, not its target, so nothing outside the tree changes hands
    // through a link.
    if (::lchown(p.c_str(), a->uid(), a->gid()) != 0) std::perror(("lchown " + p.string()).c_str());
  };
  std::error_code ec;
  give(tree);
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec))
    give(it->path());
}

platform::Child start_child(platform::SpawnOptions o, const fs::path& log) {
  // Appending lets successive children share one log, so the killed run's output stays ahead of
  // that of the run after it.
  o.stdout_spec = platform::OutputSpec::to_file(log, /*append=*/true);
  o.stderr_spec = platform::OutputSpec::to_file(log, /*append=*/true);
  zyv::testing::run_as(account(), o);
  auto c = platform::spawn(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().full());
  return c ? std::move(*c) : platform::Child();
}

bool kill_after(platform::Child& child, Ms at) {
  // A child that ends within the given time was not interrupted, so the result is false and no
  // signal is sent.
  if (child.wait(at)) return false;
  child.kill();
  // Collects the killed child before returning, so that the repeated run does not overlap with it
  // on the same folder; the wait is bounded at 10 s.
  child.wait(10s);
  return true;
}

fs::path built(const std::string& rel) {
  return fs::path(platform::env_var("ZYV_TEST_BIN_DIR").value_or(".")) / rel;
}

Tree tree_of(const fs::path& dir, const std::function<bool(const std::string&)>& keep) {
  Tree out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (!it->is_regular_file(st) || it->is_symlink(st)) continue;
    const std::string rel = it->path().lexically_relative(dir).generic_string();
    if (keep && !keep(rel)) continue;
    // A file that cannot be hashed stays in the map under a text no hash equals, so it shows up as
    // a difference from a good reference instead of vanishing.
    out[rel] = util::file_sha256_hex(it->path()).value_or("unreadable");
  }
  return out;
}

std::vector<std::string> leftovers(const fs::path& root, pid_t killed) {
  static const std::regex temp(
      R"((\.part|\.seg([0-9]|1[0-5])|\.tmp[0-9]+|\.zyvpart|\.bundletmp)$|^\.tmp-|^\.old_)");
  // Staging folders count only with the killed process's id: for 4242,
  // "downloads/.install_demo_p4242" is a leftover, while one ending in another id is not.
  const std::string staging_end = fmt::format("_p{}", killed);
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // "downloads/" is 10 characters long, so the search from 10 finds a second slash and limits
    // the match to direct children of downloads.
    const bool staged_in_downloads = rel.starts_with("downloads/.install_") &&
                                     rel.find('/', 10) == std::string::npos &&
                                     name.ends_with(staging_end);
    if (std::regex_search(name, temp) || staged_in_downloads) out.push_back(rel);
  }
  return out;
}

namespace {

// Finds keys an object holds twice while the text is parsed.
struct DuplicateKeys : nlohmann::json_sax<nlohmann::json> {
  // One map of key counts per object still open, innermost last. The same key in an outer and an
  // inner object is therefore no duplicate.
  std::vector<std::map<std::string, int>> open;
  std::vector<std::string> found;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    // Testing for exactly 2 reports a key once per object, even when it occurs three times.
    if (++open.back()[k] == 2) found.push_back(k);
    return true;
  }
  bool end_object() override {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    found.push_back("(not JSON)");
    // Returning false stops the parse; the marker makes broken text count as a problem for callers
    // that expect an empty list.
    return false;
  }
};

}  // namespace

std::vector<std::string> duplicated_keys(const std::string& text) {
  DuplicateKeys sax;
  nlohmann::json::sax_parse(text, &sax);
  return sax.found;
}

void compare_trees(const Tree& want, const Tree& got, const std::string& what,
                   std::vector<std::string>& problems) {
  // The first pass finds missing and changed files, the second extra ones. With want {a, b} and
  // got {b, c}, a is missing and c should not be there.
  for (const auto& [rel, sha] : want) {
    auto it = got.find(rel);
    if (it == got.end()) {
      problems.push_back(fmt::format("{}: {} is missing", what, rel));
    } else if (it->second != sha) {
      problems.push_back(fmt::format("{}: {} has SHA-256 {}, not {}", what, rel, it->second, sha));
    }
  }
  for (const auto& [rel, sha] : got) {
    if (!want.count(rel)) problems.push_back(fmt::format("{}: {} should not be there", what, rel));
  }
}

Json install_records(const fs::path& config_file) {
  auto v = util::parse_json_strict(zyv::testing::read_text(config_file));
  Json out = Json::object();
  if (!v || !v->is_object()) return out;
  for (const char* key : {"apps", "deps"}) {
    // An absent section becomes an empty object, so it compares equal to one that is present but
    // empty.
    Json part = v->contains(key) ? (*v)[key] : Json::object();
    if (part.is_object()) {
      // The recording time differs between two good installs and would make the comparison in
      // check_install fail each time.
      for (auto& [id, rec] : part.items())
        if (rec.is_object()) rec.erase("installed_at");
    }
    out[key] = part;
  }
  return out;
}

namespace {

// The installed part of a data root whose group root is the root itself: the applications'
// versioned folders, the models and the dependencies.
bool installed_file(const std::string& rel) {
  const std::string top = rel.substr(0, rel.find('/'));
  return top == "models" || top == "deps" || top.find('@') != std::string::npos;
}

}  // namespace

InstallReference reference_of(const fs::path& root) {
  return {tree_of(root, installed_file), install_records(root / "config" / "zyv_config.json")};
}

std::vector<std::string> check_install(const fs::path& root, const InstallReference& reference,
                                       pid_t killed) {
  std::vector<std::string> problems;
  compare_trees(reference.installed, tree_of(root, installed_file), "installed files", problems);
  const fs::path config = root / "config" / "zyv_config.json";
  const Json records = install_records(config);
  if (records != reference.records)
    problems.push_back("records " + records.dump() + " instead of " + reference.records.dump());
  // Each record names what is on disk.
  for (auto& [id, rec] : records["apps"].items()) {
    const std::string dir = rec.value("dir", "");
    std::error_code ec;
    // The empty test is needed because root joined with an empty path still names the root folder,
    // which exists.
    if (dir.empty() || !fs::is_directory(root / dir, ec))
      problems.push_back(fmt::format("the record of {} names {}, which is not there", id, dir));
  }
  for (auto& [name, rec] : records["deps"].items()) {
    if (!name.starts_with("model:")) continue;
    std::error_code ec;
    // Dropping the 6 characters of "model:" turns "model:m1" into models/m1. is_empty reports a
    // missing folder through ec, not its result, hence the second condition.
    if (fs::is_empty(root / "models" / name.substr(6), ec) || ec)
      problems.push_back(fmt::format("{} is recorded but its folder is empty or missing", name));
  }
  for (const auto& k : duplicated_keys(zyv::testing::read_text(config)))
    problems.push_back("zyv_config.json holds \"" + k + "\" twice");
  for (const auto& l : leftovers(root, killed)) problems.push_back("left over: " + l);
  return problems;
}

}  // namespace zyv::sweep
