#include "file/base/aio_pipe.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/base/fake_async_file.h"
#include "file/base/test_tree_factory.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "util/iobuffer/iobuffer.h"

namespace {

using file_testing::FakeAsyncFile;
using Mode = FakeAsyncFile::Mode;

// Records the completions it receives.
class Recorder : public AsyncIO {
 public:
  void Finish(int status, int64_t bytes) override {
    statuses.push_back(status);
    lengths.push_back(bytes);
    ++calls;
  }
  std::vector<int> statuses;
  std::vector<int64_t> lengths;
  std::atomic<int> calls{0};
};

// One append's data and completion.
struct Append {
  explicit Append(std::string bytes) : bytes(std::move(bytes)), data(64, 16, 0) {
    data.AppendRawBlock(this->bytes.data(), this->bytes.size());  // large blocks are borrowed
  }
  const std::string bytes;
  IOBuffer data;
  int64_t position = -1;
  Recorder done;
};

bool Queue(AIOPipe* pipe, Append* a, AIOPipe::Mode mode = AIOPipe::WAIT,
           AsyncIO* refused = nullptr) {
  AIOPipe::ControlArgs control;
  control.mode = mode;
  control.callback = refused;
  return pipe->AppendAsync(&a->data, &a->position, &a->done, control);
}

AIOPipe::Stat StatusOf(const AIOPipe& pipe) {
  AIOPipe::Stat stat;
  pipe.GetStatus(&stat);
  return stat;
}

TEST_CASE("AIOPipe appends back to back in queue order and flushes behind them") {
  file_testing::AllowFileCallsBeforeInit();
  std::string bytes(100, '.');
  FakeAsyncFile file("f", &bytes, Mode::kDeferred);
  AIOPipe pipe(&file, 10, 1000);
  Append first(std::string(10, 'a')), second(std::string(20, 'b'));
  REQUIRE(Queue(&pipe, &first));
  REQUIRE(Queue(&pipe, &second));
  Recorder flushed;
  pipe.Flush(/*wait=*/false, &flushed);
  EXPECT_EQ(first.position, 100);
  EXPECT_EQ(file.started(), 1);  // one at a time
  EXPECT_EQ(StatusOf(pipe).queue_length, 2);
  EXPECT_EQ(StatusOf(pipe).pending_bytes, 30);
  REQUIRE(file.CompleteNext());
  EXPECT_EQ(first.done.calls, 1);
  EXPECT_EQ(second.position, 110);
  EXPECT_EQ(flushed.calls, 0);
  REQUIRE(file.CompleteNext());
  EXPECT_EQ(flushed.calls, 1);  // the marker completes at once when it becomes active
  EXPECT_EQ(second.done.lengths, std::vector<int64_t>{20});
  EXPECT_EQ(bytes, std::string(100, '.') + std::string(10, 'a') + std::string(20, 'b'));
  EXPECT_FALSE(StatusOf(pipe).has_active_op);
  EXPECT_EQ(StatusOf(pipe).pending_bytes, 0);

  // A short write moves the append position by what was really written.
  Append third("xyz"), fourth("0");
  file.ShortenNextWrite(1);
  REQUIRE(Queue(&pipe, &third));
  REQUIRE(Queue(&pipe, &fourth));
  REQUIRE(file.CompleteNext());
  REQUIRE(file.CompleteNext());
  EXPECT_EQ(third.done.lengths, std::vector<int64_t>{2});
  EXPECT_EQ(fourth.position, 132);
  pipe.Close(/*wait=*/true, nullptr);
}

TEST_CASE("AIOPipe refuses past its queue length or budget and calls refused callers once") {
  file_testing::AllowFileCallsBeforeInit();
  std::string bytes;
  FakeAsyncFile file("f", &bytes, Mode::kDeferred);
  AIOPipe pipe(&file, 1, 100);
  Append active("a"), queued("b"), refused("c");
  REQUIRE(Queue(&pipe, &active));  // active: not counted in the queue
  REQUIRE(Queue(&pipe, &queued));
  Recorder later;
  EXPECT_FALSE(Queue(&pipe, &refused, AIOPipe::REFUSE, &later));
  EXPECT_FALSE(Queue(&pipe, &refused, AIOPipe::REFUSE, &later));  // remembered once
  EXPECT_EQ(later.calls, 0);
  REQUIRE(file.CompleteNext());
  EXPECT_EQ(later.calls, 1);
  EXPECT_EQ(later.statuses, std::vector<int>{0});
  REQUIRE(Queue(&pipe, &refused, AIOPipe::REFUSE, &later));
  while (file.CompleteNext()) {
  }
  EXPECT_EQ(later.calls, 1);
  EXPECT_EQ(bytes, "abc");

  // Larger than the budget: admitted alone, with a warning; refused while anything is pending.
  testing::LogRecords logs({"aio_pipe.cc"});
  Append big(std::string(150, 'B')), small("s");
  REQUIRE(Queue(&pipe, &small));
  EXPECT_FALSE(Queue(&pipe, &big, AIOPipe::REFUSE));
  REQUIRE(file.CompleteNext());
  REQUIRE(Queue(&pipe, &big, AIOPipe::REFUSE));
  EXPECT_EQ(logs.Take(),
            (std::vector<std::string>{
                "W Operation AppendAsync alone requiring 150 bytes, exceeding memory budget 100",
                "W Operation AppendAsync alone requiring 150 bytes, exceeding memory budget 100"}));
  // Sealed: ordinary insertions are refused, forced and front ones go in.
  pipe.Seal();
  Append sealed("t"), forced("u");
  EXPECT_FALSE(Queue(&pipe, &sealed, AIOPipe::REFUSE));
  REQUIRE(Queue(&pipe, &forced, AIOPipe::FORCE));
  pipe.Unseal();
  while (file.CompleteNext()) {
  }
  EXPECT_EQ(bytes, "abcs" + std::string(150, 'B') + "u");
  pipe.Close(/*wait=*/true, nullptr);
}

TEST_CASE("AIOPipe runs inline completions in a loop at constant stack depth") {
  file_testing::AllowFileCallsBeforeInit();
  std::string bytes;
  FakeAsyncFile file("f", &bytes, Mode::kDeferred);
  constexpr int kOps = 10000;
  AIOPipe pipe(&file, kOps, int64_t{1} << 40);
  std::vector<std::unique_ptr<Append>> appends;
  for (int i = 0; i < kOps; ++i) {
    appends.push_back(std::make_unique<Append>(std::to_string(i % 10)));
    REQUIRE(Queue(&pipe, appends.back().get()));
  }
  EXPECT_EQ(file.started(), 1);
  file.set_mode(Mode::kInline);
  REQUIRE(file.CompleteNext());  // completes the first outside the pipe; the rest run inline
  EXPECT_EQ(file.started(), kOps);
  for (int i = 0; i < kOps; ++i) {
    REQUIRE_EQ(appends[i]->done.calls, 1);
    REQUIRE_EQ(appends[i]->position, i);
    REQUIRE_EQ(bytes[i], '0' + i % 10);
  }
  // Nested completions would take well over a hundred bytes of stack per operation.
  EXPECT_LT(file.stack_spread(), 4096u);
  pipe.Close(/*wait=*/true, nullptr);
}

TEST_CASE("AIOPipe completes refused writes with -1 and goes on; Clear drops only the queue") {
  file_testing::AllowFileCallsBeforeInit();
  std::string bytes;
  FakeAsyncFile file("f", &bytes, Mode::kRefuse);
  AIOPipe pipe(&file, 10, 1000);
  Append refused("no"), next("yes");
  REQUIRE(Queue(&pipe, &refused));
  EXPECT_EQ(refused.done.statuses, std::vector<int>{-1});
  EXPECT_EQ(refused.done.lengths, std::vector<int64_t>{0});
  file.set_mode(Mode::kDeferred);
  Append active("A"), dropped1("x"), dropped2("y");
  REQUIRE(Queue(&pipe, &active));
  REQUIRE(Queue(&pipe, &dropped1));
  REQUIRE(Queue(&pipe, &dropped2));
  pipe.Clear();
  EXPECT_EQ(StatusOf(pipe).queue_length, 0);
  EXPECT_EQ(StatusOf(pipe).pending_bytes, 1);
  REQUIRE(file.CompleteNext());
  EXPECT_EQ(active.done.calls, 1);
  EXPECT_EQ(dropped1.done.calls + dropped2.done.calls, 0);
  EXPECT_FALSE(file.CompleteNext());
  EXPECT_EQ(bytes, "A");
  // A write completing with an error is reported to its caller and the pipe goes on.
  file.FailNextWrites(1);
  Append failed("F"), after("G");
  REQUIRE(Queue(&pipe, &failed));
  REQUIRE(Queue(&pipe, &after));
  REQUIRE(file.CompleteNext());
  REQUIRE(file.CompleteNext());
  EXPECT_EQ(failed.done.statuses, std::vector<int>{-1});
  EXPECT_EQ(after.position, 1);
  EXPECT_EQ(bytes, "AG");
  pipe.Close(/*wait=*/true, nullptr);
}

TEST_CASE("AIOPipe after its close marker queues forced appends but starts none") {
  file_testing::AllowFileCallsBeforeInit();
  std::string bytes;
  FakeAsyncFile file("f", &bytes, Mode::kInline);
  AIOPipe pipe(&file, 10, 1000);
  Recorder closed;
  pipe.Close(/*wait=*/false, &closed);
  EXPECT_EQ(closed.calls, 1);
  EXPECT_FALSE(pipe.IsOpen());
  Append late("late");
  REQUIRE(Queue(&pipe, &late, AIOPipe::FORCE));
  EXPECT_EQ(file.started(), 0);
  EXPECT_EQ(StatusOf(pipe).queue_length, 1);
  EXPECT_EQ(late.done.calls, 0);
}

TEST_CASE("AIOPipe waiting insertions: woken by completions, refused once the pipe closes") {
  file_testing::AllowFileCallsBeforeInit();
  std::string bytes;
  FakeAsyncFile file("f", &bytes, Mode::kDeferred);
  AIOPipe pipe(&file, 1, 1000);
  Append a("a"), b("b"), c("c"), d("d");
  REQUIRE(Queue(&pipe, &a));
  REQUIRE(Queue(&pipe, &b));
  const int saved_log = FLAGS_aiopipe_log;
  FLAGS_aiopipe_log = 2;
  testing::LogRecords logs({"aio_pipe.cc"});
  // Waits until the other thread has logged that it waits for admission.
  auto await_waiter = [&logs] {
    while (true) {
      for (const std::string& line : logs.Take()) {
        if (line.find(" waits at queue size 1") != std::string::npos) return;
      }
      std::this_thread::yield();
    }
  };
  std::atomic<int> admitted{-1};
  std::thread waiter([&] { admitted = Queue(&pipe, &c) ? 1 : 0; });
  await_waiter();
  REQUIRE(file.CompleteNext());  // a done, b active: room for c
  waiter.join();
  EXPECT_EQ(admitted, 1);

  std::thread refused([&] { admitted = Queue(&pipe, &d) ? 1 : 0; });
  await_waiter();
  Recorder closed;
  pipe.Close(/*wait=*/false, &closed);
  refused.join();
  EXPECT_EQ(admitted, 0);
  FLAGS_aiopipe_log = saved_log;
  while (file.CompleteNext()) {
  }
  EXPECT_EQ(closed.calls, 1);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(d.done.calls, 0);
}

TEST_CASE("AIOPipe with completions on another thread: Flush with wait returns after them") {
  file_testing::AllowFileCallsBeforeInit();
  std::string bytes;
  FakeAsyncFile file("f", &bytes, Mode::kThread);
  AIOPipe pipe(&file, 4, 64);
  constexpr int kOps = 500;
  std::vector<std::unique_ptr<Append>> appends;
  std::string expected;
  for (int i = 0; i < kOps; ++i) {
    const std::string piece(static_cast<size_t>(1 + i % 7), static_cast<char>('a' + i % 26));
    expected += piece;
    appends.push_back(std::make_unique<Append>(piece));
    REQUIRE(Queue(&pipe, appends.back().get()));  // waits for admission now and then
  }
  pipe.Flush(/*wait=*/true, nullptr);
  for (const auto& a : appends) REQUIRE_EQ(a->done.calls, 1);
  file.Drain();
  EXPECT_EQ(bytes, expected);
  // Redirected: appends go to the new file from its end.
  std::string other = "xy";
  FakeAsyncFile second("g", &other, Mode::kThread);
  pipe.Redirect(&second);
  Append moved("z");
  REQUIRE(Queue(&pipe, &moved));
  pipe.Flush(/*wait=*/true, nullptr);
  EXPECT_EQ(moved.position, 2);
  second.Drain();
  EXPECT_EQ(other, "xyz");
}

TEST_CASE("AIOPipe may be destroyed as soon as its waited close returns") {
  // The close marker is queued behind an append the file's own thread completes; that thread
  // runs the marker too, and the destructor returns when it has.
  file_testing::AllowFileCallsBeforeInit();
  std::string bytes;
  FakeAsyncFile file("f", &bytes, Mode::kThread);
  for (int i = 0; i < 2000; ++i) {
    Append a("x");
    auto pipe = std::make_unique<AIOPipe>(&file, 4, 64);
    REQUIRE(Queue(pipe.get(), &a));
    pipe.reset();
    REQUIRE_EQ(a.done.calls, 1);
  }
  file.Drain();
  EXPECT_EQ(bytes, "x");  // each pipe appends from the position it started at, 0
}

}  // namespace
