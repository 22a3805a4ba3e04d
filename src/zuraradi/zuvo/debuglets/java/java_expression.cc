/*
 * Implements the nodes of a parsed Java expression: literals turn source text into values, and
 * nodes print themselves in a concise or a fully marked form and compile themselves into
 * evaluators. Compilation runs bottom up: a node compiles its children first, hands back the first
 * child result that has no evaluator, and otherwise moves the children's evaluators into its own.
 * Nodes own their children through raw pointers and delete them. Whether a dotted name means a
 * class or a value stays open here; TryGetTypeName only supplies the candidate name to the field
 * and method evaluators.
 */
#include "zuraradi/zuvo/debuglets/java/java_expression.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <ios>
#include <iterator>
#include <locale.h>
#include <utility>

#include "core/log/log.h"
#include "zuraradi/zuvo/debuglets/java/array_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/binary_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/conditional_operator_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/field_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/identifier_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/instanceof_binary_expression_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/literal_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/method_call_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/string_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/type_cast_operator_evaluator.h"
#include "zuraradi/zuvo/debuglets/java/unary_expression_evaluator.h"

namespace zuraradi::zuvo {

namespace {

int JavaExpressionHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for a byte of the form 10xxxxxx. An index past the end gives false, so a sequence cut off
// by the end of the text is refused without reading beyond it.
bool LiteralUtf8Continues(const std::string& text, size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// Decodes one well-formed UTF-8 sequence at `at` into UTF-16 units (a surrogate pair above
// U+FFFF). The modified forms that JNI writes are accepted too: C0 80 for U+0000 and surrogates
// encoded on their own as three bytes. Returns the number of bytes read, 0 when the bytes at `at`
// are no such sequence.
size_t DecodeLiteralUtf8(const std::string& text, size_t at, std::vector<jchar>* units) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // This form needs its own test ahead of the general two-byte case, whose range starts at C2 and
  // so leaves out the overlong leads C0 and C1.
  if (lead == 0xC0 && at + 1 < text.size() && byte(at + 1) == 0x80) {
    units->push_back(0);
    return 2;
  }
  if (lead >= 0xC2 && lead <= 0xDF && LiteralUtf8Continues(text, at + 1)) {
    // Five bits of the lead and six of the next byte: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    units->push_back(static_cast<jchar>(((lead & 0x1F) << 6) | (byte(at + 1) & 0x3F)));
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF && LiteralUtf8Continues(text, at + 1) &&
      LiteralUtf8Continues(text, at + 2)) {
    if (lead == 0xE0 && byte(at + 1) < 0xA0) return 0;  // overlong
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. Values from D800 to DFFF are not filtered out,
    // which is how surrogates encoded on their own get through.
    units->push_back(static_cast<jchar>(((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) |
                                        (byte(at + 2) & 0x3F)));
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4 && LiteralUtf8Continues(text, at + 1) &&
      LiteralUtf8Continues(text, at + 2) && LiteralUtf8Continues(text, at + 3)) {
    if (lead == 0xF0 && byte(at + 1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(at + 1) > 0x8F) return 0;  // beyond U+10FFFF
    const uint32_t code = ((lead & 0x07u) << 18) | ((byte(at + 1) & 0x3Fu) << 12) |
                          ((byte(at + 2) & 0x3Fu) << 6) | (byte(at + 3) & 0x3Fu);
    // The ten high and ten low bits of the offset go into the two surrogates. For F0 9F 98 80 the
    // code is 0x1F600 and the offset 0xF600, which gives D83D and DE00.
    const uint32_t offset = code - 0x10000;
    units->push_back(static_cast<jchar>(0xD800 + (offset >> 10)));
    units->push_back(static_cast<jchar>(0xDC00 + (offset & 0x3FF)));
    return 4;
  }
  return 0;
}


// Printable ASCII other than quote, apostrophe and backslash as itself; every other unit as \u and
// four lowercase hexadecimal digits. The stream's formatting state is kept.
void PrintCharacter(std::ostream* os, jchar unit) {
  if (unit >= 0x20 && unit <= 0x7E && unit != '"' && unit != '\'' && unit != '\\') {
    *os << static_cast<char>(unit);
    return;
  }
  // setw lasts for one output only, but hex, the letter case and the fill character stay set on
  // the stream. Without restoring them, a number printed later to the same stream would come out
  // in hexadecimal.
  const std::ios_base::fmtflags flags = os->flags();
  const char fill = os->fill();
  *os << "\\u" << std::hex << std::nouppercase << std::setw(4) << std::setfill('0')
      << static_cast<unsigned>(unit);
  os->flags(flags);
  os->fill(fill);
}

// Lets a tree with an absent child still be printed, with a marker in the child's place.
void PrintJavaExpressionChild(std::ostream* os, JavaExpression* child, bool concise) {
  if (child == nullptr) {
    *os << "<NULL>";
  } else {
    child->Print(os, concise);
  }
}

// The text of an operator outside the tables, which the walker gives after a node it does not know.
constexpr char kUnknownNodeOperatorText[] = "<?>";

// The enum value is the index, so the table must follow the order of BinaryJavaExpression::Type; a
// type added or moved there needs the same change here. A value outside the table gives the
// placeholder text instead of reading past the end.
const char* BinaryNodeOperatorText(BinaryJavaExpression::Type type) {
  static const char* const kTexts[] = {"+",  "-", "*", "/", "%", "&&", "||", "==", "!=", "<=",
                                       ">=", "<", ">", "&", "|", "^",  "<<", ">>", ">>>"};
  const auto index = static_cast<size_t>(type);
  return index < std::size(kTexts) ? kTexts[index] : kUnknownNodeOperatorText;
}

// Indexed like the binary table, and so bound to the order of UnaryJavaExpression::Type.
const char* UnaryNodeOperatorText(UnaryJavaExpression::Type type) {
  static const char* const kTexts[] = {"+", "-", "~", "!"};
  const auto index = static_cast<size_t>(type);
  return index < std::size(kTexts) ? kTexts[index] : kUnknownNodeOperatorText;
}

// Wraps a finished evaluator as a successful result. Parents test only whether the evaluator is
// null, so a result built here from a non-null one counts as success.
CompiledExpression NodeEvaluatorResult(std::unique_ptr<ExpressionEvaluator> evaluator) {
  CompiledExpression result;
  result.evaluator = std::move(evaluator);
  return result;
}

CompiledExpression LiteralNodeResult(JVariant value, JType type) {
  return NodeEvaluatorResult(
      std::make_unique<LiteralEvaluator>(std::move(value), JSignature{type, ""}));
}

}  // namespace

// Walks the text once and appends UTF-16 units. Malformed input never fails: bytes that fit no
// rule are kept as units of their own, and each turn of the loop consumes at least one byte.
std::vector<jchar> UnescapeJavaString(const std::string& text) {
  std::vector<jchar> units;
  if (text.empty()) return units;
  // The byte count is an upper bound for the units: sequences of two or three bytes yield one unit
  // and those of four yield two.
  units.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t read = DecodeLiteralUtf8(text, i, &units);
      if (read == 0) {
        // A byte that starts no valid sequence becomes the unit of the same value, and decoding
        // resumes at the very next byte.
        units.push_back(c);
        ++i;
      } else {
        i += read;
      }
      continue;
    }
    // A backslash that is the last byte has nothing to escape and is kept as it is; this test also
    // makes the read of text[i + 1] below valid.
    if (c != '\\' || i + 1 == text.size()) {
      units.push_back(c);
      ++i;
      continue;
    }
    const char next = text[i + 1];
    switch (next) {
      case '"':
      case '\'':
      case '\\':
        units.push_back(static_cast<jchar>(next));
        i += 2;
        continue;
      case 'b':
        units.push_back(8);
        i += 2;
        continue;
      case 'f':
        units.push_back(12);
        i += 2;
        continue;
      case 'n':
        units.push_back(10);
        i += 2;
        continue;
      case 'r':
        units.push_back(13);
        i += 2;
        continue;
      case 't':
        units.push_back(9);
        i += 2;
        continue;
      default:
        break;
    }
    if (next >= '0' && next <= '7') {
      // Three digits are allowed only after a first digit of 0 to 3, which keeps the value within
      // 255. So \377 is one unit of 255, while \400 is \40, a space (32), followed by the
      // character 0.
      const size_t most = next <= '3' ? 3 : 2;
      size_t end = i + 1;
      int value = 0;
      while (end < text.size() && end < i + 1 + most && text[end] >= '0' && text[end] <= '7') {
        value = value * 8 + (text[end] - '0');
        ++end;
      }
      units.push_back(static_cast<jchar>(value));
      i = end;
      continue;
    }
    // The escape takes six bytes, the backslash, the u and four digits, and all of them must lie
    // within the text.
    if (next == 'u' && i + 6 <= text.size()) {
      int value = 0;
      bool hex = true;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const int digit = JavaExpressionHexDigit(text[k]);
        hex = hex && digit >= 0;
        // A bad digit adds -1 here, but hex is then false for good and the value is dropped.
        value = value * 16 + digit;
      }
      if (hex) {
        units.push_back(static_cast<jchar>(value));
        i += 6;
        continue;
      }
    }
    units.push_back('\\');
    ++i;
  }
  return units;
}

