/*
 * Runs the JVM-backed class metadata reader against classes of a live JVM and compares what it
 * lists with known answers. The helpers at the top look classes up and flatten reader and method
 * lists into comma-joined strings or plain rows, so one comparison checks names, order and
 * duplicates together. Expected values come from fixed test classes, from Java reflection, or from
 * a class file assembled byte by byte for a case the Java language cannot express. A test policy
 * supplies hidden fields and methods, and a patched JVMTI function table makes caching fail.
 * Several tests compare entry addresses rather than contents, because the identity of an entry is
 * what shows whether it was cached.
 */
#include <jni.h>
#include <jvmti.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_bytes_writer.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_metadata_reader.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

// The slash form that FindClass expects, ending in a slash so that a class name can be appended
// directly. The JNI signature of the same class is this text between "L" and ";".
constexpr char kMembersPackage[] = "com/vornel/zuvotest/members/";

// A loaded, initialised class of the test classes' members package ("Hierarchy$A").
JniLocalRef MembersClass(const std::string& name) {
  JniLocalRef cls(jni()->FindClass((kMembersPackage + name).c_str()));
  // A failed FindClass returns null and leaves a Java exception pending, so the test has to stop
  // here, before it makes further JNI calls.
  REQUIRE(cls != nullptr);
  return cls;
}

// Takes the whole slash-separated name, such as "java/util/HashMap", with no package put in front.
JniLocalRef JdkClass(const char* name) {
  JniLocalRef cls(jni()->FindClass(name));
  REQUIRE(cls != nullptr);
  return cls;
}

// The comma is added only once the result holds some text, so {"a", "b"} gives "a,b", while an
// empty text at the front leaves no trace: {"", "a"} gives "a".
std::string JoinedTexts(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : ",") + text;
  return joined;
}

// A template because instance and static readers are separate types; GetName is all it needs of
// them. List order and repeated names are kept, which the tests rely on.
template <typename Readers>
std::string ReaderNames(const Readers& readers) {
  std::vector<std::string> names;
  for (const auto& reader : readers) names.push_back(reader->GetName());
  return JoinedTexts(names);
}

// The names of the instance fields that Java reflection declares, from the topmost superclass
// down to `cls`.
std::string ReflectedInstanceFieldNames(jclass cls) {
  JNIEnv* env = jni();
  JniLocalRef class_class(env->FindClass("java/lang/Class"));
  JniLocalRef field_class(env->FindClass("java/lang/reflect/Field"));
  // getDeclaredFields reports the fields of one class only, whatever their access, and leaves out
  // inherited ones. That is why the superclass chain is walked below.
  const jmethodID declared_fields =
      env->GetMethodID(static_cast<jclass>(class_class.get()), "getDeclaredFields",
                       "()[Ljava/lang/reflect/Field;");
  const jmethodID get_modifiers =
      env->GetMethodID(static_cast<jclass>(field_class.get()), "getModifiers", "()I");
  const jmethodID get_name =
      env->GetMethodID(static_cast<jclass>(field_class.get()), "getName", "()Ljava/lang/String;");
  REQUIRE(declared_fields != nullptr);
  std::vector<JniLocalRef> chain;
  // Starts from a new local reference, so the chain never takes over the caller's `cls`. The
  // superclass is fetched before `current` is moved away, and inserting at the front reverses the
  // walk: HashMap, AbstractMap, Object ends up as Object, AbstractMap, HashMap. GetSuperclass
  // gives null for Object, which ends the loop.
  for (JniLocalRef current = JniNewLocalRef(cls); current != nullptr;) {
    JniLocalRef superclass(env->GetSuperclass(static_cast<jclass>(current.get())));
    chain.insert(chain.begin(), std::move(current));
    current = std::move(superclass);
  }
  std::vector<std::string> names;
  for (const JniLocalRef& klass : chain) {
    JniLocalRef fields(env->CallObjectMethod(klass.get(), declared_fields));
    // Checked after each reflective call, because JNI does not allow most calls while an exception
    // is pending.
    REQUIRE_FALSE(env->ExceptionCheck());
    const jsize count = env->GetArrayLength(static_cast<jobjectArray>(fields.get()));
    for (jsize i = 0; i < count; ++i) {
      JniLocalRef field(env->GetObjectArrayElement(static_cast<jobjectArray>(fields.get()), i));
      const jint modifiers = env->CallIntMethod(field.get(), get_modifiers);
      REQUIRE_FALSE(env->ExceptionCheck());
      // Tests the static bit alone: a private static final field has modifiers 0x001A, and 0x001A
      // & 0x0008 is non-zero, so it is skipped; a transient field (0x0080) stays.
      if ((modifiers & ClassMetadataReader::kStaticModifier) != 0) continue;
      JniLocalRef name(env->CallObjectMethod(field.get(), get_name));
      REQUIRE_FALSE(env->ExceptionCheck());
      // The name goes in as reflection reports it, without ProcessFieldName, so a class with val$
      // fields would not match the reader's names.
      names.push_back(JniToNativeString(name.get()));
    }
  }
  return JoinedTexts(names);
}

