/*
 * Turns the syntax tree of a parsed expression into the tree of JavaExpression nodes that later
 * builds the evaluator. Walk first bounds the depth of the tree, then enters at statement, which
 * descends through expression and its helper rules. A rule receives its node by value and hands
 * back the node to continue with in retTree, so a caller must read retTree before it runs the next
 * rule. Failures travel in two ways: a recognition error is reported and cleared inside the rule
 * that met it, which then yields null or an empty name, while another kind of exception stays
 * pending and ends the callers too. The first message stored during a walk is the one that the
 * user gets.
 */
#include "zuraradi/zuvo/debuglets/java/java_expression_compiler.h"

#include <memory>
#include <utility>

#include "core/log/log.h"
#include "llk/exception_slot.h"
#include "zuraradi/zuvo/debuglets/java/compile_expression.h"
#include "zuraradi/zuvo/debuglets/java/expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/java_expression_parser.h"

namespace zuraradi::zuvo {

namespace {

// What the operator rules give after a node they do not know: no operator of the tables, so the
// node built around it refuses to compile.
constexpr auto kWalkerNoBinaryOperator = static_cast<BinaryJavaExpression::Type>(0xFF);
// The value fits the uint8_t behind both enums and lies beyond their last operators, 18 for binary
// and 3 for unary, so it cannot be mistaken for a real one.
constexpr auto kWalkerNoUnaryOperator = static_cast<UnaryJavaExpression::Type>(0xFF);

// Token types up to this one have a name; the table's entry for it is null.
constexpr int kWalkerTokenTableEnd = 73;

}  // namespace

// Returns a tree that the caller owns, or null with an error message set. The message is cleared
// at the start, so one compiler object can walk several trees in turn without keeping an old
// message.
JavaExpression* JavaExpressionCompiler::Walk(const llk::RefAST& tree) {
  error_message_ = FormatMessageModel();
  // This has to come before the rules: they recurse once per tree level and have no limit of their
  // own, so a very deep tree could exhaust the stack.
  if (!VerifyMaxDepth(tree, kMaxTreeDepth)) {
    LOG(WARNING) << "The parsed expression tree is too deep";
    SetErrorMessage(UserMessage(ExpressionTreeTooDeep));
    return nullptr;
  }
  JavaExpression* result = statement(tree);
  if (result != nullptr) return result;
  // This general message takes effect only if no rule left a more precise one. After a refused
  // number, for example, the text naming that literal stays.
  SetErrorMessage(UserMessage(ExpressionParserError));
  return nullptr;
}

// Accepts a tree of at most max_depth levels, the root being level one. With max_depth 1 a lone
// node passes, but a node with a child fails, because the child is checked with 0. The recursion
// itself therefore never goes deeper than the limit.
bool JavaExpressionCompiler::VerifyMaxDepth(const llk::RefAST& node, int max_depth) {
  if (max_depth == 0) return false;
  if (!node) return true;
  // Siblings share a level, so width costs nothing here. Call arguments do add depth, because the
  // list after an argument is nested in its EXPRESSION_LIST: in f(a, b, c) the call is level 1,
  // the lists are levels 2 to 4 and c is level 5.
  for (llk::RefAST child = node->getFirstChild(); child; child = child->getNextSibling()) {
    if (!VerifyMaxDepth(child, max_depth - 1)) return false;
  }
  return true;
}

// The first message wins, since the innermost failure is met first and knows the most. An empty
// format counts as no message, so a message stored with one would be replaced by the next.
void JavaExpressionCompiler::SetErrorMessage(FormatMessageModel message) {
  if (!error_message_.format.empty()) return;
  error_message_ = std::move(message);
}

// The range check comes before the lookup because t indexes the table directly. Null stands for a
// type without a name, both outside the range and at the end entry.
const char* JavaExpressionCompiler::getTokenName(int t) const {
  if (t < 0 || t > kWalkerTokenTableEnd) return nullptr;
  return JavaExpressionTokenNames()[t];
}

// Gives the index of the null end entry, which equals the number of types before it, 0 to 72.
int JavaExpressionCompiler::getNumTokens() const { return kWalkerTokenTableEnd; }

void JavaExpressionCompiler::reportError(const llk::RecognitionException& e) {
  reportError(e.getMessage());
}

void JavaExpressionCompiler::reportError(const std::string& s) {
  LOG(ERROR) << "Internal parser error: " << s;
}

// Handles a recognition error and returns true; an exception of another kind is left pending and
// retTree untouched, which is how it reaches the callers. `t` is the node where the rule stood
// when it failed, which may be a child of the node it was called with.
bool JavaExpressionCompiler::Recover(llk::RefAST t) {
  auto* recognition = llk::KindCast<llk::RecognitionException>(ActiveException());
  if (recognition == nullptr) return false;
  // The report reads the exception, so it has to come before the slot is cleared.
  reportError(*recognition);
  ClearException();
  if (t) t = t->getNextSibling();
  // Stepping over the failed node lets the caller continue with what follows it; with no node
  // left, retTree becomes null.
  retTree = t;
  return true;
}

// Each rule runs its alternative in a block that it leaves on the first failure. A sub-rule
// recovers from its own recognition errors, so what is pending after it is of another kind and
// ends the rule at once; the rule's own failed matches are recovered from at its end.
#define ZUVO_WALKER_CALL(call) \
  call;                        \
  if (ActiveException() != nullptr) break;

// Root rule: a STATEMENT node whose first child is the expression. Its result is null if any part
// below could not be built, because a null operand makes the enclosing node null as well.
JavaExpression* JavaExpressionCompiler::statement(llk::RefAST t) {
  std::unique_ptr<JavaExpression> result;
  // The body runs once; the loop exists so that the break in ZUVO_WALKER_CALL has something to
  // leave. A further loop or switch around such a call would catch the break itself, and the
  // statements after it would still run.
  do {
    const llk::RefAST subtree = t;
    ZUVO_WALKER_CALL(match(t, STATEMENT))
    t = t->getFirstChild();
    ZUVO_WALKER_CALL(result.reset(expression(t)))
    t = subtree->getNextSibling();
  } while (false);
  return FinishRule(t, result);
}

// Builds the node for one literal token, or returns null after a report. It raises no exception,
// so callers must test the result. The token type chosen by the lexer decides the form, not the
// look of the text.
JavaExpression* JavaExpressionCompiler::Literal(const llk::RefAST& t) {
  const std::string text = t->getText();
  const int type = t->getType();
  if (type == LITERAL_null) return new JavaNullLiteral();
  if (type == LITERAL_true || type == LITERAL_false) {
    return new JavaBooleanLiteral(type == LITERAL_true ? 1 : 0);
  }
  if (type == FP_NUMERIC_LITERAL) {
    auto literal = std::make_unique<JavaFloatLiteral>();
    if (literal->ParseString(text)) return literal.release();
    reportError("Floating point literal could not be parsed");
    SetErrorMessage(FormatMessageModel{BadNumericLiteral, {text}});
    return nullptr;
  }
  if (type == CharacterLiteral) {
    auto literal = std::make_unique<JavaCharLiteral>();
    if (literal->ParseString(text)) return literal.release();
    // No message is stored for the user here, so a character literal such as one holding two units
    // ends in the general parser error.
    reportError("Invalid character");
    return nullptr;
  }
  if (type == StringLiteral) {
    auto literal = std::make_unique<JavaStringLiteral>();
    if (literal->ParseString(text)) return literal.release();
    reportError("Invalid string");
    return nullptr;
  }
  struct IntegerForm {
    int type;
    int base;
    const char* refusal;
  };
  // The base follows from the token type, while the text keeps its prefix and suffix: 0x1F is read
  // in base 16 as 31, and 017 in base 8 as 15.
  static constexpr IntegerForm kIntegerForms[] = {
      {HEX_NUMERIC_LITERAL, 16, "Hex integer literal could not be parsed"},
      {OCT_NUMERIC_LITERAL, 8, "Octal integer literal could not be parsed"},
      {DEC_NUMERIC_LITERAL, 10, "Decimal integer literal could not be parsed"},
  };
  for (const IntegerForm& form : kIntegerForms) {
    if (form.type != type) continue;
    auto literal = std::make_unique<JavaIntLiteral>();
    if (literal->ParseString(text, form.base)) return literal.release();
    reportError(form.refusal);
    SetErrorMessage(FormatMessageModel{BadNumericLiteral, {text}});
    return nullptr;
  }
  // Reached for a token type that has no literal form above.
  return nullptr;
}

// Builds the node for one expression of any kind, calling itself for the operands. The node is
// kept in `subtree` because `t` wanders through the children, and the next sibling has to be taken
// from the node itself.
JavaExpression* JavaExpressionCompiler::expression(llk::RefAST t) {
  std::unique_ptr<JavaExpression> result;
  // The null node is replaced by a placeholder that can be asked for its type. A missing operand
  // thus ends in the default case as a recognition error instead of a null dereference.
  if (!t) t = ASTNULL;
  do {
    const llk::RefAST subtree = t;
    switch (t->getType()) {
      // The children stand in source order: left operand, operator, right operand. For a + b they
      // are a, ADD and b.
      case BINARY_EXPRESSION: {
        ZUVO_WALKER_CALL(match(t, BINARY_EXPRESSION))
        t = t->getFirstChild();
        std::unique_ptr<JavaExpression> left;
        ZUVO_WALKER_CALL(left.reset(expression(t)))
        t = retTree;
        BinaryJavaExpression::Type type = kWalkerNoBinaryOperator;
        ZUVO_WALKER_CALL(type = binary_expression_token(t))
        t = retTree;
        std::unique_ptr<JavaExpression> right;
        ZUVO_WALKER_CALL(right.reset(expression(t)))
        t = subtree->getNextSibling();
        // An operand that failed has already cleared its own exception, so the macro does not
        // notice and the null must be tested here. Testing after both were walked lets errors in
        // both be reported, and the operand that did succeed is freed by its unique_ptr.
        if (left == nullptr || right == nullptr) {
          reportError("NULL argument in binary expression");
          break;
        }
        result = std::make_unique<BinaryJavaExpression>(type, left.release(), right.release());
        break;
      }
      // The right side is a type name and not an expression, so it is kept as text in the node.
      case INSTANCEOF_BINARY_EXPRESSION: {
        ZUVO_WALKER_CALL(match(t, INSTANCEOF_BINARY_EXPRESSION))
        t = t->getFirstChild();
        std::unique_ptr<JavaExpression> source;
        ZUVO_WALKER_CALL(source.reset(expression(t)))
        t = retTree;
        ZUVO_WALKER_CALL(match(t, LITERAL_instanceof))
        t = t->getNextSibling();
        std::string reference_type;
        ZUVO_WALKER_CALL(reference_type = type_name(t))
        t = subtree->getNextSibling();
        if (source == nullptr) {
          reportError("NULL argument in instanceof binary expression");
          break;
        }
        result = std::make_unique<InstanceofBinaryJavaExpression>(source.release(),
                                                                  std::move(reference_type));
        break;
      }
      case UNARY_EXPRESSION: {
        ZUVO_WALKER_CALL(match(t, UNARY_EXPRESSION))
        t = t->getFirstChild();
        UnaryJavaExpression::Type type = kWalkerNoUnaryOperator;
        ZUVO_WALKER_CALL(type = unary_expression_token(t))
        t = retTree;
        std::unique_ptr<JavaExpression> operand;
        ZUVO_WALKER_CALL(operand.reset(expression(t)))
        t = subtree->getNextSibling();
        if (operand == nullptr) {
          reportError("NULL argument in unary expression");
          break;
        }
        result = std::make_unique<UnaryJavaExpression>(type, operand.release());
        break;
      }
      // Parentheses yield no node of their own, since grouping is already in the shape of the
      // tree. A null from inside is passed on without a further report.
      case PARENTHESES_EXPRESSION: {
        ZUVO_WALKER_CALL(match(t, PARENTHESES_EXPRESSION))
        t = t->getFirstChild();
        ZUVO_WALKER_CALL(result.reset(expression(t)))
        t = subtree->getNextSibling();
        break;
      }
      case TYPE_CAST: {
        ZUVO_WALKER_CALL(match(t, TYPE_CAST))
        t = t->getFirstChild();
        std::string type;
        ZUVO_WALKER_CALL(type = type_name(t))
        t = retTree;
        std::unique_ptr<JavaExpression> source;
        ZUVO_WALKER_CALL(source.reset(expression(t)))
        t = subtree->getNextSibling();
        if (source == nullptr) {
          reportError("NULL source in type cast expression");
          break;
        }
        result = std::make_unique<TypeCastJavaExpression>(std::move(type), source.release());
        break;
      }
      // One source expression followed by one selector. In a.b[0] the source of [0] is itself a
      // PRIMARY_SELECTOR for a.b, so a chain nests to the left.
      case PRIMARY_SELECTOR: {
        ZUVO_WALKER_CALL(match(t, PRIMARY_SELECTOR))
        t = t->getFirstChild();
        std::unique_ptr<JavaExpression> source;
        ZUVO_WALKER_CALL(source.reset(expression(t)))
        t = retTree;
        std::unique_ptr<JavaExpressionSelector> applied;
        ZUVO_WALKER_CALL(applied.reset(selector(t)))
        t = subtree->getNextSibling();
        if (source == nullptr || applied == nullptr) {
          reportError("PRIMARY_SELECTED inner expressions failed to compile");
          break;
        }
        // The selector was built without a source, since its rule sees just the postfix part. It
        // is attached once both parts are known to exist, and the selector then owns it.
        applied->set_source(source.release());
        result = std::move(applied);
        break;
      }
      // A call at this place has no source, so its method is looked up on the current object or
      // class. A call after a dot is built in dotSelector.
      case METHOD_CALL: {
        ZUVO_WALKER_CALL(match(t, METHOD_CALL))
        t = t->getFirstChild();
        const llk::RefAST method = t;
        ZUVO_WALKER_CALL(match(t, Identifier))
        t = t->getNextSibling();
        MethodArguments* method_arguments = nullptr;
        ZUVO_WALKER_CALL(method_arguments = arguments(t))
        t = subtree->getNextSibling();
        // Null means that an argument failed. A call without arguments gives an empty list, which
        // is not null.
        if (method_arguments == nullptr) {
          reportError("NULL method arguments in expression METHOD_CALL");
          break;
        }
        result = std::make_unique<MethodCallExpression>(method->getText(), method_arguments);
        break;
      }
      // There are four children: condition, first value, a COLON node and second value. The COLON
      // carries no data but must be stepped over to reach the last one.
      case QUESTION: {
        ZUVO_WALKER_CALL(match(t, QUESTION))
        t = t->getFirstChild();
        std::unique_ptr<JavaExpression> condition;
        ZUVO_WALKER_CALL(condition.reset(expression(t)))
        t = retTree;
        std::unique_ptr<JavaExpression> if_true;
        ZUVO_WALKER_CALL(if_true.reset(expression(t)))
        t = retTree;
        ZUVO_WALKER_CALL(match(t, COLON))
        t = t->getNextSibling();
        std::unique_ptr<JavaExpression> if_false;
        ZUVO_WALKER_CALL(if_false.reset(expression(t)))
        t = subtree->getNextSibling();
        if (condition == nullptr || if_true == nullptr || if_false == nullptr) {
          reportError("NULL argument in conditional expression");
          break;
        }
        result = std::make_unique<ConditionalJavaExpression>(
            condition.release(), if_true.release(), if_false.release());
        break;
      }
      case LITERAL_null:
      case LITERAL_true:
      case LITERAL_false:
      case HEX_NUMERIC_LITERAL:
      case OCT_NUMERIC_LITERAL:
      case FP_NUMERIC_LITERAL:
      case DEC_NUMERIC_LITERAL:
      case CharacterLiteral:
      case StringLiteral: {
        const int type = t->getType();
        // Matching a node against its own type cannot mismatch; the case labels have already made
        // the choice.
        ZUVO_WALKER_CALL(match(t, type))
        t = t->getNextSibling();
        // `t` has moved on, so the literal is read from `subtree`. A refused literal leaves the
        // result null with no exception pending, and the enclosing rule discards its node for it.
        result.reset(Literal(subtree));
        break;
      }
      case Identifier: {
        ZUVO_WALKER_CALL(match(t, Identifier))
        t = t->getNextSibling();
        result = std::make_unique<JavaIdentifier>(subtree->getText());
        break;
      }
      default:
        // The exception is not thrown but put in the slot, so control runs on to the end of the
        // rule, where it is dealt with.
        SetException(new llk::NoViableAltException(t));
        break;
    }
  } while (false);
  return FinishRule(t, result);
}

// Maps the operator token between two operands to its operator. ADD and SUB also occur in the
// unary table with another meaning, so the rule called, and not the token, tells a - b from -b.
BinaryJavaExpression::Type JavaExpressionCompiler::binary_expression_token(llk::RefAST t) {
  using Op = BinaryJavaExpression::Type;
  static constexpr OperatorToken<Op> kOperators[] = {
      {ADD, Op::Add},
      {SUB, Op::Sub},
      {MUL, Op::Mul},
      {DIV, Op::Div},
      {MOD, Op::Mod},
      {AND, Op::ConditionalAnd},
      {OR, Op::ConditionalOr},
      {EQUAL, Op::Eq},
      {NOTEQUAL, Op::Ne},
      {CMP_LE, Op::Le},
      {CMP_GE, Op::Ge},
      {CMP_LT, Op::Lt},
      {CMP_GT, Op::Gt},
      {BITAND, Op::BitwiseAnd},
      {BITOR, Op::BitwiseOr},
      {CARET, Op::BitwiseXor},
      {SHIFT_LEFT, Op::ShiftLeft},
      {SHIFT_RIGHT_S, Op::ShiftRightS},
      {SHIFT_RIGHT_U, Op::ShiftRightU},
  };
  return MatchOperator(t, kOperators, kWalkerNoBinaryOperator);
}

UnaryJavaExpression::Type JavaExpressionCompiler::unary_expression_token(llk::RefAST t) {
  using Op = UnaryJavaExpression::Type;
  static constexpr OperatorToken<Op> kOperators[] = {
      {ADD, Op::Plus},
      {SUB, Op::Minus},
      {TILDE, Op::BitwiseComplement},
      {BANG, Op::LogicalComplement},
  };
  return MatchOperator(t, kOperators, kWalkerNoUnaryOperator);
}

// Joins nested TYPE_NAME nodes into a dotted name. For java.lang.String the innermost call gives
// String, the next lang.String and the outermost java.lang.String. An empty result means that no
// name was there or that it failed to match.
std::string JavaExpressionCompiler::type_name(llk::RefAST t) {
  std::string name;
  if (!t) t = ASTNULL;
  do {
    switch (t->getType()) {
      case TYPE_NAME: {
        const llk::RefAST subtree = t;
        ZUVO_WALKER_CALL(match(t, TYPE_NAME))
        t = t->getFirstChild();
        const llk::RefAST identifier = t;
        ZUVO_WALKER_CALL(match(t, Identifier))
        t = t->getNextSibling();
        std::string inner;
        ZUVO_WALKER_CALL(inner = type_name(t))
        t = subtree->getNextSibling();
        name = identifier->getText();
        // The innermost identifier has no name below it, so the empty text must not add a trailing
        // dot.
        if (!inner.empty()) name += "." + inner;
        break;
      }
      // The end of the children, or the operand that follows a cast's type: nothing to take.
      case NULL_TREE_LOOKAHEAD:
      // `t` is not advanced in these cases, so retTree still points at this node and the caller
      // can walk it as an expression.
      case BINARY_EXPRESSION:
      case INSTANCEOF_BINARY_EXPRESSION:
      case UNARY_EXPRESSION:
      case PARENTHESES_EXPRESSION:
      case TYPE_CAST:
      case PRIMARY_SELECTOR:
      case METHOD_CALL:
      case LITERAL_null:
      case LITERAL_true:
      case LITERAL_false:
      case HEX_NUMERIC_LITERAL:
      case OCT_NUMERIC_LITERAL:
      case FP_NUMERIC_LITERAL:
      case DEC_NUMERIC_LITERAL:
      case CharacterLiteral:
      case StringLiteral:
      case Identifier:
      case QUESTION:
        break;
      default:
        SetException(new llk::NoViableAltException(t));
        break;
    }
  } while (false);
  // The same ending as the other rules have, written out because the result is text and not an
  // owned node. If Recover leaves the exception pending, the caller's macro stops on it.
  if (ActiveException() != nullptr) {
    Recover(t);
    return "";
  }
  retTree = t;
  return name;
}

// Builds the postfix part of a PRIMARY_SELECTOR, an index or something after a dot. The result has
// no source yet; the caller attaches it.
JavaExpressionSelector* JavaExpressionCompiler::selector(llk::RefAST t) {
  std::unique_ptr<JavaExpressionSelector> result;
  if (!t) t = ASTNULL;
  do {
    const llk::RefAST subtree = t;
    switch (t->getType()) {
      case LBRACK: {
        ZUVO_WALKER_CALL(match(t, LBRACK))
        t = t->getFirstChild();
        std::unique_ptr<JavaExpression> index;
        ZUVO_WALKER_CALL(index.reset(expression(t)))
        t = retTree;
        // The closing bracket is a child after the index. If it is missing, the index already
        // built is freed as the block is left.
        ZUVO_WALKER_CALL(match(t, RBRACK))
        t = subtree->getNextSibling();
        if (index == nullptr) {
          reportError("Failed to parse index expression");
          break;
        }
        result = std::make_unique<JavaExpressionIndexSelector>(index.release());
        break;
      }
      case DOT_SELECTOR: {
        ZUVO_WALKER_CALL(match(t, DOT_SELECTOR))
        t = t->getFirstChild();
        ZUVO_WALKER_CALL(result.reset(dotSelector(t)))
        t = subtree->getNextSibling();
        // dotSelector may fail without leaving an exception, so the null is reported here before
        // it is passed up.
        if (result == nullptr) reportError("Failed to parse dot expression");
        break;
      }
      default:
        SetException(new llk::NoViableAltException(t));
        break;
    }
  } while (false);
  return FinishRule(t, result);
}

// Builds what follows a dot: a member or a method call. In a.b.c it is not settled here whether a
// is a variable or part of a type name; the member nodes keep the parts so that either reading
// stays possible.
JavaExpressionSelector* JavaExpressionCompiler::dotSelector(llk::RefAST t) {
  std::unique_ptr<JavaExpressionSelector> result;
  if (!t) t = ASTNULL;
  do {
    const llk::RefAST subtree = t;
    switch (t->getType()) {
      case Identifier: {
        ZUVO_WALKER_CALL(match(t, Identifier))
        t = t->getNextSibling();
        result = std::make_unique<JavaExpressionMemberSelector>(subtree->getText());
        break;
      }
      case METHOD_CALL: {
        ZUVO_WALKER_CALL(match(t, METHOD_CALL))
        t = t->getFirstChild();
        const llk::RefAST method = t;
        ZUVO_WALKER_CALL(match(t, Identifier))
        t = t->getNextSibling();
        MethodArguments* method_arguments = nullptr;
        ZUVO_WALKER_CALL(method_arguments = arguments(t))
        t = subtree->getNextSibling();
        if (method_arguments == nullptr) {
          reportError("NULL method arguments in dotSelector METHOD_CALL");
          break;
        }
        result = std::make_unique<MethodCallExpression>(method->getText(), method_arguments);
        break;
      }
      default:
        SetException(new llk::NoViableAltException(t));
        break;
    }
  } while (false);
  return FinishRule(t, result);
}

// Builds the argument list by recursion: the first argument, then the list of the rest put behind
// it. For f(a, b) the inner calls give an empty list and then [b], and the outer one gives [a, b].
MethodArguments* JavaExpressionCompiler::arguments(llk::RefAST t) {
  std::unique_ptr<MethodArguments> result;
  if (!t) t = ASTNULL;
  do {
    const llk::RefAST subtree = t;
    switch (t->getType()) {
      // No node means no more arguments. This serves both f() and the end of a longer list, and it
      // has to give an empty list because null is the sign of failure.
      case NULL_TREE_LOOKAHEAD:
        result = std::make_unique<MethodArguments>();
        break;
      case EXPRESSION_LIST: {
        ZUVO_WALKER_CALL(match(t, EXPRESSION_LIST))
        t = t->getFirstChild();
        std::unique_ptr<JavaExpression> first;
        ZUVO_WALKER_CALL(first.reset(expression(t)))
        t = retTree;
        std::unique_ptr<MethodArguments> rest;
        ZUVO_WALKER_CALL(rest.reset(arguments(t)))
        t = subtree->getNextSibling();
        // One failed argument drops the whole list, and the null then passes through the outer
        // lists to the call, so a call is never built with fewer arguments than were written.
        if (first == nullptr || rest == nullptr) {
          reportError("NULL method argument");
          break;
        }
        result = std::make_unique<MethodArguments>(first.release(), rest.release());
        break;
      }
      default:
        SetException(new llk::NoViableAltException(t));
        break;
    }
  } while (false);
  return FinishRule(t, result);
}

#undef ZUVO_WALKER_CALL

}  // namespace zuraradi::zuvo