// Takes ownership of the three nodes, which the destructor deletes; the caller must not delete
// them or hand them to another node.
ConditionalJavaExpression::ConditionalJavaExpression(JavaExpression* condition,
                                                     JavaExpression* if_true,
                                                     JavaExpression* if_false)
    : condition_(condition), if_true_(if_true), if_false_(if_false) {}

ConditionalJavaExpression::~ConditionalJavaExpression() {
  delete condition_;
  delete if_true_;
  delete if_false_;
}

void ConditionalJavaExpression::Print(std::ostream* os, bool concise) {
  if (!concise) *os << "(";
  PrintJavaExpressionChild(os, condition_, concise);
  *os << " ? ";
  PrintJavaExpressionChild(os, if_true_, concise);
  *os << " : ";
  PrintJavaExpressionChild(os, if_false_, concise);
  if (!concise) *os << ")";
}

// The result of a child that failed is returned unchanged, so whatever it reports reaches the
// caller. Both branches are compiled whichever one the condition will pick, so a failure in either
// rejects the whole expression.
CompiledExpression ConditionalJavaExpression::CreateEvaluator() {
  CompiledExpression condition = condition_->CreateEvaluator();
  if (condition.evaluator == nullptr) return condition;
  CompiledExpression if_true = if_true_->CreateEvaluator();
  if (if_true.evaluator == nullptr) return if_true;
  CompiledExpression if_false = if_false_->CreateEvaluator();
  if (if_false.evaluator == nullptr) return if_false;
  return NodeEvaluatorResult(std::make_unique<ConditionalOperatorEvaluator>(
      std::move(condition.evaluator), std::move(if_true.evaluator), std::move(if_false.evaluator)));
}