// Hides the fields "secret" and "HIDDEN_STATIC" and the value of "pin" of the classes whose
// signature contains "$Guarded" or "$AllHidden", and the static initialiser of Guarded.
class FieldHidingPolicy : public DataVisibilityPolicy {
 public:
  // Holds no state and ignores modifiers, so a static and an instance field of the same name get
  // the same answer.
  class Rules : public Class {
   public:
    bool IsFieldVisible(const std::string& name, int32_t) const override {
      return name != "secret" && name != "HIDDEN_STATIC";
    }
    // The second stage, for a field that is visible: "pin" keeps its reader, but reading it fails
    // and the text put in `reason` comes back as the error's format.
    bool IsFieldDataVisible(const std::string& name, int32_t, std::string* reason) const override {
      if (name != "pin") return true;
      *reason = "Hidden by the test policy";
      return false;
    }
    bool IsMethodVisible(const std::string& name, const std::string&, int32_t) const override {
      return name != "<clinit>";
    }
    bool IsVariableVisible(const std::string&, const std::string&,
                           const std::string&) const override {
      return true;
    }
    bool IsVariableDataVisible(const std::string&, const std::string&, const std::string&,
                               std::string*) const override {
      return true;
    }
  };

  // Null means that no rules apply to the class, so everything in it is shown. The match is a
  // substring search in the signature: "Lcom/vornel/zuvotest/members/Hierarchy$Guarded;" contains
  // "$Guarded". The caller owns the returned rules.
  std::unique_ptr<Class> GetClassVisibility(jclass cls) override {
    const std::string signature = GetClassSignature(cls);
    if (signature.find("$Guarded") == std::string::npos &&
        signature.find("$AllHidden") == std::string::npos) {
      return nullptr;
    }
    return std::make_unique<Rules>();
  }
  bool HasSetupError(std::string*) const override { return false; }
};

TEST_CASE("Instance fields run from the topmost superclass down, val$ names read as the variable (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JniLocalRef c = MembersClass("Hierarchy$C");
  const ClassMetadataReader::Entry& entry = reader.GetClassMetadata(static_cast<jclass>(c.get()));
  EXPECT_EQ(entry.signature.type, JType::Object);
  EXPECT_EQ(entry.signature.object_signature, "Lcom/vornel/zuvotest/members/Hierarchy$C;");
  EXPECT_EQ(ReaderNames(entry.instance_fields), "a1,a2,b1,c1,c2");
  EXPECT(entry.static_fields.empty());
  EXPECT_FALSE(entry.instance_fields_omitted);
  // The same record on every later call.
  EXPECT(&reader.GetClassMetadata(static_cast<jclass>(c.get())) == &entry);

  // The readers read the fields they are named after.
  JniLocalRef constructed(jni()->NewObject(
      static_cast<jclass>(c.get()), jni()->GetMethodID(static_cast<jclass>(c.get()), "<init>",
                                                       "()V")));
  REQUIRE(constructed != nullptr);
  std::vector<std::string> values;
  for (const auto& field : entry.instance_fields) {
    JVariant value;
    FormatMessageModel error;
    REQUIRE(field->ReadValue(constructed.get(), &value, &error));
    values.push_back(value.ToString(true));
  }
  // The values follow the field order, so a1 is 1, a2 is 2, b1 is 3, c1 is 4 and c2 is an object.
  // A reader bound to the wrong field would change this string. ToString(true) leaves out the type
  // prefix that ToString(false) shows below as "<int>".
  EXPECT_EQ(JoinedTexts(values), "1,2,3,4,<Object>");

  // The captured variable of an anonymous class.
  JniLocalRef hierarchy = MembersClass("Hierarchy");
  // The method is static, so the anonymous class it instantiates has no enclosing instance, and
  // the captured argument is the one field expected.
  const jmethodID capturing = jni()->GetStaticMethodID(static_cast<jclass>(hierarchy.get()),
                                                       "capturing", "(I)Ljava/lang/Object;");
  JniLocalRef anonymous(
      jni()->CallStaticObjectMethod(static_cast<jclass>(hierarchy.get()), capturing, 21));
  REQUIRE_FALSE(jni()->ExceptionCheck());
  REQUIRE(anonymous != nullptr);
  JniLocalRef anonymous_class = GetObjectClass(anonymous.get());
  const ClassMetadataReader::Entry& captured =
      reader.GetClassMetadata(static_cast<jclass>(anonymous_class.get()));
  // Must stop the test on a mismatch, because element 0 is used next.
  REQUIRE_EQ(ReaderNames(captured.instance_fields), "x");
  JVariant x;
  FormatMessageModel error;
  REQUIRE(captured.instance_fields[0]->ReadValue(anonymous.get(), &x, &error));
  EXPECT_EQ(x.ToString(false), "<int>21");
  // Only a leading "val$" is cut off. With nothing after it the result is empty; "value$x" shares
  // just the first three letters and stays whole, as does "this$0".
  EXPECT_EQ(ProcessFieldName("val$"), "");
  EXPECT_EQ(ProcessFieldName("value$x"), "value$x");
  EXPECT_EQ(ProcessFieldName("this$0"), "this$0");
}

