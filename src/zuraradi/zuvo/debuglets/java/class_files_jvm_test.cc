// Class files read from the test JVM: the decoder against the JDK's disassembler, the parsed
// methods against JVMTI, member resolution against class initialisation, and the cache.
#include <jni.h>
#include <jvmti.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/class_file.h"
#include "zuraradi/zuvo/debuglets/java/class_files_cache.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jni_utils.h"
#include "zuraradi/zuvo/debuglets/java/jvm_class_indexer.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;

// Room for a local reference to every class the test JVM has loaded.
constexpr int kJvmTestLoadedClasses = 8192;
using testing::DirectoryClassLoader;
using testing::ScopedLocalFrame;

// The binary name of fixture class `simple_name`.
std::string FixtureName(const char* simple_name) {
  return std::string("com.vornel.zuvotest.classfile.") + simple_name;
}

// The JVM with the agent's class-path lookup bound, which reads class files.
JNIEnv* ClassFilesTestEnv() {
  JNIEnv* env = DebuggerTestEnv();
  // The binding outlasts a test case, so only the first caller in a process makes it.
  if (jniproxy::ClassPathLookup() == nullptr) {
    REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
  }
  return env;
}

// Class.forName(name, initialize, loader).
JniLocalRef ClassForNameForTest(const std::string& name, bool initialize, jobject loader) {
  JNIEnv* env = jni();
  JavaClass class_class;
  REQUIRE(class_class.FindWithJNI("java/lang/Class"));
  jmethodID for_name = class_class.GetStaticMethod(
      "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
  JniLocalRef text = JniToJavaString(name);
  JniLocalRef cls(env->CallStaticObjectMethod(class_class.get(), for_name, text.get(),
                                              static_cast<jboolean>(initialize), loader));
  // Checked before anything else uses JNI, since most JNI calls are not allowed while an exception
  // is pending.
  REQUIRE_FALSE(env->ExceptionCheck());
  REQUIRE(cls != nullptr);
  return cls;
}

std::string ReadClassBytesForTest(jobject cls) {
  ExceptionOr<std::string> bytes = jniproxy::ClassPathLookup()->readClassFile(cls);
  REQUIRE_FALSE(bytes.HasException());
  return bytes.Release();
}

// Runs `argv` and returns its standard output.
std::string RunDisassembler(const std::vector<std::string>& argv) {
  // The child of this threaded process may not allocate: another thread may hold the allocator.
  std::vector<char*> args;
  // The pointers refer to the strings of `argv`, which live until after the fork; execv needs the
  // array to end with a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int pipe_fds[2];
  REQUIRE(pipe(pipe_fds) == 0);
  const pid_t pid = fork();
  REQUIRE(pid >= 0);
  if (pid == 0) {
    // Standard output becomes the pipe's write end. Both original descriptors are then closed,
    // leaving that one copy to close when the program exits.
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the parent, and the status 127 fails the check below.
    _exit(127);
  }
  // While the parent kept its own write end open, read would never report end of file and the loop
  // below would not finish.
  close(pipe_fds[1]);
  std::string output;
  char buffer[65536];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  // Waits only after the output is drained: a child blocked on a full pipe would never exit.
  REQUIRE(waitpid(pid, &status, 0) == pid);
  REQUIRE(WIFEXITED(status));
  REQUIRE(WEXITSTATUS(status) == 0);
  return output;
}

// One Code block: the instruction offsets and the number of exception-table entries.
struct DisassembledCode {
  std::vector<int> offsets;
  int handlers = 0;
  bool operator==(const DisassembledCode& other) const {
    return offsets == other.offsets && handlers == other.handlers;
  }
};

// The Code blocks of every class in javap -c output, in class and method order.
std::vector<std::vector<DisassembledCode>> ParseDisassembly(const std::string& text) {
  // Matches a line that starts in the first column and ends in an opening brace, as a class
  // declaration does; members are indented.
  static const std::regex kClassHeader(R"(^\S.*\{$)");
  // The letter after the colon is the start of a mnemonic. It keeps out the rows of a switch, such
  // as "1: 36", where a number follows the colon.
  static const std::regex kInstruction(R"(^\s+(\d+): [a-z])");
  // A row is three numbers and a type, such as "0 8 11 Class" or "0 8 11 any"; the column titles
  // of the table have no digits and do not match.
  static const std::regex kHandler(R"(^\s+\d+\s+\d+\s+\d+\s+\S+)");
  std::vector<std::vector<DisassembledCode>> classes;
  std::istringstream lines(text);
  std::string line;
  bool in_handlers = false;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, kClassHeader)) {
      classes.emplace_back();
    } else if (line == "    Code:") {
      REQUIRE_FALSE(classes.empty());
      classes.back().emplace_back();
      // A new Code block ends the exception table of the method before it; no other line does.
      in_handlers = false;
    } else if (line == "    Exception table:") {
      in_handlers = true;
    } else if (in_handlers && std::regex_search(line, kHandler)) {
      // Tested before the instruction pattern, and only inside a table, so that rows of numbers
      // elsewhere are not counted as handlers.
      ++classes.back().back().handlers;
    } else if (std::regex_search(line, match, kInstruction) && !classes.empty() &&
               !classes.back().empty()) {
      // The first capture group is the offset. Lines that look like instructions before the first
      // Code block have no method to belong to and are skipped.
      classes.back().back().offsets.push_back(std::stoi(match[1]));
    }
  }
  return classes;
}

