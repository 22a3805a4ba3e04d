// Nodes of the expression tree that the tree walker builds from a parsed expression text. So far
// this holds the operator enumerations of the binary and unary nodes, which the operator
// evaluators share with the tree; their numbering is fixed (the binary evaluator groups the
// binary operators by range).
#ifndef ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_H_
#define ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_H_

#include <cstdint>

namespace zuraradi::zuvo {

class BinaryJavaExpression {
 public:
  enum class Type : uint8_t {
    // arithmetic
    Add = 0,  // +
    Sub = 1,  // -
    Mul = 2,  // *
    Div = 3,  // /
    Mod = 4,  // %
    // conditional
    ConditionalAnd = 5,  // &&
    ConditionalOr = 6,   // ||
    Eq = 7,              // ==
    Ne = 8,              // !=
    Le = 9,              // <=
    Ge = 10,             // >=
    Lt = 11,             // <
    Gt = 12,             // >
    // bitwise
    BitwiseAnd = 13,  // &
    BitwiseOr = 14,   // |
    BitwiseXor = 15,  // ^
    // shift
    ShiftLeft = 16,    // <<
    ShiftRightS = 17,  // >>
    ShiftRightU = 18,  // >>>
  };
};

class UnaryJavaExpression {
 public:
  enum class Type : uint8_t {
    Plus = 0,               // +
    Minus = 1,              // -
    BitwiseComplement = 2,  // ~
    LogicalComplement = 3,  // !
  };
};

}  // namespace zuraradi::zuvo

#endif  // ZURARADI_ZUVO_DEBUGLETS_JAVA_JAVA_EXPRESSION_H_