TEST_CASE("JDK classes list the instance fields that reflection declares, top superclass first (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  // The private fields of these classes differ between JDK releases, so the expected names are
  // taken from the running JVM instead of being written down here.
  for (const char* name : {"java/util/HashMap", "java/util/ArrayList", "java/lang/Thread"}) {
    CAPTURE(name);
    JniLocalRef cls = JdkClass(name);
    const std::string expected = ReflectedInstanceFieldNames(static_cast<jclass>(cls.get()));
    // Without this, two empty lists would compare equal and the test would prove nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ReaderNames(reader.GetClassMetadata(static_cast<jclass>(cls.get())).instance_fields),
              expected);
  }
}

// Holds copies of the strings, with the declaring class reduced to its object signature, so rows
// do not point into the entry.
struct MethodRow {
  std::string name;
  std::string signature;
  std::string class_signature;
};

// Matches the exact name and keeps the order of the entry's methods, so row 0 is the declaration
// listed first.
std::vector<MethodRow> MethodsNamed(const ClassMetadataReader::Entry& entry,
                                    const std::string& name) {
  std::vector<MethodRow> rows;
  for (const ClassMetadataReader::Method& method : entry.methods) {
    if (method.name == name) {
      rows.push_back({method.name, method.signature, method.class_signature.object_signature});
    }
  }
  return rows;
}