// Our decoding of the same: every method with code, walked by next_instruction_offset.
std::vector<DisassembledCode> DecodeShapes(const ClassFile& file) {
  std::vector<DisassembledCode> shapes;
  for (const ClassFile::Method& method : file.methods()) {
    // Native and abstract methods have no code and javap prints no Code block for them, so
    // skipping them keeps both lists aligned by position.
    if (method.code().empty()) continue;
    DisassembledCode shape;
    shape.handlers = method.exception_table_size();
    for (int offset = 0; offset < method.code().size();) {
      Nullable<ClassFile::Instruction> instruction = method.GetInstruction(offset);
      if (!instruction.has_value) {
        // A negative entry cannot equal a real offset: a stop at 0 gives -1 and a stop at 12 gives
        // -13. The comparison then fails and shows the place.
        shape.offsets.push_back(-offset - 1);  // shows where decoding stopped
        break;
      }
      shape.offsets.push_back(offset);
      // The loop relies on this offset being greater than the current one to come to an end.
      offset = instruction.value.next_instruction_offset;
    }
    shapes.push_back(shape);
  }
  return shapes;
}

TEST_CASE("Walking JDK and fixture methods by instruction gives javap's offsets (JVM)") {
  ClassFilesTestEnv();
  ScopedLocalFrame frame(256);
  // Names with dots suit both uses below, as arguments of javap and of Class.forName. Their order
  // matters, since the output is matched to them by position.
  const std::vector<std::string> names = {
      "java.lang.String", "java.util.HashMap", "java.util.concurrent.ConcurrentHashMap",
      "java.math.BigInteger", "java.math.BigDecimal", "java.util.ArrayList",
      "java.util.LinkedList", "java.util.TreeMap", "java.util.HashSet", "java.lang.Integer",
      "java.lang.Long", "java.lang.Character", "java.lang.StringBuilder",
      "java.lang.AbstractStringBuilder", "java.lang.Math", "java.util.Arrays",
      "java.util.Collections", "java.util.Objects", "java.util.Optional", "java.util.ArrayDeque",
      "java.util.PriorityQueue", "java.util.LinkedHashMap", "java.util.Hashtable",
      "java.util.Vector", "java.util.BitSet", "java.util.UUID", "java.lang.Thread",
      "java.lang.Class", "java.lang.Object", "java.lang.Enum", "java.lang.Double",
      "java.lang.Float", "java.lang.StringLatin1", "java.lang.StringUTF16",
      "java.util.regex.Pattern", "java.time.LocalDate", "java.time.Duration",
      "java.util.Formatter", "java.io.BufferedReader", "java.util.concurrent.ThreadPoolExecutor",
      "java.lang.invoke.MethodHandle", "java.util.stream.ReferencePipeline",
      FixtureName("Bytecodes"), FixtureName("LazyInitUser"),
      "com.vornel.zuvotest.Subjects"};
  // Without -p javap leaves out private members, while the parsed file lists every method, and the
  // counts would differ.
  std::vector<std::string> argv = {VORNEL_ZUVO_JAVAP, "-c", "-p", "-cp",
                                   VORNEL_ZUVO_TEST_CLASSES_DIR};
  argv.insert(argv.end(), names.begin(), names.end());
  const std::vector<std::vector<DisassembledCode>> disassembled =
      ParseDisassembly(RunDisassembler(argv));
  // One class block per name is required before the loop pairs them by index.
  REQUIRE(disassembled.size() == names.size());

  // No member lookups: an indexer that knows no loaded class leaves every member unresolved.
  JvmClassIndexer indexer;
  for (size_t i = 0; i < names.size(); ++i) {
    CAPTURE(names[i]);
    // Loads the class without running its static initialiser; only its bytes are needed.
    JniLocalRef cls = ClassForNameForTest(names[i], false, GetSystemClassLoader());
    ClassFile file(&indexer, ReadClassBytesForTest(cls.get()));
    REQUIRE(file.Initialize());
    const std::vector<DisassembledCode> decoded = DecodeShapes(file);
    // Methods are paired by position in the class file, so the counts must agree before the
    // elements are compared.
    REQUIRE(decoded.size() == disassembled[i].size());
    for (size_t m = 0; m < decoded.size(); ++m) {
      CAPTURE(m);
      EXPECT_EQ(decoded[m].offsets, disassembled[i][m].offsets);
      EXPECT_EQ(decoded[m].handlers, disassembled[i][m].handlers);
    }
  }
  indexer.Cleanup();
}

