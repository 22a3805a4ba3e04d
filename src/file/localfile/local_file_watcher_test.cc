/*
 * Exercises the watcher and its stock handler with real inotify events, by changing files in
 * temporary directories and comparing what the handlers reported. A test keeps a shared Record and
 * gives the watcher a RecordingHandler that writes into it, so results stay readable after the
 * watcher has destroyed the handler. Events arrive on another thread, so tests wait on the Record
 * under its mutex, often for a sentinel file created last: kernel order then means that the
 * earlier events were delivered too. In tests that have both, the scratch directory is declared
 * before the watcher, so the watcher is gone before the tree is removed.
 */
#include "file/localfile/local_file_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/synchronization/mutex.h"
#include "file/localfile/file_handler.h"
#include "thread/executor.h"
#include "testing/log_records.h"
#include "testing/test.h"

namespace file {
namespace {

// A temporary directory, removed with everything in it.
class WatchedScratchDir {
 public:
  WatchedScratchDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char templ[] = "/tmp/local_file_watcher_test.XXXXXX";
    REQUIRE(mkdtemp(templ) != nullptr);
    path_ = templ;
  }
  ~WatchedScratchDir() { (void)system(("rm -rf " + path_).c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The temporary stream closes at the end of the statement, so the events are queued before Touch
// returns. A new file gives IN_CREATE and later IN_CLOSE_WRITE; touching an existing file
// truncates it and gives no second IN_CREATE, which is why the probing tests listen for
// close-write.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// What a handler saw; outlives the handler, which the watcher owns and destroys.
struct Record {
  core::Mutex mu;
  // For example "100 one -" is IN_CREATE for the file "one". An event on the watched object itself
  // has an empty relative path, which leaves two spaces, as in "400  d".
  std::vector<std::string> events;  // "<mask in hex> <relative path> <dir flag>"
  std::vector<std::string> paths;   // the events' full paths
  int added = 0;
  int removed = 0;
  bool destroyed = false;

  std::vector<std::string> Events() {
    core::MutexLock lock(&mu);
    return events;
  }
  // Waits (by default up to a minute, so that a broken watcher fails instead of hanging) for
  // `done`.
  template <typename F>
  bool WaitFor(F done, int limit_ms = 60000) {
    // The predicate runs with mu held, so it must read the fields directly and not call Events(),
    // which takes mu again. The sleep is outside the lock so that the handler can get in and
    // record. The limit counts one-millisecond sleeps, so the real wait can be somewhat longer.
    for (int i = 0; i < limit_ms; ++i) {
      {
        core::MutexLock lock(&mu);
        if (done(*this)) return true;
      }
      usleep(1000);
    }
    return false;
  }
};

std::string Hex(uint32_t mask) {
  // Eight hex digits and the NUL fit with room to spare; the longest mask expected here is
  // "40000200", IN_DELETE together with IN_ISDIR.
  char text[16];
  snprintf(text, sizeof(text), "%x", mask);
  return text;
}

// Copies what the watcher does to it into the shared Record, which is its only link to the test.
// The test may keep a raw pointer for Remove, but reads results through the Record because the
// watcher decides when the handler dies.
class RecordingHandler : public FileHandlerInterface {
 public:
  RecordingHandler(std::string path, uint32_t mask, std::shared_ptr<Record> record,
                   bool is_directory = true)
      : path_(std::move(path)), mask_(mask), is_directory_(is_directory), record_(std::move(record)) {}
  ~RecordingHandler() override {
    // The lock is released at the end of the destructor body, before the member record_ lets go of
    // the Record, so the mutex outlives its own lock even when this is the last reference.
    core::MutexLock lock(&record_->mu);
    record_->destroyed = true;
  }
  bool Added(FileWatcherInterface*) override {
    core::MutexLock lock(&record_->mu);
    ++record_->added;
    return true;
  }
  bool Removed(FileWatcherInterface*) override {
    core::MutexLock lock(&record_->mu);
    ++record_->removed;
    return true;
  }
  void Handle(const FileWatchEvent& event) override {
    core::MutexLock lock(&record_->mu);
    record_->events.push_back(Hex(event.event_type()) + " " + event.relative_path() + " " +
                              (event.is_directory() ? "d" : "-"));
    // Joins the full path and the handler's watch path in one string, so that a test can check
    // both at once, as in "<root>/a/b/x @<root>" for a recursive watch.
    record_->paths.push_back(event.path() + " @" + event.watch_path());
  }
  uint32_t event_mask() const override { return mask_; }
  const std::string& watch_path() const override { return path_; }
  bool is_directory() const override { return is_directory_; }

 private:
  const std::string path_;
  const uint32_t mask_;
  const bool is_directory_;
  const std::shared_ptr<Record> record_;
};

TEST_CASE("Watcher options: buffer sizes are raised to 4113, the default name carries the descriptor") {
  // The cases sit around the minimum: 0 and 4112 are raised, 4113 is the smallest size kept as
  // asked, and 5000 passes unchanged.
  for (const auto& [asked, kept] : {std::pair{0, 4113}, {4112, 4113}, {4113, 4113}, {5000, 5000}}) {
    LocalFileWatcherOptions options;
    options.buffer_size = asked;
    LocalFileWatcher watcher(options);
    EXPECT_EQ(watcher.buffer_size(), kept);
  }
  LocalFileWatcher watcher;
  REQUIRE(watcher.IsOk());
  const std::string prefix = "local_file_watcher";
  REQUIRE(watcher.name().rfind(prefix, 0) == 0);
  // What follows the prefix must be just the descriptor number, since it is used as an entry name
  // in /proc/self/fd. The link there names the kind of descriptor, which proves that the number
  // belongs to an inotify instance and not to the pipe.
  const std::string number = watcher.name().substr(prefix.size());
  const std::string link = "/proc/self/fd/" + number;
  char target[256] = {};
  // readlink adds no NUL. The zeroed array and the one byte held back keep the target terminated.
  REQUIRE(readlink(link.c_str(), target, sizeof(target) - 1) > 0);
  EXPECT_EQ(std::string(target), "anon_inode:inotify");
  LocalFileWatcherOptions named;
  named.name = "watcher_x";
  EXPECT_EQ(LocalFileWatcher(named).name(), "watcher_x");
}

TEST_CASE("Watcher registration: refusals, shared descriptors and removal") {
  WatchedScratchDir dir;
  LocalFileWatcher watcher;
  EXPECT_FALSE(watcher.Add(nullptr));
  EXPECT_FALSE(watcher.AddRecursive(nullptr));

  testing::LogRecords logs({"local_file_watcher.cc"});
  auto refused = std::make_shared<Record>();
  // The kernel reports these two bits by itself and they select nothing to watch, so a mask made
  // only of them counts as empty. The refused handler must still be destroyed, because ownership
  // passed with the call.
  EXPECT_FALSE(watcher.Add(new RecordingHandler(dir.path(), IN_IGNORED | IN_Q_OVERFLOW, refused)));
  EXPECT(refused->destroyed);
  // Taken before the next refusal, so that the count of one covers the empty mask alone and not
  // what a missing path may log.
  const std::vector<std::string> lines = logs.Take();
  REQUIRE_EQ(lines.size(), 1u);
  EXPECT(lines[0].find("E Handler for \"" + dir.path() + "\" has an empty event mask") == 0);
  auto missing = std::make_shared<Record>();
  EXPECT_FALSE(watcher.Add(new RecordingHandler(dir / "missing", IN_CREATE, missing)));
  EXPECT(missing->destroyed);

  // Two handlers share one kernel watch; it lasts until the second goes.
  auto first = std::make_shared<Record>();
  auto second = std::make_shared<Record>();
  auto* one = new RecordingHandler(dir.path(), IN_CREATE, first);
  auto* two = new RecordingHandler(dir.path(), IN_DELETE, second);
  REQUIRE(watcher.Add(one));
  REQUIRE(watcher.Add(two));
  EXPECT_EQ(first->added, 1);
  REQUIRE(watcher.Start());
  REQUIRE(watcher.Remove(one));
  // Nothing has happened in the directory yet, so no dispatch holds the handler and Remove drops
  // the last reference before it returns. The later removal of the second handler follows an event
  // and has to wait instead.
  EXPECT(first->destroyed);
  EXPECT_EQ(first->removed, 1);
  EXPECT_FALSE(watcher.Remove(one));
  Touch(dir / "f");
  REQUIRE(unlink((dir / "f").c_str()) == 0);
  EXPECT(second->WaitFor([](Record& r) { return !r.events.empty(); }));
  // The file was also created, but the second handler asked for IN_DELETE alone, so the creation
  // must not reach it although both handlers shared one kernel watch.
  EXPECT_EQ(second->Events(), std::vector<std::string>{"200 f -"});
  EXPECT(watcher.Remove(dir.path()));
  // The watcher thread may still hold the handler for the event it just handed out; the last
  // reference goes there, so wait for it.
  EXPECT(second->WaitFor([](Record& r) { return r.destroyed; }));
  EXPECT_FALSE(watcher.Remove(dir.path()));
  auto never = std::make_shared<Record>();
  // Lives on the stack because it is never handed over: a failed Remove must leave an unknown
  // handler alone, whereas a failed Add would destroy it.
  RecordingHandler stranger(dir.path(), IN_CREATE, never);
  EXPECT_FALSE(watcher.Remove(&stranger));
}

TEST_CASE("Watcher Start, Stop, Start runs a new thread that still delivers") {
  WatchedScratchDir dir;
  LocalFileWatcher watcher;
  auto record = std::make_shared<Record>();
  REQUIRE(watcher.Add(new RecordingHandler(dir.path(), IN_CREATE, record)));
  EXPECT_FALSE(watcher.Stop());  // never started, and still startable
  EXPECT(watcher.Start());
  EXPECT_FALSE(watcher.Start());
  Touch(dir / "one");
  EXPECT(record->WaitFor([](Record& r) { return r.events.size() == 1; }));
  // Stop waits for the thread to end, so the file made next cannot be read by the old thread and
  // has to be delivered by the new one.
  EXPECT(watcher.Stop());
  EXPECT_FALSE(watcher.Stop());
  Touch(dir / "two");  // queued by the kernel while no thread reads
  EXPECT(watcher.Start());
  EXPECT(record->WaitFor([](Record& r) { return r.events.size() == 2; }));
  EXPECT_EQ(record->Events(), (std::vector<std::string>{"100 one -", "100 two -"}));
}

TEST_CASE("FileHandler runs one IN_MOVED_TO callback for a rename into its directory") {
  WatchedScratchDir dir;
  REQUIRE(mkdir((dir / "in").c_str(), 0755) == 0);
  Touch(dir / "outside");
  auto record = std::make_shared<Record>();
  // The handler learns from stat whether its path is a directory, so the directory must exist
  // before this line.
  auto* handler = new FileHandler(dir / "in");
  EXPECT(handler->is_directory());
  handler->OnMoveIntoWatchPath(util::functional::ToCallback([record](const FileWatchEvent& e) {
    core::MutexLock lock(&record->mu);
    record->events.push_back("moved " + e.relative_path());
  }));
  handler->RegisterHandler(IN_CREATE, util::functional::ToCallback([record](const FileWatchEvent& e) {
    core::MutexLock lock(&record->mu);
    record->events.push_back("created " + e.relative_path());
  }));
  LocalFileWatcher watcher;
  REQUIRE(watcher.Add(handler));
  REQUIRE(watcher.Start());
  // A rename inside one file system reaches the target directory as IN_MOVED_TO without IN_CREATE,
  // so the creation callback must stay silent for "target". If the move callback ran twice, the
  // second entry would come before the sentinel and the comparison would fail.
  REQUIRE(rename((dir / "outside").c_str(), (dir / "in/target").c_str()) == 0);
  Touch(dir / "in/sentinel");  // events arrive in order: once it is seen, the rename was handled
  EXPECT(record->WaitFor([](Record& r) { return r.events.size() >= 2; }));
  EXPECT_EQ(record->Events(), (std::vector<std::string>{"moved target", "created sentinel"}));
}

TEST_CASE("FileHandler dispatches in the order of its keys, real events and a table") {
  WatchedScratchDir dir;
  auto record = std::make_shared<Record>();
  auto* handler = new FileHandler(dir.path());
  auto add = [&](uint32_t mask, const std::string& name) {
    handler->RegisterHandler(mask, util::functional::ToCallback([record, name](const FileWatchEvent&) {
      core::MutexLock lock(&record->mu);
      record->events.push_back(name);
    }));
  };
  add(IN_CLOSE_WRITE, "close_write");
  // Registered after "close_write" but expected to run before it: the order comes from the
  // handler's keys. Callbacks under the same key keep their registration order, as "close_write"
  // and "close_write_2" show.
  add(IN_CLOSE, "close");
  // A combination that is not one of the handler's keys. Its callback never runs, although files
  // are both created and deleted below, yet its bits still count in event_mask().
  add(IN_CREATE | IN_DELETE, "never");
  add(IN_CLOSE_WRITE, "close_write_2");
  EXPECT_EQ(handler->event_mask(), IN_CLOSE | IN_CREATE | IN_DELETE);
  LocalFileWatcher watcher;
  REQUIRE(watcher.Add(handler));
  REQUIRE(watcher.Start());
  Touch(dir / "f");
  REQUIRE(unlink((dir / "f").c_str()) == 0);
  Touch(dir / "g");  // a second close that marks the end of the first file's events
  // Two closes with three callbacks each give six entries. The creations and the deletion add
  // none.
  EXPECT(record->WaitFor([](Record& r) { return r.events.size() >= 6; }));
  EXPECT_EQ(record->Events(), (std::vector<std::string>{"close", "close_write", "close_write_2",
                                                        "close", "close_write", "close_write_2"}));

  // Every key, by a handler that registers one callback under each key and one under a non-key.
  FileHandler table(dir.path());
  // The callbacks write here through a reference without a lock, which works because this handler
  // is never given to a watcher and Handle is called on the test's own thread.
  std::vector<std::string> ran;
  const struct {
    uint32_t key;
    const char* name;
  } keys[] = {{0x1, "access"},       {0x4, "attrib"},     {0x20, "open"},      {0x18, "close"},
              {0x8, "close_write"},  {0x10, "close_nowrite"}, {0x100, "create"}, {0x600, "delete_any"},
              {0x400, "delete_self"}, {0x200, "delete"},  {0x2, "modify"},     {0x8c0, "moved"},
              {0x80, "moved_to"},    {0x40, "moved_from"}, {0x800, "move_self"}, {0x2000, "unmount"},
              {0x4000, "overflow"},  {0x300, "never"},    {0x8000, "never"}};
  for (const auto& k : keys) {
    // The combined keys are unions: 0x18 is 0x8 and 0x10, 0x600 is 0x200 and 0x400, and 0x8c0 is
    // 0x40, 0x80 and 0x800. The last two entries, 0x300 and 0x8000, are not keys and must never
    // run.
    table.RegisterHandler(k.key, util::functional::ToCallback([&ran, name = std::string(k.name)](
                                                                  const FileWatchEvent&) {
      ran.push_back(name);
    }));
  }
  const struct {
    uint32_t mask;
    std::vector<std::string> ran;
  } rows[] = {
      {IN_CLOSE_WRITE, {"close", "close_write"}},
      {IN_CLOSE_NOWRITE, {"close", "close_nowrite"}},
      {IN_DELETE_SELF, {"delete_any", "delete_self"}},
      {IN_DELETE | IN_ISDIR, {"delete_any", "delete"}},
      {IN_MOVED_FROM, {"moved", "moved_from"}},
      {IN_MOVED_TO, {"moved", "moved_to"}},
      {IN_MOVE_SELF, {"moved", "move_self"}},
      {IN_CREATE | IN_DELETE, {"create", "delete_any", "delete"}},
      {IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_OPEN, {"access", "attrib", "open", "modify"}},
      {IN_UNMOUNT, {"unmount"}},
      {IN_Q_OVERFLOW, {"overflow"}},
      {IN_IGNORED, {}},
  };
  for (const auto& row : rows) {
    CAPTURE(row.mask);
    ran.clear();
    // One shared bit is enough to match a key: IN_DELETE_SELF (0x400) runs the callback under
    // 0x600 as well as its own. The mask IN_CREATE | IN_DELETE is exactly 0x300 and still does not
    // run the callback registered under that value, because the single keys are matched instead.
    table.Handle(FileWatchEvent(nullptr, row.mask, dir.path(), "x", false));
    EXPECT_EQ(ran, row.ran);
  }
}

TEST_CASE("FileHandler refuses null and one-shot callbacks and takes a missing path") {
  testing::LogRecords logs({"file_handler.cc"});
  FileHandler handler("/nonexistent/watch/path");
  EXPECT_FALSE(handler.is_directory());
  handler.RegisterHandler(IN_CREATE, nullptr);
  struct OneShot : Callback1<const FileWatchEvent&> {
    explicit OneShot(bool* deleted) : deleted(deleted) {}
    // Reports the deletion, which shows that RegisterHandler owns a callback from the call on,
    // even one it refuses.
    ~OneShot() override { *deleted = true; }
    void Run(const FileWatchEvent&) override {}
    bool* deleted;
  };
  bool deleted = false;
  handler.RegisterHandler(IN_CREATE, new OneShot(&deleted));
  EXPECT(deleted);
  // Refused callbacks must add no bits, or the watcher would ask the kernel for events that nobody
  // handles.
  EXPECT_EQ(handler.event_mask(), 0u);
  const std::vector<std::string> lines = logs.Take();
  REQUIRE_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "E Could not stat \"/nonexistent/watch/path\".: No such file or directory [2]");
  EXPECT_EQ(lines[1], "E Callback cannot be NULL.");
  EXPECT_EQ(lines[2], "E Callback must be repeatable.");
  LocalFileWatcher watcher;
  EXPECT_FALSE(watcher.Add(new FileHandler("/nonexistent/watch/path")));
}

TEST_CASE("A recursive watch reports the tree's events relative to its root") {
  WatchedScratchDir dir;
  const std::string root = dir / "d";
  REQUIRE(system(("mkdir -p " + root + "/a/b " + root + "/c").c_str()) == 0);
  auto record = std::make_shared<Record>();
  LocalFileWatcher watcher;
  REQUIRE(watcher.AddRecursive(new RecordingHandler(root, IN_CLOSE_WRITE | IN_DELETE, record)));
  // The tree has several directories to watch, but the caller's handler is told once, for the
  // root.
  EXPECT_EQ(record->added, 1);
  REQUIRE(watcher.Start());
  Touch(root + "/a/b/x");
  REQUIRE(unlink((root + "/a/b/x").c_str()) == 0);
  // The parent's watch reports this as IN_DELETE with IN_ISDIR, hence "40000200 a/b d" in the
  // expected list.
  REQUIRE(rmdir((root + "/a/b").c_str()) == 0);
  // A directory made inside the tree is watched from then on; a link to one is not followed.
  REQUIRE(mkdir((root + "/c/new").c_str(), 0755) == 0);
  REQUIRE(symlink((root + "/c/new").c_str(), (root + "/link").c_str()) == 0);
  // Wait until the new directory's watch is in place: creating files until one is reported.
  for (int i = 0; i < 1000; ++i) {
    // The watcher's thread adds the new directory's watch only after reading its creation, so a
    // file written before that goes unreported. Writing again until an event comes back closes
    // this gap.
    Touch(root + "/c/new/y");
    if (record->WaitFor(
            [](Record& r) {
              return !r.events.empty() && r.events.back().find("c/new/y") != std::string::npos;
            },
            100)) {
      break;
    }
  }
  Touch(root + "/link/z");  // reported through the real directory only
  Touch(root + "/end");
  EXPECT(record->WaitFor([](Record& r) { return r.events.back() == "8 end -"; }));
  std::vector<std::string> events = record->Events();
  // Drop the repeated probes of the new directory.
  std::vector<std::string> distinct;
  // One probe may be reported several times, depending on timing. Collapsing equal neighbours
  // makes the list predictable while keeping the order.
  for (const std::string& e : events) {
    if (distinct.empty() || distinct.back() != e) distinct.push_back(e);
  }
  EXPECT_EQ(distinct, (std::vector<std::string>{"8 a/b/x -", "200 a/b/x -", "40000200 a/b d",
                                                "8 c/new/y -", "8 c/new/z -", "8 end -"}));
  {
    core::MutexLock lock(&record->mu);
    EXPECT_EQ(record->paths.front(), root + "/a/b/x @" + root);
  }
  watcher.Stop();
  // Neither stopping the thread nor the loss of the subdirectory a/b unregisters the caller's
  // handler.
  EXPECT_EQ(record->removed, 0);
}

// Whether `record` holds a close-write event of `relative`.
bool SawWrite(Record& r, const std::string& relative) {
  // The caller holds the Record's mutex. Whole entries are compared, so "kept0/s1/after" is not
  // mistaken for "kept0/s11/after".
  for (const std::string& e : r.events) {
    if (e == "8 " + relative + " -") return true;
  }
  return false;
}

// Touches `relative` under `root` until the watch of its directory reports it.
bool ProbeUntilReported(const std::shared_ptr<Record>& record, const std::string& root,
                        const std::string& relative) {
  // Up to 600 tries of about 100 ms make a limit of roughly a minute. A file written before its
  // directory is watched is lost for good, so waiting longer without touching it again would not
  // help.
  for (int i = 0; i < 600; ++i) {
    Touch(root + "/" + relative);
    if (record->WaitFor([&](Record& r) { return SawWrite(r, relative); }, 100)) return true;
  }
  return false;
}

// Subdirectories come and go in rounds: those of one directory are made, watched and deleted,
// then those of another are made, then the first directory goes. Each round the second
// directory's subdirectories must all stay watched.
TEST_CASE("A recursive watch keeps every new subdirectory through create and delete churn") {
  constexpr int kSubdirectories = 20;
  constexpr int kRounds = 3;
  WatchedScratchDir dir;
  const std::string root = dir / "tree";
  REQUIRE(mkdir(root.c_str(), 0755) == 0);
  auto record = std::make_shared<Record>();
  LocalFileWatcher watcher;
  REQUIRE(watcher.AddRecursive(new RecordingHandler(root, IN_CLOSE_WRITE, record)));
  REQUIRE(watcher.Start());
  for (int round = 0; round < kRounds; ++round) {
    CAPTURE(round);
    const std::string gone = "gone" + std::to_string(round);
    const std::string kept = "kept" + std::to_string(round);
    REQUIRE(mkdir((root + "/" + gone).c_str(), 0755) == 0);
    REQUIRE(mkdir((root + "/" + kept).c_str(), 0755) == 0);
    REQUIRE(ProbeUntilReported(record, root, gone + "/probe"));
    REQUIRE(ProbeUntilReported(record, root, kept + "/probe"));
    for (int i = 0; i < kSubdirectories; ++i) {
      const std::string sub = gone + "/s" + std::to_string(i);
      REQUIRE(mkdir((root + "/" + sub).c_str(), 0755) == 0);
      // The watch must be known to exist before the directory is deleted below; otherwise the
      // round might pass without a watch ever ending.
      REQUIRE(ProbeUntilReported(record, root, sub + "/probe"));
    }
    for (int i = 0; i < kSubdirectories; ++i) {
      const std::string sub = root + "/" + gone + "/s" + std::to_string(i);
      // Each deletion ends a kernel watch, and the watcher reads those endings while the next loop
      // registers new directories. This overlap is what could make a late ending take away a fresh
      // registration.
      REQUIRE(system(("rm -rf " + sub).c_str()) == 0);
    }
    for (int i = 0; i < kSubdirectories; ++i) {
      const std::string sub = kept + "/s" + std::to_string(i);
      REQUIRE(mkdir((root + "/" + sub).c_str(), 0755) == 0);
      REQUIRE(ProbeUntilReported(record, root, sub + "/probe"));
    }
    REQUIRE(system(("rm -rf " + root + "/" + gone).c_str()) == 0);
    // Events are handed out in kernel order: once the mark is seen, the removal has been handled.
    const std::string mark = "mark" + std::to_string(round);
    Touch(root + "/" + mark);
    REQUIRE(record->WaitFor([&](Record& r) { return SawWrite(r, mark); }));
    for (int i = 0; i < kSubdirectories; ++i) {
      // Written once without probing, because each of these watches already reported its probe.
      // Silence now means that the watch was lost since.
      Touch(root + "/" + kept + "/s" + std::to_string(i) + "/after");
    }
    const std::string end = "end" + std::to_string(round);
    Touch(root + "/" + end);
    // The watches share one kernel queue, so once this last file is seen, any report of the
    // "after" files has been recorded as well. The round number in the names keeps events of
    // earlier rounds from satisfying the check.
    REQUIRE(record->WaitFor([&](Record& r) { return SawWrite(r, end); }));
    std::vector<std::string> silent;
    {
      core::MutexLock lock(&record->mu);
      for (int i = 0; i < kSubdirectories; ++i) {
        const std::string after = kept + "/s" + std::to_string(i) + "/after";
        if (!SawWrite(*record, after)) silent.push_back(after);
      }
    }
    EXPECT_EQ(silent, std::vector<std::string>{});
  }
  watcher.Stop();
}

TEST_CASE("Deleting a watched directory gives IN_DELETE_SELF, then IN_IGNORED removes its handler") {
  WatchedScratchDir dir;
  const std::string watched = dir / "w";
  REQUIRE(mkdir(watched.c_str(), 0755) == 0);
  auto record = std::make_shared<Record>();
  LocalFileWatcher watcher;
  REQUIRE(watcher.Add(new RecordingHandler(watched, IN_DELETE_SELF, record)));
  REQUIRE(watcher.Start());
  REQUIRE(rmdir(watched.c_str()) == 0);
  // Waits for the destruction and not for the event, since the handler goes only when the
  // IN_IGNORED behind IN_DELETE_SELF is processed.
  EXPECT(record->WaitFor([](Record& r) { return r.destroyed; }));
  EXPECT_EQ(record->Events(), std::vector<std::string>{"400  d"});
  EXPECT_EQ(record->removed, 1);
  EXPECT_FALSE(watcher.Remove(watched));
}

TEST_CASE("A path added again before the old watch's IN_IGNORED is read keeps its new handler") {
  WatchedScratchDir dir;
  const std::string watched = dir / "w";
  REQUIRE(mkdir(watched.c_str(), 0755) == 0);
  auto old_record = std::make_shared<Record>();
  auto new_record = std::make_shared<Record>();
  LocalFileWatcher watcher;
  REQUIRE(watcher.Add(new RecordingHandler(watched, IN_DELETE_SELF | IN_CREATE, old_record)));
  // No thread runs yet, so the old watch's IN_DELETE_SELF and IN_IGNORED stay queued while the
  // path is created and added again. The new directory is a different object and gets its own
  // watch descriptor.
  REQUIRE(rmdir(watched.c_str()) == 0);
  REQUIRE(mkdir(watched.c_str(), 0755) == 0);
  REQUIRE(watcher.Add(new RecordingHandler(watched, IN_CREATE, new_record)));
  Touch(watched + "/x");
  REQUIRE(watcher.Start());  // reads the old watch's end and the new one's creation together
  EXPECT(new_record->WaitFor([](Record& r) { return !r.events.empty(); }));
  EXPECT(old_record->WaitFor([](Record& r) { return r.destroyed; }));
  // The old handler also asked for IN_CREATE, but the new file belongs to the new descriptor, so
  // it must not see it.
  EXPECT_EQ(old_record->Events(), std::vector<std::string>{"400  d"});
  EXPECT_EQ(new_record->Events(), std::vector<std::string>{"100 x -"});
  EXPECT_EQ(new_record->removed, 0);
  // Succeeds only if the path table still names the new descriptor after the old one's end was
  // handled.
  EXPECT(watcher.Remove(watched));
  EXPECT(new_record->WaitFor([](Record& r) { return r.destroyed; }));
}

TEST_CASE("A queue overflow before Start reaches the handler with the no-executor message") {
  WatchedScratchDir dir;
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  // If the limit cannot be read, 16384 stays in place and gives 17000 files; a limit of 32768
  // gives 33384. Either way the count exceeds the queue by at least 616.
  const int files = std::max(17000, limit + 616);
  testing::LogRecords logs({"local_file_watcher.cc"});
  auto record = std::make_shared<Record>();
  LocalFileWatcher watcher;
  REQUIRE(watcher.Add(new RecordingHandler(dir.path(), IN_CREATE | IN_Q_OVERFLOW, record)));
  for (int i = 0; i < files; ++i) {
    const int fd = open((dir / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    REQUIRE(fd >= 0);
    close(fd);
  }
  // Started only after the files exist, since a running thread would drain the queue and might
  // prevent the overflow.
  REQUIRE(watcher.Start());
  EXPECT(record->WaitFor([](Record& r) {
    return !r.events.empty() && r.events.back().rfind("4000 ", 0) == 0;
  }));
  watcher.Stop();
  bool logged = false;
  for (const std::string& line : logs.Take()) {
    logged |= line ==
              "E Inotify event queue has overflowed. You can fix this by processing events faster "
              "(e.g. using an executor for event processing) or by raising the queue limit which "
              "can be done by editing /proc/sys/fs/inotify/max_queued_events.";
  }
  EXPECT(logged);
  // Without losses the record would hold one creation per file and the overflow event, which is
  // files + 1 entries. Fewer proves that the kernel dropped some.
  EXPECT_LT(record->Events().size(), static_cast<size_t>(files) + 1);
}

TEST_CASE("With the smallest buffer, every event of a long-named burst reaches the handler") {
  WatchedScratchDir dir;
  constexpr int kFiles = 2000;
  auto record = std::make_shared<Record>();
  LocalFileWatcherOptions options;
  options.buffer_size = 0;  // raised to 4113: fifteen 272-byte events, then a remainder too small
  LocalFileWatcher watcher(options);
  REQUIRE(watcher.Add(new RecordingHandler(dir.path(), IN_CREATE, record)));
  for (int i = 0; i < kFiles; ++i) {
    std::string name = std::to_string(i);
    // Pads to 255 characters, the longest file name Linux commonly allows. With its NUL and the
    // 16-byte header an event takes 272 bytes; fifteen take 4080 of the 4113, and the 33 left
    // cannot hold another.
    name += std::string(255 - name.size(), 'n');
    const int fd = open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    REQUIRE(fd >= 0);
    close(fd);
  }
  REQUIRE(watcher.Start());
  Touch(dir / "end");
  EXPECT(record->WaitFor([](Record& r) { return !r.events.empty() && r.events.back() == "100 end -"; }));
  // A set counts distinct entries, so an event delivered twice cannot hide one that was lost. The
  // extra one is "end".
  std::set<std::string> names;
  for (const std::string& e : record->Events()) names.insert(e);
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles) + 1);
}

// Keeps what it is given until the test runs it.
class QueueExecutor : public thread::Executor {
 public:
  void Schedule(thread::Callable fn) override {
    core::MutexLock lock(&mu_);
    pending_.push_back(std::move(fn));
  }
  bool TrySchedule(thread::Callable fn) override {
    Schedule(std::move(fn));
    return true;
  }
  bool ScheduleIfReadyToRun(thread::Callable fn) override { return TrySchedule(std::move(fn)); }
  // The requested time is ignored: work runs when the test calls RunAll.
  void ScheduleAt(core::Time, thread::Callable fn) override { Schedule(std::move(fn)); }
  size_t num_pending_closures() const override {
    core::MutexLock lock(&mu_);
    return pending_.size();
  }
  void RunAll() {
    std::vector<thread::Callable> run;
    {
      core::MutexLock lock(&mu_);
      // Taking the list out under the lock lets closures run without it, so they may schedule more
      // work, which waits for the next call. The closures are destroyed with the local vector, and
      // that releases the handlers they hold.
      run.swap(pending_);
    }
    for (thread::Callable& fn : run) fn();
  }

 private:
  mutable core::Mutex mu_;
  std::vector<thread::Callable> pending_;
};

TEST_CASE("With an executor, handlers run there and stay alive until their events ran") {
  WatchedScratchDir dir;
  // Declared before the watcher, which does not own it, so that it outlives the watcher's thread.
  QueueExecutor executor;
  LocalFileWatcherOptions options;
  options.executor = &executor;
  LocalFileWatcher watcher(options);
  auto record = std::make_shared<Record>();
  auto* handler = new RecordingHandler(dir.path(), IN_CREATE, record);
  REQUIRE(watcher.Add(handler));
  REQUIRE(watcher.Start());
  Touch(dir / "a");
  Touch(dir / "b");
  for (int i = 0; i < 60000 && executor.num_pending_closures() < 2; ++i) usleep(1000);
  REQUIRE_EQ(executor.num_pending_closures(), 2u);
  EXPECT(record->Events().empty());
  REQUIRE(watcher.Remove(handler));
  EXPECT_EQ(record->removed, 1);
  EXPECT_FALSE(record->destroyed);  // the scheduled events hold it
  executor.RunAll();
  // Events scheduled before the removal are still delivered to the removed handler, in order. When
  // RunAll returns, its closures are gone and the last reference with them.
  EXPECT_EQ(record->Events(), (std::vector<std::string>{"100 a -", "100 b -"}));
  EXPECT(record->destroyed);
}

}  // namespace
}  // namespace file
