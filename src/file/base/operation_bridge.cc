/*
 * Carries a request's settings between two call styles, in both directions. Towards a status call,
 * the calls that take an operation go through RunWithOp, which makes a context from the operation
 * current, turns the operation into options, merges the call's own options over them and puts a
 * failure back into the operation. The other way, the current context's deadline and the options
 * fill an operation. A null operation is accepted towards a status call and is fatal on the way
 * back.
 */
#include "file/base/operation_bridge.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/log/check.h"
#include "core/log/log.h"
#include "core/strings/str_cat.h"
#include "file/base/file.h"
#include "file/base/file_factory.h"
#include "stats/norvik/common/enable.h"
#include "util/security/credential_token.h"

namespace file {

Options OptionsFromOperation(const Operation* op) {
  Options options;
  if (op == nullptr) return options;
  if (op->credential_token() != nullptr) *options.mutable_credential_token() = *op->credential_token();
  // The operation does not record which call will read the options, so its one destination token
  // is placed for renames and snapshots alike.
  if (const msg::CredentialToken* token = op->destination_credential_token()) {
    *options.mutable_rename_options()->mutable_destination_credential_token() = *token;
    *options.mutable_snapshot()->mutable_destination_credential_token() = *token;
  }
  // A priority that came from the flag alone has has_priority() false and is not passed on, so the
  // options stay without one.
  if (op->has_priority()) options.set_priority(op->priority());
  if (op->has_traffic_class()) {
    options.set_traffic_class(op->traffic_class());
    // The class goes in twice, at the top level and in the network resources;
    // OperationFromContextAndOptions reads back the top-level one.
    options.mutable_resources()->mutable_network()->set_traffic_class(op->traffic_class());
  }
  if (op->has_data_crc()) options.mutable_write()->set_data_crc(op->data_crc());
  if (op->allow_stale_metadata()) {
    options.mutable_open_file()->set_allow_stale_metadata(true);
    options.mutable_stat()->set_allow_stale_metadata(true);
  }
  return options;
}

void OperationFromContextAndOptions(Operation* op, const Options& options) {
  CHECK(op != nullptr) << "op != nullptr";
  const core::Time deadline = base::CurrentContext()->deadline();
  // An infinite deadline means that the context sets none, and op then keeps the deadline it had.
  // The options below follow the same rule: an absent field leaves op's value alone.
  if (deadline != core::InfiniteFuture()) op->set_deadline(deadline);
  if (options.has_credential_token()) op->set_credential_token(options.credential_token());
  if (options.has_traffic_class()) op->set_traffic_class(options.traffic_class());
  if (options.has_priority()) op->set_priority(static_cast<util::Priority>(options.priority()));
  if (options.write().has_data_crc()) op->set_data_crc(options.write().data_crc());
  // Two permissions fold into one flag, so a round trip widens them: options with just stat's
  // permission give an operation whose options allow stale metadata for open_file as well.
  if (options.open_file().allow_stale_metadata() || options.stat().allow_stale_metadata()) {
    op->set_allow_stale_metadata(true);
  }
  // The operation holds a single destination token, so the order copy, snapshot, rename decides.
  // With token A in copy and rename and token B in snapshot, A is stored and one ERROR line is
  // logged; a mismatch does not stop the call. When copy has a token, the other two are compared
  // with it and not with each other.
  const bool copy = options.copy().has_destination_credential_token();
  const bool snapshot = options.snapshot().has_destination_credential_token();
  const bool rename = options.rename_options().has_destination_credential_token();
  if (copy) {
    const msg::CredentialToken& token = options.copy().destination_credential_token();
    op->set_destination_credential_token(token);
    if (snapshot && !credential_token::IsEqual(
                        token, options.snapshot().destination_credential_token())) {
      LOG(ERROR) << "The copy and snapshot options carry different destination credential "
                    "tokens; the copy's is preferred";
    }
    if (rename && !credential_token::IsEqual(
                      token, options.rename_options().destination_credential_token())) {
      LOG(ERROR) << "The copy and rename options carry different destination credential "
                    "tokens; the copy's is preferred";
    }
  } else if (snapshot) {
    const msg::CredentialToken& token = options.snapshot().destination_credential_token();
    op->set_destination_credential_token(token);
    if (rename && !credential_token::IsEqual(
                      token, options.rename_options().destination_credential_token())) {
      LOG(ERROR) << "The snapshot and rename options carry different destination credential "
                    "tokens; the snapshot's is preferred";
    }
  } else if (rename) {
    op->set_destination_credential_token(options.rename_options().destination_credential_token());
  }
  PopulateCidFromCurrentTraceContext(op->mutable_cid());
}

Operation* NewOperationFromContextAndOptions(const Options& options) {
  auto* op = new Operation;
  OperationFromContextAndOptions(op, options);
  return op;
}

void PopulateCidFromCurrentTraceContext(stats_norvik::CID* cid) {
  // The request tags live in a library this program never enables, so no context carries an
  // identifier to copy.
  if (!stats_norvik::common::Enable::IsEnabled()) return;
  (void)cid;
}

void CidToContext(const stats_norvik::CID& cid, TraceContext* trace,
                  base::ContextBuilder* builder) {
  if (!stats_norvik::common::Enable::IsEnabled() || cid.text().empty() || cid.text() == "++") {
    return;
  }
  builder->set_trace_context(*trace);
}

namespace {

// The current context with the operation's deadline when that is earlier, and its identifier.
// `trace` (a copy of the current context) must outlive the builder.
base::ContextBuilder BuilderFromOperation(const Operation* op, base::Context* trace) {
  const base::Context* current = base::CurrentContext();
  base::ContextBuilder builder(*current);
  // An operation can shorten the current deadline but not extend it: with 10 s left in the
  // context, an operation's 5 s gives 5 s and its 20 s gives 10 s. The default infinite deadline
  // changes nothing.
  if (op != nullptr) builder.set_deadline(std::min(op->deadline(), current->deadline()));
  // The text joins three parts with plus signs, as in "alice+batch+be", so "++" has every part
  // empty and counts as no identifier.
  if (op != nullptr && !op->cid().text().empty() && op->cid().text() != "++") {
    CidToContext(op->cid(), trace, &builder);
  }
  return builder;
}

}  // namespace

base::Context ContextFromOperation(const Operation* op) {
  base::Context trace(*base::CurrentContext());
  // The builder is a temporary that is gone at the end of this statement, before trace is
  // destroyed.
  return BuilderFromOperation(op, &trace).BuildValue();
}

// The caller owns the result; RunWithOp holds it in a unique_ptr.
base::Context* NewContextFromOperation(const Operation* op) {
  base::Context trace(*base::CurrentContext());
  return BuilderFromOperation(op, &trace).Build();
}

namespace compatibility {

namespace {

// Runs `call` with the operation's context current and options built from it; a failure goes
// into the operation.
template <typename Call>
bool RunWithOp(Operation* op, const Options& extra_base, Call call) {
  // Declared before the scope, so that the context is destroyed only after the scope that makes it
  // current has ended. With a null op it is built from the current context unchanged.
  std::unique_ptr<base::Context> context(NewContextFromOperation(op));
  base::WithContext scope(*context);
  Options options = OptionsFromOperation(op);
  // Merged last, so that what the call itself asks for is laid over the operation's settings and
  // the rest of those settings stay.
  options.MergeFrom(extra_base);
  core::Status status = call(options);
  // Success leaves the operation's status as it was. Neither outcome moves its state:
  // InternalStart and InternalFinish are up to the caller.
  if (!status.ok()) {
    SetOpStatus(status, op);
    return false;
  }
  return true;
}

}  // namespace

core::Status Stat(File* file, FileStat* stat, const Options& options) {
  tech::file::StatProto values;
  // A null stat is passed on as null, so the file is not asked for values nobody will read.
  // Otherwise *stat is overwritten even when the call fails, and the returned status tells whether
  // it means anything.
  core::Status status = file->Stat(stat == nullptr ? nullptr : &values, options);
  if (stat != nullptr) ConvertStatProtoToFileStat(values, stat);
  return status;
}

bool TruncateWithOp(File* file, int64_t length, Operation* op) {
  return RunWithOp(op, Options(), [&](const Options& options) {
    return file->Truncate(length, options);
  });
}

bool SetModeWithOp(FileFactory* factory, std::string_view path, uint32_t mode, Operation* op) {
  return RunWithOp(op, Options(), [&](const Options& options) {
    tech::file::StatProto values;
    values.set_mode(mode);
    // STAT_MODE limits the change to the one field filled in above.
    return factory->SetStat(path, tech::file::STAT_MODE, values, options);
  });
}

bool SetGroupWithOp(FileFactory* factory, std::string_view path, const char* group,
                    Operation* op) {
  // Null is tested before the first character is read. Either form counts as success, without a
  // call to the factory or a change to op.
  if (group == nullptr || *group == '\0') {
    LOG(INFO) << "Ignored attempts to set \"" << path << "\" to default group";
    return true;
  }
  return RunWithOp(op, Options(), [&](const Options& options) {
    tech::file::StatProto values;
    values.set_group(group);
    return factory->SetStat(path, tech::file::STAT_GROUP, values, options);
  });
}

bool SnapshotWithOptions(FileFactory* factory, std::string_view source,
                         std::string_view destination, const tech::file::SnapshotOptions& snapshot,
                         Operation* op) {
  Options extra;
  *extra.mutable_snapshot() = snapshot;
  return RunWithOp(op, extra, [&](const Options& options) {
    return factory->Snapshot(source, destination, options);
  });
}

bool SetAttributes(FileFactory* factory, std::string_view path, Attr_t attributes) {
  core::Status status;
  // status is still OK here, so asking for the default attributes returns true without reaching
  // the factory.
  if (attributes == Attr_t::DEFAULT) {
    LOG(INFO) << "Ignored attempts to set \"" << path << "\" to default  attributes";
  } else if (NormalizeAttributes(attributes) == attributes) {
    // Reached only when NormalizeAttributes gives the value back unchanged; a value it would alter
    // goes to the error below and the factory is not called.
    tech::file::StatProto values;
    SetStatProtoAttributes(attributes, &values);
    // The mask names all three attributes whichever of them are requested, so the call covers
    // those left off too. With no operation to draw on, it uses the default options and the
    // caller's own context.
    status = factory->SetStat(path,
                              static_cast<tech::file::StatMask>(tech::file::STAT_IMMUTABLE |
                                                                tech::file::STAT_PROTECTED |
                                                                tech::file::STAT_STICKY),
                              values, Defaults());
  } else {
    status = core::InvalidArgumentError(
        core::StrCat("Cannot set \"", path, "\" with unsupported attributes: ",
                     static_cast<uint32_t>(attributes)));
  }
  return status.ok();
}

}  // namespace compatibility
}  // namespace file
