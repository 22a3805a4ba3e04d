// msgc's decisions about the test schema's tables, held against the hand-built tables of the
// twin classes: the same field entries (numbers, type cards) and fast parsers. The twins differ
// where they say so: they spell no format bits; their bool presence flags leave some fields
// without a fast entry; their sub-messages have no has-bit and some are reached through their
// default instance where generated code uses the sub-message's table; and some of their strings
// ask for UTF-8 verification, which checks nothing here, where a lite schema asks for none.
#include <string>
#include <vector>

#include "msg/compiler/compiler.h"
#include "msg/compiler/table_facts.h"
#include "msg/internal/tc_parser.h"
#include "msg/testing/test_messages.h"
#include "testing/test.h"

namespace vtest {
namespace {

namespace fl = msg::internal::field_layout;
using msg::internal::TailCallTableInfo;
using msg::internal::TcParseTableBase;
using msg::internal::TcParser;

// A type card without what the twins leave out or choose otherwise.
uint16_t Comparable(uint16_t card) {
  card &= static_cast<uint16_t>(~fl::kFmtMask);
  if ((card & fl::kFkMask) == fl::kFkMessage && (card & fl::kRepMask) != fl::kRepLazy) {
    card &= static_cast<uint16_t>(~fl::kTvMask);
    if ((card & fl::kFcMask) == fl::kFcOptional) card &= static_cast<uint16_t>(~fl::kFcMask);
  }
  if ((card & fl::kFkMask) == fl::kFkString && (card & fl::kTvMask) == fl::kTvUtf8Debug) {
    card &= static_cast<uint16_t>(~fl::kTvMask);
  }
  return card;
}

// A fast parser's name with the sub-message parsers by table and by default instance as one, and
// the verifying string parsers as the unchecked ones.
std::string Comparable(std::string name) {
  if (name.size() > 6 && name[5] == 't' && (name[4] == 'M' || name[4] == 'G')) name[5] = 'd';
  if (name.size() > 4 && name[4] == 'S') name[4] = 'B';
  return name;
}

#define MSG_TC_TARGET(name) &TcParser::name,
const msg::internal::TailCallParseFunc kFastParsers[msg::internal::kTcParseFunctionCount] = {
    nullptr, MSG_TC_FAST_PARSERS(MSG_TC_TARGET)};
#undef MSG_TC_TARGET

const msg::compiler::MessageModel* Find(
    const std::vector<std::unique_ptr<msg::compiler::MessageModel>>& scope,
    const std::string& name) {
  for (const auto& m : scope) {
    if (m->full_name == name) return m.get();
    if (const auto* found = Find(m->nested, name)) return found;
  }
  return nullptr;
}

TEST_CASE("msgc's tables of the test schema agree with the twins' tables") {
  msg::compiler::Compiler compiler;
  compiler.AddImportDirectory(VORNEL_SOURCE_DIR "/src");
  std::string bytes;
  REQUIRE(compiler.Compile("msg/testing/test_messages.schema", &bytes));
  const auto& messages = compiler.FindFile("msg/testing/test_messages.schema")->messages;
  const std::pair<const char*, const TcParseTableBase*> twins[] = {
      {"vtest.Scalars", Scalars::Table()},   {"vtest.Tree", Tree::Table()},
      {"vtest.Tree.Branch", Tree::Branch::Table()}, {"vtest.Person", Person::Table()},
      {"vtest.Kinds", Kinds::Table()},       {"vtest.Kinds.Leaf", Kinds::Leaf::Table()},
  };
  for (const auto& [name, twin] : twins) {
    const std::string message_name = name;
    CAPTURE(message_name);
    const msg::compiler::MessageModel* message = Find(messages, message_name);
    REQUIRE(message != nullptr);
    const msg::compiler::MessageTableFacts facts =
        msg::compiler::GetMessageTableFacts(compiler, *message);
    const TailCallTableInfo info(facts.facts);
    REQUIRE_EQ(info.field_entries.size(), size_t{twin->num_field_entries});
    for (size_t i = 0; i < info.field_entries.size(); ++i) {
      const int number = facts.facts.fields[i].number;
      CAPTURE(number);
      const TcParseTableBase::FieldEntry& entry = twin->field_entries_begin()[i];
      EXPECT_EQ(Comparable(info.field_entries[i].type_card), Comparable(entry.type_card));
    }
    // Every fast parser the twin chose for a field is the one msgc chose for it.
    for (size_t slot = 0; slot < twin->fast_entry_count(); ++slot) {
      const TcParseTableBase::FastFieldEntry& e = *twin->fast_entry(slot);
      if (e.target == &TcParser::MiniParse) continue;
      const uint16_t coded = e.bits.coded_tag<uint16_t>();
      bool found = false;
      for (const auto& fast : info.fast_path_fields) {
        if (fast.func_name.empty() || fast.coded_tag != coded) continue;
        found = true;
        const std::string chosen(msg::internal::TcParseFunctionName(fast.function));
        std::string twins_choice;
        for (int f = 1; f < msg::internal::kTcParseFunctionCount; ++f) {
          if (kFastParsers[f] == e.target) {
            twins_choice = std::string(msg::internal::TcParseFunctionName(f));
          }
        }
        EXPECT_EQ(Comparable(chosen), Comparable(twins_choice));
      }
      CAPTURE(coded);
      EXPECT(found);
    }
  }
}

}  // namespace
}  // namespace vtest
