// The debugger's breakpoint and capture records, shaped like the v2 breakpoint message that the
// agent exchanges with its backend (serialized_breakpoint.h converts them field by field) but
// independent of the message runtime. Every record owns its parts exclusively through
// std::unique_ptr: nothing is shared or reference counted, and destroying a record destroys
// everything below it. Copies are made only through the builders, which rebuild every owned part.
//
// The numbers of Action, LogLevel and StatusMessageModel::Reference are those of the v2 message's
// enums, so converting them is a plain copy of the number.
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_MODEL_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_MODEL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zuraradi/zuvo/debuglets/java/nullable.h"

namespace zuraradi::zuvo {

// A point in time, or a duration.
struct TimestampModel {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

struct SourceLocationModel {
  std::string path;
  int32_t line = -1;  // one-based
};

// A user-visible message: `format` with $0, $1 ... standing for the parameters in order.
struct FormatMessageModel {
  std::string format;
  std::vector<std::string> parameters;
};

// ("format", "p0", "p1"), for log lines.
std::ostream& operator<<(std::ostream& os, const FormatMessageModel& message);

// The status of a breakpoint or of one captured variable.
struct StatusMessageModel {
  // Which part of the breakpoint or variable the status is about.
  enum class Reference : int32_t {
    kUnspecified = 0,
    kBreakpointSourceLocation = 3,
    kBreakpointCondition = 4,
    kVariableName = 5,
    kVariableValue = 6,
    kBreakpointExpression = 7,
    kBreakpointAge = 8,
    kBreakpointCanaryFailed = 9,
  };

  bool is_error = false;
  Reference refers_to = Reference::kUnspecified;
  FormatMessageModel description;
};

// One captured variable, watched expression, object member or variable-table entry.
struct VariableModel {
  std::string name;
  Nullable<std::string> value;
  std::string type;                 // the Java type name; empty when not reported
  Nullable<int32_t> var_table_index;  // the object's entry in the breakpoint's variable table
  std::vector<std::unique_ptr<VariableModel>> members;
  std::unique_ptr<StatusMessageModel> status;  // null: nothing to report
};

// One frame of a captured call stack.
struct StackFrameModel {
  std::string function;
  std::unique_ptr<SourceLocationModel> location;  // null when unknown
  std::vector<std::unique_ptr<VariableModel>> arguments;
  std::vector<std::unique_ptr<VariableModel>> locals;
};

// The identity of the user the application served at the hit.
struct UserIdModel {
  std::string kind;
  std::string id;
};

struct BreakpointModel {
  enum class Action : int32_t { kCapture = 0, kLog = 1 };
  enum class LogLevel : int32_t { kInfo = 0, kWarning = 1, kError = 2 };

  std::string id;
  bool is_canary = false;
  Action action = Action::kCapture;
  std::unique_ptr<SourceLocationModel> location;
  std::string condition;  // empty: none
  // Watched expressions of a snapshot, or the arguments of a log point's message.
  std::vector<std::string> expressions;
  std::string log_message_format;
  LogLevel log_level = LogLevel::kInfo;
  bool is_final_state = false;
  TimestampModel create_time;
  std::unique_ptr<StatusMessageModel> status;
  std::vector<std::unique_ptr<StackFrameModel>> stack_frames;
  std::vector<std::unique_ptr<VariableModel>> evaluated_expressions;
  std::vector<std::unique_ptr<VariableModel>> variable_table;
  std::map<std::string, std::string> labels;
  std::unique_ptr<UserIdModel> evaluated_user_id;
  std::unique_ptr<TimestampModel> expires_in;  // a duration
};

// Builders own one record, replace one field per setter (each returns the builder, so calls
// chain) and hand the record over with build(), after which they are empty.

class StatusMessageBuilder {
 public:
  StatusMessageBuilder() : data_(std::make_unique<StatusMessageModel>()) {}
  explicit StatusMessageBuilder(const StatusMessageModel& source);

  StatusMessageBuilder& set_is_error(bool is_error) {
    data_->is_error = is_error;
    return *this;
  }
  StatusMessageBuilder& set_refers_to(StatusMessageModel::Reference refers_to) {
    data_->refers_to = refers_to;
    return *this;
  }
  // Copies format and parameters; the record's own description leaves it unchanged.
  StatusMessageBuilder& set_description(const FormatMessageModel& description);
  StatusMessageBuilder& set_format(std::string format) {
    data_->description.format = std::move(format);
    return *this;
  }
  StatusMessageBuilder& set_parameters(std::vector<std::string> parameters) {
    data_->description.parameters = std::move(parameters);
    return *this;
  }

  std::unique_ptr<StatusMessageModel> build() { return std::move(data_); }

 private:
  std::unique_ptr<StatusMessageModel> data_;
};

class VariableBuilder {
 public:
  VariableBuilder() : data_(std::make_unique<VariableModel>()) {}
  // A deep copy of `source`, members to any depth.
  explicit VariableBuilder(const VariableModel& source);

