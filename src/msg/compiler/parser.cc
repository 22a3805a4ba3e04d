/*
 * Turns the text of a proto2 or proto3 schema into a FileModel tree by recursive descent with one
 * current token. ParseSchema builds a Parser, whose Parse loads the first token and picks a method
 * by the leading keyword; the nested methods do the same for their own blocks. A method that
 * returns false has already reported an error, and the loop that called it skips ahead and carries
 * on, so one bad statement does not end the parse. Comments hang on the token that follows them,
 * so leading ones are read before a statement's first token is consumed and trailing ones after
 * its last.
 */
#include "msg/compiler/parser.h"

#include <cstdint>
#include <utility>

#include "core/strings/numbers.h"
#include "core/strings/str_cat.h"

namespace msg::compiler {
namespace {

struct ScalarType {
  std::string_view name;
  int type;
};
constexpr ScalarType kScalarTypes[] = {
    {"double", kTypeDouble},     {"float", kTypeFloat},   {"int64", kTypeInt64},
    {"uint64", kTypeUint64},     {"int32", kTypeInt32},   {"fixed64", kTypeFixed64},
    {"fixed32", kTypeFixed32},   {"bool", kTypeBool},     {"string", kTypeString},
    {"bytes", kTypeBytes},       {"uint32", kTypeUint32}, {"sfixed32", kTypeSfixed32},
    {"sfixed64", kTypeSfixed64}, {"sint32", kTypeSint32}, {"sint64", kTypeSint64},
};

// Returns 0 for a name that is not in the table, and callers take 0 to mean a message or enum
// name, so no table entry may have type 0. The match is exact: ".int32" with its leading dot is
// not a scalar.
int ScalarTypeOf(std::string_view name) {
  for (const ScalarType& s : kScalarTypes) {
    if (s.name == name) return s.type;
  }
  return 0;
}

// Where a field is declared: it decides which labels and forms are allowed.
enum class FieldContext { kMessage, kOneof, kExtend };

// Most methods build a local model and append it to the tree only once the whole statement has
// been read, so a failed statement leaves nothing half built. Oneofs and extension ranges are
// stored earlier, for reasons given there.
class Parser {
 public:
  // Tokenizer errors are routed through Error as well, so they share its filter for repeated
  // positions. The lambda captures this, which ties the tokenizer to this very object: a Parser
  // must not be copied or moved.
  Parser(std::string_view text, const Tokenizer::ErrorFn& error)
      : error_(error),
        tokenizer_(text, [this](Position p, std::string e) { Error(p, std::move(e)); }) {}

  std::unique_ptr<FileModel> Parse(std::string_view name);

 private:
  // Compares only with the last reported position, not with all earlier ones.
  void Error(Position pos, std::string text) {
    // One error per position is enough; recovery would otherwise repeat it.
    if (pos.line == last_error_.line && pos.column == last_error_.column) return;
    last_error_ = pos;
    error_(pos, std::move(text));
  }
  void ErrorHere(std::string text) { Error(tok().begin, std::move(text)); }

  const Token& tok() const { return tokenizer_.current(); }
  bool AtEnd() const { return tok().type == TokenType::kEnd; }
  // The type check keeps a string literal whose text equals a keyword or symbol from matching.
  // Keywords are ordinary identifiers to the tokenizer; only the place where this is called makes
  // them special.
  bool LookingAt(std::string_view text) const {
    return (tok().type == TokenType::kIdentifier || tok().type == TokenType::kSymbol) &&
           tok().text == text;
  }
  void Next() { tokenizer_.Next(); }
  bool TryConsume(std::string_view text) {
    if (!LookingAt(text)) return false;
    Next();
    return true;
  }
  bool Consume(std::string_view text) {
    if (TryConsume(text)) return true;
    ErrorHere(core::StrCat("Expected \"", text, "\"."));
    return false;
  }
  // Takes any identifier, keywords included, so a field may be named "message" or "option". `what`
  // is only used to word the error.
  bool ConsumeIdentifier(std::string* out, std::string_view what) {
    if (tok().type != TokenType::kIdentifier) {
      ErrorHere(core::StrCat("Expected ", what, "."));
      return false;
    }
    out->assign(tok().text);
    Next();
    return true;
  }
  // Reads an integer whose magnitude is at most max, or max + 1 after a minus sign. With max
  // 2147483647, "-2147483648" is accepted and "2147483648" is not. On failure *out is left alone,
  // though a "-" may already have been consumed.
  bool ConsumeNumber(int64_t* out, bool allow_negative, int64_t max) {
    bool negative = allow_negative && TryConsume("-");
    if (tok().type != TokenType::kInteger) {
      ErrorHere("Expected integer.");
      return false;
    }
    uint64_t value = 0;
    // Base 0 takes the base from the literal's prefix, so 0x10 reads as 16 and 010 as 8.
    if (!core::numbers_internal::safe_strtou64_base(tok().text, &value, 0) ||
        value > static_cast<uint64_t>(max) + (negative ? 1 : 0)) {
      ErrorHere("Integer out of range.");
      return false;
    }
    *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    Next();
    return true;
  }
  // Joins adjacent literals into one value, so "ab" "cd" gives abcd. This relies on UnescapeString
  // appending to out, which is why out is cleared once before the loop. After a bad escape out may
  // hold the part read so far.
  bool ConsumeString(std::string* out) {
    if (tok().type != TokenType::kString) {
      ErrorHere("Expected string.");
      return false;
    }
    out->clear();
    while (tok().type == TokenType::kString) {
      if (!Tokenizer::UnescapeString(tok().text, out)) {
        ErrorHere("Invalid escape sequence in string literal.");
        return false;
      }
      Next();
    }
    return true;
  }
  bool ConsumeEndOfStatement() { return Consume(";"); }
  // Whether the token after the current one is the symbol `text`.
  bool NextIs(std::string_view text) const {
    Tokenizer copy = tokenizer_;  // views into the same input; errors repeat and are dropped
    copy.Next();
    return copy.current().type == TokenType::kSymbol && copy.current().text == text;
  }

