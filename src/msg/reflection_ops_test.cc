// Copy, clear, merge and the required-field checks done through reflection, and the message base
// operations built on them.
#include <string>
#include <vector>

#include "msg/arena.h"
#include "msg/descriptor.h"
#include "msg/internal/metadata.h"
#include "msg/internal/parse_context.h"
#include "msg/message.h"
#include "msg/reflection.h"
#include "msg/reflection_ops.h"
#include "msg/testing/wire_kinds.msg.h"
#include "msg/unknown_field_set.h"
#include "testing/child_process.h"
#include "testing/test.h"

namespace msg {
namespace reflection_ops_test {
namespace {

using internal::ReflectionOps;

// Comparing serialized bytes covers set fields and unknown fields in one check.
std::string Wire(const MessageLite& m) { return m.SerializeAsString(); }

// A message type without reflection, and one whose descriptor has none.
class Reflectionless final : public Message {
 public:
  // `descriptor` may be null; the cases below use both forms to reach the two wordings of the
  // fatal message.
  explicit Reflectionless(const Descriptor* descriptor) : descriptor_(descriptor) {}
  MessageLite* New(Arena*) const override { return nullptr; }
  int GetCachedSize() const override { return 0; }
  // The null reflection is what makes GetReflectionOrDie end the process.
  Metadata GetMetadata() const override { return {descriptor_, nullptr}; }