// (name, signature, static, native) of a method.
using JvmtiMethodKey = std::tuple<std::string, std::string, bool, bool>;

// In a process of its own: classes that other cases make the JVM instrument (its own event
// classes, once their feature starts) no longer match their class files.
FRESH_PROCESS_TEST_CASE(LoadedClassesParse,
                        "Every readable class loaded at start parses to JVMTI's methods and code "
                        "lengths (JVM)") {
  ClassFilesTestEnv();
  ScopedLocalFrame frame(kJvmTestLoadedClasses);  // a local reference per loaded class
  jvmtiEnv* ti = jvmti();
  jint count = 0;
  jclass* classes = nullptr;
  REQUIRE(ti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE);
  JvmClassIndexer indexer;
  int parsed = 0;
  for (jint c = 0; c < count; ++c) {
    jint status = 0;
    // Array and primitive classes have no class file, and JVMTI refuses to list the methods of a
    // class that is not yet prepared.
    const bool usable =
        ti->GetClassStatus(classes[c], &status) == JVMTI_ERROR_NONE &&
        (status & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) == 0 &&
        (status & JVMTI_CLASS_STATUS_PREPARED) != 0;
    // An unusable class gets an empty placeholder so that both branches have one type; the test
    // below skips it by `usable` first.
    ExceptionOr<std::string> bytes =
        usable ? jniproxy::ClassPathLookup()->readClassFile(classes[c])
               : ExceptionOr<std::string>(nullptr, nullptr, "");
    if (!usable || bytes.HasException() || bytes.GetData().empty()) {
      // Both ways out of the loop body release the reference, so the many references from
      // GetLoadedClasses do not pile up.
      jni()->DeleteLocalRef(classes[c]);
      continue;
    }
    const std::string signature = GetClassSignature(classes[c]);
    CAPTURE(signature);
    ClassFile file(&indexer, bytes.Release());
    REQUIRE(file.Initialize());
    EXPECT_EQ(file.class_signature().object_signature, signature);

    jint method_count = 0;
    jmethodID* methods = nullptr;
    REQUIRE(ti->GetClassMethods(classes[c], &method_count, &methods) == JVMTI_ERROR_NONE);
    // Keyed by name, signature and flags because JVMTI need not list methods in class file order.
    // The signature keeps overloads apart.
    std::map<JvmtiMethodKey, int> expected;
    for (jint m = 0; m < method_count; ++m) {
      char* name = nullptr;
      char* method_signature = nullptr;
      jint modifiers = 0;
      REQUIRE(ti->GetMethodName(methods[m], &name, &method_signature, nullptr) ==
              JVMTI_ERROR_NONE);
      REQUIRE(ti->GetMethodModifiers(methods[m], &modifiers) == JVMTI_ERROR_NONE);
      // Stays 0 when GetBytecodes fails, as it does for a native method; the parsed method has an
      // empty code there, so both sides give 0.
      jint code_length = 0;
      unsigned char* code = nullptr;
      if (ti->GetBytecodes(methods[m], &code_length, &code) == JVMTI_ERROR_NONE) {
        ti->Deallocate(code);
      }
      // The masks 0x0008 and 0x0100 are the static and native access flags, taken here from
      // JVMTI's modifiers and below from the parsed flags.
      expected[{name, method_signature, (modifiers & 0x0008) != 0, (modifiers & 0x0100) != 0}] =
          code_length;
      // JVMTI allocates the strings and arrays it returns, and the caller must give each one back
      // through Deallocate. The key above already holds copies.
      ti->Deallocate(reinterpret_cast<unsigned char*>(name));
      ti->Deallocate(reinterpret_cast<unsigned char*>(method_signature));
    }
    ti->Deallocate(reinterpret_cast<unsigned char*>(methods));

    std::map<JvmtiMethodKey, int> actual;
    for (const ClassFile::Method& method : file.methods()) {
      actual[{method.name().str(), method.signature().str(), method.is_static(),
              (method.access_flags() & ClassFile::kNativeFlag) != 0}] = method.code().size();
    }
    // Comparing whole maps finds a method missing on either side as well as a wrong code length.
    EXPECT(actual == expected);
    ++parsed;
    jni()->DeleteLocalRef(classes[c]);
  }
  ti->Deallocate(reinterpret_cast<unsigned char*>(classes));
  MESSAGE("classes compared: " << parsed << " of " << count);
  // Skipped classes are not failures, so this lower bound keeps the case from passing with hardly
  // anything compared.
  EXPECT(parsed > 300);
  indexer.Cleanup();
}