// A subclass of Hierarchy$Base declaring "public static native long f()" beside Base's
// "static int f()": class files allow it, the Java language does not. Defined once per process.
jclass StaticReturnsClass() {
  // The initialiser of a local static runs once. Defining the same name a second time in one class
  // loader would raise a LinkageError.
  static jclass defined = [] {
    const std::string this_name = "com/vornel/zuvotest/members/Hierarchy$StaticReturns";
    const std::string super_name = "com/vornel/zuvotest/members/Hierarchy$Base";
    // A Utf8 constant: tag 1, a two-byte length, then the bytes. "f" becomes 01 00 01 66.
    auto utf8 = [](const std::string& text) {
      return std::string(1, '\x01') + testing::ClassFileU2(static_cast<int>(text.size())) + text;
    };
    // A Class constant: tag 7 and the pool index of the Utf8 entry that holds the class name.
    auto class_entry = [](int name_index) {
      return std::string(1, '\x07') + testing::ClassFileU2(name_index);
    };
    constexpr int kPublicSuper = 0x0021;
    // Public 0x0001, static 0x0008 and native 0x0100 together. A native method carries no Code
    // attribute, so the method needs no bytecode.
    constexpr int kPublicStaticNative = 0x0109;
    constexpr int kClassFileVersion11 = 55;
    // The pool count is 7 for six entries, because indices start at 1: 1 and 2 are this class's
    // name and Class entry, 3 and 4 the superclass's, 5 is "f" and 6 is "()J". After the pool come
    // the access flags, this class (2), the superclass (4), no interfaces, no fields and one
    // method (name 5, descriptor 6). Adding a constant shifts these indices and the count.
    const std::string bytes =
        std::string("\xCA\xFE\xBA\xBE", 4) + testing::ClassFileU2(0) +
        testing::ClassFileU2(kClassFileVersion11) + testing::ClassFileU2(7) + utf8(this_name) +
        class_entry(1) + utf8(super_name) + class_entry(3) + utf8("f") + utf8("()J") +
        testing::ClassFileU2(kPublicSuper) + testing::ClassFileU2(2) + testing::ClassFileU2(4) +
        testing::ClassFileU2(0) + testing::ClassFileU2(0) + testing::ClassFileU2(1) +
        testing::ClassFileU2(kPublicStaticNative) + testing::ClassFileU2(5) +
        testing::ClassFileU2(6) + testing::ClassFileU2(0) + testing::ClassFileU2(0);
    JNIEnv* env = jni();
    JniLocalRef base = MembersClass("Hierarchy$Base");
    JniLocalRef class_class(env->FindClass("java/lang/Class"));
    // Uses the loader of Base, so that the superclass name resolves to that same Base class and
    // both belong to one runtime package.
    JniLocalRef loader(env->CallObjectMethod(
        base.get(), env->GetMethodID(static_cast<jclass>(class_class.get()), "getClassLoader",
                                     "()Ljava/lang/ClassLoader;")));
    REQUIRE_FALSE(env->ExceptionCheck());
    JniLocalRef cls(env->DefineClass(this_name.c_str(), loader.get(),
                                     reinterpret_cast<const jbyte*>(bytes.data()),
                                     static_cast<jsize>(bytes.size())));
    REQUIRE_FALSE(env->ExceptionCheck());
    REQUIRE(cls != nullptr);
    // Looking a static method up links and initialises the class, as JVMTI needs it.
    REQUIRE(env->GetStaticMethodID(static_cast<jclass>(cls.get()), "f", "()J") != nullptr);
    // The local reference ends with this scope, while the static outlives any single test, so a
    // global reference is kept for the rest of the process.
    return static_cast<jclass>(env->NewGlobalRef(cls.get()));
  }();
  return defined;
}

TEST_CASE("An override is listed once as the most derived; static methods differing in return type both (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JniLocalRef derived = MembersClass("Hierarchy$Derived");
  const ClassMetadataReader::Entry& entry =
      reader.GetClassMetadata(static_cast<jclass>(derived.get()));
  const std::vector<MethodRow> gets = MethodsNamed(entry, "get");
  // The return type is not part of the key of a non-static method, so a get() inherited with
  // another return type is dropped in favour of Derived's, which is met first.
  REQUIRE_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].signature, "()Ljava/lang/String;");
  EXPECT_EQ(gets[0].class_signature, "Lcom/vornel/zuvotest/members/Hierarchy$Derived;");
  // Object's methods come last, once each: toString is Object's.
  const std::vector<MethodRow> to_strings = MethodsNamed(entry, "toString");
  REQUIRE_EQ(to_strings.size(), 1u);
  EXPECT_EQ(to_strings[0].class_signature, "Ljava/lang/Object;");
  // A constructor per class of the walk: Derived's, Base's and Object's share one key.
  const std::vector<MethodRow> constructors = MethodsNamed(entry, "<init>");
  REQUIRE_EQ(constructors.size(), 1u);
  EXPECT_EQ(constructors[0].class_signature, "Lcom/vornel/zuvotest/members/Hierarchy$Derived;");

  const ClassMetadataReader::Entry& statics = reader.GetClassMetadata(StaticReturnsClass());
  const std::vector<MethodRow> fs = MethodsNamed(statics, "f");
  // For static methods the return type is part of the key, so "f()J" and "f()I" both stay. The
  // subclass is walked before its superclass, which puts the long version first.
  REQUIRE_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].signature, "()J");
  EXPECT_EQ(fs[0].class_signature, "Lcom/vornel/zuvotest/members/Hierarchy$StaticReturns;");
  EXPECT_EQ(fs[1].signature, "()I");
  EXPECT_EQ(fs[1].class_signature, "Lcom/vornel/zuvotest/members/Hierarchy$Base;");
}