 private:
  const Descriptor* descriptor_;
};

// Sets one example of each shape the merge treats differently: singular, repeated, oneof member,
// sub-message, repeated sub-message, extension and unknown field. Several tests share it, so a
// change here alters what they compare.
wkinds::Kinds SampleSource() {
  wkinds::Kinds from;
  from.set_i32(5);
  from.add_r_i32(3);
  from.add_r_i32(4);
  from.set_o_str("picked");
  from.mutable_leaf();  // present and empty
  from.add_r_leaf()->set_v(9);
  from.SetExtension(wkinds::ext_i32, 12);
  from.mutable_unknown_fields()->AddVarint(500, 1);
  return from;
}

TEST_CASE("Reflection merge appends, overwrites, replaces oneof members and makes sub-messages") {
  const wkinds::Kinds from = SampleSource();
  wkinds::Kinds to;
  // The target overlaps the source on purpose, except for u32, which the source leaves unset and
  // which must therefore survive.
  to.set_i32(1);
  to.set_u32(2);
  to.add_r_i32(1);
  to.set_o_i32(7);
  to.add_r_leaf()->set_v(8);
  ReflectionOps::Merge(from, &to);

  EXPECT_EQ(to.i32(), 5);
  EXPECT_EQ(to.u32(), 2u);
  // The target's 1 stays first and the source's 3 and 4 follow, giving 1, 3, 4.
  REQUIRE_EQ(to.r_i32_size(), 3);
  EXPECT_EQ(to.r_i32(0), 1);
  EXPECT_EQ(to.r_i32(2), 4);
  EXPECT_EQ(to.pick_case(), 61u);
  // The target started with o_i32 set; setting o_str from the source displaces it, as a oneof
  // holds one member at a time.
  EXPECT_EQ(to.o_str(), "picked");
  // The source's leaf is present but empty, so this checks that presence is merged even when there
  // are no contents.
  EXPECT(to.has_leaf());
  // Repeated sub-messages are appended like scalars: 8 from the target, then 9 from the source,
  // rather than one element merged from both.
  REQUIRE_EQ(to.r_leaf_size(), 2);
  EXPECT_EQ(to.r_leaf(0).v(), 8);
  EXPECT_EQ(to.r_leaf(1).v(), 9);
  EXPECT_EQ(to.GetExtension(wkinds::ext_i32), 12);
  REQUIRE_EQ(to.unknown_fields().field_count(), 1);
  EXPECT_EQ(to.unknown_fields().field(0).number(), 500);

  // The generated merge agrees on everything.
  wkinds::Kinds generated;
  // Starts from the same contents as `to` did, so that the serialized results can be compared
  // directly.
  generated.set_i32(1);
  generated.set_u32(2);
  generated.add_r_i32(1);
  generated.set_o_i32(7);
  generated.add_r_leaf()->set_v(8);
  generated.MergeFrom(from);
  EXPECT_EQ(Wire(to), Wire(generated));
}

TEST_CASE("Merging a source without unknown fields creates no unknown-field set") {
  wkinds::Kinds from;
  from.set_i32(1);
  wkinds::Kinds to;
  ReflectionOps::Merge(from, &to);
  // Asks the internal metadata, because an empty unknown-field list would not show whether a set
  // had been created.
  EXPECT_FALSE(to.GetReflection()->GetInternalMetadata(to).have_unknown_fields());
}

TEST_CASE("Reflection copy replaces the contents and leaves a message copied onto itself alone") {
  const wkinds::Kinds from = SampleSource();
  wkinds::Kinds to;
  // Neither value may survive the copy: a merge alone would keep u32 and leave r_i32 as 1, 3, 4.
  to.set_u32(2);
  to.add_r_i32(1);
  ReflectionOps::Copy(from, &to);
  EXPECT_EQ(Wire(to), Wire(from));

  wkinds::Kinds self = SampleSource();
  const std::string before = Wire(self);
  // Were the source cleared first, `self` would end up empty or the merge would end the process.
  ReflectionOps::Copy(self, &self);
  EXPECT_EQ(Wire(self), before);
  // Repeats the self-copy through the base class, whose CopyFrom has to leave the message alone as
  // well.
  Message& base = self;
  base.CopyFrom(self);
  EXPECT_EQ(Wire(self), before);
}

TEST_CASE("Reflection clear empties fields and unknown fields, creating no unknown-field set") {
  wkinds::Kinds plain;
  plain.set_i32(3);
  plain.add_r_leaf();
  ReflectionOps::Clear(&plain);
  EXPECT_EQ(Wire(plain), "");
  EXPECT_FALSE(plain.GetReflection()->GetInternalMetadata(plain).have_unknown_fields());

  wkinds::Kinds with_unknown = SampleSource();
  ReflectionOps::Clear(&with_unknown);
  EXPECT_EQ(Wire(with_unknown), "");
  // Checks only that the set is empty: Clear empties an existing set and does not promise to
  // remove it.
  EXPECT(with_unknown.unknown_fields().empty());
}

// Root { a { b [ {name}, {} ] }, named_ext {} } without its own id.
wkinds::Root MissingThree() {
  wkinds::Root root;
  // Element 0 gets its name and element 1 only a rank, so the expected path must carry index 1.
  // With the root's id and the extension's name, that makes three gaps.
  wkinds::Holder* a = root.mutable_a();
  a->add_b()->set_name("x");
  a->add_b()->set_rank(1);
  root.MutableExtension(wkinds::named_ext)->set_rank(2);
  return root;
}

TEST_CASE("Missing required fields are found at every level and named by their paths") {
  const wkinds::Root root = MissingThree();
  EXPECT_FALSE(ReflectionOps::IsInitialized(root));
  // The entry already in the list shows that errors are appended and earlier ones kept.
  std::vector<std::string> errors = {"earlier"};
  root.FindInitializationErrors(&errors);
  // The root's own id comes first, then the sub-messages in listing order. For the second, the
  // prefix grows from "" to "a." to "a.b[1]." before "name" is added.
  const std::vector<std::string> expected = {"earlier", "id", "a.b[1].name",
                                             "(wkinds.named_ext).name"};
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(root.InitializationErrorString(), "id, a.b[1].name, (wkinds.named_ext).name");

  // Fills exactly the three gaps, so a remaining failure would mean the check reports something
  // that is present.
  wkinds::Root complete = MissingThree();
  complete.set_id(1);
  complete.mutable_a()->mutable_b(1)->set_name("y");
  complete.MutableExtension(wkinds::named_ext)->set_name("z");
  EXPECT(ReflectionOps::IsInitialized(complete));
  EXPECT(complete.IsInitialized());
  EXPECT_EQ(complete.InitializationErrorString(), "");

  // Each missing field alone is enough, as the generated check says.
  wkinds::Root only_deep = complete;
  // Clears a name two levels down while everything above it is complete, so the check can fail
  // only by descending through a into b.
  only_deep.mutable_a()->mutable_b(0)->clear_name();
  EXPECT_FALSE(ReflectionOps::IsInitialized(only_deep));
  EXPECT_FALSE(only_deep.IsInitialized());
  EXPECT_EQ(only_deep.InitializationErrorString(), "a.b[0].name");
}

TEST_CASE("SubMessagePrefix names fields, indexes and extensions") {
  const Descriptor* root = wkinds::Root::default_instance().GetDescriptor();
  const FieldDescriptor* ext =
      wkinds::Root::default_instance().GetReflection()->FindKnownExtensionByNumber(100);
  // The extension is looked up by number, and a null result would otherwise be dereferenced by
  // SubMessagePrefix.
  REQUIRE(ext != nullptr);
  EXPECT_EQ(internal::SubMessagePrefix("", root->FindFieldByName("a"), -1), "a.");
  EXPECT_EQ(internal::SubMessagePrefix("a.", wkinds::Holder::default_instance()
                                                 .GetDescriptor()->FindFieldByName("b"), 12),
            "a.b[12].");
  // An extension is written with its full name in parentheses, and the parentheses enclose neither
  // the prefix nor the final dot.
  EXPECT_EQ(internal::SubMessagePrefix("x.", ext, -1), "x.(wkinds.named_ext).");
}

TEST_CASE("The base parse marks missing required fields only when the context asks") {
  // The length is passed explicitly because the text contains a zero byte, at which the plain
  // C-string constructor would stop.
  const std::string bytes = std::string("\x0A\x00", 2);  // Root.a present, no id
  for (const bool check : {false, true}) {
    CAPTURE(check);
    wkinds::Root root;
    const char* ptr;
    // The context is given the address of `ptr` and sets it to the start of the input, so it must
    // be constructed before `ptr` is read.
    internal::ParseContext ctx(100, false, &ptr, std::string_view(bytes));
    ctx.set_check_required(check);
    // The qualified call runs the base class's parser even if the class overrides it.
    ptr = root.Message::_InternalParse(ptr, &ctx);
    REQUIRE(ptr != nullptr);
    EXPECT(root.has_a());
    // The id is missing in both rounds. Parsing succeeds each time, and the context is marked only
    // in the round that asked for the check.
    EXPECT_EQ(ctx.missing_required(), check);
  }
}

TEST_CASE("The base size stores itself through SetCachedSize") {
  wkinds::Kinds m = SampleSource();
  // Naming Message bypasses the class's own size computation; the result must still match the
  // serialized length.
  const size_t size = m.Message::ByteSizeLong();
  EXPECT_EQ(size, Wire(m).size());
  EXPECT_EQ(static_cast<size_t>(m.GetCachedSize()), size);
}

TEST_CASE("Unknown-field sizes join the running total and the cached size") {
  internal::CachedSize cached;
  wkinds::Leaf none;
  // With no unknown fields the running total comes back unchanged, and it is still written to the
  // cache.
  EXPECT_EQ(none.MaybeComputeUnknownFieldsSize(7, &cached), 7u);
  EXPECT_EQ(cached.Get(), 7);

  wkinds::Leaf empty_set;
  // Creates a set and leaves it empty, which must add as little as having no set: 9 stays 9.
  empty_set.mutable_unknown_fields();
  EXPECT_EQ(empty_set.MaybeComputeUnknownFieldsSize(9, &cached), 9u);
  EXPECT_EQ(cached.Get(), 9);

  wkinds::Leaf with_unknown;
  with_unknown.mutable_unknown_fields()->AddVarint(100, 300);  // 2-byte tag, 2-byte value
  // The starting 5 plus 2 bytes of tag and 2 of value gives 9.
  EXPECT_EQ(with_unknown.MaybeComputeUnknownFieldsSize(5, &cached), 9u);
  EXPECT_EQ(cached.Get(), 9);
  EXPECT_EQ(none.ComputeUnknownFieldsSize(3, &cached), 3u);
}

TEST_CASE("Unknown fields of a message on an arena stay with the arena") {
  Arena arena;
  auto* m = Arena::Create<wkinds::Leaf>(&arena, &arena);
  m->mutable_unknown_fields()->AddVarint(100, 1);
  internal::InternalMetadata* word = m->GetReflection()->MutableInternalMetadata(m);
  EXPECT(word->have_unknown_fields());
  // The helper returns the arena that owns the message, and afterwards the word reports no unknown
  // fields but still knows its arena.
  EXPECT_EQ(word->DeleteOutOfLineHelper<UnknownFieldSet>(), &arena);
  EXPECT_FALSE(word->have_unknown_fields());
  EXPECT_EQ(word->arena(), &arena);

  // Creating from a prototype must give the prototype's type and place the new message on the
  // arena passed in.
  auto* made = internal::GenericTypeHandler::NewFromPrototype(&wkinds::Leaf::default_instance(),
                                                              &arena);
  EXPECT_EQ(made->GetDescriptor(), wkinds::Leaf::default_instance().GetDescriptor());
  EXPECT_EQ(internal::GenericTypeHandler::GetOwningArena(made), &arena);
}

// A message class with class data whose operations count their calls. Its type has no
// reflection, so whatever reaches the reflection-based operations ends the process.
struct ClassDataCalls {
  int copies = 0;
  int merges = 0;
  int clears = 0;
};
// Shared by all Counted objects, so the test resets it before each group of counts.
ClassDataCalls class_data_calls;

class Counted final : public Message {
 public:
  // `data` may be null, which stands for a class without class data.
  explicit Counted(const ClassData* data) : data_(data) {}
  MessageLite* New(Arena*) const override { return nullptr; }
  int GetCachedSize() const override { return 0; }
  void Clear() override { ++class_data_calls.clears; }
  Metadata GetMetadata() const override {
    // Borrows Leaf's descriptor so that the fatal message has a name to show; the reflection stays
    // null.
    return {wkinds::Leaf::default_instance().GetDescriptor(), nullptr};
  }
  const ClassData* GetClassData() const override { return data_; }