// The first instruction of `method` with opcode `opcode`.
ClassFile::Instruction FindDecodedInstruction(const ClassFile::Method& method, uint8_t opcode) {
  // Steps from instruction to instruction, so an operand byte equal to `opcode` is not taken for
  // one. Decoding happens anew on each call, which lets a caller see an operand's current
  // resolution.
  for (int offset = 0; offset < method.code().size();) {
    Nullable<ClassFile::Instruction> instruction = method.GetInstruction(offset);
    // A decoding failure ends the test here, because without a next offset the walk cannot go on.
    REQUIRE(instruction.has_value);
    if (instruction.value.opcode == opcode) return instruction.value;
    offset = instruction.value.next_instruction_offset;
  }
  FAIL_TEST("no instruction of opcode " << static_cast<int>(opcode));
  return {};
}

constexpr uint8_t kLdcFixtureOpcode = 0x12;
constexpr uint8_t kGetStaticOpcode = 0xb2;
constexpr uint8_t kGetFieldOpcode = 0xb4;
constexpr uint8_t kInvokeVirtualOpcode = 0xb6;
constexpr uint8_t kInvokeStaticFixtureOpcode = 0xb8;

TEST_CASE("MethodHandle.invokeExact resolves to its native varargs method (JVM)") {
  ClassFilesTestEnv();
  ScopedLocalFrame frame(kJvmTestLoadedClasses);  // the indexer lists every loaded class
  JvmClassIndexer indexer;
  // Fills the indexer with the classes already loaded, so that the owner of the called method can
  // be found by its signature.
  indexer.Initialize();
  {
    JniLocalRef cls =
        ClassForNameForTest(FixtureName("Bytecodes"), false, GetSystemClassLoader());
    std::unique_ptr<ClassFile> file = ClassFile::Load(&indexer, static_cast<jclass>(cls.get()));
    REQUIRE(file != nullptr);
    const ClassFile::Method* call = file->FindMethod(
        true, "call", "(Ljava/lang/invoke/MethodHandle;Ljava/lang/String;)Ljava/lang/Object;");
    REQUIRE(call != nullptr);
    // The first invokevirtual in `call` is the one looked at; its operand carries the resolved
    // method reference.
    const ConstantPool::MethodRef* ref =
        FindDecodedInstruction(*call, kInvokeVirtualOpcode).operand.method_ref;
    REQUIRE(ref != nullptr);
    REQUIRE(ref->is_found);
    REQUIRE(ref->metadata.has_value);
    EXPECT_EQ(ref->metadata.value.class_signature.object_signature,
              "Ljava/lang/invoke/MethodHandle;");
    EXPECT_EQ(ref->metadata.value.name, "invokeExact");
    // The metadata gives the method as declared, with one Object array parameter, whereas the
    // reference's own signature below keeps the argument types written at the call: a single
    // String.
    EXPECT_EQ(ref->metadata.value.signature, "([Ljava/lang/Object;)Ljava/lang/Object;");
    EXPECT_EQ(ref->metadata.value.modifiers, 0);
    REQUIRE(ref->method_signature.arguments.size() == 1);
    EXPECT_EQ(ref->method_signature.arguments[0].object_signature, "Ljava/lang/String;");
    // The ID belongs to the declared method, although no method with the signature of the call
    // site exists in the class.
    EXPECT(ref->method_id != nullptr);
  }
  indexer.Cleanup();
}

