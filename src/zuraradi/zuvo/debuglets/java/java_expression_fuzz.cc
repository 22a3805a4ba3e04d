// Fuzz target: expression texts through the scanner, the parser, the tree walker and the building
// of evaluators, on a thread with a 512 KiB stack (the compiling thread of the agent may have no
// more). Nothing may crash; a walk that gives an expression always yields an evaluator tree (the
// leaves resolve their names only when compiled, which needs a JVM), and a refused walk says why
// with one of the walker's messages.
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "core/log/check.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/java_expression.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_compiler.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_lexer.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_parser.h"

namespace {

constexpr size_t kExpressionFuzzStackBytes = 512 * 1024;

void WalkExpressionText(const std::string& text) {
  if (text.size() > zuraradi::zuvo::kMaxExpressionLengthBytes) return;
  std::istringstream input(text);
  zuraradi::zuvo::JavaExpressionLexer lexer(input);
  zuraradi::zuvo::JavaExpressionParser parser(lexer);
  parser.initializeASTFactory(parser.factory);
  parser.setASTFactory(&parser.factory);
  parser.statement();
  if (parser.too_complex() || parser.ActiveException() != nullptr || !parser.errors.empty()) {
    return;
  }
  zuraradi::zuvo::JavaExpressionCompiler walker;
  const std::unique_ptr<zuraradi::zuvo::JavaExpression> tree(walker.Walk(parser.getAST()));
  if (tree == nullptr) {
    const zuraradi::zuvo::FormatMessageModel& message = walker.error_message();
    const bool known = message.format == zuraradi::zuvo::ExpressionParserError ||
                       message.format == zuraradi::zuvo::ExpressionTreeTooDeep ||
                       (message.format == zuraradi::zuvo::BadNumericLiteral &&
                        message.parameters.size() == 1 && !message.parameters[0].empty());
    CHECK(known) << "'" << text << "' refused with '" << message.format << "'";
    return;
  }
  std::ostringstream printed;
  tree->Print(&printed, true);
  tree->Print(&printed, false);
  const zuraradi::zuvo::CompiledExpression built = tree->CreateEvaluator();
  CHECK(built.evaluator != nullptr) << "'" << text << "' walked but built no evaluator";
}

void* WalkOnSmallStack(void* arg) {
  WalkExpressionText(*static_cast<const std::string*>(arg));
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  pthread_attr_t attributes;
  CHECK(pthread_attr_init(&attributes) == 0);
  CHECK(pthread_attr_setstacksize(&attributes, kExpressionFuzzStackBytes) == 0);
  pthread_t thread;
  CHECK(pthread_create(&thread, &attributes, &WalkOnSmallStack, &text) == 0);
  CHECK(pthread_join(thread, nullptr) == 0);
  pthread_attr_destroy(&attributes);
  return 0;
}