TEST_CASE("An interface lists its methods, its super-interfaces', then Object's (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JniLocalRef middle = MembersClass("Hierarchy$Middle");
  const ClassMetadataReader::Entry& entry =
      reader.GetClassMetadata(static_cast<jclass>(middle.get()));
  // Makes indices 0 and 1 valid and ensures that the loop below checks at least one method.
  REQUIRE_GT(entry.methods.size(), 2u);
  EXPECT_EQ(entry.methods[0].name, "middle");
  EXPECT_EQ(entry.methods[0].class_signature.object_signature,
            "Lcom/vornel/zuvotest/members/Hierarchy$Middle;");
  EXPECT_EQ(entry.methods[1].name, "top");
  EXPECT_EQ(entry.methods[1].class_signature.object_signature,
            "Lcom/vornel/zuvotest/members/Hierarchy$Top;");
  bool has_hash_code = false;
  // Everything after the two interface methods must be declared by Object, which shows both that
  // Object comes last and that nothing else slips in between.
  for (size_t i = 2; i < entry.methods.size(); ++i) {
    CAPTURE(entry.methods[i].name);
    EXPECT_EQ(entry.methods[i].class_signature.object_signature, "Ljava/lang/Object;");
    has_hash_code |= entry.methods[i].name == "hashCode";
  }
  EXPECT(has_hash_code);
}

TEST_CASE("An interface reached along two paths gives its statics twice and its methods once (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JniLocalRef child = MembersClass("Hierarchy$Child");
  const ClassMetadataReader::Entry& entry =
      reader.GetClassMetadata(static_cast<jclass>(child.get()));
  // Static fields are not deduplicated as methods are: LIMIT is listed once for Child's own
  // interface and once more for the same interface reached through Parent.
  EXPECT_EQ(ReaderNames(entry.static_fields), "LIMIT,LIMIT");
  const std::vector<MethodRow> shared = MethodsNamed(entry, "shared");
  REQUIRE_EQ(shared.size(), 1u);
  // Child declares no shared(); its own interface is walked before its superclass Parent.
  EXPECT_EQ(shared[0].class_signature, "Lcom/vornel/zuvotest/members/Hierarchy$Shared;");
  JVariant limit;
  FormatMessageModel error;
  REQUIRE(entry.static_fields[0]->ReadValue(&limit, &error));
  EXPECT_EQ(limit.ToString(false), "<int>5");
}

TEST_CASE("A null class gives one shared empty record (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  // A second reader shows that the empty entry is shared between readers, not held by each one.
  JvmClassMetadataReader other;
  const ClassMetadataReader::Entry& entry = reader.GetClassMetadata(nullptr);
  EXPECT(&reader.GetClassMetadata(nullptr) == &entry);
  EXPECT(&other.GetClassMetadata(nullptr) == &entry);
  EXPECT(entry.signature.object_signature.empty());
  EXPECT(entry.instance_fields.empty());
  EXPECT(entry.static_fields.empty());
  EXPECT(entry.methods.empty());
  EXPECT_FALSE(entry.instance_fields_omitted);
}

TEST_CASE("The policy hides fields, their values and methods (JVM)") {
  testing::ScopedLocalFrame frame;
  // Declared before the reader, which is given its address, so that the policy is destroyed after
  // it.
  FieldHidingPolicy policy;
  JvmClassMetadataReader reader(&policy);
  JniLocalRef guarded = MembersClass("Hierarchy$Guarded");
  const ClassMetadataReader::Entry& entry =
      reader.GetClassMetadata(static_cast<jclass>(guarded.get()));
  // "pin" is listed although its value is hidden; only "secret" loses its reader, and that is what
  // raises the omitted flag.
  EXPECT_EQ(ReaderNames(entry.instance_fields), "pin,open");
  EXPECT_EQ(ReaderNames(entry.static_fields), "shownStatic");
  EXPECT(entry.instance_fields_omitted);
  EXPECT(MethodsNamed(entry, "<clinit>").empty());
  EXPECT_EQ(MethodsNamed(entry, "<init>").size(), 1u);

  // AllocObject creates the instance without running a constructor, which is enough to try the
  // readers on it.
  JniLocalRef object(jni()->AllocObject(static_cast<jclass>(guarded.get())));
  // A recognisable starting value, so that a refused read that still wrote to `value` would show
  // up below.
  JVariant value = JVariant::Int(-1);
  FormatMessageModel error;
  EXPECT_FALSE(entry.instance_fields[0]->ReadValue(object.get(), &value, &error));
  EXPECT_EQ(error.format, "Hidden by the test policy");
  EXPECT_EQ(value.ToString(false), "<int>-1");  // untouched
  EXPECT(entry.instance_fields[1]->ReadValue(object.get(), &value, &error));

  // Only a hidden static field: no reader, and the flag stays down.
  struct Case {
    const char* name;
    const char* instance_fields;
    bool omitted;
  };
  const Case cases[] = {
      {"Hierarchy$AllHidden", "pin", true},
      {"Hierarchy$C", "a1,a2,b1,c1,c2", false},  // no rules for it
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    JniLocalRef cls = MembersClass(c.name);
    const ClassMetadataReader::Entry& e = reader.GetClassMetadata(static_cast<jclass>(cls.get()));
    EXPECT_EQ(ReaderNames(e.instance_fields), c.instance_fields);
    EXPECT_EQ(e.instance_fields_omitted, c.omitted);
  }
}

