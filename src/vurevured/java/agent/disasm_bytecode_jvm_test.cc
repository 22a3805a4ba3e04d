// The disassembler against the JDK's own class-file listing (javap -c): for every method with
// code of the agent's test classes and of java.lang.String, the bytecode and constant pool that
// the JVM gives through JVMTI list the same instruction offsets and the same branch and switch
// targets.
#include <jni.h>
#include <jvmti.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/test.h"
#include "util/java/jvmti_helper.h"
#include "vurevured/java/agent/disasm_bytecode.h"
#include "vurevured/java/agent/persistent_data.h"
#include "vurevured/java/agent/test_agent_jvm.h"

namespace vurevured_java_agent {
namespace {

// One instruction: its offset and the targets it may jump to.
struct ListedInstruction {
  long offset;
  std::vector<long> targets;
  bool operator==(const ListedInstruction&) const = default;
};

// Method name + descriptor -> instructions.
using MethodListings = std::map<std::string, std::vector<ListedInstruction>>;

bool IsBranchMnemonic(const std::string& mnemonic) {
  return (mnemonic.compare(0, 2, "if") == 0) || mnemonic == "goto" || mnemonic == "goto_w" ||
         mnemonic == "jsr" || mnemonic == "jsr_w";
}

// Adds the instruction or switch line `line` of a listing to `code`: "OFFSET: MNEMONIC REST" or
// "VALUE: TARGET" (a switch case, also "default: TARGET"). Other lines are ignored.
void AddListedLine(const std::string& line, std::vector<ListedInstruction>* code) {
  const size_t colon = line.find(": ");
  if (colon == std::string::npos) return;
  size_t first = line.find_first_not_of(' ');
  const std::string head = line.substr(first, colon - first);
  std::istringstream rest(line.substr(colon + 2));
  std::string word;
  rest >> word;
  if (word.empty()) return;
  if (std::isalpha(static_cast<unsigned char>(word[0])) && head != "default") {
    if (head.find_first_not_of("0123456789") != std::string::npos) return;
    ListedInstruction instruction{std::stol(head), {}};
    if (IsBranchMnemonic(word)) {
      long target;
      if (rest >> target) instruction.targets.push_back(target);
    }
    code->push_back(instruction);
    return;
  }
  if (code->empty()) return;
  if (head != "default" && head.find_first_not_of("-0123456789") != std::string::npos) return;
  code->back().targets.push_back(std::stol(word));
}

std::vector<ListedInstruction> ParseOurListing(const std::string& listing) {
  std::vector<ListedInstruction> code;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) AddListedLine(line, &code);
  return code;
}

// The methods of javap -c -p -s output. `dotted_class` names constructors.
MethodListings ParseJavap(const std::string& output, const std::string& dotted_class) {
  MethodListings listings;
  std::istringstream in(output);
  std::string line;
  std::string name;
  std::vector<ListedInstruction>* code = nullptr;
  while (std::getline(in, line)) {
    if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ') {
      // A member: "  modifiers type name(params) throws ...;" or "  static {};".
      code = nullptr;
      const size_t paren = line.find('(');
      if (line.find("static {}") != std::string::npos) {
        name = "<clinit>";
      } else if (paren == std::string::npos) {
        name.clear();
      } else {
        const std::string before = line.substr(0, paren);
        name = before.substr(before.rfind(' ') + 1);
        if (name == dotted_class) name = "<init>";
      }
    } else if (line.compare(0, 16, "    descriptor: ") == 0 && !name.empty()) {
      code = &listings[name + line.substr(16)];
    } else if (line == "    Code:") {
      // The instructions follow.
    } else if (code != nullptr && line.compare(0, 5, "     ") == 0) {
      AddListedLine(line, code);
    }
  }
  return listings;
}

// Our listings of every method of `klass` that has bytecode.
MethodListings ListClassMethods(JNIEnv* env, jvmtiEnv* jvmti, jclass klass) {
  MethodListings listings;
  util::java::LoggingJvmtiHelper helper(jvmti, core::LogSeverity::kError);
  util::java::ScopedJvmtiConstantPool pool = helper.GetConstantPool(klass);
  REQUIRE(pool.entry_count > 0);
  util::java::ScopedJvmtiArray<jmethodID> methods = helper.GetClassMethods(klass);
  for (jint i = 0; i < methods.size(); ++i) {
    jint modifiers = 0;
    REQUIRE_EQ(jvmti->GetMethodModifiers(methods[i], &modifiers), JVMTI_ERROR_NONE);
    if ((modifiers & (0x0100 | 0x0400)) != 0) continue;  // native, abstract
    char* name = nullptr;
    char* signature = nullptr;
    REQUIRE_EQ(jvmti->GetMethodName(methods[i], &name, &signature, nullptr), JVMTI_ERROR_NONE);
    const std::string key = std::string(name) + signature;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
    util::java::ScopedJvmtiArray<unsigned char> code = helper.GetBytecodes(methods[i]);
    REQUIRE(code.get() != nullptr);
    std::string listing;
    disasm_bytecode::DisassembleBytecode(&listing, pool.entry_count, pool.bytes.size(),
                                         pool.bytes.get(), code.get(), code.size());
    CAPTURE(key);
    REQUIRE(listing.find("truncated instruction") == std::string::npos);
    REQUIRE(listing.find("Error occured") == std::string::npos);
    listings[key] = ParseOurListing(listing);
  }
  (void)env;
  return listings;
}

TEST_CASE("JVM: instruction offsets and branch targets agree with javap for whole classes") {
  JNIEnv* env = AgentJvmEnv();
  PersistentData* data = PersistentData::GetData();
  REQUIRE(data != nullptr);
  struct Case {
    const char* klass;
    const char* javap_class_path;  // empty: the JDK's own
    size_t at_least_methods;
  } cases[] = {
      {"com/vornel/agenttest/CodezSubject", VORNEL_AGENT_TEST_CLASSES, 15},
      {"com/vornel/agenttest/CodezSubject$Inner", VORNEL_AGENT_TEST_CLASSES, 2},
      {"com/vornel/agenttest/CountingOutputStream", VORNEL_AGENT_TEST_CLASSES, 2},
      {"com/vornel/agenttest/HotLoop", VORNEL_AGENT_TEST_CLASSES, 4},
      {"java/lang/String", "", 80},
  };
  for (const Case& c : cases) {
    CAPTURE(c.klass);
    jclass klass = env->FindClass(c.klass);
    REQUIRE(klass != nullptr);
    const MethodListings ours = ListClassMethods(env, data->jvmti_, klass);
    env->DeleteLocalRef(klass);

    std::string dotted = c.klass;
    for (char& ch : dotted) {
      if (ch == '/') ch = '.';
    }
    std::string command = std::string(VORNEL_JDK_HOME) + "/bin/javap -c -p -s ";
    if (*c.javap_class_path != '\0') command += std::string("-cp ") + c.javap_class_path + " ";
    const MethodListings theirs = ParseJavap(testing::RunCommand(command + "'" + dotted + "'"), dotted);

    REQUIRE_GE(theirs.size(), c.at_least_methods);
    size_t compared = 0;
    for (const auto& [key, code] : theirs) {
      if (code.empty()) continue;  // no Code: native, abstract, or a field
      CAPTURE(key);
      auto it = ours.find(key);
      REQUIRE(it != ours.end());
      EXPECT(it->second == code);
      ++compared;
    }
    EXPECT_EQ(compared, ours.size());
  }
}

}  // namespace
}  // namespace vurevured_java_agent