TEST_CASE("A string constant resolves once to a Java string of its modified UTF-8 text (JVM)") {
  ClassFilesTestEnv();
  ScopedLocalFrame frame;
  JvmClassIndexer indexer;
  {
    JniLocalRef cls = ClassForNameForTest(FixtureName("Bytecodes"),
                                          false, GetSystemClassLoader());
    ClassFile file(&indexer, ReadClassBytesForTest(cls.get()));
    REQUIRE(file.Initialize());
    const ClassFile::Method* greeting = file.FindMethod(true, "greeting", "()Ljava/lang/String;");
    REQUIRE(greeting != nullptr);
    const ClassFile::Instruction ldc = FindDecodedInstruction(*greeting, kLdcFixtureOpcode);
    // For this instruction the operand's value is the constant pool index, not the string.
    const ConstantPool::StringRef* text =
        file.constant_pool()->GetString(static_cast<int>(ldc.operand.value));
    REQUIRE(text != nullptr);
    // A second lookup must return the same object, so the Java string is made once per entry.
    EXPECT_EQ(file.constant_pool()->GetString(static_cast<int>(ldc.operand.value)), text);
    jstring actual = static_cast<jstring>(text->str);
    // The length counts UTF-16 units. The text contains a non-ASCII character and a zero, each
    // stored as two bytes in modified UTF-8, so the byte count would be larger.
    REQUIRE(jni()->GetStringLength(actual) == 7);
    jchar chars[7];
    jni()->GetStringRegion(actual, 0, 7, chars);
    EXPECT_EQ(chars[1], 0xe9);
    // The last character is a real U+0000. A conversion that took it for the end of the text, or
    // left its two-byte form undecoded, would fail here or at the length.
    EXPECT_EQ(chars[6], 0);
    EXPECT_EQ(file.constant_pool()->GetType(static_cast<int>(ldc.operand.value)),
              ConstantPool::kStringTag);
  }
  indexer.Cleanup();
}

