/*
 * Checks an operation's defaults, its state rules, what a copy carries over and where failures end
 * up. Fatal misuse runs in child processes whose output is searched for the expected text, so an
 * abort there does not end the test program. The priority flag is shared by the whole process, so
 * a scoped helper changes it and puts it back.
 */
#include "file/base/operation.h"

#include <string>
#include <vector>

#include "core/log/internal/log_sink_set.h"
#include "core/log/log_entry.h"
#include "core/log/log_sink.h"
#include "file/base/error_space.h"
#include "testing/child_process.h"
#include "testing/test.h"
#include "util/task/internal/status_internal.h"
#include "util/task/status.h"

namespace {

// Sets --fileops_default_priority for a scope and gives the old value back.
class ScopedDefaultPriority {
 public:
  // The old value is saved in the initializer list, before the body overwrites the flag.
  explicit ScopedDefaultPriority(const std::string& value)
      : saved_(core::GetFlag(FLAGS_fileops_default_priority)) {
    core::SetFlag(&FLAGS_fileops_default_priority, value);
  }
  ~ScopedDefaultPriority() { core::SetFlag(&FLAGS_fileops_default_priority, saved_); }

 private:
  std::string saved_;
};

class ErrorRecords : public core::LogSink {
 public:
  void Send(const core::LogEntry& entry) override {
    // Other severities are dropped so that they cannot upset the count of records. The text is
    // copied into a string, which stays valid after the entry is gone.
    if (entry.log_severity() == core::LogSeverity::kError) texts.emplace_back(entry.text_message());
  }
  std::vector<std::string> texts;
};

TEST_CASE("A fresh operation: OK, no deadline, besteffort, no tokens, no checksum") {
  file::Operation op;
  EXPECT(op.status().ok());
  EXPECT(op.deadline() == core::InfiniteFuture());
  EXPECT_EQ(op.priority(), util::kPriorityBestEffort);
  EXPECT_FALSE(op.has_priority());
  EXPECT(op.credential_token() == nullptr);
  EXPECT(op.destination_credential_token() == nullptr);
  EXPECT_FALSE(op.has_data_crc());
  EXPECT_FALSE(op.has_traffic_class());
  EXPECT_EQ(op.cid().buffer_size(), 0xffff);
  EXPECT_EQ(op.cid().length(), 0);
  EXPECT_EQ(op.state(), file::Operation::IDLE);
}

TEST_CASE("--fileops_default_priority sets the priority of new operations") {
  struct Case {
    const char* flag;
    util::Priority priority;
  } cases[] = {{"expedited", util::kPriorityExpedited},
               {"assured", util::kPriorityAssured},
               {"besteffort", util::kPriorityBestEffort},
               {"", util::kPriorityBestEffort}};
  // has_priority() is expected to be false even for "expedited": the flag changes the value an
  // operation starts with, not whether one was set on it. The empty value skips the parsing and
  // leaves the built-in besteffort.
  for (const Case& c : cases) {
    CAPTURE(c.flag);
    // Must come before the operation, whose constructor reads the flag. It is destroyed after the
    // operation, at the end of each round, so the next case starts from the original value.
    ScopedDefaultPriority flag(c.flag);
    file::Operation op;
    EXPECT_EQ(op.priority(), c.priority);
    EXPECT_FALSE(op.has_priority());
  }
}

TEST_CASE("Misused operations die with their texts (child process)") {
  struct Case {
    // The bodies capture nothing, which lets the lambdas convert to plain function pointers.
    void (*body)();
    // The expected text is the checked condition, a space and the streamed message: "state_ !=
    // ACTIVE" and ": deleting active operation" make up the first one.
    const char* text;
  } cases[] = {
      {[] {
         file::Operation op;
         // The operation is still ACTIVE when the body ends, so its destructor is what aborts.
         op.InternalStart("read", "/f");
       },
       "state_ != ACTIVE : deleting active operation"},
      {[] {
         file::Operation op;
         op.InternalStart("read", "/f");
         op.InternalStart("read", "/f");
       },
       "state_ != ACTIVE : restarting active operation"},
      {[] {
         file::Operation op;
         op.InternalFinish();
       },
       "state_ == ACTIVE : finishing operation that was not started"},
      {[] {
         file::Operation op;
         (void)op.data_crc();
       },
       "Check failed: has_data_crc_"},
      {[] {
         // No scoped helper is needed here, as the change stays in the child process.
         core::SetFlag(&FLAGS_fileops_default_priority, std::string("urgent"));
         file::Operation op;
       },
       "Check failed: ::util::String2Priority(core::GetFlag(FLAGS_fileops_default_priority), "
       "&priority_) Unknown priority urgent"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.text);
    testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    CAPTURE(r.output);
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

TEST_CASE("An operation runs calls in sequence; each start clears the earlier failure") {
  file::Operation op;
  op.InternalStart("open", "/a");
  op.set_status(core::Status(core::StatusCode::kNotFound, "no"));
  op.InternalFinish();
  // Finishing leaves the status in place, so a caller can read the failure after the call has
  // ended.
  EXPECT_EQ(op.status().code(), core::StatusCode::kNotFound);
  EXPECT_EQ(op.state(), file::Operation::FINISHED);
  op.InternalStart("open", "/b");
  EXPECT(op.status().ok());
  // Without this finish the operation would be destroyed while ACTIVE, which is fatal.
  op.InternalFinish();
}

TEST_CASE("set_status keeps a file-space failure's message and canonical code, not its code") {
  file::Operation op;
  op.set_status(util::MakeStatus(file::ErrorSpace(), file::DIRECTORY_NOT_EMPTY, "busy"));
  const core::Status status = op.status();
  EXPECT_EQ(status.code(), core::StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message(), "busy");
  // The payload shows which space and code are stored, which code() alone would not tell apart
  // from a file-space status that maps to the same canonical code.
  const auto payload = util::status_internal::ErrorSpacePayload::Retrieve(status);
  EXPECT_EQ(payload.SpaceName(), "generic");
  EXPECT_EQ(payload.code, static_cast<int>(core::StatusCode::kFailedPrecondition));
  op.ClearError();
  EXPECT(op.status().ok());
}

TEST_CASE("CopyFrom copies everything but the state, tokens deeply") {
  file::Operation source;
  source.set_deadline(core::UnixEpoch() + core::Seconds(5));
  source.set_priority(util::kPriorityAssured);
  stats_norvik::CID::Build(source.mutable_cid(), "alice", "batch", "be");
  source.set_traffic_class(net_base::qos::AF3);
  msg::CredentialToken token;
  token.set_one_hop_message("hop");
  source.set_credential_token(token);
  source.set_data_crc(77);
  source.set_allow_stale_metadata(true);
  source.set_status(core::Status(core::StatusCode::kDataLoss, "lost"));
  // Makes the source ACTIVE, so that the copy's IDLE state below proves the state was not taken
  // over, and clears the kDataLoss status set just before.
  source.InternalStart("x", "y");

  file::Operation copy;
  // The source has no destination token, so this one must be gone after the copy.
  copy.set_destination_credential_token(token);
  copy.CopyFrom(source);
  EXPECT_EQ(copy.state(), file::Operation::IDLE);
  EXPECT(copy.deadline() == source.deadline());
  EXPECT_EQ(copy.priority(), util::kPriorityAssured);
  EXPECT(copy.has_priority());
  EXPECT_EQ(copy.cid().text(), "alice+batch+be");
  EXPECT_EQ(copy.traffic_class(), net_base::qos::AF3);
  REQUIRE(copy.credential_token() != nullptr);
  // Different addresses with equal contents show that the copy owns a token of its own.
  EXPECT(copy.credential_token() != source.credential_token());
  EXPECT_EQ(copy.credential_token()->one_hop_message(), "hop");
  EXPECT(copy.destination_credential_token() == nullptr);
  EXPECT_EQ(copy.data_crc(), 77u);
  EXPECT(copy.allow_stale_metadata());
  EXPECT(copy.status().ok());  // InternalStart cleared the source's status before the copy
  // The source has to leave ACTIVE before it goes out of scope.
  source.InternalFinish();
}

TEST_CASE("SetOpStatus stores into an operation, or logs a failure once without one") {
  file::Operation op;
  file::SetOpStatus(core::Status(core::StatusCode::kInternal, "bad"), &op);
  EXPECT_EQ(op.status().code(), core::StatusCode::kInternal);

  // Declared outside the block, so that the sink is gone before the records are read and
  // destroyed.
  ErrorRecords records;
  {
    core::log_internal::ScopedLogSink sink(&records);
    file::SetOpStatus(core::Status(), nullptr);
    EXPECT(records.texts.empty());
    file::SetOpStatus(core::Status(core::StatusCode::kNotFound, "missing"), nullptr);
  }
  REQUIRE_EQ(records.texts.size(), 1u);
  EXPECT_EQ(records.texts[0], util::StatusToString(core::Status(core::StatusCode::kNotFound,
                                                                "missing")));
}

}  // namespace
