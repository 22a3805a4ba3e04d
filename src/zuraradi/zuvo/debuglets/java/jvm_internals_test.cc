// The internals loader and the class-path lookup over the agent's real Java side, in the binary's
// JVM: the source-line resolution reads the class files of testdata/lookup/ (compiled with full
// debug information, never loaded by the JVM). Loading from the internals archive runs in a child
// started from a copy of this program placed beside a copy of the archive.
#include "zuraradi/zuvo/debuglets/java/jvm_internals.h"

#include <jni.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_records.h"
#include "testing/temp_dir.h"
#include "testing/test.h"
#include "zuraradi/zuvo/debuglets/java/debugger_test_jvm.h"
#include "zuraradi/zuvo/debuglets/java/jni_proxies.h"
#include "zuraradi/zuvo/debuglets/java/jvm_env.h"

namespace zuraradi::zuvo {
namespace {

using testing::DebuggerTestEnv;
using testing::ScopedLocalFrame;

constexpr char kLinesSource[] = "com/vornel/zuvotest/lookup/Lines.java";
constexpr char kLinesSignature[] = "Lcom/vornel/zuvotest/lookup/Lines;";
constexpr char kInnerSignature[] = "Lcom/vornel/zuvotest/lookup/Lines$Inner;";

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  REQUIRE(in.good());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The line of testdata/lookup's Lines.java that ends with "// marker: <marker>".
int MarkerLine(const std::string& marker) {
  std::istringstream source(
      ReadWholeFile(std::string(VORNEL_ZUVO_LOOKUP_SOURCES "/") + kLinesSource));
  int number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    const std::string tail = "// marker: " + marker;
    if (line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      return number;
    }
  }
  FAIL_TEST("no marker " << marker);
  return 0;
}

// Internals bound through the system class loader (the agent's classes are on its class path),
// with a lookup over the JVM's class path and `extra` entries.
void LoadWithSystemClassLoader(JvmInternals* internals, bool use_jvm_class_path,
                               const std::vector<std::string>& extra) {
  DebuggerTestEnv();
  REQUIRE(internals->LoadInternalsWithClassLoader(GetSystemClassLoader()));
  JniLocalRef entries = JniToJavaStringArray(extra);
  REQUIRE(internals->CreateClassPathLookupInstance(use_jvm_class_path,
                                                   static_cast<jobjectArray>(entries.get())));
}

bool IsInternalError(const FormatMessageModel& message) {
  return message.format == "Internal error at $0:$1" && message.parameters.size() == 2 &&
         message.parameters[0] == "jvm_internals" && !message.parameters[1].empty() &&
         message.parameters[1].find_first_not_of("0123456789") == std::string::npos;
}

TEST_CASE("Every lookup before the Java lookup exists logs that it is not initialized (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  ::testing::LogRecords log({"jvm_internals.cc"});
  JvmInternals internals;
  // Before anything is loaded, and with the classes bound but no lookup object.
  for (bool classes_loaded : {false, true}) {
    CAPTURE(classes_loaded);
    if (classes_loaded) REQUIRE(internals.LoadInternalsWithClassLoader(GetSystemClassLoader()));
    ResolvedSourceLocation location;
    location.class_signature = "stale";
    internals.ResolveSourceLocation(kLinesSource, 10, &location);
    EXPECT(IsInternalError(location.error_message));
    EXPECT_EQ(location.class_signature, "");
    EXPECT_EQ(location.adjusted_line_number, -1);
    EXPECT(internals.FindClassesByName("Lines").empty());
    EXPECT_EQ(internals.ComputeDebuggeeUniquifier("text"), "");
    EXPECT(internals.ReadApplicationResource("META-INF/x").empty());
    EXPECT(log.Take() == std::vector<std::string>(4, "E JvmInternals not initialized"));
  }
  EXPECT_FALSE(internals.LoadInternalsWithClassLoader(nullptr));
  EXPECT(log.Take() == std::vector<std::string>{"E internals_class_loader == nullptr"});
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("Source lines resolve over class files the JVM never loaded (JVM)") {
  ScopedLocalFrame frame;
  ::testing::TempDir dir;
  dir.Write("not_an_archive.jar", "plain text");
  JvmInternals internals;
  LoadWithSystemClassLoader(&internals, true,
                            {dir.path() + "/not_an_archive.jar", VORNEL_ZUVO_LOOKUP_CLASSES});
  const int code = MarkerLine("code");
  const int comment = MarkerLine("comment inside a method");
  const int after_comment = MarkerLine("after comment");
  const int inner = MarkerLine("inner code");
  const int field = MarkerLine("field");
  const int declaration = MarkerLine("declaration");
  const int above_annotation = MarkerLine("comment above an annotation");
  const int twice = MarkerLine("twice code");
  const int class_end = MarkerLine("class end");
  const int one_line = MarkerLine("one line");
  const int function = MarkerLine("function");
  const int wide_name = MarkerLine("wide name");
  REQUIRE(after_comment > comment + 1);  // a blank line lies between them too
  REQUIRE(declaration + 1 == code);
  // A blank line between two methods, then a comment and an annotation above the second.
  REQUIRE(above_annotation > after_comment + 3);
  REQUIRE(twice > above_annotation + 1);

  struct Case {
    std::string path;
    int line;
    // Resolved: these; otherwise the error's format and parameters.
    std::string signature, method, descriptor;
    int adjusted;
    FormatMessageModel error;
  };
  const std::string unknown = "com/vornel/zuvotest/lookup/Unknown.java";
  const std::string other = "com/vornel/zuvotest/lookup/OtherLines.java";
  const Case kCases[] = {
      {kLinesSource, code, kLinesSignature, "add", "(I)I", code, {}},
      // A longer path and a shorter one name the same file.
      {std::string("src/test/java/") + kLinesSource,
       code,
       kLinesSignature,
       "add",
       "(I)I",
       code,
       {}},
      {"Lines.java", code, kLinesSignature, "add", "(I)I", code, {}},
      // A comment and a blank line move down to the next line with code.
      {kLinesSource, comment, kLinesSignature, "add", "(I)I", after_comment, {}},
      {kLinesSource, comment + 1, kLinesSignature, "add", "(I)I", after_comment, {}},
      {"lookup/Lines.java",
       inner,
       kInnerSignature,
       "describe",
       "(Ljava/lang/Object;)Ljava/lang/String;",
       inner,
       {}},
      // A line that a constructor and a method share means the method.
      {kLinesSource, one_line, "Lcom/vornel/zuvotest/lookup/Lines$One;", "f",
       "(Ljava/lang/Object;)Ljava/lang/Object;", one_line, {}},
      // A Clojure function's line means its body, not the method that calls it.
      {kLinesSource, function, "Lcom/vornel/zuvotest/lookup/Lines$Fn;", "invokeStatic",
       "(Ljava/lang/Object;)Ljava/lang/Object;", function, {}},
      {kLinesSource, wide_name, "Lcom/vornel/zuvotest/lookup/Lines$Gr\xc3\xbc\xc3\x9f" "e;", "n",
       "()I", wide_name, {}},
      // Lines outside every method move down to the next line with code: a field's, a method's
      // declaration, a blank line between two methods, a comment and an annotation above one.
      {kLinesSource, field, kLinesSignature, "add", "(I)I", code, {}},
      {kLinesSource, declaration, kLinesSignature, "add", "(I)I", code, {}},
      {kLinesSource, above_annotation - 1, kLinesSignature, "twice", "()I", twice, {}},
      {kLinesSource, above_annotation, kLinesSignature, "twice", "()I", twice, {}},
      {kLinesSource, above_annotation + 1, kLinesSignature, "twice", "()I", twice, {}},
      // Past the last line with code there is nothing to move to.
      {kLinesSource,
       class_end,
       "",
       "",
       "",
       -1,
       {"No code at line $0 of $1", {std::to_string(class_end), kLinesSource}}},
      {kLinesSource, 5000, "", "", "", -1, {"No code at line $0 of $1", {"5000", kLinesSource}}},
      {unknown,
       code,
       "",
       "",
       "",
       -1,
       {"No class of the application was compiled from $0", {unknown}}},
      // Only whole path components match.
      {other, code, "", "", "", -1, {"No class of the application was compiled from $0", {other}}},
      {kLinesSource, 0, "", "", "", -1, {"Invalid line number $0", {"0"}}},
  };
  ::testing::LogRecords log({"jvm_internals.cc"});
  for (const Case& c : kCases) {
    CAPTURE(c.path);
    CAPTURE(c.line);
    ResolvedSourceLocation location;
    internals.ResolveSourceLocation(c.path, c.line, &location);
    EXPECT_EQ(location.error_message.format, c.error.format);
    EXPECT(location.error_message.parameters == c.error.parameters);
    EXPECT_EQ(location.class_signature, c.signature);
    EXPECT_EQ(location.method_name, c.method);
    EXPECT_EQ(location.method_descriptor, c.descriptor);
    EXPECT_EQ(location.adjusted_line_number, c.adjusted);
    const std::vector<std::string> lines = log.Take();
    if (c.error.format.empty()) {
      EXPECT(lines.empty());
    } else {
      REQUIRE_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("I Failed to resolve source location, source path: " + c.path +
                                   ", line number: " + std::to_string(c.line) +
                                   ", error message: (\"" + c.error.format,
                               0),
                0u);
    }
  }

  EXPECT(internals.FindClassesByName("lookup.Lines") == std::vector<std::string>{kLinesSignature});
  EXPECT(internals.FindClassesByName("Lines$Inner") == std::vector<std::string>{kInnerSignature});
  EXPECT(internals.FindClassesByName("Lines.Inner") == std::vector<std::string>{kInnerSignature});
  EXPECT(internals.FindClassesByName("ines").empty());

  // The fixture was read from its class files alone.
  jint count = 0;
  jclass* classes = nullptr;
  REQUIRE(jvmti()->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE);
  int fixture_classes_loaded = 0;
  for (jint i = 0; i < count; ++i) {
    if (GetClassSignature(classes[i]).rfind("Lcom/vornel/zuvotest/lookup/", 0) == 0) {
      ++fixture_classes_loaded;
    }
    jni()->DeleteLocalRef(classes[i]);
  }
  jvmti()->Deallocate(reinterpret_cast<unsigned char*>(classes));
  EXPECT_EQ(fixture_classes_loaded, 0);
  EXPECT_FALSE(jni()->ExceptionCheck());
}

// Packs `dir`/`name` with `manifest` as its manifest and one file of no class.
void PackArchive(const ::testing::TempDir& dir, const std::string& name,
                 const std::string& manifest) {
  dir.Write(name + ".mf", manifest);
  std::filesystem::create_directories(dir.path() + "/filler");
  dir.Write("filler/readme.txt", "no classes");
  ::testing::RunCommand(std::string("'" VORNEL_ZUVO_JAR "' --create --file '") + dir.path() +
                        "/" + name + "' --manifest '" + dir.path() + "/" + name + ".mf' -C '" +
                        dir.path() + "/filler' readme.txt 2>&1");
}

TEST_CASE("Archives named by a manifest's Class-Path join the class path, relative to their "
          "archive and recursively (JVM)") {
  ScopedLocalFrame frame;
  ::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/app dir/lib");
  std::filesystem::create_directories(dir.path() + "/more classes");
  // app.jar names lib/dep.jar, which names a directory of classes beside app.jar's directory by
  // an escaped URL, app.jar again (a cycle) and files that do not exist or are not local.
  PackArchive(dir, "app dir/app.jar", "Manifest-Version: 1.0\nClass-Path: lib/dep.jar\n");
  PackArchive(dir, "app dir/lib/dep.jar",
              "Manifest-Version: 1.0\nClass-Path: ../../more%20classes/ ../app.jar absent.jar\n"
              "  http://example.invalid/remote.jar\n");
  ::testing::RunCommand("cp -r '" VORNEL_ZUVO_LOOKUP_CLASSES "/.' '" + dir.path() +
                        "/more classes/'");
  JvmInternals internals;
  LoadWithSystemClassLoader(&internals, false, {dir.path() + "/app dir/app.jar"});
  ResolvedSourceLocation location;
  internals.ResolveSourceLocation(kLinesSource, MarkerLine("code"), &location);
  EXPECT_EQ(location.error_message.format, "");
  EXPECT_EQ(location.class_signature, kLinesSignature);
  EXPECT(internals.FindClassesByName("lookup.Lines") == std::vector<std::string>{kLinesSignature});

  // The archive alone, without its manifest's class path, holds no class.
  PackArchive(dir, "plain.jar", "Manifest-Version: 1.0\n");
  JvmInternals plain;
  LoadWithSystemClassLoader(&plain, false, {dir.path() + "/plain.jar"});
  plain.ResolveSourceLocation(kLinesSource, MarkerLine("code"), &location);
  EXPECT_EQ(location.error_message.format, "No class of the application was compiled from $0");
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("A multi-release archive's classes come from the version directory the JVM reads "
          "them from; other archives' versioned copies are no classes (JVM)") {
  ScopedLocalFrame frame;
  ::testing::TempDir dir;
  // The fixture's classes lie only under META-INF/versions/N/: the JVM's class loader takes them
  // from a multi-release archive for an N up to its own version, and from nowhere else.
  struct Case {
    const char* attributes;
    const char* version;
    bool found;
  };
  int number = 0;
  for (const Case c : {Case{"Multi-Release: true\n", "9", true}, Case{"", "9", false},
                       Case{"Multi-Release: false\n", "9", false},
                       Case{"Multi-Release: true\n", "10000", false}}) {
    CAPTURE(c.attributes);
    CAPTURE(c.version);
    const std::string name = "versioned" + std::to_string(++number);
    const std::string classes = dir.path() + "/" + name + "/META-INF/versions/" + c.version;
    std::filesystem::create_directories(classes);
    ::testing::RunCommand("cp -r '" VORNEL_ZUVO_LOOKUP_CLASSES "/.' '" + classes + "/'");
    dir.Write(name + ".mf", std::string("Manifest-Version: 1.0\n") + c.attributes);
    ::testing::RunCommand(std::string("'" VORNEL_ZUVO_JAR "' --create --file '") + dir.path() +
                          "/" + name + ".jar' --manifest '" + dir.path() + "/" + name +
                          ".mf' -C '" + dir.path() + "/" + name + "' . 2>&1");
    JvmInternals internals;
    LoadWithSystemClassLoader(&internals, false, {dir.path() + "/" + name + ".jar"});
    ResolvedSourceLocation location;
    internals.ResolveSourceLocation(kLinesSource, MarkerLine("code"), &location);
    if (c.found) {
      EXPECT_EQ(location.error_message.format, "");
      EXPECT_EQ(location.class_signature, kLinesSignature);
    } else {
      EXPECT_EQ(location.error_message.format, "No class of the application was compiled from $0");
    }
    EXPECT_FALSE(jni()->ExceptionCheck());
  }
}

// A new Java FormatMessage of `format` (null for nullptr) and `parameters` (a null entry: null).
JniLocalRef NewFormatMessage(const char* format, const std::vector<const char*>& parameters) {
  JNIEnv* env = jni();
  JavaClass message_class, string_class;
  REQUIRE(message_class.FindWithJNI("com/vornel/zuraradi/zuvo/debuglets/java/FormatMessage"));
  REQUIRE(string_class.FindWithJNI("java/lang/String"));
  JniLocalRef array(
      env->NewObjectArray(static_cast<jsize>(parameters.size()), string_class.get(), nullptr));
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i] == nullptr) continue;
    JniLocalRef text = JniToJavaString(parameters[i]);
    env->SetObjectArrayElement(static_cast<jobjectArray>(array.get()), static_cast<jsize>(i),
                               text.get());
  }
  JniLocalRef java_format = format == nullptr ? nullptr : JniToJavaString(format);
  JniLocalRef message(env->NewObject(
      message_class.get(), message_class.GetConstructor("(Ljava/lang/String;[Ljava/lang/String;)V"),
      java_format.get(), array.get()));
  REQUIRE_FALSE(env->ExceptionCheck());
  return message;
}