BinaryJavaExpression::BinaryJavaExpression(Type type, JavaExpression* left, JavaExpression* right)
    : type_(type), left_(left), right_(right) {}

BinaryJavaExpression::~BinaryJavaExpression() {
  delete left_;
  delete right_;
}

void BinaryJavaExpression::Print(std::ostream* os, bool concise) {
  // Only the full form shows the grouping: a product whose left side is the sum a + b prints as
  // (('a' + 'b') * 'c'), but concisely as a + b * c.
  if (!concise) *os << "(";
  PrintJavaExpressionChild(os, left_, concise);
  *os << " " << BinaryNodeOperatorText(type_) << " ";
  PrintJavaExpressionChild(os, right_, concise);
  if (!concise) *os << ")";
}

// The left operand is compiled first, so when both sides fail it is the left one's result that is
// returned.
CompiledExpression BinaryJavaExpression::CreateEvaluator() {
  CompiledExpression left = left_->CreateEvaluator();
  if (left.evaluator == nullptr) return left;
  CompiledExpression right = right_->CreateEvaluator();
  if (right.evaluator == nullptr) return right;
  return NodeEvaluatorResult(std::make_unique<BinaryExpressionEvaluator>(
      type_, std::move(left.evaluator), std::move(right.evaluator)));
}

InstanceofBinaryJavaExpression::InstanceofBinaryJavaExpression(JavaExpression* source,
                                                               std::string reference_type)
    : source_(source), reference_type_(std::move(reference_type)) {}

InstanceofBinaryJavaExpression::~InstanceofBinaryJavaExpression() { delete source_; }

void InstanceofBinaryJavaExpression::Print(std::ostream* os, bool concise) {
  if (!concise) *os << "(";
  PrintJavaExpressionChild(os, source_, concise);
  *os << " instanceof " << reference_type_;
  if (!concise) *os << ")";
}

// The type stays a plain name at this stage and is passed to the evaluator as text; only the
// source expression is compiled.
CompiledExpression InstanceofBinaryJavaExpression::CreateEvaluator() {
  CompiledExpression source = source_->CreateEvaluator();
  if (source.evaluator == nullptr) return source;
  return NodeEvaluatorResult(std::make_unique<InstanceofBinaryExpressionEvaluator>(
      std::move(source.evaluator), reference_type_));
}