// Points jvmti() at a copy of its function table whose GetObjectHashCode always fails, so that no
// class can be cached.
class NoIdentityHashJvmti {
 public:
  // `env_` is declared before `jvm_functions_` and so is initialised first, as the second
  // initialiser reads through it. The whole table is copied before the pointer is switched, so the
  // other JVMTI functions keep working. The switch affects all users of this jvmtiEnv until the
  // destructor puts the old table back.
  NoIdentityHashJvmti() : env_(jvmti()), jvm_functions_(env_->functions) {
    functions_ = *jvm_functions_;
    // A lambda without captures converts to the plain function pointer the table needs. It returns
    // an error and leaves the hash output unwritten.
    functions_.GetObjectHashCode = [](jvmtiEnv*, jobject, jint*) {
      return JVMTI_ERROR_INVALID_OBJECT;
    };
    env_->functions = &functions_;
  }
  ~NoIdentityHashJvmti() { env_->functions = jvm_functions_; }
  // A copy's destructor would restore the table while the original still counts on the patched
  // one.
  NoIdentityHashJvmti(const NoIdentityHashJvmti&) = delete;
  NoIdentityHashJvmti& operator=(const NoIdentityHashJvmti&) = delete;

 private:
  jvmtiEnv* const env_;
  const jvmtiInterface_1_* const jvm_functions_;
  jvmtiInterface_1_ functions_;
};

TEST_CASE("A class the cache cannot take still gets its fields, with one error line each time (JVM)") {
  testing::ScopedLocalFrame frame;
  JvmClassMetadataReader reader;
  JniLocalRef c = MembersClass("Hierarchy$C");
  ::testing::LogRecords log({"jvm_class_metadata_reader.cc"});
  // Pointers, because they are set inside the inner block and used after it, when the real
  // function table is back. The entries must outlive the failed caching.
  const ClassMetadataReader::Entry* first = nullptr;
  const ClassMetadataReader::Entry* second = nullptr;
  {
    NoIdentityHashJvmti no_hash;
    first = &reader.GetClassMetadata(static_cast<jclass>(c.get()));
    second = &reader.GetClassMetadata(static_cast<jclass>(c.get()));
  }
  EXPECT_EQ(ReaderNames(first->instance_fields), "a1,a2,b1,c1,c2");
  EXPECT_EQ(ReaderNames(second->instance_fields), "a1,a2,b1,c1,c2");
  // Two addresses show that the second call built its own entry, while the first one stayed valid
  // alongside it.
  EXPECT(first != second);
  const std::string line =
      "E Class metadata could not be cached, signature: Lcom/vornel/zuvotest/members/Hierarchy$C;";
  EXPECT_EQ(JoinedTexts(log.Take()), line + "," + line);
  // With the hash back the class is cached as usual.
  const ClassMetadataReader::Entry& cached = reader.GetClassMetadata(static_cast<jclass>(c.get()));
  // The entry built during the failure is not adopted later: the first call with a working hash
  // builds another, and the next call returns that one.
  EXPECT(&cached != first);
  EXPECT(&reader.GetClassMetadata(static_cast<jclass>(c.get())) == &cached);
}

}  // namespace
}  // namespace zuraradi::zuvo