TEST_CASE(
    "A FormatMessage converts to its model; an empty or missing one is an internal error "
    "(JVM)") {
  ScopedLocalFrame frame;
  JvmInternals internals;
  LoadWithSystemClassLoader(&internals, false, {});
  ::testing::LogRecords log({"jvm_internals.cc"});

  JniLocalRef message = NewFormatMessage("Hit $0 of $1", {"x", nullptr});
  const FormatMessageModel converted = internals.ConvertFormatMessage(message.get());
  EXPECT_EQ(converted.format, "Hit $0 of $1");
  EXPECT(converted.parameters == std::vector<std::string>{"x", ""});
  EXPECT(log.Take().empty());

  for (const char* format : {"", static_cast<const char*>(nullptr)}) {
    CAPTURE(format == nullptr);
    JniLocalRef empty = NewFormatMessage(format, {"x"});
    EXPECT(IsInternalError(internals.ConvertFormatMessage(empty.get())));
    EXPECT(log.Take() ==
           std::vector<std::string>{"E Empty error message format returned in FormatMessage"});
  }
  EXPECT(IsInternalError(internals.ConvertFormatMessage(nullptr)));
  EXPECT(log.Take().empty());
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("Resources of one path are read from every entry, identical texts once (JVM)") {
  ScopedLocalFrame frame;
  ::testing::TempDir dir;
  const char* const kTexts[] = {"same rules", "other rules", "same rules"};
  std::vector<std::string> entries;
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const std::string entry = dir.path() + "/entry" + std::to_string(i);
    std::filesystem::create_directories(entry + "/META-INF/metadata");
    dir.Write("entry" + std::to_string(i) + "/META-INF/metadata/rules.txt", kTexts[i]);
    entries.push_back(entry);
  }
  // An entry that is no archive holds nothing, and spoils nothing.
  dir.Write("not_an_archive.jar", "plain text");
  entries.insert(entries.begin(), dir.path() + "/not_an_archive.jar");
  JvmInternals internals;
  LoadWithSystemClassLoader(&internals, false, entries);
  EXPECT(internals.ReadApplicationResource("META-INF/metadata/rules.txt") ==
         std::set<std::string>{"other rules", "same rules"});
  EXPECT(internals.ReadApplicationResource("META-INF/metadata/absent.txt").empty());
  // No path leaves its entry.
  dir.Write("outside.txt", "not a resource");
  EXPECT(internals.ReadApplicationResource("../outside.txt").empty());

  // The uniquifier follows the text and the class path's files.
  const std::string first = internals.ComputeDebuggeeUniquifier("app");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(internals.ComputeDebuggeeUniquifier("app"), first);
  EXPECT_NE(internals.ComputeDebuggeeUniquifier("app2"), first);
  dir.Write("entry1/META-INF/metadata/rules.txt", "changed rules, longer");
  EXPECT_NE(internals.ComputeDebuggeeUniquifier("app"), first);
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("readClassFile returns the bytes the class was loaded from (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  REQUIRE(jniproxy::BindClassPathLookupWithClassLoader(GetSystemClassLoader()));
  JavaClass subjects, string_class, array_class;
  REQUIRE(subjects.FindWithJNI("com/vornel/zuvotest/Subjects"));
  EXPECT_EQ(jniproxy::ClassPathLookup()->readClassFile(subjects.get()).GetData(),
            ReadWholeFile(VORNEL_ZUVO_TEST_CLASSES_DIR "/com/vornel/zuvotest/Subjects.class"));
  // A JDK class comes from the runtime image.
  REQUIRE(string_class.FindWithJNI("java/lang/String"));
  const std::string string_file =
      jniproxy::ClassPathLookup()->readClassFile(string_class.get()).GetData();
  EXPECT_EQ(string_file.substr(0, 4), "\xCA\xFE\xBA\xBE");
  REQUIRE(array_class.FindWithJNI("[Ljava/lang/String;"));
  ExceptionOr<std::string> array_file =
      jniproxy::ClassPathLookup()->readClassFile(array_class.get());
  EXPECT(array_file.HasException());
  EXPECT_EQ(GetObjectClassSignature(array_file.GetException()), "Ljava/io/IOException;");
  EXPECT_FALSE(jni()->ExceptionCheck());
}

TEST_CASE("The agent directory is the absolute, canonical directory of the agent's file") {
  ::testing::LogRecords log({"jvm_internals.cc"});
  char cwd[PATH_MAX];
  REQUIRE(realpath(".", cwd) != nullptr);
  const struct {
    const char* file_name;
    std::string directory;
    std::vector<std::string> lines;
  } kCases[] = {
      {nullptr, "", {"E Shared library location is missing"}},
      {"host", "", {"E Invalid shared library location: host"}},
      {"./host", cwd, {}},
      {"/host", "/", {}},
      {"/usr/lib/../bin/host", "/usr/bin", {}},
      {"/no/such/dir/host",
       "",
       {"E Agent directory /no/such/dir does not resolve: No such file or directory"}},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.file_name == nullptr ? "(null)" : c.file_name);
    EXPECT_EQ(jvm_internals_internal::AgentDirectoryOf(c.file_name), c.directory);
    EXPECT(log.Take() == c.lines);
  }
  // This program's own directory, as it was started.
  char self[PATH_MAX];
  REQUIRE(realpath("/proc/self/exe", self) != nullptr);
  EXPECT_EQ(GetAgentDirectory(), std::filesystem::path(self).parent_path().string());
}