UnaryJavaExpression::UnaryJavaExpression(Type type, JavaExpression* operand)
    : type_(type), operand_(operand) {}

UnaryJavaExpression::~UnaryJavaExpression() { delete operand_; }

void UnaryJavaExpression::Print(std::ostream* os, bool concise) {
  *os << UnaryNodeOperatorText(type_);
  PrintJavaExpressionChild(os, operand_, concise);
}

CompiledExpression UnaryJavaExpression::CreateEvaluator() {
  CompiledExpression operand = operand_->CreateEvaluator();
  if (operand.evaluator == nullptr) return operand;
  return NodeEvaluatorResult(
      std::make_unique<UnaryExpressionEvaluator>(type_, std::move(operand.evaluator)));
}

bool JavaIntLiteral::ParseString(const std::string& text, int base) {
  // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a valid number fail.
  errno = 0;
  char* end = nullptr;
  value_ = std::strtoll(text.c_str(), &end, base);
  if (errno == ERANGE) {
    LOG(WARNING) << "Number " << text << " in base " << base << " could not be parsed";
    return false;
  }
  // The suffix must be recognized before the range check below, which it switches off: 2147483648
  // is refused as an int, while 2147483648L is accepted.
  if (*end == 'l' || *end == 'L') {
    is_long_ = true;
    ++end;
  }
  // Whatever follows the digits and the optional suffix makes the literal invalid, for example a
  // second L.
  if (*end != '\0') {
    LOG(WARNING) << "Unexpected trailing characters after number parser: " << text;
    return false;
  }
  if (!is_long_ && (value_ < INT32_MIN || value_ > INT32_MAX)) {
    LOG(WARNING) << "Number can't be represented as jint: " << text;
    return false;
  }
  return true;
}

// The int 5 prints as <int>5 in full and 5 concisely, the long 5 as <long>5L and 5L.
void JavaIntLiteral::Print(std::ostream* os, bool concise) {
  if (!concise) *os << (is_long_ ? "<long>" : "<int>");
  *os << value_;
  if (is_long_) *os << "L";
}

CompiledExpression JavaIntLiteral::CreateEvaluator() {
  if (is_long_) return LiteralNodeResult(JVariant::Long(value_), JType::Long);
  // The cast loses nothing, because ParseString accepts a value without the long suffix only when
  // it fits 32 bits.
  return LiteralNodeResult(JVariant::Int(static_cast<jint>(value_)), JType::Int);
}

bool JavaFloatLiteral::ParseString(const std::string& text) {
  // Java's digits whatever the process's locale (the JVM takes the environment's, whose decimal
  // separator may be a comma), and a float literal rounded once, straight to the nearest float.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  value_ = strtod_l(text.c_str(), &end, c_locale);
  // strtod_l stops at the suffix, so end points at it. The second parse for F sets end to the same
  // place again, which is why the step past the suffix comes after it.
  if (*end == 'F' || *end == 'f') {
    is_double_ = false;
    value_ = strtof_l(text.c_str(), &end, c_locale);
    ++end;
  } else if (*end == 'D' || *end == 'd') {
    ++end;
  }
  // Text left after the number and its one optional suffix makes the literal invalid, as in 1.5x
  // or 1.5FF.
  return *end == '\0';
}

// The digits follow the stream's precision, so the text may be shorter than the value: with the
// default of six, 3.14159265 prints as 3.14159.
void JavaFloatLiteral::Print(std::ostream* os, bool concise) {
  if (!concise) *os << (is_double_ ? "<double>" : "<float>");
  *os << value_;
  if (!is_double_) *os << "F";
}

CompiledExpression JavaFloatLiteral::CreateEvaluator() {
  if (is_double_) return LiteralNodeResult(JVariant::Double(value_), JType::Double);
  // A float literal was already rounded to a float when parsed, and a float survives widening to
  // double exactly, so this cast brings back the same value.
  return LiteralNodeResult(JVariant::Float(static_cast<jfloat>(value_)), JType::Float);
}

bool JavaCharLiteral::ParseString(const std::string& text) {
  const std::vector<jchar> units = UnescapeJavaString(text);
  // A Java char is one UTF-16 unit. An escape such as \n passes, while an empty literal and a
  // character above U+FFFF, which takes two units, are refused.
  if (units.size() != 1) return false;
  value_ = units[0];
  return true;
}