TEST_CASE("Members of a class not yet initialised stay unresolved until it is (JVM)") {
  ClassFilesTestEnv();
  ScopedLocalFrame frame;
  JvmClassIndexer indexer;
  {
    // A loader of our own: the fixture classes are fresh, whatever ran before.
    JniLocalRef loader = DirectoryClassLoader(VORNEL_ZUVO_TEST_CLASSES_DIR);
    // Both classes are loaded without initialisation; only the probe is initialised, so that its
    // flag can be read without side effects on the others.
    JniLocalRef lazy = ClassForNameForTest(FixtureName("LazyInit"), false, loader.get());
    JniLocalRef user = ClassForNameForTest(FixtureName("LazyInitUser"), false, loader.get());
    JniLocalRef probe = ClassForNameForTest(FixtureName("InitProbe"), true, loader.get());
    JavaClass class_class;
    REQUIRE(class_class.FindWithJNI("java/lang/Class"));
    // Linked (so prepared), not initialised.
    JniLocalRef declared(jni()->CallObjectMethod(
        lazy.get(),
        class_class.GetInstanceMethod("getDeclaredMethods", "()[Ljava/lang/reflect/Method;")));
    REQUIRE_FALSE(jni()->ExceptionCheck());
    // The rest of the case means something only if the reflection call above left the class
    // uninitialised.
    REQUIRE_FALSE(IsClassInitialized(static_cast<jclass>(lazy.get())));
    // The static flag `ran` is the witness: it is false until the initialiser of LazyInit has run,
    // as the checks before and after show.
    jfieldID ran = jni()->GetStaticFieldID(static_cast<jclass>(probe.get()), "ran", "Z");
    REQUIRE(ran != nullptr);

    ClassFile file(&indexer, ReadClassBytesForTest(user.get()));
    REQUIRE(file.Initialize());
    const ClassFile::Method* use =
        file.FindMethod(true, "use", "(Lcom/vornel/zuvotest/classfile/LazyInit;)I");
    REQUIRE(use != nullptr);
    // Not yet known to the indexer: not loaded as far as the debugger can tell.
    const ConstantPool::FieldRef* unloaded =
        FindDecodedInstruction(*use, kGetStaticOpcode).operand.field_ref;
    REQUIRE(unloaded != nullptr);
    // Without a known owner the entry is still returned, but with `is_found` false and no class,
    // so callers must test the flag before using the IDs.
    EXPECT_FALSE(unloaded->is_found);
    EXPECT(unloaded->owner_cls == nullptr);
    // This indexer was never initialised and gets no events here, so the class is announced to it
    // by hand.
    indexer.JvmtiOnClassPrepare(static_cast<jclass>(lazy.get()));
    // Decoding again asks the pool again, now with the owner known to the indexer.
    const ConstantPool::FieldRef* counter =
        FindDecodedInstruction(*use, kGetStaticOpcode).operand.field_ref;
    const ConstantPool::FieldRef* value =
        FindDecodedInstruction(*use, kGetFieldOpcode).operand.field_ref;
    const ConstantPool::MethodRef* twice =
        FindDecodedInstruction(*use, kInvokeStaticFixtureOpcode).operand.method_ref;
    REQUIRE(counter != nullptr);
    REQUIRE(value != nullptr);
    REQUIRE(twice != nullptr);
    // Knowing the class is not enough: looking up its member IDs through JNI would initialise it,
    // so the entries stay unresolved.
    EXPECT_FALSE(counter->is_found);
    EXPECT_FALSE(value->is_found);
    EXPECT_FALSE(twice->is_found);
    // The name comes from the constant pool, so it is available even while the field is not found.
    EXPECT_EQ(counter->field_name, "counter");
    EXPECT_FALSE(IsClassInitialized(static_cast<jclass>(lazy.get())));
    // Proves that the lookups so far ran no code of the class under test.
    EXPECT_FALSE(jni()->GetStaticBooleanField(static_cast<jclass>(probe.get()), ran));

    // The result is not needed; the call is made for its effect of running the static initialiser.
    ClassForNameForTest(FixtureName("LazyInit"), true, loader.get());
    EXPECT(jni()->GetStaticBooleanField(static_cast<jclass>(probe.get()), ran));
    const ConstantPool::FieldRef* counter_now =
        FindDecodedInstruction(*use, kGetStaticOpcode).operand.field_ref;
    const ConstantPool::FieldRef* value_now =
        FindDecodedInstruction(*use, kGetFieldOpcode).operand.field_ref;
    const ConstantPool::MethodRef* twice_now =
        FindDecodedInstruction(*use, kInvokeStaticFixtureOpcode).operand.method_ref;
    REQUIRE(counter_now->is_found);
    REQUIRE(value_now->is_found);
    REQUIRE(twice_now->is_found);
    // Exactly one of the two IDs is set, depending on whether the field is static; JNI needs the
    // matching kind of accessor.
    EXPECT(counter_now->static_field_id != nullptr);
    EXPECT(counter_now->instance_field_id == nullptr);
    EXPECT(value_now->static_field_id == nullptr);
    EXPECT(value_now->instance_field_id != nullptr);
    // Reads through the ID to show that it names the right field, with the value 7 that the
    // initialised class holds.
    EXPECT_EQ(
        jni()->GetStaticIntField(static_cast<jclass>(lazy.get()), counter_now->static_field_id),
        7);
    EXPECT_EQ(twice_now->metadata.value.modifiers, ClassMetadataReader::kStaticModifier);
    // Calls through the resolved ID with 4 and expects 8, which checks the method behind it as
    // well as its flags.
    EXPECT_EQ(jni()->CallStaticIntMethod(static_cast<jclass>(lazy.get()), twice_now->method_id, 4),
              8);
    // The replaced references stay valid for whoever still holds them.
    EXPECT_FALSE(counter->is_found);
    EXPECT_FALSE(twice->is_found);
    // Once found, an entry is not resolved again.
    EXPECT_EQ(FindDecodedInstruction(*use, kGetStaticOpcode).operand.field_ref, counter_now);
  }
  indexer.Cleanup();
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("The cache hands out one entry per class and evicts idle entries oldest first (JVM)") {
  ClassFilesTestEnv();
  ScopedLocalFrame frame;
  JvmClassIndexer indexer;
  JavaClass a, b, c;
  REQUIRE(a.FindWithJNI("java/lang/Integer"));
  REQUIRE(b.FindWithJNI("java/lang/Long"));
  REQUIRE(c.FindWithJNI("java/lang/Short"));
  ::testing::LogRecords log({"class_files_cache.cc"});
  {
    // With a limit of 0 any cached bytes are too many, so each insertion evicts every idle entry
    // and only handles keep one alive.
    ClassFilesCache cache(&indexer, 0);
    bool loaded = false;
    auto first_a = cache.GetOrLoad(a.get(), &loaded);
    REQUIRE(first_a != nullptr);
    EXPECT(loaded);
    // A hit even at limit 0, because `first_a` pins the entry. The flag is set back to false by
    // the call itself.
    auto second_a = cache.GetOrLoad(a.get(), &loaded);
    REQUIRE(second_a != nullptr);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(second_a->class_file(), first_a->class_file());
    EXPECT_EQ(first_a->class_file()->class_signature().object_signature, "Ljava/lang/Integer;");
    auto held_b = cache.GetOrLoad(b.get(), &loaded);
    REQUIRE(held_b != nullptr);
    // Two loads and no removal: inserting Long ran the eviction, but Integer was held and so not
    // in the idle list.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"I Java class file loaded: Ljava/lang/Integer;",
                                                    "I Java class file loaded: Ljava/lang/Long;"}));
    // Released A, then B: both idle, A first; held entries were never evicted.
    first_a.reset();
    // Integer becomes idle only here, when the second of its two handles goes.
    second_a.reset();
    held_b.reset();
    // The temporary handle dies at the end of the statement. Its release puts Integer at the back,
    // turning the idle order from Integer, Long into Long, Integer.
    EXPECT(cache.Get(a.get()) != nullptr);  // taken and released again: now after B
    auto held_c = cache.GetOrLoad(c.get(), &loaded);
    REQUIRE(held_c != nullptr);
    // The load is logged before the insertion that triggers eviction, and the removals follow in
    // the new idle order.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{
                              "I Java class file loaded: Ljava/lang/Short;",
                              "I Java class file Ljava/lang/Long; removed from cache",
                              "I Java class file Ljava/lang/Integer; removed from cache"}));
    // A null result also shows that Get does not load a class again by itself.
    EXPECT(cache.Get(a.get()) == nullptr);
    EXPECT(cache.Get(b.get()) == nullptr);
    // C is held: loading another class evicts nothing of it.
    auto again_a = cache.GetOrLoad(a.get(), &loaded);
    // True because Integer was evicted and had to be parsed again.
    EXPECT(loaded);
    EXPECT(cache.Get(c.get()) != nullptr);
    EXPECT_EQ(cache.Get(c.get())->class_file(), held_c->class_file());
  }
  {
    // Released in the order A, B: evicted in that order.
    ClassFilesCache cache(&indexer, 0);
    bool loaded = false;
    auto held_a = cache.GetOrLoad(a.get(), &loaded);
    auto held_b = cache.GetOrLoad(b.get(), &loaded);
    held_a.reset();
    held_b.reset();
    // Empties the log of the first two loads, so that the check below sees only what the third one
    // causes.
    log.Take();
    auto held_c = cache.GetOrLoad(c.get(), &loaded);
    // Without a lookup in between, the order of release is the order of removal, the reverse of
    // the block above.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{
                              "I Java class file loaded: Ljava/lang/Short;",
                              "I Java class file Ljava/lang/Integer; removed from cache",
                              "I Java class file Ljava/lang/Long; removed from cache"}));
  }
  {
    // A held entry outlives any number of insertions over the limit.
    ClassFilesCache cache(&indexer, 0);
    bool loaded = false;
    auto held = cache.GetOrLoad(a.get(), &loaded);
    // The handle is dropped at once, so Long is idle when the next line inserts Short and is
    // evicted by it.
    cache.GetOrLoad(b.get(), &loaded).reset();
    cache.GetOrLoad(c.get(), &loaded).reset();
    // Integer has been held through both insertions and remains, although the total was over the
    // limit each time.
    EXPECT(cache.Get(a.get()) != nullptr);
    EXPECT(cache.Get(b.get()) == nullptr);
  }
  indexer.Cleanup();
}

