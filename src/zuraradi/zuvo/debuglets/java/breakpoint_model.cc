/*
 * Makes deep copies of the breakpoint records and defines the larger builder setters. Each copying
 * constructor first delegates to the default one, which allocates data_, and then fills that fresh
 * record field by field. Owned parts go through the helpers below, which turn back to the
 * builders, so a tree of variables is copied by mutual recursion. The field lists are written by
 * hand: a field added to a model is missing from its copies until it is added here too.
 */
#include "zuraradi/zuvo/debuglets/java/breakpoint_model.h"

namespace zuraradi::zuvo {

namespace {

// A null source stays null, so a copy keeps the difference between an unknown location and one
// with default fields.
std::unique_ptr<SourceLocationModel> CopySourceLocation(const SourceLocationModel* source) {
  if (source == nullptr) return nullptr;
  auto copy = std::make_unique<SourceLocationModel>();
  copy->path = source->path;
  copy->line = source->line;
  return copy;
}

std::unique_ptr<StatusMessageModel> CopyStatusMessage(const StatusMessageModel* source) {
  if (source == nullptr) return nullptr;
  return StatusMessageBuilder(*source).build();
}

// Copies in order and recurses through VariableBuilder, whose constructor calls this again for the
// members. Elements must not be null, since each is dereferenced, and stack use grows with the
// nesting depth.
std::vector<std::unique_ptr<VariableModel>> CopyVariables(
    const std::vector<std::unique_ptr<VariableModel>>& source) {
  std::vector<std::unique_ptr<VariableModel>> copy;
  copy.reserve(source.size());
  for (const std::unique_ptr<VariableModel>& variable : source) {
    copy.push_back(VariableBuilder(*variable).build());
  }
  return copy;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const FormatMessageModel& message) {
  // Placeholders are printed as they stand, not filled in: format $0:$1 with parameters a and b
  // gives ("$0:$1", "a", "b").
  os << "(\"" << message.format << '"';
  for (const std::string& parameter : message.parameters) os << ", \"" << parameter << '"';
  return os << ')';
}

StatusMessageBuilder::StatusMessageBuilder(const StatusMessageModel& source)
    : StatusMessageBuilder() {
  data_->is_error = source.is_error;
  data_->refers_to = source.refers_to;
  data_->description.format = source.description.format;
  data_->description.parameters = source.description.parameters;
}

StatusMessageBuilder& StatusMessageBuilder::set_description(const FormatMessageModel& description) {
  if (&description == &data_->description) return *this;
  data_->description.format = description.format;
  data_->description.parameters = description.parameters;
  return *this;
}

VariableBuilder::VariableBuilder(const VariableModel& source) : VariableBuilder() {
  data_->name = source.name;
  // Presence is decided by the flag alone. Text left behind an unset flag is dropped, while an
  // empty string with the flag set stays present.
  if (source.value.has_value) data_->value = Nullable<std::string>(source.value.value);
  data_->type = source.type;
  if (source.var_table_index.has_value) {
    data_->var_table_index = Nullable<int32_t>(source.var_table_index.value);
  }
  data_->members = CopyVariables(source.members);
  data_->status = CopyStatusMessage(source.status.get());
}

StackFrameBuilder::StackFrameBuilder(const StackFrameModel& source) : StackFrameBuilder() {
  data_->function = source.function;
  data_->location = CopySourceLocation(source.location.get());
  data_->arguments = CopyVariables(source.arguments);
  data_->locals = CopyVariables(source.locals);
}

StackFrameBuilder& StackFrameBuilder::set_location(std::string path, int32_t line) {
  // Builds a whole new location and then swaps it in, which destroys the previous one; pointers to
  // the old location dangle afterwards.
  auto location = std::make_unique<SourceLocationModel>();
  location->path = std::move(path);
  location->line = line;
  data_->location = std::move(location);
  return *this;
}

BreakpointBuilder::BreakpointBuilder(const BreakpointModel& source) : BreakpointBuilder() {
  data_->id = source.id;
  data_->is_canary = source.is_canary;
  data_->action = source.action;
  data_->location = CopySourceLocation(source.location.get());
  data_->condition = source.condition;
  data_->expressions = source.expressions;
  data_->log_message_format = source.log_message_format;
  data_->log_level = source.log_level;
  data_->is_final_state = source.is_final_state;
  data_->create_time = source.create_time;
  data_->status = CopyStatusMessage(source.status.get());
  data_->stack_frames.reserve(source.stack_frames.size());
  for (const std::unique_ptr<StackFrameModel>& frame : source.stack_frames) {
    data_->stack_frames.push_back(StackFrameBuilder(*frame).build());
  }
  data_->evaluated_expressions = CopyVariables(source.evaluated_expressions);
  data_->variable_table = CopyVariables(source.variable_table);
  // The new record's labels start out empty and the source's keys are unique, so emplace has no
  // existing key to skip.
  for (const auto& [key, value] : source.labels) data_->labels.emplace(key, value);
}

BreakpointBuilder& BreakpointBuilder::set_location(std::string path, int32_t line) {
  auto location = std::make_unique<SourceLocationModel>();
  location->path = std::move(path);
  location->line = line;
  data_->location = std::move(location);
  return *this;
}

}  // namespace zuraradi::zuvo
