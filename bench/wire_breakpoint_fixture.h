// The breakpoint-shaped message the wire-format benches measure: `frames` stack frames of six
// arguments and six locals each, a variable table up to `variables` captured variables in all
// (every tenth with three members), and `labels` entries in the labels map.
#ifndef BENCH_WIRE_BREAKPOINT_FIXTURE_H_
#define BENCH_WIRE_BREAKPOINT_FIXTURE_H_

#include <string>

#include "msg/testing/wire_breakpoint.msg.h"

namespace bench {

inline void FillWireVariable(int i, wbench::Variable* v) {
  v->set_name("variable_" + std::to_string(i));
  v->set_value(std::to_string(i * 7919));
  v->set_type(i % 2 == 0 ? "java.lang.String" : "int");
  if (i % 10 == 0) {
    for (int m = 0; m < 3; ++m) {
      wbench::Variable* member = v->add_members();
      member->set_name("field" + std::to_string(m));
      member->mutable_var_table_index()->set_value(i + m);
    }
  }
}

inline wbench::Breakpoint MakeWireBreakpoint(int frames, int variables, int labels) {
  wbench::Breakpoint b;
  b.set_id("b-0123456789");
  b.mutable_location()->set_path("com/example/service/Handler.java");
  b.mutable_location()->set_line(412);
  b.set_condition("request.size() > 10");
  b.add_expressions("request");
  b.set_is_final_state(true);
  b.mutable_create_time()->set_seconds(1700000000);
  b.mutable_final_time()->set_seconds(1700000042);
  b.set_user_email("someone@example.com");
  int filled = 0;
  for (int f = 0; f < frames; ++f) {
    wbench::StackFrame* frame = b.add_stack_frames();
    frame->set_function("com.example.service.Handler.method" + std::to_string(f));
    frame->mutable_location()->set_path("com/example/service/Handler.java");
    frame->mutable_location()->set_line(100 + f);
    for (int i = 0; i < 6; ++i) FillWireVariable(filled++, frame->add_arguments());
    for (int i = 0; i < 6; ++i) FillWireVariable(filled++, frame->add_locals());
  }
  while (filled < variables) FillWireVariable(filled++, b.add_variable_table());
  for (int i = 0; i < labels; ++i) {
    (*b.mutable_labels())["label_" + std::to_string(i)] = "value_" + std::to_string(i * 31);
  }
  return b;
}

}  // namespace bench

#endif  // BENCH_WIRE_BREAKPOINT_FIXTURE_H_
