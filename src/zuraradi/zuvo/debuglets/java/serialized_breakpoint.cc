/*
 * Turns a breakpoint model into the bytes of a v2 message and rebuilds a model from such bytes. On
 * the way out, BreakpointToSerializedProto walks the model from the top; variable trees go through
 * ConvertVariablesList, which recurses into members and hands statuses to ConvertStatusMessage.
 * Texts put into the message pass through MessageText first, while on the way in they are copied
 * as they stand. The way back reads only the definition, so results such as status, stack frames
 * and variables are not restored. No state is kept between calls.
 */
#include "zuraradi/zuvo/debuglets/java/serialized_breakpoint.h"

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"

namespace zuraradi::zuvo {

namespace v2 = vornel::zuraradi::vesprdebugger::v2;

namespace {

// A text of the model as the message must carry it: valid UTF-8. Names, signatures and strings
// read from the JVM come in its modified UTF-8 (a supplementary character as two encoded
// surrogates); a message with such bytes in a text field cannot be read back.
std::string MessageText(const std::string& text) { return ModifiedUtf8ToUtf8(text); }

void FillSourceLocation(const SourceLocationModel& model, v2::SourceLocation* message) {
  message->set_path(MessageText(model.path));
  message->set_line(model.line);
}

}  // namespace

// The reference is cast by number, so the model's enum and the message's must agree value for
// value. The format keeps its placeholders and the parameters keep their order, so that "$0" still
// means the first one.
void ConvertStatusMessage(const StatusMessageModel& model, v2::StatusMessage* message) {
  message->set_is_error(model.is_error);
  message->set_refers_to(static_cast<v2::StatusMessage_Reference>(model.refers_to));
  v2::FormatMessage* description = message->mutable_description();
  description->set_format(MessageText(model.description.format));
  // Parameters are appended below, so a message that already held some would otherwise end up with
  // both sets.
  description->clear_parameters();
  description->mutable_parameters()->Reserve(static_cast<int>(model.description.parameters.size()));
  for (const std::string& parameter : model.description.parameters) {
    description->add_parameters(MessageText(parameter));
  }
}

// Each level of nesting is one recursive call, with a callback that appends to the parent's
// members instead of the top-level list. One function thus serves arguments, locals, evaluated
// expressions, the variable table and members. The entries of `models` must not be null.
void ConvertVariablesList(const std::vector<std::unique_ptr<VariableModel>>& models,
                          const std::function<v2::Variable*()>& add_variable) {
  for (const std::unique_ptr<VariableModel>& model : models) {
    v2::Variable* message = add_variable();
    if (!model->name.empty()) message->set_name(MessageText(model->name));
    // Presence is decided by the flag and not by the text, so a variable whose value is the empty
    // string still has its value set.
    if (model->value.has_value) message->set_value(MessageText(model->value.value));
    if (!model->type.empty()) message->set_type(MessageText(model->type));
    ConvertVariablesList(model->members, [message] { return message->add_members(); });
    // Index 0 counts as an index, so the flag and not the number says whether there is one.
    if (model->var_table_index.has_value) {
      message->mutable_var_table_index()->set_value(model->var_table_index.value);
    }
    if (model->status != nullptr) {
      ConvertStatusMessage(*model->status, message->mutable_status());
    } else {
      message->clear_status();
    }
  }
}

SerializedBreakpoint BreakpointToSerializedProto(const BreakpointModel& model) {
  v2::Breakpoint message;
  message.set_id(MessageText(model.id));
  message.set_is_canary(model.is_canary);
  message.set_action(static_cast<v2::Breakpoint_Action>(model.action));
  if (model.location != nullptr) FillSourceLocation(*model.location, message.mutable_location());
  if (!model.condition.empty()) message.set_condition(MessageText(model.condition));
  // Empty expressions are kept so that positions hold: {"x", "", "y"} stays three entries.
  for (const std::string& expression : model.expressions) message.add_expressions(MessageText(expression));
  if (!model.log_message_format.empty()) {
    message.set_log_message_format(MessageText(model.log_message_format));
  }
  message.set_log_level(static_cast<v2::Breakpoint_LogLevel>(model.log_level));
  message.set_is_final_state(model.is_final_state);
  // Zero in both parts counts as unset. One non-zero part is enough, so {0, 5} is written.
  if (model.create_time.seconds != 0 || model.create_time.nanos != 0) {
    message.mutable_create_time()->set_seconds(model.create_time.seconds);
    message.mutable_create_time()->set_nanos(model.create_time.nanos);
  }
  if (model.status != nullptr) {
    ConvertStatusMessage(*model.status, message.mutable_status());
  } else {
    message.clear_status();
  }
  for (const std::unique_ptr<StackFrameModel>& frame : model.stack_frames) {
    v2::StackFrame* frame_message = message.add_stack_frames();
    frame_message->set_function(MessageText(frame->function));
    if (frame->location != nullptr) {
      FillSourceLocation(*frame->location, frame_message->mutable_location());
    }
    ConvertVariablesList(frame->arguments,
                         [frame_message] { return frame_message->add_arguments(); });
    ConvertVariablesList(frame->locals, [frame_message] { return frame_message->add_locals(); });
  }
  ConvertVariablesList(model.evaluated_expressions,
                       [&message] { return message.add_evaluated_expressions(); });
  ConvertVariablesList(model.variable_table, [&message] { return message.add_variable_table(); });
  // Two different keys can become equal once converted, for example one character as two encoded
  // surrogates and the same character in standard UTF-8. The first one met keeps its value and
  // later ones are dropped.
  for (const auto& [key, value] : model.labels) {
    const std::string message_key = MessageText(key);
    if (message.labels().Find(message_key) == nullptr) {
      (*message.mutable_labels())[message_key] = MessageText(value);
    }
  }
  if (model.evaluated_user_id != nullptr) {
    message.mutable_evaluated_user_id()->set_kind(MessageText(model.evaluated_user_id->kind));
    message.mutable_evaluated_user_id()->set_id(MessageText(model.evaluated_user_id->id));
  }
  // Absence is a null pointer here, so an expiry of zero is still written, unlike a zero create
  // time.
  if (model.expires_in != nullptr) {
    message.mutable_expires_in()->set_seconds(model.expires_in->seconds);
    message.mutable_expires_in()->set_nanos(model.expires_in->nanos);
  }
  return SerializedBreakpoint{kV2ProtoFormat, model.id, message.SerializeAsString()};
}

std::unique_ptr<BreakpointModel> SerializedProtoToBreakpoint(
    const SerializedBreakpoint& serialized) {
  if (serialized.format != kV2ProtoFormat) return nullptr;
  v2::Breakpoint message;
  // Empty data parses and leaves the fields at their defaults, so it yields a model and not null.
  if (!message.ParseFromString(serialized.data)) {
    LOG(ERROR) << "Breakpoint BLOB could not be parsed to v2proto message";
    return nullptr;
  }
  auto model = std::make_unique<BreakpointModel>();
  model->id = message.id();
  model->is_canary = message.is_canary();
  model->action = static_cast<BreakpointModel::Action>(message.action());
  model->location = std::make_unique<SourceLocationModel>();
  model->location->path = message.location().path();
  model->location->line = message.location().line();
  if (!message.condition().empty()) model->condition = message.condition();
  model->expressions.reserve(static_cast<size_t>(message.expressions_size()));
  for (int i = 0; i < message.expressions_size(); ++i) {
    model->expressions.push_back(message.expressions(i));
  }
  model->log_message_format = message.log_message_format();
  model->log_level = static_cast<BreakpointModel::LogLevel>(message.log_level());
  if (message.has_create_time()) {
    model->create_time.seconds = message.create_time().seconds();
    model->create_time.nanos = message.create_time().nanos();
  }
  message.labels().ForEach([&model](const std::string& key, const std::string& value) {
    model->labels.emplace(key, value);
  });
  if (message.has_expires_in()) {
    model->expires_in = std::make_unique<TimestampModel>();
    model->expires_in->seconds = message.expires_in().seconds();
    model->expires_in->nanos = message.expires_in().nanos();
  }
  return model;
}

}  // namespace zuraradi::zuvo