TEST_CASE("A class without readable bytes caches nothing and is tried again (JVM)") {
  ClassFilesTestEnv();
  ScopedLocalFrame frame;
  JvmClassIndexer indexer;
  JavaClass array;
  // An array class is made by the JVM and has no class file, so every attempt to read one fails.
  REQUIRE(array.FindWithJNI("[Ljava/lang/String;"));
  ::testing::LogRecords log({"class_files_cache.cc"});
  {
    // The limit of 1 MiB leaves room, so an empty lookup below cannot be put down to eviction.
    ClassFilesCache cache(&indexer, 1 << 20);
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Starts as true to show that a failing call writes false rather than leaving the variable
      // alone.
      bool loaded = true;
      EXPECT(cache.GetOrLoad(array.get(), &loaded) == nullptr);
      EXPECT_FALSE(loaded);
      EXPECT(cache.Get(array.get()) == nullptr);
      // Take empties the log, so the same single warning in the second round proves that the
      // failure was not remembered and the load was tried again.
      EXPECT_EQ(log.Take(),
                std::vector<std::string>{"W Failed to load Java class [Ljava/lang/String;"});
    }
  }
  indexer.Cleanup();
  // A failed read must not leave a Java exception pending on this thread, where it would disturb
  // later JNI calls.
  EXPECT_FALSE(jni()->ExceptionCheck());
}

}  // namespace
}  // namespace zuraradi::zuvo