  static void CountCopy(Message&, const Message&) { ++class_data_calls.copies; }
  static void CountMerge(Message&, const Message&) { ++class_data_calls.merges; }

 private:
  const ClassData* data_;
};

const Message::ClassData kCountedData = {&Counted::CountCopy, &Counted::CountMerge};
// Holds the same functions as kCountedData but at another address, so the two tell apart comparing
// class data by identity and by content.
const Message::ClassData kOtherData = {&Counted::CountCopy, &Counted::CountMerge};
const Message::ClassData kCheckedCopyData = {&Message::CopyWithSourceCheck, &Counted::CountMerge};

TEST_CASE("Merge and copy within one class go to its class data, else to reflection") {
  class_data_calls = {};
  Counted a(&kCountedData), b(&kCountedData);
  a.MergeFrom(b);
  a.CopyFrom(b);
  // The self-copy must not reach the copy function, so the count below stays at 1.
  a.CopyFrom(a);
  EXPECT_EQ(class_data_calls.merges, 1);
  EXPECT_EQ(class_data_calls.copies, 1);

  // The copy of generated classes: Clear, then the class's merge.
  class_data_calls = {};
  Counted c(&kCheckedCopyData), d(&kCheckedCopyData);
  c.CopyFrom(d);
  // Clear is reached through the object and the merge through its class data, so one copy raises
  // both counters once.
  EXPECT_EQ(class_data_calls.clears, 1);
  EXPECT_EQ(class_data_calls.merges, 1);

  // Different class data (or none) take the reflection-based operations.
  const testing::ChildResult merge = testing::RunInChild([] {
    Counted x(&kCountedData), y(&kOtherData);
    x.MergeFrom(y);
  });
  EXPECT(merge.Aborted());
  EXPECT_NE(merge.output.find("Message does not support reflection (type Leaf)."),
            std::string::npos);
  const testing::ChildResult copy = testing::RunInChild([] {
    // Two null pointers are equal, but that must not count as sharing a class: with no functions
    // to call, the copy has to go to reflection.
    Counted x(nullptr), y(nullptr);
    x.CopyFrom(y);
  });
  EXPECT(copy.Aborted());
  EXPECT_NE(copy.output.find("Message does not support reflection (type Leaf)."),
            std::string::npos);
}

TEST_CASE("Misused operations end the process with their texts") {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*body)();
    const char* text;
  };
  const Case cases[] = {
      {"copy between types",
       [] {
         wkinds::Leaf to;
         wkinds::Named from;
         // The source is of another class, so the copy is called through the base type, which
         // accepts any message.
         static_cast<Message&>(to).CopyFrom(from);
       },
       ": Tried to copy from a message with a different type. to: wkinds.Leaf, from: "
       "wkinds.Named"},
      {"merge between types",
       [] {
         wkinds::Leaf to;
         wkinds::Named from;
         ReflectionOps::Merge(from, &to);
       },
       "Tried to merge messages of different types (merge wkinds.Named to wkinds.Leaf)"},
      {"merge into itself",
       [] {
         wkinds::Leaf m;
         // Here the types agree, so only the address check can end the process; the expected text
         // is that check's own expression.
         ReflectionOps::Merge(m, &m);
       },
       "&from != to"},
      {"no reflection",
       [] {
         Reflectionless m(wkinds::Leaf::default_instance().GetDescriptor());
         ReflectionOps::Clear(&m);
       },
       "Message does not support reflection (type Leaf)."},
      {"no descriptor",
       [] {
         // With no descriptor either, the fatal message has to fall back to "unknown" instead of
         // reading a name.
         Reflectionless m(nullptr);
         ReflectionOps::Clear(&m);
       },
       "Message does not support reflection (type unknown)."},
      {"default SetCachedSize",
       [] {
         wkinds::Leaf m;
         // The qualified call reaches the base version, which has nowhere to store a size and ends
         // the process.
         static_cast<const Message&>(m).Message::SetCachedSize(1);
       },
       "Message class \"wkinds.Leaf\" implements neither SetCachedSize() nor ByteSize().  Must "
       "implement one or the other."},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const testing::ChildResult r = testing::RunInChild(c.body);
    EXPECT(r.Aborted());
    CAPTURE(r.output);
    // Looks for the text anywhere in the output, so whatever the log prints around it does not
    // matter.
    EXPECT_NE(r.output.find(c.text), std::string::npos);
  }
}

TEST_CASE("The unfound-error text stands when the walk finds nothing but the check fails") {
  // The walk does not look into a lazily verified field; the generated check does.
  wkinds::Root root;
  root.set_id(1);
  // Setting only the rank leaves the required name missing inside the lazy field.
  root.mutable_lazy_named()->set_rank(1);
  REQUIRE_FALSE(root.IsInitialized());
  std::vector<std::string> errors = {"earlier"};
  root.FindInitializationErrors(&errors);
  // The walk itself adds nothing, so the second entry is the fallback text, appended after the one
  // already there.
  REQUIRE_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].size(), 265u);
  EXPECT_EQ(errors[1],
            "Failed to find error, but the message is not initialized.  The message probably "
            "contains a proto1 message that contains a 'weak' submessage that contains a missing "
            "required field somewhere.  Try calling FindInitializationError() instead if you have "
            "a proto1 object.");

  // Once the name is present the message is initialized, and no fallback text may be added either.
  root.mutable_lazy_named()->set_name("n");
  errors.clear();
  root.FindInitializationErrors(&errors);
  EXPECT(errors.empty());
}

}  // namespace
}  // namespace reflection_ops_test
}  // namespace msg