  VariableBuilder& set_name(std::string name) {
    data_->name = std::move(name);
    return *this;
  }
  VariableBuilder& set_value(std::string value) {
    data_->value = Nullable<std::string>(std::move(value));
    return *this;
  }
  VariableBuilder& clear_value() {
    data_->value = Nullable<std::string>();
    return *this;
  }
  VariableBuilder& set_type(std::string type) {
    data_->type = std::move(type);
    return *this;
  }
  VariableBuilder& set_var_table_index(int32_t index) {
    data_->var_table_index = Nullable<int32_t>(index);
    return *this;
  }
  VariableBuilder& clear_var_table_index() {
    data_->var_table_index = Nullable<int32_t>();
    return *this;
  }
  VariableBuilder& set_members(std::vector<std::unique_ptr<VariableModel>> members) {
    data_->members = std::move(members);
    return *this;
  }
  VariableBuilder& add_member(std::unique_ptr<VariableModel> member) {
    data_->members.push_back(std::move(member));
    return *this;
  }
  VariableBuilder& set_status(std::unique_ptr<StatusMessageModel> status) {
    data_->status = std::move(status);
    return *this;
  }

  std::unique_ptr<VariableModel> build() { return std::move(data_); }

 private:
  std::unique_ptr<VariableModel> data_;
};

class StackFrameBuilder {
 public:
  StackFrameBuilder() : data_(std::make_unique<StackFrameModel>()) {}
  explicit StackFrameBuilder(const StackFrameModel& source);

  StackFrameBuilder& set_function(std::string function) {
    data_->function = std::move(function);
    return *this;
  }
  StackFrameBuilder& set_location(std::unique_ptr<SourceLocationModel> location) {
    data_->location = std::move(location);
    return *this;
  }
  StackFrameBuilder& set_location(std::string path, int32_t line);
  StackFrameBuilder& add_argument(std::unique_ptr<VariableModel> argument) {
    data_->arguments.push_back(std::move(argument));
    return *this;
  }
  StackFrameBuilder& add_local(std::unique_ptr<VariableModel> local) {
    data_->locals.push_back(std::move(local));
    return *this;
  }

  std::unique_ptr<StackFrameModel> build() { return std::move(data_); }

 private:
  std::unique_ptr<StackFrameModel> data_;
};

class BreakpointBuilder {
 public:
  BreakpointBuilder() : data_(std::make_unique<BreakpointModel>()) {}
  // A deep copy of `source`, except evaluated_user_id and expires_in, which stay null.
  explicit BreakpointBuilder(const BreakpointModel& source);

  BreakpointBuilder& set_id(std::string id) {
    data_->id = std::move(id);
    return *this;
  }
  BreakpointBuilder& set_is_canary(bool is_canary) {
    data_->is_canary = is_canary;
    return *this;
  }
  BreakpointBuilder& set_action(BreakpointModel::Action action) {
    data_->action = action;
    return *this;
  }
  BreakpointBuilder& set_location(std::unique_ptr<SourceLocationModel> location) {
    data_->location = std::move(location);
    return *this;
  }
  BreakpointBuilder& set_location(std::string path, int32_t line);
  BreakpointBuilder& set_condition(std::string condition) {
    data_->condition = std::move(condition);
    return *this;
  }
  BreakpointBuilder& set_expressions(std::vector<std::string> expressions) {
    data_->expressions = std::move(expressions);
    return *this;
  }
  BreakpointBuilder& set_log_message_format(std::string format) {
    data_->log_message_format = std::move(format);
    return *this;
  }
  BreakpointBuilder& set_log_level(BreakpointModel::LogLevel level) {
    data_->log_level = level;
    return *this;
  }
  BreakpointBuilder& set_is_final_state(bool is_final_state) {
    data_->is_final_state = is_final_state;
    return *this;
  }
  BreakpointBuilder& set_create_time(TimestampModel create_time) {
    data_->create_time = create_time;
    return *this;
  }
  // Replaces the status, destroying the old one.
  BreakpointBuilder& set_status(std::unique_ptr<StatusMessageModel> status) {
    data_->status = std::move(status);
    return *this;
  }
  BreakpointBuilder& set_stack_frames(std::vector<std::unique_ptr<StackFrameModel>> frames) {
    data_->stack_frames = std::move(frames);
    return *this;
  }
  BreakpointBuilder& add_stack_frame(std::unique_ptr<StackFrameModel> frame) {
    data_->stack_frames.push_back(std::move(frame));
    return *this;
  }
  BreakpointBuilder& set_evaluated_expressions(
      std::vector<std::unique_ptr<VariableModel>> expressions) {
    data_->evaluated_expressions = std::move(expressions);
    return *this;
  }
  BreakpointBuilder& add_evaluated_expression(std::unique_ptr<VariableModel> expression) {
    data_->evaluated_expressions.push_back(std::move(expression));
    return *this;
  }
  BreakpointBuilder& set_variable_table(std::vector<std::unique_ptr<VariableModel>> table) {
    data_->variable_table = std::move(table);
    return *this;
  }
  BreakpointBuilder& add_variable_table_entry(std::unique_ptr<VariableModel> entry) {
    data_->variable_table.push_back(std::move(entry));
    return *this;
  }
  BreakpointBuilder& set_labels(std::map<std::string, std::string> labels) {
    data_->labels = std::move(labels);
    return *this;
  }
  BreakpointBuilder& set_evaluated_user_id(std::unique_ptr<UserIdModel> user_id) {
    data_->evaluated_user_id = std::move(user_id);
    return *this;
  }
  BreakpointBuilder& set_expires_in(std::unique_ptr<TimestampModel> expires_in) {
    data_->expires_in = std::move(expires_in);
    return *this;
  }

  std::unique_ptr<BreakpointModel> build() { return std::move(data_); }

 private:
  std::unique_ptr<BreakpointModel> data_;
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_BREAKPOINT_MODEL_H_