TEST_CASE("Only a regular archive of this user or root that no one else can write or swap is "
          "trusted") {
  ::testing::TempDir dir;
  dir.Write("archive.jar", "PK");
  const std::string archive = dir.path() + "/archive.jar";
  std::filesystem::create_directory(dir.path() + "/directory.jar");
  ::testing::LogRecords log({"jvm_internals.cc"});
  const struct {
    std::string path;
    mode_t mode;  // 0: leave as it is
    bool trusted;
    std::string line;
  } kCases[] = {
      {archive, 0644, true, ""},
      {archive, 0600, true, ""},
      {archive, 0664, false, "refused: writable by group or others"},
      {archive, 0646, false, "refused: writable by group or others"},
      {dir.path() + "/directory.jar", 0, false, "refused: not a regular file"},
      {dir.path() + "/absent.jar", 0, false, "not available: No such file or directory"},
  };
  for (const auto& c : kCases) {
    CAPTURE(c.path);
    CAPTURE(c.mode);
    if (c.mode != 0) REQUIRE(chmod(c.path.c_str(), c.mode) == 0);
    EXPECT_EQ(jvm_internals_internal::IsTrustedArchive(c.path), c.trusted);
    const std::vector<std::string> lines = log.Take();
    if (c.trusted) {
      EXPECT(lines.empty());
    } else {
      EXPECT(lines == std::vector<std::string>{"E Internals archive " + c.path + " " + c.line});
    }
  }
  // The directories on the archive's way: a directory that group or others may write lets them
  // swap the archive, unless it is sticky. The nested directory is reached through a symbolic
  // link from a safe one: the link's target's directories are the ones checked.
  REQUIRE(chmod(archive.c_str(), 0644) == 0);
  const std::string nested = dir.path() + "/open/inner";
  std::filesystem::create_directories(nested);
  std::filesystem::copy_file(archive, nested + "/archive.jar");
  std::filesystem::create_directory(dir.path() + "/safe");
  std::filesystem::create_symlink(nested + "/archive.jar", dir.path() + "/safe/link.jar");
  const struct {
    mode_t open_mode;  // of dir/open
    bool trusted;
  } kDirectoryCases[] = {{0755, true}, {0775, false}, {0757, false}, {0777, false},
                         {01777, true}, {0700, true}};
  for (const auto& c : kDirectoryCases) {
    CAPTURE(c.open_mode);
    REQUIRE(chmod((dir.path() + "/open").c_str(), c.open_mode) == 0);
    for (const std::string& path : {nested + "/archive.jar", dir.path() + "/safe/link.jar"}) {
      CAPTURE(path);
      EXPECT_EQ(jvm_internals_internal::IsTrustedArchive(path), c.trusted);
      const std::vector<std::string> lines = log.Take();
      if (c.trusted) {
        EXPECT(lines.empty());
      } else {
        EXPECT(lines == std::vector<std::string>{"E Internals archive " + path +
                                                 " refused: its directory " + dir.path() +
                                                 "/open is writable by group or others"});
      }
    }
  }
  REQUIRE(chmod((dir.path() + "/open").c_str(), 0755) == 0);

  // Another user's archive, where this process may hand files to one.
  if (geteuid() == 0) {
    REQUIRE(chown(archive.c_str(), 4242, 4242) == 0);
    EXPECT_FALSE(jvm_internals_internal::IsTrustedArchive(archive));
    EXPECT(log.Take() ==
           std::vector<std::string>{"E Internals archive " + archive +
                                    " refused: owned by user 4242, neither this process's user "
                                    "nor root"});
    // A directory of another user on the way.
    REQUIRE(chown((dir.path() + "/open").c_str(), 4242, 4242) == 0);
    EXPECT_FALSE(jvm_internals_internal::IsTrustedArchive(nested + "/archive.jar"));
    EXPECT(log.Take() == std::vector<std::string>{"E Internals archive " + nested +
                                                  "/archive.jar refused: its directory " +
                                                  dir.path() +
                                                  "/open is owned by user 4242, neither this "
                                                  "process's user nor root"});
  }
}