  // Skips the rest of a bad statement: up to and including ';', or a whole braced block, or up to
  // (not including) the '}' that closes the enclosing block.
  void SkipStatement() {
    while (!AtEnd()) {
      if (TryConsume(";")) return;
      if (LookingAt("{")) {
        SkipBlock();
        return;
      }
      // The brace is left for the enclosing block's loop, which ends on it. Consuming it here
      // would make that block run on into the statements that follow it.
      if (LookingAt("}")) return;
      Next();
    }
  }
  // At a '{': skips to just past its matching '}', without recursion.
  void SkipBlock() {
    // The do-while lets the opening brace raise depth to 1 before the first test. For { a { b } c
    // } depth goes 1, 2, 1, 0. An unclosed block stops at the end of input.
    int depth = 0;
    do {
      if (LookingAt("{")) ++depth;
      if (LookingAt("}")) --depth;
      Next();
    } while (depth > 0 && !AtEnd());
  }

  // Ends at the last consumed token, so call it right after consuming the last token that belongs
  // to the span.
  Span SpanFrom(Position begin) const { return {begin, tokenizer_.previous().end}; }
  Comments TakeLeadingComments() const;
  void TakeTrailingComment(Comments* comments, int end_line) const;

  bool ParseSyntax(FileModel* file);
  bool ParseImport(FileModel* file);
  bool ParsePackage(FileModel* file);
  bool ParseOptionStatement(std::vector<OptionStatement>* options);
  bool ParseOption(OptionStatement* option);
  bool ParseOptionName(OptionStatement* option);
  bool ParseValue(TextValue* value, int depth);
  bool ParseAggregate(TextValue* value, int depth);
  bool ParseTextFieldValue(TextValue* value, int depth);
  bool ParseTypeName(std::string* out);
  bool ParseMessage(std::vector<std::unique_ptr<MessageModel>>* out, const MessageModel* parent);
  bool ParseMessageBlock(MessageModel* message, Comments* comments);
  bool ParseMessageStatement(MessageModel* message);
  bool ParseField(MessageModel* scope, std::vector<FieldModel>* out,
                  std::vector<std::unique_ptr<MessageModel>>* nested_out, int level,
                  FieldContext context, int oneof_index, const std::string& extendee);
  bool ParseFieldOptions(FieldModel* field);
  bool ParseOneof(MessageModel* message);
  bool ParseExtensions(MessageModel* message);
  bool ParseReserved(std::vector<RangeModel>* ranges, std::vector<std::string>* names,
                     bool inclusive_end);
  bool ParseExtend(MessageModel* scope, std::vector<FieldModel>* out,
                   std::vector<std::unique_ptr<MessageModel>>* nested_out, int level);
  bool ParseEnum(std::vector<std::unique_ptr<EnumModel>>* out);
  bool ParseEnumStatement(EnumModel* e);
  bool ParseService(FileModel* file);
  bool ParseMethod(ServiceModel* service);