void JavaCharLiteral::Print(std::ostream* os, bool concise) {
  *os << (concise ? "'" : "<char>'");
  PrintCharacter(os, value_);
  *os << "'";
}

CompiledExpression JavaCharLiteral::CreateEvaluator() {
  return LiteralNodeResult(JVariant::Char(value_), JType::Char);
}

// Succeeds for any text, since UnescapeJavaString keeps what it cannot decode.
bool JavaStringLiteral::ParseString(const std::string& text) {
  value_ = UnescapeJavaString(text);
  return true;
}

void JavaStringLiteral::Print(std::ostream* os, bool) {
  *os << '"';
  for (const jchar unit : value_) PrintCharacter(os, unit);
  *os << '"';
}

CompiledExpression JavaStringLiteral::CreateEvaluator() {
  return NodeEvaluatorResult(std::make_unique<StringEvaluator>(value_));
}

void JavaBooleanLiteral::Print(std::ostream* os, bool) { *os << (value_ ? "true" : "false"); }

CompiledExpression JavaBooleanLiteral::CreateEvaluator() {
  return LiteralNodeResult(JVariant::Boolean(value_), JType::Boolean);
}

void JavaNullLiteral::Print(std::ostream* os, bool) { *os << "null"; }

// null has no class of its own, so it is typed simply as an object.
CompiledExpression JavaNullLiteral::CreateEvaluator() {
  return LiteralNodeResult(JVariant::Null(), JType::Object);
}

void JavaIdentifier::Print(std::ostream* os, bool concise) {
  if (concise) {
    *os << identifier_;
  } else {
    *os << "'" << identifier_ << "'";
  }
}

// Any identifier may turn out to be a class or the first part of a package name, so it always
// offers its text; member selectors extend it with their own parts.
bool JavaIdentifier::TryGetTypeName(std::string* name) const {
  *name = identifier_;
  return true;
}

// The name is not looked up here, so an unknown identifier still compiles at this step. This lets
// the leading parts of a qualified class name pass as sources of a selector.
CompiledExpression JavaIdentifier::CreateEvaluator() {
  return NodeEvaluatorResult(std::make_unique<IdentifierEvaluator>(identifier_));
}

TypeCastJavaExpression::TypeCastJavaExpression(std::string type, JavaExpression* source)
    : type_(std::move(type)), source_(source) {}

TypeCastJavaExpression::~TypeCastJavaExpression() { delete source_; }

// A cast of a to T prints as (T) a concisely and as cast<T>('a') in full.
void TypeCastJavaExpression::Print(std::ostream* os, bool concise) {
  if (concise) {
    *os << "(" << type_ << ") ";
    PrintJavaExpressionChild(os, source_, concise);
  } else {
    *os << "cast<" << type_ << ">(";
    PrintJavaExpressionChild(os, source_, concise);
    *os << ")";
  }
}

CompiledExpression TypeCastJavaExpression::CreateEvaluator() {
  CompiledExpression source = source_->CreateEvaluator();
  if (source.evaluator == nullptr) return source;
  return NodeEvaluatorResult(
      std::make_unique<TypeCastOperatorEvaluator>(std::move(source.evaluator), type_));
}

JavaExpressionSelector::~JavaExpressionSelector() { delete source_; }

// Takes ownership of the new source and deletes the one held before, so pointers to the earlier
// node are invalid afterwards.
void JavaExpressionSelector::set_source(JavaExpression* source) {
  delete source_;
  source_ = source;
}

JavaExpressionIndexSelector::~JavaExpressionIndexSelector() { delete index_; }

void JavaExpressionIndexSelector::Print(std::ostream* os, bool concise) {
  PrintJavaExpressionChild(os, source_, concise);
  *os << "[";
  PrintJavaExpressionChild(os, index_, concise);
  *os << "]";
}

// The array is compiled before the index, so its failure is the one returned when both fail.
CompiledExpression JavaExpressionIndexSelector::CreateEvaluator() {
  CompiledExpression source = source_->CreateEvaluator();
  if (source.evaluator == nullptr) return source;
  CompiledExpression index = index_->CreateEvaluator();
  if (index.evaluator == nullptr) return index;
  return NodeEvaluatorResult(std::make_unique<ArrayExpressionEvaluator>(
      std::move(source.evaluator), std::move(index.evaluator)));
}