// In a process of its own: the system class loader must not know the internals' loader class,
// which cases that load the internals through it define.
FRESH_PROCESS_TEST_CASE(WritableArchiveRefused,
                        "An internals archive writable by others is refused before anything is "
                        "defined (JVM)") {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  ::testing::TempDir dir;
  const std::string archive = dir.path() + "/" + kInternalsArchiveName;
  std::filesystem::copy_file(VORNEL_ZUVO_INTERNALS_JAR, archive);
  REQUIRE(chmod(archive.c_str(), 0666) == 0);
  ::testing::LogRecords log({"jvm_internals.cc"});
  JvmInternals internals;
  EXPECT_FALSE(internals.LoadClassLoader(dir.path()));
  EXPECT(internals.internals_class_loader() == nullptr);
  EXPECT(log.Take() == std::vector<std::string>{"I Loading internals from " + archive,
                                                "E Internals archive " + archive +
                                                    " refused: writable by group or others"});
  // Nothing was defined: the loader class is still unknown to the system class loader.
  JniLocalRef loader_class =
      jniproxy::Class()
          ->forName("com.vornel.zuraradi.zuvo.debuglets.java.InternalsClassLoader", JNI_FALSE,
                    GetSystemClassLoader())
          .Release();
  EXPECT(loader_class == nullptr);
  EXPECT_FALSE(jni()->ExceptionCheck());
}