  // A reference to the caller's callback, which must outlive the parser.
  const Tokenizer::ErrorFn& error_;
  Tokenizer tokenizer_;
  // Position of the latest reported error, which Error uses to drop repeats.
  Position last_error_;
  // The file being built, set by Parse. Models keep it as a back pointer, and ParseField reads its
  // syntax to choose the rules for labels and groups.
  FileModel* file_ = nullptr;
};

Comments Parser::TakeLeadingComments() const {
  Comments result;
  const std::vector<Comment>& all = tok().comments_before;
  // Before the first real token, the previous token is an empty kEnd at offset 0. The -1 then
  // means there is no previous line, so a comment at the top of the file is not mistaken for a
  // trailing one.
  int previous_line =
      tokenizer_.previous().type == TokenType::kEnd && tokenizer_.previous().end_offset == 0
          ? -1
          : tokenizer_.previous().end.line;
  std::vector<std::string> blocks;
  std::string block;
  int block_last_line = -10;
  bool have_block = false;
  for (const Comment& c : all) {
    if (c.first_line == previous_line) continue;  // the previous element's trailing comment
    if (have_block && c.first_line > block_last_line + 1) {
      blocks.push_back(std::move(block));
      block.clear();
    }
    block += c.text;
    block_last_line = c.last_line;
    have_block = true;
  }
  if (!have_block) return result;
  // The test is >= and not == so that a block comment on the token's own line also counts as
  // leading.
  if (block_last_line + 1 >= tok().begin.line) {
    result.leading = std::move(block);
    result.has_leading = true;
  } else {
    blocks.push_back(std::move(block));
  }
  result.detached = std::move(blocks);
  return result;
}

// Looks at the comments before the current token, so the statement's last token must be consumed
// and nothing beyond it. Only the first comment can qualify, and only if it starts on end_line;
// otherwise the fields are left as they were.
void Parser::TakeTrailingComment(Comments* comments, int end_line) const {
  const std::vector<Comment>& all = tok().comments_before;
  if (!all.empty() && all.front().first_line == end_line) {
    comments->trailing = all.front().text;
    comments->has_trailing = true;
  }
}

// Returns a model even when errors were reported, holding the statements that could be read.
std::unique_ptr<FileModel> Parser::Parse(std::string_view name) {
  auto file = std::make_unique<FileModel>();
  file_ = file.get();
  file->name.assign(name);
  // Loads the first token; the LookingAt calls below have nothing to test before this.
  Next();
  // Syntax is handled ahead of the loop because it is allowed only as the first statement. If it
  // fails, file->syntax may keep its initial value and the rest is parsed under that.
  if (LookingAt("syntax") || LookingAt("edition")) {
    if (!ParseSyntax(file.get())) SkipStatement();
  }
  while (!AtEnd()) {
    bool ok = true;
    if (TryConsume(";")) continue;
    if (LookingAt("import")) {
      ok = ParseImport(file.get());
    } else if (LookingAt("package")) {
      ok = ParsePackage(file.get());
    } else if (LookingAt("option")) {
      ok = ParseOptionStatement(&file->options);
    } else if (LookingAt("message")) {
      ok = ParseMessage(&file->messages, nullptr);
    } else if (LookingAt("enum")) {
      ok = ParseEnum(&file->enums);
    } else if (LookingAt("service")) {
      ok = ParseService(file.get());
    } else if (LookingAt("extend")) {
      // A group declared in a top-level extend block becomes a top-level message, hence
      // file->messages and level 1. The null scope marks its fields as declared outside any
      // message.
      ok = ParseExtend(nullptr, &file->extensions, &file->messages, 1);
    } else if (LookingAt("syntax") || LookingAt("edition")) {
      ErrorHere("Syntax must be the first statement of a file.");
      ok = false;
    } else if (LookingAt("}")) {
      ErrorHere("Unmatched \"}\".");
      // SkipStatement stops in front of a "}" without consuming it, so the stray brace has to be
      // passed here or the loop would never advance.
      Next();
      continue;
    } else {
      ErrorHere("Expected top-level statement (e.g. \"message\").");
      ok = false;
    }
    if (!ok) SkipStatement();
  }
  return file;
}

// The result stored in file->syntax steers the rest of the parse, since ParseField checks it for
// labels, required fields and groups.
bool Parser::ParseSyntax(FileModel* file) {
  Position begin = tok().begin;
  file->syntax_comments = TakeLeadingComments();
  if (LookingAt("edition")) {
    ErrorHere("Edition files are not supported; use syntax \"proto2\" or \"proto3\".");
    return false;
  }
  Next();
  if (!Consume("=")) return false;
  // Kept because ConsumeString moves past the literal, while an unknown syntax should be reported
  // at the literal itself.
  Position value_pos = tok().begin;
  std::string syntax;
  if (!ConsumeString(&syntax)) return false;
  if (syntax == "proto2") {
    file->syntax = 2;
  } else if (syntax == "proto3") {
    file->syntax = 3;
  } else {
    Error(value_pos, core::StrCat("Unrecognized syntax identifier \"", syntax,
                                  "\".  This parser only recognizes \"proto2\" and \"proto3\"."));
    return false;
  }
  if (!ConsumeEndOfStatement()) return false;
  file->syntax_span = SpanFrom(begin);
  TakeTrailingComment(&file->syntax_comments, file->syntax_span.end.line);
  return true;
}

bool Parser::ParseImport(FileModel* file) {
  ImportModel import;
  Position begin = tok().begin;
  Next();
  // The file name is a string token and cannot match here, so "public" and "weak" are recognized
  // only as bare words.
  if (TryConsume("public")) {
    import.is_public = true;
  } else if (TryConsume("weak")) {
    import.is_weak = true;
  }
  import.pos = tok().begin;
  if (!ConsumeString(&import.name) || !ConsumeEndOfStatement()) return false;
  import.span = SpanFrom(begin);
  file->imports.push_back(std::move(import));
  return true;
}

bool Parser::ParsePackage(FileModel* file) {
  Position begin = tok().begin;
  file->package_comments = TakeLeadingComments();
  if (!file->package.empty()) {
    ErrorHere("Multiple package definitions.");
    return false;
  }
  Next();
  file->package_pos = tok().begin;
  // Built in a local and stored only after the ";", so a broken package statement leaves
  // file->package empty and a later one is not reported as a second definition.
  std::string package;
  do {
    std::string part;
    if (!ConsumeIdentifier(&part, "identifier")) return false;
    if (!package.empty()) package += '.';
    package += part;
  } while (TryConsume("."));
  if (!ConsumeEndOfStatement()) return false;
  file->package = std::move(package);
  file->package_span = SpanFrom(begin);
  TakeTrailingComment(&file->package_comments, file->package_span.end.line);
  return true;
}

bool Parser::ParseOptionStatement(std::vector<OptionStatement>* options) {
  Position begin = tok().begin;
  Next();  // "option"
  OptionStatement option;
  if (!ParseOption(&option) || !ConsumeEndOfStatement()) return false;
  // ParseOption set a span that covers just the name and value; this widens it to run from
  // "option" through the ";".
  option.span = SpanFrom(begin);
  options->push_back(std::move(option));
  return true;
}

// Reads `name = value` without a terminator, so it serves both option statements and the bracketed
// lists on fields, enum values and extension ranges.
bool Parser::ParseOption(OptionStatement* option) {
  Position begin = tok().begin;
  if (!ParseOptionName(option) || !Consume("=")) return false;
  if (!ParseValue(&option->value, 0)) return false;
  // ParseValue records only where a value starts. The end is filled in here, for the outermost
  // value; values inside an aggregate do not get one.
  option->value.end = tokenizer_.previous().end;
  option->span = SpanFrom(begin);
  return true;
}

// Splits a name into parts at the dots outside parentheses. For (foo.bar).baz the parts are the
// extension "foo.bar" and the plain name "baz".
bool Parser::ParseOptionName(OptionStatement* option) {
  do {
    OptionNamePart part;
    part.pos = tok().begin;
    if (TryConsume("(")) {
      part.is_extension = true;
      if (TryConsume(".")) part.name = ".";
      do {
        std::string piece;
        if (!ConsumeIdentifier(&piece, "identifier")) return false;
        // The test for "." keeps a leading dot from being doubled: (.foo.bar) gives ".foo.bar",
        // not "..foo.bar".
        if (!part.name.empty() && part.name != ".") part.name += '.';
        part.name += piece;
      } while (TryConsume("."));
      if (!Consume(")")) return false;
    } else if (!ConsumeIdentifier(&part.name, "identifier")) {
      return false;
    }
    part.end = tokenizer_.previous().end;
    // Tested before the push, so the list never grows beyond kMaxAggregateLevel parts.
    if (option->name.size() == kMaxAggregateLevel) {
      // Each part below the first opens one more message level.
      Error(part.pos, core::StrCat("Option names have at most ", kMaxAggregateLevel, " parts."));
      return false;
    }
    option->name.push_back(std::move(part));
  } while (TryConsume("."));
  return true;
}

// Numbers and identifiers are kept as the source text, so 0x10 stays "0x10", while strings are
// stored unescaped. The sign goes into value->negative and not into the text. Only "{" opens an
// aggregate here; ParseTextFieldValue also accepts "<".
bool Parser::ParseValue(TextValue* value, int depth) {
  value->pos = tok().begin;
  if (LookingAt("{")) return ParseAggregate(value, depth);
  // Identifiers may follow the minus sign so that values such as -inf can be written.
  if (TryConsume("-")) {
    value->negative = true;
    if (tok().type != TokenType::kInteger && tok().type != TokenType::kFloat &&
        tok().type != TokenType::kIdentifier) {
      ErrorHere("Expected number.");
      return false;
    }
  }
  switch (tok().type) {
    case TokenType::kIdentifier:
      value->kind = TextValue::kIdentifier;
      break;
    case TokenType::kInteger:
      value->kind = TextValue::kInteger;
      break;
    case TokenType::kFloat:
      value->kind = TextValue::kFloat;
      break;
    case TokenType::kString:
      if (value->negative) {
        ErrorHere("Expected number.");
        return false;
      }
      value->kind = TextValue::kString;
      return ConsumeString(&value->text);
    default:
      ErrorHere("Expected value.");
      return false;
  }
  value->text.assign(tok().text);
  Next();
  return true;
}

// Reads a message value in text format, starting at its "{" or "<"; the closing token must be of
// the same kind. Fields are kept by name in source order, and repeated names are not merged.
bool Parser::ParseAggregate(TextValue* value, int depth) {
  value->kind = TextValue::kAggregate;
  value->pos = tok().begin;
  std::string_view close = LookingAt("<") ? ">" : "}";
  // Limits recursion, since aggregates nest through this method and through lists. The outermost
  // aggregate has depth 0, so depths up to kMaxAggregateLevel - 1 are accepted.
  if (depth >= kMaxAggregateLevel) {
    ErrorHere(
        core::StrCat("Aggregate value nested more than ", kMaxAggregateLevel, " levels deep."));
    return false;
  }
  size_t inner_begin = tok().end_offset;
  Next();  // '{' or '<'
  while (!LookingAt(close)) {
    if (AtEnd()) {
      ErrorHere(core::StrCat("Expected \"", close, "\"."));
      return false;
    }
    TextField field;
    field.pos = tok().begin;
    if (TryConsume("[")) {
      field.is_extension = true;
      do {
        std::string piece;
        if (!ConsumeIdentifier(&piece, "identifier")) return false;
        if (!field.name.empty()) field.name += '.';
        field.name += piece;
      } while (TryConsume("."));
      if (!Consume("]")) return false;
    } else if (!ConsumeIdentifier(&field.name, "identifier")) {
      return false;
    }
    // The colon is optional only before a message value: `a { }` and `a: { }` both parse, while
    // scalars and lists need it.
    bool colon = TryConsume(":");
    if (LookingAt("[")) {
      if (!colon) {
        ErrorHere("Expected \":\".");
        return false;
      }
      field.value.kind = TextValue::kList;
      field.value.pos = tok().begin;
      Next();
      // Lets an empty list [] through, as the loop below needs at least one item.
      if (!LookingAt("]")) {
        do {
          TextValue item;
          if (!ParseTextFieldValue(&item, depth + 1)) return false;
          field.value.items.push_back(std::move(item));
        } while (TryConsume(","));
      }
      if (!Consume("]")) return false;
    } else if (LookingAt("{") || LookingAt("<")) {
      if (!ParseAggregate(&field.value, depth + 1)) return false;
    } else {
      if (!colon) {
        ErrorHere("Expected \":\".");
        return false;
      }
      if (!ParseValue(&field.value, depth + 1)) return false;
    }
    value->fields.push_back(std::move(field));
    // Separators between fields are optional, and at most one "," or ";" is taken after each.
    if (!TryConsume(",")) TryConsume(";");
  }
  // The current token is still the closing one, so its offset ends the text. This keeps the raw
  // source between the braces: `{ a: 1 }` gives " a: 1 ".
  value->aggregate_text.assign(tokenizer_.input().substr(inner_begin, tok().offset - inner_begin));
  Next();  // the closing brace
  return true;
}

bool Parser::ParseTextFieldValue(TextValue* value, int depth) {
  if (LookingAt("{") || LookingAt("<")) return ParseAggregate(value, depth);
  return ParseValue(value, depth);
}

// Joins the parts without spaces and keeps a leading dot, so `.foo . Bar` becomes ".foo.Bar". The
// name is not looked up here.
bool Parser::ParseTypeName(std::string* out) {
  out->clear();
  if (TryConsume(".")) *out = ".";
  do {
    std::string part;
    if (!ConsumeIdentifier(&part, "type name")) return false;
    if (!out->empty() && *out != ".") *out += '.';
    *out += part;
  } while (TryConsume("."));
  return true;
}

bool Parser::ParseMessage(std::vector<std::unique_ptr<MessageModel>>* out,
                          const MessageModel* parent) {
  Position begin = tok().begin;
  // Held by unique_ptr from the start, so its address stays the same when it is moved into `out`.
  // Fields and nested messages are parsed with a pointer to it before that move.
  auto message = std::make_unique<MessageModel>();
  message->comments = TakeLeadingComments();
  // Top-level messages have level 1, and each nesting adds one.
  message->level = parent == nullptr ? 1 : parent->level + 1;
  message->file = file_;
  Next();  // "message"
  message->name_pos = tok().begin;
  if (!ConsumeIdentifier(&message->name, "message name")) return false;
  if (!LookingAt("{")) {
    ErrorHere("Expected \"{\".");
    return false;
  }
  // Reports the error and skips the body without recursing, which keeps the stack bounded. It
  // returns true because the block is already consumed; false would make the caller's
  // SkipStatement drop the next statement too.
  if (message->level >= kMaxMessageLevel) {
    Error(message->name_pos, "Reached maximum recursion limit for nested messages.");
    SkipBlock();
    return true;
  }
  if (!ParseMessageBlock(message.get(), &message->comments)) return false;
  message->span = SpanFrom(begin);
  out->push_back(std::move(message));
  return true;
}

// At the '{' of a message or group body. A comment on the line of the '{' is the trailing
// comment of the message.
bool Parser::ParseMessageBlock(MessageModel* message, Comments* comments) {
  // Saved before Next because the comment after the "{" becomes visible only once the brace is
  // consumed.
  int open_line = tok().begin.line;
  Next();
  if (comments != nullptr) TakeTrailingComment(comments, open_line);
  while (!TryConsume("}")) {
    if (AtEnd()) {
      ErrorHere("Reached end of input in message definition (missing '}').");
      return false;
    }
    // A bad statement is skipped and does not fail the message; the body fails only when the input
    // ends before its "}".
    if (!ParseMessageStatement(message)) SkipStatement();
  }
  return true;
}

// Anything that does not start with one of these keywords is read as a field, including one that
// starts with a label.
bool Parser::ParseMessageStatement(MessageModel* message) {
  if (TryConsume(";")) return true;
  if (LookingAt("message")) return ParseMessage(&message->nested, message);
  if (LookingAt("enum")) return ParseEnum(&message->enums);
  if (LookingAt("extensions")) return ParseExtensions(message);
  if (LookingAt("reserved")) {
    return ParseReserved(&message->reserved_ranges, &message->reserved_names, false);
  }
  if (LookingAt("extend")) {
    return ParseExtend(message, &message->extensions, &message->nested, message->level + 1);
  }
  if (LookingAt("option")) return ParseOptionStatement(&message->options);
  if (LookingAt("oneof")) return ParseOneof(message);
  // A group or map field creates a nested message one level down. The -1 means no oneof and the
  // empty string means no extendee.
  return ParseField(message, &message->fields, &message->nested, message->level + 1,
                    FieldContext::kMessage, -1, std::string());
}

// Reads label, type, name, number and options, then a group body or ";". `level` is the level of
// the message that a group or map field creates, which goes to nested_out. The field itself is
// appended to `out` last, so a false return has added no field.
bool Parser::ParseField(MessageModel* scope, std::vector<FieldModel>* out,
                        std::vector<std::unique_ptr<MessageModel>>* nested_out, int level,
                        FieldContext context, int oneof_index, const std::string& extendee) {
  FieldModel field;
  Position begin = tok().begin;
  field.comments = TakeLeadingComments();
  field.label_pos = tok().begin;
  field.oneof_index = oneof_index;
  field.is_extension = context == FieldContext::kExtend;
  field.extendee = extendee;
  // For an extension this is the message whose body holds the extend block, or null at file level,
  // and not the message being extended.
  field.containing = scope;
  field.file = file_;
  bool has_label = false;
  if (LookingAt("optional") || LookingAt("required") || LookingAt("repeated")) {
    has_label = true;
    if (context == FieldContext::kOneof) {
      ErrorHere("Fields in oneofs must not have labels (required / optional / repeated).");
      return false;
    }
    if (LookingAt("required") && file_->syntax == 3) {
      ErrorHere("Required fields are not allowed in proto3.");
      return false;
    }
    field.label = LookingAt("optional")   ? kLabelOptional
                  : LookingAt("required") ? kLabelRequired
                                          : kLabelRepeated;
    // Records that "optional" was written out, which the label alone would not show. It is set
    // only for proto3 message fields, not for extensions.
    if (LookingAt("optional") && file_->syntax == 3 && context == FieldContext::kMessage) {
      field.proto3_optional = true;
    }
    Next();
  }
  field.type_pos = tok().begin;
  // Looks one token ahead so that `repeated map<...>` is refused while `repeated map x = 1;` still
  // refers to a type named "map".
  if (has_label && LookingAt("map") && NextIs("<")) {
    ErrorHere("Field labels (required/optional/repeated) are not allowed on map fields.");
    return false;
  }
  // Only a first guess: the check for "<" below turns it off when "map" is just a type name.
  bool is_map = LookingAt("map") && !has_label;
  bool is_group = LookingAt("group");
  std::string key_type, value_type;
  Position map_value_pos;
  if (is_map) {
    Next();
    if (!LookingAt("<")) {
      // A type named "map", or a name that begins with it.
      is_map = false;
      // "map" has already been consumed, so the rest of a name such as map.Foo is added by hand
      // instead of by ParseTypeName.
      field.type_name = "map";
      while (TryConsume(".")) {
        std::string part;
        if (!ConsumeIdentifier(&part, "type name")) return false;
        field.type_name += "." + part;
      }
    } else {
      if (context != FieldContext::kMessage) {
        ErrorHere(context == FieldContext::kOneof ? "Map fields are not allowed in oneofs."
                                                  : "Map fields are not allowed to be extensions.");
        return false;
      }
      Next();
      if (!ParseTypeName(&key_type) || !Consume(",")) return false;
      map_value_pos = tok().begin;
      if (!ParseTypeName(&value_type) || !Consume(">")) return false;
      // A map field is modeled as a repeated field of a generated entry message. Its type_name is
      // set further down, once the field's name is known.
      field.label = kLabelRepeated;
      field.type = kTypeMessage;
    }
  } else if (is_group) {
    if (file_->syntax == 3) {
      ErrorHere("Group syntax is no longer supported in proto3.");
      return false;
    }
    Next();
    field.type = kTypeGroup;
  } else {
    if (!ParseTypeName(&field.type_name)) return false;
    // A scalar is stored as a type code and its name cleared. Other names stay as text, since at
    // this point a message cannot be told from an enum.
    int scalar = ScalarTypeOf(field.type_name);
    if (scalar != 0) {
      field.type = scalar;
      field.type_name.clear();
    }
  }
  // Comes after the type because only then is it certain whether the field is a map, which needs
  // no label. The error still points to where the label belongs.
  if (!has_label && !is_map && context != FieldContext::kOneof && file_->syntax == 2) {
    Error(field.label_pos, "Expected \"required\", \"optional\", or \"repeated\".");
    return false;
  }
  field.name_pos = tok().begin;
  if (!ConsumeIdentifier(&field.name, is_group ? "group name" : "field name")) return false;
  std::string group_name;
  if (is_group) {
    if (field.name.empty() || field.name[0] < 'A' || field.name[0] > 'Z') {
      Error(field.name_pos, "Group names must start with a capital letter.");
      return false;
    }
    group_name = field.name;
    field.type_name = group_name;
    // A group declares two names: `group MyGroup = 1` makes a message "MyGroup" and a field
    // "mygroup". group_name keeps the original spelling for the message.
    for (char& c : field.name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (!Consume("=")) return false;
  field.number_pos = tok().begin;
  int64_t number = 0;
  // The int32 range is the only limit on the number at this point.
  if (!ConsumeNumber(&number, false, INT32_MAX)) return false;
  field.number = static_cast<int>(number);
  if (LookingAt("[") && !ParseFieldOptions(&field)) return false;

  if (is_group) {
    if (!LookingAt("{")) {
      ErrorHere("Missing group body.");
      return false;
    }
    auto group = std::make_unique<MessageModel>();
    group->name = group_name;
    group->name_pos = field.name_pos;
    group->level = level;
    group->file = file_;
    // Past the limit the body is skipped and no message is stored, but the field is still added
    // below. The error has been reported by then.
    if (level >= kMaxMessageLevel) {
      Error(field.name_pos, "Reached maximum recursion limit for nested messages.");
      SkipBlock();
    } else {
      Position body_begin = tok().begin;
      // Passes no comments because they belong to the group's field, which takes its trailing
      // comment after the closing brace.
      if (!ParseMessageBlock(group.get(), nullptr)) return false;
      group->span = SpanFrom(body_begin);
      nested_out->push_back(std::move(group));
    }
  } else if (!ConsumeEndOfStatement()) {
    return false;
  }
  if (is_map) {
    auto entry = std::make_unique<MessageModel>();
    // The entry's name comes from the field: foo_bar gives FooBarEntry.
    entry->name = ToCamelCase(field.name, false) + "Entry";
    entry->name_pos = field.name_pos;
    entry->map_entry = true;
    entry->level = level;
    entry->file = file_;
    entry->span = SpanFrom(begin);
    const std::string* types[] = {&key_type, &value_type};
    // The entry's fields do not appear in the source, so they borrow positions for error messages:
    // the key gets that of the word "map", the value that of its type.
    const Position positions[] = {field.type_pos, map_value_pos};
    // Builds the two fields, key = 1 and value = 2. A type that is not a scalar keeps its name, as
    // for ordinary fields.
    for (int i = 0; i < 2; ++i) {
      FieldModel f;
      f.name = i == 0 ? "key" : "value";
      f.number = i + 1;
      f.label = kLabelOptional;
      f.type = ScalarTypeOf(*types[i]);
      if (f.type == 0) f.type_name = *types[i];
      f.name_pos = f.number_pos = f.type_pos = f.label_pos = positions[i];
      f.file = file_;
      f.containing = entry.get();
      entry->fields.push_back(std::move(f));
    }
    // Has to come before the entry is moved into nested_out below.
    field.type_name = entry->name;
    if (level >= kMaxMessageLevel) {
      Error(field.name_pos, "Reached maximum recursion limit for nested messages.");
    } else {
      nested_out->push_back(std::move(entry));
    }
  }
  field.span = SpanFrom(begin);
  TakeTrailingComment(&field.comments, field.span.end.line);
  out->push_back(std::move(field));
  return true;
}

// Reads the bracketed list after a field number. A few built-in names go to their own members of
// the field; the rest go to field->options.
bool Parser::ParseFieldOptions(FieldModel* field) {
  Next();  // '['
  do {
    Position begin = tok().begin;
    // A token that is not an identifier, such as the "(" of an extension name, gives an empty word
    // and so falls through to ParseOption. The test for "=" does the same for dotted names that
    // only begin with a built-in word.
    std::string_view word = tok().type == TokenType::kIdentifier ? tok().text : "";
    if ((word == "default" || word == "json_name" || word == "inlined" || word == "utf8" ||
         word == "group" || word == "split") &&
        NextIs("=")) {
      std::string name(word);
      Next();
      Next();  // '='
      Position value_pos = tok().begin;
      if (name == "default") {
        if (field->has_default) {
          Error(begin, "Already set option \"default\".");
          return false;
        }
        field->has_default = true;
        field->default_pos = value_pos;
        if (!ParseValue(&field->default_value, 0)) return false;
        if (field->default_value.kind == TextValue::kAggregate) {
          Error(value_pos, "Messages can't have default values.");
          return false;
        }
        // In a do-while, continue jumps to the condition, so the "," after this option is still
        // consumed.
        continue;
      }
      if (name == "json_name") {
        if (field->has_json_name) {
          Error(begin, "Already set option \"json_name\".");
          return false;
        }
        field->has_json_name = true;
        if (!ConsumeString(&field->json_name)) return false;
        continue;
      }
      std::string value;
      if (!ConsumeIdentifier(&value, "identifier")) return false;
      if (name == "utf8") {
        if (value != "strict") {
          Error(value_pos, "The only value of option \"utf8\" is \"strict\".");
          return false;
        }
        field->utf8_strict = true;
        continue;
      }
      if (value != "true" && value != "false") {
        Error(value_pos, core::StrCat("Value must be \"true\" or \"false\" for boolean option \"",
                                      name, "\"."));
        return false;
      }
      // Here the name is inlined, group or split. The conditional below selects the member to
      // assign to, and a repeated option overwrites the earlier value, unlike default and
      // json_name.
      bool on = value == "true";
      (name == "inlined" ? field->inlined
       : name == "group" ? field->group_encoded
                         : field->split) = on;
      continue;
    }
    OptionStatement option;
    if (!ParseOption(&option)) return false;
    field->options.push_back(std::move(option));
  } while (TryConsume(","));
  return Consume("]");
}

// Fields of a oneof go into the message's own field list, in source order, and refer back by
// index. The oneof itself holds no fields.
bool Parser::ParseOneof(MessageModel* message) {
  OneofModel oneof;
  Position begin = tok().begin;
  oneof.comments = TakeLeadingComments();
  Next();
  oneof.name_pos = tok().begin;
  if (!ConsumeIdentifier(&oneof.name, "oneof name") || !Consume("{")) return false;
  int index = static_cast<int>(message->oneofs.size());
  // Stored before its fields are parsed, as they need its index: the first oneof of a message gets
  // 0. It therefore stays in the message even if the input ends before the "}".
  message->oneofs.push_back(std::move(oneof));
  while (!TryConsume("}")) {
    if (AtEnd()) {
      ErrorHere("Reached end of input in oneof definition (missing '}').");
      return false;
    }
    bool ok = true;
    if (TryConsume(";")) continue;
    if (LookingAt("option")) {
      ok = ParseOptionStatement(&message->oneofs[index].options);
    } else {
      ok = ParseField(message, &message->fields, &message->nested, message->level + 1,
                      FieldContext::kOneof, index, std::string());
    }
    if (!ok) SkipStatement();
  }
  message->oneofs[index].span = SpanFrom(begin);
  return true;
}

// Ranges are stored with an exclusive end: `100 to 199` becomes 100 and 200, and a single 5
// becomes 5 and 6. They are added as they are read, so those before a bad one stay in the message.
bool Parser::ParseExtensions(MessageModel* message) {
  Position begin = tok().begin;
  Next();
  // Marks where this statement's ranges begin, so that its options and span are not applied to
  // ranges from earlier statements.
  size_t first = message->extension_ranges.size();
  do {
    RangeModel range;
    range.pos = tok().begin;
    int64_t start = 0, end = 0;
    if (!ConsumeNumber(&start, false, INT32_MAX)) return false;
    end = start;
    if (TryConsume("to")) {
      if (TryConsume("max")) {
        end = kMaxFieldNumber;  // a message set's is larger; the compiler sets it
        range.to_max = true;
      } else if (!ConsumeNumber(&end, false, INT32_MAX)) {
        return false;
      }
    }
    range.start = static_cast<int>(start);
    // The sum is done in 64 bits, so an end of INT32_MAX is clamped instead of overflowing.
    range.end = static_cast<int>(end + 1 > INT32_MAX ? INT32_MAX : end + 1);
    message->extension_ranges.push_back(std::move(range));
  } while (TryConsume(","));
  if (LookingAt("[")) {
    Next();
    std::vector<OptionStatement> options;
    do {
      OptionStatement option;
      if (!ParseOption(&option)) return false;
      options.push_back(std::move(option));
    } while (TryConsume(","));
    if (!Consume("]")) return false;
    for (size_t i = first; i < message->extension_ranges.size(); ++i) {
      // Options are written once after the last range but apply to all of them, so each range gets
      // its own copy.
      message->extension_ranges[i].options = options;
    }
  }
  if (!ConsumeEndOfStatement()) return false;
  // Waits for the ";" so that each range's span covers the whole statement.
  for (size_t i = first; i < message->extension_ranges.size(); ++i) {
    message->extension_ranges[i].span = SpanFrom(begin);
  }
  return true;
}

// Serves messages and enums. Messages store an exclusive end and enums an inclusive one: `2 to 4`
// gives 2 and 5 for a message, 2 and 4 for an enum. Enums also accept negative numbers, and their
// "max" is INT32_MAX instead of kMaxFieldNumber.
bool Parser::ParseReserved(std::vector<RangeModel>* ranges, std::vector<std::string>* names,
                           bool inclusive_end) {
  Next();
  // The first token decides the form, so one statement holds either names or numbers. Names need
  // commas between them: ConsumeString would join "a" "b" into the single name "ab".
  if (tok().type == TokenType::kString) {
    do {
      std::string name;
      if (!ConsumeString(&name)) return false;
      names->push_back(std::move(name));
    } while (TryConsume(","));
    return ConsumeEndOfStatement();
  }
  int64_t limit = inclusive_end ? INT32_MAX : kMaxFieldNumber;
  do {
    RangeModel range;
    Position begin = tok().begin;
    range.pos = begin;
    int64_t start = 0, end = 0;
    if (!ConsumeNumber(&start, inclusive_end, INT32_MAX)) return false;
    end = start;
    if (TryConsume("to")) {
      if (TryConsume("max")) {
        end = limit;
      } else if (!ConsumeNumber(&end, inclusive_end, INT32_MAX)) {
        return false;
      }
    }
    range.start = static_cast<int>(start);
    range.end = static_cast<int>(inclusive_end ? end : (end + 1 > INT32_MAX ? INT32_MAX : end + 1));
    range.span = SpanFrom(begin);
    ranges->push_back(std::move(range));
  } while (TryConsume(","));
  return ConsumeEndOfStatement();
}

// The extend block leaves no model of its own. Each field in it carries the extendee's name and
// position instead.
bool Parser::ParseExtend(MessageModel* scope, std::vector<FieldModel>* out,
                         std::vector<std::unique_ptr<MessageModel>>* nested_out, int level) {
  Next();
  Position extendee_pos = tok().begin;
  std::string extendee;
  if (!ParseTypeName(&extendee) || !Consume("{")) return false;
  while (!TryConsume("}")) {
    if (AtEnd()) {
      ErrorHere("Reached end of input in extend definition (missing '}').");
      return false;
    }
    if (TryConsume(";")) continue;
    size_t before = out->size();
    if (!ParseField(scope, out, nested_out, level, FieldContext::kExtend, -1, extendee)) {
      SkipStatement();
    } else if (out->size() > before) {
      // The last element is the extension just read, since the fields of a group body go into the
      // group's own list.
      out->back().extendee_pos = extendee_pos;
    }
  }
  return true;
}

bool Parser::ParseEnum(std::vector<std::unique_ptr<EnumModel>>* out) {
  Position begin = tok().begin;
  auto e = std::make_unique<EnumModel>();
  e->comments = TakeLeadingComments();
  e->file = file_;
  Next();
  e->name_pos = tok().begin;
  if (!ConsumeIdentifier(&e->name, "enum name") || !Consume("{")) return false;
  // Consume has just passed the "{", so it is the previous token. A comment on its line describes
  // the enum, not the first value.
  TakeTrailingComment(&e->comments, tokenizer_.previous().begin.line);
  while (!TryConsume("}")) {
    if (AtEnd()) {
      ErrorHere("Reached end of input in enum definition (missing '}').");
      return false;
    }
    if (!ParseEnumStatement(e.get())) SkipStatement();
  }
  e->span = SpanFrom(begin);
  out->push_back(std::move(e));
  return true;
}

// The keywords are tested first, so a constant cannot be named "option" or "reserved".
bool Parser::ParseEnumStatement(EnumModel* e) {
  if (TryConsume(";")) return true;
  if (LookingAt("option")) return ParseOptionStatement(&e->options);
  if (LookingAt("reserved")) return ParseReserved(&e->reserved_ranges, &e->reserved_names, true);
  EnumValueModel value;
  Position begin = tok().begin;
  value.comments = TakeLeadingComments();
  value.name_pos = begin;
  if (!ConsumeIdentifier(&value.name, "enum constant name") || !Consume("=")) return false;
  value.number_pos = tok().begin;
  int64_t number = 0;
  // Negative values are allowed down to -2147483648, so the cast below always fits.
  if (!ConsumeNumber(&number, true, INT32_MAX)) return false;
  value.number = static_cast<int>(number);
  if (TryConsume("[")) {
    do {
      OptionStatement option;
      if (!ParseOption(&option)) return false;
      value.options.push_back(std::move(option));
    } while (TryConsume(","));
    if (!Consume("]")) return false;
  }
  if (!ConsumeEndOfStatement()) return false;
  value.span = SpanFrom(begin);
  TakeTrailingComment(&value.comments, value.span.end.line);
  e->values.push_back(std::move(value));
  return true;
}

// Built in a local and added to the file only at the closing brace, so a service cut off by the
// end of input is dropped with the methods read so far.
bool Parser::ParseService(FileModel* file) {
  ServiceModel service;
  Position begin = tok().begin;
  service.comments = TakeLeadingComments();
  Next();
  service.name_pos = tok().begin;
  if (!ConsumeIdentifier(&service.name, "service name") || !Consume("{")) return false;
  TakeTrailingComment(&service.comments, tokenizer_.previous().begin.line);
  while (!TryConsume("}")) {
    if (AtEnd()) {
      ErrorHere("Reached end of input in service definition (missing '}').");
      return false;
    }
    bool ok = true;
    if (TryConsume(";")) continue;
    if (LookingAt("option")) {
      ok = ParseOptionStatement(&service.options);
    } else if (LookingAt("rpc")) {
      ok = ParseMethod(&service);
    } else {
      ErrorHere("Expected \"rpc\".");
      ok = false;
    }
    if (!ok) SkipStatement();
  }
  service.span = SpanFrom(begin);
  file->services.push_back(std::move(service));
  return true;
}

bool Parser::ParseMethod(ServiceModel* service) {
  MethodModel method;
  Position begin = tok().begin;
  method.comments = TakeLeadingComments();
  Next();
  method.name_pos = tok().begin;
  if (!ConsumeIdentifier(&method.name, "method name") || !Consume("(")) return false;
  // "stream" is always taken as the keyword here, so a type of that name has to be written with a
  // leading dot.
  if (LookingAt("stream")) {
    Next();
    method.client_streaming = true;
  }
  method.input_pos = tok().begin;
  if (!ParseTypeName(&method.input_type) || !Consume(")") || !Consume("returns") || !Consume("(")) {
    return false;
  }
  if (LookingAt("stream")) {
    Next();
    method.server_streaming = true;
  }
  method.output_pos = tok().begin;
  if (!ParseTypeName(&method.output_type) || !Consume(")")) return false;
  // A method ends either with ";" or with a block that may hold only options and empty statements.
  if (TryConsume("{")) {
    while (!TryConsume("}")) {
      if (AtEnd()) {
        ErrorHere("Reached end of input in method options (missing '}').");
        return false;
      }
      if (TryConsume(";")) continue;
      if (!LookingAt("option")) {
        ErrorHere("Expected \"option\".");
        return false;
      }
      if (!ParseOptionStatement(&method.options)) return false;
    }
    // An optional ";" after the block is taken here, so that the span includes it and a comment
    // after it still counts as trailing.
    TryConsume(";");
  } else if (!ConsumeEndOfStatement()) {
    return false;
  }
  method.span = SpanFrom(begin);
  TakeTrailingComment(&method.comments, method.span.end.line);
  service->methods.push_back(std::move(method));
  return true;
}

}  // namespace

// Drops underscores and capitalizes the letter after each: foo_bar gives FooBar, or fooBar with
// lower_first. A digit uses up the capital, so foo_1bar gives Foo1bar. Different names can give
// the same result, as foo_bar and fooBar do. Only ASCII letters change case.
std::string ToCamelCase(std::string_view name, bool lower_first) {
  std::string result;
  bool capitalize_next = !lower_first;
  for (char c : name) {
    if (c == '_') {
      capitalize_next = true;
    } else if (capitalize_next) {
      result += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      capitalize_next = false;
    } else {
      result += c;
    }
  }
  // Needed when the name starts with a capital or an underscore: "_foo" has become "Foo" by now
  // and ends as "foo".
  if (lower_first && !result.empty() && result[0] >= 'A' && result[0] <= 'Z') {
    result[0] = static_cast<char>(result[0] - 'A' + 'a');
  }
  return result;
}

// The result is never null, so a caller learns of errors only through `error`, which is called
// while parsing runs.
std::unique_ptr<FileModel> ParseSchema(std::string_view name, std::string_view text,
                                       const Tokenizer::ErrorFn& error) {
  Parser parser(text, error);
  return parser.Parse(name);
}

}  // namespace msg::compiler