void JavaExpressionMemberSelector::Print(std::ostream* os, bool concise) {
  PrintJavaExpressionChild(os, source_, concise);
  *os << "." << member_;
}

// Builds the name from the left by recursion: for java.lang.Math the sources give java, then
// java.lang, and this node adds Math. One part that cannot be a type name makes the whole chain
// fail, and name is then left untouched.
bool JavaExpressionMemberSelector::TryGetTypeName(std::string* name) const {
  std::string source_name;
  if (source_ == nullptr || !source_->TryGetTypeName(&source_name)) return false;
  *name = source_name + "." + member_;
  return true;
}

// Gives the evaluator every reading of the selector. For a.b.c these are the compiled a.b, the
// dotted name a.b.c, the possible class a.b and the member c.
CompiledExpression JavaExpressionMemberSelector::CreateEvaluator() {
  CompiledExpression source = source_->CreateEvaluator();
  if (source.evaluator == nullptr) return source;
  std::string possible_class_name;
  if (!source_->TryGetTypeName(&possible_class_name)) possible_class_name.clear();
  std::string dotted_name;
  // When the source cannot be a name, only the bare member name is left and the possible class
  // name is empty.
  if (!TryGetTypeName(&dotted_name)) dotted_name = member_;
  return NodeEvaluatorResult(std::make_unique<FieldEvaluator>(
      std::move(source.evaluator), dotted_name, possible_class_name, member_));
}

// Builds the list from its end: for f(a, b, c) the node for c comes first, then b is put before
// it, then a. The expressions are moved out of rest before it is deleted, so only the emptied
// holder goes away; callers must not use rest afterwards.
MethodArguments::MethodArguments(JavaExpression* first, MethodArguments* rest) {
  if (rest != nullptr) {
    expressions = std::move(rest->expressions);
    delete rest;
  }
  expressions.emplace_front(first);
}

MethodCallExpression::MethodCallExpression(std::string method, MethodArguments* arguments)
    : method_(std::move(method)), arguments_(arguments) {}

MethodCallExpression::~MethodCallExpression() { delete arguments_; }

// With source a and arguments 1 and 2, the call f prints as a.f(1, 2) concisely and as <call>(
// 'a'.f(<int>1, <int>2) ) in full.
void MethodCallExpression::Print(std::ostream* os, bool concise) {
  if (!concise) *os << "<call>( ";
  if (source_ != nullptr) {
    source_->Print(os, concise);
    *os << ".";
  }
  *os << method_ << "(";
  if (arguments_ == nullptr) {
    *os << "NULL";
  } else {
    bool first = true;
    for (const std::unique_ptr<JavaExpression>& argument : arguments_->expressions) {
      if (!first) *os << ", ";
      first = false;
      PrintJavaExpressionChild(os, argument.get(), concise);
    }
  }
  *os << ")";
  if (!concise) *os << " )";
}

// A call without a source passes on a null instance evaluator and an empty class name, which is
// how the evaluator can tell f() from a.f(). Otherwise it gets both the compiled source and, where
// there is one, the class name the source might stand for.
CompiledExpression MethodCallExpression::CreateEvaluator() {
  std::unique_ptr<ExpressionEvaluator> instance_source;
  std::string possible_class_name;
  if (source_ != nullptr) {
    CompiledExpression source = source_->CreateEvaluator();
    if (source.evaluator == nullptr) return source;
    instance_source = std::move(source.evaluator);
    // Having no type name is no failure: the source is then simply a value and not a candidate
    // class, so compilation goes on with an empty name.
    if (!source_->TryGetTypeName(&possible_class_name)) {
      VLOG(1) << "Couldn't retrieve type name, method: " << method_;
      possible_class_name.clear();
    }
  }
  std::vector<std::unique_ptr<ExpressionEvaluator>> arguments;
  // Arguments are compiled from left to right and keep that order; the first one that fails ends
  // the compilation, and the evaluators gathered so far are released on return.
  for (const std::unique_ptr<JavaExpression>& argument : arguments_->expressions) {
    CompiledExpression compiled = argument->CreateEvaluator();
    if (compiled.evaluator == nullptr) return compiled;
    arguments.push_back(std::move(compiled.evaluator));
  }
  return NodeEvaluatorResult(std::make_unique<MethodCallEvaluator>(
      method_, std::move(instance_source), possible_class_name, std::move(arguments)));
}

}  // namespace zuraradi::zuvo