constexpr char kArchiveChildVariable[] = "ZUVO_INTERNALS_ARCHIVE_CHILD";
constexpr char kArchiveCase[] =
    "The internals load from the archive beside the program, in a directory named with '#', '%' "
    "and a space (JVM)";

// In the child: this program runs as "./zuvo_debuglets_java_test" in that directory.
void LoadFromArchiveBesideProgram() {
  DebuggerTestEnv();
  ScopedLocalFrame frame;
  char directory[PATH_MAX];
  REQUIRE(realpath(".", directory) != nullptr);
  REQUIRE(std::string(directory).find("#%41 ") != std::string::npos);
  ::testing::LogRecords log({"jvm_internals.cc"});
  JvmInternals internals;
  REQUIRE(internals.LoadInternals());
  const std::vector<std::string> lines = log.Take();
  REQUIRE_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            std::string("I Loading internals from ") + directory + "/" + kInternalsArchiveName);
  // The archive is opened whenever a class is loaded from it: a later change of directory
  // must not move it.
  REQUIRE(chdir("/") == 0);

  // The lookup is the archive's class, not the class path's.
  JniLocalRef entries = JniToJavaStringArray({VORNEL_ZUVO_LOOKUP_CLASSES});
  REQUIRE(internals.CreateClassPathLookupInstance(true, static_cast<jobjectArray>(entries.get())));
  ResolvedSourceLocation location;
  internals.ResolveSourceLocation(kLinesSource, MarkerLine("code"), &location);
  EXPECT_EQ(location.error_message.format, "");
  EXPECT_EQ(location.class_signature, kLinesSignature);

  JNIEnv* env = jni();
  JavaClass class_class;
  REQUIRE(class_class.FindWithJNI("java/lang/Class"));
  jmethodID get_class_loader =
      class_class.GetInstanceMethod("getClassLoader", "()Ljava/lang/ClassLoader;");
  // The eleven proxies of the agent's classes bind through the archive's loader.
  bool (*const kBinders[])(jobject) = {
      jniproxy::BindBreakpointLabelsProviderWithClassLoader,
      jniproxy::BindClassPathLookupWithClassLoader,
      jniproxy::BindDynamicLogHelperWithClassLoader,
      jniproxy::BindQelDebugletVersionWithClassLoader,
      jniproxy::BindHubClientWithClassLoader,
      jniproxy::BindHubClient_ListActiveBreakpointsResultWithClassLoader,
      jniproxy::BindStatisticianWithClassLoader,
      jniproxy::BindUserIdProviderWithClassLoader,
      jniproxy::BindTeskBreakpointLabelsProviderWithClassLoader,
      jniproxy::BindTeskUserIdProviderWithClassLoader,
      jniproxy::BindCravelHubClientV2WithClassLoader,
  };
  for (auto bind : kBinders) REQUIRE(bind(internals.internals_class_loader()));
  const jclass kBound[] = {jniproxy::ClassPathLookup()->GetClass(),
                           jniproxy::CravelHubClientV2()->GetClass(),
                           jniproxy::Statistician()->GetClass()};
  for (jclass bound : kBound) {
    CAPTURE(GetClassSignature(bound));
    JniLocalRef loader(env->CallObjectMethod(bound, get_class_loader));
    EXPECT(env->IsSameObject(loader.get(), internals.internals_class_loader()));
  }
  EXPECT_EQ(jniproxy::QelDebugletVersion()->getVersion().GetData(), "zuvo-java-1.0");
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_CASE(kArchiveCase) {
  if (getenv(kArchiveChildVariable) != nullptr) {
    LoadFromArchiveBesideProgram();
    return;
  }
  ::testing::TempDir dir;
  const std::string directory = dir.path() + "/zuvo #%41 internals";
  std::filesystem::create_directory(directory);
  const std::string program = directory + "/zuvo_debuglets_java_test";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (link(self.c_str(), program.c_str()) != 0) std::filesystem::copy_file(self, program);
  const std::string archive = directory + "/" + kInternalsArchiveName;
  std::filesystem::copy_file(VORNEL_ZUVO_INTERNALS_JAR, archive);
  REQUIRE(chmod(archive.c_str(), 0644) == 0);

  std::string filter = "--test-case=";
  for (const char* p = kArchiveCase; *p != '\0'; ++p) {
    if (*p == ',' || *p == '\\') filter += '\\';
    filter += *p;
  }
  // The child's environment is made here: the child of this process (its JVM's threads may hold
  // the allocator at the fork) may not allocate before it executes.
  const std::string marker = std::string(kArchiveChildVariable) + "=1";
  std::vector<char*> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  environment.push_back(const_cast<char*>(marker.c_str()));
  environment.push_back(nullptr);
  const ::testing::ChildResult result = ::testing::RunInChild([&] {
    if (chdir(directory.c_str()) != 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      perror("child setup");
      _exit(2);
    }
    const char* argv[] = {"./zuvo_debuglets_java_test", filter.c_str(), "--no-version", nullptr};
    execve(argv[0], const_cast<char* const*>(argv), environment.data());
    perror("execv");
    _exit(2);
  });
  CAPTURE(result.output);
  EXPECT(::testing::PassedInFreshProcess(result));
}

}  // namespace
}  // namespace zuraradi::zuvo
